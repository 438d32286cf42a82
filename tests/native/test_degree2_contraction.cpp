// Degree-2 contraction: small named graphs with their exact contracted form, and a
// randomized check that contraction keeps every distance between kept nodes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/degree2_contraction.h"
#include "core/graph.h"
#include "core/random.h"
#include "tests/native/test_graphs.h"

namespace nubrix {
namespace {

using testing::E;
using testing::both_ways;
using testing::graph_of;

using OutList = std::vector<std::pair<uint32_t, double>>;

std::vector<OutList> out_lists(const ArrayGraph& g) {
    std::vector<OutList> lists(g.node_count());
    for (uint32_t u = 0; u < g.node_count(); ++u) {
        auto t = g.outgoing_targets(u);
        auto w = g.outgoing_weights(u);
        for (std::size_t i = 0; i < t.size(); ++i) lists[u].emplace_back(t[i], w[i]);
    }
    return lists;
}

struct Case {
    std::string name;
    uint32_t n;
    std::vector<E> edges;
    std::unordered_set<uint32_t> protected_nodes;
    std::unordered_set<uint32_t> protected_extra;
    std::vector<uint32_t> new_to_original;
    std::vector<OutList> out;  // per new node, (new target, weight) in CSR order
};

std::vector<Case> cases() {
    const std::vector<E> path = both_ways({{0, 1, 1}, {1, 2, 2}, {2, 3, 3}});
    const std::vector<E> star = both_ways({{0, 1, 1}, {0, 2, 2}, {0, 3, 3}});
    return {
        {"path both ways", 4, path, {}, {}, {0, 3}, {{{1, 6}}, {{0, 6}}}},
        {"one-way path", 4, {{0, 1, 1}, {1, 2, 2}, {2, 3, 3}}, {}, {}, {0, 3}, {{{1, 6}}, {}}},
        {"path missing 2->1", 4, {{0, 1, 1}, {1, 0, 1}, {1, 2, 2}, {2, 3, 3}, {3, 2, 3}}, {}, {},
         {0, 3}, {{{1, 6}}, {}}},
        {"protect node 1", 4, path, {1}, {}, {0, 1, 3},
         {{{1, 1}}, {{0, 1}, {2, 5}}, {{1, 5}}}},
        {"protect node 1 through the second set", 4, path, {}, {1}, {0, 1, 3},
         {{{1, 1}}, {{0, 1}, {2, 5}}, {{1, 5}}}},
        {"protected ids outside the graph are ignored", 4, path, {99}, {4}, {0, 3},
         {{{1, 6}}, {{0, 6}}}},
        {"triangle vanishes", 3, both_ways({{0, 1, 1}, {1, 2, 1}, {2, 0, 1}}), {}, {}, {}, {}},
        {"star is kept as it is", 4, star, {}, {}, {0, 1, 2, 3},
         {{{1, 1}, {2, 2}, {3, 3}}, {{0, 1}}, {{0, 2}}, {{0, 3}}}},
        {"isolated node 0 gets the last id", 3, both_ways({{1, 2, 4}}), {}, {}, {1, 2, 0},
         {{{1, 4}}, {{0, 4}}, {}}},
        {"empty graph", 0, {}, {}, {}, {}, {}},
        {"isolated nodes only", 2, {}, {}, {}, {0, 1}, {{}, {}}},
        // Node 1's neighbours are {0, 1}: the chain turns at the self loop, comes
        // back to 0 and yields nothing.
        {"contractible node with a self loop vanishes", 4,
         both_ways({{0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {1, 1, 7}}), {}, {}, {0, 2, 3},
         {{{1, 1}, {2, 1}}, {{0, 1}}, {{0, 1}}}},
        {"loop back to the start vanishes", 5,
         both_ways({{0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {3, 4, 1}, {4, 0, 1}}), {}, {}, {0, 1, 2},
         {{{1, 1}, {2, 1}}, {{0, 1}}, {{0, 1}}}},
        // Kept 0 and 1 (each has a leaf) joined by chains through 5 (weights 1) and
        // 4 (weights 2). 0 lists 5 before 4, but chains are walked in ascending id
        // of their first node, so the chain through 4 comes first.
        {"two chains give parallel long edges in neighbour-id order", 6,
         both_ways({{0, 2, 9}, {0, 5, 1}, {5, 1, 1}, {0, 4, 2}, {4, 1, 2}, {1, 3, 8}}), {}, {},
         {0, 1, 2, 3},
         {{{2, 9}, {1, 4}, {1, 2}}, {{3, 8}, {0, 4}, {0, 2}}, {{0, 9}}, {{1, 8}}}},
        // Parallel hops inside a chain: the first edge in CSR order counts, not the
        // lightest (0->1 gives 5, 1->0 gives 2).
        {"first parallel edge of a hop counts", 3,
         {{0, 1, 5}, {0, 1, 1}, {1, 0, 2}, {1, 0, 0.5}, {1, 2, 1}, {2, 1, 1}}, {}, {}, {0, 2},
         {{{1, 6}}, {{0, 3}}}},
        {"self loops and parallel edges between kept nodes stay", 3,
         {{0, 0, 3}, {0, 1, 1}, {0, 1, 2}, {1, 0, 1}, {0, 2, 4}}, {}, {}, {0, 1, 2},
         {{{0, 3}, {1, 1}, {1, 2}, {2, 4}}, {{0, 1}}, {}}},
        // A direct edge and a chain between the same kept pair both survive.
        {"direct edge beside a chain", 5,
         both_ways({{0, 1, 10}, {0, 2, 1}, {2, 1, 1}, {0, 3, 1}, {1, 4, 1}}), {}, {},
         {0, 1, 3, 4},
         {{{1, 10}, {2, 1}, {1, 2}}, {{0, 10}, {3, 1}, {0, 2}}, {{0, 1}}, {{1, 1}}}},
    };
}

TEST(Degree2Contraction, NamedGraphs) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const ArrayGraph g = graph_of(c.n, c.edges);
        const Degree2ContractionResult r =
            degree2_contraction(g, c.protected_nodes, c.protected_extra, false);
        ASSERT_NE(r.graph, nullptr);
        EXPECT_EQ(r.new_to_original, c.new_to_original);
        ASSERT_EQ(r.original_to_new.size(), c.new_to_original.size());
        for (uint32_t i = 0; i < c.new_to_original.size(); ++i)
            EXPECT_EQ(r.original_to_new.at(c.new_to_original[i]), i);
        EXPECT_EQ(out_lists(*r.graph), c.out);
        EXPECT_EQ(r.nodes_before, c.n);
        EXPECT_EQ(r.edges_before, c.edges.size());
        EXPECT_EQ(r.nodes_after, r.graph->node_count());
        EXPECT_EQ(r.edges_after, r.graph->edge_count());
        EXPECT_TRUE(r.edge_geometry.offsets.empty());
        // Every new node carries a coordinate, (0, 0) for an input without any.
        EXPECT_EQ(r.graph->coords().size(), r.graph->node_count());
        for (const Coord& p : r.graph->coords()) {
            EXPECT_EQ(p.lat, 0.0);
            EXPECT_EQ(p.lon, 0.0);
        }
    }
}

TEST(Degree2Contraction, PathCountsAndTriangleLeavesNoNodes) {
    const ArrayGraph path = graph_of(4, both_ways({{0, 1, 1}, {1, 2, 2}, {2, 3, 3}}));
    const auto r = degree2_contraction(path, {}, {}, false);
    EXPECT_EQ(r.nodes_before, 4u);
    EXPECT_EQ(r.edges_before, 6u);
    EXPECT_EQ(r.nodes_after, 2u);
    EXPECT_EQ(r.edges_after, 2u);

    const ArrayGraph triangle = graph_of(3, both_ways({{0, 1, 1}, {1, 2, 1}, {2, 0, 1}}));
    const auto t = degree2_contraction(triangle, {}, {}, true);
    ASSERT_NE(t.graph, nullptr);
    EXPECT_EQ(t.nodes_after, 0u);
    EXPECT_EQ(t.edges_after, 0u);
    EXPECT_EQ(t.graph->offsets(), std::vector<uint32_t>{0});
    EXPECT_TRUE(t.edge_geometry.offsets.empty());
}

std::vector<Coord> coords_of(std::initializer_list<std::pair<double, double>> pts) {
    std::vector<Coord> out;
    for (auto [lat, lon] : pts) out.push_back({lat, lon});
    return out;
}

// Polyline of new edge e as (lat, lon) pairs.
std::vector<std::pair<double, double>> polyline(const EdgeGeometry& g, uint32_t e) {
    std::vector<std::pair<double, double>> out;
    for (uint32_t i = g.offsets[e]; i < g.offsets[e + 1]; ++i)
        out.emplace_back(g.points[i].lat, g.points[i].lon);
    return out;
}

TEST(Degree2Contraction, GeometryFollowsTheChainInTravelOrder) {
    const auto c = coords_of({{10, 20}, {11, 21}, {12, 22}, {13, 23}});
    using P = std::vector<std::pair<double, double>>;
    const P c0{{10, 20}}, c1{{11, 21}}, c2{{12, 22}}, c3{{13, 23}};
    const ArrayGraph path = graph_of(4, both_ways({{0, 1, 1}, {1, 2, 2}, {2, 3, 3}}), c);

    const auto r = degree2_contraction(path, {}, {}, true);
    ASSERT_EQ(r.edge_geometry.edge_count(), 2u);
    EXPECT_EQ(r.edge_geometry.offsets, (std::vector<uint32_t>{0, 4, 8}));
    EXPECT_EQ(polyline(r.edge_geometry, 0), (P{{10, 20}, {11, 21}, {12, 22}, {13, 23}}));
    EXPECT_EQ(polyline(r.edge_geometry, 1), (P{{13, 23}, {12, 22}, {11, 21}, {10, 20}}));
    EXPECT_EQ(r.graph->coords().size(), 2u);
    EXPECT_EQ(r.graph->coords()[1].lat, 13.0);

    // With node 1 protected: 0->1, then 1->0 and 1->3 (direct before long), 3->1.
    const auto p = degree2_contraction(path, {1}, {}, true);
    ASSERT_EQ(p.edge_geometry.edge_count(), 4u);
    EXPECT_EQ(polyline(p.edge_geometry, 0), (P{{10, 20}, {11, 21}}));
    EXPECT_EQ(polyline(p.edge_geometry, 1), (P{{11, 21}, {10, 20}}));
    EXPECT_EQ(polyline(p.edge_geometry, 2), (P{{11, 21}, {12, 22}, {13, 23}}));
    EXPECT_EQ(polyline(p.edge_geometry, 3), (P{{13, 23}, {12, 22}, {11, 21}}));

    // One-way chain: one long edge, one polyline.
    const ArrayGraph oneway = graph_of(4, {{0, 1, 1}, {1, 2, 2}, {2, 3, 3}}, c);
    const auto o = degree2_contraction(oneway, {}, {}, true);
    EXPECT_EQ(o.edge_geometry.offsets, (std::vector<uint32_t>{0, 4}));

    // Geometry not asked for, or nothing to draw it from: none.
    EXPECT_TRUE(degree2_contraction(path, {}, {}, false).edge_geometry.offsets.empty());
    const ArrayGraph bare = graph_of(4, both_ways({{0, 1, 1}, {1, 2, 2}, {2, 3, 3}}));
    const auto b = degree2_contraction(bare, {}, {}, true);
    EXPECT_TRUE(b.edge_geometry.offsets.empty());
    EXPECT_TRUE(b.edge_geometry.points.empty());
}

// ---- Randomized check against the definition --------------------------------

constexpr double kFar = 1e300;

std::vector<std::vector<double>> all_pairs(const ArrayGraph& g) {
    const uint32_t n = g.node_count();
    std::vector<std::vector<double>> d(n, std::vector<double>(n, kFar));
    for (uint32_t u = 0; u < n; ++u) {
        d[u][u] = 0.0;
        auto t = g.outgoing_targets(u);
        auto w = g.outgoing_weights(u);
        for (std::size_t i = 0; i < t.size(); ++i)
            if (w[i] < d[u][t[i]]) d[u][t[i]] = w[i];
    }
    for (uint32_t k = 0; k < n; ++k)
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t j = 0; j < n; ++j)
                if (d[i][k] + d[k][j] < d[i][j]) d[i][j] = d[i][k] + d[k][j];
    return d;
}

// Random simple digraphs (self loops allowed, no parallel edges, so every hop has
// one weight and chains keep shortest distances) with weights in steps of 0.5 so
// that sums are exact in any order.
TEST(Degree2Contraction, RandomGraphsKeepDistancesBetweenKeptNodes) {
    Rng rng(20240611);
    for (int trial = 0; trial < 400; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const uint32_t n = 1 + static_cast<uint32_t>(bounded(rng, 11));
        std::vector<E> edges;
        std::vector<std::vector<bool>> has(n, std::vector<bool>(n, false));
        const uint64_t tries = bounded(rng, 2 * n + 3);
        for (uint64_t k = 0; k < tries; ++k) {
            const uint32_t u = static_cast<uint32_t>(bounded(rng, n));
            const uint32_t v = bounded(rng, 8) == 0 ? u : static_cast<uint32_t>(bounded(rng, n));
            const double w = 0.5 * static_cast<double>(bounded(rng, 9));
            const int dirs = static_cast<int>(bounded(rng, 3));  // 0: u->v, 1: v->u, 2: both
            if (dirs != 1 && !has[u][v]) { has[u][v] = true; edges.push_back({u, v, w}); }
            if (dirs != 0 && !has[v][u]) { has[v][u] = true; edges.push_back({v, u, w}); }
        }
        shuffle(edges, rng);
        std::unordered_set<uint32_t> prot;
        for (uint32_t u = 0; u < n; ++u)
            if (bounded(rng, 6) == 0) prot.insert(u);
        std::vector<Coord> coords(n);
        for (uint32_t u = 0; u < n; ++u) coords[u] = {static_cast<double>(u), -static_cast<double>(u)};
        const ArrayGraph g = graph_of(n, edges, coords);

        const auto r = degree2_contraction(g, prot, {}, true);

        // Kept nodes by the definition: not exactly two distinct neighbours, or protected.
        std::vector<std::unordered_set<uint32_t>> nb(n);
        for (const E& e : edges) {
            nb[e.u].insert(e.v);
            nb[e.v].insert(e.u);
        }
        std::vector<uint32_t> expected_ids;
        for (uint32_t u = 0; u < n; ++u)
            if (!nb[u].empty() && (nb[u].size() != 2 || prot.count(u))) expected_ids.push_back(u);
        for (uint32_t u = 0; u < n; ++u)
            if (nb[u].empty()) expected_ids.push_back(u);
        ASSERT_EQ(r.new_to_original, expected_ids);
        const ArrayGraph& h = *r.graph;
        ASSERT_EQ(h.node_count(), expected_ids.size());

        // Each new node starts with its direct edges to kept nodes, in input order.
        for (uint32_t i = 0; i < h.node_count(); ++i) {
            const uint32_t u = r.new_to_original[i];
            OutList direct;
            auto t = g.outgoing_targets(u);
            auto w = g.outgoing_weights(u);
            for (std::size_t k = 0; k < t.size(); ++k)
                if (r.original_to_new.count(t[k])) direct.emplace_back(r.original_to_new.at(t[k]), w[k]);
            const OutList got = out_lists(h)[i];
            ASSERT_GE(got.size(), direct.size());
            EXPECT_EQ(OutList(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(direct.size())), direct);
        }

        // Distances between kept nodes are those of the input graph.
        const auto before = all_pairs(g);
        const auto after = all_pairs(h);
        for (uint32_t i = 0; i < h.node_count(); ++i)
            for (uint32_t j = 0; j < h.node_count(); ++j)
                ASSERT_EQ(after[i][j], before[r.new_to_original[i]][r.new_to_original[j]])
                    << "from " << r.new_to_original[i] << " to " << r.new_to_original[j];

        // One polyline per edge, from its source's coordinate to its target's.
        const EdgeGeometry& geo = r.edge_geometry;
        if (h.edge_count() == 0) continue;
        ASSERT_EQ(geo.edge_count(), h.edge_count());
        EXPECT_EQ(geo.offsets.front(), 0u);
        EXPECT_EQ(geo.offsets.back(), geo.points.size());
        for (uint32_t u = 0; u < h.node_count(); ++u) {
            for (uint32_t e = h.offsets()[u]; e < h.offsets()[u + 1]; ++e) {
                ASSERT_GE(geo.offsets[e + 1] - geo.offsets[e], 2u);
                const Coord a = geo.points[geo.offsets[e]];
                const Coord b = geo.points[geo.offsets[e + 1] - 1];
                EXPECT_EQ(a.lat, coords[r.new_to_original[u]].lat);
                EXPECT_EQ(b.lat, coords[r.new_to_original[h.targets()[e]]].lat);
            }
        }
    }
}

}  // namespace
}  // namespace nubrix
