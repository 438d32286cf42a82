// Shortest distances to one fixed target while some edges of the graph are
// unusable, asked again and again with the same target: the question of route
// fragility (origin and destination stay, one failed pair changes) and of
// stochastic fragility (fixed probe pairs, a new set of failed edges per run).
//
// Distances to the target in the whole graph never exceed those in the graph
// without some of its edges, and they satisfy the triangle inequality on it, so
// they are a consistent estimate for a goal-directed search (A*): each search
// settles only the nodes whose detour through them is no longer than the answer,
// a thin band around the route instead of the ball a plain search covers.
// `TargetDistances` computes them once per target, in one of two ways:
//  - a backward search bounded by a radius; beyond it the search's frontier
//    distance stands in as the estimate, which is still a consistent lower
//    bound, so the answers stay exact whatever the radius and only the work
//    depends on it;
//  - from the graph's contraction hierarchy, for every node: an upward search
//    from the target over the downward overlay, then one sweep over the nodes
//    from the highest rank down, each taking the best of its upward edges. Some
//    times cheaper than a backward search over the whole graph, whose size it
//    does not depend on.
//
// The answer is the length of a shortest path summed from the source, as a plain
// Dijkstra search sums it. (Estimates are rounded sums too, the hierarchy's
// shortcuts summed in their own order: two paths whose lengths differ in the
// last bits may be told apart differently from Dijkstra.)
//
// Thread safety: a TargetDistances is only read by searches, so one may serve
// any number of threads at once; a GuidedSearch and a BlockedEdges belong to one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ch/contraction_hierarchy.h"
#include "core/four_ary_heap.h"
#include "core/graph.h"
#include "core/incoming_edges.h"

namespace nubrix {

// How far, relative to the primary route's length, the distances to the target
// are computed exactly for replacement searches. Replacement routes rarely run
// longer than this; beyond it the searches stay exact with a weaker estimate.
constexpr double kReplacementSearchRadius = 1.5;

// Distances to one target, exact for the nodes within the radius: one double per
// node. Reusable for one target after another: a backward search with a radius
// writes and afterwards resets only the entries of the nodes it reached, so its
// cost follows the search, not the graph (the array is sized once per object).
class TargetDistances {
public:
    // Backward search from `target` over `incoming` that settles every node whose
    // distance is at most `radius` (all of them for radius INF); `heap` is scratch
    // space. O(settled nodes log + their in-edges), plus O(n) the first time (or
    // for a graph of another size, or after the hierarchy sweep) to size the array.
    void compute(const IncomingEdges& incoming, uint32_t target, double radius, QuadHeap& heap);

    // Distances from every node to `target` on `ch`, the hierarchy of the graph
    // that the searches run on; `heap` is scratch space. O(n + upward edges),
    // plus the target's upward search.
    void compute(const ContractionResult& ch, uint32_t target, QuadHeap& heap);

    // A lower bound of the distance from x to the target that is consistent
    // across every edge: the exact distance within the radius, the frontier
    // distance beyond it, INF for a node that cannot reach the target at all.
    double at(uint32_t x) const {
        const double d = distance_[x];
        return d < INF ? d : beyond_;
    }

    uint32_t target() const { return target_; }

    // Relaxations (in-edges looked at) of the last backward search.
    uint64_t last_work() const { return work_; }

    // Memory held per node of the graph.
    static constexpr std::size_t kBytesPerNode = sizeof(double);

private:
    // Sets every entry to INF (no estimate of its own) for `n` nodes.
    void reset(std::size_t n);

    // INF except for the nodes with an estimate of their own; the others read as
    // beyond_.
    std::vector<double> distance_;
    // The nodes whose entry the last backward search wrote; all of them after the
    // hierarchy sweep (dense_).
    std::vector<uint32_t> touched_;
    bool dense_ = false;
    double beyond_ = INF;
    uint32_t target_ = INVALID_NODE;
    uint64_t work_ = 0;
};

// A set of CSR edges that searches must not use: one stamp per edge, so that a
// new set starts with one increment instead of clearing the marks. A failed node
// pair is blocked by blocking every parallel edge of it (block_pair).
class BlockedEdges {
public:
    // Empties the set, sized for `edge_count` edges (allocated on first use or
    // for a graph of another size).
    void clear(std::size_t edge_count);
    // Precondition: e below the edge count given to clear().
    void block(uint32_t e) { mark_[e] = generation_; }
    // Blocks every edge tail -> head; head -> tail stays usable. O(out-degree of
    // tail). Precondition: tail is a node of `graph`.
    void block_pair(const ArrayGraph& graph, uint32_t tail, uint32_t head);
    bool contains(uint32_t e) const { return mark_[e] == generation_; }

private:
    std::vector<uint32_t> mark_;
    uint32_t generation_ = 0;
};

// One thread's search state, reused from call to call.
class GuidedSearch {
public:
    // Shortest distance from source to to_target.target() over `graph` without
    // the edges in `blocked`; INF when none. `incoming`, `to_target` and
    // `blocked` belong to `graph`.
    double distance_without(const ArrayGraph& graph, const IncomingEdges& incoming,
                            const TargetDistances& to_target, uint32_t source, const BlockedEdges& blocked);

    // Settled nodes plus edges looked at by the last distance_without: the
    // measure of work by which callers decide whether a loop of such searches is
    // worth a thread team (core/parallel.h).
    uint64_t last_work() const { return work_; }

private:
    struct Entry {
        double estimate;  // distance from the source plus the estimate to the target
        double distance;  // distance from the source
        uint32_t node;
    };
    void push(const Entry& entry);
    Entry pop();
    bool target_cut_off(const IncomingEdges& incoming, uint32_t source, uint32_t target,
                        const BlockedEdges& blocked, std::size_t steps);
    static bool no_way_in(const IncomingEdges& incoming, uint32_t target, const BlockedEdges& blocked);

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
    uint64_t work_ = 0;
};

// What one thread needs to rate the edges of routes on one graph: the guided
// search, its blocked edges, the distances to the current target and their heap.
// Borrowed from the graph's pool (ArrayGraph::derived()) for one call, so that a
// call finds the arrays sized by an earlier one.
struct GuidedSearchWorkspace {
    GuidedSearch search;
    BlockedEdges blocked;
    TargetDistances to_target;
    QuadHeap heap;
};

}  // namespace nubrix
