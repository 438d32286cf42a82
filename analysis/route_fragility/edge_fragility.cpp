#include "analysis/route_fragility/edge_fragility.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/ch/hierarchy_inputs.h"
#include "core/ch/blocked_ch_query.h"
#include "core/bridges.h"
#include "core/flat_hash_map.h"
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

}  // namespace

EdgeFragilityResult edge_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                   const ArrayGraph& graph, EdgeFragilityConfig config) {
    require_matching_hierarchy("edge_fragility", ch, shortcut_index, graph);

    const std::size_t m = graph.edge_count();
    EdgeFragilityResult result;
    result.graph_fingerprint = graph.fingerprint();
    result.fragility_ratio.assign(m, 1.0);
    result.replacement_distance.assign(m, INF);
    result.stranded_count.assign(m, 0);

    EdgeBridgeInfo bridges = bridge_edge_info(graph);
    result.is_bridge = bridges.is_bridge;
    if (config.compute_stranded) result.stranded_count = std::move(bridges.cut_size);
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

    for (std::size_t j = 0; j < m; ++j) {
        const uint32_t p = table.pair_of_edge[j];
        if (p == INVALID_NODE) continue;
        result.fragility_ratio[j] = pair_ratio[p];
        result.replacement_distance[j] = pair_replacement[p];
    }
    return result;
}

}  // namespace nubrix
