// Dijkstra, hierarchy validation, generators and landmarks.
#include "python/binding.h"

#include "core/ch_query.h"
#include "core/ch_validation.h"
#include "python/registration.h"

namespace nubrix::python {

void register_validation_report(py::module_& m) {
    py::class_<ValidationReport>(m, "ValidationReport")
        .def_readonly("passed", &ValidationReport::passed)
        .def_readonly("pairs_tested", &ValidationReport::pairs_tested)
        .def_readonly("mismatches", &ValidationReport::mismatches)
        .def_readonly("max_absolute_error", &ValidationReport::max_absolute_error)
        .def("__repr__", [](const ValidationReport& r) {
            return "ValidationReport(passed=" + repr_bool(r.passed) + ", tested=" + std::to_string(r.pairs_tested) +
                   ", mismatches=" + std::to_string(r.mismatches) + ")";
        });
}

void register_validate(py::module_& m) {
    m.def(
        "validate",
        [](const ArrayGraph& graph, CHQuery& ch_query, const std::string& mode, uint32_t pairs) {
            ValidationConfig config;
            config.sampled = mode != "exhaustive";
            config.pair_count = pairs;
            config.seed = 42;
            config.tolerance = 1e-6;
            config.stop_at_first_mismatch = false;
            return validate(graph, ch_query, config);
        },
        py::arg("graph"), py::arg("ch_query"), py::arg("mode") = "sampled", py::arg("pairs") = 10000);
}
void register_generators(py::module_&) {}
void register_dijkstra(py::module_&) {}
void register_landmarks(py::module_&) {}

}  // namespace nubrix::python
