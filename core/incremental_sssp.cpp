#include "core/incremental_sssp.h"

#include <algorithm>
#include <cassert>
#include <functional>
#include <utility>

namespace nubrix {

void repair_reopened_pair(const AdjacencyGraph& graph, const BlockedPairs& blocked, uint32_t u, uint32_t v,
                          const std::vector<std::vector<double>>& baseline,
                          std::vector<std::vector<double>>& current, std::vector<DistanceNode>& heap) {
    // Reopening the pair brings back exactly the edges the lists hold between u
    // and v; a direction without an edge must not be relaxed (it would invent a
    // way against a one-way street), and of parallel edges the lightest counts.
    const double w_uv = lightest_edge_weight(graph, u, v);
    const double w_vu = lightest_edge_weight(graph, v, u);
    if (w_uv == INF && w_vu == INF) return;
    for (std::size_t i = 0; i < current.size(); ++i) {
        std::vector<double>& cur = current[i];
        const std::vector<double>& base = baseline[i];
        // With both ends at their intact distances the edge already satisfied
        // the triangle inequality in the intact graph, so nothing can improve.
        if (cur[u] == base[u] && cur[v] == base[v]) continue;
        if (cur[v] > cur[u] + w_uv || cur[u] > cur[v] + w_vu)
            relax_reopened_pair(graph, blocked, cur, u, v, w_uv, w_vu, heap);
    }
}

IncrementalSSSP::IncrementalSSSP(AdjacencyGraph graph_in, std::vector<uint32_t> sources_in,
                                 BlockedLinks blocked_in)
    : graph(std::move(graph_in)), sources(std::move(sources_in)), blocked(std::move(blocked_in)) {
    const BlockedPairs none;
    baseline.reserve(sources.size());
    for (uint32_t s : sources) baseline.push_back(dijkstra_blocked(graph, s, none));
    current.reserve(sources.size());
    for (uint32_t s : sources) current.push_back(dijkstra_blocked(graph, s, blocked.links));
}

IncrementalSSSP::IncrementalSSSP(AdjacencyGraph graph_in, std::vector<uint32_t> sources_in,
                                 BlockedLinks blocked_in,
                                 std::vector<std::vector<double>> baseline_in)
    : graph(std::move(graph_in)),
      sources(std::move(sources_in)),
      blocked(std::move(blocked_in)),
      baseline(std::move(baseline_in)) {
    assert(baseline.size() == sources.size());
    current.reserve(sources.size());
    for (uint32_t s : sources) current.push_back(dijkstra_blocked(graph, s, blocked.links));
}

IncrementalSSSP::IncrementalSSSP(AdjacencyGraph graph_in, std::vector<uint32_t> sources_in,
                                 BlockedLinks blocked_in, std::vector<std::vector<double>> baseline_in,
                                 std::vector<std::vector<double>> current_in)
    : graph(std::move(graph_in)),
      sources(std::move(sources_in)),
      blocked(std::move(blocked_in)),
      current(std::move(current_in)),
      baseline(std::move(baseline_in)) {
    assert(baseline.size() == sources.size() && current.size() == sources.size());
}

void IncrementalSSSP::restore_edge(uint32_t u, uint32_t v, double /*w*/) {
    if (blocked.remove(u, v)) repair_reopened_pair(graph, blocked.links, u, v, baseline, current, heap_);
}

void IncrementalSSSP::relax_restored_edge(const BlockedPairs& blocked_pairs, std::vector<double>& dist,
                                          uint32_t u, uint32_t v, double w_uv, double w_vu) {
    relax_reopened_pair(graph, blocked_pairs, dist, u, v, w_uv, w_vu, heap_);
}

}  // namespace nubrix
