// Location fragility's building blocks: the isolation measure on hand-worked
// states, the ring, the shortest-path edges, the removal curve against a fresh
// blocked search per level (one-way and parallel-edge graphs), the level summary,
// and the greedy-fragility engine against the plain rule (every remaining
// candidate measured by a fresh blocked search, the highest risk and the earliest
// on ties), bit for bit, with and without its bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "analysis/location/greedy_fragility.h"
#include "analysis/location/isolation_measure.h"
#include "analysis/location/location_fragility.h"
#include "analysis/location/working_search.h"
#include "core/adjacency_graph.h"
#include "core/graph.h"
#include "core/pair_key.h"
#include "core/parallel.h"
#include "core/random.h"
#include "tests/native/test_graphs.h"

namespace nubrix {
namespace {

using testing::E;
using testing::both_ways;
using testing::graph_of;

constexpr double NR = NOT_REACHED;

IsolationSamples samples_of(std::vector<uint32_t> nodes, std::vector<uint32_t> sectors, uint32_t count) {
    IsolationSamples s;
    s.nodes = std::move(nodes);
    s.sectors = std::move(sectors);
    s.sector_count = count;
    return s;
}

TEST(IsolationMetrics, WorkedStates) {
    // Node 0 is the place; samples 1..4 in sectors 0, 0, 1, 3 of 4.
    const IsolationSamples s = samples_of({1, 2, 3, 4}, {0, 0, 1, 3}, 4);
    const std::vector<double> base{0, 10, 20, 40, 5};

    const IsolationMeasure intact = isolation_metrics(base, base, s);
    EXPECT_EQ(intact.disconnected_fraction, 0.0);
    EXPECT_EQ(intact.inflation, 0.0);
    EXPECT_EQ(intact.empty_sector_share, 0.25);  // sector 2 holds no sample
    EXPECT_EQ(intact.risk, 0.2 * 0.25);
    EXPECT_EQ(intact.sector_values, (std::vector<double>{0, 0, 0, 0}));

    // Sample 4 cut off (its sector empties), 1 at ratio 2, 2 at ratio 1.5, 3 at 1.
    const std::vector<double> cur{0, 20, 30, 40, NR};
    const IsolationMeasure m = isolation_metrics(cur, base, s);
    EXPECT_EQ(m.disconnected_fraction, 0.25);
    const double mean = (2.0 + 1.5 + 1.0) / 3.0;
    EXPECT_DOUBLE_EQ(m.inflation, (mean - 1.0) / 5.0);
    EXPECT_EQ(m.empty_sector_share, 0.5);
    EXPECT_DOUBLE_EQ(m.risk, 0.3 * ((mean - 1.0) / 5.0) + 0.5 * 0.25 + 0.2 * 0.5);
    EXPECT_EQ(m.sector_values, (std::vector<double>{(2.0 + 1.5) / 2 - 1, 0.0, 0.0, 0.0}));
}

TEST(IsolationMetrics, CapsBoundsAndEmptyCases) {
    const IsolationSamples s = samples_of({1, 2}, {0, 1}, 2);
    // Ratios above 6 are capped: mean ratio 6 gives the full inflation term.
    EXPECT_EQ(isolation_metrics({0, 700, 70}, {0, 10, 10}, s).inflation, 1.0);
    EXPECT_EQ(isolation_metrics({0, 700, 70}, {0, 10, 10}, s).risk, 0.3);
    // Intact distances below 1 are divided by 1: a mean ratio below 1 gives a
    // negative inflation term, and the risk is clamped at 0.
    const IsolationMeasure low = isolation_metrics({0, 0.5, 0.5}, {0, 0.5, 0.5}, s);
    EXPECT_EQ(low.inflation, -0.1);
    EXPECT_EQ(low.risk, 0.0);
    EXPECT_EQ(low.sector_values, (std::vector<double>{-0.5, -0.5}));
    // Every sample cut off: 0.5 + 0.2, no inflation (mean ratio 1 when none is reached).
    EXPECT_EQ(isolation_metrics({0, NR, NR}, {0, 1, 1}, s).risk, 0.5 + 0.2);
    // No sample reached even intact: every figure 0, one zero per sector.
    const IsolationMeasure none = isolation_metrics({0, NR, NR}, {0, NR, NR}, s);
    EXPECT_EQ(none.risk, 0.0);
    EXPECT_EQ(none.empty_sector_share, 0.0);
    EXPECT_EQ(none.sector_values, (std::vector<double>{0, 0}));
    // No samples at all.
    EXPECT_EQ(isolation_metrics({0, 1}, {0, 1}, samples_of({}, {}, 3)).sector_values, (std::vector<double>{0, 0, 0}));
}

TEST(LocationRing, OctagonOfTheLocalOffsets) {
    const Coord c{45.0, 7.0};
    const Polygon ring = location_ring_polygon(c, 1000.0);
    ASSERT_EQ(ring.vertices.size(), 9u);
    EXPECT_EQ(ring.vertices[0].lat, ring.vertices[8].lat);
    EXPECT_EQ(ring.vertices[0].lon, ring.vertices[8].lon);
    const double dlat = 1000.0 / 111320.0;
    const double dlon = 1000.0 / (std::cos(45.0 * 3.141592653589793 / 180.0) * 111320.0);
    EXPECT_EQ(ring.vertices[0].lat, 45.0 + dlat);
    EXPECT_EQ(ring.vertices[0].lon, 7.0);
    EXPECT_DOUBLE_EQ(ring.vertices[2].lon, 7.0 + dlon);
    EXPECT_DOUBLE_EQ(ring.vertices[4].lat, 45.0 - dlat);
    EXPECT_DOUBLE_EQ(ring.vertices[6].lon, 7.0 - dlon);
    EXPECT_TRUE(point_in_polygon(c, ring));
}

TEST(ShortestPathDagEdges, TightEdgesInAdjacencyOrder) {
    // 0 -> 1 -> 3 and 0 -> 2 -> 3 tie; 2 -> 1 is loose; node 4 unreachable.
    AdjacencyGraph g(graph_of(5, {{0, 1, 1}, {0, 2, 1}, {1, 3, 2}, {2, 1, 5}, {2, 3, 2}, {4, 0, 1}}));
    g.node_labels = {10, 11, 12, 13, 14};
    const std::vector<ShortestPathEdge> sp = shortest_path_dag_edges(g, {0, 1, 1, 3, NR});
    std::vector<std::pair<uint32_t, uint32_t>> pairs, labels;
    for (const ShortestPathEdge& e : sp) {
        pairs.emplace_back(e.tail, e.head);
        labels.emplace_back(e.input_tail, e.input_head);
    }
    EXPECT_EQ(pairs, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {0, 2}, {1, 3}, {2, 3}}));
    EXPECT_EQ(labels, (std::vector<std::pair<uint32_t, uint32_t>>{{10, 11}, {10, 12}, {11, 13}, {12, 13}}));
    // The tolerance is relative above 1: 1e-6 x 3e6 = 3.
    const std::vector<ShortestPathEdge> far = shortest_path_dag_edges(g, {0, 1, 1, 3e6, NR});
    EXPECT_TRUE(far.size() == 2u);
}

