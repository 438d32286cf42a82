// The simplification stages that Python cannot reach or observe directly: the
// edge-category stage (no Python filter), pruning against the hierarchy's ranks
// (no Python rank array), the native argument checks, and snap quality on
// non-empty batches (Python can pass only an empty one).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/bridges.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/degree2_contraction.h"
#include "core/edge_categories.h"
#include "core/graph.h"
#include "core/random.h"
#include "geo/degradation.h"
#include "geo/simplification.h"
#include "geo/snap_quality.h"
#include "tests/native/test_graphs.h"

namespace nubrix {
namespace {

using testing::E;
using testing::both_ways;
using testing::graph_of;

struct Triple {
    uint32_t u;
    uint32_t v;
    double w;
    bool operator==(const Triple& o) const { return u == o.u && v == o.v && w == o.w; }
};

std::vector<Triple> triples(const ArrayGraph& g) {
    std::vector<Triple> out;
    for (uint32_t u = 0; u < g.node_count(); ++u) {
        auto t = g.outgoing_targets(u);
        auto w = g.outgoing_weights(u);
        for (std::size_t i = 0; i < t.size(); ++i) out.push_back({u, t[i], w[i]});
    }
    return out;
}

// Random multigraph with self loops, parallel and one-way edges, isolated nodes,
// and coordinates unless `with_coords` is false.
ArrayGraph random_graph(Rng& rng, uint32_t n, uint32_t m, bool with_coords) {
    std::vector<E> edges;
    for (uint32_t i = 0; i < m; ++i) {
        const auto u = static_cast<uint32_t>(bounded(rng, n));
        const auto v = static_cast<uint32_t>(bounded(rng, n));
        const double w = 1.0 + static_cast<double>(bounded(rng, 9));
        edges.push_back({u, v, w});
        if (bernoulli(rng, 0.6)) edges.push_back({v, u, w});
    }
    std::vector<Coord> coords;
    if (with_coords)
        for (uint32_t i = 0; i < n; ++i) coords.push_back({43.0 + uniform01(rng), 7.0 + uniform01(rng)});
    return graph_of(n, edges, coords);
}

// --- edge_category_filter ----------------------------------------------------------

TEST(EdgeCategoryFilter, EqualsAMaskOfTheEdges) {
    Rng rng(7);
    for (int round = 0; round < 40; ++round) {
        const uint32_t n = 1 + static_cast<uint32_t>(bounded(rng, 30));
        const ArrayGraph g = random_graph(rng, n, static_cast<uint32_t>(bounded(rng, 60)), round % 2 == 0);
        EdgeCategoryLabels labels;
        for (std::size_t e = 0; e < g.edge_count(); ++e) labels.categories.push_back(static_cast<uint8_t>(bounded(rng, 7)));
        const auto max_category = static_cast<uint8_t>(bounded(rng, 7));
        const SimplificationResult r = edge_category_filter(g, make_category_filter(labels, max_category));

        // The mask, the nodes it touches and the kept edges in CSR order, by brute force.
        std::vector<Triple> all = triples(g);
        std::vector<bool> touched(n, false);
        std::vector<Triple> kept;
        for (std::size_t e = 0; e < all.size(); ++e) {
            if (labels.categories[e] > max_category) continue;
            touched[all[e].u] = touched[all[e].v] = true;
            kept.push_back(all[e]);
        }
        std::vector<uint32_t> nodes;
        for (uint32_t u = 0; u < n; ++u)
            if (touched[u]) nodes.push_back(u);
        ASSERT_EQ(r.new_to_original, nodes);
        for (Triple& t : kept) {
            t.u = static_cast<uint32_t>(std::lower_bound(nodes.begin(), nodes.end(), t.u) - nodes.begin());
            t.v = static_cast<uint32_t>(std::lower_bound(nodes.begin(), nodes.end(), t.v) - nodes.begin());
        }
        std::stable_sort(kept.begin(), kept.end(), [](const Triple& a, const Triple& b) { return a.u < b.u; });
        ASSERT_EQ(triples(*r.graph), kept);
        ASSERT_EQ(r.original_to_new.size(), nodes.size());
        for (uint32_t i = 0; i < nodes.size(); ++i) ASSERT_EQ(r.original_to_new.at(nodes[i]), i);
        EXPECT_EQ(r.original_nodes, n);
        EXPECT_EQ(r.original_edges, g.edge_count());
        EXPECT_EQ(r.simplified_nodes, nodes.size());
        EXPECT_EQ(r.simplified_edges, kept.size());
        ASSERT_EQ(r.graph->has_coordinates(), g.has_coordinates() && !nodes.empty());
        if (r.graph->has_coordinates())
            for (uint32_t i = 0; i < nodes.size(); ++i) {
                EXPECT_EQ(r.graph->coords()[i].lat, g.coords()[nodes[i]].lat);
                EXPECT_EQ(r.graph->coords()[i].lon, g.coords()[nodes[i]].lon);
            }
    }
}

TEST(EdgeCategoryFilter, RunsFirstInThePipelineAndNeverConsultsProtection) {
    // Bridge 2-3 (rank 5) is filtered away: its protected ends vanish with it.
    const ArrayGraph g = graph_of(4, both_ways({{0, 1, 1}, {1, 2, 1}, {2, 3, 1}}));
    EdgeCategoryLabels labels{{0, 0, 0, 0, 5, 5}};
    SimplificationConfig config;
    config.edge_filter = make_category_filter(labels, 1);
    config.contract_degree2 = false;
    const SimplificationResult r = simplify_graph(g, nullptr, nullptr, config);
    EXPECT_EQ(r.new_to_original, (std::vector<uint32_t>{0, 1, 2}));
    ASSERT_EQ(r.degradation.stages.size(), 1u);
    EXPECT_EQ(r.degradation.stages[0].stage_name, "edge_category_filter");
    EXPECT_EQ(r.degradation.stages[0].edges_after, 4u);
    EXPECT_FALSE(r.graph->has_coordinates());

    config.contract_degree2 = true;
    const SimplificationResult both = simplify_graph(g, nullptr, nullptr, config);
    ASSERT_EQ(both.degradation.stages.size(), 2u);
    EXPECT_EQ(both.degradation.stages[1].stage_name, "degree2_contraction");
    EXPECT_EQ(both.degradation.stages[1].nodes_before, 3u);
    // Node 1 is protected (end of bridge 1-2) and so kept; 0 and 2 are ends.
    EXPECT_EQ(both.new_to_original, (std::vector<uint32_t>{0, 1, 2}));
}

// --- ch_level_pruning ----------------------------------------------------------------

TEST(ChLevelPruning, KeepsTheTopRankedAndTheProtectedNodes) {
    // 100 nodes on a ring; rank i for node i. 100 * (1 - 0.9) is 9.999999999999998,
    // so the threshold is the rank at index 9 and 91 nodes stay.
    std::vector<E> ring;
    for (uint32_t i = 0; i < 100; ++i) ring.push_back({i, (i + 1) % 100, 1.0});
    const ArrayGraph g = graph_of(100, both_ways(ring));
    ContractionResult levels;
    levels.num_nodes = 100;
    for (uint32_t i = 0; i < 100; ++i) levels.rank.push_back(i);
    const SimplificationResult r = ch_level_pruning(g, levels, 0.9, {3});
    std::vector<uint32_t> expected{3};
    for (uint32_t i = 9; i < 100; ++i) expected.push_back(i);
    EXPECT_EQ(r.new_to_original, expected);
    // Only the ring edges between kept nodes stay: 9-10 ... 98-99 both ways.
    for (const Triple& t : triples(*r.graph))
        EXPECT_TRUE((expected[t.u] + 1) % 100 == expected[t.v] || (expected[t.v] + 1) % 100 == expected[t.u]);
    EXPECT_EQ(r.simplified_edges, 2u * (99 - 9));

    // Fraction 0: the index is clamped to n - 1, only the top rank and the protected node.
    EXPECT_EQ(ch_level_pruning(g, levels, 0.0, {3}).new_to_original, (std::vector<uint32_t>{3, 99}));
    // Ties at the threshold all stay.
    ContractionResult tied = levels;
    std::fill(tied.rank.begin(), tied.rank.end(), 7u);
    EXPECT_EQ(ch_level_pruning(g, tied, 0.0, {}).simplified_nodes, 100u);
    // Above 1 or NaN: index 0, every node stays; negative: only the top.
    EXPECT_EQ(ch_level_pruning(g, levels, 1.5, {}).simplified_nodes, 100u);
    EXPECT_EQ(ch_level_pruning(g, levels, std::nan(""), {}).simplified_nodes, 100u);
    EXPECT_EQ(ch_level_pruning(g, levels, -3.0, {}).new_to_original, (std::vector<uint32_t>{99}));
}

TEST(ChLevelPruning, EmptyGraphAndForeignLevels) {
    const SimplificationResult empty = ch_level_pruning(ArrayGraph{}, ContractionResult{}, 0.5, {});
    EXPECT_EQ(empty.simplified_nodes, 0u);
    EXPECT_EQ(empty.graph->node_count(), 0u);
    const ArrayGraph g = graph_of(3, both_ways({{0, 1, 1}, {1, 2, 1}}));
    ContractionResult short_levels;
    short_levels.rank = {0, 1};
    EXPECT_THROW(ch_level_pruning(g, short_levels, 0.5, {}), std::invalid_argument);
}

TEST(SimplifyGraph, PruningFollowsTheHierarchyRanksOfTheKeptNodes) {
    Rng rng(11);
    for (int round = 0; round < 30; ++round) {
        const uint32_t n = 2 + static_cast<uint32_t>(bounded(rng, 60));
        const ArrayGraph g = random_graph(rng, n, 2 * n, true);
        const ContractionResult ch = build_ch(g);
        SimplificationConfig config;
        config.ch_level_keep_fraction = 0.3 + 0.5 * uniform01(rng);
        config.estimate_degradation = false;
        config.contract_degree2 = round % 2 == 0;
        const SimplificationResult r = simplify_graph(g, &ch, nullptr, config);

        // Nodes before pruning: those of the degree-2 stage when it ran.
        std::vector<uint32_t> before;
        if (config.contract_degree2) {
            std::unordered_set<uint32_t> exempt;
            for (const auto& [u, v] : find_bridges(g).bridges) exempt.insert(u), exempt.insert(v);
            before = degree2_contraction(g, exempt, {}, false).new_to_original;
        } else {
            for (uint32_t u = 0; u < n; ++u) before.push_back(u);
        }
        std::unordered_set<uint32_t> bridge_ends;
        for (const auto& [u, v] : find_bridges(g).bridges) bridge_ends.insert(u), bridge_ends.insert(v);
        std::vector<uint32_t> ranks;
        for (uint32_t o : before) ranks.push_back(ch.rank[o]);
        std::sort(ranks.begin(), ranks.end());
        const auto index = std::min<std::size_t>(
            static_cast<std::size_t>(static_cast<double>(ranks.size()) * (1.0 - config.ch_level_keep_fraction)),
            ranks.size() - 1);
        std::vector<uint32_t> expected;
        for (uint32_t o : before)
            if (ch.rank[o] >= ranks[index] || bridge_ends.count(o)) expected.push_back(o);
        ASSERT_EQ(r.new_to_original, expected) << "round " << round;
        EXPECT_TRUE(r.edge_geometry.offsets.empty());
        EXPECT_EQ(r.degradation.stages.back().stage_name, "ch_level_pruning");
    }
}

// --- pipeline checks ------------------------------------------------------------------

TEST(SimplifyGraph, RefusesAHierarchyOfAnotherGraphBeforeAnyWork) {
    const ArrayGraph g = graph_of(3, both_ways({{0, 1, 1}, {1, 2, 1}}));
    const ContractionResult other = build_ch(graph_of(4, both_ways({{0, 1, 1}})));
    SimplificationConfig config;
    config.edge_filter = [](uint32_t) -> bool { throw std::logic_error("filter must not be called"); };
    EXPECT_THROW(simplify_graph(g, &other, nullptr, config), std::invalid_argument);
    // No node: the empty result, the hierarchy unread.
    SimplificationConfig plain;
    plain.ch_level_keep_fraction = 0.5;
    const SimplificationResult empty = simplify_graph(ArrayGraph{}, &other, nullptr, plain);
    EXPECT_EQ(empty.simplified_nodes, 0u);
    EXPECT_EQ(empty.degradation.od_pairs_sampled, 0u);
    EXPECT_EQ(empty.degradation.stages.size(), 2u);
}

TEST(EstimateDegradation, ChecksItsInputsAndHandlesTheEmptyGraph) {
    const ArrayGraph g = graph_of(3, both_ways({{0, 1, 1}, {1, 2, 1}}));
    const ContractionResult ch = build_ch(g);
    const ContractionResult other = build_ch(graph_of(2, both_ways({{0, 1, 1}})));
    const std::unordered_map<uint32_t, uint32_t> identity{{0, 0}, {1, 1}, {2, 2}};
    EXPECT_THROW(estimate_degradation(g, other, g, identity, 10, 1), std::invalid_argument);
    EXPECT_THROW(estimate_degradation(g, ch, g, {{0, 3}}, 10, 1), std::invalid_argument);
    EXPECT_THROW(estimate_degradation(g, ch, g, {{5, 0}}, 10, 1), std::invalid_argument);
    const DegradationReport none = estimate_degradation(ArrayGraph{}, other, ArrayGraph{}, {}, 10, 1);
    EXPECT_EQ(none.od_pairs_sampled, 0u);
    EXPECT_TRUE(none.all_bridges_preserved);
    // Every pair connected and nothing dropped: stretch 1 everywhere.
    const DegradationReport same = estimate_degradation(g, ch, g, identity, 50, 3);
    EXPECT_EQ(same.od_pairs_sampled, 50u);
    EXPECT_EQ(same.max_stretch, 1.0);
    EXPECT_EQ(same.original_bridges, 2u);
    EXPECT_EQ(same.preserved_bridges, 2u);
}

TEST(EstimateDegradation, ZeroDistancePairs) {
    // Ring 0 -> 1 (0) -> 2 (5) -> 0 (5) with node 1 dropped: the pair (0, 1) is 0
    // apart but its simplified route is 0 -> 2 plus the detour 1 -> 2, (5 + 0 + 5) / 0.
    const ArrayGraph g = graph_of(3, {{0, 1, 0.0}, {1, 2, 5.0}, {2, 0, 5.0}});
    const ContractionResult ch = build_ch(g);
    const ArrayGraph kept = graph_of(2, {{0, 1, 5.0}, {1, 0, 5.0}});
    const DegradationReport r = estimate_degradation(g, ch, kept, {{0, 0}, {2, 1}}, 200, 9);
    EXPECT_EQ(r.od_pairs_sampled, 200u);
    EXPECT_EQ(r.pairs_disconnected, 0u);
    EXPECT_EQ(r.max_stretch, std::numeric_limits<double>::infinity());
    EXPECT_EQ(r.median_stretch, 1.0);
    // Both ends map to the same kept node at offset 0: 0 / 0 reads 1.0.
    const ArrayGraph same = graph_of(2, {{0, 1, 0.0}, {1, 0, 0.0}});
    const DegradationReport z = estimate_degradation(same, build_ch(same), graph_of(1, {}), {{0, 0}}, 20, 9);
    EXPECT_EQ(z.od_pairs_sampled, 20u);
    EXPECT_EQ(z.max_stretch, 1.0);
}

TEST(MapToSimplifiedNode, NearestKeptNodeAlongOutgoingEdgesWithinTheRadius) {
    // 0 -> 1 (599.5) -> 2 (0.4); 0 -> 3 (600): 2 is reached first and within reach.
    const ArrayGraph g = graph_of(4, {{0, 1, 599.5}, {1, 2, 0.4}, {0, 3, 600.0}, {3, 0, 1.0}});
    double offset = -1.0;
    EXPECT_EQ(map_to_simplified_node(0, g, {{2, 7}, {3, 8}}, offset), 7u);
    EXPECT_DOUBLE_EQ(offset, 599.9);
    EXPECT_EQ(map_to_simplified_node(0, g, {{3, 8}}, offset), INVALID_NODE);  // exactly 600: out of reach
    EXPECT_EQ(offset, std::numeric_limits<double>::infinity());
    EXPECT_EQ(map_to_simplified_node(3, g, {{3, 8}}, offset), 8u);
    EXPECT_EQ(offset, 0.0);
    EXPECT_THROW(map_to_simplified_node(4, g, {}, offset), std::out_of_range);
}

// --- snap_quality ------------------------------------------------------------------------

TEST(SnapQuality, CountsAndPercentiles) {
    EXPECT_EQ(snap_quality({}, 200.0).total, 0u);

    std::vector<SnapResult> batch;
    for (int i = 0; i < 10; ++i) batch.push_back({static_cast<uint32_t>(i), 10.0 * (10 - i), i % 3 == 0});
    batch.push_back({INVALID_NODE, 1e9, true});  // failed: counts nowhere else
    batch.push_back({3, 200.0, false});          // exactly the threshold: not warned
    batch.push_back({4, 200.5, false});
    const SnapQualityReport r = snap_quality(batch, 200.0);
    EXPECT_EQ(r.total, 13u);
    EXPECT_EQ(r.failed, 1u);
    EXPECT_EQ(r.succeeded, 12u);
    EXPECT_EQ(r.exact_node, 4u);
    EXPECT_EQ(r.warned, 1u);
    // Ascending: 10 20 ... 100 200 200.5; m = 12.
    EXPECT_EQ(r.p50_distance_m, 70.0);   // index 6
    EXPECT_EQ(r.p90_distance_m, 200.0);  // index 10
    EXPECT_EQ(r.p95_distance_m, 200.5);  // index 11
    EXPECT_EQ(r.p99_distance_m, 200.5);
    EXPECT_EQ(r.max_distance_m, 200.5);

    std::vector<SnapResult> ten(batch.begin(), batch.begin() + 10);
    const SnapQualityReport t = snap_quality(ten, 1000.0);
    EXPECT_EQ(t.p50_distance_m, 60.0);  // element 5
    EXPECT_EQ(t.p90_distance_m, 100.0);
    EXPECT_EQ(t.p99_distance_m, 100.0);
    EXPECT_EQ(t.warned, 0u);

    const SnapQualityReport failed_only = snap_quality({{INVALID_NODE, 5.0, true}}, 1.0);
    EXPECT_EQ(failed_only.failed, 1u);
    EXPECT_EQ(failed_only.exact_node + failed_only.warned, 0u);
    EXPECT_EQ(failed_only.max_distance_m, 0.0);

    const SnapQualityReport one = snap_quality({{1, 42.0, false}, {2, std::nan(""), false}, {3, 43.0, false}}, 1.0);
    EXPECT_EQ(one.p50_distance_m, 43.0);  // NaN sorts last
    EXPECT_TRUE(std::isnan(one.max_distance_m));
}

}  // namespace
}  // namespace nubrix
