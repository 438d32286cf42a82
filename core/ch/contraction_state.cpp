#include "core/ch/contraction_state.h"

#include <algorithm>

namespace nubrix {

ContractionState::ContractionState(const ArrayGraph& graph)
    : node_count(graph.node_count()), out_arcs(node_count), in_arcs(node_count), contracted(node_count, 0),
      dead_out(node_count, 0), dead_in(node_count, 0) {
    const auto& offsets = graph.offsets();
    const auto& targets = graph.targets();
    const auto& weights = graph.weights();
    for (double w : weights) positive_weights = positive_weights && w > 0.0;

    // Per target of node i (valid where stamp holds i + 1): the pair's edge
    // count, its lightest edge (the first among equal weights), and whether its
    // arc is in the list yet.
    std::vector<uint32_t> stamp(node_count, 0);
    std::vector<uint32_t> pair_edges(node_count, 0);
    std::vector<uint32_t> lightest(node_count, 0);
    std::vector<uint8_t> placed(node_count, 0);
    std::vector<uint32_t> in_degree(node_count, 0);
    uint64_t kept_arcs = 0;
    for (uint32_t i = 0; i < node_count; ++i) {
        const uint32_t begin = offsets[i];
        const uint32_t end = offsets[i + 1];
        bool crowded = false;
        for (uint32_t e = begin; e < end; ++e) {
            const uint32_t t = targets[e];
            if (stamp[t] != i + 1) {
                stamp[t] = i + 1;
                pair_edges[t] = 0;
                lightest[t] = e;
            } else if (weights[e] < weights[lightest[t]]) {
                lightest[t] = e;
            }
            if (pair_edges[t] <= kMaxParallelArcs) crowded = ++pair_edges[t] > kMaxParallelArcs || crowded;
        }
        std::vector<WorkingArc>& out = out_arcs[i];
        out.reserve(end - begin);
        for (uint32_t e = begin; e < end; ++e) {
            const uint32_t t = targets[e];
            if (!crowded || pair_edges[t] <= kMaxParallelArcs) {
                out.push_back(WorkingArc{weights[e], t, INVALID_NODE});
            } else if (placed[t] == 0) {
                placed[t] = 1;
                out.push_back(WorkingArc{weights[lightest[t]], t, INVALID_NODE});
            } else {
                continue;
            }
            ++in_degree[t];
        }
        if (!crowded) continue;
        for (uint32_t e = begin; e < end; ++e) {
            const uint32_t t = targets[e];
            placed[t] = 0;
            if (pair_edges[t] > kMaxParallelArcs && e != lightest[t])
                set_aside.push_back(OverlayEdge{i, t, weights[e], INVALID_NODE});
        }
        out.shrink_to_fit();
    }
    for (uint32_t i = 0; i < node_count; ++i) kept_arcs += out_arcs[i].size();
    if (node_count > 0) {
        const uint64_t four_times_average = 8 * kept_arcs / node_count;
        const uint64_t threshold = std::max<uint64_t>(32, four_times_average);
        dense_live_arcs = static_cast<uint32_t>(std::min<uint64_t>(threshold, 0xFFFFFFFFu));
    }
    // The incoming lists, sized first so that they are allocated once: by
    // ascending tail and, for one tail, in out-list order.
    for (uint32_t i = 0; i < node_count; ++i) in_arcs[i].reserve(in_degree[i]);
    for (uint32_t i = 0; i < node_count; ++i)
        for (const WorkingArc& a : out_arcs[i]) in_arcs[a.neighbor].push_back(WorkingArc{a.weight, i, INVALID_NODE});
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
