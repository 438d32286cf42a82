// Shortest-path queries on a contraction hierarchy: distance, route and distance
// matrix by a bidirectional search that climbs the hierarchy from both ends
// (forward over the upward overlay, backward over the downward overlay) and keeps
// the best sum where the two searches meet.
//
// A query object owns reusable search arrays, so it serves one thread at a time;
// any number of query objects may share one hierarchy, which must outlive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/ch/contraction_hierarchy.h"
#include "core/derived_cache.h"
#include "core/four_ary_heap.h"
#include "core/route_result.h"
#include "core/ch/search_workspace.h"

namespace nubrix {

class CHQuery {
public:
    // Stores the hierarchy; allocates nothing until the first query.
    explicit CHQuery(const ContractionResult& ch);

    // Shortest distance, INF when there is no path, 0.0 when source == target.
    // Ids not below node_count() throw std::out_of_range.
    double distance(uint32_t source, uint32_t target);

    // Distance and node path in the original graph, both ends included;
    // (INF, []) when there is no path, (0.0, [source]) when source == target.
    RouteResult route(uint32_t source, uint32_t target);

    // Row-major |origins| x |destinations| distances, each equal to distance(o, d)
    // bit for bit; computed in parallel (one upward search per origin and per
    // destination, or one query per entry for small matrices, those on the
    // calling thread unless their work is worth a team). This object's own
    // arrays are not used. Every id is checked before the parallel loops.
    std::vector<double> distance_matrix(const std::vector<uint32_t>& origins,
                                        const std::vector<uint32_t>& destinations) const;

    // (best distance, meeting node); (0.0, s) when s == t without touching the
    // workspace, (INF, INVALID_NODE) when the searches never meet. Unchecked ids.
    // The search runs over the hierarchy's ranked overlays: the workspace's labels
    // are indexed by rank.
    std::pair<double, uint32_t> bidirectional_search(uint32_t source, uint32_t target);

    uint32_t node_count() const { return node_count_; }
    const ContractionResult& hierarchy() const { return *ch_; }
    // Settled nodes plus arcs looked at by the last search, the measure by which
    // a loop of queries decides on a thread team (core/parallel.h).
    uint64_t last_work() const { return work_; }
    SearchWorkspace& workspace() { return workspace_; }

private:
    std::vector<uint32_t> build_path(uint32_t source, uint32_t meeting, uint32_t target);
    // Appends the nodes after u on the original route of the final edge u -> v.
    void unpack_edge(uint32_t u, uint32_t v, std::vector<uint32_t>& path);

    const ContractionResult* ch_;
    const RankedOverlays* ranked_ = nullptr;  // the hierarchy's, fetched on the first query
    uint32_t node_count_;
    SearchWorkspace workspace_;
    // Kept between queries so that a query allocates nothing.
    QuadHeap forward_heap_;
    QuadHeap backward_heap_;
    std::vector<std::pair<uint32_t, uint32_t>> unpack_stack_;
    uint64_t work_ = 0;
};

// A query on `ch` lent from the hierarchy's pool (ContractionResult::derived) for
// one call: its label arrays, sized to the hierarchy by an earlier call, are
// reused instead of allocated (2 x 16 bytes per node). Thread-safe; the lease
// must end before the hierarchy does.
DerivedCache::Lease<CHQuery> borrow_query(const ContractionResult& ch);

}  // namespace nubrix
