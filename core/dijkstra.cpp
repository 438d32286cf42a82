#include "core/dijkstra.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/four_ary_heap.h"
#include "core/incoming_edges.h"
#include "core/node_check.h"

namespace nubrix {

namespace {

// The out-edges of one node as two parallel arrays.
struct OutEdges {
    const uint32_t* targets;
    const double* weights;
    uint32_t count;
};

// Out-edges straight from the CSR arrays: no virtual call per settled node.
struct CsrAdjacency {
    const uint32_t* offsets;
    const uint32_t* targets;
    const double* weights;

    explicit CsrAdjacency(const ArrayGraph& g)
        : offsets(g.offsets().data()), targets(g.targets().data()), weights(g.weights().data()) {}
    // The reversed graph: the incoming edges grouped by head.
    explicit CsrAdjacency(const IncomingEdges& in)
        : offsets(in.offsets.data()), targets(in.sources.data()), weights(in.weights.data()) {}

    [[gnu::always_inline]] void prefetch_row(uint32_t u) const { __builtin_prefetch(offsets + u); }
    [[gnu::always_inline]] void prefetch_edges(uint32_t u) const {
        const uint32_t begin = offsets[u];
        __builtin_prefetch(targets + begin);
        __builtin_prefetch(weights + begin);
    }

    OutEdges out_edges(uint32_t u) const {
        const uint32_t begin = offsets[u];
        return {targets + begin, weights + begin, offsets[u + 1] - begin};
    }
};

// Any other implementation of the interface.
struct InterfaceAdjacency {
    const NubrixGraph& graph;

    void prefetch_row(uint32_t) const {}
    void prefetch_edges(uint32_t) const {}

    OutEdges out_edges(uint32_t u) const {
        const Span<uint32_t> t = graph.outgoing_targets(u);
        return {t.ptr, graph.outgoing_weights(u).ptr, static_cast<uint32_t>(t.size())};
    }
};

// The next pop is almost always the current root, and the one after it one of
// the root's four children. Their CSR rows and distances are scattered over
// memory (equal keys pop in heap order, not id order, so the hardware sees no
// stride), so fetching them while the current node is relaxed hides most of the
// cache misses of large searches.
//
// Always inlined: as separate functions GCC judges the prefetches free of side
// effects and deletes the calls.
template <typename Adjacency>
[[gnu::always_inline]] inline void prefetch_next(const Adjacency& adj, const QuadHeap& heap,
                                                 const double* dist) {
    const std::size_t live = heap.size();
    if (live == 0) return;
    const uint32_t next = heap.entry(0).node;
    adj.prefetch_edges(next);
    __builtin_prefetch(dist + next);
    for (std::size_t p = 1; p < 5 && p < live; ++p) adj.prefetch_row(heap.entry(p).node);
}

template <typename Adjacency>
void one_to_all(const Adjacency& adj, uint32_t source, double* dist, uint32_t* pred,
                QuadHeap& heap) {
    dist[source] = 0.0;
    heap.push(source, 0.0);
    while (!heap.empty()) {
        const QuadHeap::Entry top = heap.pop();
        const uint32_t u = top.node;
        const double d = top.key;
        if (d > dist[u]) continue;  // stale: u was settled through a shorter entry
        prefetch_next(adj, heap, dist);
        const auto edges = adj.out_edges(u);
        for (uint32_t k = 0; k < edges.count; ++k) {
            const uint32_t v = edges.targets[k];
            const double x = d + edges.weights[k];
            if (dist[v] > x) {
                dist[v] = x;
                pred[v] = u;
                heap.push(v, x);
            }
        }
    }
}

// `touched`, when given, receives every node whose distance is written, before
// the write, so that the caller can reset exactly those entries.
template <typename Adjacency>
double point_to_point(const Adjacency& adj, uint32_t source, uint32_t target, double* dist,
                      QuadHeap& heap, std::vector<uint32_t>* touched = nullptr) {
    if (touched != nullptr) touched->push_back(source);
    dist[source] = 0.0;
    heap.push(source, 0.0);
    while (!heap.empty()) {
        const QuadHeap::Entry top = heap.pop();
        const uint32_t u = top.node;
        const double d = top.key;
        // The first pop of the target carries its final distance, stale or not.
        if (u == target) return d;
        if (d > dist[u]) continue;
        prefetch_next(adj, heap, dist);
        const auto edges = adj.out_edges(u);
        for (uint32_t k = 0; k < edges.count; ++k) {
            const uint32_t v = edges.targets[k];
            const double x = d + edges.weights[k];
            if (dist[v] > x) {
                if (touched != nullptr && dist[v] == INF) touched->push_back(v);
                dist[v] = x;
                heap.push(v, x);
            }
        }
    }
    return INF;
}

// A point-to-point search's arrays, lent by the graph (ArrayGraph::derived())
// from call to call: distances sized once, INF except the entries the last search
// wrote, which the next search resets first (a search cut short by an exception
// leaves nothing else behind).
struct PointSearchWorkspace {
    std::vector<double> dist;
    std::vector<uint32_t> touched;
    QuadHeap heap;

