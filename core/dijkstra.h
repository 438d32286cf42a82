// Plain one-to-all and point-to-point shortest paths (Dijkstra 1959) over
// non-negative weights, and the walk that turns a shortest-path tree into a path.
//
// These are the reference searches: hierarchy answers are validated against them
// and the replacement-path analyses build on them. They read the graph through the
// NubrixGraph interface, with a direct CSR path when the graph is an ArrayGraph.
// Any number may run at once on one graph: a one-to-all search allocates its
// result, a point-to-point search on an ArrayGraph borrows arrays sized to the
// graph from the graph (reset by the nodes the last search touched, so a short
// search costs what it settles), on any other graph it allocates them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/graph.h"

namespace nubrix {

struct DijkstraResult {
    // Shortest distance from the source; INF when unreachable, 0.0 at the source.
    std::vector<double> distances;
    // The node before this one on the shortest path found; INVALID_NODE at the
    // source and at every unreachable node.
    std::vector<uint32_t> predecessors;
};

// One-to-all search. A node's predecessor is the node whose relaxation last
// strictly improved it, so among equally short paths the first one found wins.
// Throws std::out_of_range when source >= node_count. O((n + m) log n).
DijkstraResult dijkstra(const NubrixGraph& graph, uint32_t source);

// Shortest distance from source to target, INF when unreachable; stops at the
// first pop of the target. Throws std::out_of_range for an id >= node_count.
double dijkstra_pair(const NubrixGraph& graph, uint32_t source, uint32_t target);

// One-to-all search towards `target` over the graph's incoming edges (kept with
// the graph, core/incoming_edges.h): distances[v] is the shortest distance from v
// to target and predecessors[v] the next node on that path. The same, bit for
// bit, as dijkstra on the reversed graph built from those incoming edges, without
// building it. Throws std::out_of_range when target >= node_count. O((n + m) log n).
DijkstraResult dijkstra_to(const ArrayGraph& graph, uint32_t target);

// Node path from the root of the tree in `result` to target, both included;
// empty when target is unreachable. `source` must be that root, the source of the
// run that produced `result`: a path that started elsewhere would not be the one
// asked for, so any other node is rejected with std::invalid_argument. Ids not
// less than the length of result.distances throw std::out_of_range.
std::vector<uint32_t> reconstruct_path(const DijkstraResult& result, uint32_t source,
                                       uint32_t target);

}  // namespace nubrix
