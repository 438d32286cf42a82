// Reduced geography graphs and inter-region fragility.
#include "python/binding.h"

#include "python/registration.h"

namespace nubrix::python {

void register_reduced_api(py::module_&) {}
void register_interregion_api(py::module_&) {}

}  // namespace nubrix::python
