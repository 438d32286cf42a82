// What Python cannot reach of progressive fragility: the O-D index's repair
// against fresh searches after every step, the blocked-link multiset, the score's
// edge cases, the greedy-fragility engine against the plain loop of county
// indexes (bit for bit), and the native-only candidate sources (edge filter,
// sampler, precomputed betweenness).
#include "analysis/progressive/progressive_fragility.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "analysis/progressive/greedy_strategies.h"
#include "analysis/progressive/monte_carlo.h"
#include "analysis/progressive/od_index.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/ch/shortcut_index.h"
#include "core/pair_key.h"
#include "core/parallel.h"
#include "core/random.h"
#include "test_graphs.h"

namespace nubrix {
namespace {

using testing::E;
using testing::graph_of;

enum class Kind { TwoWay, OneWay, Parallel };

// A rows x cols lattice 0.01 degree apart from (40, -75) with random weights
// (integers 1..4 when `integer`, which makes equal routes common), one-way
// streets or parallel copies by `kind`, and the box around rows 0..rows-2 (the
// last row lies outside it).
struct Area {
    ArrayGraph graph;
    Polygon box;
};

Area random_area(uint64_t seed, uint32_t rows, uint32_t cols, Kind kind, bool integer) {
    Rng rng(seed);
    auto weight = [&] { return integer ? 1.0 + static_cast<double>(bounded(rng, 4)) : 0.5 + uniform01(rng) * 4.0; };
    std::vector<Coord> coords;
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < cols; ++c) coords.push_back({40.0 + 0.01 * r, -75.0 + 0.01 * c});
    std::vector<E> edges;
    auto road = [&](uint32_t u, uint32_t v) {
        const double w = weight();
        if (kind == Kind::OneWay && bounded(rng, 3) == 0) {
            edges.push_back(bounded(rng, 2) == 0 ? E{u, v, w} : E{v, u, w});
            return;
        }
        edges.push_back({u, v, w});
        edges.push_back({v, u, w});
        if (kind == Kind::Parallel && bounded(rng, 3) == 0)
            edges.push_back({u, v, bounded(rng, 2) == 0 ? w : weight()});
    };
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < cols; ++c) {
            const uint32_t u = r * cols + c;
            if (c + 1 < cols && bounded(rng, 8) != 0) road(u, u + 1);
            if (r + 1 < rows && bounded(rng, 8) != 0) road(u, u + cols);
        }
    Area out{graph_of(rows * cols, edges, coords), {}};
    const double top = 40.0 + 0.01 * (rows - 2) + 0.005;
    const double right = -75.0 + 0.01 * (cols - 1) + 0.005;
    out.box.vertices = {{39.995, -75.005}, {39.995, right}, {top, right}, {top, -75.005}};
    return out;
}

// ---- The O-D index ------------------------------------------------------------

TEST(OdIndex, BlockedLinksCountTheCandidatesOnALink) {
    BlockedLinks b;
    b.add(3, 1);
    b.add(1, 3);  // the other direction: the same link
    b.add(2, 5);
    EXPECT_EQ(b.links.size(), 2u);
    EXPECT_FALSE(b.remove(1, 3));
    EXPECT_EQ(b.links.count(undirected_pair_key(1, 3)), 1u);
    EXPECT_TRUE(b.remove(3, 1));
    EXPECT_EQ(b.links.count(undirected_pair_key(1, 3)), 0u);
    EXPECT_FALSE(b.remove(3, 1));  // not blocked any more
    EXPECT_TRUE(b.remove(5, 2));
    EXPECT_TRUE(b.links.empty() && b.counts.empty());
}

TEST(OdIndex, SampleSizesAndDirections) {
    // Two nodes joined one way: every pair goes 0 -> 1.
    const ArrayGraph one_way = graph_of(2, {{0, 1, 2.0}});
    const OdSampleIndex a = build_od_sample_index(one_way, 0, 7);
    EXPECT_GT(a.sampled_pairs.size(), 0u);
    EXPECT_LE(a.sampled_pairs.size(), 20u);
    for (const OdPair& p : a.sampled_pairs) {
        EXPECT_EQ(p.source, 0u);
        EXPECT_EQ(p.target, 1u);
        EXPECT_EQ(p.intact_distance, 2.0);
    }
    EXPECT_EQ(a.pair_sources, std::vector<uint32_t>{0});
    EXPECT_EQ(a.source_slot[0], 0u);
    EXPECT_EQ(a.source_slot[1], INVALID_NODE);
    // Without edges nothing is reached; a huge count is only a budget.
    const ArrayGraph empty = graph_of(5, {});
    EXPECT_TRUE(build_od_sample_index(empty, 0, 1).sampled_pairs.empty());
    const ArrayGraph single = graph_of(1, {});
    EXPECT_TRUE(build_od_sample_index(single, std::numeric_limits<uint32_t>::max(), 1).sampled_pairs.empty());
}

