// Strongly connected components in networkx's order: the components, and the
// members within each, in the order networkx's strongly_connected_components
// yields them (its iterative form of Tarjan's algorithm, 1972, with Nuutila and
// Soisalon-Soininen's improvements).
//
// The depth-first search starts from each unfinished node in node order and
// follows out-edges in CSR order (which the caller builds in networkx's
// neighbour order), one edge at a time through a per-node cursor, so no path of
// the input can exhaust the call stack. A node's low link is computed when it
// is finished, over all its out-edges to nodes not yet in a component; a
// component is emitted when a finished node's low link equals its preorder
// number, its members being that node and then the nodes taken off the waiting
// stack, top first. Parallel edges and self loops change nothing. Weights are not
// read. O(n + m) time and memory; only reads the graph.
#pragma once

#include "core/graph.h"
#include "core/node_groups.h"

namespace nubrix {

NodeGroups strongly_connected_components(const ArrayGraph& graph);

}  // namespace nubrix
