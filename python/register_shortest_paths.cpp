// Dijkstra, hierarchy validation, generators and landmarks.
#include "python/binding.h"

#include "python/registration.h"

namespace nubrix::python {

void register_validation_report(py::module_&) {}
void register_validate(py::module_&) {}
void register_generators(py::module_&) {}
void register_dijkstra(py::module_&) {}
void register_landmarks(py::module_&) {}

}  // namespace nubrix::python
