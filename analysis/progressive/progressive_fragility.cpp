/*
 * Runs one fragility analysis: it validates the configuration, cuts the boundary area out of the
 * graph, picks candidate edges there, settles how many to remove and hands them to the chosen
 * strategy. Edges are handled by their index in the subgraph while filtering or sampling, then
 * passed on as pairs of input-graph nodes. The strategy supplies the curve and removal sequence;
 * the identifying fields, sizes and removal count are set here, and the summary figures are
 * derived last because they read both. An area or candidate list too small to remove from gives a
 * result without a curve, not an error.
 */
#include "analysis/progressive/progressive_fragility.h"

#include <memory>
#include <stdexcept>

#include "analysis/progressive/greedy_strategies.h"
#include "analysis/progressive/monte_carlo.h"
#include "core/ch/hierarchy_inputs.h"
#include "core/memory_budget.h"

namespace nubrix {

namespace {

void check_arguments(const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                     const ProgressiveFragilityConfig& config) {
    if (config.base_config.boundary.vertices.size() < 3)
        throw std::invalid_argument("progressive_fragility: boundary polygon must have at least 3 vertices");
    // Written as "not > 0" so that a NaN fraction is refused too.
    if (config.k_max == 0 && !(config.k_max_fraction > 0.0f))
        throw std::invalid_argument("progressive_fragility: k_max must be > 0 or k_max_fraction must be > 0");
    // With zero runs, each level's run_values would stay empty and summarize_monte_carlo_level
    // would leave it without statistics.
    if (config.selection_strategy == SelectionStrategy::MONTE_CARLO && config.monte_carlo_runs == 0)
        throw std::invalid_argument("progressive_fragility: monte_carlo_runs must be > 0 for MONTE_CARLO strategy");
    // build_od_sample_index reads a count of 0 as 20 pairs, so a zero is refused here before it
    // can silently become that default.
    if (config.selection_strategy != SelectionStrategy::GREEDY_FRAGILITY && config.base_config.od_sample_count == 0)
        throw std::invalid_argument("progressive_fragility: od_sample_count must be > 0 for MC/greedy-betweenness");
    // The sample of O-D pairs (the county index's draws for GREEDY_FRAGILITY) is kept whole.
    require_count_fits("progressive_fragility", "base_config.od_sample_count", config.base_config.od_sample_count,
                       config.base_config.od_sample_count, county_bytes_per_draw(), "one slot per sampled pair");
    // Only the county index of GREEDY_FRAGILITY reads the hierarchy.
    if (config.selection_strategy == SelectionStrategy::GREEDY_FRAGILITY)
        require_matching_hierarchy("progressive_fragility", ch, shortcut_index, graph);
}

// The candidates as input-graph pairs: sampled, filtered, or every subgraph edge.
std::vector<CandidateEdge> choose_candidates(const SubgraphResult& subgraph, const std::vector<CandidateEdge>& edges,
                                             const ProgressiveFragilityConfig& config) {
    std::vector<CandidateEdge> candidates;
    if (config.sampler) {
        // Works on a copy, so the combined filter never reaches the caller's configuration. The
        // lambda holds its own copies of both filters, and an empty inner filter accepts whatever
        // the outer one passes.
        SamplerConfig sampler_config = *config.sampler;
        if (config.edge_filter) {
            // The caller's filter first; the sampler's own only for the edges it passes.
            sampler_config.edge_filter = [outer = config.edge_filter, inner = config.sampler->edge_filter](uint32_t e) {
                if (!outer(e)) return false;
                return !inner || inner(e);
            };
        }
        const EdgeSampler sampler(subgraph.graph);
        // The sampler's numbers are used as positions in `edges`, which holds the subgraph's edges
        // in CSR order; a number past its end is dropped.
        for (const uint32_t e : sampler.sample(sampler_config))
            if (e < edges.size()) candidates.push_back(edges[e]);
    } else if (config.edge_filter) {
        // The filter receives the edge's index in the subgraph, not its index in the input graph.
        for (uint32_t e = 0; e < edges.size(); ++e)
            if (config.edge_filter(e)) candidates.push_back(edges[e]);
    } else {
        candidates = edges;
    }
    return candidates;
}

// k by the single-precision product, clamped to the candidate count before the
// conversion (an infinite or huge fraction would not fit an integer), then to
// candidates - 1.
uint32_t removal_count(uint32_t candidates, const ProgressiveFragilityConfig& config) {
    // A positive fraction overrides k_max; a NaN one fails the comparison and leaves k_max in
    // force. With 10 candidates, 0.25 gives 2.5, cut to 2, while 1.5 gives 15, clamped to 10 and
    // then to 9. Needs at least one candidate, or candidates - 1 wraps around.
    uint32_t k = config.k_max;
    if (config.k_max_fraction > 0.0f) {
        const float product = static_cast<float>(candidates) * config.k_max_fraction;
        k = product < static_cast<float>(candidates) ? static_cast<uint32_t>(product) : candidates;
    }
    return std::min(candidates - 1, k);
}

ProgressiveStrategy strategy_of(SelectionStrategy strategy) {
    switch (strategy) {
        case SelectionStrategy::GREEDY_FRAGILITY:
            return greedy_fragility_strategy;
        case SelectionStrategy::GREEDY_BETWEENNESS:
            return greedy_betweenness_strategy;
        case SelectionStrategy::MONTE_CARLO:
            return monte_carlo_strategy;
    }
    // Reached only by a value that matches none of the cases, such as an integer cast to the enum.
    throw std::invalid_argument("progressive_fragility: unknown selection strategy");
}

}  // namespace

ProgressiveFragilityResult progressive_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                                 const ShortcutIndex& shortcut_index,
                                                 const ProgressiveFragilityConfig& config) {
    check_arguments(graph, ch, shortcut_index, config);
    ProgressiveFragilityResult result;
    result.graph_fingerprint = graph.fingerprint();
    result.strategy_used = config.selection_strategy;

    const SubgraphResult subgraph = extract_subgraph(graph, config.base_config.boundary);
    if (!subgraph.graph || subgraph.graph->node_count() < 2) return result;
    result.subgraph_nodes = subgraph.graph->node_count();
    result.subgraph_edges = static_cast<uint32_t>(subgraph.graph->edge_count());

    const std::vector<CandidateEdge> edges = subgraph_edge_pairs(*subgraph.graph, subgraph.new_to_original);
    const std::vector<CandidateEdge> candidates = choose_candidates(subgraph, edges, config);
    // One candidate always stays in place, so a single one would leave nothing to remove.
    if (candidates.size() < 2) return result;

    // Candidates are subgraph edges (at most 2^32 - 1 of them), so the count fits.
    const uint32_t k = removal_count(static_cast<uint32_t>(candidates.size()), config);
    // A small fraction can round down to nothing: 3 candidates at 0.25 give 0.75, hence 0.
    if (k == 0) return result;
    result.k_max_used = k;
    // The strategy gets the settled k with the fraction cleared, so it has one limit to follow.
    // monte_carlo_strategy clamps k_max to candidates - 1 again, which leaves this value
    // unchanged.
    ProgressiveFragilityConfig strategy_config = config;
    strategy_config.k_max = k;
    strategy_config.k_max_fraction = 0.0f;

    const ProgressiveStrategy strategy = strategy_of(config.selection_strategy);
    ProgressiveFragilityResult run = strategy(graph, ch, shortcut_index, strategy_config, candidates, subgraph, 0.0);
    // Only these two members are taken over; assigning the whole of `run` would overwrite the
    // fingerprint, strategy and subgraph sizes set above.
    result.curve = std::move(run.curve);
    result.removal_sequence = std::move(run.removal_sequence);
    if (!result.curve.empty()) {
        result.curve[0].k = 0;
        result.curve[0].mean_composite = 0.0;
    }
    summarize_progressive_curve(result, config);
    return result;
}

