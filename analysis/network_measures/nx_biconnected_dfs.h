// networkx's depth-first search for biconnected components and articulation
// points (networkx.algorithms.components.biconnected._biconnected_dfs), step by
// step on the same adjacency order: components start at the nodes in node order,
// each node's neighbours are taken in CSR order, the edge back to a node's parent
// is skipped (every one of them), and the components and cut nodes come out in the
// order networkx yields them. O(n + m), serial; only reads the graph.
#pragma once

#include <cstdint>
#include <vector>

#include "core/graph.h"

namespace nubrix {

struct BiconnectedDfs {
    // Cut nodes in the order networkx yields them (a node may repeat, as there).
    std::vector<uint32_t> cut_nodes;
    // Components (when asked): component c is the edges edge_ends[2 * k], edge_ends[2 * k + 1]
    // for k in [component_offsets[c], component_offsets[c + 1]), in networkx's edge stack order.
    std::vector<uint64_t> component_offsets;
    std::vector<uint32_t> edge_ends;
};

BiconnectedDfs nx_biconnected_dfs(const ArrayGraph& graph, bool components);

}  // namespace nubrix
