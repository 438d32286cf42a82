// Progressive fragility.
#include "python/binding.h"

#include "python/registration.h"

namespace nubrix::python {

void register_progressive_api(py::module_&) {}

}  // namespace nubrix::python
