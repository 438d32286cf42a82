// Route, edge, batch and filtered fragility.
#include "python/binding.h"

#include "python/registration.h"

namespace nubrix::python {

void register_fragility_types(py::module_&) {}
void register_route_fragility_api(py::module_&) {}
void register_filtered_fragility_api(py::module_&) {}

}  // namespace nubrix::python
