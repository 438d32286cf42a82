// OpenStreetMap loading, edge metadata, capacity and confidence.
#include "python/binding.h"

#include "python/registration.h"

namespace nubrix::python {

void register_confidence_api(py::module_&) {}
void register_osm_api(py::module_&) {}
void register_capacity_api(py::module_&) {}

}  // namespace nubrix::python
