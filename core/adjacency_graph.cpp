/*
 * Builds per-node edge lists from a CSR graph, counts how often each undirected pair is closed,
 * and runs a heap-based shortest-path search that skips closed pairs. A fresh search and a repair
 * after reopening both seed a heap and hand it to the same propagation loop, which lowers
 * distances in place. For a repair, the pair must already be out of the blocked set, or
 * propagation would still skip its edges.
 */
#include "core/adjacency_graph.h"

#include <algorithm>
#include <functional>

namespace nubrix {

AdjacencyGraph::AdjacencyGraph(const ArrayGraph& graph)
    : node_count(graph.node_count()), adjacency(graph.node_count()), node_labels(graph.node_count()) {
    const std::vector<uint32_t>& off = graph.offsets();
    const std::vector<uint32_t>& tgt = graph.targets();
    const std::vector<double>& wts = graph.weights();
    // Node u owns edges off[u] up to but excluding off[u + 1]: offsets 0, 2, 3 give node 0 edges 0
    // and 1, and node 1 edge 2.
    for (uint32_t u = 0; u < node_count; ++u) {
        auto& list = adjacency[u];
        list.reserve(off[u + 1] - off[u]);
        for (uint32_t e = off[u]; e < off[u + 1]; ++e) list.emplace_back(tgt[e], wts[e]);
        node_labels[u] = u;
    }
}

BlockedLinks::BlockedLinks(const BlockedPairs& pairs) : links(pairs) {
    counts.reserve(pairs.size());
    for (const uint64_t key : pairs) counts.emplace(key, 1);
}

void BlockedLinks::add(uint32_t u, uint32_t v) {
    const uint64_t key = undirected_pair_key(u, v);
    // A missing key starts at zero, so only the first closing entry touches the set that searches
    // read.
    if (++counts[key] == 1) links.insert(key);
}

bool BlockedLinks::remove(uint32_t u, uint32_t v) {
    const uint64_t key = undirected_pair_key(u, v);
    const auto it = counts.find(key);
    if (it == counts.end()) return false;
    // After two adds of one pair, the first removal leaves a count of 1 and returns false; the
    // second erases the key from both containers and returns true.
    if (--it->second > 0) return false;
    counts.erase(it);
    links.erase(key);
    return true;
}

void BlockedLinks::clear() {
    counts.clear();
    links.clear();
}

void propagate_blocked(const AdjacencyGraph& g, const BlockedPairs& blocked,
                       std::vector<double>& dist, std::vector<DistanceNode>& heap) {
    const std::greater<DistanceNode> later;
    // Most searches run with nothing closed; skip the hash lookups then.
    const bool any_blocked = !blocked.empty();
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const auto [d, x] = heap.back();
        heap.pop_back();
        // Lowering a distance pushes a new entry and leaves the old one behind. If y was pushed at
        // 7 and then at 5, the entry at 5 expands it and the one at 7 is dropped here.
        if (d > dist[x]) continue;
        for (const auto& [y, w] : g.adjacency[x]) {
            if (any_blocked && blocked.count(undirected_pair_key(x, y)) != 0) continue;
            const double c = dist[x] + w;
            if (dist[y] > c) {
                dist[y] = c;
                heap.emplace_back(c, y);
                std::push_heap(heap.begin(), heap.end(), later);
            }
        }
    }
}

double lightest_edge_weight(const AdjacencyGraph& g, uint32_t x, uint32_t y) {
    double best = INF;
    for (const auto& [t, w] : g.adjacency[x])
        if (t == y && w < best) best = w;
    return best;
}

void relax_reopened_pair(const AdjacencyGraph& g, const BlockedPairs& blocked, std::vector<double>& dist,
                         uint32_t u, uint32_t v, double w_uv, double w_vu, std::vector<DistanceNode>& heap) {
    const std::greater<DistanceNode> later;
    heap.clear();
    if (dist[v] > dist[u] + w_uv) {
        dist[v] = dist[u] + w_uv;
        heap.emplace_back(dist[v], v);
        std::push_heap(heap.begin(), heap.end(), later);
    }
    // Reads dist[v] after the step above may have lowered it, so the order of the two relaxations
    // matters.
    if (dist[u] > dist[v] + w_vu) {
        dist[u] = dist[v] + w_vu;
        heap.emplace_back(dist[u], u);
        std::push_heap(heap.begin(), heap.end(), later);
    }
    propagate_blocked(g, blocked, dist, heap);
}

std::vector<double> dijkstra_blocked(const AdjacencyGraph& g, uint32_t source,
                                     const BlockedPairs& blocked) {
    std::vector<double> dist(g.node_count, NOT_REACHED);
    dist[source] = 0.0;
    std::vector<DistanceNode> heap;
    heap.emplace_back(0.0, source);
    propagate_blocked(g, blocked, dist, heap);
    return dist;
}

}  // namespace nubrix
