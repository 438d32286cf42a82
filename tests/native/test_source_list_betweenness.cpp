// Betweenness from a list of sources (networkx's sums before rescaling) against
// the definition, by brute force on small graphs: all-pairs distances, path
// counts from every node, and for every listed source and target the share
// sigma(s, v) sigma(v, t) / sigma(s, t) of each node or edge on a shortest path;
// with endpoints, each path's two ends counted too. Weights are positive there
// (networkx counts zero-length ties its own way, which the definition does not
// describe). Then the parallel sums: the same bits for every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "analysis/network_measures/source_list_betweenness.h"
#include "core/parallel.h"
#include "core/random.h"
#include "test_graphs.h"

namespace nubrix {
namespace {

using testing::E;

struct Brute {
    uint32_t n;
    std::vector<E> edges;  // in CSR order
    std::vector<std::vector<double>> d;
    std::vector<std::vector<double>> sigma;  // shortest-path counts

    Brute(uint32_t node_count, std::vector<E> csr_edges, bool weighted) : n(node_count), edges(std::move(csr_edges)) {
        if (!weighted)
            for (E& e : edges) e.w = 1.0;
        d.assign(n, std::vector<double>(n, INF));
        for (uint32_t v = 0; v < n; ++v) d[v][v] = 0.0;
        for (const E& e : edges) d[e.u][e.v] = std::min(d[e.u][e.v], e.w);
        for (uint32_t k = 0; k < n; ++k)
            for (uint32_t i = 0; i < n; ++i)
                for (uint32_t j = 0; j < n; ++j) d[i][j] = std::min(d[i][j], d[i][k] + d[k][j]);
        // Counts by increasing distance from each source: with positive weights every
        // edge on a shortest path leads to a strictly farther node.
        sigma.assign(n, std::vector<double>(n, 0.0));
        for (uint32_t s = 0; s < n; ++s) {
            std::vector<uint32_t> order(n);
            std::iota(order.begin(), order.end(), 0u);
            std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return d[s][a] < d[s][b]; });
            sigma[s][s] = 1.0;
            for (uint32_t v : order) {
                if (v == s || d[s][v] == INF) continue;
                for (const E& e : edges)
                    if (e.v == v && e.u != v && d[s][e.u] + e.w == d[s][v]) sigma[s][v] += sigma[s][e.u];
            }
        }
    }

    std::vector<double> node_scores(const std::vector<uint32_t>& sources, bool endpoints) const {
        std::vector<double> scores(n, 0.0);
        for (uint32_t s : sources)
            for (uint32_t t = 0; t < n; ++t) {
                if (t == s || d[s][t] == INF) continue;
                if (endpoints) {
                    scores[s] += 1.0;
                    scores[t] += 1.0;
                }
                for (uint32_t v = 0; v < n; ++v)
                    if (v != s && v != t && d[s][v] + d[v][t] == d[s][t])
                        scores[v] += sigma[s][v] * sigma[v][t] / sigma[s][t];
            }
        return scores;
    }

    // Per CSR edge u -> v: the share of the pairs whose shortest paths take it.
    std::vector<double> edge_scores(const std::vector<uint32_t>& sources) const {
        std::vector<double> scores(edges.size(), 0.0);
        for (uint32_t s : sources)
            for (uint32_t t = 0; t < n; ++t) {
                if (t == s || d[s][t] == INF) continue;
                for (std::size_t i = 0; i < edges.size(); ++i) {
                    const E& e = edges[i];
                    if (e.u != e.v && d[s][e.u] + e.w + d[e.v][t] == d[s][t])
                        scores[i] += sigma[s][e.u] * sigma[e.v][t] / sigma[s][t];
                }
            }
        return scores;
    }
};

// The edges of `g` in CSR order.
std::vector<E> csr_edges(const ArrayGraph& g) {
    std::vector<E> out;
    for (uint32_t u = 0; u < g.node_count(); ++u)
        for (uint32_t e = g.offsets()[u]; e < g.offsets()[u + 1]; ++e) out.push_back({u, g.targets()[e], g.weights()[e]});
    return out;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, const char* what, int round) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 1e-9 * std::max(1.0, std::fabs(want[i])))
            << what << " [" << i << "], round " << round << ": got " << got[i] << ", want " << want[i];
}

