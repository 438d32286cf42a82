// Progressive fragility: how the network inside a boundary polygon degrades as
// its edges are removed one after another.
//
// progressive_fragility cuts out the subgraph inside the boundary, chooses the
// candidate edges that may be removed (all of them, those an edge filter
// accepts, or those an edge sampler picks), fixes how many are removed (k), and
// hands the work to one removal strategy chosen by SelectionStrategy:
// - MONTE_CARLO (analysis/progressive/monte_carlo.h): random removal orders over
//   many runs, each level valued by the O-D degradation score
//   (analysis/progressive/od_index.h), with statistics over the runs;
// - GREEDY_BETWEENNESS (analysis/progressive/greedy_strategies.h): removal by
//   descending edge betweenness, valued by the O-D degradation score;
// - GREEDY_FRAGILITY (same header): each step removes the candidate whose
//   removal gives the highest county composite index.
// The curve (levels 0..k, level 0 always 0.0) is then summarised into areas under
// the curve, a critical level and the largest jump.
//
// Candidates are pairs (source, target) of input-graph node ids; a list may hold
// one pair twice (parallel edges). Removing a candidate closes its link: both
// directions and every parallel edge between the two nodes.
//
// Results are the same for any thread count with the same config.
//
// Thread safety: only reads its inputs; concurrent calls on one graph,
// hierarchy and shortcut index are safe. The edge filter is called on the
// calling thread only. MONTE_CARLO and GREEDY_FRAGILITY run parallel loops (up
// to max_threads(), core/parallel.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "analysis/county/county_index.h"
#include "analysis/location/selection_strategy.h"
#include "analysis/network_measures/betweenness.h"
#include "analysis/sampling/edge_sampler.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/ch/shortcut_index.h"
#include "core/edge_categories.h"
#include "core/graph.h"
#include "core/graph_fingerprint.h"
#include "core/subgraph.h"

