// What Python cannot reach: class labels and edge filters of the edge sampler,
// the farthest-point selection against the plain algorithm at sizes and
// coordinates that a Python model cannot afford, the sampler's shared ownership,
// and per-node weights of the stratified O-D sampler.
#include "analysis/sampling/edge_sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "analysis/sampling/stratified_sample.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/geometry.h"
#include "core/random.h"
#include "test_graphs.h"

namespace nubrix {
namespace {

using testing::E;
using testing::graph_of;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One edge per point: edge i runs from node 2i to node 2i+1, both at the point,
// so the edge's midpoint is the point itself.
ArrayGraph graph_of_midpoints(const std::vector<Coord>& points) {
    std::vector<E> edges;
    std::vector<Coord> coords;
    for (uint32_t i = 0; i < points.size(); ++i) {
        edges.push_back({2 * i, 2 * i + 1, 1.0});
        coords.push_back(points[i]);
        coords.push_back(points[i]);
    }
    return graph_of(static_cast<uint32_t>(2 * points.size()), edges, coords);
}

// The selection as first described: every distance updated after every choice.
std::vector<uint32_t> plain_dispersed(const ArrayGraph& g, const SamplerConfig& config,
                                      const std::vector<uint32_t>& candidates) {
    const std::size_t c = candidates.size();
    const std::size_t n = std::min<std::size_t>(config.target_count, c);
    std::vector<Coord> mid(c);
    for (std::size_t i = 0; i < c; ++i) mid[i] = edge_midpoint(g, candidates[i]);
    Rng rng(config.seed);
    const auto first = static_cast<std::size_t>(bounded(rng, c));
    std::vector<uint32_t> out{candidates[first]};
    std::vector<char> chosen(c, 0);
    chosen[first] = 1;
    std::vector<double> gap(c);
    for (std::size_t i = 0; i < c; ++i) gap[i] = haversine_m(mid[first], mid[i]);
    while (out.size() < n) {
        std::size_t best = c;
        double best_gap = -1.0;
        for (std::size_t i = 0; i < c; ++i)
            if (!chosen[i] && gap[i] > best_gap) {
                best = i;
                best_gap = gap[i];
            }
        if (best == c || best_gap < config.min_spacing_m) break;
        out.push_back(candidates[best]);
        chosen[best] = 1;
        for (std::size_t i = 0; i < c; ++i) {
            if (chosen[i]) continue;
            const double d = haversine_m(mid[best], mid[i]);
            if (d < gap[i]) gap[i] = d;
        }
    }
    return out;
}

std::vector<uint32_t> all_edges(const ArrayGraph& g) {
    std::vector<uint32_t> c(g.edge_count());
    for (uint32_t e = 0; e < c.size(); ++e) c[e] = e;
    return c;
}

struct PointSet {
    const char* name;
    std::vector<Coord> points;
};

std::vector<PointSet> point_sets() {
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<PointSet> sets;
    PointSet city{"city", {}};
    for (int i = 0; i < 3000; ++i) city.points.push_back({40.5 + 0.4 * u(gen), -74.2 + 0.5 * u(gen)});
    sets.push_back(city);
    // Dense clusters with many equal points and a few far outliers.
    PointSet clusters{"clusters", {}};
    for (int i = 0; i < 3000; ++i) {
        const int k = i % 5;
        if (i % 7 == 0) {
            clusters.points.push_back({10.0 * k, 20.0 * k});
        } else {
            clusters.points.push_back({10.0 * k + 0.01 * u(gen), 20.0 * k + 0.01 * u(gen)});
        }
    }
    clusters.points.push_back({-60.0, 170.0});
    sets.push_back(clusters);
    // The whole globe, with nearly antipodal pairs, the poles and the date line.
    PointSet globe{"globe", {}};
    for (int i = 0; i < 1500; ++i) {
        const double lat = std::asin(2.0 * u(gen) - 1.0) * 57.29577951308232;
        const double lon = -180.0 + 360.0 * u(gen);
        globe.points.push_back({lat, lon});
        globe.points.push_back({-lat, lon > 0 ? lon - 180.0 : lon + 180.0});
    }
    globe.points.push_back({90.0, 0.0});
    globe.points.push_back({-90.0, 0.0});
    globe.points.push_back({0.0, 180.0});
    globe.points.push_back({0.0, -180.0});
    sets.push_back(globe);
    // All on one parallel: the latitude tests prune nothing.
    PointSet parallel{"one-parallel", {}};
    for (int i = 0; i < 2000; ++i) parallel.points.push_back({45.0, -10.0 + 20.0 * u(gen)});
    sets.push_back(parallel);
    // All on one meridian: the latitude bound equals the distance, so a margin
    // too thin for rounding shows at once.
    PointSet meridian{"one-meridian", {}};
    for (int i = 0; i < 2000; ++i) meridian.points.push_back({30.0 + 0.3 * u(gen), 5.0});
    sets.push_back(meridian);
    // The poles and the date line mixed in (a graph holds no latitude past them,
    // nor NaN).
    PointSet odd{"odd", {}};
    for (int i = 0; i < 2000; ++i) {
        if (i % 11 == 0) {
            odd.points.push_back({90.0, 3.0});
        } else if (i % 13 == 0) {
            odd.points.push_back({-90.0 + u(gen), i % 2 == 0 ? 180.0 : -180.0});
        } else {
            odd.points.push_back({50.0 + u(gen), 10.0 * u(gen)});
        }
    }
    sets.push_back(odd);
    return sets;
}

TEST(SampleDispersed, EqualsThePlainAlgorithm) {
    for (const PointSet& set : point_sets()) {
        const ArrayGraph g = graph_of_midpoints(set.points);
        const std::vector<uint32_t> candidates = all_edges(g);
        for (const double spacing : {0.0, 5000.0, 400000.0}) {
            for (const uint64_t seed : {1u, 2u}) {
                SamplerConfig config;
                config.strategy = SamplingStrategy::CLUSTER_DISPERSED;
                config.target_count = 400;
                config.min_spacing_m = spacing;
                config.seed = seed;
                const std::vector<uint32_t> expected = plain_dispersed(g, config, candidates);
                EXPECT_EQ(sample_dispersed(g, config, candidates), expected)
                    << set.name << " spacing " << spacing << " seed " << seed;
                EXPECT_EQ(EdgeSampler(std::make_shared<ArrayGraph>(g)).sample(config), expected) << set.name;
            }
        }
    }
}

TEST(SampleDispersed, CandidatesInAnyOrder) {
    const ArrayGraph g = graph_of_midpoints(point_sets()[0].points);
    std::vector<uint32_t> candidates = all_edges(g);
    std::reverse(candidates.begin(), candidates.end());
    candidates.resize(1000);
    SamplerConfig config;
    config.target_count = 150;
    config.min_spacing_m = 0.0;
    EXPECT_EQ(sample_dispersed(g, config, candidates), plain_dispersed(g, config, candidates));
}

// Three classes (0, 1, 2) of four edges each, interleaved in CSR order.
struct Classes {
    ArrayGraph graph;
    EdgeCategoryLabels labels;
};

Classes three_classes_of_four() {
    std::vector<E> edges;
    for (uint32_t i = 0; i < 12; ++i) edges.push_back({i, (i + 1) % 12, 1.0});
    Classes c{graph_of(12, edges), {}};
    for (uint32_t i = 0; i < 12; ++i) c.labels.categories.push_back(static_cast<uint8_t>(2 - i % 3));
    return c;
}

std::map<uint8_t, int> per_class(const std::vector<uint32_t>& edges, const EdgeCategoryLabels& labels) {
    std::map<uint8_t, int> counts;
    for (const uint32_t e : edges) ++counts[e < labels.categories.size() ? labels.categories[e] : uint8_t{255}];
    return counts;
}

SamplerConfig by_class(const EdgeCategoryLabels* labels, uint32_t target, bool proportional) {
    SamplerConfig config;
    config.strategy = SamplingStrategy::STRATIFIED_BY_CLASS;
    config.category_labels = labels;
    config.target_count = target;
    config.proportional = proportional;
    return config;
}

TEST(SampleStratified, ProportionalRoundingCanReturnMoreThanTheTarget) {
    const Classes c = three_classes_of_four();
    const EdgeSampler sampler(std::make_shared<ArrayGraph>(c.graph));
    // 4 / 12 x 11 + 0.5 = 4.17: a quota of 4 per class, 12 edges for 11 wanted.
    const std::vector<uint32_t> got = sampler.sample(by_class(&c.labels, 11, true));
    EXPECT_EQ(got.size(), 12u);
    EXPECT_EQ(per_class(got, c.labels), (std::map<uint8_t, int>{{0, 4}, {1, 4}, {2, 4}}));
    // Groups are visited in ascending class: the most important class comes first.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(c.labels.categories[got[i]], i / 4) << i;
}

TEST(SampleStratified, EqualQuotasAreToppedUp) {
    const Classes c = three_classes_of_four();
    const EdgeSampler sampler(std::make_shared<ArrayGraph>(c.graph));
    // 10 / 3 = 3 per class, then one more from the shuffled candidates.
    const std::vector<uint32_t> got = sampler.sample(by_class(&c.labels, 10, false));
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()).size(), 10u);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(c.labels.categories[got[i]], i / 3) << i;
    // More classes than wanted: every quota is 0 and the top-up draws all of them.
    const std::vector<uint32_t> two = sampler.sample(by_class(&c.labels, 2, false));
    EXPECT_EQ(two.size(), 2u);
    EXPECT_NE(two[0], two[1]);
}

