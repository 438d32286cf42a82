// Reduced geography graphs and inter-region fragility.
//
// Both calls copy what Python could change meanwhile (the config; the assignment,
// whose region records are reachable as views) and release the interpreter lock
// around the native call. A ReducedGraph is read-only from Python, so
// inter_region_fragility reads it in place; the Python object stays referenced by
// the call.
#include "python/binding.h"

#include <utility>

#include "geo/inter_region_fragility.h"
#include "geo/reduced_graph.h"
#include "python/registration.h"

namespace nubrix::python {

void register_reduced_api(py::module_& m) {
    config_class<ReducedGraphConfig> config(m, "ReducedGraphConfig");
    config.def(py::init<>());
    py::enum_<ReducedGraphConfig::Centrality>(config, "Centrality")
        .value("GEOMETRIC_CENTROID", ReducedGraphConfig::GEOMETRIC_CENTROID)
        .value("HIGHEST_DEGREE", ReducedGraphConfig::HIGHEST_DEGREE)
        .value("PROVIDED", ReducedGraphConfig::PROVIDED);
    config.def_readwrite("method", &ReducedGraphConfig::method)
        .def_readwrite("precomputed_centrals", &ReducedGraphConfig::precomputed_centrals)
        .def_readwrite("seed", &ReducedGraphConfig::seed);

    // The reduced graph belongs to the result: the Graph object that `graph` returns
    // refers to it and keeps the result alive.
    py::class_<ReducedGraph>(m, "ReducedGraph")
        .def_property_readonly(
            "graph", [](py::handle self) { return owned_graph(self.cast<const ReducedGraph&>().graph.get(), self); })
        .def_readonly("node_region", &ReducedGraph::node_region)
        .def_readonly("is_central", &ReducedGraph::is_central)
        .def_readonly("central_of", &ReducedGraph::central_of)
        .def_readonly("reduced_to_original", &ReducedGraph::reduced_to_original)
        .def_readonly("original_to_reduced", &ReducedGraph::original_to_reduced)
        .def("valid", &ReducedGraph::valid);

    m.def(
        "build_reduced_geography_graph",
        [](const ArrayGraph& graph, const ContractionResult& ch, const RegionAssignment& assignment,
           const BorderEdgeResult& border, const ReducedGraphConfig& config) {
            RegionAssignment assignment_copy = assignment;  // its region records are reachable as views
            ReducedGraphConfig config_copy = config;
            return without_gil([&] {
                return build_reduced_geography_graph(graph, ch, assignment_copy, border, config_copy);
            });
        },
        py::arg("graph"), py::arg("ch"), py::arg("assignment"), py::arg("border"),
        py::arg("config") = ReducedGraphConfig(),
        "Build a reduced graph from a RegionAssignment (adapter over build_reduced_graph)");
}

void register_interregion_api(py::module_& m) {
    config_class<InterRegionFragilityConfig>(m, "InterRegionFragilityConfig")
        .def(py::init<>())
        .def_readwrite("k_max", &InterRegionFragilityConfig::k_max)
        .def_readwrite("monte_carlo_runs", &InterRegionFragilityConfig::monte_carlo_runs)
        .def_readwrite("seed", &InterRegionFragilityConfig::seed);

    py::class_<InterRegionLevel>(m, "InterRegionLevel")
        .def_readonly("k", &InterRegionLevel::k)
        .def_readonly("mean_seconds", &InterRegionLevel::mean_seconds)
        .def_readonly("std_seconds", &InterRegionLevel::std_seconds)
        .def_readonly("disconnected_frac", &InterRegionLevel::disconnected_frac)
        .def_readonly("run_values", &InterRegionLevel::run_values);

    py::class_<InterRegionPairResult>(m, "InterRegionPairResult")
        .def_readonly("source_region", &InterRegionPairResult::source_region)
        .def_readonly("target_region", &InterRegionPairResult::target_region)
        .def_readonly("baseline_seconds", &InterRegionPairResult::baseline_seconds)
        .def_readonly("curve", &InterRegionPairResult::curve)
        .def_readonly("auc_inflation", &InterRegionPairResult::auc_inflation)
        .def_readonly("auc_disconnection", &InterRegionPairResult::auc_disconnection)
        .def_readonly("shared_border_edges", &InterRegionPairResult::shared_border_edges)
        .def_readonly("k_used", &InterRegionPairResult::k_used);

    py::class_<InterRegionFragilityResult>(m, "InterRegionFragilityResult")
        .def_readonly("pairs", &InterRegionFragilityResult::pairs);

    m.def(
        "inter_region_fragility",
        [](const ReducedGraph& reduced, const InterRegionFragilityConfig& config) {
            InterRegionFragilityConfig copy = config;
            return without_gil([&] { return inter_region_fragility(reduced, copy); });
        },
        py::arg("reduced"), py::arg("config") = InterRegionFragilityConfig(),
        "Progressive fragility analysis between adjacent regions on a ReducedGraph");
}

}  // namespace nubrix::python