namespace nubrix {

// How the greedy-fragility strategy evaluates the county index.
enum class RecomputeMode : uint32_t {
    FULL_RECOMPUTE = 0,    // every term
    FAST_APPROXIMATE = 1,  // without the spectral terms (same choices, every level shifted alike)
};

using CandidateEdge = std::pair<uint32_t, uint32_t>;  // (source, target), input-graph ids

// "No edge": the removed edge of a level that removes none.
inline constexpr CandidateEdge kNoEdge{INVALID_NODE, INVALID_NODE};

struct ProgressiveFragilityConfig {
    // `boundary` is the area; od_sample_count, seed, betweenness_samples and
    // the weights serve the strategies. Its blocked_edges are not read.
    CountyFragilityConfig base_config;
    SelectionStrategy selection_strategy = SelectionStrategy::MONTE_CARLO;
    // Edges to remove, used when k_max_fraction is not positive.
    uint32_t k_max = 5;
    // When positive: k = trunc(candidates x k_max_fraction) in single precision
    // (an infinite or huge fraction gives the candidate count).
    float k_max_fraction = 0.0f;
    uint32_t monte_carlo_runs = 50;
    // Seed of the Monte Carlo runs (run r: base_seed + r) and of their O-D
    // sample (base_seed + 999999).
    uint64_t base_seed = 42;
    // Restricts the candidates; called with a CSR edge index of the boundary
    // subgraph. Native only.
    EdgeFilter edge_filter;
    // When present, an EdgeSampler over the boundary subgraph picks the
    // candidates (its own filter and edge_filter both apply). Native only.
    std::optional<SamplerConfig> sampler;
    RecomputeMode recompute_mode = RecomputeMode::FULL_RECOMPUTE;
    // Edge scores of the boundary subgraph, in its CSR order, for
    // GREEDY_BETWEENNESS; not owned, must outlive the call. Native only.
    const BetweennessResult* precomputed_betweenness = nullptr;
    // A level is critical when its mean exceeds this.
    double critical_k_threshold = 0.7;
    // Relative step size that counts as a jump (see summarize_progressive_curve).
    double jump_detection_delta = 0.15;
};

// One point of the degradation curve.
struct KLevelResult {
    uint32_t k = 0;               // removed edges
    double mean_composite = 0.0;  // the level's value (mean over runs for MONTE_CARLO)
    // MONTE_CARLO only, else 0: sample standard deviation (n - 1), percentiles
    // of the sorted run values (core/percentiles.h), p75 - p25, and the share
    // of runs whose value is at least 0.99.
    double std_composite = 0.0;
    double p25 = 0.0;
    double p50 = 0.0;
    double p75 = 0.0;
    double p90 = 0.0;
    double iqr = 0.0;
    double fraction_disconnected = 0.0;
    std::vector<double> run_values;  // MONTE_CARLO: one value per run, in run order
    // Greedy strategies, levels from 1 on: the edge removed to reach this level.
    CandidateEdge removed_edge = kNoEdge;
};

struct ProgressiveFragilityResult {
    std::vector<KLevelResult> curve;  // levels 0..k_max_used; empty for a degenerate area
    double auc_raw = 0.0;             // sum of the levels' means
    double auc_normalized = 0.0;      // auc_raw / (k_max_used + 1)
    double auc_excess = 0.0;          // (auc_raw - (k + 1) x level 0) / k
    int32_t critical_k = -1;          // first level >= 1 whose mean exceeds the threshold
    bool jump_detected = false;
    int32_t jump_at_k = -1;           // level at which the largest jump ends
    double jump_magnitude = 0.0;
    std::vector<CandidateEdge> removal_sequence;  // greedy strategies, in removal order
    SelectionStrategy strategy_used = SelectionStrategy::MONTE_CARLO;
    uint32_t subgraph_nodes = 0;
    uint32_t subgraph_edges = 0;
    uint32_t k_max_used = 0;
    uint64_t graph_fingerprint = kUnknownFingerprint;  // of the graph it was computed on
};

// The signature every removal strategy shares: the full input graph, its
// hierarchy and shortcut index, the config with k_max = k and k_max_fraction 0,
// the candidates, the boundary subgraph and the level-0 value. A strategy
// returns a curve of exactly k + 1 levels whose level 0 carries the level-0
// value, and the removal sequence.
using ProgressiveStrategy = std::function<ProgressiveFragilityResult(
    const ArrayGraph&, const ContractionResult&, const ShortcutIndex&, const ProgressiveFragilityConfig&,
    const std::vector<CandidateEdge>&, const SubgraphResult&, double)>;

// The analysis:
//  1. argument checks, in this order, each std::invalid_argument:
//     "progressive_fragility: boundary polygon must have at least 3 vertices",
//     "progressive_fragility: k_max must be > 0 or k_max_fraction must be > 0"
//     (a NaN fraction is not > 0),
//     "progressive_fragility: monte_carlo_runs must be > 0 for MONTE_CARLO strategy",
//     "progressive_fragility: od_sample_count must be > 0 for MC/greedy-betweenness"
//     (every strategy but GREEDY_FRAGILITY), "progressive_fragility:
//     base_config.od_sample_count = N needs ..." when the sample could never be
//     held (core/memory_budget.h), and for GREEDY_FRAGILITY a hierarchy or
//     shortcut index of another graph; MONTE_CARLO refuses likewise, once the
//     levels are known and before they are allocated, monte_carlo_runs whose
//     values could never be held;
//  2. the boundary subgraph; fewer than 2 nodes: the result with only
//     strategy_used set;
//  3. the candidates (subgraph_edge_pairs, filtered or sampled); fewer than 2:
//     the result without a curve;
//  4. k = min(candidates - 1, k_max or the fraction's k); 0: no curve;
//  5. the strategy ("progressive_fragility: unknown selection strategy" for a
//     value that names none), its curve with level 0 set to {k 0, value 0.0},
//     and summarize_progressive_curve.
// Errors of a strategy pass through. std::bad_alloc on exhaustion.
ProgressiveFragilityResult progressive_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                                 const ShortcutIndex& shortcut_index,
                                                 const ProgressiveFragilityConfig& config);

// Entry e belongs to CSR edge e of the subgraph: for every node i ascending and
// each out-edge of i in CSR order, (new_to_original[i], new_to_original[head]).
std::vector<CandidateEdge> subgraph_edge_pairs(const ArrayGraph& subgraph,
                                               const std::vector<uint32_t>& new_to_original);

// Fills the summary fields from result.curve and result.k_max_used (k), with
// m[i] the levels' means:
// - auc_raw = sum of m; auc_normalized = auc_raw / (k + 1);
// - k = 0: auc_excess 0, no jump; otherwise auc_excess = (auc_raw - (k + 1) m[0]) / k;
// - critical_k: the first i in 1..k with m[i] > critical_k_threshold, else -1;
// - a jump: the largest step m[i] - m[i-1] (the first of equals) that exceeds
//   T = max(0.01, m[0]) x jump_detection_delta.
// An empty curve leaves every summary field at its default.
void summarize_progressive_curve(ProgressiveFragilityResult& result, const ProgressiveFragilityConfig& config);

}  // namespace nubrix
