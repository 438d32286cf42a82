#include "core/push_order_dijkstra.h"

#include <algorithm>
#include <memory>

#include "core/generation_stamp.h"
#include "core/length_check.h"
#include "core/node_check.h"
#include "core/parallel.h"

namespace nubrix {

namespace {

// The seen distance of a settled node: below every distance a relaxation can offer.
constexpr double kSettled = -1.0;

// The next pop is almost always the heap's root, and the one after it one of the
// root's four children: fetching their CSR rows and marks while the current node is
// relaxed hides most of the cache misses of a large search, as in core/dijkstra.cpp
// (here it took New York's single-source search from 42 ms to 34 ms). Always inlined:
// as a separate function GCC judges the prefetches free of effects and drops them.

[[gnu::always_inline]] inline void prefetch_next(const PushOrderHeap<uint32_t>& heap, const uint32_t* offsets,
                                                 const uint32_t* targets, const double* weights,
                                                 const double* seen_distance, const uint32_t* seen_mark) {
    const std::size_t live = heap.size();
    if (live == 0) return;
    const uint32_t next = heap.entry(0).payload;
    const uint32_t begin = offsets[next];
    __builtin_prefetch(targets + begin);
    __builtin_prefetch(weights + begin);
    __builtin_prefetch(seen_distance + next);
    __builtin_prefetch(seen_mark + next);
    for (std::size_t p = 1; p < 5 && p < live; ++p) __builtin_prefetch(offsets + heap.entry(p).payload);
}

}  // namespace

PushOrderDijkstra::PushOrderDijkstra(uint32_t node_count)
    : seen_distance_(node_count, 0.0),
      seen_mark_(node_count, 0),
      parent_position_(node_count, INVALID_NODE),
      is_float_(node_count, 0) {}

uint64_t PushOrderDijkstra::run(const ArrayGraph& graph, Span<uint32_t> sources, const PushOrderSearchConfig& config,
                                PushOrderSearch& out) {
    out.settled.clear();
    out.distance.clear();
    out.parent.clear();
    out.float_distance.clear();
    out.predecessor_steps.clear();
    if (config.record_ties) {
        settled_distance_.resize(seen_distance_.size());
        return search<true>(graph, sources, config, out);
    }
    return search<false>(graph, sources, config, out);
}

// The search itself; kTies adds the predecessor steps, and leaves the plain
// search's loop as it was.
template <bool kTies>
uint64_t PushOrderDijkstra::search(const ArrayGraph& graph, Span<uint32_t> sources,
                                   const PushOrderSearchConfig& config, PushOrderSearch& out) {
    const uint32_t gen =
        advance_generation(generation_, [&] { std::fill(seen_mark_.begin(), seen_mark_.end(), 0u); });
    const uint32_t* offsets = graph.offsets().data();
    const uint32_t* targets = graph.targets().data();
    const double* weights = graph.weights().data();
    const uint8_t* float_edges = config.float_edges.empty() ? nullptr : config.float_edges.ptr;
    const double cutoff = config.cutoff;
    double* seen_distance = seen_distance_.data();
    uint32_t* seen_mark = seen_mark_.data();
    uint32_t* parent_position = parent_position_.data();
    uint8_t* is_float = is_float_.data();

    heap_.clear();
    uint64_t work = 0;
    for (uint32_t s : sources) {
        seen_mark[s] = gen;
        seen_distance[s] = 0.0;
        parent_position[s] = INVALID_NODE;
        is_float[s] = 0;
        heap_.push(0.0, s);
    }
    while (!heap_.empty()) {
        const auto top = heap_.pop();
        const uint32_t v = top.payload;
        if (seen_distance[v] == kSettled) continue;  // a stale entry (every popped node was seen)
        seen_distance[v] = kSettled;
        const double dist_v = top.distance();
        const uint8_t float_v = float_edges != nullptr ? is_float[v] : 0;
        const auto position_v = static_cast<uint32_t>(out.settled.size());
        out.settled.push_back(v);
        out.distance.push_back(dist_v);
        out.parent.push_back(parent_position[v]);
        out.float_distance.push_back(float_v);
        if constexpr (kTies) settled_distance_[v] = dist_v;
        work += 1;
        if (v == config.target) break;
        work += offsets[v + 1] - offsets[v];
        prefetch_next(heap_, offsets, targets, weights, seen_distance, seen_mark);
        for (uint32_t e = offsets[v]; e < offsets[v + 1]; ++e) {
            const uint32_t u = targets[e];
            const double vu = dist_v + weights[e];
            if (vu > cutoff) continue;
            if constexpr (kTies) {
                if (seen_mark[u] == gen && seen_distance[u] == kSettled) {
                    if (vu == settled_distance_[u]) out.predecessor_steps.push_back({u, v, 0});
                    continue;
                }
                if (seen_mark[u] == gen && vu == seen_distance[u]) {
                    out.predecessor_steps.push_back({u, v, 0});
                    continue;
                }
            }
            // A settled u holds kSettled, below any vu: it is never taken again.
            if (seen_mark[u] != gen || vu < seen_distance[u]) {
                seen_mark[u] = gen;
                seen_distance[u] = vu;
                parent_position[u] = position_v;
                if (float_edges != nullptr) is_float[u] = static_cast<uint8_t>(float_v | float_edges[e]);
                heap_.push(vu, u);
                if constexpr (kTies) out.predecessor_steps.push_back({u, v, 1});
            }
        }
    }
    return work;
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
    // A search within a cutoff may settle a handful of nodes of a large graph, so
    // the work is measured as the searches run (core/parallel.h).
    ParallelErrors errors;
    measured_parallel_for(
        static_cast<int64_t>(sources.size()), kSearchWorkFork, errors,
        [&] { return std::make_unique<PushOrderDijkstra>(graph.node_count()); },
        [&](std::unique_ptr<PushOrderDijkstra>& search, int64_t i) {
            const auto k = static_cast<std::size_t>(i);
            return search->run(graph, Span<uint32_t>{sources.data() + k, 1}, each, results[k]);
        });
    errors.rethrow();
    return results;
}

}  // namespace nubrix
