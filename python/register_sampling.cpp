// O-D sampling and the edge sampler.
#include "python/binding.h"

#include "python/registration.h"

namespace nubrix::python {

void register_sampling_api(py::module_&) {}
void register_edge_sampler_api(py::module_&) {}

}  // namespace nubrix::python
