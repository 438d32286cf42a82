// A mutable working copy of a graph as per-node out-lists, and the one-to-all
// search over it that treats closed node pairs as absent.
//
// A closed pair {u, v} is undirected: it closes every edge u->v and v->u,
// parallel edges included. Pairs are keyed by `undirected_pair_key`.
//
// Searches here leave unreached nodes at NOT_REACHED rather than INF: it is
// finite, so the area analyses can add and compare such distances without
// producing infinities or NaN. Test for it with distance >= NOT_REACHED.
#pragma once

#include <cstdint>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/seeded_hash.h"
#include "core/graph.h"
#include "core/pair_key.h"

namespace nubrix {

// Half of the largest finite double (bits 0x7FDFFFFFFFFFFFFF).
inline constexpr double NOT_REACHED = std::numeric_limits<double>::max() / 2;

// Closed node pairs, by undirected_pair_key.
using BlockedPairs = SeededSet<uint64_t>;  // keys come from callers: seeded

// Closed node pairs ("links") counted by the entries that close them. Several
// entries of a removal order can close one link (the two directions of a road,
// parallel edges), so a link stays closed until the last of its entries is put
// back: at every removal level exactly the links of the entries still removed
// are closed, as a fresh search of that set sees them.
struct BlockedLinks {
    SeededMap<uint64_t, uint32_t> counts;  // undirected_pair_key -> entries closing it
    BlockedPairs links;                    // the keys with a positive count, for the searches

    BlockedLinks() = default;
    // Each pair of the set closed by one entry. Implicit, so that a plain set of
    // closed pairs can be passed wherever counted ones are taken.
    BlockedLinks(const BlockedPairs& pairs);

    // One more entry closing the link {u, v}.
    void add(uint32_t u, uint32_t v);
    // One entry fewer on {u, v}; true when that reopened the link. A link that
    // is not closed stays open and gives false.
    bool remove(uint32_t u, uint32_t v);
    void clear();
    bool empty() const { return links.empty(); }
};

struct AdjacencyGraph {
    uint32_t node_count = 0;
    // adjacency[u]: u's out-edges as (target, weight), in the CSR order of the
    // graph it was built from, parallel edges and self loops included.
    std::vector<std::vector<std::pair<uint32_t, double>>> adjacency;
    // One label per node, the node's own id at construction; callers overwrite it
    // (typically with the node's id in an outer graph).
    std::vector<uint32_t> node_labels;

    AdjacencyGraph() = default;
    explicit AdjacencyGraph(const ArrayGraph& graph);
};

// Min-heap entry of the searches: ordered by distance, then by node id, so that
// equal distances settle in ascending id.
using DistanceNode = std::pair<double, uint32_t>;

// One-to-all distances from `source` using no edge of a pair in `blocked`;
// unreached nodes hold NOT_REACHED. Precondition: source < g.node_count
// (unchecked). Binary heap with lazy deletion, O((n + m) log m).
std::vector<double> dijkstra_blocked(const AdjacencyGraph& g, uint32_t source,
                                     const BlockedPairs& blocked);

// Continues a search whose open nodes are in `heap` (a min-heap by
// std::greater<DistanceNode>, as std::push_heap builds it) until the heap is
// empty, lowering `dist` where a strictly shorter route appears. Entries whose
// distance exceeds dist[node] are stale and skipped. Used to repair distances
// after a pair is reopened; `heap` is left empty and keeps its capacity.
void propagate_blocked(const AdjacencyGraph& g, const BlockedPairs& blocked,
                       std::vector<double>& dist, std::vector<DistanceNode>& heap);

// Weight of the lightest edge x -> y in the lists; INF when there is none.
double lightest_edge_weight(const AdjacencyGraph& g, uint32_t x, uint32_t y);

// Repairs `dist` (exact with `blocked` plus the pair {u, v} closed) after the
// pair is reopened: relaxes v from u with `w_uv`, then u from v with `w_vu` (INF
// for a direction without an edge, which then relaxes nothing), then propagates
// every improvement along the open edges. With w_uv and w_vu the lightest
// weights of the two directions (lightest_edge_weight), the result equals a
// fresh dijkstra_blocked with `blocked`, bit for bit: both are the least
// solution of the same equations with sums rounded alike. `heap` is scratch.
void relax_reopened_pair(const AdjacencyGraph& g, const BlockedPairs& blocked, std::vector<double>& dist,
                         uint32_t u, uint32_t v, double w_uv, double w_vu, std::vector<DistanceNode>& heap);

}  // namespace nubrix
