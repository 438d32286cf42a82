// What Python cannot reach of the county index: blocked edges (and with them
// composites that vary with the seed), skipped spectral measures, the prepared
// area against the one-call index, unmapped working nodes, and calls from
// inside a parallel region.
#include "analysis/county/county_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "analysis/county/analysis_context.h"
#include "analysis/county/uncertainty.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/ch/shortcut_index.h"
#include "core/dijkstra.h"
#include "core/pair_key.h"
#include "test_graphs.h"

namespace nubrix {
namespace {

using testing::E;
using testing::graph_of;

// A rows x cols two-way lattice with distinct weights and coordinates (step 0.01
// degree from (40, -75)), one extra node far outside joined to node 0, and the
// box that holds the lattice but not that node.
struct Lattice {
    ArrayGraph graph;
    Polygon box;
    uint32_t outside = 0;
};

Lattice lattice(uint32_t rows, uint32_t cols) {
    std::vector<E> edges;
    std::vector<Coord> coords;
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < cols; ++c) coords.push_back({40.0 + 0.01 * r, -75.0 + 0.01 * c});
    uint32_t k = 0;
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < cols; ++c) {
            const uint32_t u = r * cols + c;
            const double w = 1.0 + 0.37 * static_cast<double>((k++ * 7919) % 13);
            if (c + 1 < cols) edges.push_back({u, u + 1, w});
            if (r + 1 < rows) edges.push_back({u, u + cols, w + 0.11});
        }
    }
    const uint32_t outside = rows * cols;
    coords.push_back({45.0, -75.0});
    edges.push_back({0, outside, 5.0});
    Lattice out{graph_of(outside + 1, testing::both_ways(edges), coords), {}, outside};
    const double top = 40.0 + 0.01 * (rows - 1) + 0.005;
    const double right = -75.0 + 0.01 * (cols - 1) + 0.005;
    out.box.vertices = {{39.995, -75.005}, {39.995, right}, {top, right}, {top, -75.005}};
    return out;
}

// The graph without every edge between the listed node pairs (both directions).
ArrayGraph without_pairs(const ArrayGraph& g, const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
    std::set<uint64_t> closed;
    for (const auto& [a, b] : pairs) closed.insert(undirected_pair_key(a, b));
    std::vector<E> edges;
    for (uint32_t u = 0; u < g.node_count(); ++u)
        for (uint32_t e = g.offsets()[u]; e < g.offsets()[u + 1]; ++e)
            if (closed.count(undirected_pair_key(u, g.targets()[e])) == 0)
                edges.push_back({u, g.targets()[e], g.weights()[e]});
    return graph_of(g.node_count(), edges);
}

struct Fixture {
    Lattice l = lattice(6, 7);
    ContractionResult ch = build_ch(l.graph);
    ShortcutIndex index{ch};
};

