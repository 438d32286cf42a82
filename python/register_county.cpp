// County fragility index, analysis context, ensembles and weight sensitivity.
#include "python/binding.h"

#include "python/registration.h"

namespace nubrix::python {

void register_county_api(py::module_&) {}
void register_uncertainty_api(py::module_&) {}

}  // namespace nubrix::python