TEST(OdIndex, DegradationScore) {
    const std::vector<OdPair> pairs = {{0, 1, 2.0}, {0, 2, 4.0}};
    const double nr = NOT_REACHED;
    struct Case {
        std::vector<double> current;
        double score;
    };
    const std::vector<Case> cases = {
        {{2.0, 4.0}, 0.0},            // intact
        {{12.0, 24.0}, 0.4},          // stretch 6 everywhere
        {{40.0, 80.0}, 0.4},          // capped
        {{2.0, nr}, 0.3},             // half cut off, the rest intact
        {{12.0, nr}, 0.4 + 0.3},      // half cut off, the rest stretched 6
        {{nr, nr}, 1.0},              // every pair cut off: the worst
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(od_degradation_score(pairs, c.current), c.score);
    EXPECT_EQ(od_degradation_score({}, {}), 0.0);
    // Monotone in cut-offs: cutting off the last reached pair never lowers the score.
    EXPECT_GT(od_degradation_score(pairs, {nr, nr}), od_degradation_score(pairs, {200.0, nr}));
    // A zero intact distance makes the stretch undefined or infinite: the term is capped.
    const std::vector<OdPair> zero = {{0, 1, 0.0}};
    EXPECT_EQ(od_degradation_score(zero, {0.0}), 0.4);
    EXPECT_EQ(od_degradation_score(zero, {1.0}), 0.4);
}

// Only 0 -> 1 exists. Putting the link back must not open 1 -> 0: from 2 the
// way to 0 stays the direct edge of weight 5, as a fresh search says.
TEST(OdIndex, RestoringAOneWayLinkKeepsItOneWay) {
    const ArrayGraph g = graph_of(3, {{0, 1, 1.0}, {2, 1, 1.0}, {2, 0, 5.0}});
    OdSampleIndex index;
    index.adjacency = AdjacencyGraph(g);
    BlockedLinks blocked;
    blocked.add(0, 1);
    std::vector<DistanceNode> heap;
    std::vector<double> dist = od_dijkstra(index, 2, blocked);
    ASSERT_TRUE(blocked.remove(0, 1));
    restore_link(index, blocked, dist, 0, 1, heap);
    EXPECT_EQ(dist, od_dijkstra(index, 2, blocked));
    EXPECT_EQ(dist[0], 5.0);
    EXPECT_EQ(dist[1], 1.0);
}

// Random removal orders on one-way and parallel-edge graphs, both directions of
// a link and parallel copies among the removed: after every re-insertion each
// repaired vector equals a fresh search of the same blocked state, bit for bit.
TEST(OdIndex, ReinsertionMatchesFreshSearchesAfterEveryStep) {
    for (const Kind kind : {Kind::OneWay, Kind::Parallel, Kind::TwoWay}) {
        for (uint64_t seed = 1; seed <= 6; ++seed) {
            const Area area = random_area(seed * 31 + static_cast<uint64_t>(kind), 7, 8, kind, seed % 2 == 0);
            const OdSampleIndex index = build_od_sample_index(area.graph, 40, seed);
            ASSERT_FALSE(index.sampled_pairs.empty());
            std::vector<LocalCandidate> candidates;
            for (uint32_t u = 0; u < area.graph.node_count(); ++u)
                for (const auto& [v, w] : index.adjacency.adjacency[u]) candidates.push_back({u, v});
            Rng rng(seed);
            shuffle(candidates, rng);
            const uint32_t depth = 30;
            BlockedLinks blocked;
            for (uint32_t i = 0; i < depth; ++i) blocked.add(candidates[i].source, candidates[i].target);
            std::vector<std::vector<double>> current;
            std::vector<double> buffer;
            std::vector<DistanceNode> heap;
            evaluate_level_from_scratch(index, blocked, current, buffer, heap);
            for (uint32_t level = depth - 1; level >= 1; --level) {
                const double score = reinsert_candidate(index, blocked, candidates[level].source,
                                                        candidates[level].target, current, buffer, heap);
                std::vector<std::vector<double>> fresh;
                std::vector<double> fresh_buffer;
                const double expected = evaluate_level_from_scratch(index, blocked, fresh, fresh_buffer, heap);
                ASSERT_EQ(current, fresh) << "seed " << seed << " level " << level;
                ASSERT_EQ(score, expected);
            }
        }
    }
}

// ---- Greedy fragility against the plain loop ------------------------------------

// The strategy as written out: every step, one full county index per remaining
// candidate with the removed list plus that candidate blocked.
ProgressiveFragilityResult plain_greedy_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                                  const ShortcutIndex& index, const ProgressiveFragilityConfig& config,
                                                  const std::vector<CandidateEdge>& candidates) {
    ProgressiveFragilityResult result;
    const uint32_t k = std::min(static_cast<uint32_t>(candidates.size() - 1), config.k_max);
    result.curve.resize(k + 1);
    std::set<uint64_t> removed;
    for (uint32_t step = 1; step <= k; ++step) {
        std::vector<double> scores(candidates.size(), -1.0);
        for (std::size_t j = 0; j < candidates.size(); ++j) {
            if (removed.count(pair_key(candidates[j].first, candidates[j].second)) != 0) continue;
            CountyFragilityConfig c = config.base_config;
            c.blocked_edges = result.removal_sequence;
            c.blocked_edges.push_back(candidates[j]);
            if (config.recompute_mode == RecomputeMode::FAST_APPROXIMATE) c.skip_spectral = true;
            scores[j] = county_fragility_index(graph, ch, index, c).composite_index;
        }
        std::size_t best = candidates.size();
        double best_score = -1.0;
        for (std::size_t j = 0; j < candidates.size(); ++j)
            if (scores[j] > best_score) {
                best_score = scores[j];
                best = j;
            }
        if (best == candidates.size()) break;
        removed.insert(pair_key(candidates[best].first, candidates[best].second));
        result.removal_sequence.push_back(candidates[best]);
        result.curve[step].k = step;
        result.curve[step].mean_composite = best_score;
        result.curve[step].removed_edge = candidates[best];
    }
    return result;
}

