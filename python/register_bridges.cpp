// Bridges, edge categories and bridge classification.
#include "python/binding.h"

#include "python/registration.h"

namespace nubrix::python {

void register_bridges(py::module_&) {}
void register_edge_categories(py::module_&) {}
void register_bridge_classification(py::module_&) {}

}  // namespace nubrix::python