// Pair e of the result is CSR edge e, the correspondence choose_candidates relies on when it
// indexes by edge number. Offsets {0, 1, 2}, targets {1, 0} and new_to_original {7, 4} give (7,
// 4), (4, 7).
std::vector<CandidateEdge> subgraph_edge_pairs(const ArrayGraph& subgraph,
                                               const std::vector<uint32_t>& new_to_original) {
    const std::vector<uint32_t>& offsets = subgraph.offsets();
    const std::vector<uint32_t>& targets = subgraph.targets();
    std::vector<CandidateEdge> pairs;
    pairs.reserve(targets.size());
    for (uint32_t i = 0; i < subgraph.node_count(); ++i)
        for (uint32_t e = offsets[i]; e < offsets[i + 1]; ++e)
            pairs.emplace_back(new_to_original[i], new_to_original[targets[e]]);
    return pairs;
}

// Needs k_max_used and the curve in place, and jump fields still at their initial values, since
// for k > 0 they are only ever raised. For k = 3 and means 0, 0.1, 0.4, 0.5 the sum is 1.0,
// auc_normalized 0.25 and auc_excess 1/3.
void summarize_progressive_curve(ProgressiveFragilityResult& result, const ProgressiveFragilityConfig& config) {
    const std::vector<KLevelResult>& curve = result.curve;
    if (curve.empty()) return;
    const uint32_t k = result.k_max_used;
    double sum = 0.0;
    for (const KLevelResult& level : curve) sum += level.mean_composite;
    result.auc_raw = sum;
    result.critical_k = -1;
    result.auc_normalized = sum / (static_cast<double>(k) + 1.0);
    if (k == 0) {
        result.auc_excess = 0.0;
        result.jump_detected = false;
        result.jump_at_k = -1;
        result.jump_magnitude = 0.0;
        return;
    }
    // Levels past the end of a shorter curve (a strategy contract violation)
    // are simply not looked at.
    const std::size_t last = std::min<std::size_t>(k, curve.size() - 1);
    const double m0 = curve[0].mean_composite;
    // Level 0 adds nothing once m0 is subtracted, so the excess is averaged over the k removal
    // levels, not k + 1.
    result.auc_excess = (sum - (static_cast<double>(k) + 1.0) * m0) / static_cast<double>(k);
    for (std::size_t i = 1; i <= last; ++i)
        if (curve[i].mean_composite > config.critical_k_threshold) {
            result.critical_k = static_cast<int32_t>(i);
            break;
        }
    // The 0.01 floor keeps the threshold from collapsing to zero when level 0 scores 0, as it does
    // in progressive_fragility; a delta of 5 then asks for a rise above 0.05.
    const double threshold = std::max(0.01, m0) * config.jump_detection_delta;
    for (std::size_t i = 1; i <= last; ++i) {
        const double step = curve[i].mean_composite - curve[i - 1].mean_composite;
        // Keeps the largest qualifying rise; the strict comparison leaves a tie with the earlier
        // level.
        if (step > threshold && step > result.jump_magnitude) {
            result.jump_magnitude = step;
            result.jump_detected = true;
            result.jump_at_k = static_cast<int32_t>(i);
        }
    }
}

}  // namespace nubrix
