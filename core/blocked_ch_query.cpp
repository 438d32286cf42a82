/*
 * Answers shortest-distance queries on a contraction hierarchy with a per-call set of forbidden
 * directed edges. Construction derives a reverse adjacency from the graph's forward arrays, since
 * the backward half of the search has to walk original edges from head to tail. Each query then
 * resets the workspace, loads the forbidden pairs into a hash set and runs the two-sided search,
 * which tests overlay edges by unpacking them and original edges by direct lookup. The workspace,
 * heaps, pair set and unpack stack are members reused by successive queries, so two queries on one
 * object must not overlap.
 */
#include "core/blocked_ch_query.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace nubrix {

namespace {

// Direction matters: (1, 2) gives 0x0000000100000002 and (2, 1) gives 0x0000000200000001, so
// blocking u -> v leaves v -> u usable. The cast must come before the shift, because shifting a
// 32-bit value by 32 is undefined.
inline uint64_t pair_key(uint32_t u, uint32_t v) { return (static_cast<uint64_t>(u) << 32) | v; }

// Hands its argument back so that the check can run inside the initializer of ch_, ahead of the
// constructor body. The search uses one node id to index both the hierarchy's and the graph's
// offsets, which is why the counts must agree.
const ContractionResult& checked_hierarchy(const ContractionResult& ch, const ArrayGraph& graph) {
    if (graph.node_count() != ch.num_nodes)
        throw std::invalid_argument("BlockedCHQuery: graph node count (" + std::to_string(graph.node_count()) +
                                    ") must equal the hierarchy's num_nodes (" + std::to_string(ch.num_nodes) +
                                    ")");
    return ch;
}

}  // namespace

BlockedCHQuery::BlockedCHQuery(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                               const ArrayGraph& graph)
    : ch_(&checked_hierarchy(ch, graph)), shortcut_index_(&shortcut_index), graph_(&graph), node_count_(ch.num_nodes) {
    const auto& offsets = graph.offsets();
    const auto& targets = graph.targets();
    const auto& weights = graph.weights();
    in_offsets_.assign(static_cast<std::size_t>(node_count_) + 1, 0);
    // Counting each edge one slot past its head lets the prefix sum turn counts into start
    // positions. With three nodes and edges 0->2, 1->2, 1->0 the counts are [0,1,0,2] and the
    // offsets [0,1,1,3], so node 2 owns slots 1 and 2.
    for (uint32_t t : targets) ++in_offsets_[static_cast<std::size_t>(t) + 1];
    for (std::size_t i = 1; i < in_offsets_.size(); ++i) in_offsets_[i] += in_offsets_[i - 1];
    in_sources_.resize(targets.size());
    in_weights_.resize(targets.size());
    // Write cursors are a copy because in_offsets_ itself must keep the range starts for the
    // search.
    std::vector<uint32_t> pos(in_offsets_.begin(), in_offsets_.end() - 1);
    for (uint32_t j = 0; j < node_count_; ++j) {
        for (uint32_t e = offsets[j]; e < offsets[j + 1]; ++e) {
            const uint32_t p = pos[targets[e]]++;
            in_sources_[p] = j;
            in_weights_[p] = weights[e];
        }
    }
}

double BlockedCHQuery::distance_blocking(uint32_t source, uint32_t target,
                                         const std::vector<std::pair<uint32_t, uint32_t>>& blocked_edges) {
    for (uint32_t id : {source, target})
        if (id >= node_count_)
            throw std::out_of_range("BlockedCHQuery: node " + std::to_string(id) + " out of range for " +
                                    std::to_string(node_count_) + " nodes");
    if (source == target) return 0.0;
    workspace_.start_query(node_count_);
    blocked_.clear();
    for (const auto& [u, v] : blocked_edges) blocked_.insert(pair_key(u, v));
    return blocked_search(source, target);
}

// The overlay edge's own middle gives the first split; the halves are split by the
// middle map, so the test follows exactly the route that route unpacking produces.
bool BlockedCHQuery::is_blocked(uint32_t u, uint32_t v, uint32_t middle) {
    if (middle == INVALID_NODE) return blocked_.contains(pair_key(u, v));
    if (blocked_.empty()) return false;
    const FlatHashMap<uint32_t>& middle_map = ch_->middle_map;
    // An earlier call that returned true may have left pairs on this shared stack.
    unpack_stack_.clear();
    unpack_stack_.push_back(pair_key(u, middle));
    unpack_stack_.push_back(pair_key(middle, v));
    while (!unpack_stack_.empty()) {
        const uint64_t key = unpack_stack_.back();
        unpack_stack_.pop_back();
        const uint32_t* m = middle_map.lookup(key);
        // A pair without a usable middle is an original edge and is tested itself; any other pair
        // is replaced by its halves. For example, (3, 9) with middle 5 becomes (3, 5) and (5, 9):
        // the high mask keeps the tail, the low mask the head.
        if (m != nullptr && *m != INVALID_NODE) {
            unpack_stack_.push_back((key & 0xFFFFFFFF00000000ull) | *m);
            unpack_stack_.push_back((static_cast<uint64_t>(*m) << 32) | (key & 0xFFFFFFFFull));
        } else if (blocked_.contains(key)) {
            return true;
        }
    }
    return false;
}

