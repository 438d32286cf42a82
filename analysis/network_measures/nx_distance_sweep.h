// Sums over shortest-path distances from many sources, added in networkx's order:
// the numbers networkx's closeness_centrality, harmonic_centrality,
// average_shortest_path_length, global_efficiency and eccentricity compute from
// one search per source.
//
// Each source's search is networkx's own (core/push_order_dijkstra.h by weight,
// core/level_bfs.h by hops), so every source reaches its nodes in networkx's
// settle or visit order, and each sum adds its terms in the order Python's loops
// and sum() add them: per source in settle order, and across sources in the
// given source order. Python's sum() over ints and floats adds the ints exactly
// (below 2**53 a double holds them) until the first float, which is added to their
// total; from then on it adds left to right, from CPython 3.12 with Neumaier's
// compensation for the float terms (ints still plain), and plainly from the
// first NumPy scalar on. A sum here is that addition (core/python_sum.h), with its
// mark: what Python object the sum is (int, float, NumPy's int64 or float64).
//
// Threads: the searches of a block of sources run in parallel; what crosses
// sources (the chained totals, the per-node harmonic sums) is then added in source
// order by the calling thread, so results do not depend on the thread count.
// Memory: one block of searches, O(n) per search. Only reads the graph.
#pragma once

#include <cstdint>
#include <vector>

#include "core/graph.h"

namespace nubrix {

struct DistanceSweepConfig {
    // Dijkstra by the graph's weights, or hops.
    bool weighted = false;
    // Per CSR edge, its weight's mark (core/python_sum.h: bit 0 a float, bit 1 a
    // NumPy scalar; weighted only; empty: every weight is an int).
    Span<uint8_t> float_edges;
    // Also the per-node sums of 1/d over the sources (d != 0), in source order.
    bool harmonic = false;
    // Also the totals chained over all sources in source order.
    bool chained = false;
    // Python's sum() of CPython 3.12 and later: float terms compensated.
    bool compensated = false;
};

struct DistanceSweep {
    // Per source: nodes reached (itself included), the sum of their distances in
    // settle order and its mark; the first greatest distance and its mark.
    std::vector<uint32_t> reached;
    std::vector<double> total;
    std::vector<uint8_t> total_mark;
    std::vector<double> farthest;
    std::vector<uint8_t> farthest_mark;
    // Per node (harmonic): the sum of 1/d from each source reaching it at d != 0,
    // and its mark (0 where no source did, 1 a float, 3 NumPy's float64).
    std::vector<double> harmonic;
    std::vector<uint8_t> harmonic_mark;
    // Chained: every distance of every source added in one sum (with its mark),
    // and 1/d over every d > 0 likewise.
    double chained_total = 0.0;
    uint8_t chained_mark = 0;
    double chained_inverse = 0.0;
};

// Throws std::out_of_range "<operation>: source <s> must be < node count <n>" and
// std::invalid_argument on float_edges of the wrong length, before any work.
DistanceSweep nx_distance_sweep(const ArrayGraph& graph, const std::vector<uint32_t>& sources,
                                const DistanceSweepConfig& config, const char* operation);

// networkx's local_efficiency terms: for each node v, the global efficiency of
// the subgraph induced by its neighbours, whose nodes are
// neighbours[offsets[v] .. offsets[v + 1]] in the subgraph's own node order
// (searched by hops over the graph's edges between them). A node with fewer than
// two neighbours gets 0. The nodes run in parallel; each value is its own sum.
std::vector<double> nx_local_efficiency_terms(const ArrayGraph& graph, const std::vector<uint64_t>& offsets,
                                              const std::vector<uint32_t>& neighbours, const char* operation);

}  // namespace nubrix
