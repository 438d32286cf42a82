// Coarsening: one node per region, joined where enough edges cross between regions.
//
// The coarse graph has node k for region k of the assignment. Two regions are
// joined by a pair of opposite edges when their border-edge summary has at least
// min_border_edges crossing edges; both directions carry the same weight, the
// summary's lightest crossing edge (or its alternate_weight under edge_weight_mode 1
// when that is > 0). Each coarse node's out-edges are in ascending target order.
// With compute_centroids, a coarse node sits at the arithmetic mean (in degrees: no
// spherical averaging, no antimeridian handling) of its region's node coordinates,
// or at (0, 0) when none of its nodes has one.
//
// Inputs: the assignment must belong to the graph (require_assignment_for of
// geo/regions.h) and the border edges must come from summarize_border_edges of that
// graph and assignment (require_border_edges_of of geo/regions.h):
// std::invalid_argument "coarsen_graph: ..." otherwise, before any work.
//
// Thread safety: pure; runs on the calling thread. O(n + m + P log P) for P joined
// pairs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph.h"
#include "geo/regions.h"

namespace nubrix {

struct CoarseningConfig {
    // 1: weight a coarse edge by the summary's alternate_weight when that is > 0;
    // any value: otherwise by its min_weight.
    uint32_t edge_weight_mode = 0;
    bool compute_centroids = true;  // give each coarse node a coordinate
    uint32_t min_border_edges = 1;  // crossing edges a pair needs to be joined
};

struct CoarseningResult {
    std::unique_ptr<ArrayGraph> graph;           // node k is region k; null when there are no regions
    std::vector<uint32_t> coarse_to_region;      // per coarse node: its region index (k for node k)
    std::vector<std::string> region_labels;      // per coarse node: the region's label
    std::vector<std::string> region_ids;         // per coarse node: the region's region_id
    std::vector<uint32_t> node_counts;           // per coarse node: the assignment's region_node_counts entry
    std::vector<uint32_t> internal_edge_counts;  // per coarse node: directed edges with both ends in the region
};

CoarseningResult coarsen_graph(const ArrayGraph& graph, const RegionAssignment& assignment,
                               const BorderEdgeResult& border_edges,
                               const CoarseningConfig& config = CoarseningConfig());

}  // namespace nubrix