TEST(SourceListBetweenness, NodeAndEdgeScoresMatchTheDefinition) {
    Rng rng(29);
    for (int round = 0; round < 200; ++round) {
        const auto n = static_cast<uint32_t>(1 + bounded(rng, 10));
        std::vector<E> edges;
        const auto m = bounded(rng, 3 * n + 1);
        for (uint64_t i = 0; i < m; ++i)  // weights 1..3: many equally short paths; self loops too
            edges.push_back({static_cast<uint32_t>(bounded(rng, n)), static_cast<uint32_t>(bounded(rng, n)),
                             static_cast<double>(1 + bounded(rng, 3))});
        const ArrayGraph g = testing::graph_of(n, edges);
        // A list of sources, a node possibly twice (each listing adds its share again).
        std::vector<uint32_t> sources;
        const auto count = 1 + bounded(rng, n + 1);
        for (uint64_t i = 0; i < count; ++i) sources.push_back(static_cast<uint32_t>(bounded(rng, n)));

        for (bool weighted : {false, true}) {
            const Brute brute(n, csr_edges(g), weighted);
            for (bool endpoints : {false, true}) {
                SourceListBetweennessConfig config;
                config.weighted = weighted;
                config.endpoints = endpoints;
                const auto r = source_list_betweenness(g, sources, config);
                expect_close(r.node_scores, brute.node_scores(sources, endpoints),
                             endpoints ? "node scores with endpoints" : "node scores", round);
            }
            SourceListBetweennessConfig config;
            config.weighted = weighted;
            config.edge_scores = true;
            config.slot_count = static_cast<uint32_t>(g.edge_count());
            config.edge_slot.resize(g.edge_count());
            std::iota(config.edge_slot.begin(), config.edge_slot.end(), 0u);
            const auto r = source_list_betweenness(g, sources, config);
            EXPECT_TRUE(r.node_scores.empty());
            expect_close(r.edge_scores, brute.edge_scores(sources), "edge scores", round);
        }
    }
}

TEST(SourceListBetweenness, EdgeSlotsSumTheEdgesSharingThem) {
    // An undirected path 0 - 1 - 2 - 3 as both directions; each edge's two CSR
    // entries share the slot of its lower end. From source 0 alone, edge {0,1}
    // carries the paths to 1, 2 and 3, edge {1,2} those to 2 and 3, edge {2,3} one.
    const ArrayGraph g = testing::graph_of(4, testing::both_ways({{0, 1, 1}, {1, 2, 1}, {2, 3, 1}}));
    SourceListBetweennessConfig config;
    config.edge_scores = true;
    config.slot_count = 3;
    for (uint32_t u = 0; u < 4; ++u)
        for (uint32_t e = g.offsets()[u]; e < g.offsets()[u + 1]; ++e)
            config.edge_slot.push_back(std::min(u, g.targets()[e]));
    EXPECT_EQ(source_list_betweenness(g, {0}, config).edge_scores, (std::vector<double>{3.0, 2.0, 1.0}));
    // From every node: each ordered pair whose path takes the edge.
    EXPECT_EQ(source_list_betweenness(g, {0, 1, 2, 3}, config).edge_scores, (std::vector<double>{6.0, 8.0, 6.0}));
}

TEST(SourceListBetweenness, ParallelSumsAreTheSameForEveryThreadCount) {
    // A 48 x 48 grid of weights 1..3 and 400 sources: past the serial bound, so
    // the sources run in blocks.
    constexpr uint32_t kSide = 48;
    Rng rng(31);
    std::vector<E> undirected;
    for (uint32_t r = 0; r < kSide; ++r)
        for (uint32_t c = 0; c < kSide; ++c) {
            if (c + 1 < kSide) undirected.push_back({r * kSide + c, r * kSide + c + 1, double(1 + bounded(rng, 3))});
            if (r + 1 < kSide) undirected.push_back({r * kSide + c, (r + 1) * kSide + c, double(1 + bounded(rng, 3))});
        }
    const ArrayGraph g = testing::graph_of(kSide * kSide, testing::both_ways(undirected));
    std::vector<uint32_t> sources;
    for (uint32_t i = 0; i < 400; ++i) sources.push_back(static_cast<uint32_t>(bounded(rng, kSide * kSide)));
    ASSERT_GT(uint64_t{400} * (g.node_count() + g.edge_count()), kSequentialBetweennessWork);

    SourceListBetweennessConfig config;
    config.weighted = true;
    config.endpoints = true;
    const int before = max_threads();
    set_max_threads(1);
    const auto one = source_list_betweenness(g, sources, config);
    set_max_threads(4);
    const auto four = source_list_betweenness(g, sources, config);
    set_max_threads(before);
    EXPECT_EQ(one.node_scores, four.node_scores);
}

TEST(SourceListBetweenness, RefusesBadInputBeforeWork) {
    const ArrayGraph g = testing::graph_of(3, {{0, 1, 1}, {1, 2, 1}});
    EXPECT_THROW(source_list_betweenness(g, {3}, SourceListBetweennessConfig{}), std::out_of_range);
    SourceListBetweennessConfig config;
    config.edge_scores = true;
    config.slot_count = 1;
    config.edge_slot = {0};  // one entry for two edges
    EXPECT_THROW(source_list_betweenness(g, {0}, config), std::invalid_argument);
    config.edge_slot = {0, 1};  // slot 1 >= slot_count
    EXPECT_THROW(source_list_betweenness(g, {0}, config), std::invalid_argument);
}

}  // namespace
}  // namespace nubrix
