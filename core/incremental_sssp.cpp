#include "core/incremental_sssp.h"

#include <algorithm>
#include <cassert>
#include <functional>
#include <utility>

namespace nubrix {

namespace {

// Weight of the lightest edge x->y in the lists, INF when there is none.
double lightest_edge(const AdjacencyGraph& g, uint32_t x, uint32_t y) {
    double best = INF;
    for (const auto& [t, w] : g.adjacency[x])
        if (t == y && w < best) best = w;
    return best;
}

}  // namespace

IncrementalSSSP::IncrementalSSSP(AdjacencyGraph graph_in, std::vector<uint32_t> sources_in,
                                 BlockedPairs blocked_in)
    : graph(std::move(graph_in)), sources(std::move(sources_in)), blocked(std::move(blocked_in)) {
    const BlockedPairs none;
    baseline.reserve(sources.size());
    for (uint32_t s : sources) baseline.push_back(dijkstra_blocked(graph, s, none));
    current.reserve(sources.size());
    for (uint32_t s : sources) current.push_back(dijkstra_blocked(graph, s, blocked));
}

IncrementalSSSP::IncrementalSSSP(AdjacencyGraph graph_in, std::vector<uint32_t> sources_in,
                                 BlockedPairs blocked_in,
                                 std::vector<std::vector<double>> baseline_in)
    : graph(std::move(graph_in)),
      sources(std::move(sources_in)),
      blocked(std::move(blocked_in)),
      baseline(std::move(baseline_in)) {
    assert(baseline.size() == sources.size());
    current.reserve(sources.size());
    for (uint32_t s : sources) current.push_back(dijkstra_blocked(graph, s, blocked));
}

IncrementalSSSP::IncrementalSSSP(AdjacencyGraph graph_in, std::vector<uint32_t> sources_in,
                                 BlockedPairs blocked_in, std::vector<std::vector<double>> baseline_in,
                                 std::vector<std::vector<double>> current_in)
    : graph(std::move(graph_in)),
      sources(std::move(sources_in)),
      blocked(std::move(blocked_in)),
      current(std::move(current_in)),
      baseline(std::move(baseline_in)) {
    assert(baseline.size() == sources.size() && current.size() == sources.size());
}

void IncrementalSSSP::restore_edge(uint32_t u, uint32_t v, double /*w*/) {
    blocked.erase(undirected_pair_key(u, v));
    // Reopening the pair brings back exactly the edges the lists hold between u
    // and v; a direction without an edge must not be relaxed (it would invent a
    // way against a one-way street), and of parallel edges the lightest counts.
    const double w_uv = lightest_edge(graph, u, v);
    const double w_vu = lightest_edge(graph, v, u);
    if (w_uv == INF && w_vu == INF) return;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        std::vector<double>& cur = current[i];
        const std::vector<double>& base = baseline[i];
        // With both ends at their intact distances the edge already satisfied
        // the triangle inequality in the intact graph, so nothing can improve.
        if (cur[u] == base[u] && cur[v] == base[v]) continue;
        if (cur[v] > cur[u] + w_uv || cur[u] > cur[v] + w_vu)
            relax_restored_edge(blocked, cur, u, v, w_uv, w_vu);
    }
}

void IncrementalSSSP::relax_restored_edge(const BlockedPairs& blocked_pairs, std::vector<double>& dist,
                                          uint32_t u, uint32_t v, double w_uv, double w_vu) {
    const std::greater<DistanceNode> later;
    heap_.clear();
    if (dist[v] > dist[u] + w_uv) {
        dist[v] = dist[u] + w_uv;
        heap_.emplace_back(dist[v], v);
        std::push_heap(heap_.begin(), heap_.end(), later);
    }
    if (dist[u] > dist[v] + w_vu) {
        dist[u] = dist[v] + w_vu;
        heap_.emplace_back(dist[u], u);
        std::push_heap(heap_.begin(), heap_.end(), later);
    }
    propagate_blocked(graph, blocked_pairs, dist, heap_);
}

}  // namespace nubrix
