// Shortest distances to one fixed target while one directed pair of the graph is
// unusable, asked again and again with the same target: the question of route
// fragility, where origin and destination stay and only the failed edge changes.
//
// Distances to the target in the whole graph never exceed those in the graph
// without a pair, and they satisfy the triangle inequality on it, so they are a
// consistent estimate for a goal-directed search (A*): each search settles only
// the nodes whose detour through them is no longer than the answer, a thin band
// around the route instead of the ball a plain search covers. `TargetDistances`
// computes them once per target with a backward search bounded by a radius;
// beyond it the search's frontier distance stands in as the estimate, which is
// still a consistent lower bound, so the answers stay exact whatever the radius
// and only the work depends on it.
//
// The answer is the length of a shortest path summed from the source, as a plain
// Dijkstra search sums it. (Estimates are rounded sums too: two paths whose
// lengths differ in the last bits may be told apart differently from Dijkstra.)
#pragma once

#include <cstdint>
#include <vector>

#include "core/four_ary_heap.h"
#include "core/graph.h"
#include "core/incoming_edges.h"

namespace nubrix {

// How far, relative to the primary route's length, the distances to the target
// are computed exactly for replacement searches. Replacement routes rarely run
// longer than this; beyond it the searches stay exact with a weaker estimate.
constexpr double kReplacementSearchRadius = 1.5;

// Distances to one target, exact for the nodes within the radius. Reusable for
// one target after another; the arrays are sized on first use.
class TargetDistances {
public:
    // Backward search from `target` over `incoming` that settles every node whose
    // distance is at most `radius` (all of them for radius INF).
    void compute(const IncomingEdges& incoming, uint32_t target, double radius);

    // A lower bound of the distance from x to the target that is consistent
    // across every edge: the exact distance within the radius, the frontier
    // distance beyond it, INF for a node that cannot reach the target at all.
    double at(uint32_t x) const { return settled_[x] == generation_ ? distance_[x] : beyond_; }

    uint32_t target() const { return target_; }

private:
    std::vector<double> distance_;
    std::vector<uint32_t> reached_;  // generation in which distance_ was last written
    std::vector<uint32_t> settled_;  // generation in which the node was settled
    uint32_t generation_ = 0;
    uint32_t target_ = INVALID_NODE;
    double beyond_ = INF;
    QuadHeap heap_;
};

// One thread's search state, reused from call to call.
class GuidedSearch {
public:
    // Shortest distance from source to to_target.target() over `graph` without the
    // edges tail -> head (all parallel ones; head -> tail stays usable); INF when
    // none. `incoming` and `to_target` belong to `graph`.
    double distance_without(const ArrayGraph& graph, const IncomingEdges& incoming,
                            const TargetDistances& to_target, uint32_t source, uint32_t tail, uint32_t head);

private:
    struct Entry {
        double estimate;  // distance from the source plus the estimate to the target
        double distance;  // distance from the source
        uint32_t node;
    };
    void push(const Entry& entry);
    Entry pop();
    bool target_cut_off(const IncomingEdges& incoming, uint32_t source, uint32_t target, uint32_t tail,
                        uint32_t head, std::size_t steps);

    std::vector<double> distance_;
    std::vector<uint32_t> stamp_;
    uint32_t generation_ = 0;
    std::vector<Entry> heap_;
    // Backward reachability of the target, run beside a search that grows large
    // so that a target cut off from the source is recognised before the search
    // has wandered through all of the source's side.
    std::vector<uint32_t> reach_stamp_;
    std::vector<uint32_t> reach_queue_;
    std::size_t reach_next_ = 0;
    bool reach_done_ = false;
};

}  // namespace nubrix
