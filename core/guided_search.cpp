#include "core/guided_search.h"

#include <algorithm>

#include "core/generation_stamp.h"

namespace nubrix {

namespace {

// A search that has settled this many nodes starts checking, one step per
// further settled node, whether the target can still be reached at all. Below
// it the check would only add work: most searches end long before.
constexpr std::size_t kReachCheckAfter = 1024;

// Starts the next generation of a search's stamps, sizing the arrays to n
// entries on first use (or for a graph of another size).
uint32_t next_generation(std::size_t n, uint32_t generation, std::vector<double>& values, std::vector<uint32_t>& a,
                         std::vector<uint32_t>& b) {
    if (values.size() != n) {
        values.assign(n, INF);
        a.assign(n, 0);
        b.assign(n, 0);
        generation = 0;
    }
    return advance_generation(generation, [&] {
        std::fill(a.begin(), a.end(), 0);
        std::fill(b.begin(), b.end(), 0);
    });
}

}  // namespace

namespace {

// Dijkstra from `target` over a CSR whose edges at x lead to the nodes that reach
// x (`heads`), settling every node whose distance is at most `radius`; writes
// the distances into `distance` (n entries, INF where not yet reached) and, when
// `touched` is given, appends each node it writes first. Returns the key that
// stopped the search (every node not settled is at least that far), INF when
// the search ran out of nodes. A popped entry that is not stale settles its
// node; later keys never fall below it (weights are not negative), so no
// settled node is pushed again. `work` counts the edges looked at.
double settle_towards(const uint32_t* offsets, const uint32_t* heads, const double* weights, uint32_t target,
                      double radius, double* distance, QuadHeap& heap, std::vector<uint32_t>* touched,
                      uint64_t& work) {
    heap.clear();
    distance[target] = 0.0;
    if (touched != nullptr) touched->push_back(target);
    heap.push(target, 0.0);
    while (!heap.empty()) {
        const QuadHeap::Entry top = heap.pop();
        const uint32_t x = top.node;
        const double d = top.key;
        if (d > distance[x]) continue;  // stale
        if (d > radius) return d;
        work += offsets[x + 1] - offsets[x] + 1;
        for (uint32_t e = offsets[x]; e < offsets[x + 1]; ++e) {
            const uint32_t y = heads[e];
            const double nd = d + weights[e];
            if (nd < distance[y]) {
                if (touched != nullptr && !(distance[y] < INF)) touched->push_back(y);
                distance[y] = nd;
                heap.push(y, nd);
            }
        }
    }
    return INF;
}

}  // namespace

void TargetDistances::reset(std::size_t n) {
    if (distance_.size() != n || dense_) {
        distance_.assign(n, INF);
    } else {
        for (const uint32_t x : touched_) distance_[x] = INF;
    }
    touched_.clear();
    dense_ = false;
    beyond_ = INF;
    work_ = 0;
}

void TargetDistances::compute(const IncomingEdges& incoming, uint32_t target, double radius, QuadHeap& heap) {
    reset(incoming.offsets.size() - 1);
    target_ = target;
    double* distance = distance_.data();
    const double beyond = settle_towards(incoming.offsets.data(), incoming.sources.data(), incoming.weights.data(),
                                         target, radius, distance, heap, &touched_, work_);
    if (beyond < INF) {
        // The settled nodes are exactly those within the radius; every other
        // node, reached or not, reads as the frontier distance.
        for (const uint32_t x : touched_)
            if (distance[x] > radius) distance[x] = INF;
        beyond_ = beyond;
    }
}

void TargetDistances::compute(const ContractionResult& ch, uint32_t target, QuadHeap& heap) {
    const std::size_t n = ch.num_nodes;
    reset(n);
    dense_ = true;
    target_ = target;
    double* distance = distance_.data();
    // The target's side of a hierarchy query: the shortest paths that climb in
    // rank from their start down to the target.
    settle_towards(ch.down_offsets.data(), ch.down_targets.data(), ch.down_weights.data(), target, INF, distance,
                   heap, nullptr, work_);
    // Every shortest path climbs first and then descends; from the top rank
    // down, a node's upward edges lead to nodes whose distances are final.
    const uint32_t* up_offsets = ch.up_offsets.data();
    const uint32_t* up_targets = ch.up_targets.data();
    const double* up_weights = ch.up_weights.data();
    const uint32_t* order = ch.order.data();
    for (std::size_t r = n; r-- > 0;) {
        const uint32_t x = order[r];
        double best = distance[x];
        for (uint32_t k = up_offsets[x]; k < up_offsets[x + 1]; ++k) {
            const double via = up_weights[k] + distance[up_targets[k]];
            if (via < best) best = via;
        }
        distance[x] = best;
    }
}

void BlockedEdges::clear(std::size_t edge_count) {
    if (mark_.size() != edge_count) {
        mark_.assign(edge_count, 0);
        generation_ = 0;
    }
    advance_generation(generation_, [&] { std::fill(mark_.begin(), mark_.end(), 0u); });
}

void BlockedEdges::block_pair(const ArrayGraph& graph, uint32_t tail, uint32_t head) {
    const auto& offsets = graph.offsets();
    const auto& targets = graph.targets();
    for (uint32_t e = offsets[tail]; e < offsets[tail + 1]; ++e)
        if (targets[e] == head) mark_[e] = generation_;
}

// Smallest estimate first; among equal estimates the entry farther from the
// source, so that on graphs with many equally short routes the search follows
// one of them to the target instead of widening over all of them.
void GuidedSearch::push(const Entry& entry) {
    heap_.push_back(entry);
    std::size_t hole = heap_.size() - 1;
    while (hole > 0) {
        const std::size_t parent = (hole - 1) / 2;
        const Entry& p = heap_[parent];
        if (p.estimate < entry.estimate || (p.estimate == entry.estimate && p.distance >= entry.distance)) break;
        heap_[hole] = p;
        hole = parent;
    }
    heap_[hole] = entry;
}

GuidedSearch::Entry GuidedSearch::pop() {
    const Entry top = heap_.front();
    const Entry moving = heap_.back();
    heap_.pop_back();
    const std::size_t n = heap_.size();
    if (n == 0) return top;
    auto before = [](const Entry& a, const Entry& b) {
        return a.estimate < b.estimate || (a.estimate == b.estimate && a.distance > b.distance);
    };
    std::size_t hole = 0;
    for (;;) {
        std::size_t child = 2 * hole + 1;
        if (child >= n) break;
        if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
        if (!before(heap_[child], moving)) break;
        heap_[hole] = heap_[child];
        hole = child;
    }
    heap_[hole] = moving;
    return top;
}

double GuidedSearch::distance_without(const ArrayGraph& graph, const IncomingEdges& incoming,
                                      const TargetDistances& to_target, uint32_t source,
                                      const BlockedEdges& blocked) {
    work_ = 0;
    const uint32_t target = to_target.target();
    if (source == target) return 0.0;
    const double source_estimate = to_target.at(source);
    if (!(source_estimate < INF)) return INF;  // not even the whole graph leads there
    if (no_way_in(incoming, target, blocked)) return INF;  // a dead end whose only way in failed

    const uint32_t gen = generation_ = next_generation(graph.node_count(), generation_, distance_, stamp_, reach_stamp_);
    heap_.clear();
    reach_queue_.clear();
    reach_next_ = 0;
    reach_done_ = false;

    const uint32_t* offsets = graph.offsets().data();
    const uint32_t* targets = graph.targets().data();
    const double* weights = graph.weights().data();
    double* distance = distance_.data();
    uint32_t* stamp = stamp_.data();

    distance[source] = 0.0;
    stamp[source] = gen;
    push(Entry{source_estimate, 0.0, source});
    std::size_t settled = 0;
    while (!heap_.empty()) {
        const Entry top = pop();
        const uint32_t x = top.node;
        const double g = top.distance;
        if (g > distance[x]) continue;  // stale
        // With a consistent estimate the target's first pop carries its
        // shortest distance: every entry left has an estimate at least as large.
        if (x == target) return g;
        if (++settled > kReachCheckAfter && !reach_done_ &&
            target_cut_off(incoming, source, target, blocked, settled - kReachCheckAfter))
            return INF;
        work_ += offsets[x + 1] - offsets[x] + 1;
        for (uint32_t e = offsets[x]; e < offsets[x + 1]; ++e) {
            if (blocked.contains(e)) continue;
            const uint32_t y = targets[e];
            const double rest = to_target.at(y);
            if (!(rest < INF)) continue;
            const double ng = g + weights[e];
            if (stamp[y] != gen || ng < distance[y]) {
                distance[y] = ng;
                stamp[y] = gen;
                push(Entry{ng + rest, ng, y});
            }
        }
    }
    return INF;
}

// True when every edge into `target` is blocked or a self loop: the common case
// of a cut-off target (the failed edge was the only way into a dead end), told in
// O(in-degree) before a search that would otherwise wander until the
// reachability check starts.
bool GuidedSearch::no_way_in(const IncomingEdges& incoming, uint32_t target, const BlockedEdges& blocked) {
    for (uint32_t e = incoming.offsets[target]; e < incoming.offsets[target + 1]; ++e)
        if (incoming.sources[e] != target && !blocked.contains(incoming.edges[e])) return false;
    return true;
}

// Advances a backward breadth-first walk from the target over the graph without
// the blocked edges until it has expanded `steps` nodes in all. True once the walk
// has run out of nodes without meeting the source: no path exists. Meeting the
// source ends the checks for this call.
bool GuidedSearch::target_cut_off(const IncomingEdges& incoming, uint32_t source, uint32_t target,
                                  const BlockedEdges& blocked, std::size_t steps) {
    const uint32_t gen = generation_;
    if (reach_queue_.empty()) {
        reach_stamp_[target] = gen;
        reach_queue_.push_back(target);
    }
    const uint32_t* offsets = incoming.offsets.data();
    const uint32_t* sources = incoming.sources.data();
    const uint32_t* edges = incoming.edges.data();
    while (reach_next_ < steps) {
        if (reach_next_ == reach_queue_.size()) {
            reach_done_ = true;
            return true;
        }
        const uint32_t x = reach_queue_[reach_next_++];
        for (uint32_t e = offsets[x]; e < offsets[x + 1]; ++e) {
            const uint32_t y = sources[e];
            if (reach_stamp_[y] == gen || blocked.contains(edges[e])) continue;
            if (y == source) {
                reach_done_ = true;
                return false;
            }
            reach_stamp_[y] = gen;
            reach_queue_.push_back(y);
        }
    }
    return false;
}

}  // namespace nubrix