TEST(SampleStratified, ProportionalSharesFollowClassSizes) {
    // 600 edges: classes of 300, 200 and 100; 60 wanted give 30, 20 and 10.
    std::vector<E> edges;
    for (uint32_t i = 0; i < 600; ++i) edges.push_back({i % 50, (i + 1) % 50, 1.0});
    const ArrayGraph g = graph_of(50, edges);
    EdgeCategoryLabels labels;
    for (uint32_t e = 0; e < 600; ++e) labels.categories.push_back(e % 6 < 3 ? 4 : e % 6 < 5 ? 1 : 9);
    const std::vector<uint32_t> got = sample_stratified(g, by_class(&labels, 60, true), all_edges(g));
    EXPECT_EQ(per_class(got, labels), (std::map<uint8_t, int>{{1, 20}, {4, 30}, {9, 10}}));
}

TEST(SampleStratified, ShortLabelsPutTheRestInClass255) {
    const Classes c = three_classes_of_four();
    EdgeCategoryLabels shorter;
    shorter.categories.assign(6, 0);  // edges 6 .. 11 are class 255
    const EdgeSampler sampler(std::make_shared<ArrayGraph>(c.graph));
    const std::vector<uint32_t> got = sampler.sample(by_class(&shorter, 12, true));
    EXPECT_EQ(per_class(got, shorter), (std::map<uint8_t, int>{{0, 6}, {255, 6}}));
    for (std::size_t i = 0; i < 6; ++i) EXPECT_LT(got[i], 6u);
}