TEST(SummarizeLocationLevel, SortedStatistics) {
    LocationKLevel level;
    level.run_values = {0.3, 0.1, 0.2};
    summarize_location_level(level);
    EXPECT_DOUBLE_EQ(level.mean_isolation_risk, 0.2);
    EXPECT_DOUBLE_EQ(level.std_isolation_risk, 0.1);
    EXPECT_EQ(level.p50, 0.2);
    EXPECT_EQ(level.p90, 0.3);
    EXPECT_EQ(level.run_values, (std::vector<double>{0.3, 0.1, 0.2}));  // left in run order

    LocationKLevel one;
    one.run_values = {0.4};
    summarize_location_level(one);
    EXPECT_EQ(one.mean_isolation_risk, 0.4);
    EXPECT_EQ(one.std_isolation_risk, 0.0);
    EXPECT_EQ(one.p90, 0.4);

    LocationKLevel empty;
    empty.mean_isolation_risk = 0.7;
    summarize_location_level(empty);
    EXPECT_EQ(empty.mean_isolation_risk, 0.7);
}

// ---- Removal curves and the greedy engine against fresh searches.

// Random multigraphs: a spanning tree from node 0, extra edges, one-way edges,
// parallel edges of other weights, zero weights and a few self loops.
ArrayGraph random_graph(Rng& rng, uint32_t n, bool one_way) {
    std::vector<E> edges;
    auto weight = [&] { return bounded(rng, 12) == 0 ? 0.0 : static_cast<double>(1 + bounded(rng, 9)); };
    auto add = [&](uint32_t u, uint32_t v) {
        const double w = weight();
        edges.push_back({u, v, w});
        if (!one_way || bounded(rng, 3) == 0) edges.push_back({v, u, bounded(rng, 2) == 0 ? w : weight()});
        if (bounded(rng, 8) == 0) edges.push_back({u, v, weight()});
    };
    for (uint32_t v = 1; v < n; ++v) add(static_cast<uint32_t>(bounded(rng, v)), v);
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t u = static_cast<uint32_t>(bounded(rng, n));
        add(u, bounded(rng, 20) == 0 ? u : static_cast<uint32_t>(bounded(rng, n)));
    }
    // Shuffle the listed order so that CSR positions are not by construction.
    shuffle(edges, rng);
    return graph_of(n, edges);
}

