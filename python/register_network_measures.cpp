// Spectral measures, betweenness, disruption curves and importance.
#include "python/binding.h"

#include "python/registration.h"

namespace nubrix::python {

void register_spectral_api(py::module_&) {}
void register_centrality_api(py::module_&) {}
void register_disruption_api(py::module_&) {}
void register_capacity_importance_api(py::module_&) {}
void register_kirchhoff_api(py::module_&) {}

}  // namespace nubrix::python