    double* reset(std::size_t n) {
        if (dist.size() != n) {
            dist.assign(n, INF);
        } else {
            for (const uint32_t x : touched) dist[x] = INF;
        }
        touched.clear();
        heap.clear();
        return dist.data();
    }
};

}  // namespace

DijkstraResult dijkstra(const NubrixGraph& graph, uint32_t source) {
    const uint32_t n = graph.node_count();
    require_node("dijkstra", "source", source, n);
    DijkstraResult result;
    result.distances.assign(n, INF);
    result.predecessors.assign(n, INVALID_NODE);
    QuadHeap heap;
    heap.reserve(n);
    if (const auto* csr = dynamic_cast<const ArrayGraph*>(&graph))
        one_to_all(CsrAdjacency(*csr), source, result.distances.data(), result.predecessors.data(),
                   heap);
    else
        one_to_all(InterfaceAdjacency{graph}, source, result.distances.data(),
                   result.predecessors.data(), heap);
    return result;
}

DijkstraResult dijkstra_to(const ArrayGraph& graph, uint32_t target) {
    const uint32_t n = graph.node_count();
    require_node("dijkstra_to", "target", target, n);
    const IncomingEdges& incoming = incoming_edges_of(graph);
    DijkstraResult result;
    result.distances.assign(n, INF);
    result.predecessors.assign(n, INVALID_NODE);
    QuadHeap heap;
    heap.reserve(n);
    one_to_all(CsrAdjacency(incoming), target, result.distances.data(), result.predecessors.data(), heap);
    return result;
}

double dijkstra_pair(const NubrixGraph& graph, uint32_t source, uint32_t target) {
    const uint32_t n = graph.node_count();
    require_node("dijkstra_pair", "source", source, n);
    require_node("dijkstra_pair", "target", target, n);
    if (const auto* csr = dynamic_cast<const ArrayGraph*>(&graph)) {
        const DerivedCache::Lease<PointSearchWorkspace> ws = csr->derived().borrow<PointSearchWorkspace>();
        return point_to_point(CsrAdjacency(*csr), source, target, ws->reset(n), ws->heap, &ws->touched);
    }
    std::vector<double> dist(n, INF);
    QuadHeap heap;
    heap.reserve(n);
    return point_to_point(InterfaceAdjacency{graph}, source, target, dist.data(), heap);
}

std::vector<uint32_t> reconstruct_path(const DijkstraResult& result, uint32_t source,
                                       uint32_t target) {
    const std::size_t n = result.distances.size();
    require_node("reconstruct_path", "source", source, n);
    require_node("reconstruct_path", "target", target, n);
    // Only the root of the tree has distance 0 and no predecessor.
    if (result.distances[source] != 0.0 || result.predecessors[source] != INVALID_NODE)
        throw std::invalid_argument("reconstruct_path: source " + std::to_string(source) +
                                    " must be the source of the search that produced the result");
    std::vector<uint32_t> path;
    if (result.distances[target] == INF) return path;
    for (uint32_t v = target; v != INVALID_NODE; v = result.predecessors[v]) {
        path.push_back(v);
        if (path.size() > n)
            throw std::invalid_argument("reconstruct_path: predecessors must form a tree");
    }
    std::reverse(path.begin(), path.end());
    return path;
}

}  // namespace nubrix