struct Case {
    ArrayGraph csr;
    AdjacencyGraph adjacency;
    std::vector<double> baseline;
    std::vector<uint32_t> parent;
    std::vector<ShortestPathEdge> sp;
    IsolationSamples samples;
};

Case make_setup(Rng& rng, uint32_t n, bool one_way, uint32_t sample_count, uint32_t sectors) {
    Case s{random_graph(rng, n, one_way), {}, {}, {}, {}, {}};
    s.adjacency = AdjacencyGraph(s.csr);
    s.baseline = dijkstra_blocked(s.adjacency, 0, {});
    s.sp = shortest_path_dag_edges(s.adjacency, s.baseline);
    std::vector<uint32_t> nodes;
    for (uint32_t v = 1; v < n; ++v) nodes.push_back(v);
    shuffle(nodes, rng);
    nodes.resize(std::min<std::size_t>(nodes.size(), sample_count));
    s.samples.nodes = nodes;
    for (std::size_t i = 0; i < nodes.size(); ++i) s.samples.sectors.push_back(static_cast<uint32_t>(bounded(rng, sectors)));
    s.samples.sector_count = sectors;
    return s;
}

double fresh_risk(const Case& s, const BlockedPairs& blocked) {
    return isolation_metrics(dijkstra_blocked(s.adjacency, 0, blocked), s.baseline, s.samples).risk;
}

