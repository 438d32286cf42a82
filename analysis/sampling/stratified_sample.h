// Origin-destination pairs stratified by trip length.
//
// Uniform node pairs on a road network are mostly medium trips: the short and the
// very long ones that matter for resilience studies hardly appear. This sampler
// first estimates the distribution of pair distances from a pilot of at most 500
// random pairs, cuts it into distance strata of equal pilot frequency, gives the
// long-distance strata a larger share of the wanted pairs, and then draws random
// pairs, keeping those whose distance falls in the stratum being filled, until
// each stratum's quota is met or its draw budget (20 attempts per wanted pair) is
// spent. Distances are hierarchy distances (core/ch/ch_query.h).
//
// Draw order (one MT19937-64 engine seeded with `seed`, core/random.h): the pilot
// draws its P pairs origin first; then, stratum after stratum, every attempt
// draws its origin, then its destination. A node draw is `bounded(n)`, or, with
// per-node weights, one `uniform01` u looked up in the cumulative table of the
// normalised weights (the first node among 0 .. n-2 whose cumulative value is
// >= u, else n-1).
//
// Thread safety: reads the graph and the hierarchy only; concurrent calls are safe.
// Runs on the calling thread.
// Complexity: at most 500 + 20 x total_samples hierarchy queries, whatever the
// graph size, plus O(n) for a weighted node table.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/ch/contraction_hierarchy.h"
#include "core/graph.h"

namespace nubrix {

struct SamplingConfig {
    uint32_t total_samples = 1000;       // pairs wanted
    uint32_t distance_strata = 10;       // strata wanted (at most one per pilot distance)
    double long_distance_weight = 3.0;   // quota weight of a long-distance stratum; others weigh 1
    // Strata whose midpoint lies above it are long-distance; 0.0 stands for the
    // 70th percentile of the pilot distances when there are at least ten of them.
    // A threshold that is not above 0 makes every stratum weigh 1.
    double long_distance_threshold = 0.0;
    uint64_t seed = 42;
    // Per-node draw weights, used only with exactly one entry per node. Negative
    // and NaN entries count as 0; when no entry is positive, nodes are drawn
    // uniformly.
    std::vector<double> node_weights;
};

// Pairs of distinct nodes with finite hierarchy distance, stratum by stratum (the
// shortest first), each stratum's pairs in the order they were accepted. The list
// may hold fewer than `total_samples` pairs: a graph of at most one node, no
// finite pilot distance, `distance_strata` 0 or `total_samples` 0 give an empty
// list, and a stratum whose budget runs out stays short.
//
// Throws std::invalid_argument when `ch` has another node count than `graph`,
// when `long_distance_weight` is negative, NaN or infinite (the quotas would have
// no meaning), or when the total_samples pairs of the result could never be held
// (core/memory_budget.h), before any draw.
std::vector<std::pair<uint32_t, uint32_t>> stratified_sample(const ArrayGraph& graph, const ContractionResult& ch,
                                                             SamplingConfig config = SamplingConfig{});

}  // namespace nubrix
