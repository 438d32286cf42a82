/*
 * Holds the changing graph of a hierarchy build and turns it into the finished overlays. The
 * constructor copies the compressed graph into per-node lists, which then gain shortcuts as nodes
 * are contracted. Estimating a node's priority relies on the same bounded witness search that
 * decides whether a real shortcut is inserted. A node has to be marked contracted and given its
 * rank in the level array before its neighbours are updated. Assembly comes last, because it reads
 * every entry of that array as a final rank.
 */
#include "core/contraction_state.h"

#include <algorithm>

namespace nubrix {

// The lists are sized from node_count, which works because the struct declares it before them and
// members are initialised in declaration order.
ContractionState::ContractionState(const ArrayGraph& graph)
    : node_count(graph.node_count()), out_arcs(node_count), in_arcs(node_count), contracted(node_count, 0) {
    const auto& offsets = graph.offsets();
    const auto& targets = graph.targets();
    const auto& weights = graph.weights();
    // Size the incoming lists first so they are allocated once.
    std::vector<uint32_t> in_degree(node_count, 0);
    for (uint32_t t : targets) ++in_degree[t];
    for (uint32_t i = 0; i < node_count; ++i) {
        out_arcs[i].reserve(offsets[i + 1] - offsets[i]);
        in_arcs[i].reserve(in_degree[i]);
    }
    for (uint32_t i = 0; i < node_count; ++i) {
        for (uint32_t e = offsets[i]; e < offsets[i + 1]; ++e) {
            out_arcs[i].push_back(WorkingArc{weights[e], targets[e], INVALID_NODE});
            // Parallel edges are kept, and both lists receive them in the same relative order,
            // which insert_shortcut relies on to find an arc's twin.
            in_arcs[targets[e]].push_back(WorkingArc{weights[e], i, INVALID_NODE});
        }
    }
}

// A Dijkstra search from u that gives up early. It expects an empty heap and all distances at INF,
// and restores both before returning. A false result may only mean that the limit was reached;
// that costs a superfluous shortcut but never a wrong distance.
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
        // Tested before the pop, so w has to be among the first settle_limit nodes popped, stale
        // entries aside. With a limit of 2, u uses one and w must come next.
        if (settled >= settle_limit) break;
        const HeapPair top = ws.heap.pop();
        const double d = top.key;
        const uint32_t x = top.node;
        // A node is pushed again whenever its distance drops, and the old entry stays in the heap.
        // If y went in at 5 and then at 3, the entry at 5 is skipped here.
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
            // A path exactly as long as max_distance still counts, so a tie with the route through
            // the excluded node needs no shortcut.
            if (dist[y] > nd && nd <= max_distance) {
                // This must run before dist[y] is overwritten: INF marks a first visit, so each
                // node is recorded once.
                if (dist[y] == INF) ws.touched.push_back(y);
                dist[y] = nd;
                ws.heap.push(nd, y);
            }
        }
    }
    // Every way out of the loop is a break, so this cleanup also runs after a success.
    ws.heap.clear();
    for (uint32_t x : ws.touched) dist[x] = INF;
    ws.touched.clear();
    return found;
}

// Simulates the contraction without changing the lists. Since v is still unmarked, it is kept out
// of the searches by being passed as the excluded node. With two live in-neighbours, three other
// live out-neighbours and no witnesses, the difference is 6 - 5 = 1; one of each gives 1 - 2 = -1.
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
        for (const WorkingArc& out_arc : out) {
            const uint32_t w = out_arc.neighbor;
            if (contracted[w] != 0 || w == u) continue;
            if (!witness_search(state, ws, u, w, out_arc.weight + in_arc.weight, v, config.priority_settle_limit))
                ++shortcuts;
        }
    }
    const auto difference = static_cast<int32_t>(shortcuts - live_arcs);
    return static_cast<double>(difference) * config.edge_difference_weight +
           static_cast<double>(contracted_neighbors) * config.contracted_neighbors_weight +
           static_cast<double>(level) * config.level_weight;
}

