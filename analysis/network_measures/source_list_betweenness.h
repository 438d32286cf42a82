// Shortest-path betweenness (Brandes 2001) from a given list of sources, with
// networkx's semantics: the scores networkx's betweenness_centrality and
// edge_betweenness_centrality sum before they rescale them, on the same
// adjacency order.
//
// Unlike edge_betweenness (betweenness.h), which is the load measure of the
// whole-network analyses, this follows networkx step by step so that its sums
// are networkx's: paths are equally short only when their lengths are equal
// (no tolerance); the weighted search is networkx's
// _single_source_dijkstra_path_basic, equal distances popped in push order
// (core/push_order_heap.h), a node's path count started at its pop from the
// entry's predecessor and raised by every equal relaxation, even from a node
// settled at the same distance over an edge of length zero (so a zero-length
// self loop doubles a count, as there); the unweighted search is
// _single_source_shortest_path_basic, a breadth-first search by hops. The
// dependencies are accumulated in reverse settle order and added to the scores
// source by source, in list order.
//
// `endpoints` counts a path's ends as networkx's _accumulate_endpoints does
// (each source gains the number of nodes it reaches, each reached node one more
// per source). With edge scores, each CSR edge adds its credit to the slot
// `edge_slot` names (the two directions of an undirected edge share a slot, in
// networkx's G.edges() order) and node scores are not kept.
//
// Threads: up to kSequentialBetweennessWork (sources x (nodes + edges)) the calling
// thread adds the sources in list order, which gives networkx's sums bit for
// bit. Larger inputs split the list into consecutive blocks, their number fixed
// by the number of sources alone (one per source, at most 64); the blocks run in parallel, each summed in
// list order, and are added in block order, so the result is the same on every
// run and thread count and differs from the serial sums only in the last bits.
// Memory: O(n + m) per thread (a block's partial sums and the search state).
// Only reads the graph; safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <vector>

#include "core/graph.h"

namespace nubrix {

struct SourceListBetweennessConfig {
    // Dijkstra by the graph's weights (non-negative, not NaN, unchecked), or hops.
    bool weighted = false;
    bool endpoints = false;
    // Score edge slots instead of nodes (endpoints is then not read).
    bool edge_scores = false;
    // Per CSR edge, the slot its credit goes to, each < slot_count; read only
    // with edge_scores.
    std::vector<uint32_t> edge_slot;
    uint32_t slot_count = 0;
};

struct SourceListBetweennessResult {
    std::vector<double> node_scores;  // one per node; empty with edge_scores
    std::vector<double> edge_scores;  // one per slot; empty without
};

// Serial below this much work (sources x (nodes + edges)).
inline constexpr uint64_t kSequentialBetweennessWork = uint64_t{1} << 22;

// Throws std::out_of_range "source_list_betweenness: source <s> must be < node
// count <n>", std::invalid_argument "source_list_betweenness: edge_slot must have
// one entry per edge (m), got k" and "source_list_betweenness: edge_slot[i] = s
// must be < slot_count c" before any work.
SourceListBetweennessResult source_list_betweenness(const ArrayGraph& graph, const std::vector<uint32_t>& sources,
                                                    const SourceListBetweennessConfig& config);

}  // namespace nubrix
