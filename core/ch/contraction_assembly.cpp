#include "core/ch/contraction_assembly.h"

#include <algorithm>

#include "core/csr_build.h"
#include "core/pair_key.h"

namespace nubrix {

namespace {

// One overlay from the working lists: the arcs i -> neighbour of lists[i] that lead
// up in rank, stored at i (the out-lists give the upward overlay, the in-lists the
// downward one), in list order, followed by the set-aside edges owned by i (the
// tail for the upward overlay, the head for the downward one) that lead up from
// it, in set-aside order. The lists are grouped by i already, so one pass counts
// and one pass places.
void build_overlay(const std::vector<std::vector<WorkingArc>>& lists, const std::vector<OverlayEdge>& set_aside,
                   bool upward, const std::vector<uint32_t>& rank, std::vector<uint32_t>& offsets,
                   std::vector<uint32_t>& targets, std::vector<double>& weights, std::vector<uint32_t>& middles) {
    const auto n = static_cast<uint32_t>(lists.size());
    const auto owner = [upward](const OverlayEdge& e) { return upward ? e.source : e.target; };
    const auto other = [upward](const OverlayEdge& e) { return upward ? e.target : e.source; };
    // The set-aside edges that lead up, grouped by owner (none on most graphs).
    std::vector<uint32_t> aside_start;
    std::vector<uint32_t> aside;
    if (!set_aside.empty()) {
        aside_start.assign(static_cast<std::size_t>(n) + 1, 0);
        for (const OverlayEdge& e : set_aside)
            if (rank[owner(e)] < rank[other(e)]) ++aside_start[owner(e) + 1];
        for (uint32_t i = 0; i < n; ++i) aside_start[i + 1] += aside_start[i];
        aside.resize(aside_start.back());
        std::vector<uint32_t> cursor(aside_start.begin(), aside_start.end() - 1);
        for (std::size_t k = 0; k < set_aside.size(); ++k)
            if (rank[owner(set_aside[k])] < rank[other(set_aside[k])])
                aside[cursor[owner(set_aside[k])]++] = static_cast<uint32_t>(k);
    }
    const auto aside_count = [&](uint32_t i) { return aside_start.empty() ? 0 : aside_start[i + 1] - aside_start[i]; };
    offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t up = aside_count(i);
        for (const WorkingArc& a : lists[i]) up += rank[i] < rank[a.neighbor];
        offsets[i + 1] = offsets[i] + up;
    }
    targets.resize(offsets.back());
    weights.resize(offsets.back());
    middles.resize(offsets.back());
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t p = offsets[i];
        for (const WorkingArc& a : lists[i]) {
            if (!(rank[i] < rank[a.neighbor])) continue;
            targets[p] = a.neighbor;
            weights[p] = a.weight;
            middles[p++] = a.middle;
        }
        if (aside_count(i) == 0) continue;
        for (uint32_t k = aside_start[i]; k < aside_start[i + 1]; ++k) {
            const OverlayEdge& e = set_aside[aside[k]];
            targets[p] = other(e);
            weights[p] = e.weight;
            middles[p++] = e.middle;
        }
    }
}

// The record's middle_map: per ordered pair, the lightest arc, the first in list
// order among equal weights. All arcs i -> j sit in one frozen list, in creation
// order: in out_arcs[i] when i was contracted first (or i == j), in in_arcs[j]
// otherwise. Arcs that lead down in rank from their list's owner are dead arcs
// to nodes contracted earlier. A set-aside edge is never lighter than the arc that
// stands for its pair, so it changes no entry.
void fill_middle_map(const ContractionState& state, uint32_t n, const std::vector<uint32_t>& rank,
                     FlatHashMap<uint32_t>& middle_map) {
    // At most one entry per arc that leads up in rank or is a self loop.
    std::size_t entries = 0;
    for (uint32_t i = 0; i < n; ++i) {
        for (const WorkingArc& a : state.out_arcs[i]) entries += rank[i] <= rank[a.neighbor];
        for (const WorkingArc& a : state.in_arcs[i]) entries += rank[i] < rank[a.neighbor];
    }
    middle_map.reserve(entries);
    std::vector<uint32_t> seen_at(n, INVALID_NODE);  // list owner that last saw a neighbour
    std::vector<uint32_t> slot(n, 0);
    std::vector<WorkingArc> lightest;
    auto collect = [&](uint32_t owner, const std::vector<WorkingArc>& arcs, bool strictly_higher) {
        lightest.clear();
        for (const WorkingArc& a : arcs) {
            const uint32_t j = a.neighbor;
            if (strictly_higher ? rank[j] <= rank[owner] : rank[j] < rank[owner]) continue;
            if (seen_at[j] != owner) {
                seen_at[j] = owner;
                slot[j] = static_cast<uint32_t>(lightest.size());
                lightest.push_back(a);
            } else if (a.weight < lightest[slot[j]].weight) {
                lightest[slot[j]] = a;
            }
        }
    };
    for (uint32_t i = 0; i < n; ++i) {
        collect(i, state.out_arcs[i], false);
        for (const WorkingArc& a : lightest)
            middle_map.insert(pair_key(i, a.neighbor), a.middle);
    }
    std::fill(seen_at.begin(), seen_at.end(), INVALID_NODE);
    for (uint32_t i = 0; i < n; ++i) {
        collect(i, state.in_arcs[i], true);
        for (const WorkingArc& a : lightest)
            middle_map.insert(pair_key(a.neighbor, i), a.middle);
    }
}

}  // namespace

ContractionResult assemble_contraction_result(const ContractionState& state, uint32_t n,
                                              const std::vector<uint32_t>& level,
                                              const std::vector<uint32_t>& order, const AssemblyTasks& run_tasks) {
    ContractionResult r;
    r.num_nodes = n;
    r.rank = level;
    r.order = order;
    const std::vector<uint32_t>& rank = r.rank;
    // The two overlays and the middle map fill separate fields.
    const auto task = [&](std::size_t t) {
        if (t == 0)
            build_overlay(state.out_arcs, state.set_aside, true, rank, r.up_offsets, r.up_targets, r.up_weights,
                          r.up_middle);
        else if (t == 1)
            build_overlay(state.in_arcs, state.set_aside, false, rank, r.down_offsets, r.down_targets, r.down_weights,
                          r.down_middle);
        else fill_middle_map(state, n, rank, r.middle_map);
    };
    if (run_tasks) {
        run_tasks(3, task);
    } else {
        for (std::size_t t = 0; t < 3; ++t) task(t);
    }
    return r;
}

}  // namespace nubrix
