#include "core/ch/contraction_state.h"

#include <algorithm>
#include <utility>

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

}  // namespace

ContractionState::ContractionState(const ArrayGraph& graph)
    : node_count(graph.node_count()), out_arcs(node_count), in_arcs(node_count), contracted(node_count, 0),
      dead_out(node_count, 0), dead_in(node_count, 0) {
    const auto& offsets = graph.offsets();
    const auto& targets = graph.targets();
    const auto& weights = graph.weights();
    // The nodes with a crowded pair, and for each its arcs in the lists.
    PairCounter pairs(node_count);
    std::vector<std::pair<uint32_t, uint32_t>> crowded_nodes;
    // Size the incoming lists first so they are allocated once.
    std::vector<uint32_t> in_degree(node_count, 0);
    for (uint32_t t : targets) ++in_degree[t];
    for (double w : weights) positive_weights = positive_weights && w > 0.0;
    uint64_t set_aside_count = 0;
    for (uint32_t i = 0; i < node_count; ++i) {
        if (!pairs.count(offsets[i], offsets[i + 1], targets, weights)) continue;
        uint32_t kept = 0;
        for (uint32_t e = offsets[i]; e < offsets[i + 1]; ++e) {
            const uint32_t t = targets[e];
            if (!pairs.crowded(t) || pairs.place(t)) {
                ++kept;
            } else {
                --in_degree[t];
                ++set_aside_count;
            }
        }
        for (uint32_t e = offsets[i]; e < offsets[i + 1]; ++e) pairs.forget(targets[e]);
        crowded_nodes.emplace_back(i, kept);
    }
    if (node_count > 0) {
        const uint64_t arcs = targets.size() - set_aside_count;
        const uint64_t four_times_average = 8 * arcs / node_count;
        const uint64_t threshold = std::max<uint64_t>(32, four_times_average);
        dense_live_arcs = static_cast<uint32_t>(std::min<uint64_t>(threshold, 0xFFFFFFFFu));
    }
    std::size_t next_crowded = 0;
    for (uint32_t i = 0; i < node_count; ++i) {
        const bool crowded = next_crowded < crowded_nodes.size() && crowded_nodes[next_crowded].first == i;
        out_arcs[i].reserve(crowded ? crowded_nodes[next_crowded++].second : offsets[i + 1] - offsets[i]);
        in_arcs[i].reserve(in_degree[i]);
    }
    set_aside.reserve(static_cast<std::size_t>(set_aside_count));
    next_crowded = 0;
    for (uint32_t i = 0; i < node_count; ++i) {
        if (next_crowded < crowded_nodes.size() && crowded_nodes[next_crowded].first == i) {
            ++next_crowded;
            pairs.count(offsets[i], offsets[i + 1], targets, weights);
            for (uint32_t e = offsets[i]; e < offsets[i + 1]; ++e) {
                const uint32_t t = targets[e];
                if (!pairs.crowded(t)) {
                    out_arcs[i].push_back(WorkingArc{weights[e], t, INVALID_NODE});
                    in_arcs[t].push_back(WorkingArc{weights[e], i, INVALID_NODE});
                } else if (pairs.place(t)) {
                    const double w = weights[pairs.lightest(t)];
                    out_arcs[i].push_back(WorkingArc{w, t, INVALID_NODE});
                    in_arcs[t].push_back(WorkingArc{w, i, INVALID_NODE});
                }
                if (pairs.crowded(t) && e != pairs.lightest(t))
                    set_aside.push_back(OverlayEdge{i, t, weights[e], INVALID_NODE});
            }
            for (uint32_t e = offsets[i]; e < offsets[i + 1]; ++e) pairs.forget(targets[e]);
            continue;
        }
        for (uint32_t e = offsets[i]; e < offsets[i + 1]; ++e) {
            out_arcs[i].push_back(WorkingArc{weights[e], targets[e], INVALID_NODE});
            in_arcs[targets[e]].push_back(WorkingArc{weights[e], i, INVALID_NODE});
        }
    }
}

uint32_t live_arc_count(const ContractionState& state, uint32_t v) {
    const uint8_t* contracted = state.contracted.data();
    uint32_t count = 0;
    for (const WorkingArc& a : state.out_arcs[v]) count += contracted[a.neighbor] == 0;
    for (const WorkingArc& a : state.in_arcs[v]) count += contracted[a.neighbor] == 0;
    return count;
}

ShortcutEffect place_shortcut(std::vector<WorkingArc>& out, uint32_t w, double weight, uint32_t middle) {
    for (WorkingArc& arc : out) {
        if (arc.neighbor != w) continue;
        if (!(arc.weight > weight)) return ShortcutEffect::kNothing;
        arc.weight = weight;
        arc.middle = middle;
        return ShortcutEffect::kLowered;
    }
    out.push_back(WorkingArc{weight, w, middle});
    return ShortcutEffect::kAppended;
}

void mirror_shortcut(std::vector<WorkingArc>& in, uint32_t u, double weight, uint32_t middle, ShortcutEffect effect) {
    if (effect == ShortcutEffect::kAppended) {
        in.push_back(WorkingArc{weight, u, middle});
        return;
    }
    if (effect != ShortcutEffect::kLowered) return;
    for (WorkingArc& back : in) {
        if (back.neighbor == u) {
            back.weight = weight;
            back.middle = middle;
            return;
        }
    }
}

bool insert_shortcut(ContractionState& state, uint32_t u, uint32_t w, double weight, uint32_t middle) {
    const ShortcutEffect effect = place_shortcut(state.out_arcs[u], w, weight, middle);
    mirror_shortcut(state.in_arcs[w], u, weight, middle, effect);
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

void drop_arcs_to(ContractionState& state, uint32_t v) {
    constexpr std::size_t kShortList = 32;
    const auto drop_dead = [&state](std::vector<WorkingArc>& arcs, uint32_t& dead) {
        if (dead == 0 || (arcs.size() > kShortList && std::size_t{dead} * 4 <= arcs.size())) return;
        arcs.erase(std::remove_if(arcs.begin(), arcs.end(),
                                  [&state](const WorkingArc& a) { return state.contracted[a.neighbor] != 0; }),
                   arcs.end());
        dead = 0;
    };
    // An arc v -> x sits in in_arcs[x] as well, an arc x -> v in out_arcs[x].
    for (const WorkingArc& a : state.out_arcs[v]) {
        const uint32_t x = a.neighbor;
        if (state.contracted[x] != 0) continue;
        ++state.dead_in[x];
        drop_dead(state.in_arcs[x], state.dead_in[x]);
    }
    for (const WorkingArc& a : state.in_arcs[v]) {
        const uint32_t x = a.neighbor;
        if (state.contracted[x] != 0) continue;
        ++state.dead_out[x];
        drop_dead(state.out_arcs[x], state.dead_out[x]);
    }
}

}  // namespace nubrix
