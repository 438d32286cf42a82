#include "core/ch/contraction_state.h"

#include <algorithm>

namespace nubrix {

ContractionState::ContractionState(const ArrayGraph& graph)
    : node_count(graph.node_count()), out_arcs(node_count), in_arcs(node_count), contracted(node_count, 0),
      visit_mark(node_count, INVALID_NODE) {
    const auto& offsets = graph.offsets();
    const auto& targets = graph.targets();
    const auto& weights = graph.weights();
    // Size the incoming lists first so they are allocated once.
    std::vector<uint32_t> in_degree(node_count, 0);
    for (uint32_t t : targets) ++in_degree[t];
    for (double w : weights) positive_weights = positive_weights && w > 0.0;
    if (node_count > 0) {
        const uint64_t four_times_average = 8 * static_cast<uint64_t>(targets.size()) / node_count;
        const uint64_t threshold = std::max<uint64_t>(32, four_times_average);
        dense_live_arcs = static_cast<uint32_t>(std::min<uint64_t>(threshold, 0xFFFFFFFFu));
    }
    for (uint32_t i = 0; i < node_count; ++i) {
        out_arcs[i].reserve(offsets[i + 1] - offsets[i]);
        in_arcs[i].reserve(in_degree[i]);
    }
    for (uint32_t i = 0; i < node_count; ++i) {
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
    auto drop = [v](std::vector<WorkingArc>& arcs) {
        arcs.erase(std::remove_if(arcs.begin(), arcs.end(), [v](const WorkingArc& a) { return a.neighbor == v; }),
                   arcs.end());
    };
    auto visit = [&](uint32_t x) {
        if (state.contracted[x] != 0 || state.visit_mark[x] == v) return;
        state.visit_mark[x] = v;
        drop(state.out_arcs[x]);
        drop(state.in_arcs[x]);
    };
    for (const WorkingArc& a : state.out_arcs[v]) visit(a.neighbor);
    for (const WorkingArc& a : state.in_arcs[v]) visit(a.neighbor);
}

}  // namespace nubrix
