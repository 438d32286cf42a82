#include "analysis/route_fragility/route_fragility.h"

#include <algorithm>

#include "core/ch/hierarchy_inputs.h"
#include "core/ch/ch_query.h"
#include "core/guided_search.h"
#include "core/incoming_edges.h"
#include "core/parallel.h"

namespace nubrix {

namespace {

// Routes of at most this many edges are rated on the calling thread: starting the
// thread team would cost more than the few blocked queries.
constexpr uint64_t kForkAboveEdges = 4;
// Each thread of the team sizes its search arrays to the whole graph on its first
// edge, which costs about as much as a few short detour searches; so a team has at
// most one thread per this many route edges (on the 264,000-node New York graph,
// ten-edge routes ran four times slower on 8 threads than on one without it).
constexpr int64_t kEdgesPerThread = 4;

// The per-route and per-thread state of rating a route's edges. A route's
// replacement distances all lead to the same destination, so the distances to it
// are computed once and guide every blocked search (see core/guided_search.h).
void rate_edge(GuidedSearch& search, BlockedEdges& blocked, const ArrayGraph& graph, const IncomingEdges& incoming,
               const TargetDistances& to_target, uint32_t source, const FragilityResult& result, std::size_t i,
               EdgeFragility& entry) {
    entry.source = result.primary_path[i];
    entry.target = result.primary_path[i + 1];
    blocked.clear(graph.edge_count());
    blocked.block_pair(graph, entry.source, entry.target);
    entry.replacement_distance = search.distance_without(graph, incoming, to_target, source, blocked);
    entry.fragility_ratio = fragility_ratio_of(entry.replacement_distance, result.primary_distance);
}

// Primary route into `result`; true when it has edges to rate (entries then sized).
bool set_primary_route(CHQuery& query, uint32_t source, uint32_t target, FragilityResult& result) {
    RouteResult route = query.route(source, target);
    result.primary_distance = route.distance;
    result.primary_path = std::move(route.path);
    if (!(result.primary_distance < INF) || result.primary_path.size() < 2) return false;
    result.edge_fragilities.assign(result.primary_path.size() - 1, EdgeFragility{});
    return true;
}

}  // namespace

FragilityResult route_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                const ArrayGraph& graph, uint32_t source, uint32_t target) {
    require_matching_hierarchy("route_fragility", ch, shortcut_index, graph);
    require_node("route_fragility", "source", source, ch.num_nodes);
    require_node("route_fragility", "target", target, ch.num_nodes);

    FragilityResult result;
    result.graph_fingerprint = graph.fingerprint();
    CHQuery query(ch);
    if (!set_primary_route(query, source, target, result)) return result;

    const IncomingEdges incoming = incoming_edges(graph);
    TargetDistances to_target;
    {
        QuadHeap heap;
        to_target.compute(incoming, target, kReplacementSearchRadius * result.primary_distance, heap);
    }

    const auto k = static_cast<int64_t>(result.edge_fragilities.size());
    const bool fork = static_cast<uint64_t>(k) > kForkAboveEdges && !in_parallel_region();
    const auto threads = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(max_threads(), k / kEdgesPerThread)));
    ParallelErrors errors;
#pragma omp parallel num_threads(threads) if (fork)
    {
        GuidedSearch search;
        BlockedEdges blocked;
#pragma omp for schedule(dynamic, 1)
        for (int64_t i = 0; i < k; ++i) {
            errors.run([&] {
                if (errors.failed()) return;
                const auto at = static_cast<std::size_t>(i);
                rate_edge(search, blocked, graph, incoming, to_target, source, result, at,
                          result.edge_fragilities[at]);
            });
        }
    }
    errors.rethrow();
    return result;
}

std::vector<FragilityResult> batch_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                             const ArrayGraph& graph,
                                             const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
    require_matching_hierarchy("batch_fragility", ch, shortcut_index, graph);
    for (const auto& [s, t] : pairs) {
        require_node("batch_fragility", "source", s, ch.num_nodes);
        require_node("batch_fragility", "target", t, ch.num_nodes);
    }

    std::vector<FragilityResult> results(pairs.size());
    for (FragilityResult& result : results) result.graph_fingerprint = graph.fingerprint();
    const IncomingEdges incoming = incoming_edges(graph);
    const auto count = static_cast<int64_t>(pairs.size());
    ParallelErrors errors;
#pragma omp parallel num_threads(max_threads())
    {
        CHQuery query(ch);
        TargetDistances to_target;
        QuadHeap heap;
        GuidedSearch search;
        BlockedEdges blocked;
#pragma omp for schedule(dynamic, 1)
        for (int64_t p = 0; p < count; ++p) {
            errors.run([&] {
                if (errors.failed()) return;
                const auto at = static_cast<std::size_t>(p);
                const auto [s, t] = pairs[at];
                FragilityResult& result = results[at];
                if (!set_primary_route(query, s, t, result)) return;
                to_target.compute(incoming, t, kReplacementSearchRadius * result.primary_distance, heap);
                for (std::size_t i = 0; i < result.edge_fragilities.size(); ++i)
                    rate_edge(search, blocked, graph, incoming, to_target, s, result, i, result.edge_fragilities[i]);
            });
        }
    }
    errors.rethrow();
    return results;
}

}  // namespace nubrix
