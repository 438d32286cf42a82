// Dataset loaders: power grids, air routes, router topologies, transit feeds.
#include "python/binding.h"

#include "python/registration.h"

namespace nubrix::python {

void register_loaders_api(py::module_&) {}

}  // namespace nubrix::python
