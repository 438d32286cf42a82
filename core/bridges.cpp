#include "core/bridges.h"

#include <algorithm>
#include <cstddef>

#include "core/interrupt.h"

namespace nubrix {

namespace {

constexpr uint32_t kUnvisited = 0xFFFFFFFFu;

// Every pass polls for an interrupt once per this many nodes: often enough on a
// graph of many millions of edges, rare enough to cost nothing per node.
constexpr uint32_t kPollMask = 0xFFF;

// The undirected view as adjacency lists in CSR form: node x's entries are
// neighbours[offsets[x] .. offsets[x+1]), one per CSR edge touching x (both
// directions, parallel edges repeated, self loops left out). Entries are not
// merged per pair: the search skips every entry that leads back to the parent,
// which is what makes the several edges of one pair count as one connection,
// and repeated entries to other neighbours change no low value. That spares
// the hash map or sort a merge would cost.
struct UndirectedView {
    std::vector<std::size_t> offsets;
    std::vector<uint32_t> neighbours;
    std::vector<uint32_t> edges;  // CSR edge of each entry, when asked for
};

// `keep`, when given, holds one flag per CSR edge; edges with flag 0 are left out.
UndirectedView build_view(const ArrayGraph& graph, const std::vector<uint8_t>* keep, bool with_edges) {
    const uint32_t n = graph.node_count();
    const uint32_t* off = graph.offsets().data();
    const uint32_t* tgt = graph.targets().data();
    const uint8_t* mask = keep ? keep->data() : nullptr;

    UndirectedView view;
    view.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    std::size_t* cnt = view.offsets.data() + 1;
    for (uint32_t u = 0; u < n; ++u) {
        if ((u & kPollMask) == 0) poll_interrupt();
        for (uint32_t e = off[u]; e < off[u + 1]; ++e) {
            const uint32_t v = tgt[e];
            if (v == u || (mask && !mask[e])) continue;
            ++cnt[u];
            ++cnt[v];
        }
    }
    for (std::size_t i = 1; i <= n; ++i) view.offsets[i] += view.offsets[i - 1];

    view.neighbours.resize(view.offsets[n]);
    if (with_edges) view.edges.resize(view.offsets[n]);
    std::vector<std::size_t> cursor(view.offsets.begin(), view.offsets.end() - 1);
    uint32_t* nbr = view.neighbours.data();
    uint32_t* eid = view.edges.data();
    for (uint32_t u = 0; u < n; ++u) {
        if ((u & kPollMask) == 0) poll_interrupt();
        for (uint32_t e = off[u]; e < off[u + 1]; ++e) {
            const uint32_t v = tgt[e];
            if (v == u || (mask && !mask[e])) continue;
            const std::size_t pu = cursor[u]++;
            const std::size_t pv = cursor[v]++;
            nbr[pu] = v;
            nbr[pv] = u;
            if (with_edges) {
                eid[pu] = e;
                eid[pv] = e;
            }
        }
    }
    return view;
}

uint32_t pair_multiplicity(const UndirectedView& view, uint32_t x, uint32_t w) {
    uint32_t count = 0;
    for (std::size_t k = view.offsets[x]; k < view.offsets[x + 1]; ++k) count += view.neighbours[k] == w;
    return count;
}

struct Frame {
    uint32_t node;
    uint32_t parent;  // INVALID_NODE at a root
    std::size_t pos;  // next adjacency entry to look at
};

// Low-link search over every component, roots in ascending id. When popping
// node x entered from w finds disc[w] < low[x] and the pair {w, x} has
// multiplicity at most 2, calls on_bridge(w, x, subtree size of x). After each
// root's search, calls on_component(size of the component). Subtree sizes are
// kept only when kSizes is set.
template <bool kSizes, typename OnBridge, typename OnComponent>
void lowlink_search(const UndirectedView& view, uint32_t n, OnBridge&& on_bridge, OnComponent&& on_component) {
    std::vector<uint32_t> disc(n, kUnvisited);
    std::vector<uint32_t> low(n, kUnvisited);
    std::vector<uint32_t> size(kSizes ? n : 0, 0);
    std::vector<Frame> stack;
    const std::size_t* off = view.offsets.data();
    const uint32_t* nbr = view.neighbours.data();
    uint32_t counter = 0;

    for (uint32_t root = 0; root < n; ++root) {
        if (disc[root] != kUnvisited) continue;
        disc[root] = low[root] = counter++;
        if constexpr (kSizes) size[root] = 1;
        stack.push_back(Frame{root, INVALID_NODE, off[root]});
        while (!stack.empty()) {
            Frame& top = stack.back();
            const uint32_t x = top.node;
            const std::size_t end = off[x + 1];
            bool descended = false;
            while (top.pos < end) {
                const uint32_t y = nbr[top.pos++];
                if (y == top.parent) continue;  // the pair used to enter x is no way back
                if (disc[y] == kUnvisited) {
                    if ((counter & kPollMask) == 0) poll_interrupt();
                    disc[y] = low[y] = counter++;
                    if constexpr (kSizes) size[y] = 1;
                    stack.push_back(Frame{y, x, off[y]});  // invalidates `top`
                    descended = true;
                    break;
                }
                if (disc[y] < low[x]) low[x] = disc[y];
            }
            if (descended) continue;

            const uint32_t w = top.parent;
            stack.pop_back();
            if (stack.empty()) break;
            if (low[x] < low[w]) low[w] = low[x];
            if constexpr (kSizes) size[w] += size[x];
            if (disc[w] < low[x] && pair_multiplicity(view, x, w) <= 2)
                on_bridge(w, x, kSizes ? size[x] : 0u);
        }
        on_component(kSizes ? size[root] : 0u);
    }
}

std::vector<std::pair<uint32_t, uint32_t>> bridge_pairs(const UndirectedView& view, uint32_t n) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    lowlink_search<false>(
        view, n,
        [&out](uint32_t w, uint32_t x, uint32_t) { out.emplace_back(std::min(w, x), std::max(w, x)); },
        [](uint32_t) {});
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

BridgeResult find_bridges(const ArrayGraph& graph) {
    BridgeResult result;
    result.graph_fingerprint = graph.fingerprint();
    const uint32_t n = graph.node_count();
    if (n == 0) return result;
    result.bridges = bridge_pairs(build_view(graph, nullptr, false), n);
    return result;
}

const BridgeResult& bridges_of(const ArrayGraph& graph) {
    return graph.derived().get<BridgeResult>([&graph] { return find_bridges(graph); });
}

EdgeBridgeInfo bridge_edge_info(const ArrayGraph& graph) {
    const std::size_t m = graph.edge_count();
    const uint32_t n = graph.node_count();
    EdgeBridgeInfo info;
    info.graph_fingerprint = graph.fingerprint();
    info.is_bridge.assign(m, 0);
    info.cut_size.assign(m, 0);
    if (n == 0) return info;

    const UndirectedView view = build_view(graph, nullptr, true);
    struct Pending {
        uint32_t child;
        uint32_t parent;
        uint32_t subtree;
    };
    std::vector<Pending> pending;  // bridges of the component being searched
    lowlink_search<true>(
        view, n,
        [&pending](uint32_t w, uint32_t x, uint32_t s) { pending.push_back(Pending{x, w, s}); },
        [&](uint32_t component) {
            for (const Pending& b : pending) {
                const uint32_t cut = std::min(b.subtree, component - b.subtree);
                // Every CSR edge of the pair has exactly one entry in the child's list.
                for (std::size_t k = view.offsets[b.child]; k < view.offsets[b.child + 1]; ++k) {
                    if (view.neighbours[k] != b.parent) continue;
                    info.is_bridge[view.edges[k]] = 1;
                    info.cut_size[view.edges[k]] = cut;
                }
            }
            pending.clear();
        });
    return info;
}

BridgeClassification classify_bridges(const ArrayGraph& graph, const EdgeFilter& edge_filter) {
    const std::size_t m = graph.edge_count();
    std::vector<uint8_t> keep(m);
    for (std::size_t e = 0; e < m; ++e) keep[e] = edge_filter(static_cast<uint32_t>(e)) ? 1 : 0;

    BridgeClassification result;
    result.graph_fingerprint = graph.fingerprint();
    const uint32_t n = graph.node_count();
    if (n == 0) return result;
    const auto structural = bridge_pairs(build_view(graph, nullptr, false), n);
    result.bridges = bridge_pairs(build_view(graph, &keep, false), n);

    // Both lists are sorted, so one merge walk tells which filtered bridges are
    // also bridges of the whole graph.
    result.types.reserve(result.bridges.size());
    std::size_t s = 0;
    for (const auto& b : result.bridges) {
        while (s < structural.size() && structural[s] < b) ++s;
        if (s < structural.size() && structural[s] == b) {
            result.types.push_back(BridgeType::STRUCTURAL);
            ++result.structural_count;
        } else {
            result.types.push_back(BridgeType::FILTER_INDUCED);
            ++result.filter_induced_count;
        }
    }
    return result;
}

}  // namespace nubrix
