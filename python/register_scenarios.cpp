// Hazard scenarios, stochastic and cascade fragility.
#include "python/binding.h"

#include "python/registration.h"

namespace nubrix::python {

void register_scenario_api(py::module_&) {}
void register_stochastic_api(py::module_&) {}
void register_cascade_api(py::module_&) {}

}  // namespace nubrix::python
