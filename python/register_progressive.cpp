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
#include "python/far_from_network.h"
#include "python/progress_report.h"
#include "python/registration.h"
#include "python/signature_texts.h"

namespace nubrix::python {

// Registers the types from the inside out: the mode before the config that has a field of it, and
// the level before the result that holds a curve of levels. This lets generated signatures show
// Python names. The base_config and selection_strategy attributes can be read once
// CountyFragilityConfig and SelectionStrategy are registered as well.
void register_progressive_api(py::module_& m) {
    // The two modes differ by an amount that is the same for all candidates, so the edge with the
    // highest index stays the same and the removal order with it. Values of levels from different
    // modes are therefore not comparable, although the sequences are.
    bound_enum<RecomputeMode>(m, "RecomputeMode",
        "How the greedy-fragility strategy of progressive_fragility evaluates the county index.")
        .value("FULL_RECOMPUTE", RecomputeMode::FULL_RECOMPUTE,
               "Every term of the index.")
        .value("FAST_APPROXIMATE", RecomputeMode::FAST_APPROXIMATE,
               "Without the spectral terms: the same choices, every level shifted alike.");

    // A positive k_max_fraction wins over k_max: with 50 candidates and 0.25 the product 12.5 is
    // cut to 12, whatever k_max says. The cap of candidates - 1 applies to both, so 4 candidates
    // with the default k_max of 5 give 3. With the default seed 42 and 50 runs, the runs use seeds
    // 42 to 91 and the O-D sample uses 1000041. Since level 0 has the value 0.0, the default jump
    // threshold works out as 0.01 x 0.15 = 0.0015.
    config_class<ProgressiveFragilityConfig>(m, "ProgressiveFragilityConfig",
        "Settings of progressive_fragility: the area, the removal strategy and how many edges are removed.\n\n"
        "Removing a candidate edge closes its link: both directions and every parallel edge between its two nodes.")
        .def(py::init<>())
        .def_readwrite("base_config", &ProgressiveFragilityConfig::base_config,
                       "The CountyFragilityConfig of the analysis: its boundary is the area (at least 3 vertices); "
                       "od_sample_count, seed, betweenness_samples and weights serve the strategies.")
        .def_readwrite("selection_strategy", &ProgressiveFragilityConfig::selection_strategy,
                       "The removal order (a SelectionStrategy): MONTE_CARLO valued by the O-D degradation score "
                       "over many random orders, GREEDY_BETWEENNESS by descending edge betweenness, "
                       "GREEDY_FRAGILITY by the highest county composite index. Default "
                       "SelectionStrategy.MONTE_CARLO.")
        .def_readwrite("k_max", &ProgressiveFragilityConfig::k_max,
                       "Number of edges to remove when k_max_fraction is not positive. Default 5; k_max or "
                       "k_max_fraction must be > 0.")
        .def_readwrite("k_max_fraction", &ProgressiveFragilityConfig::k_max_fraction,
                       "When positive, k = trunc(candidates x k_max_fraction) in single precision instead of k_max "
                       "(capped at candidates - 1). Default 0.0.")
        .def_readwrite("monte_carlo_runs", &ProgressiveFragilityConfig::monte_carlo_runs,
                       "Number of random removal orders of MONTE_CARLO. Default 50; must be > 0 for MONTE_CARLO.")
        .def_readwrite("base_seed", &ProgressiveFragilityConfig::base_seed,
                       "Seed of the Monte Carlo runs (run r uses base_seed + r) and of their O-D sample (base_seed "
                       "+ 999999). Default 42.")
        .def_readwrite("recompute_mode", &ProgressiveFragilityConfig::recompute_mode,
                       "How GREEDY_FRAGILITY evaluates the county index (a RecomputeMode). Default "
                       "RecomputeMode.FULL_RECOMPUTE.")
        .def_readwrite("critical_k_threshold", &ProgressiveFragilityConfig::critical_k_threshold,
                       "A level is critical when its mean value exceeds this. Default 0.7.")
        .def_readwrite("jump_detection_delta", &ProgressiveFragilityConfig::jump_detection_delta,
                       "Relative step that counts as a jump: a step m[i] - m[i-1] larger than max(0.01, m[0]) x "
                       "jump_detection_delta. Default 0.15.");

    // One type serves all strategies, so a 0.0 in the spread fields of a greedy level means not
    // computed rather than no spread; an empty run_values tells the cases apart. For MONTE_CARLO,
    // 5 of 50 runs at 0.99 or more give a fraction_disconnected of 0.1. The removed_edge pair of
    // 0xFFFFFFFF marks a level without a single removed edge: level 0, and all levels of
    // MONTE_CARLO, where each run removes edges in its own order.
    result_class<KLevelResult>(m, "KLevelResult",
        "One point of the degradation curve of a ProgressiveFragilityResult.")
        .def_readonly("k", &KLevelResult::k,
                      "Number of edges removed at this level.")
        .def_readonly("mean_composite", &KLevelResult::mean_composite,
                      "The level's value (the mean over the runs for MONTE_CARLO); 0.0 at level 0.")
        .def_readonly("std_composite", &KLevelResult::std_composite,
                      "Sample standard deviation of the run values (n - 1). MONTE_CARLO only, else 0.0.")
        .def_readonly("p25", &KLevelResult::p25,
                      "25th percentile of the run values. MONTE_CARLO only, else 0.0.")
        .def_readonly("p50", &KLevelResult::p50,
                      "Median of the run values. MONTE_CARLO only, else 0.0.")
        .def_readonly("p75", &KLevelResult::p75,
                      "75th percentile of the run values. MONTE_CARLO only, else 0.0.")
        .def_readonly("p90", &KLevelResult::p90,
                      "90th percentile of the run values. MONTE_CARLO only, else 0.0.")
        .def_readonly("iqr", &KLevelResult::iqr,
                      "Interquartile range p75 - p25. MONTE_CARLO only, else 0.0.")
        .def_readonly("fraction_disconnected", &KLevelResult::fraction_disconnected,
                      "Share of runs whose value is at least 0.99. MONTE_CARLO only, else 0.0.")
        .def_readonly("run_values", &KLevelResult::run_values,
                      "MONTE_CARLO: the value of each run, in run order; empty for the greedy strategies.")
        .def_readonly("removed_edge", &KLevelResult::removed_edge,
                      "Greedy strategies, levels from 1 on: the (source, target) edge removed to reach this level, "
                      "in input-graph ids; (0xFFFFFFFF, 0xFFFFFFFF) otherwise.");

    // An example of how the summary follows from the curve: level means 0.0, 0.2, 0.4 and 0.9 have
    // k_max_used 3 and auc_raw 1.5. Then auc_normalized is 1.5 / 4 = 0.375 and auc_excess is (1.5
    // - 4 x 0.0) / 3 = 0.5. With the default threshold of 0.7, critical_k is 3. The largest step
    // is 0.9 - 0.4 = 0.5, so jump_at_k is 3 as well. The value -1 stands for none in both level
    // fields, because 0 is a valid level number.
    result_class<ProgressiveFragilityResult>(m, "ProgressiveFragilityResult",
        "Result of progressive_fragility: the degradation curve of an area as its edges are removed one after "
        "another, and its summary.")
        .def_readonly("curve", &ProgressiveFragilityResult::curve,
                      "The KLevelResult of levels 0 .. k_max_used (level 0 always 0.0); empty for a degenerate "
                      "area.")
        .def_readonly("auc_raw", &ProgressiveFragilityResult::auc_raw,
                      "Area under the curve: the sum of the levels' means.")
        .def_readonly("auc_normalized", &ProgressiveFragilityResult::auc_normalized,
                      "auc_raw / (k_max_used + 1).")
        .def_readonly("auc_excess", &ProgressiveFragilityResult::auc_excess,
                      "(auc_raw - (k + 1) x level 0's mean) / k; 0.0 for k = 0.")
        .def_readonly("critical_k", &ProgressiveFragilityResult::critical_k,
                      "The first level >= 1 whose mean exceeds critical_k_threshold; -1 when none.")
        .def_readonly("jump_detected", &ProgressiveFragilityResult::jump_detected,
                      "True when some step between consecutive levels exceeds the jump threshold.")
        .def_readonly("jump_at_k", &ProgressiveFragilityResult::jump_at_k,
                      "The level at which the largest jump ends; -1 without a jump.")
        .def_readonly("jump_magnitude", &ProgressiveFragilityResult::jump_magnitude,
                      "Size of the largest jump, m[i] - m[i-1]; 0.0 without a jump.")
        .def_readonly("removal_sequence", &ProgressiveFragilityResult::removal_sequence,
                      "Greedy strategies: the removed (source, target) edges in removal order, input-graph ids; "
                      "empty for MONTE_CARLO.")
        .def_readonly("strategy_used", &ProgressiveFragilityResult::strategy_used,
                      "The SelectionStrategy of the config.")
        .def_readonly("subgraph_nodes", &ProgressiveFragilityResult::subgraph_nodes,
                      "Number of nodes of the area's subgraph.")
        .def_readonly("subgraph_edges", &ProgressiveFragilityResult::subgraph_edges,
                      "Number of edges of the area's subgraph.")
        .def_readonly("k_max_used", &ProgressiveFragilityResult::k_max_used,
                      "Number k of edges removed: min(candidates - 1, k_max or the fraction's k).")
        .graph_fingerprint_field(&ProgressiveFragilityResult::graph_fingerprint);

    // The steps have a fixed order: copy the config, check the boundary, run natively, then look
    // at the result for an empty area. Both Python-facing steps, the check and the warning, lie
    // outside the part that runs without the lock. The hierarchy and the index must have been
    // built from this same graph, as the three are passed separately.
    m.def(
        "progressive_fragility",
        [](const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
           const ProgressiveFragilityConfig& config, const ProgressIn& progress) {
            // Copied before the check, so that the boundary checked is the very one used by the
            // run and the warning below.
            const ProgressiveFragilityConfig copy = config;  // Python may change the object meanwhile
            // Done before with_progress starts, so an unusable ring fails at once and without any
            // progress output. The dotted name tells the caller which nested field is meant.
            check_ring("progressive_fragility", "config.base_config.boundary", copy.base_config.boundary.vertices);
            // The result is kept in a local instead of being returned directly, because the node
            // count is inspected afterwards.
            ProgressiveFragilityResult result = with_progress(progress, "progressive_fragility", [&] {
                // The references captured here stay valid for the whole run: copy lives in this
                // frame, and the call's arguments keep the graph, hierarchy and index alive.
                return without_gil([&] { return progressive_fragility(graph, ch, shortcut_index, copy); });
            });
            // No node inside the boundary gives a result without a curve, not an error, so the
            // caller would otherwise just see an empty list. An area with a single node has no
            // curve either but does not come here, since its count is 1. The graph is passed along
            // with the boundary, so the warning can be judged against the graph's own coordinates.
            if (result.subgraph_nodes == 0)
                warn_if_no_node_inside("progressive_fragility", "config.base_config.boundary", graph,
                                       copy.base_config.boundary);
            // Returned in the warned case too, with its empty curve, so callers have to test for
            // an empty curve before indexing into it.
            return result;
        },
        py::arg("graph"), py::arg("ch"), py::arg("shortcut_index"), py::arg("config"), py::kw_only(), py::arg("progress") = py::none(),
        "Progressive elimination fragility: degradation curve under sequential edge removal"
        "\n\nCuts out the subgraph inside base_config.boundary, removes k of its edges in the order of the strategy and "
        "values every removal level. Results are the same for any thread count.\n\n"
        "Node ids here are node numbers (0 to node_count - 1): the low-level API. "
        "nubrix.Network.progressive_fragility takes the area as (lat, lon) vertices or a shapely polygon and "
        "builds the hierarchy and index."
        "\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network, with node coordinates.\n"
        "ch : CH\n"
        "    The contraction hierarchy of graph.\n"
        "shortcut_index : ShortcutIndex\n"
        "    The shortcut index built from ch.\n"
        "config : ProgressiveFragilityConfig\n"
        "    The area, strategy and number of removals.\n\n"
        "Returns\n"
        "-------\n"
        "ProgressiveFragilityResult\n"
        "    Without a curve when the area has fewer than 2 nodes or candidate edges.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If the boundary has fewer than 3 vertices, neither k_max nor k_max_fraction is > 0, monte_carlo_runs "
        "is 0 for MONTE_CARLO, od_sample_count is 0 for a strategy that samples, the sample or runs could never be "
        "held in memory, or (GREEDY_FRAGILITY) ch or shortcut_index belongs to another graph.");
}

}  // namespace nubrix::python
