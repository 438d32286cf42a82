// Snap quality and graph simplification.
#include "python/binding.h"

#include "python/registration.h"

namespace nubrix::python {

void register_snap_api(py::module_&) {}
void register_simplify_api(py::module_&) {}

}  // namespace nubrix::python
