// networkx's minimum (maximum) spanning forests, Kruskal's and Prim's, step by
// step in networkx's order (networkx.algorithms.tree.mst): the same candidate
// edges, the same tie rules, so the same edges come out in the same order.
//
// The graph is an undirected networkx graph as CSR in its iteration order: node i
// is the i-th node, row i lists its neighbours in adjacency order, and each
// entry u -> v (and its twin v -> u) holds one item (a simple graph) or one item
// per key in key order (a multigraph, `key_offsets` giving entry e the items
// key_offsets[e] .. key_offsets[e + 1]). `weights` holds one number per item; a
// NaN marks an item to leave out (networkx's ignore_nan=True).
//
// Kruskal: the items of entries u -> v with u <= v in CSR order (networkx's
// G.edges order), sorted stably by weight (descending for a maximum, which
// Python's sorted(reverse=True) also keeps stable), then joined through disjoint
// sets. Prim: from each root in `roots` not reached yet, a heap keyed by (weight,
// push count), the weight negated for a maximum, pushing a node's items to the
// nodes not reached yet in CSR order. O(m log m), serial; only reads its input.
#pragma once

#include <cstdint>
#include <vector>

namespace nubrix {

struct SpanningGraph {
    const std::vector<int64_t>& offsets;      // n + 1
    const std::vector<uint32_t>& targets;     // per entry
    const std::vector<int64_t>& key_offsets;  // entries + 1 for a multigraph, else empty
    const std::vector<double>& weights;       // per item
};

// The items of the forest, in the order networkx yields them; an item is an entry
// (a simple graph) or a key's place in the flat key order (a multigraph). The
// entry of a Kruskal item runs from the smaller node number to the larger; a Prim
// item's entry runs from the node in the tree to the node it adds.
std::vector<uint64_t> nx_kruskal_edges(const SpanningGraph& graph, bool maximum);
std::vector<uint64_t> nx_prim_edges(const SpanningGraph& graph, const std::vector<uint32_t>& roots, bool maximum);

}  // namespace nubrix
