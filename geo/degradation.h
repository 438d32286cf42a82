// What a simplification costs for routing: sampled origin-destination pairs of
// the original graph, their shortest distances there and between the matching
// nodes of the simplified graph ("stretch"), how many stay connected, and how many
// of the original graph's bridges survive as edges.
//
// Both distances come from contraction hierarchies: the caller's hierarchy of the
// original graph and one built here for the simplified graph. An endpoint the
// simplification dropped is replaced by the nearest kept node along outgoing
// edges, searched up to kDetourRadius; the length of that detour is added to the
// simplified distance. Single-threaded on the calling thread (the hierarchy of the
// simplified graph is built sequentially); nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/bridges.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/graph.h"

namespace nubrix {

struct DegradationReport {
    // One simplification stage: the node and edge counts of its input and output.
    struct StageReport {
        std::string stage_name;  // "edge_category_filter", "degree2_contraction" or "ch_level_pruning"
        uint32_t nodes_before = 0;
        uint32_t nodes_after = 0;
        uint32_t edges_before = 0;
        uint32_t edges_after = 0;
    };

    // Sampled pairs of distinct nodes connected in the original graph; always
    // pairs_connected_before, and pairs_connected_after + pairs_disconnected.
    uint32_t od_pairs_sampled = 0;
    // Stretch = (simplified distance + both detours) / original distance, never
    // below 1.0 (+INF for a positive route over an original distance of 0).
    // Percentiles follow the library rule (core/percentiles.h); all 0.0 when no
    // pair stayed connected.
    double max_stretch = 0.0;
    double p99_stretch = 0.0;
    double p95_stretch = 0.0;
    double p90_stretch = 0.0;
    double median_stretch = 0.0;
    double mean_stretch = 0.0;  // sum in ascending order / count
    uint32_t pairs_connected_before = 0;
    uint32_t pairs_connected_after = 0;  // each contributed one stretch
    uint32_t pairs_disconnected = 0;
    double connectivity_ratio = 0.0;  // after / before, 0.0 when nothing was sampled
    uint32_t original_bridges = 0;
    // Bridges (u, v), u < v, whose simplified graph has an edge new(u) -> new(v).
    uint32_t preserved_bridges = 0;
    bool all_bridges_preserved = true;
    // One entry per simplification stage that ran, in order; filled by the pipeline.
    std::vector<StageReport> stages;
};

// The detour search ends at this distance, in the graph's weight unit (600
// seconds on travel-time road graphs): an endpoint whose kept nodes all lie this
// far or farther counts as lost.
inline constexpr double kDetourRadius = 600.0;

// Samples up to `samples` connected pairs (s, t), each end drawn uniformly from
// the original nodes (core/random.h, one MT19937-64 seeded with `seed`, source
// then target), in at most 3 * samples attempts; pairs of equal ends and pairs
// without an original path only use up attempts. `original_to_new` maps the
// original id of every kept node to its id in `simplified`. The bridge fields are
// computed whatever `samples` is; `stages` stays empty.
//
// A graph without nodes gives the report without pairs, without reading `ch`.
// Otherwise throws std::invalid_argument before any work when `ch` is not the
// original graph's (node counts differ) or `original_to_new` names a node outside
// either graph. Cost: one hierarchy build of the simplified graph, two hierarchy
// queries and at most two searches bounded by kDetourRadius per pair, one bridge
// search of the original graph.
DegradationReport estimate_degradation(const ArrayGraph& original, const ContractionResult& ch,
                                       const ArrayGraph& simplified,
                                       const std::unordered_map<uint32_t, uint32_t>& original_to_new,
                                       uint32_t samples, uint64_t seed);

// The same, with the bridges of the original graph (find_bridges) already found.
DegradationReport estimate_degradation(const ArrayGraph& original, const ContractionResult& ch,
                                       const ArrayGraph& simplified,
                                       const std::unordered_map<uint32_t, uint32_t>& original_to_new,
                                       uint32_t samples, uint64_t seed, const BridgeResult& original_bridges);

// The simplified node that stands for original node `node`: its own new id with
// offset 0.0 when it was kept; else the kept node nearest along outgoing edges of
// the original graph among those reached by paths shorter than kDetourRadius
// (ties between equally near kept nodes go to the first one the search settles),
// with offset = that path's length; else INVALID_NODE with offset +INF. Throws
// std::out_of_range when `node` is not a node of the original graph.
uint32_t map_to_simplified_node(uint32_t node, const ArrayGraph& original,
                                const std::unordered_map<uint32_t, uint32_t>& original_to_new, double& offset);

}  // namespace nubrix
