// Progressive fragility.
//
// The config is copied while the interpreter lock is held and the lock is
// released for the whole native run; the graph, hierarchy and shortcut index
// are read in place. base_config, selection_strategy, recompute_mode,
// strategy_used and the curve's levels are views that keep their owner alive.
// The native-only members of the config (edge filter, sampler, precomputed
// betweenness) are not bound, so a config made in Python has them empty.
#include "python/binding.h"

#include "analysis/progressive/progressive_fragility.h"
#include "python/registration.h"

namespace nubrix::python {

void register_progressive_api(py::module_& m) {
    py::enum_<RecomputeMode>(m, "RecomputeMode")
        .value("FULL_RECOMPUTE", RecomputeMode::FULL_RECOMPUTE)
        .value("FAST_APPROXIMATE", RecomputeMode::FAST_APPROXIMATE);

    config_class<ProgressiveFragilityConfig>(m, "ProgressiveFragilityConfig")
        .def(py::init<>())
        .def_readwrite("base_config", &ProgressiveFragilityConfig::base_config)
        .def_readwrite("selection_strategy", &ProgressiveFragilityConfig::selection_strategy)
        .def_readwrite("k_max", &ProgressiveFragilityConfig::k_max)
        .def_readwrite("k_max_fraction", &ProgressiveFragilityConfig::k_max_fraction)
        .def_readwrite("monte_carlo_runs", &ProgressiveFragilityConfig::monte_carlo_runs)
        .def_readwrite("base_seed", &ProgressiveFragilityConfig::base_seed)
        .def_readwrite("recompute_mode", &ProgressiveFragilityConfig::recompute_mode)
        .def_readwrite("critical_k_threshold", &ProgressiveFragilityConfig::critical_k_threshold)
        .def_readwrite("jump_detection_delta", &ProgressiveFragilityConfig::jump_detection_delta);

    result_class<KLevelResult>(m, "KLevelResult")
        .def_readonly("k", &KLevelResult::k)
        .def_readonly("mean_composite", &KLevelResult::mean_composite)
        .def_readonly("std_composite", &KLevelResult::std_composite)
        .def_readonly("p25", &KLevelResult::p25)
        .def_readonly("p50", &KLevelResult::p50)
        .def_readonly("p75", &KLevelResult::p75)
        .def_readonly("p90", &KLevelResult::p90)
        .def_readonly("iqr", &KLevelResult::iqr)
        .def_readonly("fraction_disconnected", &KLevelResult::fraction_disconnected)
        .def_readonly("run_values", &KLevelResult::run_values)
        .def_readonly("removed_edge", &KLevelResult::removed_edge);

    result_class<ProgressiveFragilityResult>(m, "ProgressiveFragilityResult")
        .def_readonly("curve", &ProgressiveFragilityResult::curve)
        .def_readonly("auc_raw", &ProgressiveFragilityResult::auc_raw)
        .def_readonly("auc_normalized", &ProgressiveFragilityResult::auc_normalized)
        .def_readonly("auc_excess", &ProgressiveFragilityResult::auc_excess)
        .def_readonly("critical_k", &ProgressiveFragilityResult::critical_k)
        .def_readonly("jump_detected", &ProgressiveFragilityResult::jump_detected)
        .def_readonly("jump_at_k", &ProgressiveFragilityResult::jump_at_k)
        .def_readonly("jump_magnitude", &ProgressiveFragilityResult::jump_magnitude)
        .def_readonly("removal_sequence", &ProgressiveFragilityResult::removal_sequence)
        .def_readonly("strategy_used", &ProgressiveFragilityResult::strategy_used)
        .def_readonly("subgraph_nodes", &ProgressiveFragilityResult::subgraph_nodes)
        .def_readonly("subgraph_edges", &ProgressiveFragilityResult::subgraph_edges)
        .def_readonly("k_max_used", &ProgressiveFragilityResult::k_max_used);

    m.def(
        "progressive_fragility",
        [](const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
           const ProgressiveFragilityConfig& config) {
            const ProgressiveFragilityConfig copy = config;  // Python may change the object meanwhile
            check_ring("progressive_fragility", "config.base_config.boundary", copy.base_config.boundary.vertices);
            return without_gil([&] { return progressive_fragility(graph, ch, shortcut_index, copy); });
        },
        py::arg("graph"), py::arg("ch"), py::arg("shortcut_index"), py::arg("config"),
        "Progressive elimination fragility: degradation curve under sequential edge removal");
}

}  // namespace nubrix::python
