// Contraction hierarchies, their queries and build configuration.
#include "python/binding.h"

#include "python/registration.h"

namespace nubrix::python {

void register_route_result(py::module_&) {}
void register_hierarchy(py::module_&) {}
void register_shortcut_index(py::module_&) {}
void register_ch_build_config(py::module_&) {}
void register_blocked_query(py::module_&) {}

}  // namespace nubrix::python