struct GreedyCase {
    Kind kind;
    bool integer;
    uint32_t od_samples;
    RecomputeMode mode;
    uint32_t betweenness_samples;
};

TEST(ProgressiveGreedyFragility, EqualsThePlainLoopBitForBit) {
    const std::vector<GreedyCase> cases = {
        {Kind::TwoWay, false, 60, RecomputeMode::FULL_RECOMPUTE, 0},
        {Kind::TwoWay, true, 80, RecomputeMode::FAST_APPROXIMATE, 0},
        {Kind::OneWay, false, 60, RecomputeMode::FAST_APPROXIMATE, 5},
        {Kind::OneWay, true, 40, RecomputeMode::FULL_RECOMPUTE, 0},
        {Kind::Parallel, true, 80, RecomputeMode::FAST_APPROXIMATE, 0},
        {Kind::Parallel, false, 0, RecomputeMode::FAST_APPROXIMATE, 0},
    };
    const int threads_before = max_threads();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const GreedyCase& c = cases[i];
        const Area area = random_area(100 + i, 5, 6, c.kind, c.integer);
        const ContractionResult ch = build_ch(area.graph);
        const ShortcutIndex index(ch);
        ProgressiveFragilityConfig config;
        config.base_config.boundary = area.box;
        config.base_config.od_sample_count = c.od_samples;
        config.base_config.seed = 7 + i;
        config.base_config.betweenness_samples = c.betweenness_samples;
        config.selection_strategy = SelectionStrategy::GREEDY_FRAGILITY;
        config.recompute_mode = c.mode;
        config.k_max = 4;
        const SubgraphResult sub = extract_subgraph(area.graph, area.box);
        const std::vector<CandidateEdge> candidates = subgraph_edge_pairs(*sub.graph, sub.new_to_original);
        set_max_threads(1);  // the county index does not depend on it, and many small teams cost
        const ProgressiveFragilityResult plain = plain_greedy_fragility(area.graph, ch, index, config, candidates);
        ASSERT_EQ(plain.removal_sequence.size(), config.k_max);
        for (const int threads : {1, 4}) {
            set_max_threads(threads);
            const ProgressiveFragilityResult r =
                greedy_fragility_strategy(area.graph, ch, index, config, candidates, sub, 0.0);
            ASSERT_EQ(r.removal_sequence, plain.removal_sequence) << "case " << i << " threads " << threads;
            ASSERT_EQ(r.curve.size(), plain.curve.size());
            for (std::size_t l = 1; l < r.curve.size(); ++l) {
                EXPECT_EQ(r.curve[l].mean_composite, plain.curve[l].mean_composite) << "case " << i << " level " << l;
                EXPECT_EQ(r.curve[l].removed_edge, plain.curve[l].removed_edge);
                EXPECT_EQ(r.curve[l].k, l);
            }
        }
    }
    set_max_threads(threads_before);
}

// ---- Native-only candidate sources ------------------------------------------------

struct Fixture {
    Area area = random_area(5, 5, 6, Kind::TwoWay, false);
    ContractionResult ch = build_ch(area.graph);
    ShortcutIndex index{ch};
    SubgraphResult sub = extract_subgraph(area.graph, area.box);
    std::vector<CandidateEdge> edges = subgraph_edge_pairs(*sub.graph, sub.new_to_original);

