// Inter-region fragility: for every pair of adjacent regions of a reduced graph
// (geo/reduced_graph.h), how the distance between the two regions' centrals grows,
// and how often they are cut apart, as more and more of the edges that cross
// between them fail.
//
// Per pair, in each Monte Carlo run, the pair's crossing edges are shuffled
// (Fisher-Yates over MT19937-64 seeded with seed + run, core/random.h), the first
// k_used of them are closed as undirected node pairs (closing {u, v} closes every
// edge between u and v in both directions), and they are reopened one at a time in
// reverse order; the distance from the source central to the target central is
// recorded with k_used, k_used - 1, ..., 0 entries closed. The level with k entries
// closed has exactly the pairs of the first k entries closed: when both directions
// of a road (or parallel edges) are crossing entries, the road stays closed until
// the last of its entries is reopened. The repair after each reopening is the
// incremental one of core/incremental_sssp.h: the reopened pair brings back only
// the directions the reduced graph has, each with its lightest weight, so every
// recorded distance equals a fresh search on the same state.
//
// Orientation and order: a pair's source region is the region of the tail of its
// first crossing edge (the one whose tail has the lowest original id), the target
// region that of its head. Pairs are listed in ascending (region_a, region_b);
// a pair is left out when either region id is empty, either region has no central
// (central_of), or the target central cannot be reached from the source central.
// An unreachable distance is +INF in run_values.
//
// Thread safety: reads the reduced graph and the config only. The runs of all
// pairs are spread over up to max_threads() threads when their searches add up
// to enough work (core/parallel.h); each run
// draws from its own engine and writes its own slots, so the result is the same
// for any thread count.
//
// Cost per pair: one search from the source central for the intact distances and
// their shortest-path tree; per run, a search of only the subtrees that the closed
// pairs cut from that tree (the other nodes keep their intact distance; about a
// tenth of the nodes on the reduced New York graph), then up to k_max incremental
// repairs, each touching only the nodes whose distance improves.
//
// Exceptions: std::invalid_argument when the reduced graph's maps do not fit its
// graph (a record not made by build_reduced_graph), and "inter_region_fragility:
// monte_carlo_runs = N needs ..." when the runs' values at every level of every
// pair could never be held (core/memory_budget.h), before the first search;
// std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/graph_fingerprint.h"
#include "geo/reduced_graph.h"

namespace nubrix {

struct InterRegionFragilityConfig {
    uint32_t k_max = 20;             // most crossing edges closed at once
    uint32_t monte_carlo_runs = 10;  // random orders per region pair
    uint64_t seed = 42;              // run r draws from MT19937-64 seeded with seed + r (wrapping)
};

// One point of a pair's curve.
struct InterRegionLevel {
    uint32_t k = 0;                  // closed entries of each run's shuffled list (the first k)
    double mean_seconds = 0.0;       // mean distance of the connected runs (0 when none)
    double std_seconds = 0.0;        // their sample standard deviation (divisor m - 1; 0 when m < 2)
    double disconnected_frac = 0.0;  // share of runs whose target central was not reached
    std::vector<double> run_values;  // the distance of every run, in run order; +INF when not reached
};

struct InterRegionPairResult {
    std::string source_region;       // region_id of the source side
    std::string target_region;       // region_id of the target side
    double baseline_seconds = 0.0;   // central-to-central distance with nothing closed
    std::vector<InterRegionLevel> curve;  // k_used + 1 levels, k from k_used down to 0
    double auc_inflation = 0.0;      // sum over levels with mean > 0 of (mean / baseline - 1), over the level count
    double auc_disconnection = 0.0;  // mean disconnected_frac over the levels
    uint32_t shared_border_edges = 0;  // crossing edges of the pair (directed, both directions counted)
    uint32_t k_used = 0;             // min(k_max, shared_border_edges)
};

struct InterRegionFragilityResult {
    std::vector<InterRegionPairResult> pairs;  // ascending (region_a, region_b)
    uint64_t graph_fingerprint = kUnknownFingerprint;  // of the graph it was computed on
};

// Distances are in the unit of the graph's weights (seconds on road graphs). A
// reduced graph without graph or nodes gives no pairs.
InterRegionFragilityResult inter_region_fragility(const ReducedGraph& reduced,
                                                  const InterRegionFragilityConfig& config = InterRegionFragilityConfig());

// Fills mean_seconds, std_seconds and disconnected_frac from run_values; a value is
// disconnected when it is +INF or at least NOT_REACHED (core/adjacency_graph.h).
// With no run values all three stay 0.
void summarize_inter_region_level(InterRegionLevel& level);

}  // namespace nubrix
