#include "analysis/location/working_search.h"

#include "core/adjacency_graph.h"

namespace nubrix {

WorkingGraphIndex::WorkingGraphIndex(const ArrayGraph& g) : graph(&g) {
    const uint32_t n = g.node_count();
    const std::vector<uint32_t>& offsets = g.offsets();
    const std::vector<uint32_t>& targets = g.targets();
    const std::size_t m = g.edge_count();
    edge_tails.resize(m);
    in_offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    for (uint32_t u = 0; u < n; ++u)
        for (uint32_t e = offsets[u]; e < offsets[u + 1]; ++e) {
            edge_tails[e] = u;
            ++in_offsets[targets[e] + 1];
        }
    for (uint32_t v = 0; v < n; ++v) in_offsets[v + 1] += in_offsets[v];
    in_edges.resize(m);
    std::vector<uint32_t> next(in_offsets.begin(), in_offsets.end() - 1);
    for (uint32_t e = 0; e < m; ++e) in_edges[next[targets[e]]++] = e;
}

WorkingSearch::WorkingSearch(const WorkingGraphIndex& index)
    : index_(&index), closed_(index.graph->edge_count(), 0) {}

void WorkingSearch::close_pair(uint32_t u, uint32_t v) {
    const ArrayGraph& g = *index_->graph;
    const std::vector<uint32_t>& offsets = g.offsets();
    const std::vector<uint32_t>& targets = g.targets();
    for (int side = 0; side < 2; ++side) {
        const uint32_t x = side == 0 ? u : v;
        const uint32_t y = side == 0 ? v : u;
        for (uint32_t e = offsets[x]; e < offsets[x + 1]; ++e)
            if (targets[e] == y && !closed_[e]) {
                closed_[e] = 1;
                closed_list_.push_back(e);
            }
    }
}

void WorkingSearch::reopen_all() {
    for (const uint32_t e : closed_list_) closed_[e] = 0;
    closed_list_.clear();
}

void WorkingSearch::distances(uint32_t source, std::vector<double>& dist, std::vector<uint32_t>* parent) {
    const ArrayGraph& g = *index_->graph;
    const std::vector<uint32_t>& offsets = g.offsets();
    const std::vector<uint32_t>& targets = g.targets();
    const std::vector<double>& weights = g.weights();
    dist.assign(g.node_count(), NOT_REACHED);
    if (parent != nullptr) parent->assign(g.node_count(), INVALID_NODE);
    heap_.clear();
    dist[source] = 0.0;
    heap_.push(source, 0.0);
    while (!heap_.empty()) {
        const QuadHeap::Entry top = heap_.pop();
        const uint32_t x = top.node;
        if (top.key > dist[x]) continue;
        for (uint32_t e = offsets[x]; e < offsets[x + 1]; ++e) {
            if (closed_[e]) continue;
            const uint32_t y = targets[e];
            const double c = dist[x] + weights[e];
            if (c < dist[y]) {
                dist[y] = c;
                if (parent != nullptr) (*parent)[y] = x;
                heap_.push(y, c);
            }
        }
    }
}

}  // namespace nubrix
