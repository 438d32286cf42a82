// Strongly connected components of a directed graph: the sets of nodes that reach
// one another along edge directions.
//
// Tarjan's algorithm (Tarjan 1972, "Depth-first search and linear graph
// algorithms"), with an explicit stack in place of recursion: a road network's
// depth-first paths run through hundreds of thousands of nodes, far beyond a
// thread's call stack. O(n + m) time, 4 words per node of workspace. Self loops and
// parallel edges change nothing. Thread-safe (reads the graph only).
#pragma once

#include <cstdint>
#include <vector>

#include "core/graph.h"

namespace nubrix {

// Per node, the number of its component. Components are numbered 0, 1, ... in
// the order of their lowest node (component 0 holds node 0), so the numbering does
// not depend on how the search happened to visit them.
std::vector<uint32_t> strong_component_labels(const ArrayGraph& graph);

// The nodes of the largest strongly connected component, ascending; of several as
// large, the one holding the lowest node. Empty for a graph without nodes.
std::vector<uint32_t> largest_strong_component(const ArrayGraph& graph);

}  // namespace nubrix
