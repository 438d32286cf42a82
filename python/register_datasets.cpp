// The dataset catalog.
#include "python/binding.h"

#include "python/registration.h"

namespace nubrix::python {

void register_datasets_api(py::module_&) {}

}  // namespace nubrix::python
