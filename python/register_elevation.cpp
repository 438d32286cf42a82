// Elevation data and closure risk.
#include "python/binding.h"

#include "python/registration.h"

namespace nubrix::python {

void register_elevation_api(py::module_&) {}
void register_closure_api(py::module_&) {}

}  // namespace nubrix::python