void expect_same(const CountyFragilityResult& a, const CountyFragilityResult& b, bool betweenness_exact) {
    EXPECT_EQ(a.composite_index, b.composite_index);
    EXPECT_EQ(a.bridges.bridges, b.bridges.bridges);
    EXPECT_EQ(a.algebraic_connectivity, b.algebraic_connectivity);
    EXPECT_EQ(a.kirchhoff_index_value, b.kirchhoff_index_value);
    EXPECT_EQ(a.entry_accessibility, b.entry_accessibility);
    EXPECT_EQ(a.entry_points.size(), b.entry_points.size());
    EXPECT_EQ(a.entry_pair_fragilities.size(), b.entry_pair_fragilities.size());
    ASSERT_EQ(a.sampled_fragilities.size(), b.sampled_fragilities.size());
    for (std::size_t i = 0; i < a.sampled_fragilities.size(); ++i) {
        const FragilityResult& x = a.sampled_fragilities[i];
        const FragilityResult& y = b.sampled_fragilities[i];
        EXPECT_EQ(x.primary_distance, y.primary_distance);
        EXPECT_EQ(x.primary_path, y.primary_path);
        ASSERT_EQ(x.edge_fragilities.size(), y.edge_fragilities.size());
        for (std::size_t j = 0; j < x.edge_fragilities.size(); ++j) {
            EXPECT_EQ(x.edge_fragilities[j].replacement_distance, y.edge_fragilities[j].replacement_distance);
            EXPECT_EQ(x.edge_fragilities[j].fragility_ratio, y.edge_fragilities[j].fragility_ratio);
        }
    }
    EXPECT_EQ(a.fragility_p50, b.fragility_p50);
    EXPECT_EQ(a.fragility_p99, b.fragility_p99);
    EXPECT_EQ(a.subgraph_nodes, b.subgraph_nodes);
    EXPECT_EQ(a.subgraph_edges, b.subgraph_edges);
    ASSERT_EQ(a.betweenness.edge_scores.size(), b.betweenness.edge_scores.size());
    for (std::size_t i = 0; i < a.betweenness.edge_scores.size(); ++i) {
        if (betweenness_exact)
            EXPECT_EQ(a.betweenness.edge_scores[i], b.betweenness.edge_scores[i]);
        else
            EXPECT_NEAR(a.betweenness.edge_scores[i], b.betweenness.edge_scores[i],
                        1e-12 * std::max(1.0, a.betweenness.edge_scores[i]));
    }
}

// Blocked pairs close both directions between two nodes; the sampled distances
// with them closed equal Dijkstra on the graph without them, cut pairs get INF and
// leave the percentiles and the mean, and pairs outside the area are ignored.
TEST(CountyIndex, BlockedPairsAgainstDijkstraWithoutThem) {
    Fixture f;
    CountyFragilityConfig config;
    config.boundary = f.l.box;
    config.od_sample_count = 300;
    config.seed = 5;
    // The corner node 41 (row 5, column 6) hangs on 34 and 40: closing both cuts it off.
    // (0, outside) has an end outside the area; (0, 8) names no edge.
    config.blocked_edges = {{34, 41}, {41, 40}, {8, 9}, {2, 9}, {15, 16}, {0, f.l.outside}, {0, 8}};
    const CountyFragilityResult result = county_fragility_index(f.l.graph, f.ch, f.index, config);
    ASSERT_EQ(result.subgraph_nodes, 42u);

    // Area ids are the input ids here (the outside node is the last one).
    std::vector<std::pair<uint32_t, uint32_t>> inside(config.blocked_edges.begin(), config.blocked_edges.end() - 2);
    const ArrayGraph cut = without_pairs(f.l.graph, inside);
    std::vector<double> ratios;
    bool saw_cut = false;
    for (const FragilityResult& r : result.sampled_fragilities) {
        ASSERT_TRUE(r.valid());  // the lattice is strongly connected
        ASSERT_EQ(r.primary_path.size(), 2u);
        const uint32_t u = r.primary_path[0];
        const uint32_t v = r.primary_path[1];
        EXPECT_EQ(r.primary_distance, dijkstra_pair(f.l.graph, u, v));
        const double expected = dijkstra_pair(cut, u, v);
        ASSERT_EQ(r.edge_fragilities.size(), 1u);
        EXPECT_EQ(r.edge_fragilities[0].replacement_distance, expected);
        if (std::isinf(expected)) {
            saw_cut = true;
            EXPECT_EQ(r.edge_fragilities[0].fragility_ratio, INF);
        } else {
            EXPECT_EQ(r.edge_fragilities[0].fragility_ratio, expected / r.primary_distance);
            ratios.push_back(expected / r.primary_distance);
        }
    }
    EXPECT_TRUE(saw_cut);
    std::sort(ratios.begin(), ratios.end());
    ASSERT_GT(ratios.back(), 1.0);
    const std::size_t c = ratios.size();
    EXPECT_EQ(result.fragility_p25, ratios[25 * c / 100]);
    EXPECT_EQ(result.fragility_p50, ratios[c / 2]);
    EXPECT_EQ(result.fragility_p90, ratios[std::min(9 * c / 10, c - 1)]);
    EXPECT_EQ(result.fragility_p99, ratios[std::min(99 * c / 100, c - 1)]);
    double sum = 0.0;
    for (double x : ratios) sum += x;
    const double tf = 1.0 - 1.0 / (1.0 + sum / static_cast<double>(c));
    EXPECT_EQ(county_fragility_terms(result).fragility, tf);
    CountyFragilityWeights only_fragility{0.0, 0.0, 0.0, 1.0};
    config.weights = only_fragility;
    EXPECT_EQ(county_fragility_index(f.l.graph, f.ch, f.index, config).composite_index, tf);
}

