// Connected components by breadth-first search, in networkx's order: the
// components of networkx's connected_components (undirected) and
// weakly_connected_components (directed), each listed when its first node in
// node order is met, its members in the order the search from that node
// discovers them.
//
// The search from a node expands its out-edges in `adjacency` (CSR order, which
// the caller builds in networkx's neighbour order) and then, when `also` is
// given, its edges there: for weak components the in-edges, as networkx expands
// G._succ before G._pred. Weights are not read. O(n + m); only reads the graphs.
#pragma once

#include "core/graph.h"
#include "core/node_groups.h"

namespace nubrix {

// Throws std::invalid_argument "<operation>: both graphs must have the same node
// count" when `also` has another node count.
NodeGroups bfs_components(const ArrayGraph& adjacency, const ArrayGraph* also, const char* operation);

}  // namespace nubrix
