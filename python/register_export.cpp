// GeoJSON and JSON Lines export of results.
#include "python/binding.h"

#include "python/registration.h"

namespace nubrix::python {

void register_export_api(py::module_&) {}

}  // namespace nubrix::python
