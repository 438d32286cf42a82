// Motter-Lai cascades of edge failures on a topological load model (Motter and
// Lai 2002, "Cascade-based attacks on complex networks").
//
// The load of an edge is its shortest-path betweenness (edge_betweenness), its
// capacity (1 + alpha) times its initial load. Once the trigger edges fail, the
// loads are computed again on the damaged network and every edge whose new load
// exceeds its capacity fails in turn, until no edge is overloaded or the
// iteration limit is reached. This is a topological model, not a physical flow
// model: it says where shortest paths would crowd, not where power or traffic
// would actually go.
//
// Thread safety: only reads its inputs; the loop runs on the calling thread and
// each load computation is the parallel edge_betweenness unless
// `betweenness_config` sets `deterministic` (or samples at most 4 sources).
// Either way the loads, and so the cascade, are the same on every run and
// every thread count; the two modes add in different orders, so their loads
// can differ in the last bits, which can decide a load-against-capacity
// comparison within rounding.
//
// Cost: one betweenness computation for the initial loads and one per
// iteration, each on a full copy of the graph's weights (failed edges stay in
// the CSR with weight +INF, so no shortest path uses them). `sample_sources` and
// `range_limit` of `betweenness_config` bound the cost of each.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "analysis/network_measures/betweenness.h"
#include "core/graph.h"
#include "core/graph_fingerprint.h"

namespace nubrix {

struct CascadeFragilityConfig {
    // Tolerance: capacity = (1 + alpha) * initial load.
    double alpha = 0.2;
    // Edges failed at the start, as (source, target): the lowest CSR edge of each
    // pair; pairs of two nodes that name no edge are skipped, a pair given twice
    // fails once, and a node id outside the graph is refused.
    // Empty: the single edge of largest initial load (lowest CSR position on ties,
    // edge 0 when every load is 0).
    std::vector<std::pair<uint32_t, uint32_t>> trigger_edges;
    // Settings of every load computation; the same seed in every iteration, so a
    // sampled source set stays the same.
    BetweennessConfig betweenness_config;
    // Most iterations; 0 means the triggers alone fail.
    uint32_t max_iterations = 50;
};

// The initial values below are also the result of a graph without edges.
struct CascadeFragilityResult {
    uint32_t cascade_size = 0;                // failed edges, triggers included
    double cascade_fraction = 0.0;            // cascade_size / edge count
    // Nodes of the largest connected component of the surviving edges (undirected
    // view) / node count.
    double largest_component_fraction = 1.0;
    uint32_t iterations = 0;                  // iterations that failed at least one edge
    uint32_t trigger_size = 0;                // distinct trigger edges found
    // One (source, target) per failed CSR edge, in CSR order.
    std::vector<std::pair<uint32_t, uint32_t>> failed_edges;
    uint64_t graph_fingerprint = kUnknownFingerprint;  // of the graph it was computed on
};

struct CascadeAlphaPoint {
    double alpha = 0.0;
    double cascade_fraction = 0.0;
    uint32_t iterations = 0;
    uint64_t graph_fingerprint = kUnknownFingerprint;  // of the graph it was computed on
};

// Throws std::invalid_argument "<operation>: trigger_edges[i] = (u, v) names a
// node outside the graph ..." and "<operation>:
// betweenness_config.edge_capacity must be empty or have one entry per edge ..."
// before any work (both functions); std::runtime_error when a load computation
// gives a non-finite edge score (the cascade could not be measured; it is never
// reported as "nothing failed").
CascadeFragilityResult cascade_fragility(const ArrayGraph& graph,
                                         const CascadeFragilityConfig& config = CascadeFragilityConfig{});

// One point per value of `alphas`, in order: the cascade of `config` with its
// alpha set to that value. The initial loads are computed once for all of them.
std::vector<CascadeAlphaPoint> cascade_vs_alpha(const ArrayGraph& graph, CascadeFragilityConfig config,
                                                const std::vector<double>& alphas);

}  // namespace nubrix
