/*
 * Finds a path between two nodes by growing one search from the source over forward edges and one
 * from the target over backward edges until they meet. Both the unweighted and the weighted
 * version check their input first, answer equal ends at once, and keep a predecessor per node and
 * side. The path is then joined at the meeting node: the forward chain is walked back and
 * reversed, and the backward chain is appended as it stands.
 */
#include "core/bidirectional_search.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/length_check.h"
#include "core/node_check.h"
#include "core/push_order_heap.h"

namespace nubrix {

namespace {

void check_ends(const ArrayGraph& forward, const ArrayGraph& backward, uint32_t source, uint32_t target,
                const char* operation) {
    // The per-node arrays of both sides are sized by the forward graph's count but indexed with
    // targets of either graph, so the counts have to agree.
    if (forward.node_count() != backward.node_count())
        throw std::invalid_argument(std::string(operation) +
                                    ": forward and backward graphs must have the same node count");
    require_node(operation, "source", source, forward.node_count());
    require_node(operation, "target", target, forward.node_count());
}

// Marks a node has on one side: not met, reached (tentative), or settled.
constexpr uint8_t kUnseen = 0, kSeen = 1, kSettled = 2;

// The answer when the source is the target: found, a path of that node alone.
BidirectionalPath path_of_one_node(uint32_t node) {
    BidirectionalPath result;
    result.found = true;
    result.path = {node};
    return result;
}

}  // namespace

BidirectionalPath bidirectional_bfs(const ArrayGraph& forward, const ArrayGraph& backward, uint32_t source,
                                    uint32_t target, const char* operation) {
    check_ends(forward, backward, source, target, operation);
    if (source == target) return path_of_one_node(source);
    BidirectionalPath result;
    const uint32_t n = forward.node_count();
    // pred[w]: the node w was reached from on the forward side (pred of the
    // source: itself); succ[w] the same on the backward side.
    std::vector<uint32_t> pred(n, INVALID_NODE), succ(n, INVALID_NODE);
    // Each end points to itself so that it counts as reached: no later edge can overwrite its
    // entry, and an edge into the other side's end is recognised as a meeting.
    pred[source] = source;
    succ[target] = target;
    std::vector<uint32_t> forward_fringe{source}, reverse_fringe{target}, this_level;
    uint32_t meet = INVALID_NODE;
    while (!forward_fringe.empty() && !reverse_fringe.empty() && meet == INVALID_NODE) {
        // Expanding the smaller frontier keeps the number of scanned edges down; on a tie the
        // forward side goes, so the first level is the source's.
        const bool go_forward = forward_fringe.size() <= reverse_fringe.size();
        const ArrayGraph& graph = go_forward ? forward : backward;
        std::vector<uint32_t>& fringe = go_forward ? forward_fringe : reverse_fringe;
        std::vector<uint32_t>& mine = go_forward ? pred : succ;
        const std::vector<uint32_t>& theirs = go_forward ? succ : pred;
        // The swap moves the current level out, so the fringe can collect the next one while this
        // one is being read.
        this_level.swap(fringe);
        fringe.clear();
        const uint32_t* offsets = graph.offsets().data();
        const uint32_t* targets = graph.targets().data();
        for (std::size_t i = 0; i < this_level.size() && meet == INVALID_NODE; ++i) {
            const uint32_t v = this_level[i];
            for (uint32_t e = offsets[v]; e < offsets[v + 1]; ++e) {
                const uint32_t w = targets[e];
                if (mine[w] == INVALID_NODE) {
                    fringe.push_back(w);
                    mine[w] = v;
                }
                // Tested after this side's entry for w has been set, so at the meeting both chains
                // exist and the path can be walked in either direction.
                if (theirs[w] != INVALID_NODE) {
                    meet = w;
                    break;
                }
            }
        }
    }
    if (meet == INVALID_NODE) return result;
    result.found = true;
    result.meeting = meet;
    for (uint32_t w = meet;; w = pred[w]) {
        result.path.push_back(w);
        if (w == source) break;
    }
    std::reverse(result.path.begin(), result.path.end());
    // The meeting node is already in the path, so this walk steps before it appends; when the
    // meeting is the target it adds nothing.
    for (uint32_t w = meet; w != target;) {
        w = succ[w];
        result.path.push_back(w);
    }
    // A path of k nodes has k - 1 edges: three nodes give distance 2.
    result.distance = static_cast<double>(result.path.size() - 1);
    return result;
}

BidirectionalPath bidirectional_dijkstra(const ArrayGraph& forward, const ArrayGraph& backward, uint32_t source,
                                         uint32_t target, Span<uint8_t> forward_float, Span<uint8_t> backward_float,
                                         const char* operation) {
    check_ends(forward, backward, source, target, operation);
    // Both arrays are checked before the shortcut for equal ends, so a wrong length is reported
    // even when no search would run.
    require_length(operation, "forward_float", forward_float.size(), forward.edge_count(), "edge", true);
    require_length(operation, "backward_float", backward_float.size(), backward.edge_count(), "edge", true);
    if (source == target) return path_of_one_node(source);
    BidirectionalPath result;
    const uint32_t n = forward.node_count();
    // The state of one search direction. An entry of `seen` means something only once `state` is
    // no longer kUnseen, and `is_float` tells whether the current tentative route to the node uses
    // a marked edge, so it changes together with `pred`.
    struct Side {
        const ArrayGraph* graph;
        const uint8_t* float_edges;
        std::vector<uint8_t> state;
        std::vector<double> seen;
        std::vector<uint32_t> pred;
        std::vector<uint8_t> is_float;
        PushOrderHeap<uint32_t> heap;
    };
    Side sides[2];
    const ArrayGraph* graphs[2] = {&forward, &backward};
    const Span<uint8_t> floats[2] = {forward_float, backward_float};
    const uint32_t ends[2] = {source, target};
    for (int d = 0; d < 2; ++d) {
        Side& s = sides[d];
        s.graph = graphs[d];
        s.float_edges = floats[d].empty() ? nullptr : floats[d].ptr;
        s.state.assign(n, kUnseen);
        // The zero fill also supplies the distance of each end from itself, which is read when the
        // other side reaches that end.
        s.seen.assign(n, 0.0);
        s.pred.assign(n, INVALID_NODE);
        s.is_float.assign(n, 0);
        s.state[ends[d]] = kSeen;
        s.heap.push(0.0, ends[d]);
    }
    bool have_meeting = false;
    double final_distance = 0.0;
    uint8_t final_float = 0;
    uint32_t meet = INVALID_NODE;
    // Flipped at the top of the loop, so the source's side moves first.
    int direction = 1;
    while (!sides[0].heap.empty() && !sides[1].heap.empty()) {
        direction = 1 - direction;
        Side& me = sides[direction];
        const Side& other = sides[1 - direction];
        const auto top = me.heap.pop();
        const uint32_t v = top.payload;
        // A node is pushed again whenever its length improves, so older entries surface after it
        // is settled. Skipping one still uses up this side's turn.
        if (me.state[v] == kSettled) continue;
        me.state[v] = kSettled;
        // A node settled from both sides ends the search, but the answer is the best meeting
        // recorded so far, which may be another node. With edges s-t of 5, s-a of 2 and a-t of 2,
        // expanding s records 5 at t, expanding t improves it to 4 at a, and once both sides have
        // settled a the path s, a, t is returned.
        if (other.state[v] == kSettled) {
            result.found = true;
            result.distance = final_distance;
            result.float_distance = final_float;
            result.meeting = meet;
            // The ends never get a predecessor, since each is settled by its side's first pop, so
            // INVALID_NODE stops both walks.
            for (uint32_t w = meet; w != INVALID_NODE; w = sides[0].pred[w]) result.path.push_back(w);
            std::reverse(result.path.begin(), result.path.end());
            for (uint32_t w = sides[1].pred[meet]; w != INVALID_NODE; w = sides[1].pred[w]) result.path.push_back(w);
            return result;
        }
        const double dist_v = top.distance();
        const uint32_t* offsets = me.graph->offsets().data();
        const uint32_t* targets = me.graph->targets().data();
        const double* weights = me.graph->weights().data();
        for (uint32_t e = offsets[v]; e < offsets[v + 1]; ++e) {
            const uint32_t w = targets[e];
            const double length = dist_v + weights[e];
            if (me.state[w] == kSettled) continue;
            if (me.state[w] == kUnseen || length < me.seen[w]) {
                me.state[w] = kSeen;
                me.seen[w] = length;
                me.heap.push(length, w);
                me.pred[w] = v;
                me.is_float[w] =
                    static_cast<uint8_t>(me.is_float[v] | (me.float_edges != nullptr ? me.float_edges[e] : 0));
                if (other.state[w] != kUnseen) {
                    // networkx adds this side's length first: the same value either way round.
                    const double through_w = length + other.seen[w];
                    // The strict comparison keeps the earliest of equally long meetings. If either
                    // half of the recorded route is later shortened, w comes through here again
                    // with a smaller sum, so the distance, float mark and meeting stay in step
                    // with the predecessors.
                    if (!have_meeting || final_distance > through_w) {
                        have_meeting = true;
                        final_distance = through_w;
                        final_float = static_cast<uint8_t>(me.is_float[w] | other.is_float[w]);
                        meet = w;
                    }
                }
            }
        }
    }
    // Reached when one heap runs empty before any node is settled from both sides: that side has
    // exhausted everything it can reach, so `found` stays false.
    return result;
}

}  // namespace nubrix
