// Point-to-point searches that grow from both ends, in networkx's order: the
// path returned among equally short ones is the path networkx's
// bidirectional_shortest_path and bidirectional_dijkstra return on the same
// adjacency orders.
//
// `forward` holds each node's out-edges and `backward` its in-edges (for an
// undirected graph both are the same graph), each in the order networkx
// iterates G._succ and G._pred; a backward CSR edge carries the weight of the
// edge it reverses. Both searches alternate as networkx's do: the unweighted
// one expands whole levels, from the side whose frontier is not larger; the
// weighted one settles one node per side in turn, both heaps ordering equal
// distances by push (core/push_order_heap.h), and ends when a node is settled
// from both sides, answering with the best meeting seen so far. Weights must be
// non-negative and not NaN (unchecked). Each call allocates O(n) arrays; any
// number may run at once.
#pragma once

#include <cstdint>
#include <vector>

#include "core/graph.h"

namespace nubrix {

struct BidirectionalPath {
    bool found = false;
    double distance = 0.0;
    // 1 when the distance is a float: some edge of the meeting's two halves is marked so.
    uint8_t float_distance = 0;
    std::vector<uint32_t> path;  // source first, target last; empty when not found
    // The node where the two searches met (INVALID_NODE when source is target or not found):
    // networkx's path holds this one as the graph's own object, the ends otherwise as given.
    uint32_t meeting = INVALID_NODE;
};

// Fewest-edges path (networkx's _bidirectional_pred_succ): distance is the
// number of edges. Source and target equal: the path of that one node.
// Throws std::out_of_range "<operation>: source|target <id> must be < node
// count <n>", and std::invalid_argument "<operation>: forward and backward
// graphs must have the same node count" before any work.
BidirectionalPath bidirectional_bfs(const ArrayGraph& forward, const ArrayGraph& backward, uint32_t source,
                                    uint32_t target, const char* operation);

// Lightest path (networkx's bidirectional_dijkstra). `forward_float` and
// `backward_float` mark the float edges of each graph (empty: none). Source and
// target equal: distance 0, the path of that one node. The same checks as
// bidirectional_bfs, and std::invalid_argument for a float array of the wrong
// length.
BidirectionalPath bidirectional_dijkstra(const ArrayGraph& forward, const ArrayGraph& backward, uint32_t source,
                                         uint32_t target, Span<uint8_t> forward_float, Span<uint8_t> backward_float,
                                         const char* operation);

}  // namespace nubrix
