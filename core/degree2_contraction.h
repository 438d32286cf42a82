// Replaces every chain of nodes that only join two road pieces by one edge per
// direction, keeping the junctions and the chain lengths.
//
// A node is contractible when it has exactly two distinct neighbours (in either
// edge direction; a self loop makes the node its own neighbour) and is in neither
// protected set; every other node, isolated ones included, is kept. A chain runs
// from a kept node through contractible nodes to the next kept node and becomes a
// long edge in each direction whose every hop has an edge, weighted by the sum of
// the hop weights (the first edge in CSR order where parallel edges join a hop).
// Chains that return to their start, rings of contractible nodes and contractible
// nodes with self loops vanish.
//
// Neighbours are visited in ascending id, so the output is fully determined by the
// input: new ids are the kept nodes with neighbours in ascending input id, then
// the isolated nodes in ascending input id; each new node's out-edges are its
// direct edges to kept nodes in input CSR order, then its long edges in the order
// their chains were walked (kept start nodes ascending, each start's chains by
// ascending id of the first chain node).
//
// Time O(m log d + n) for n nodes, m edges and largest neighbour count d.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/edge_geometry.h"
#include "core/graph.h"

namespace nubrix {

struct Degree2ContractionResult {
    // Never null after degree2_contraction; carries one coordinate per node, the
    // input node's coordinate or (0.0, 0.0) when the input has none.
    std::shared_ptr<ArrayGraph> graph;
    std::vector<uint32_t> new_to_original;
    std::unordered_map<uint32_t, uint32_t> original_to_new;  // kept nodes only
    uint32_t nodes_before = 0;
    uint32_t edges_before = 0;
    uint32_t nodes_after = 0;
    uint32_t edges_after = 0;
    // One polyline per edge of `graph` in its CSR order when geometry was asked for
    // and the input has coordinates; empty otherwise. A direct edge has its two end
    // points, a long edge every node of its chain in travel order.
    EdgeGeometry edge_geometry;
};

// Ids in the protected sets that are not nodes of `graph` are ignored. Rejects no
// input; an empty graph gives an empty graph.
Degree2ContractionResult degree2_contraction(const ArrayGraph& graph,
                                             const std::unordered_set<uint32_t>& protected_nodes,
                                             const std::unordered_set<uint32_t>& protected_extra,
                                             bool keep_geometry);

}  // namespace nubrix
