#include "analysis/route_fragility/route_fragility.h"

#include <algorithm>
#include <optional>

#include "core/ch/hierarchy_inputs.h"
#include "core/ch/ch_query.h"
#include "core/guided_search.h"
#include "core/incoming_edges.h"
#include "core/parallel.h"
#include "core/progress.h"

namespace nubrix {

namespace {

// The edges of a route, and the pairs of a batch, go to a thread team only for
// enough measured work (core/parallel.h, kSearchWorkFork: guided-search work is
// counted in its unit, settled nodes plus edges looked at). New York's random
// routes (a median of 310 edges, some 60 ms on one thread) are shared after
// their first edge or two; a whole corner-to-corner route of a 400-node grid
// (0.1 ms) never leaves the calling thread, whatever the thread cap.
constexpr ForkRule kRouteEdgesFork = kSearchWorkFork;

// Rates route edge i of `result` by one guided search towards the target of
// `to_target`; returns the search's work.
uint64_t rate_edge(GuidedSearch& search, BlockedEdges& blocked, const ArrayGraph& graph,
                   const IncomingEdges& incoming, const TargetDistances& to_target, uint32_t source,
                   FragilityResult& result, std::size_t i) {
    EdgeFragility& entry = result.edge_fragilities[i];
    entry.source = result.primary_path[i];
    entry.target = result.primary_path[i + 1];
    blocked.clear(graph.edge_count());
    blocked.block_pair(graph, entry.source, entry.target);
    entry.replacement_distance = search.distance_without(graph, incoming, to_target, source, blocked);
    entry.fragility_ratio = fragility_ratio_of(entry.replacement_distance, result.primary_distance);
    return search.last_work();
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

// The primary route and every entry of one pair, on the thread's workspaces (the
// distances to the target then belong to this pair); returns the work done.
uint64_t rate_pair(CHQuery& query, GuidedSearchWorkspace& ws, const ArrayGraph& graph,
                   const IncomingEdges& incoming, uint32_t source, uint32_t target, FragilityResult& result) {
    if (!set_primary_route(query, source, target, result)) return 1;
    ws.to_target.compute(incoming, target, kReplacementSearchRadius * result.primary_distance, ws.heap);
    uint64_t work = ws.to_target.last_work();
    for (std::size_t i = 0; i < result.edge_fragilities.size(); ++i)
        work += rate_edge(ws.search, ws.blocked, graph, incoming, ws.to_target, source, result, i);
    return work;
}

// The workspaces one thread borrows for a call: a hierarchy query from the
// hierarchy's pool, the guided search's arrays from the graph's.
struct PairWorkspace {
    DerivedCache::Lease<CHQuery> query;
    DerivedCache::Lease<GuidedSearchWorkspace> search;
};

PairWorkspace borrow_pair_workspace(const ContractionResult& ch, const ArrayGraph& graph) {
    return PairWorkspace{borrow_query(ch), graph.derived().borrow<GuidedSearchWorkspace>()};
}

}  // namespace

FragilityResult route_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                const ArrayGraph& graph, uint32_t source, uint32_t target) {
    require_matching_hierarchy("route_fragility", ch, shortcut_index, graph);
    require_node("route_fragility", "source", source, ch.num_nodes);
    require_node("route_fragility", "target", target, ch.num_nodes);

    FragilityResult result;
    result.graph_fingerprint = graph.fingerprint();
    {
        const DerivedCache::Lease<CHQuery> query = borrow_query(ch);
        if (!set_primary_route(*query, source, target, result)) return result;
    }

    const IncomingEdges& incoming = incoming_edges_of(graph);
    const DerivedCache& pool = graph.derived();
    std::optional<DerivedCache::Lease<GuidedSearchWorkspace>> caller = pool.borrow<GuidedSearchWorkspace>();
    (*caller)->to_target.compute(incoming, target, kReplacementSearchRadius * result.primary_distance,
                                 (*caller)->heap);
    const TargetDistances& to_target = (*caller)->to_target;

    // The caller's workspace, which holds the distances to the target, becomes
    // the loop's first state (its address stays); every other thread of a team
    // borrows one for its searches and reads those distances.
    bool first_state = true;
    ParallelErrors errors;
    measured_parallel_for(
        static_cast<int64_t>(result.edge_fragilities.size()), kRouteEdgesFork, errors,
        [&] {
            DerivedCache::Lease<GuidedSearchWorkspace> lease =
                first_state ? std::move(*caller) : pool.borrow<GuidedSearchWorkspace>();
            first_state = false;
            return lease;
        },
        [&](DerivedCache::Lease<GuidedSearchWorkspace>& ws, int64_t i) {
            return rate_edge(ws->search, ws->blocked, graph, incoming, to_target, source, result,
                             static_cast<std::size_t>(i));
        });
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
    const IncomingEdges& incoming = incoming_edges_of(graph);
    ParallelErrors errors;
    const ProgressWork progress(pairs.size());
    measured_parallel_for(
        static_cast<int64_t>(pairs.size()), kRouteEdgesFork, errors, [&] { return borrow_pair_workspace(ch, graph); },
        [&](PairWorkspace& ws, int64_t p) {
            progress.advance();
            const auto [s, t] = pairs[static_cast<std::size_t>(p)];
            return rate_pair(*ws.query, *ws.search, graph, incoming, s, t, results[static_cast<std::size_t>(p)]);
        });
    errors.rethrow();
    return results;
}

}  // namespace nubrix
