/*
 * Measures how much a simplified graph lengthens or breaks the routes of the original.
 * estimate_degradation draws random node pairs, gets the original distance from the given
 * hierarchy, moves both ends to nearby kept nodes with NearestKeptSearch, and asks a hierarchy
 * built on the simplified graph for the distance between them. The ratios become stretch
 * statistics and the counts a connectivity ratio; bridges are then compared edge by edge.
 * map_to_simplified_node offers the same search for a single node.
 */
#include "geo/degradation.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/ch/ch_query.h"
#include "core/ch/hierarchy_inputs.h"
#include "core/four_ary_heap.h"
#include "core/interrupt.h"
#include "core/node_check.h"
#include "core/percentiles.h"
#include "core/random.h"

namespace nubrix {

namespace {

// Stretch values reserved up front. A pair only adds one after two hierarchy
// queries, so a reserve for a huge sample count would claim memory long before
// (if ever) it is filled; past this many values the vector grows as it goes.
constexpr uint64_t kMaxStretchReserve = uint64_t{1} << 20;

// The bounded search of map_to_simplified_node, with arrays kept from one search
// to the next: distances live in a dense array reset through the list of nodes a
// search touched, so a search costs what it visits, not the graph's size.
class NearestKeptSearch {
public:
    // `to_new`: simplified id per original node, INVALID_NODE for a dropped one.
    NearestKeptSearch(const ArrayGraph& graph, const std::vector<uint32_t>& to_new)
        : graph_(graph), to_new_(to_new) {}

    // Dijkstra's search over outgoing edges of the original graph, stopped at the first kept node
    // taken from the heap. Returns that node's simplified id and sets offset to its distance; when
    // no kept node lies within the radius, returns INVALID_NODE with offset INF. A kept start node
    // answers at once with offset 0. The stop is correct only for non-negative weights.
    uint32_t run(uint32_t node, double& offset) {
        if (to_new_[node] != INVALID_NODE) {
            offset = 0.0;
            return to_new_[node];
        }
        // Allocated by the first search that needs it. Between searches every entry is INF, which
        // the cleanup at the end restores.
        if (distance_.empty()) distance_.assign(graph_.node_count(), INF);
        uint32_t found = INVALID_NODE;
        offset = INF;
        // A search that stopped early leaves entries in the heap, and they must not leak into this
        // one.
        heap_.clear();
        settle(node, 0.0);
        while (!heap_.empty()) {
            const QuadHeap::Entry top = heap_.pop();
            const uint32_t x = top.node;
            const double d = top.key;
            // The heap has no decrease-key: an improved node is pushed again and its older, longer
            // entry is dropped here. A node pushed at 9 and then at 7 is expanded at 7 and skipped
            // at 9.
            if (d > distance_[x]) continue;  // stale entry
            // Tested when a node is popped, not when it is pushed: a kept node first seen at
            // distance 8 may still be beaten by another at 5 that is reached later.
            if (to_new_[x] != INVALID_NODE) {
                found = to_new_[x];
                offset = d;
                break;
            }
            const Span<uint32_t> targets = graph_.outgoing_targets(x);
            const Span<double> weights = graph_.outgoing_weights(x);
            for (std::size_t i = 0; i < targets.size(); ++i) {
                const double nd = d + weights[i];
                // The bound is strict, so a node at exactly kDetourRadius is not reached. It keeps
                // the search local even where no kept node is near.
                if (nd < kDetourRadius && nd < distance_[targets[i]]) settle(targets[i], nd);
            }
        }
        // Must run after an early stop too, or leftover distances would block shorter paths in the
        // next search.
        for (uint32_t v : touched_) distance_[v] = INF;
        touched_.clear();
        return found;
    }

private:
    void settle(uint32_t v, double d) {
        // INF means not yet touched, so a node enters the reset list once, however often its
        // distance improves.
        if (distance_[v] == INF) touched_.push_back(v);
        distance_[v] = d;
        heap_.push(v, d);
    }

