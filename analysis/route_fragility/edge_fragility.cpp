#include "analysis/route_fragility/edge_fragility.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/ch/hierarchy_inputs.h"
#include "core/ch/blocked_ch_query.h"
#include "core/bridges.h"
#include "core/flat_hash_map.h"
#include "core/incoming_edges.h"
#include "core/pair_key.h"
#include "core/parallel.h"
#include "core/progress.h"

namespace nubrix {

namespace {

// The pairs go to a thread team only for enough measured work (core/parallel.h,
// kSearchWorkFork), counted by the blocked queries (BlockedCHQuery::last_work:
// settled nodes plus overlay and graph edges looked at). The whole table of a
// 400-node grid (1.1 ms on one thread) stays on the calling thread.
constexpr ForkRule kPairsFork = kSearchWorkFork;

// The distinct undirected pairs (a < b) of the non-loop edges in first-seen CSR
// order, each with the bridge flag of the edge that produced it, and the pair of
// every CSR edge (INVALID_NODE for self loops) for the copy-back.
struct PairTable {
    std::vector<uint32_t> a;
    std::vector<uint32_t> b;
    std::vector<uint8_t> is_bridge;
    std::vector<uint32_t> pair_of_edge;
};

PairTable build_pair_table(const ArrayGraph& graph, const std::vector<uint8_t>& is_bridge) {
    const auto& offsets = graph.offsets();
    const auto& targets = graph.targets();
    PairTable table;
    table.pair_of_edge.assign(targets.size(), INVALID_NODE);
    FlatHashMap<uint32_t> position;
    position.reserve(targets.size());
    const uint32_t n = graph.node_count();
    for (uint32_t u = 0; u < n; ++u) {
        for (uint32_t j = offsets[u]; j < offsets[u + 1]; ++j) {
            const uint32_t v = targets[j];
            if (v == u) continue;
            const uint32_t lo = std::min(u, v);
            const uint32_t hi = std::max(u, v);
            const uint64_t key = undirected_pair_key(u, v);
            const auto next = static_cast<uint32_t>(table.a.size());
            if (position.insert(key, next)) {
                table.a.push_back(lo);
                table.b.push_back(hi);
                table.is_bridge.push_back(is_bridge[j]);
                table.pair_of_edge[j] = next;
            } else {
                table.pair_of_edge[j] = *position.lookup(key);
            }
        }
    }
    return table;
}

// The distinct directed pairs (u != v) of the graph in CSR order, each with its
// lightest edge weight and whether no other u -> v route can exist, and the pair
// of every CSR edge (INVALID_NODE for self loops).
struct DirectedPairTable {
    std::vector<uint32_t> tail;
    std::vector<uint32_t> head;
    std::vector<double> lightest;
    std::vector<uint8_t> cut_off;
    std::vector<uint32_t> pair_of_edge;
};

constexpr uint32_t kSeveral = INVALID_NODE - 1;

// Per node, its one neighbour other than itself (INVALID_NODE for none,
// kSeveral for more), over `count` lists of neighbours.
template <typename Neighbours>
std::vector<uint32_t> sole_neighbours(uint32_t count, Neighbours&& neighbours) {
    std::vector<uint32_t> sole(count, INVALID_NODE);
    for (uint32_t x = 0; x < count; ++x) {
        neighbours(x, [&](uint32_t y) {
            if (y == x || sole[x] == y) return;
            sole[x] = sole[x] == INVALID_NODE ? y : kSeveral;
        });
    }
    return sole;
}

// A pair is cut off without a search when it is (a direction of) a bridge of
// the undirected view, which no route replaces, or when its edges are the only
// way out of u or the only way into v: a one-way street's inner segment, the
// usual one-way edge of a road network drawn node by node.
DirectedPairTable build_directed_pair_table(const ArrayGraph& graph, const std::vector<uint8_t>& is_bridge) {
    const auto& offsets = graph.offsets();
    const auto& targets = graph.targets();
    const auto& weights = graph.weights();
    const IncomingEdges& in = incoming_edges_of(graph);
    const uint32_t node_count = graph.node_count();
    const std::vector<uint32_t> sole_out = sole_neighbours(node_count, [&](uint32_t x, auto&& visit) {
        for (uint32_t j = offsets[x]; j < offsets[x + 1]; ++j) visit(targets[j]);
    });
    const std::vector<uint32_t> sole_in = sole_neighbours(node_count, [&](uint32_t x, auto&& visit) {
        for (uint32_t j = in.offsets[x]; j < in.offsets[x + 1]; ++j) visit(in.sources[j]);
    });
    DirectedPairTable table;
    table.pair_of_edge.assign(targets.size(), INVALID_NODE);
    FlatHashMap<uint32_t> position;
    position.reserve(targets.size());
    const uint32_t n = graph.node_count();
    for (uint32_t u = 0; u < n; ++u) {
        for (uint32_t j = offsets[u]; j < offsets[u + 1]; ++j) {
            const uint32_t v = targets[j];
            if (v == u) continue;
            const auto next = static_cast<uint32_t>(table.tail.size());
            if (position.insert(pair_key(u, v), next)) {
                table.tail.push_back(u);
                table.head.push_back(v);
                table.lightest.push_back(weights[j]);
                table.cut_off.push_back(is_bridge[j] || sole_out[u] == v || sole_in[v] == u);
                table.pair_of_edge[j] = next;
            } else {
                const uint32_t p = *position.lookup(pair_key(u, v));
                table.lightest[p] = std::min(table.lightest[p], weights[j]);
                table.pair_of_edge[j] = p;
            }
        }
    }
    return table;
}

// The result before any pair is rated: ratio 1.0 and no replacement on every
// edge, the bridge flags and, when asked for, the stranded counts.
EdgeFragilityResult unrated_result(const ArrayGraph& graph, const EdgeFragilityConfig& config) {
    const std::size_t m = graph.edge_count();
    EdgeFragilityResult result;
    result.graph_fingerprint = graph.fingerprint();
    result.fragility_ratio.assign(m, 1.0);
    result.replacement_distance.assign(m, INF);
    result.stranded_count.assign(m, 0);
    EdgeBridgeInfo bridges = bridge_edge_info(graph);
    result.is_bridge = std::move(bridges.is_bridge);
    if (config.compute_stranded) result.stranded_count = std::move(bridges.cut_size);
    return result;
}

// Each pair's values to every CSR edge of the pair (self loops keep theirs).
void copy_to_edges(const std::vector<uint32_t>& pair_of_edge, const std::vector<double>& pair_ratio,
                   const std::vector<double>& pair_replacement, EdgeFragilityResult& result) {
    for (std::size_t j = 0; j < pair_of_edge.size(); ++j) {
        const uint32_t p = pair_of_edge[j];
        if (p == INVALID_NODE) continue;
        result.fragility_ratio[j] = pair_ratio[p];
        result.replacement_distance[j] = pair_replacement[p];
    }
}

}  // namespace

EdgeFragilityResult edge_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                   const ArrayGraph& graph, EdgeFragilityConfig config) {
    require_matching_hierarchy("edge_fragility", ch, shortcut_index, graph);

    EdgeFragilityResult result = unrated_result(graph, config);
    if (!config.compute_ratio) return result;

    const PairTable table = build_pair_table(graph, result.is_bridge);
    const std::size_t pair_count = table.a.size();
    std::vector<double> pair_replacement(pair_count, INF);
    std::vector<double> pair_ratio(pair_count, INF);

    // Per thread: the blocked query, made on the thread's first non-bridge pair
    // (a thread that gets only bridges never makes one), and the pair list.
    struct PairState {
        std::optional<BlockedCHQuery> query;
        std::vector<std::pair<uint32_t, uint32_t>> both;
    };
    const std::vector<std::pair<uint32_t, uint32_t>> none;
    ParallelErrors errors;
    const ProgressWork progress(pair_count);
    measured_parallel_for(
        static_cast<int64_t>(pair_count), kPairsFork, errors, [] { return PairState{}; },
        [&](PairState& state, int64_t p) -> uint64_t {
            progress.advance();
            const auto at = static_cast<std::size_t>(p);
            if (table.is_bridge[at]) return 1;
            if (!state.query) {
                state.both.resize(2);
                state.query.emplace(ch, shortcut_index, graph);
            }
            const uint32_t a = table.a[at];
            const uint32_t b = table.b[at];
            const double unblocked = state.query->distance_blocking(a, b, none);
            uint64_t work = state.query->last_work();
            state.both[0] = {a, b};
            state.both[1] = {b, a};
            const double replacement = state.query->distance_blocking(a, b, state.both);
            work += state.query->last_work();
            pair_replacement[at] = replacement;
            pair_ratio[at] = (replacement >= INF || unblocked <= 0.0) ? INF : replacement / unblocked;
            return work;
        });
    errors.rethrow();

    copy_to_edges(table.pair_of_edge, pair_ratio, pair_replacement, result);
    return result;
}

