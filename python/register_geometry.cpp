// Coordinates, polygons, subgraphs and geometry builders.
#include "python/binding.h"

#include "python/registration.h"

namespace nubrix::python {

void register_geometry(py::module_&) {}
void register_geometry_builders(py::module_&) {}
void register_graph_queries(py::module_&) {}

}  // namespace nubrix::python