TEST(CountyIndex, SkippedSpectralMeasuresAndTheConnectivityTerm) {
    Fixture f;
    CountyFragilityConfig config;
    config.boundary = f.l.box;
    const CountyFragilityResult full = county_fragility_index(f.l.graph, f.ch, f.index, config);
    ASSERT_GT(full.algebraic_connectivity, 0.0);
    config.skip_spectral = true;
    const CountyFragilityResult skipped = county_fragility_index(f.l.graph, f.ch, f.index, config);
    EXPECT_EQ(skipped.algebraic_connectivity, 0.0);
    EXPECT_EQ(skipped.kirchhoff_index_value, 0.0);
    EXPECT_EQ(county_fragility_terms(skipped).connectivity, 1.0);
    // An area prepared without spectral measures still gets them when a config asks.
    const CountyArea area = prepare_county_area(f.l.graph, f.ch, f.index, config);
    EXPECT_FALSE(area.has_algebraic_connectivity);
    config.skip_spectral = false;
    expect_same(county_fragility_on_area(area, config), full, false);
}

// The prepared area gives the one-call index bit for bit, with and without a
// context, whatever the seed, weights, samples and blocked pairs of the config.
TEST(CountyIndex, PreparedAreaGivesTheOneCallIndex) {
    Fixture f;
    AnalysisContextConfig context_config;
    context_config.boundary = f.l.box;
    const AnalysisContext context = build_analysis_context(f.l.graph, f.ch, f.index, context_config);
    ASSERT_TRUE(context.valid());
    for (const AnalysisContext* c : {static_cast<const AnalysisContext*>(nullptr), &context}) {
        CountyFragilityConfig prepared_for;
        prepared_for.boundary = f.l.box;
        prepared_for.betweenness_samples = 7;
        const CountyArea area = prepare_county_area(f.l.graph, f.ch, f.index, prepared_for, c);
        for (uint64_t seed : {1u, 2u, 99u}) {
            CountyFragilityConfig config = prepared_for;
            config.seed = seed;
            config.od_sample_count = 50;
            config.blocked_edges = {{3, 4}, {10, 17}};
            config.weights.bridge_weight = 0.1 * static_cast<double>(seed);
            expect_same(county_fragility_on_area(area, config),
                        county_fragility_index(f.l.graph, f.ch, f.index, config, c), false);
        }
    }
}

// A working node without an input node is left out of the reverse map: a blocked
// pair naming INVALID_NODE must not close anything.
TEST(CountyIndex, UnmappedWorkingNodesAreNotLookedUp) {
    Fixture f;
    AnalysisContextConfig context_config;
    context_config.boundary = f.l.box;
    AnalysisContext context = build_analysis_context(f.l.graph, f.ch, f.index, context_config);
    ASSERT_FALSE(context.simplified);
    context.working_to_original[41] = INVALID_NODE;  // the corner, joined to 34 and 40
    CountyFragilityConfig config;
    config.boundary = f.l.box;
    config.od_sample_count = 200;
    const CountyFragilityResult open = county_fragility_index(f.l.graph, f.ch, f.index, config, &context);
    // Ids outside the graph never reach the lookup: they are refused first.
    config.blocked_edges = {{INVALID_NODE, 34}, {40, INVALID_NODE}};
    EXPECT_THROW(county_fragility_index(f.l.graph, f.ch, f.index, config, &context), std::invalid_argument);
    config.blocked_edges = {{34, 41}, {41, 40}};  // 41 is no longer a name of the corner either
    expect_same(county_fragility_index(f.l.graph, f.ch, f.index, config, &context), open, false);
}

