#include "core/contraction_state.h"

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

bool witness_search(const ContractionState& state, WitnessWorkspace& ws, uint32_t u, uint32_t w,
                    double max_distance, uint32_t excluded, uint32_t settle_limit) {
    double* dist = ws.dist.data();
    const uint8_t* contracted = state.contracted.data();
    ws.heap.push(0.0, u);
    dist[u] = 0.0;
    ws.touched.push_back(u);
    uint32_t settled = 0;
    bool found = false;
    while (!ws.heap.empty()) {
        if (settled >= settle_limit) break;
        const HeapPair top = ws.heap.pop();
        const double d = top.key;
        const uint32_t x = top.node;
        if (d > dist[x]) continue;  // stale
        if (d > max_distance) break;
        if (x == w) {
            found = true;
            break;
        }
        ++settled;
        for (const WorkingArc& arc : state.out_arcs[x]) {
            const uint32_t y = arc.neighbor;
            if (y == excluded || contracted[y] != 0) continue;
            const double nd = d + arc.weight;
            if (dist[y] > nd && nd <= max_distance) {
                if (dist[y] == INF) ws.touched.push_back(y);
                dist[y] = nd;
                ws.heap.push(nd, y);
            }
        }
    }
    ws.heap.clear();
    for (uint32_t x : ws.touched) dist[x] = INF;
    ws.touched.clear();
    return found;
}

namespace {

// How a shared search ended: `frontier` is the smallest key left unsettled (INF
// when every node within the bound was settled); every unsettled node is at least
// that far from the source.
struct SharedSearchEnd {
    double frontier = INF;
    bool by_limit = false;
};

// One search from u for the targets listed in `members` (indices into targets),
// with the pruning bound `bound`. It performs exactly the heap operations of
// witness_search(u, w, bound, ...) for any member w up to the moment that search
// would pop w, because both push, pop and stop by the same rules; it just does
// not stop at the targets. It stops once every member is settled and the band of
// the farthest one is complete. Leaves dist, settled_at and settled filled for
// the caller; release_shared_search clears them.
SharedSearchEnd shared_search(const ContractionState& state, WitnessWorkspace& ws, uint32_t u, double bound,
                              const std::vector<WitnessTarget>& targets, const std::vector<uint32_t>& members,
                              uint32_t excluded, uint32_t settle_limit) {
    double* dist = ws.dist.data();
    uint32_t* settled_at = ws.settled_at.data();
    uint32_t* target_count = ws.target_count.data();
    const uint8_t* contracted = state.contracted.data();
    for (uint32_t k : members) ++target_count[targets[k].node];
    std::size_t members_left = members.size();
    double farthest_member = 0.0;

    SharedSearchEnd end;
    ws.heap.push(0.0, u);
    dist[u] = 0.0;
    ws.touched.push_back(u);
    while (!ws.heap.empty()) {
        if (ws.settled.size() >= settle_limit) {
            end.by_limit = true;
            break;
        }
        const HeapPair top = ws.heap.pop();
        const double d = top.key;
        const uint32_t x = top.node;
        if (d > dist[x]) continue;
        if (d > bound || (members_left == 0 && d > farthest_member)) {
            end.frontier = d;
            break;
        }
        settled_at[x] = static_cast<uint32_t>(ws.settled.size());
        ws.settled.push_back(x);
        if (target_count[x] != 0) {
            farthest_member = std::max(farthest_member, d);
            members_left -= target_count[x];
        }
        for (const WorkingArc& arc : state.out_arcs[x]) {
            const uint32_t y = arc.neighbor;
            if (y == excluded || contracted[y] != 0) continue;
            const double nd = d + arc.weight;
            if (dist[y] > nd && nd <= bound) {
                if (dist[y] == INF) ws.touched.push_back(y);
                dist[y] = nd;
                ws.heap.push(nd, y);
            }
        }
    }
    if (end.by_limit) {
        while (!ws.heap.empty()) {
            const HeapPair top = ws.heap.pop();
            if (!(top.key > dist[top.node])) {
                end.frontier = top.key;
                break;
            }
        }
    }
    for (uint32_t k : members) target_count[targets[k].node] = 0;
    return end;
}

void release_shared_search(WitnessWorkspace& ws) {
    ws.heap.clear();
    for (uint32_t x : ws.touched) ws.dist[x] = INF;
    ws.touched.clear();
    for (uint32_t x : ws.settled) ws.settled_at[x] = INVALID_NODE;
    ws.settled.clear();
}

}  // namespace