// A bidirectional Dijkstra over the unblocked overlay edges and the unblocked
// original edges together, with the stopping rule of the plain hierarchy query
// (a side stops when its smallest key exceeds the best sum).
double BlockedCHQuery::blocked_search(uint32_t s, uint32_t t) {
    SearchWorkspace& ws = workspace_;
    ws.set_forward(s, 0.0, INVALID_NODE);
    ws.set_backward(t, 0.0, INVALID_NODE);
    // The previous search can stop with entries still queued, and those must not leak into this
    // one.
    forward_heap_.clear();
    backward_heap_.clear();
    forward_heap_.push(s, 0.0);
    backward_heap_.push(t, 0.0);

    const ContractionResult& ch = *ch_;
    const auto& g_offsets = graph_->offsets();
    const auto& g_targets = graph_->targets();
    const auto& g_weights = graph_->weights();

    auto relax_forward = [&](uint32_t x, uint32_t y, double nd) {
        // The strict comparison avoids pushing a node again for an equal distance.
        if (ws.forward(y) > nd) {
            ws.set_forward(y, nd, x);
            forward_heap_.push(y, nd);
        }
    };
    auto relax_backward = [&](uint32_t x, uint32_t y, double nd) {
        if (ws.backward(y) > nd) {
            ws.set_backward(y, nd, x);
            backward_heap_.push(y, nd);
        }
    };

    double best = INF;
    bool forward_active = true;
    bool backward_active = true;
    while (forward_active || backward_active) {
        if (forward_active) {
            if (forward_heap_.empty()) {
                forward_active = false;
            } else {
                const QuadHeap::Entry e = forward_heap_.pop();
                const uint32_t x = e.node;
                const double d = e.key;
                // With best at 7, a popped key of 8 ends this side, while a key of 7 is still
                // expanded. The other side carries on until its own test fails.
                if (d > best) {
                    forward_active = false;
                } else if (!(d > ws.forward(x))) {
                    const double b = ws.backward(x);
                    // The opposite label may still be tentative, but it is the length of a real
                    // unblocked path, so the sum is a valid upper bound on the answer.
                    if (b < INF) best = std::min(best, b + d);
                    for (uint32_t k = ch.up_offsets[x]; k < ch.up_offsets[x + 1]; ++k) {
                        const uint32_t y = ch.up_targets[k];
                        if (!is_blocked(x, y, ch.up_middle[k])) relax_forward(x, y, d + ch.up_weights[k]);
                    }
                    for (uint32_t k = g_offsets[x]; k < g_offsets[x + 1]; ++k) {
                        const uint32_t y = g_targets[k];
                        if (blocked_.empty() || !blocked_.contains(pair_key(x, y))) relax_forward(x, y, d + g_weights[k]);
                    }
                }
            }
        }
        if (backward_active) {
            if (backward_heap_.empty()) {
                backward_active = false;
            } else {
                const QuadHeap::Entry e = backward_heap_.pop();
                const uint32_t x = e.node;
                const double d = e.key;
                if (d > best) {
                    backward_active = false;
                } else if (!(d > ws.backward(x))) {
                    const double f = ws.forward(x);
                    if (f < INF) best = std::min(best, f + d);
                    for (uint32_t k = ch.down_offsets[x]; k < ch.down_offsets[x + 1]; ++k) {
                        const uint32_t y = ch.down_targets[k];
                        // The backward side walks edges against their direction, so y is the tail
                        // and x the head; swapping them would test the opposite edge.
                        if (!is_blocked(y, x, ch.down_middle[k])) relax_backward(x, y, d + ch.down_weights[k]);
                    }
                    for (uint32_t k = in_offsets_[x]; k < in_offsets_[x + 1]; ++k) {
                        const uint32_t y = in_sources_[k];
                        if (blocked_.empty() || !blocked_.contains(pair_key(y, x))) relax_backward(x, y, d + in_weights_[k]);
                    }
                }
            }
        }
    }
    // Still INF if no node popped by one side ever had a finite label on the other.
    return best;
}

}  // namespace nubrix