// Ensembles with blocked pairs: composites vary with the seed; the statistics
// follow their definitions, and every run is the index with its seed.
TEST(Ensemble, StatisticsOfVaryingComposites) {
    Fixture f;
    EnsembleConfig config;
    config.base_config.boundary = f.l.box;
    config.base_config.od_sample_count = 12;
    config.base_config.blocked_edges = {{8, 9}, {2, 9}, {15, 16}, {9, 16}, {20, 27}};
    config.num_runs = 9;
    config.base_seed = 300;
    const UncertaintyResult u = ensemble_fragility(f.l.graph, f.ch, f.index, config);
    ASSERT_EQ(u.ensemble.size(), 9u);
    std::vector<double> s;
    for (uint32_t i = 0; i < 9; ++i) {
        CountyFragilityConfig single = config.base_config;
        single.seed = 300 + i;
        const CountyFragilityResult r = county_fragility_index(f.l.graph, f.ch, f.index, single);
        expect_same(u.ensemble[i], r, false);
        s.push_back(r.composite_index);
    }
    std::sort(s.begin(), s.end());
    ASSERT_LT(s.front(), s.back());
    double sum = 0.0;
    for (double x : s) sum += x;
    const double mean = sum / 9.0;
    double squares = 0.0;
    for (double x : s) squares += (x - mean) * (x - mean);
    EXPECT_EQ(u.mean_composite, mean);
    EXPECT_EQ(u.std_composite, std::sqrt(squares / 8.0));
    EXPECT_EQ(u.min_composite, s[0]);
    EXPECT_EQ(u.max_composite, s[8]);
    EXPECT_EQ(u.composite_p25, s[2]);
    EXPECT_EQ(u.composite_p50, s[4]);
    EXPECT_EQ(u.composite_p75, s[6]);
    EXPECT_EQ(u.coefficient_of_variation, u.std_composite / mean);
}

// Scenario and greedy analyses call the index from threads of their own parallel
// loops: the inner loops then run on the calling thread with the same results.
TEST(CountyIndex, InsideAParallelRegionGivesTheSameResult) {
    Fixture f;
    CountyFragilityConfig config;
    config.boundary = f.l.box;
    config.blocked_edges = {{8, 9}, {15, 16}};
    const CountyFragilityResult expected = county_fragility_index(f.l.graph, f.ch, f.index, config);
    const CountyArea area = prepare_county_area(f.l.graph, f.ch, f.index, config);
    std::vector<CountyFragilityResult> inner(8);
#pragma omp parallel for num_threads(4)
    for (int i = 0; i < 8; ++i)
        inner[static_cast<std::size_t>(i)] = i % 2 == 0 ? county_fragility_index(f.l.graph, f.ch, f.index, config)
                                                        : county_fragility_on_area(area, config);
    for (const CountyFragilityResult& r : inner) expect_same(r, expected, false);
}

TEST(WeightSensitivity, RefusesFewerThanTwoGridPoints) {
    Fixture f;
    WeightSensitivityConfig config;
    for (uint32_t grid : {0u, 1u}) {
        config.grid_points = grid;
        try {
            weight_sensitivity(f.l.graph, f.ch, f.index, config);
            FAIL() << "grid_points " << grid << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "weight_sensitivity: grid_points must be >= 2");
        }
    }
}

}  // namespace
}  // namespace nubrix