// The working search finds the same distances as the blocked search, and a tree
// whose every edge is tight.
TEST(WorkingSearch, SameDistancesAsTheBlockedSearch) {
    Rng rng(11);
    for (int trial = 0; trial < 100; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const Case s = make_setup(rng, 2 + static_cast<uint32_t>(bounded(rng, 40)), trial % 2 == 0, 5, 4);
        const WorkingGraphIndex index(s.csr);
        WorkingSearch search(index);
        BlockedPairs blocked;
        for (const ShortestPathEdge& e : s.sp)
            if (bounded(rng, 3) == 0 && blocked.insert(undirected_pair_key(e.tail, e.head)).second)
                search.close_pair(e.head, e.tail);
        std::vector<double> dist;
        std::vector<uint32_t> parent;
        search.distances(0, dist, &parent);
        ASSERT_EQ(dist, dijkstra_blocked(s.adjacency, 0, blocked));
        for (uint32_t v = 0; v < dist.size(); ++v) {
            if (parent[v] == INVALID_NODE) continue;
            bool tight = false;
            for (const auto& [t, w] : s.adjacency.adjacency[parent[v]])
                tight |= t == v && dist[parent[v]] + w == dist[v] &&
                         blocked.count(undirected_pair_key(parent[v], v)) == 0;
            ASSERT_TRUE(tight) << "tree edge " << parent[v] << " -> " << v;
        }
        search.reopen_all();
        search.distances(0, dist);
        ASSERT_EQ(dist, s.baseline);
    }
}

// Every level of a removal curve equals a fresh search of the same closed pairs:
// the restore brings back only the directions that exist, each with its lightest
// weight, whatever weight the order names.
TEST(RestoreIsolationCurve, EveryLevelEqualsAFreshSearch) {
    Rng rng(2024);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const Case s = make_setup(rng, 3 + static_cast<uint32_t>(bounded(rng, 30)), trial % 2 == 0, 12, 5);
        if (s.sp.empty()) continue;
        std::vector<ShortestPathEdge> order = s.sp;
        shuffle(order, rng);
        for (ShortestPathEdge& e : order) e.weight = 100.0;  // never used by the restore
        const auto k = static_cast<uint32_t>(1 + bounded(rng, order.size()));
        const std::vector<double> values = restore_isolation_curve(s.adjacency, 0, order, k, s.samples, s.baseline);
        ASSERT_EQ(values.size(), k + 1u);
        for (uint32_t i = 0; i <= k; ++i) {
            // Level i: the first k - i entries removed, whatever the others share with them.
            BlockedPairs blocked;
            for (uint32_t j = 0; j < k - i; ++j) blocked.insert(undirected_pair_key(order[j].tail, order[j].head));
            ASSERT_EQ(values[i], fresh_risk(s, blocked)) << "level " << i;
        }
    }
}

TEST(RestoreIsolationCurve, OneWayAndParallelEdgesComeBackAsTheyAre) {
    // The place 0 reaches 1 directly (10) and 2 directly (4); the pair {1, 2}
    // holds only the one-way edges 1 -> 2, of weights 5 and 1.
    const AdjacencyGraph g(graph_of(3, {{0, 1, 10}, {0, 2, 4}, {1, 2, 5}, {1, 2, 1}}));
    const std::vector<double> base = dijkstra_blocked(g, 0, {});
    ASSERT_EQ(base, (std::vector<double>{0, 10, 4}));
    const IsolationSamples samples = samples_of({1, 2}, {0, 1}, 2);
    auto risk = [&](std::vector<double> d) { return isolation_metrics(d, base, samples).risk; };
    // Closed {0, 2} and {1, 2}; {1, 2} comes back first (named with weight 5).
    const std::vector<ShortestPathEdge> order{{0, 2, 4.0, 0, 2}, {1, 2, 5.0, 1, 2}};
    const std::vector<double> values = restore_isolation_curve(g, 0, order, 2, samples, base);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0], risk({0, 10, NR}));
    // 2 over the lightest edge 1 -> 2: 11, not 15.
    EXPECT_EQ(values[1], risk({0, 10, 11}));
    EXPECT_NE(values[1], risk({0, 10, 15}));
    // With {0, 2} back, everything is intact.
    EXPECT_EQ(values[2], risk({0, 10, 4}));
}

