#include "core/ch/contraction_assembly.h"

#include <algorithm>

#include "core/csr_build.h"
#include "core/pair_key.h"

namespace nubrix {

namespace {

// One overlay from the working lists: the arcs i -> neighbour of lists[i] that lead
// up in rank, stored at i (the out-lists give the upward overlay, the in-lists the
// downward one). They arrive grouped by i; the counting sort keeps their order.
void build_overlay(const std::vector<std::vector<WorkingArc>>& lists, const std::vector<uint32_t>& rank,
                   std::size_t arcs, std::vector<uint32_t>& offsets, std::vector<uint32_t>& targets,
                   std::vector<double>& weights, std::vector<uint32_t>& middles) {
    const auto n = static_cast<uint32_t>(lists.size());
    std::vector<OverlayEdge> edges;
    edges.reserve(arcs);
    for (uint32_t i = 0; i < n; ++i)
        for (const WorkingArc& a : lists[i])
            if (rank[i] < rank[a.neighbor]) edges.push_back(OverlayEdge{i, a.neighbor, a.weight, a.middle});
    CsrPlacement csr(n);
    for (const OverlayEdge& e : edges) csr.count(e.source);
    csr.start_placing();
    targets.resize(edges.size());
    weights.resize(edges.size());
    middles.resize(edges.size());
    for (const OverlayEdge& e : edges) {
        const uint32_t p = csr.place(e.source);
        targets[p] = e.target;
        weights[p] = e.weight;
        middles[p] = e.middle;
    }
    offsets = csr.finish();
}

}  // namespace

ContractionResult assemble_contraction_result(const ContractionState& state, uint32_t n,
                                              const std::vector<uint32_t>& level,
                                              const std::vector<uint32_t>& order) {
    ContractionResult r;
    r.num_nodes = n;
    r.rank = level;
    r.order = order;
    const std::vector<uint32_t>& rank = r.rank;

    std::size_t out_total = 0;
    std::size_t in_total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        out_total += state.out_arcs[i].size();
        in_total += state.in_arcs[i].size();
    }

    build_overlay(state.out_arcs, rank, out_total, r.up_offsets, r.up_targets, r.up_weights, r.up_middle);
    build_overlay(state.in_arcs, rank, in_total, r.down_offsets, r.down_targets, r.down_weights, r.down_middle);

    // The lightest arc per ordered pair, the first in list order among equal
    // weights. All arcs i -> j sit in one frozen list, in creation order: in
    // out_arcs[i] when i was contracted first (or i == j), in in_arcs[j] otherwise.
    r.middle_map.reserve(out_total + in_total);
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
            r.middle_map.insert(pair_key(i, a.neighbor), a.middle);
    }
    std::fill(seen_at.begin(), seen_at.end(), INVALID_NODE);
    for (uint32_t i = 0; i < n; ++i) {
        collect(i, state.in_arcs[i], true);
        for (const WorkingArc& a : lightest)
            r.middle_map.insert(pair_key(a.neighbor, i), a.middle);
    }
    return r;
}

}  // namespace nubrix
