#include "core/ch/blocked_ch_query.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/generation_stamp.h"
#include "core/graph_fingerprint.h"
#include "core/incoming_edges.h"
#include "core/node_check.h"

namespace nubrix {

namespace {

const ContractionResult& checked_hierarchy(const ContractionResult& ch, const ArrayGraph& graph) {
    if (graph.node_count() != ch.num_nodes)
        throw std::invalid_argument("BlockedCHQuery: graph node count (" + std::to_string(graph.node_count()) +
                                    ") must equal the hierarchy's num_nodes (" + std::to_string(ch.num_nodes) +
                                    ")");
    require_built_from("BlockedCHQuery", "hierarchy", ch.graph_fingerprint, graph, FingerprintOf::edges);
    return ch;
}

// The same hierarchy: the very object, or a copy of it (a loaded file, a pickle)
// with equal ranks and overlays. The middle map is left out: a version-1 file
// rebuilds it, and the query unpacks through its own hierarchy's map.
bool same_hierarchy(const ContractionResult& a, const ContractionResult& b) {
    if (&a == &b) return true;
    return a.num_nodes == b.num_nodes && a.rank == b.rank && a.order == b.order && a.up_offsets == b.up_offsets &&
           a.up_targets == b.up_targets && a.up_weights == b.up_weights && a.up_middle == b.up_middle &&
           a.down_offsets == b.down_offsets && a.down_targets == b.down_targets &&
           a.down_weights == b.down_weights && a.down_middle == b.down_middle;
}

const ShortcutIndex& checked_index(const ShortcutIndex& shortcut_index, const ContractionResult& ch) {
    const ContractionResult& indexed = shortcut_index.hierarchy();
    if (indexed.num_nodes != ch.num_nodes)
        throw std::invalid_argument("BlockedCHQuery: the shortcut index must belong to the hierarchy (index built for " +
                                    std::to_string(indexed.num_nodes) + " nodes, hierarchy has " +
                                    std::to_string(ch.num_nodes) + ")");
    if (!same_hierarchy(indexed, ch))
        throw std::invalid_argument(
            "BlockedCHQuery: the shortcut index must belong to the hierarchy (it was built on another hierarchy of " +
            std::to_string(ch.num_nodes) + " nodes)");
    return shortcut_index;
}

}  // namespace

BlockedCHQuery::BlockedCHQuery(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                               const ArrayGraph& graph)
    : ch_(&checked_hierarchy(ch, graph)),
      shortcut_index_(&checked_index(shortcut_index, ch)),
      graph_(&graph),
      node_count_(ch.num_nodes),
      incoming_(&incoming_edges_of(graph)),
      arrays_(ch.derived.borrow<BlockedQueryArrays>()),
      indexed_(&shortcut_index.hierarchy() == &ch) {}

double BlockedCHQuery::distance_blocking(uint32_t source, uint32_t target,
                                         const std::vector<std::pair<uint32_t, uint32_t>>& blocked_edges) {
    require_node("distance_blocking", "source", source, node_count_);
    require_node("distance_blocking", "target", target, node_count_);
    work_ = 0;
    if (source == target) return 0.0;
    arrays_->labels.start_query(node_count_);
    blocked_.clear();
    for (const auto& [u, v] : blocked_edges) blocked_.insert(pair_key(u, v));
    mark_blocked(blocked_edges);
    return blocked_search(source, target);
}

void BlockedCHQuery::mark_blocked(const std::vector<std::pair<uint32_t, uint32_t>>& blocked_edges) {
    BlockedQueryArrays& a = *arrays_;
    // The arrays come from the hierarchy's pool: sized once for its node count
    // and, with an index of this hierarchy, the index's pieces. New zero marks
    // are never current, whatever the generation.
    if (a.tail_mark.size() != node_count_) a.tail_mark.assign(node_count_, 0);
    if (indexed_) {
        if (a.original_mark.size() != shortcut_index_->original_count())
            a.original_mark.assign(shortcut_index_->original_count(), 0);
        if (a.shortcut_mark.size() != shortcut_index_->shortcut_count())
            a.shortcut_mark.assign(shortcut_index_->shortcut_count(), 0);
    }
    advance_generation(a.mark_generation, [&a] {
        std::fill(a.tail_mark.begin(), a.tail_mark.end(), 0u);
        std::fill(a.original_mark.begin(), a.original_mark.end(), 0u);
        std::fill(a.shortcut_mark.begin(), a.shortcut_mark.end(), 0u);
    });
    const uint32_t generation = a.mark_generation;
    for (const auto& [u, v] : blocked_edges) {
        if (u < node_count_) a.tail_mark[u] = generation;
        if (!indexed_) continue;
        const uint32_t original = shortcut_index_->original_id(pair_key(u, v));
        if (original == ShortcutIndex::kNoPiece) continue;
        a.original_mark[original] = generation;
        for (uint32_t s : shortcut_index_->covering(original)) a.shortcut_mark[s] = generation;
    }
}

// The overlay edge's own middle gives the first split; the halves are split by the
// middle map, so the test follows exactly the route that route unpacking produces.
bool BlockedCHQuery::is_blocked(uint32_t u, uint32_t v, uint32_t middle) {
    if (middle == INVALID_NODE) return blocked_.contains(pair_key(u, v));
    if (blocked_.empty()) return false;
    const FlatHashMap<uint32_t>& middle_map = ch_->middle_map;
    unpack_stack_.clear();
    unpack_stack_.push_back(pair_key(u, middle));
    unpack_stack_.push_back(pair_key(middle, v));
    while (!unpack_stack_.empty()) {
        const uint64_t key = unpack_stack_.back();
        unpack_stack_.pop_back();
        const uint32_t* m = middle_map.lookup(key);
        if (m != nullptr && *m != INVALID_NODE) {
            unpack_stack_.push_back(pair_key(pair_key_first(key), *m));
            unpack_stack_.push_back(pair_key(*m, pair_key_second(key)));
        } else if (blocked_.contains(key)) {
            return true;
        }
    }
    return false;
}

// A bidirectional Dijkstra over the unblocked overlay edges and the unblocked
// original edges together. Each side stops as in the plain hierarchy query (when
// its smallest key exceeds the best sum), and the whole search stops earlier:
//  - once the two smallest keys add up to more than the best sum. Both sides relax
//    every unblocked original edge, so each settles nodes at their exact distances
//    from the source (to the target) in the graph without the blocked pairs, and
//    the rule of a plain bidirectional Dijkstra holds: a shorter path would have
//    every node settled by one side or the other, and an edge of it from a
//    forward-settled to a backward-settled node would have been seen by the
//    meeting test. Without it each side would search a ball whose radius is the
//    whole distance; with it the two radii add up to it.
//  - when one side has run out of nodes with no meeting found: it has settled
//    everything reachable from its end, which then does not include the other end.
double BlockedCHQuery::blocked_search(uint32_t s, uint32_t t) {
    SearchWorkspace& ws = arrays_->labels;
    QuadHeap& forward_heap = arrays_->forward_heap;
    QuadHeap& backward_heap = arrays_->backward_heap;
    ws.set_forward(s, 0.0, INVALID_NODE);
    ws.set_backward(t, 0.0, INVALID_NODE);
    forward_heap.clear();
    backward_heap.clear();
    forward_heap.push(s, 0.0);
    backward_heap.push(t, 0.0);

    const ContractionResult& ch = *ch_;
    const auto& g_offsets = graph_->offsets();
    const auto& g_targets = graph_->targets();
    const auto& g_weights = graph_->weights();
    const uint32_t* in_offsets = incoming_->offsets.data();
    const uint32_t* in_sources = incoming_->sources.data();
    const double* in_weights = incoming_->weights.data();

    const bool nothing_blocked = blocked_.empty();
    const std::vector<uint32_t>& up_pieces = shortcut_index_->up_pieces();
    const std::vector<uint32_t>& down_pieces = shortcut_index_->down_pieces();
    // Whether the final edge u -> v (overlay edge k) is or contains a blocked pair.
    auto overlay_blocked = [&](uint32_t u, uint32_t v, uint32_t middle, const std::vector<uint32_t>& pieces,
                               uint32_t k) {
        if (nothing_blocked) return false;
        if (middle == INVALID_NODE) return edge_blocked(u, v);
        if (indexed_) return piece_blocked(pieces[2 * std::size_t{k}]) || piece_blocked(pieces[2 * std::size_t{k} + 1]);
        return is_blocked(u, v, middle);
    };
    auto relax_forward = [&](uint32_t x, uint32_t y, double nd) {
        if (ws.forward_distance(y) > nd) {
            ws.set_forward(y, nd, x);
            forward_heap.push(y, nd);
        }
    };
    auto relax_backward = [&](uint32_t x, uint32_t y, double nd) {
        if (ws.backward_distance(y) > nd) {
            ws.set_backward(y, nd, x);
            backward_heap.push(y, nd);
        }
    };

    double best = INF;
    bool forward_active = true;
    bool backward_active = true;
    while (forward_active || backward_active) {
        if (forward_active && backward_active) {
            if (forward_heap.empty() || backward_heap.empty()) {
                if (!(best < INF)) return INF;
            } else if (forward_heap.entry(0).key + backward_heap.entry(0).key > best) {
                break;
            }
        }
        if (forward_active) {
            if (forward_heap.empty()) {
                forward_active = false;
            } else {
                const QuadHeap::Entry e = forward_heap.pop();
                const uint32_t x = e.node;
                const double d = e.key;
                if (d > best) {
                    forward_active = false;
                } else if (!(d > ws.forward_distance(x))) {
                    work_ += 1 + (ch.up_offsets[x + 1] - ch.up_offsets[x]) + (g_offsets[x + 1] - g_offsets[x]);
                    const double b = ws.backward_distance(x);
                    if (b < INF) best = std::min(best, b + d);
                    for (uint32_t k = ch.up_offsets[x]; k < ch.up_offsets[x + 1]; ++k) {
                        const uint32_t y = ch.up_targets[k];
                        if (!overlay_blocked(x, y, ch.up_middle[k], up_pieces, k))
                            relax_forward(x, y, d + ch.up_weights[k]);
                    }
                    for (uint32_t k = g_offsets[x]; k < g_offsets[x + 1]; ++k) {
                        const uint32_t y = g_targets[k];
                        if (!edge_blocked(x, y)) relax_forward(x, y, d + g_weights[k]);
                    }
                }
            }
        }
        if (backward_active) {
            if (backward_heap.empty()) {
                backward_active = false;
            } else {
                const QuadHeap::Entry e = backward_heap.pop();
                const uint32_t x = e.node;
                const double d = e.key;
                if (d > best) {
                    backward_active = false;
                } else if (!(d > ws.backward_distance(x))) {
                    work_ += 1 + (ch.down_offsets[x + 1] - ch.down_offsets[x]) + (in_offsets[x + 1] - in_offsets[x]);
                    const double f = ws.forward_distance(x);
                    if (f < INF) best = std::min(best, f + d);
                    for (uint32_t k = ch.down_offsets[x]; k < ch.down_offsets[x + 1]; ++k) {
                        const uint32_t y = ch.down_targets[k];
                        if (!overlay_blocked(y, x, ch.down_middle[k], down_pieces, k))
                            relax_backward(x, y, d + ch.down_weights[k]);
                    }
                    for (uint32_t k = in_offsets[x]; k < in_offsets[x + 1]; ++k) {
                        const uint32_t y = in_sources[k];
                        if (!edge_blocked(y, x)) relax_backward(x, y, d + in_weights[k]);
                    }
                }
            }
        }
    }
    return best;
}

}  // namespace nubrix
