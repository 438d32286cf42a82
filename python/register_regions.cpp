// Region assignment, boundaries, border edges, coarsening and the region file.
#include "python/binding.h"

#include "python/registration.h"

namespace nubrix::python {

void register_regions_api(py::module_&) {}
void register_region_file_api(py::module_&) {}

}  // namespace nubrix::python