// The plain greedy rule: every remaining candidate measured by a fresh search.
std::vector<GreedyFragility::Choice> plain_greedy(const Case& s, uint32_t k) {
    std::vector<GreedyFragility::Choice> out;
    std::vector<uint8_t> removed(s.sp.size(), 0);
    BlockedPairs blocked;
    for (uint32_t step = 0; step < k; ++step) {
        GreedyFragility::Choice best{0, -INF};
        bool any = false;
        for (uint32_t i = 0; i < s.sp.size(); ++i) {
            if (removed[i]) continue;
            BlockedPairs trial = blocked;
            trial.insert(undirected_pair_key(s.sp[i].tail, s.sp[i].head));
            const double risk = fresh_risk(s, trial);
            if (!any || risk > best.risk) best = {i, risk};
            any = true;
        }
        removed[best.candidate] = 1;
        blocked.insert(undirected_pair_key(s.sp[best.candidate].tail, s.sp[best.candidate].head));
        out.push_back(best);
    }
    return out;
}

// What the engine is built from: the working graph's index, the scorer, and the
// intact distances from node 0 with their tree.
struct Engine {
    WorkingGraphIndex index;
    IsolationScorer scorer;
    std::vector<double> base;
    std::vector<uint32_t> parent;

    explicit Engine(const Case& s) : index(s.csr), scorer(s.samples, s.baseline) {
        WorkingSearch search(index);
        search.distances(0, base, &parent);
    }
    GreedyFragility make(const Case& s, GreedyFragilityLimits limits) const {
        return GreedyFragility(index, scorer, 0, base, parent, s.sp, limits);
    }
};

TEST(GreedyFragility, SameChoicesAsFreshSearchesOfEveryCandidate) {
    Rng rng(99);
    const std::vector<GreedyFragilityLimits> limits{{}, {0, 4096}, {0, 3}, {4, 0}};
    for (int trial = 0; trial < 120; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const uint32_t n = 4 + static_cast<uint32_t>(bounded(rng, trial < 100 ? 40 : 160));
        const Case s = make_setup(rng, n, trial % 3 == 0, 1 + static_cast<uint32_t>(bounded(rng, 60)),
                                   1 + static_cast<uint32_t>(bounded(rng, 6)));
        if (s.sp.empty()) continue;
        const auto k = static_cast<uint32_t>(std::min<std::size_t>(s.sp.size(), 1 + bounded(rng, 25)));
        const std::vector<GreedyFragility::Choice> expected = plain_greedy(s, k);
        const Engine engine(s);
        for (const GreedyFragilityLimits& l : limits) {
            SCOPED_TRACE("limits " + std::to_string(l.small_subtree) + "/" + std::to_string(l.detour_budget));
            GreedyFragility greedy = engine.make(s, l);
            for (uint32_t step = 0; step < k; ++step) {
                const GreedyFragility::Choice c = greedy.step();
                ASSERT_EQ(c.candidate, expected[step].candidate) << "step " << step;
                ASSERT_EQ(c.risk, expected[step].risk) << "step " << step;
            }
        }
    }
}

// Steps large enough to run their evaluations on a team choose as one thread does.
TEST(GreedyFragility, SameChoicesOnAnyThreadCount) {
    Rng rng(5);
    const Case s = make_setup(rng, 3000, false, 150, 8);
    const Engine engine(s);
    auto run = [&](int threads, GreedyFragilityLimits limits) {
        const int before = max_threads();
        set_max_threads(threads);
        std::vector<std::pair<uint32_t, double>> out;
        GreedyFragility greedy = engine.make(s, limits);
        for (int step = 0; step < 12; ++step) {
            const GreedyFragility::Choice c = greedy.step();
            out.emplace_back(c.candidate, c.risk);
        }
        set_max_threads(before);
        return out;
    };
    // Everything exact (one team per step), and everything bounded first.
    for (const GreedyFragilityLimits& limits : {GreedyFragilityLimits{1u << 30, 0}, GreedyFragilityLimits{0, 64}})
        EXPECT_EQ(run(1, limits), run(4, limits));
}

}  // namespace
}  // namespace nubrix