EdgeFragilityResult directed_edge_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                            const ArrayGraph& graph, EdgeFragilityConfig config) {
    require_matching_hierarchy("directed_edge_fragility", ch, shortcut_index, graph);

    EdgeFragilityResult result = unrated_result(graph, config);
    if (!config.compute_ratio) return result;

    const DirectedPairTable table = build_directed_pair_table(graph, result.is_bridge);
    const std::size_t pair_count = table.tail.size();
    std::vector<double> pair_replacement(pair_count, INF);
    std::vector<double> pair_ratio(pair_count, INF);

    // Per thread: the blocked query, made on the thread's first pair that needs one,
    // and the one-pair block list.
    struct PairState {
        std::optional<BlockedCHQuery> query;
        std::vector<std::pair<uint32_t, uint32_t>> blocked;
    };
    ParallelErrors errors;
    const ProgressWork progress(pair_count);
    measured_parallel_for(
        static_cast<int64_t>(pair_count), kPairsFork, errors, [] { return PairState{}; },
        [&](PairState& state, int64_t p) -> uint64_t {
            progress.advance();
            const auto at = static_cast<std::size_t>(p);
            if (table.cut_off[at]) return 1;  // pair_replacement stays INF
            if (!state.query) {
                state.blocked.resize(1);
                state.query.emplace(ch, shortcut_index, graph);
            }
            const uint32_t u = table.tail[at];
            const uint32_t v = table.head[at];
            state.blocked[0] = {u, v};
            const double replacement = state.query->distance_blocking(u, v, state.blocked);
            const double unblocked = std::min(table.lightest[at], replacement);
            pair_replacement[at] = replacement;
            pair_ratio[at] = (replacement >= INF || unblocked <= 0.0) ? INF : replacement / unblocked;
            return state.query->last_work();
        });
    errors.rethrow();

    copy_to_edges(table.pair_of_edge, pair_ratio, pair_replacement, result);
    return result;
}

}  // namespace nubrix