    // Held by reference: the graph and the map must outlive the search object.
    const ArrayGraph& graph_;
    const std::vector<uint32_t>& to_new_;
    std::vector<double> distance_;
    std::vector<uint32_t> touched_;
    QuadHeap heap_;
};

// Dense form of original_to_new, after checking that it names nodes of both graphs.
std::vector<uint32_t> dense_node_map(const char* operation, const std::unordered_map<uint32_t, uint32_t>& original_to_new,
                                     uint32_t original_nodes, uint32_t simplified_nodes) {
    // Nodes absent from the map stay INVALID_NODE, the mark of a dropped node.
    std::vector<uint32_t> to_new(original_nodes, INVALID_NODE);
    for (const auto& [from, to] : original_to_new) {
        // Both ids are checked here because they later index this array and the simplified graph
        // without another test.
        if (from >= original_nodes || to >= simplified_nodes)
            throw std::invalid_argument(std::string(operation) + ": original_to_new maps " + std::to_string(from) +
                                        " to " + std::to_string(to) + ", but the graphs have " +
                                        std::to_string(original_nodes) + " and " + std::to_string(simplified_nodes) +
                                        " nodes");
        to_new[from] = to;
    }
    return to_new;
}

// Looks for the directed edge u -> v only, scanning the targets of u, so the cost grows with its
// out-degree.
bool has_edge(const ArrayGraph& graph, uint32_t u, uint32_t v) {
    const Span<uint32_t> targets = graph.outgoing_targets(u);
    return std::find(targets.begin(), targets.end(), v) != targets.end();
}

}  // namespace

DegradationReport estimate_degradation(const ArrayGraph& original, const ContractionResult& ch,
                                       const ArrayGraph& simplified,
                                       const std::unordered_map<uint32_t, uint32_t>& original_to_new,
                                       uint32_t samples, uint64_t seed) {
    // Returns before the bridge search, which an empty graph does not need.
    if (original.node_count() == 0) return DegradationReport{};
    return estimate_degradation(original, ch, simplified, original_to_new, samples, seed, find_bridges(original));
}

DegradationReport estimate_degradation(const ArrayGraph& original, const ContractionResult& ch,
                                       const ArrayGraph& simplified,
                                       const std::unordered_map<uint32_t, uint32_t>& original_to_new,
                                       uint32_t samples, uint64_t seed, const BridgeResult& original_bridges) {
    static constexpr const char* kOperation = "estimate_degradation";
    DegradationReport report;
    const uint32_t n = original.node_count();
    if (n == 0) return report;
    require_matching_hierarchy(kOperation, ch, original);
    const std::vector<uint32_t> to_new = dense_node_map(kOperation, original_to_new, n, simplified.node_count());

    // Pairs need two distinct nodes; without any draw the hierarchy of the
    // simplified graph would never be asked, so it is not built.
    if (samples > 0 && n >= 2) {
        // Built once and reused for every sampled pair, so its cost is spread over the samples.
        const ContractionResult simplified_ch = build_ch(simplified, CHBuildConfig{});
        CHQuery original_query(ch);
        CHQuery simplified_query(simplified_ch);
        NearestKeptSearch nearest(original, to_new);

        std::vector<double> stretches;
        stretches.reserve(static_cast<std::size_t>(std::min<uint64_t>(samples, kMaxStretchReserve)));
        // The seed alone fixes the sequence of draws, so equal inputs give the same pairs.
        Rng rng(seed);
        // The cap ends the loop on a graph where few pairs are connected. Equal or unconnected
        // draws use up an attempt but not a sample, so fewer than `samples` pairs may be reported:
        // 100 samples allow at most 300 draws.
        const uint64_t max_attempts = uint64_t{3} * samples;  // 64 bits: never wraps
        for (uint64_t attempt = 0; attempt < max_attempts && report.od_pairs_sampled < samples; ++attempt) {
            poll_interrupt();
            const uint32_t s = static_cast<uint32_t>(bounded(rng, n));
            const uint32_t t = static_cast<uint32_t>(bounded(rng, n));
            if (s == t) continue;
            const double d0 = original_query.distance(s, t);
            // A pair with no route in the original says nothing about the simplification, so it
            // enters no count.
            if (d0 == INF) continue;
            ++report.pairs_connected_before;
            double hs = INF;
            double ht = INF;
            const uint32_t s_new = nearest.run(s, hs);
            const uint32_t t_new = nearest.run(t, ht);
            // An end without a kept node nearby counts as disconnected, and the test also keeps
            // INVALID_NODE out of the query.
            const double d1 = (s_new == INVALID_NODE || t_new == INVALID_NODE || hs == INF || ht == INF)
                                  ? INF
                                  : simplified_query.distance(s_new, t_new);
            if (d1 == INF) {
                ++report.pairs_disconnected;
            } else {
                ++report.pairs_connected_after;
                // The detour is the simplified distance plus the offsets at both ends. With d0 =
                // 10, d1 = 9, hs = 1 and ht = 2 the stretch is 12 / 10 = 1.2.
                const double stretch = ((d1 + hs) + ht) / d0;
                // Not "max(stretch, 1.0)": a NaN ratio (0 / 0) must also read 1.0.
                stretches.push_back(stretch > 1.0 ? stretch : 1.0);
            }
            ++report.od_pairs_sampled;
        }

        // Disconnected pairs add no stretch, so they show up only in the connectivity ratio. If no
        // pair stayed connected, the stretch fields keep their defaults.
        if (!stretches.empty()) {
            // sorted_percentile works on sorted values, and back() is the maximum only after this
            // sort.
            std::sort(stretches.begin(), stretches.end());
            report.median_stretch = sorted_percentile(stretches, 50);
            report.p90_stretch = sorted_percentile(stretches, 90);
            report.p95_stretch = sorted_percentile(stretches, 95);
            report.p99_stretch = sorted_percentile(stretches, 99);
            report.max_stretch = stretches.back();
            double sum = 0.0;
            for (double v : stretches) sum += v;
            report.mean_stretch = sum / static_cast<double>(stretches.size());
        }
    }
    // The share of originally connected pairs that still have a route: 95 of 100 gives 0.95.
    // Without any such pair it is 0.0, which avoids 0 / 0.
    report.connectivity_ratio =
        report.pairs_connected_before == 0
            ? 0.0
            : static_cast<double>(report.pairs_connected_after) / static_cast<double>(report.pairs_connected_before);

    report.original_bridges = static_cast<uint32_t>(original_bridges.bridges.size());
    for (const auto& [u, v] : original_bridges.bridges) {
        // A skipped pair is still part of original_bridges, so it makes all_bridges_preserved
        // false.
        if (u >= n || v >= n) continue;  // not a bridge of this graph
        const uint32_t nu = to_new[u];
        const uint32_t nv = to_new[v];
        // A bridge counts as preserved only when both ends were kept and are still joined by a
        // direct edge. One whose end was dropped does not count, even if a longer merged edge now
        // spans it.
        if (nu != INVALID_NODE && nv != INVALID_NODE && has_edge(simplified, nu, nv)) ++report.preserved_bridges;
    }
    // Also true when the original has no bridges, as 0 equals 0.
    report.all_bridges_preserved = report.preserved_bridges == report.original_bridges;
    return report;
}

// Answers for one node. A node found in the map returns without building any array; otherwise each
// call fills an array of the original's size, so many lookups are cheaper through one shared
// NearestKeptSearch.
uint32_t map_to_simplified_node(uint32_t node, const ArrayGraph& original,
                                const std::unordered_map<uint32_t, uint32_t>& original_to_new, double& offset) {
    require_node("map_to_simplified_node", "node", node, original.node_count());
    const auto kept = original_to_new.find(node);
    if (kept != original_to_new.end()) {
        offset = 0.0;
        return kept->second;
    }
    std::vector<uint32_t> to_new(original.node_count(), INVALID_NODE);
    // Entries whose original id is outside the graph are ignored here, whereas dense_node_map
    // throws on them.
    for (const auto& [from, to] : original_to_new)
        if (from < to_new.size()) to_new[from] = to;
    NearestKeptSearch search(original, to_new);
    return search.run(node, offset);
}

}  // namespace nubrix