TEST(SampleStratified, WithoutLabelsEqualsUniform) {
    const Classes c = three_classes_of_four();
    const EdgeSampler sampler(std::make_shared<ArrayGraph>(c.graph));
    SamplerConfig uniform;
    uniform.target_count = 7;
    const EdgeCategoryLabels empty;
    EXPECT_EQ(sampler.sample(by_class(nullptr, 7, true)), sampler.sample(uniform));
    EXPECT_EQ(sampler.sample(by_class(&empty, 7, false)), sampler.sample(uniform));
}

TEST(EdgeSampler, FilterChoosesTheCandidates) {
    const Classes c = three_classes_of_four();
    const EdgeSampler sampler(std::make_shared<ArrayGraph>(c.graph));
    SamplerConfig config;
    config.edge_filter = make_category_filter(c.labels, 0);  // class 0 only: edges 2, 5, 8, 11
    for (const SamplingStrategy s :
         {SamplingStrategy::UNIFORM_RANDOM, SamplingStrategy::STRATIFIED_BY_CLASS,
          SamplingStrategy::IMPORTANCE_WEIGHTED, SamplingStrategy::SPATIALLY_STRATIFIED,
          SamplingStrategy::CLUSTER_DISPERSED}) {
        config.strategy = s;
        std::vector<uint32_t> got = sampler.sample(config);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<uint32_t>{2, 5, 8, 11}));
    }
    config.edge_filter = [](uint32_t) { return false; };
    EXPECT_TRUE(sampler.sample(config).empty());
    EXPECT_TRUE(sampler.sample_pairs(config).empty());
    // An unknown strategy value acts as UNIFORM_RANDOM.
    SamplerConfig odd;
    odd.strategy = static_cast<SamplingStrategy>(17);
    EXPECT_EQ(sampler.sample(odd), sampler.sample(SamplerConfig{}));
}

TEST(EdgeSampler, SharesOwnershipOfItsGraph) {
    auto graph = std::make_shared<ArrayGraph>(three_classes_of_four().graph);
    std::weak_ptr<ArrayGraph> watch = graph;
    auto sampler = std::make_unique<EdgeSampler>(graph);
    graph.reset();
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(sampler->sample_pairs(SamplerConfig{}).size(), 12u);
    sampler.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_THROW(EdgeSampler(nullptr), std::invalid_argument);
}

TEST(EdgeSampler, StepsRefuseCandidatesOutsideTheGraph) {
    const ArrayGraph g = three_classes_of_four().graph;
    const SamplerConfig config;
    EXPECT_THROW(sample_uniform(g, config, {0, 12}), std::out_of_range);
    EXPECT_THROW(sample_dispersed(g, config, {99}), std::out_of_range);
    SamplerConfig huge;
    huge.grid_rows = 65536;
    huge.grid_cols = 65536;
    EXPECT_THROW(sample_spatial(g, huge, {0}), std::invalid_argument);
}