void insert_shortcut(ContractionState& state, uint32_t u, uint32_t w, double weight, uint32_t middle) {
    auto& out = state.out_arcs[u];
    for (WorkingArc& arc : out) {
        if (arc.neighbor != w) continue;
        if (arc.weight > weight) {
            arc.weight = weight;
            arc.middle = middle;
            // The mirrored record must change too, or the up and down overlays would disagree on
            // the weight. The first match is the right one, as both lists hold parallel arcs in
            // the same order.
            for (WorkingArc& back : state.in_arcs[w]) {
                if (back.neighbor == u) {
                    back.weight = weight;
                    back.middle = middle;
                    break;
                }
            }
        }
        return;
    }
    out.push_back(WorkingArc{weight, w, middle});
    state.in_arcs[w].push_back(WorkingArc{weight, u, middle});
}

void update_neighbors(const ContractionState& state, uint32_t v, std::vector<uint32_t>& contracted_neighbors,
                      std::vector<uint32_t>& level) {
    // If v has rank 7, a live neighbour at level 3 rises to 8, while one at level 10 stays there.
    const uint32_t raised = level[v] + 1;  // unsigned arithmetic, as the level is
    auto touch = [&](uint32_t x) {
        if (state.contracted[x] != 0) return;
        ++contracted_neighbors[x];
        level[x] = std::max(level[x], raised);
    };
    for (const WorkingArc& a : state.out_arcs[v]) touch(a.neighbor);
    for (const WorkingArc& a : state.in_arcs[v]) touch(a.neighbor);
}

namespace {

// Counting sort by source that keeps the order of records of one source (they
// arrive grouped already, so this is one pass for the counts and one for the data).
void build_overlay_csr(const std::vector<OverlayEdge>& edges, uint32_t n, std::vector<uint32_t>& offsets,
                       std::vector<uint32_t>& targets, std::vector<double>& weights,
                       std::vector<uint32_t>& middles) {
    offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    // Counts are stored one place to the right, so the running sum turns them into start
    // positions: counts 2, 0, 1 become offsets 0, 2, 2, 3.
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

    std::size_t arc_total = 0;
    for (uint32_t i = 0; i < n; ++i) arc_total += state.out_arcs[i].size();

    {
        std::vector<OverlayEdge> up;
        up.reserve(arc_total / 2 + 1);
        // With distinct ranks, each arc between two different nodes lands in exactly one overlay,
        // at its lower-ranked end. The strict comparison drops self-loops.
        for (uint32_t i = 0; i < n; ++i)
            for (const WorkingArc& a : state.out_arcs[i])
                if (rank[i] < rank[a.neighbor]) up.push_back(OverlayEdge{i, a.neighbor, a.weight, a.middle});
        build_overlay_csr(up, n, r.up_offsets, r.up_targets, r.up_weights, r.up_middle);
    }
    {
        std::vector<OverlayEdge> down;
        down.reserve(arc_total / 2 + 1);
        for (uint32_t i = 0; i < n; ++i)
            for (const WorkingArc& a : state.in_arcs[i])
                if (rank[i] < rank[a.neighbor]) down.push_back(OverlayEdge{i, a.neighbor, a.weight, a.middle});
        build_overlay_csr(down, n, r.down_offsets, r.down_targets, r.down_weights, r.down_middle);
    }

    // The lightest arc per ordered pair. All arcs i -> j sit in out_arcs[i], so the
    // choice is made per node with a scratch slot per neighbour; the first arc wins
    // among equal weights.
    r.middle_map.reserve(arc_total);
    // Stamping entries with the current node avoids clearing the array for each node; slot[j] is
    // meaningful only while seen_at[j] equals i.
    std::vector<uint32_t> seen_at(n, INVALID_NODE);  // node whose list last saw j
    std::vector<uint32_t> slot(n, 0);
    std::vector<WorkingArc> lightest;
    for (uint32_t i = 0; i < n; ++i) {
        lightest.clear();
        for (const WorkingArc& a : state.out_arcs[i]) {
            const uint32_t j = a.neighbor;
            if (seen_at[j] != i) {
                seen_at[j] = i;
                slot[j] = static_cast<uint32_t>(lightest.size());
                lightest.push_back(a);
            } else if (a.weight < lightest[slot[j]].weight) {
                lightest[slot[j]] = a;
            }
        }
        for (const WorkingArc& a : lightest)
            r.middle_map.insert((static_cast<uint64_t>(i) << 32) | a.neighbor, a.middle);
    }
    return r;
}

}  // namespace nubrix
