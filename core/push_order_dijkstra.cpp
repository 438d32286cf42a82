#include "core/push_order_dijkstra.h"

#include <algorithm>
#include <memory>

#include "core/generation_stamp.h"
#include "core/length_check.h"
#include "core/node_check.h"
#include "core/parallel.h"

namespace nubrix {

PushOrderDijkstra::PushOrderDijkstra(uint32_t node_count)
    : seen_distance_(node_count, 0.0),
      seen_mark_(node_count, 0),
      settled_mark_(node_count, 0),
      predecessor_(node_count, INVALID_NODE),
      is_float_(node_count, 0),
      position_(node_count, 0) {}

void PushOrderDijkstra::run(const ArrayGraph& graph, Span<uint32_t> sources, const PushOrderSearchConfig& config,
                            PushOrderSearch& out) {
    out.settled.clear();
    out.distance.clear();
    out.parent.clear();
    out.float_distance.clear();
    const uint32_t gen = advance_generation(generation_, [&] {
        std::fill(seen_mark_.begin(), seen_mark_.end(), 0u);
        std::fill(settled_mark_.begin(), settled_mark_.end(), 0u);
    });
    const uint32_t* offsets = graph.offsets().data();
    const uint32_t* targets = graph.targets().data();
    const double* weights = graph.weights().data();
    const uint8_t* float_edges = config.float_edges.empty() ? nullptr : config.float_edges.ptr;
    const double cutoff = config.cutoff;

    heap_.clear();
    for (uint32_t s : sources) {
        seen_mark_[s] = gen;
        seen_distance_[s] = 0.0;
        predecessor_[s] = INVALID_NODE;
        is_float_[s] = 0;
        heap_.push(0.0, s);
    }
    while (!heap_.empty()) {
        const auto top = heap_.pop();
        const uint32_t v = top.payload;
        if (settled_mark_[v] == gen) continue;
        settled_mark_[v] = gen;
        const double dist_v = top.distance();
        const uint8_t float_v = is_float_[v];
        position_[v] = static_cast<uint32_t>(out.settled.size());
        out.settled.push_back(v);
        out.distance.push_back(dist_v);
        out.parent.push_back(predecessor_[v] == INVALID_NODE ? INVALID_NODE : position_[predecessor_[v]]);
        out.float_distance.push_back(float_v);
        if (v == config.target) break;
        for (uint32_t e = offsets[v]; e < offsets[v + 1]; ++e) {
            const uint32_t u = targets[e];
            const double vu = dist_v + weights[e];
            if (vu > cutoff) continue;
            if (settled_mark_[u] == gen) continue;
            if (seen_mark_[u] != gen || vu < seen_distance_[u]) {
                seen_mark_[u] = gen;
                seen_distance_[u] = vu;
                predecessor_[u] = v;
                is_float_[u] = static_cast<uint8_t>(float_v | (float_edges != nullptr ? float_edges[e] : 0));
                heap_.push(vu, u);
            }
        }
    }
}

namespace {

void check_inputs(const ArrayGraph& graph, const std::vector<uint32_t>& sources, const PushOrderSearchConfig& config,
                  const char* operation) {
    for (uint32_t s : sources) require_node(operation, "source", s, graph.node_count());
    if (config.target != INVALID_NODE) require_node(operation, "target", config.target, graph.node_count());
    require_length(operation, "float_edges", config.float_edges.size(), graph.edge_count(), "edge", true);
}

}  // namespace

PushOrderSearch push_order_dijkstra(const ArrayGraph& graph, const std::vector<uint32_t>& sources,
                                    const PushOrderSearchConfig& config, const char* operation) {
    check_inputs(graph, sources, config, operation);
    PushOrderDijkstra search(graph.node_count());
    PushOrderSearch out;
    search.run(graph, Span<uint32_t>{sources.data(), sources.size()}, config, out);
    return out;
}

std::vector<PushOrderSearch> push_order_dijkstra_from_each(const ArrayGraph& graph,
                                                           const std::vector<uint32_t>& sources,
                                                           const PushOrderSearchConfig& config,
                                                           const char* operation) {
    check_inputs(graph, sources, config, operation);
    PushOrderSearchConfig each = config;
    each.target = INVALID_NODE;
    std::vector<PushOrderSearch> results(sources.size());
    const int64_t count = static_cast<int64_t>(sources.size());
    const uint64_t work = static_cast<uint64_t>(count) * (uint64_t{graph.node_count()} + graph.edge_count());
    const bool fork = count > 1 && worth_a_team(work) && !in_parallel_region();
    ParallelErrors errors;
#pragma omp parallel num_threads(fork ? max_threads() : 1) if (fork)
    {
        std::unique_ptr<PushOrderDijkstra> search;
        errors.run([&] { search = std::make_unique<PushOrderDijkstra>(graph.node_count()); });
#pragma omp for schedule(dynamic, 1)
        for (int64_t i = 0; i < count; ++i) {
            errors.run([&] {
                const std::size_t k = static_cast<std::size_t>(i);
                search->run(graph, Span<uint32_t>{sources.data() + k, 1}, each, results[k]);
            });
        }
    }
    errors.rethrow();
    return results;
}

}  // namespace nubrix