TEST(EdgeTail, SkipsNodesWithoutOutEdges) {
    const ArrayGraph g = graph_of(6, {{0, 1, 1.0}, {3, 1, 1.0}, {3, 2, 1.0}, {5, 0, 1.0}});
    EXPECT_EQ(edge_tail(g, 0), 0u);
    EXPECT_EQ(edge_tail(g, 1), 3u);
    EXPECT_EQ(edge_tail(g, 2), 3u);
    EXPECT_EQ(edge_tail(g, 3), 5u);
    const Coord none = edge_midpoint(g, 1);
    EXPECT_EQ(none.lat, 0.0);
    EXPECT_EQ(none.lon, 0.0);
}

TEST(ShuffledPrefix, EqualsThePrefixOfTheFullShuffle) {
    std::vector<uint32_t> items(1000);
    for (uint32_t i = 0; i < items.size(); ++i) items[i] = 7 * i + 3;
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{37}, std::size_t{999},
                                std::size_t{1000}, std::size_t{5000}}) {
        Rng full(n + 11);
        Rng partial(n + 11);
        std::vector<uint32_t> shuffled = items;
        shuffle(shuffled, full);
        shuffled.resize(std::min(n, items.size()));
        EXPECT_EQ(shuffled_prefix(items, n, partial), shuffled) << n;
        EXPECT_EQ(full(), partial()) << n;  // the same draws were made
    }
}

// --- per-node weights of the stratified O-D sampler ----------------------------------

struct Ring {
    ArrayGraph graph;
    ContractionResult ch;
};

Ring ring(uint32_t n) {
    std::vector<E> edges;
    for (uint32_t i = 0; i < n; ++i) edges.push_back({i, (i + 1) % n, 1.0 + i % 3});
    Ring r{graph_of(n, testing::both_ways(edges)), {}};
    r.ch = build_ch(r.graph);
    return r;
}

TEST(StratifiedSample, NodeWeightsChooseTheNodes) {
    const Ring r = ring(40);
    SamplingConfig config;
    config.total_samples = 200;
    config.node_weights.assign(40, 0.0);
    // Only nodes 3, 17 and 30 weigh anything; negative and NaN weights count as 0.
    config.node_weights[3] = 1.0;
    config.node_weights[17] = 2.0;
    config.node_weights[30] = 0.5;
    config.node_weights[5] = -4.0;
    config.node_weights[6] = kNaN;
    const auto pairs = stratified_sample(r.graph, r.ch, config);
    ASSERT_FALSE(pairs.empty());
    const std::set<uint32_t> allowed{3, 17, 30};
    for (const auto& [d, f] : pairs) {
        EXPECT_TRUE(allowed.count(d) && allowed.count(f)) << d << " " << f;
        EXPECT_NE(d, f);
    }
    // One positive weight: every draw is that node, no pair of distinct nodes.
    config.node_weights.assign(40, 0.0);
    config.node_weights[39] = 1.0;  // the last node, reached past the cumulative table
    EXPECT_TRUE(stratified_sample(r.graph, r.ch, config).empty());
}

TEST(StratifiedSample, UnusableNodeWeightsGiveUniformDraws) {
    const Ring r = ring(40);
    SamplingConfig config;
    config.total_samples = 100;
    const auto uniform = stratified_sample(r.graph, r.ch, config);
    for (const std::vector<double>& weights :
         {std::vector<double>(40, 0.0), std::vector<double>(40, -1.0), std::vector<double>(40, kNaN),
          std::vector<double>(39, 1.0), std::vector<double>(41, 1.0)}) {
        config.node_weights = weights;
        EXPECT_EQ(stratified_sample(r.graph, r.ch, config), uniform);
    }
    // Equal positive weights are a uniform distribution too, drawn another way.
    config.node_weights.assign(40, 2.0);
    const auto weighted = stratified_sample(r.graph, r.ch, config);
    EXPECT_EQ(weighted.size(), uniform.size());
}

TEST(StratifiedSample, InsideAParallelRegionGivesTheSameResult) {
    const Ring r = ring(60);
    SamplingConfig config;
    config.total_samples = 120;
    const auto expected = stratified_sample(r.graph, r.ch, config);
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> inner(4);
#pragma omp parallel for num_threads(4)
    for (int i = 0; i < 4; ++i) inner[static_cast<std::size_t>(i)] = stratified_sample(r.graph, r.ch, config);
    for (const auto& got : inner) EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace nubrix
