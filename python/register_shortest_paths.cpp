// Dijkstra, hierarchy validation, generators and landmarks.
#include "python/binding.h"

#include <memory>
#include <utility>

#include "core/ch/ch_query.h"
#include "core/ch/ch_validation.h"
#include "core/dijkstra.h"
#include "core/generators.h"
#include "core/graph.h"
#include "core/landmarks.h"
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

void register_generators(py::module_& m) {
    m.def("make_grid_graph",
          [](uint32_t rows, uint32_t cols) { return GraphPtr(make_grid_graph(rows, cols)); },
          py::arg("rows"), py::arg("cols"));
    m.def("make_random_graph",
          [](uint32_t n, uint32_t edges, double min_w, double max_w, uint64_t seed) {
              return GraphPtr(make_random_graph(n, edges, min_w, max_w, seed));
          },
          py::arg("n"), py::arg("m"), py::arg("min_w") = 1.0, py::arg("max_w") = 100.0,
          py::arg("seed") = 42);
    m.def("make_tree_with_bridges",
          [](uint32_t n, uint32_t extra_edges, uint64_t seed) {
              return GraphPtr(make_tree_with_bridges(n, extra_edges, seed));
          },
          py::arg("n"), py::arg("extra_edges"), py::arg("seed") = 42);
}

void register_dijkstra(py::module_& m) {
    m.def("dijkstra_pair",
          [](const ArrayGraph& graph, uint32_t source, uint32_t target) {
              return dijkstra_pair(graph, source, target);
          },
          py::arg("graph"), py::arg("source"), py::arg("target"));
    py::class_<DijkstraResult>(m, "DijkstraResult")
        .def_property_readonly("distances",
                               [](const DijkstraResult& r) { return vector_to_array(r.distances); })
        .def_property_readonly("predecessors", [](const DijkstraResult& r) {
            return vector_to_array(r.predecessors);
        });

    m.def("dijkstra",
          [](const ArrayGraph& graph, uint32_t source) {
              return without_gil([&] { return dijkstra(graph, source); });
          },
          py::arg("graph"), py::arg("source"),
          "One-to-many Dijkstra from source. Returns a DijkstraResult with per-node distances (INF "
          "if unreachable) and predecessors (shortest-path tree; INVALID_NODE at the source and at "
          "unreachable nodes), both indexed by node id.");
    m.def("reconstruct_path", &reconstruct_path, py::arg("result"), py::arg("source"),
          py::arg("target"),
          "Reconstruct the node path source->target from a DijkstraResult; empty if unreachable.");
}

void register_landmarks(py::module_& m) {
    py::class_<LandmarkData>(m, "LandmarkData")
        .def_readonly("num_landmarks", &LandmarkData::num_landmarks)
        .def("lower_bound", &LandmarkData::lower_bound, py::arg("source"), py::arg("target"));

    m.def("precompute_landmarks", &precompute_landmarks, py::arg("graph"),
          py::arg("num_landmarks") = 16, py::arg("seed") = 42,
          "Precompute landmark distances for ALT lower bounds");
}

}  // namespace nubrix::python
