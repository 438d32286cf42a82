#include "core/ch/contraction_state.h"

#include <algorithm>
#include <utility>

#include "core/freed_memory.h"

namespace nubrix {

namespace {

// The parallel edges of one node's out-list, pair by pair: which pairs are
// crowded (more than kMaxParallelArcs edges) and their lightest edge (the first
// among equal weights). Its arrays are allocated on first use, by a node with
// more out-edges than the limit, so graphs without such nodes never pay for them.
class PairCounter {
public:
    explicit PairCounter(uint32_t n) : n_(n) {}

    // Counts the out-edges [begin, end) of one node by target; whether any pair
    // is crowded.
    bool count(uint32_t begin, uint32_t end, const std::vector<uint32_t>& targets, const std::vector<double>& weights) {
        if (end - begin <= ContractionState::kMaxParallelArcs) return false;
        if (stamp_.empty()) {
            stamp_.assign(n_, 0);
            edges_.assign(n_, 0);
            lightest_.assign(n_, 0);
            placed_.assign(n_, 0);
        }
        ++generation_;  // fewer counts than edges: never wraps
        bool crowded = false;
        for (uint32_t e = begin; e < end; ++e) {
            const uint32_t t = targets[e];
            if (stamp_[t] != generation_) {
                stamp_[t] = generation_;
                edges_[t] = 0;
                lightest_[t] = e;
            } else if (weights[e] < weights[lightest_[t]]) {
                lightest_[t] = e;
            }
            // Saturates one past the limit.
            if (edges_[t] <= ContractionState::kMaxParallelArcs)
                crowded = ++edges_[t] > ContractionState::kMaxParallelArcs || crowded;
        }
        return crowded;
    }
    // For the node last counted:
    bool crowded(uint32_t t) const { return edges_[t] > ContractionState::kMaxParallelArcs; }
    uint32_t lightest(uint32_t t) const { return lightest_[t]; }
    // True the first time a crowded pair is asked, until forget().
    bool place(uint32_t t) { return placed_[t] == 0 ? (placed_[t] = 1, true) : false; }
    void forget(uint32_t t) { placed_[t] = 0; }

private:
    uint32_t n_;
    uint32_t generation_ = 0;
    std::vector<uint32_t> stamp_;  // generation of the count an entry belongs to
    std::vector<uint32_t> edges_;
    std::vector<uint32_t> lightest_;
    std::vector<uint8_t> placed_;
};

// Nodes plus edges from which a crew fills the working lists (below, the fill
// takes some microseconds either way), and the ranges of heads (and pieces of
// tails) it fills them by: each in-range's task reads the whole edge array, so
// a few more ranges than threads.
constexpr uint64_t kTeamFillWork = uint64_t{1} << 12;
constexpr std::size_t kHeadRanges = 16;

}  // namespace

ContractionState::ContractionState(const ArrayGraph& graph, const TaskRunner& run_tasks)
    : node_count(graph.node_count()), contracted(node_count, 0), dead_out(node_count, 0), dead_in(node_count, 0) {
    const auto& offsets = graph.offsets();
    const auto& targets = graph.targets();
    const auto& weights = graph.weights();
    // With a crew, the in-lists are counted and filled by ranges of heads: each
    // range's task reads every edge in CSR order and takes those into its range,
    // so every in-list gets its arcs in the order of the loop on one thread.
    const bool team = run_tasks && uint64_t{node_count} + targets.size() >= kTeamFillWork;
    const std::size_t head_ranges = team ? kHeadRanges : 1;
    const auto range_begin = [&](std::size_t r) { return static_cast<uint32_t>(uint64_t{node_count} * r / head_ranges); };
    // The room of each list: its node's edges, less those of crowded pairs that
    // wait in set_aside.
    PairCounter pairs(node_count);
    std::vector<uint32_t> out_room(node_count);
    std::vector<uint32_t> in_room(node_count, 0);
    if (team) {
        std::vector<uint8_t> positive(head_ranges, 1);
        run_tasks(head_ranges, [&](std::size_t r) {
            const uint32_t lo = range_begin(r);
            const uint32_t hi = range_begin(r + 1);
            for (uint32_t t : targets)
                if (t >= lo && t < hi) ++in_room[t];
            // The weights' check, cut into the same number of pieces.
            const std::size_t m = weights.size();
            bool all = true;
            for (std::size_t e = m * r / head_ranges; e < m * (r + 1) / head_ranges; ++e) all = all && weights[e] > 0.0;
            positive[r] = all ? 1 : 0;
        });
        for (uint8_t p : positive) positive_weights = positive_weights && p != 0;
    } else {
        for (uint32_t t : targets) ++in_room[t];
        for (double w : weights) positive_weights = positive_weights && w > 0.0;
    }
    std::vector<uint8_t> has_crowded_pair;
    uint64_t set_aside_count = 0;
    for (uint32_t i = 0; i < node_count; ++i) {
        out_room[i] = offsets[i + 1] - offsets[i];
        if (!pairs.count(offsets[i], offsets[i + 1], targets, weights)) continue;
        if (has_crowded_pair.empty()) has_crowded_pair.assign(node_count, 0);
        has_crowded_pair[i] = 1;
        uint32_t kept = 0;
        for (uint32_t e = offsets[i]; e < offsets[i + 1]; ++e) {
            const uint32_t t = targets[e];
            if (!pairs.crowded(t) || pairs.place(t)) {
                ++kept;
            } else {
                --in_room[t];
                ++set_aside_count;
            }
        }
        for (uint32_t e = offsets[i]; e < offsets[i + 1]; ++e) pairs.forget(targets[e]);
        out_room[i] = kept;
    }
    if (node_count > 0) {
        const uint64_t arcs = targets.size() - set_aside_count;
        const uint64_t four_times_average = 8 * arcs / node_count;
        const uint64_t threshold = std::max<uint64_t>(32, four_times_average);
        dense_live_arcs = static_cast<uint32_t>(std::min<uint64_t>(threshold, 0xFFFFFFFFu));
    }
    out_arcs = ArcLists(node_count, out_room);
    in_arcs = ArcLists(node_count, in_room);
    std::vector<uint32_t>().swap(out_room);
    std::vector<uint32_t>().swap(in_room);
    set_aside.reserve(static_cast<std::size_t>(set_aside_count));
    if (team && has_crowded_pair.empty()) {
        // Every edge enters as it is: the out-lists by pieces of the tails, the
        // in-lists by ranges of the heads (lists of different nodes may be filled
        // at once).
        run_tasks(head_ranges, [&](std::size_t r) {
            for (uint32_t i = range_begin(r); i < range_begin(r + 1); ++i)
                for (uint32_t e = offsets[i]; e < offsets[i + 1]; ++e)
                    out_arcs.push_back(i, WorkingArc{weights[e], targets[e], INVALID_NODE});
        });
        run_tasks(head_ranges, [&](std::size_t r) {
            const uint32_t lo = range_begin(r);
            const uint32_t hi = range_begin(r + 1);
            for (uint32_t i = 0; i < node_count; ++i)
                for (uint32_t e = offsets[i]; e < offsets[i + 1]; ++e)
                    if (targets[e] >= lo && targets[e] < hi)
                        in_arcs.push_back(targets[e], WorkingArc{weights[e], i, INVALID_NODE});
        });
        room_at_release = out_arcs.allocated_arcs() + in_arcs.allocated_arcs();
        release_step = std::max<uint64_t>((uint64_t{16} << 20) / sizeof(WorkingArc), room_at_release / 8);
        return;
    }
    for (uint32_t i = 0; i < node_count; ++i) {
        if (!has_crowded_pair.empty() && has_crowded_pair[i] != 0) {
            pairs.count(offsets[i], offsets[i + 1], targets, weights);
            for (uint32_t e = offsets[i]; e < offsets[i + 1]; ++e) {
                const uint32_t t = targets[e];
                if (!pairs.crowded(t)) {
                    out_arcs.push_back(i, WorkingArc{weights[e], t, INVALID_NODE});
                    in_arcs.push_back(t, WorkingArc{weights[e], i, INVALID_NODE});
                } else if (pairs.place(t)) {
                    const double w = weights[pairs.lightest(t)];
                    out_arcs.push_back(i, WorkingArc{w, t, INVALID_NODE});
                    in_arcs.push_back(t, WorkingArc{w, i, INVALID_NODE});
                }
                if (pairs.crowded(t) && e != pairs.lightest(t))
                    set_aside.push_back(OverlayEdge{i, t, weights[e], INVALID_NODE});
            }
            for (uint32_t e = offsets[i]; e < offsets[i + 1]; ++e) pairs.forget(targets[e]);
            continue;
        }
        for (uint32_t e = offsets[i]; e < offsets[i + 1]; ++e) {
            out_arcs.push_back(i, WorkingArc{weights[e], targets[e], INVALID_NODE});
            in_arcs.push_back(targets[e], WorkingArc{weights[e], i, INVALID_NODE});
        }
    }
    room_at_release = out_arcs.allocated_arcs() + in_arcs.allocated_arcs();
    release_step = std::max<uint64_t>((uint64_t{16} << 20) / sizeof(WorkingArc), room_at_release / 8);
}

uint32_t live_arc_count(const ContractionState& state, uint32_t v) {
    const uint8_t* contracted = state.contracted.data();
    uint32_t count = 0;
    for (const WorkingArc& a : state.out_arcs[v]) count += contracted[a.neighbor] == 0;
    for (const WorkingArc& a : state.in_arcs[v]) count += contracted[a.neighbor] == 0;
    return count;
}

ShortcutEffect place_shortcut(ArcLists& out, uint32_t u, uint32_t w, double weight, uint32_t middle) {
    for (WorkingArc& arc : out[u]) {
        if (arc.neighbor != w) continue;
        if (!(arc.weight > weight)) return ShortcutEffect::kNothing;
        arc.weight = weight;
        arc.middle = middle;
        return ShortcutEffect::kLowered;
    }
    out.push_back(u, WorkingArc{weight, w, middle});
    return ShortcutEffect::kAppended;
}

void mirror_shortcut(ArcLists& in, uint32_t w, uint32_t u, double weight, uint32_t middle, ShortcutEffect effect) {
    if (effect == ShortcutEffect::kAppended) {
        in.push_back(w, WorkingArc{weight, u, middle});
        return;
    }
    if (effect != ShortcutEffect::kLowered) return;
    for (WorkingArc& back : in[w]) {
        if (back.neighbor == u) {
            back.weight = weight;
            back.middle = middle;
            return;
        }
    }
}

bool insert_shortcut(ContractionState& state, uint32_t u, uint32_t w, double weight, uint32_t middle) {
    const ShortcutEffect effect = place_shortcut(state.out_arcs, u, w, weight, middle);
    mirror_shortcut(state.in_arcs, w, u, weight, middle, effect);
    return effect != ShortcutEffect::kNothing;
}

void update_neighbors(const ContractionState& state, uint32_t v, std::vector<uint32_t>& contracted_neighbors,
                      std::vector<uint32_t>& level) {
    const uint32_t raised = level[v] + 1;  // unsigned arithmetic, as the level is
    auto touch = [&](uint32_t x) {
        if (state.contracted[x] != 0) return;
        ++contracted_neighbors[x];
        level[x] = std::max(level[x], raised);
    };
    for (const WorkingArc& a : state.out_arcs[v]) touch(a.neighbor);
    for (const WorkingArc& a : state.in_arcs[v]) touch(a.neighbor);
}

void release_lists(ContractionState& state, uint32_t v) {
    state.out_arcs.release(v);
    state.in_arcs.release(v);
}

void tidy_lists(ContractionState& state, const TaskRunner& run) {
    if (state.out_arcs.compaction_due()) state.out_arcs.compact(run);
    if (state.in_arcs.compaction_due()) state.in_arcs.compact(run);
    const uint64_t room = state.out_arcs.allocated_arcs() + state.in_arcs.allocated_arcs();
    if (room > state.room_at_release) state.room_at_release = room;
    if (state.room_at_release - room < state.release_step) return;
    release_freed_memory();
    state.room_at_release = room;
}

std::vector<OverlayEdge> release_state(ContractionState& state) {
    state.out_arcs.clear();
    state.in_arcs.clear();
    std::vector<uint8_t>().swap(state.contracted);
    std::vector<uint32_t>().swap(state.dead_out);
    std::vector<uint32_t>().swap(state.dead_in);
    return std::move(state.set_aside);
}

void drop_arcs_to(ContractionState& state, uint32_t v) {
    constexpr std::size_t kShortList = 32;
    const auto drop_dead = [&state](ArcLists& lists, uint32_t x, uint32_t& dead) {
        const std::size_t size = lists[x].size();
        if (dead == 0 || (size > kShortList && std::size_t{dead} * 4 <= size)) return;
        lists.keep_if(x, [&state](const WorkingArc& a) { return state.contracted[a.neighbor] == 0; });
        dead = 0;
    };
    // An arc v -> x sits in in_arcs[x] as well, an arc x -> v in out_arcs[x].
    for (const WorkingArc& a : state.out_arcs[v]) {
        const uint32_t x = a.neighbor;
        if (state.contracted[x] != 0) continue;
        ++state.dead_in[x];
        drop_dead(state.in_arcs, x, state.dead_in[x]);
    }
    for (const WorkingArc& a : state.in_arcs[v]) {
        const uint32_t x = a.neighbor;
        if (state.contracted[x] != 0) continue;
        ++state.dead_out[x];
        drop_dead(state.out_arcs, x, state.dead_out[x]);
    }
}

}  // namespace nubrix
