// Location and tiled fragility.
#include "python/binding.h"

#include "python/registration.h"

namespace nubrix::python {

void register_location_api(py::module_&) {}
void register_tiled_fragility_api(py::module_&) {}

}  // namespace nubrix::python