    ProgressiveFragilityConfig config(SelectionStrategy strategy) const {
        ProgressiveFragilityConfig c;
        c.base_config.boundary = area.box;
        c.selection_strategy = strategy;
        return c;
    }
};


TEST(ProgressiveCandidates, EdgeFilterKeepsTheEdgesItAccepts) {
    const Fixture f;
    ProgressiveFragilityConfig c = f.config(SelectionStrategy::GREEDY_BETWEENNESS);
    c.edge_filter = [](uint32_t e) { return e % 3 == 0; };
    c.k_max = 1000;
    const ProgressiveFragilityResult r = progressive_fragility(f.area.graph, f.ch, f.index, c);
    std::set<CandidateEdge> accepted;
    for (uint32_t e = 0; e < f.edges.size(); e += 3) accepted.insert(f.edges[e]);
    EXPECT_EQ(r.k_max_used, accepted.size() - 1);
    for (const CandidateEdge& e : r.removal_sequence) EXPECT_EQ(accepted.count(e), 1u);
}

TEST(ProgressiveCandidates, SamplerAsksTheCallersFilterFirst) {
    const Fixture f;
    ProgressiveFragilityConfig c = f.config(SelectionStrategy::GREEDY_BETWEENNESS);
    std::vector<uint32_t> inner_calls;
    c.edge_filter = [](uint32_t e) { return e >= 10; };
    SamplerConfig s;
    s.target_count = 6;
    s.seed = 3;
    s.edge_filter = [&inner_calls](uint32_t e) {
        inner_calls.push_back(e);
        return e % 2 == 0;
    };
    c.sampler = s;
    c.k_max = 1000;
    const ProgressiveFragilityResult r = progressive_fragility(f.area.graph, f.ch, f.index, c);
    for (const uint32_t e : inner_calls) EXPECT_GE(e, 10u);  // never asked for what the caller's filter refused
    SamplerConfig both = s;
    both.edge_filter = [](uint32_t e) { return e >= 10 && e % 2 == 0; };
    std::set<CandidateEdge> expected;
    for (const uint32_t e : EdgeSampler(f.sub.graph).sample(both)) expected.insert(f.edges[e]);
    ASSERT_EQ(expected.size(), 6u);
    EXPECT_EQ(r.k_max_used, 5u);
    for (const CandidateEdge& e : r.removal_sequence) EXPECT_EQ(expected.count(e), 1u);
}

TEST(ProgressiveCandidates, PrecomputedBetweennessDecidesTheOrder) {
    const Fixture f;
    ProgressiveFragilityConfig c = f.config(SelectionStrategy::GREEDY_BETWEENNESS);
    BetweennessResult scores;
    // Descending by CSR position from the end, with the two last ones tied.
    for (std::size_t e = 0; e < f.edges.size(); ++e) scores.edge_scores.push_back(static_cast<double>(e));
    scores.edge_scores.back() = scores.edge_scores[scores.edge_scores.size() - 2];
    c.precomputed_betweenness = &scores;
    c.k_max = 3;
    const ProgressiveFragilityResult r = progressive_fragility(f.area.graph, f.ch, f.index, c);
    const std::size_t m = f.edges.size();
    // Equal scores keep candidate order; parallel edges would share their last score.
    const std::vector<CandidateEdge> expected = {f.edges[m - 2], f.edges[m - 1], f.edges[m - 3]};
    EXPECT_EQ(r.removal_sequence, expected);
}

// ---- The curve's summary ------------------------------------------------------------

TEST(ProgressiveSummary, CriticalLevelAndLargestJump) {
    ProgressiveFragilityConfig c;
    ProgressiveFragilityResult r;
    r.k_max_used = 4;
    for (const double m : {0.0, 0.2, 0.7, 0.9, 1.1}) {
        KLevelResult level;
        level.mean_composite = m;
        r.curve.push_back(level);
    }
    summarize_progressive_curve(r, c);
    EXPECT_DOUBLE_EQ(r.auc_raw, 2.9);
    EXPECT_DOUBLE_EQ(r.auc_normalized, 2.9 / 5.0);
    EXPECT_DOUBLE_EQ(r.auc_excess, 2.9 / 4.0);
    EXPECT_EQ(r.critical_k, 3);  // 0.7 is not above the threshold
    EXPECT_TRUE(r.jump_detected);
    EXPECT_EQ(r.jump_at_k, 2);  // 0.5, the largest step
    EXPECT_DOUBLE_EQ(r.jump_magnitude, 0.5);

    ProgressiveFragilityResult flat;
    flat.k_max_used = 2;
    flat.curve.resize(3);
    summarize_progressive_curve(flat, c);
    EXPECT_EQ(flat.critical_k, -1);
    EXPECT_FALSE(flat.jump_detected);
    EXPECT_EQ(flat.jump_at_k, -1);
}

}  // namespace
}  // namespace nubrix