void witness_search_many(const ContractionState& state, WitnessWorkspace& ws, uint32_t u,
                         const std::vector<WitnessTarget>& targets, uint32_t excluded, uint32_t settle_limit,
                         std::vector<uint8_t>& found) {
    found.assign(targets.size(), 0);
    if (targets.empty()) return;
    if (targets.size() == 1) {
        found[0] = witness_search(state, ws, u, targets[0].node, targets[0].max_distance, excluded, settle_limit);
        return;
    }
    std::vector<uint32_t> members(targets.size());
    double bound = targets[0].max_distance;
    for (uint32_t k = 0; k < members.size(); ++k) {
        members[k] = k;
        bound = std::max(bound, targets[k].max_distance);
    }

    // Round 1, one search with the largest bound. A target whose own bound is that
    // bound is answered by whether it was settled: its single search pops exactly
    // as this one does until it pops the target. For the others, every node
    // closer than the frontier was settled within the limit, so a target is
    // decided unless the limit cut through the band of nodes at its own distance.
    SharedSearchEnd end = shared_search(state, ws, u, bound, targets, members, excluded, settle_limit);
    const double last_settled = ws.settled.empty() ? -INF : ws.dist[ws.settled.back()];
    std::vector<uint32_t> undecided;
    for (uint32_t k = 0; k < targets.size(); ++k) {
        const uint32_t w = targets[k].node;
        const double limit = targets[k].max_distance;
        const bool settled = ws.settled_at[w] != INVALID_NODE;
        if (limit == bound) {
            found[k] = settled;
        } else if (settled) {
            const double dw = ws.dist[w];
            if (dw > limit) continue;  // no witness short enough
            if (end.frontier > dw) found[k] = 1;
            else undecided.push_back(k);
        } else if (!(end.frontier <= limit)) {
            // its distance is at least the frontier, beyond its bound
        } else if (!(end.frontier <= last_settled)) {
            // every settled node is strictly closer, and they already fill the limit
        } else if (state.positive_weights && ws.dist[w] > last_settled) {
            // Its best path through a settled node is longer than the cut band, and
            // any other path passes an unsettled node, at least as far as the band,
            // and then a positive arc: every settled node is strictly closer.
        } else {
            undecided.push_back(k);
        }
    }
    release_shared_search(ws);

    // Round 2: one search per distinct bound among the undecided, with that bound,
    // so each of them is answered exactly as in round 1.
    while (!undecided.empty()) {
        const double group_bound = targets[undecided.front()].max_distance;
        members.clear();
        std::vector<uint32_t> rest;
        for (uint32_t k : undecided) (targets[k].max_distance == group_bound ? members : rest).push_back(k);
        shared_search(state, ws, u, group_bound, targets, members, excluded, settle_limit);
        for (uint32_t k : members) found[k] = ws.settled_at[targets[k].node] != INVALID_NODE;
        release_shared_search(ws);
        undecided.swap(rest);
    }
}

double contraction_priority(const ContractionState& state, WitnessWorkspace& ws, uint32_t v,
                            uint32_t contracted_neighbors, uint32_t level, const CHBuildConfig& config) {
    const uint8_t* contracted = state.contracted.data();
    const auto& out = state.out_arcs[v];
    const auto& in = state.in_arcs[v];
    int64_t live_arcs = 0;
    for (const WorkingArc& a : out) live_arcs += contracted[a.neighbor] == 0;
    for (const WorkingArc& a : in) live_arcs += contracted[a.neighbor] == 0;
    int64_t shortcuts = 0;
    for (const WorkingArc& in_arc : in) {
        const uint32_t u = in_arc.neighbor;
        if (contracted[u] != 0) continue;
        ws.targets.clear();
        for (const WorkingArc& out_arc : out) {
            const uint32_t w = out_arc.neighbor;
            if (contracted[w] != 0 || w == u) continue;
            ws.targets.push_back(WitnessTarget{w, out_arc.weight + in_arc.weight});
        }
        witness_search_many(state, ws, u, ws.targets, v, config.priority_settle_limit, ws.found);
        for (uint8_t f : ws.found) shortcuts += f == 0;
    }
    const auto difference = static_cast<int32_t>(shortcuts - live_arcs);
    return static_cast<double>(difference) * config.edge_difference_weight +
           static_cast<double>(contracted_neighbors) * config.contracted_neighbors_weight +
           static_cast<double>(level) * config.level_weight;
}

bool insert_shortcut(ContractionState& state, uint32_t u, uint32_t w, double weight, uint32_t middle) {
    auto& out = state.out_arcs[u];
    for (WorkingArc& arc : out) {
        if (arc.neighbor != w) continue;
        if (!(arc.weight > weight)) return false;
        arc.weight = weight;
        arc.middle = middle;
        for (WorkingArc& back : state.in_arcs[w]) {
            if (back.neighbor == u) {
                back.weight = weight;
                back.middle = middle;
                break;
            }
        }
        return true;
    }
    out.push_back(WorkingArc{weight, w, middle});
    state.in_arcs[w].push_back(WorkingArc{weight, u, middle});
    return true;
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

namespace {

// Counting sort by source that keeps the order of records of one source (they
// arrive grouped already, so this is one pass for the counts and one for the data).
void build_overlay_csr(const std::vector<OverlayEdge>& edges, uint32_t n, std::vector<uint32_t>& offsets,
                       std::vector<uint32_t>& targets, std::vector<double>& weights,
                       std::vector<uint32_t>& middles) {
    offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    for (const OverlayEdge& e : edges) ++offsets[static_cast<std::size_t>(e.source) + 1];
    for (std::size_t i = 1; i < offsets.size(); ++i) offsets[i] += offsets[i - 1];
    targets.resize(edges.size());
    weights.resize(edges.size());
    middles.resize(edges.size());
    std::vector<uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    for (const OverlayEdge& e : edges) {
        const uint32_t p = cursor[e.source]++;
        targets[p] = e.target;
        weights[p] = e.weight;
        middles[p] = e.middle;
    }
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

    {
        std::vector<OverlayEdge> up;
        up.reserve(out_total);
        for (uint32_t i = 0; i < n; ++i)
            for (const WorkingArc& a : state.out_arcs[i])
                if (rank[i] < rank[a.neighbor]) up.push_back(OverlayEdge{i, a.neighbor, a.weight, a.middle});
        build_overlay_csr(up, n, r.up_offsets, r.up_targets, r.up_weights, r.up_middle);
    }
    {
        std::vector<OverlayEdge> down;
        down.reserve(in_total);
        for (uint32_t i = 0; i < n; ++i)
            for (const WorkingArc& a : state.in_arcs[i])
                if (rank[i] < rank[a.neighbor]) down.push_back(OverlayEdge{i, a.neighbor, a.weight, a.middle});
        build_overlay_csr(down, n, r.down_offsets, r.down_targets, r.down_weights, r.down_middle);
    }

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
            r.middle_map.insert((static_cast<uint64_t>(i) << 32) | a.neighbor, a.middle);
    }
    std::fill(seen_at.begin(), seen_at.end(), INVALID_NODE);
    for (uint32_t i = 0; i < n; ++i) {
        collect(i, state.in_arcs[i], true);
        for (const WorkingArc& a : lightest)
            r.middle_map.insert((static_cast<uint64_t>(a.neighbor) << 32) | i, a.middle);
    }
    return r;
}

}  // namespace nubrix
