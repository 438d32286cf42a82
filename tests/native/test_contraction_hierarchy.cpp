// Native checks of the hierarchy build: the worked contraction orders and
// priorities (which Python cannot see), the heap's tie rule, the shared witness
// search against the single one, the parallel build's independence of the thread
// count, progress reporting, the query's generation wrap and the validation's
// comparison rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/ch/ch_query.h"
#include "core/ch/ch_validation.h"
#include "core/ch/many_to_many.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/ch/binary_heap.h"
#include "core/ch/contraction_state.h"
#include "core/ch/witness_search.h"
#include "core/flat_hash_map.h"
#include "core/pair_key.h"
#include "core/parallel.h"
#include "core/ch/parallel_contraction.h"
#include "core/random.h"
#include "test_graphs.h"

namespace nubrix {
namespace {


ArrayGraph graph_of(uint32_t n, const std::vector<std::tuple<uint32_t, uint32_t, double>>& edges) {
    // CSR in listed order per node (a stable grouping), as from_coo builds it.
    std::vector<uint32_t> offsets(n + 1, 0);
    for (const auto& e : edges) ++offsets[std::get<0>(e) + 1];
    for (uint32_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
    std::vector<uint32_t> targets(edges.size());
    std::vector<double> weights(edges.size());
    std::vector<uint32_t> pos(offsets.begin(), offsets.end() - 1);
    for (const auto& [u, v, w] : edges) {
        targets[pos[u]] = v;
        weights[pos[u]++] = w;
    }
    return ArrayGraph(std::move(offsets), std::move(targets), std::move(weights), {});
}

// Weights: ties including zero (0), ties without zero (1), or continuous (2).
ArrayGraph random_graph(Rng& rng, uint32_t n, uint32_t m, int weights) {
    std::vector<std::tuple<uint32_t, uint32_t, double>> edges;
    for (uint32_t i = 0; i < m; ++i) {
        const auto u = static_cast<uint32_t>(bounded(rng, n));
        const auto v = static_cast<uint32_t>(bounded(rng, n));
        const double w = weights == 0   ? static_cast<double>(bounded(rng, 4))
                         : weights == 1 ? static_cast<double>(1 + bounded(rng, 3))
                                        : uniform_real(rng, 0.5, 10.0);
        edges.emplace_back(u, v, w);
    }
    return graph_of(n, edges);
}

// A witness search to try: the state of a random graph of 2 to 41 nodes with
// about a fifth of them contracted, a workspace, a start node and a node to avoid.
struct SearchCase {
    ContractionState state;
    WitnessWorkspace ws;
    uint32_t u;
    uint32_t excluded;
};

SearchCase random_search_case(Rng& rng, uint32_t edges_per_node, int weights) {
    const auto n = static_cast<uint32_t>(2 + bounded(rng, 40));
    ContractionState state(random_graph(rng, n, static_cast<uint32_t>(bounded(rng, edges_per_node * n)), weights));
    for (uint32_t v = 0; v < n; ++v)
        if (bernoulli(rng, 0.2)) state.contracted[v] = 1;
    const auto u = static_cast<uint32_t>(bounded(rng, n));
    const auto excluded = static_cast<uint32_t>(bounded(rng, n));
    return SearchCase{std::move(state), WitnessWorkspace(n), u, excluded};
}

// `count` witness targets with bounds below `integer_top` (weights 0 and 1 of
// random_graph) or up to `real_top` (weights 2).
std::vector<WitnessTarget> random_targets(Rng& rng, uint32_t n, uint64_t count, int weights, uint64_t integer_top,
                                          double real_top) {
    std::vector<WitnessTarget> targets;
    for (; count > 0; --count)
        targets.push_back(WitnessTarget{static_cast<uint32_t>(bounded(rng, n)),
                                        weights < 2 ? static_cast<double>(bounded(rng, integer_top))
                                                    : uniform_real(rng, 0.0, real_top)});
    return targets;
}

// A clique of `clique` nodes with random weights (both directions of every pair)
// hung on a long bidirectional path: the clique nodes have far more live arcs
// than the graph's average, so they are dense nodes from the start.
ArrayGraph clique_on_path(Rng& rng, uint32_t clique, uint32_t path, bool integer_weights) {
    std::vector<std::tuple<uint32_t, uint32_t, double>> edges;
    auto weight = [&]() {
        return integer_weights ? static_cast<double>(1 + bounded(rng, 4)) : uniform_real(rng, 1.0, 5.0);
    };
    for (uint32_t a = 0; a < clique; ++a)
        for (uint32_t b = 0; b < clique; ++b)
            if (a != b) edges.emplace_back(a, b, weight());
    for (uint32_t i = clique; i < clique + path; ++i) {
        const double w = weight();
        const uint32_t prev = i == clique ? 0 : i - 1;
        edges.emplace_back(prev, i, w);
        edges.emplace_back(i, prev, w);
    }
    return graph_of(clique + path, edges);
}

// Every array and the map content.
void expect_same_hierarchy(const ContractionResult& a, const ContractionResult& b) {
    EXPECT_EQ(a.num_nodes, b.num_nodes);
    EXPECT_EQ(a.up_offsets, b.up_offsets);
    EXPECT_EQ(a.up_targets, b.up_targets);
    EXPECT_EQ(a.up_weights, b.up_weights);
    EXPECT_EQ(a.up_middle, b.up_middle);
    EXPECT_EQ(a.down_offsets, b.down_offsets);
    EXPECT_EQ(a.down_targets, b.down_targets);
    EXPECT_EQ(a.down_weights, b.down_weights);
    EXPECT_EQ(a.down_middle, b.down_middle);
    EXPECT_EQ(a.rank, b.rank);
    EXPECT_EQ(a.order, b.order);
    EXPECT_TRUE(a.middle_map == b.middle_map);
}

// Sets the process-wide threshold scale to 0 while it lives, so that a build of
// a test-sized graph gets its crew.
struct AnyWorkForks {
    AnyWorkForks() : before(parallel_threshold_scale()) { set_parallel_threshold_scale(0.0); }
    ~AnyWorkForks() { set_parallel_threshold_scale(before); }
    double before;
};

TEST(BinaryHeap, EqualKeysComeOutByTheStandardHeapRules) {
    BinaryHeap four;
    for (uint32_t i = 0; i < 4; ++i) four.push(0.0, i);
    std::vector<uint32_t> popped;
    while (!four.empty()) popped.push_back(four.pop().node);
    EXPECT_EQ(popped, (std::vector<uint32_t>{0, 2, 1, 3}));

    BinaryHeap three;
    for (uint32_t i = 0; i < 3; ++i) three.push(0.0, i);
    popped.clear();
    while (!three.empty()) popped.push_back(three.pop().node);
    EXPECT_EQ(popped, (std::vector<uint32_t>{0, 1, 2}));

    BinaryHeap mixed;
    for (double k : {5.0, 3.0, 3.0, 1.0, 4.0}) mixed.push(k, static_cast<uint32_t>(k));
    std::vector<double> keys;
    while (!mixed.empty()) keys.push_back(mixed.pop().key);
    EXPECT_EQ(keys, (std::vector<double>{1.0, 3.0, 3.0, 4.0, 5.0}));
}

// Long mixed runs of pushes and pops with few distinct keys, so that most
// comparisons are ties, against the standard library heap under greater-than
// on the key: the same pair must come out at every pop.
TEST(BinaryHeap, MatchesTheStandardHeapOnManyTies) {
    Rng rng(2025);
    const auto greater = [](const HeapPair& a, const HeapPair& b) { return a.key > b.key; };
    for (uint64_t distinct : {1u, 3u, 50u}) {
        BinaryHeap heap;
        std::vector<HeapPair> reference;
        uint32_t next = 0;
        for (int step = 0; step < 20000; ++step) {
            if (reference.empty() || bounded(rng, 5) < 3) {
                const double key = static_cast<double>(bounded(rng, distinct));
                heap.push(key, next);
                reference.push_back(HeapPair{key, next++});
                std::push_heap(reference.begin(), reference.end(), greater);
            } else {
                std::pop_heap(reference.begin(), reference.end(), greater);
                const HeapPair expected = reference.back();
                reference.pop_back();
                const HeapPair got = heap.pop();
                ASSERT_EQ(got.node, expected.node) << "step " << step << ", " << distinct << " keys";
                ASSERT_EQ(got.key, expected.key);
            }
            ASSERT_EQ(heap.empty(), reference.empty());
        }
    }
}

TEST(BuildCH, EmptyAndIsolatedNodes) {
    const ContractionResult empty = build_ch(ArrayGraph(0, {}));
    EXPECT_EQ(empty.num_nodes, 0u);
    EXPECT_EQ(empty.up_offsets, std::vector<uint32_t>{0});
    EXPECT_EQ(empty.down_offsets, std::vector<uint32_t>{0});
    EXPECT_TRUE(empty.rank.empty() && empty.order.empty() && empty.middle_map.empty());

    const ContractionResult four = build_ch(ArrayGraph(4, {}));
    EXPECT_EQ(four.rank, (std::vector<uint32_t>{0, 2, 1, 3}));
    EXPECT_EQ(four.order, (std::vector<uint32_t>{0, 2, 1, 3}));
    EXPECT_EQ(four.up_offsets, (std::vector<uint32_t>{0, 0, 0, 0, 0}));
    EXPECT_TRUE(four.up_targets.empty() && four.down_targets.empty());
    EXPECT_EQ(build_ch(ArrayGraph(3, {})).rank, (std::vector<uint32_t>{0, 1, 2}));
}

TEST(BuildCH, DirectedPath) {
    const ArrayGraph g = graph_of(3, {{0, 1, 1.0}, {1, 2, 1.0}});
    {
        ContractionState state(g);
        WitnessWorkspace ws(3);
        const CHBuildConfig config;
        for (uint32_t v = 0; v < 3; ++v) EXPECT_EQ(contraction_priority(state, ws, v, 0, 0, config), -190.0);
        // Contract node 0 by hand: node 1 then has C = 1, L = 1 and one live arc.
        std::vector<uint32_t> cn(3, 0), level(3, 0);
        state.contracted[0] = 1;
        update_neighbors(state, 0, cn, level);
        drop_arcs_to(state, 0);
        EXPECT_EQ(cn[1], 1u);
        EXPECT_EQ(level[1], 1u);
        EXPECT_EQ(contraction_priority(state, ws, 1, cn[1], level[1], config), -69.0);
    }
    const ContractionResult ch = build_ch(g);
    EXPECT_EQ(ch.rank, (std::vector<uint32_t>{0, 2, 1}));
    EXPECT_EQ(ch.order, (std::vector<uint32_t>{0, 2, 1}));
    EXPECT_EQ(ch.up_offsets, (std::vector<uint32_t>{0, 1, 1, 1}));
    EXPECT_EQ(ch.up_targets, std::vector<uint32_t>{1});
    EXPECT_EQ(ch.down_offsets, (std::vector<uint32_t>{0, 0, 0, 1}));
    EXPECT_EQ(ch.down_targets, std::vector<uint32_t>{1});
    EXPECT_EQ(ch.down_middle, std::vector<uint32_t>{INVALID_NODE});
    CHQuery q(ch);
    EXPECT_EQ(q.bidirectional_search(0, 2), std::make_pair(2.0, 1u));
}

TEST(BuildCH, UndirectedPathNeedsTwoShortcuts) {
    const ArrayGraph g =
        graph_of(4, {{0, 1, 1.0}, {1, 0, 1.0}, {1, 2, 1.0}, {2, 1, 1.0}, {2, 3, 1.0}, {3, 2, 1.0}});
    {
        // Contract 0, then 2, by hand; node 1 is then re-evaluated to 102.
        ContractionState state(g);
        WitnessWorkspace ws(4);
        const CHBuildConfig config;
        std::vector<uint32_t> cn(4, 0), level(4, 0);
        state.contracted[0] = 1;
        level[0] = 0;
        update_neighbors(state, 0, cn, level);
        drop_arcs_to(state, 0);
        state.contracted[2] = 1;
        level[2] = 1;
        EXPECT_FALSE(witness_search(state, ws, 1, 3, 2.0, 2, 500));
        EXPECT_TRUE(insert_shortcut(state, 1, 3, 2.0, 2));
        EXPECT_TRUE(insert_shortcut(state, 3, 1, 2.0, 2));
        update_neighbors(state, 2, cn, level);
        drop_arcs_to(state, 2);
        EXPECT_EQ(cn[1], 4u);
        EXPECT_EQ(level[1], 2u);
        EXPECT_EQ(contraction_priority(state, ws, 1, cn[1], level[1], config), 102.0);
    }
    const ContractionResult ch = build_ch(g);
    EXPECT_EQ(ch.rank, (std::vector<uint32_t>{0, 3, 1, 2}));
    EXPECT_EQ(ch.order, (std::vector<uint32_t>{0, 2, 3, 1}));
    // 3 -> 1 is stored upward at 3, 1 -> 3 downward at 3, both with middle 2.
    bool up = false, down = false;
    for (uint32_t e = ch.up_offsets[3]; e < ch.up_offsets[4]; ++e)
        up |= ch.up_targets[e] == 1 && ch.up_weights[e] == 2.0 && ch.up_middle[e] == 2;
    for (uint32_t e = ch.down_offsets[3]; e < ch.down_offsets[4]; ++e)
        down |= ch.down_targets[e] == 1 && ch.down_weights[e] == 2.0 && ch.down_middle[e] == 2;
    EXPECT_TRUE(up);
    EXPECT_TRUE(down);
    EXPECT_EQ(*ch.middle_map.lookup(pair_key(1, 3)), 2u);
    EXPECT_EQ(*ch.middle_map.lookup(pair_key(3, 1)), 2u);
    EXPECT_EQ(*ch.middle_map.lookup(pair_key(1, 2)), INVALID_NODE);
}

TEST(BuildCH, ShortcutOverwritesTheHeavierOriginalArc) {
    for (double direct : {3.0, 2.0}) {
        const ArrayGraph g =
            graph_of(4, {{0, 3, 1.0}, {0, 2, 1.0}, {1, 2, 2.0}, {2, 0, 1.0}, {2, 1, 1.0}, {2, 3, direct}});
        const ContractionResult ch = build_ch(g);
        EXPECT_EQ(ch.order.front(), 0u);
        if (direct == 3.0) {
            EXPECT_EQ(ch.rank, (std::vector<uint32_t>{0, 1, 3, 2}));
        }
        // Exactly one final edge 2 -> 3; rank[3] < rank[2], so it is stored downward at 3.
        std::vector<std::pair<double, uint32_t>> edges_2_3;
        for (uint32_t i = 0; i < 4; ++i) {
            for (uint32_t e = ch.up_offsets[i]; e < ch.up_offsets[i + 1]; ++e)
                if (i == 2 && ch.up_targets[e] == 3) edges_2_3.emplace_back(ch.up_weights[e], ch.up_middle[e]);
            for (uint32_t e = ch.down_offsets[i]; e < ch.down_offsets[i + 1]; ++e)
                if (i == 3 && ch.down_targets[e] == 2) edges_2_3.emplace_back(ch.down_weights[e], ch.down_middle[e]);
        }
        ASSERT_EQ(edges_2_3.size(), 1u) << "direct " << direct;
        EXPECT_EQ(edges_2_3[0].first, 2.0);
        EXPECT_EQ(edges_2_3[0].second, direct == 3.0 ? 0u : INVALID_NODE);
        EXPECT_EQ(*ch.middle_map.lookup(pair_key(2, 3)), direct == 3.0 ? 0u : INVALID_NODE);
    }
}

TEST(BuildCH, SelfLoopsAndParallelEdges) {
    const ArrayGraph g = graph_of(3, {{0, 0, 1.0}, {0, 1, 4.0}, {0, 1, 3.0}, {1, 2, 1.0}, {2, 2, 0.0}});
    const ContractionResult ch = build_ch(g);
    EXPECT_EQ(*ch.middle_map.lookup(pair_key(0, 0)), INVALID_NODE);
    EXPECT_EQ(*ch.middle_map.lookup(pair_key(2, 2)), INVALID_NODE);
    std::size_t parallel = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        for (uint32_t e = ch.up_offsets[i]; e < ch.up_offsets[i + 1]; ++e) {
            EXPECT_NE(ch.up_targets[e], i);
            parallel += (i == 0 && ch.up_targets[e] == 1);
        }
        for (uint32_t e = ch.down_offsets[i]; e < ch.down_offsets[i + 1]; ++e) {
            EXPECT_NE(ch.down_targets[e], i);
            parallel += (i == 1 && ch.down_targets[e] == 0);
        }
    }
    EXPECT_EQ(parallel, 2u);
}

// A pair with more than kMaxParallelArcs edges enters the working lists as one
// arc at its first edge's place, weighing its lightest edge; the other edges wait
// in set_aside (CSR order) and become overlay edges as they are. Pairs with fewer
// edges, self loops included, enter edge by edge.
TEST(BuildCH, CrowdedPairsEnterTheBuildAsTheirLightestEdge) {
    constexpr uint32_t kMax = ContractionState::kMaxParallelArcs;
    std::vector<std::tuple<uint32_t, uint32_t, double>> edges;
    for (uint32_t k = 0; k < 5; ++k) edges.emplace_back(0, 2, 5.0 + k);                                 // not crowded
    for (uint32_t k = 0; k <= kMax; ++k) edges.emplace_back(0, 1, k == 4 || k == 6 ? 2.0 : 3.0 + k);  // crowded
    for (uint32_t k = 0; k < kMax; ++k) edges.emplace_back(1, 2, 1.0 + k);                             // not crowded
    for (uint32_t k = 0; k <= kMax; ++k) edges.emplace_back(2, 2, 1.0);                                 // crowded loop
    const ArrayGraph g = graph_of(3, edges);
    const ContractionState state(g);
    ASSERT_EQ(state.out_arcs[0].size(), 6u);
    for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(state.out_arcs[0][k].neighbor, 2u);
    EXPECT_EQ(state.out_arcs[0][5].neighbor, 1u);
    EXPECT_EQ(state.out_arcs[0][5].weight, 2.0);
    EXPECT_EQ(state.out_arcs[1].size(), kMax);
    ASSERT_EQ(state.out_arcs[2].size(), 1u);
    ASSERT_EQ(state.in_arcs[1].size(), 1u);
    EXPECT_EQ(state.in_arcs[1][0].weight, 2.0);
    EXPECT_EQ(state.in_arcs[2].size(), 5u + kMax + 1u);
    // Set aside: every edge 0 -> 1 but the first of weight 2.0, then the loops but one.
    ASSERT_EQ(state.set_aside.size(), 2u * kMax);
    std::vector<double> aside_weights;
    for (std::size_t k = 0; k < kMax; ++k) {
        EXPECT_EQ(state.set_aside[k].source, 0u);
        EXPECT_EQ(state.set_aside[k].target, 1u);
        EXPECT_EQ(state.set_aside[k].middle, INVALID_NODE);
        aside_weights.push_back(state.set_aside[k].weight);
    }
    EXPECT_EQ(aside_weights, (std::vector<double>{3.0, 4.0, 5.0, 6.0, 8.0, 2.0, 10.0, 11.0}));
    EXPECT_EQ(state.set_aside[kMax].target, 2u);

    // Every edge between different nodes is a final edge; the pair's middle-map
    // entry is its lightest edge, an original one.
    for (const ContractionResult& ch : {build_ch(g), build_ch_parallel(g, CHBuildConfig{}, {}, 2)}) {
        std::size_t zero_one = 0;
        std::size_t all = 0;
        for (uint32_t i = 0; i < 3; ++i) {
            for (uint32_t e = ch.up_offsets[i]; e < ch.up_offsets[i + 1]; ++e, ++all)
                zero_one += i == 0 && ch.up_targets[e] == 1;
            for (uint32_t e = ch.down_offsets[i]; e < ch.down_offsets[i + 1]; ++e, ++all)
                zero_one += i == 1 && ch.down_targets[e] == 0;
        }
        EXPECT_EQ(zero_one, kMax + 1);
        EXPECT_EQ(all, 5 + (kMax + 1) + kMax);
        EXPECT_EQ(*ch.middle_map.lookup(pair_key(0, 1)), INVALID_NODE);
        EXPECT_EQ(*ch.middle_map.lookup(pair_key(2, 2)), INVALID_NODE);
        CHQuery q(ch);
        EXPECT_EQ(q.distance(0, 2), 3.0);
    }
}

TEST(BuildCH, ProgressIsReportedEveryHundredthOfTheNodes) {
    std::vector<int> calls;
    build_ch(ArrayGraph(250, {}), CHBuildConfig{}, [&](int p) { calls.push_back(p); });
    ASSERT_EQ(calls.size(), 125u);
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], static_cast<int>((2 * (i + 1)) * 100 / 250));
    calls.clear();
    build_ch(ArrayGraph(7, {}), CHBuildConfig{}, [&](int p) { calls.push_back(p); });
    EXPECT_EQ(calls, (std::vector<int>{14, 28, 42, 57, 71, 85, 100}));

    CHBuildConfig parallel;
    parallel.parallel = true;
    parallel.batch_size = 3;
    calls.clear();
    Rng rng(5);
    build_ch(random_graph(rng, 40, 120, 2), parallel, [&](int p) { calls.push_back(p); });
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
    EXPECT_EQ(calls.back(), 100);

    EXPECT_THROW(build_ch(ArrayGraph(5, {}), CHBuildConfig{}, [](int) { throw std::runtime_error("stop"); }),
                 std::runtime_error);
}

// The shared search must answer exactly as one single search per target, also
// where ties and the settle limit meet.
TEST(WitnessSearch, SharedSearchAnswersLikeSingleSearches) {
    Rng rng(11);
    for (int round = 0; round < 600; ++round) {
        const int weights = round % 3;
        auto [state, ws, u, excluded] = random_search_case(rng, 5, weights);
        const uint32_t n = state.node_count;
        const auto limit = static_cast<uint32_t>(bounded(rng, 12));
        const std::vector<WitnessTarget> targets = random_targets(rng, n, bounded(rng, 8), weights, 6, 20.0);
        std::vector<uint8_t> found;
        witness_search_many(state, ws, u, targets, excluded, limit, found);
        for (std::size_t k = 0; k < targets.size(); ++k) {
            const bool single =
                witness_search(state, ws, u, targets[k].node, targets[k].max_distance, excluded, limit);
            EXPECT_EQ(found[k] != 0, single) << "round " << round << " target " << k;
        }
        ASSERT_TRUE(ws.labels.size() == 0 && ws.filed.size() == 0 && ws.heap.empty());
    }
}

// Dense nodes: the threshold follows the graph, and their searches accept
// exactly the targets that some path within the bound reaches.
TEST(WitnessSearch, DenseNodesAndReachSearch) {
    Rng rng(17);
    EXPECT_EQ(ContractionState(random_graph(rng, 100, 150, 2)).dense_live_arcs, 32u);  // sparse: at least 32
    // A graph dense from the start has no dense nodes: 870 + 40 arcs over 50 nodes.
    const ContractionState cs(clique_on_path(rng, 30, 20, false));
    EXPECT_EQ(cs.dense_live_arcs, 8u * 910u / 50u);
    EXPECT_EQ(live_arc_count(cs, 0), 60u);
    EXPECT_FALSE(is_dense(cs, live_arc_count(cs, 0)));

    for (int round = 0; round < 400; ++round) {
        const int weights = round % 3;
        auto [state, ws, u, excluded] = random_search_case(rng, 6, weights);
        const uint32_t n = state.node_count;
        state.contracted[u] = 0;  // the searches start at live nodes
        const std::vector<WitnessTarget> targets = random_targets(rng, n, 1 + bounded(rng, 8), weights, 8, 25.0);
        // Reference: plain Dijkstra over the live nodes other than `excluded`.
        std::vector<double> dist(n, INF);
        std::vector<bool> done(n, false);
        dist[u] = 0.0;
        for (;;) {
            uint32_t x = INVALID_NODE;
            for (uint32_t y = 0; y < n; ++y)
                if (!done[y] && dist[y] < INF && (x == INVALID_NODE || dist[y] < dist[x])) x = y;
            if (x == INVALID_NODE) break;
            done[x] = true;
            for (const WorkingArc& a : state.out_arcs[x])
                if (a.neighbor != excluded && state.contracted[a.neighbor] == 0)
                    dist[a.neighbor] = std::min(dist[a.neighbor], dist[x] + a.weight);
        }
        const auto limit = static_cast<uint32_t>(bounded(rng, 6));
        for (bool last_hops : {false, true}) {
            std::vector<uint8_t> found;
            reach_witness_search(state, ws, u, targets, excluded, n + 1, last_hops, found);
            for (std::size_t k = 0; k < targets.size(); ++k) {
                const uint32_t w = targets[k].node;
                const bool reachable = w != excluded && state.contracted[w] == 0 && dist[w] <= targets[k].max_distance;
                EXPECT_EQ(found[k] != 0, reachable) << "round " << round << " target " << k << " hops " << last_hops;
            }
            // With a small settle limit every accepted witness is still a real path.
            reach_witness_search(state, ws, u, targets, excluded, limit, last_hops, found);
            for (std::size_t k = 0; k < targets.size(); ++k) {
                if (found[k] != 0) {
                    EXPECT_LE(dist[targets[k].node], targets[k].max_distance) << "round " << round;
                }
            }
            ASSERT_TRUE(ws.labels.size() == 0 && ws.filed.size() == 0 && ws.heap.empty());
        }
    }
}

// A dense node's priority counts its shortcuts with its out-arcs filed once for
// all its in-arcs: the count must be the one of pairs_through and
// reach_witness_search per in-arc, for every node (self loops, parallel arcs,
// zero weights, contracted neighbours and settle limits that cut searches
// short), and leave the workspace clean.
TEST(WitnessSearch, DensePriorityCountsLikeThePairSearches) {
    Rng rng(23);
    for (int round = 0; round < 400; ++round) {
        auto [state, ws, u, excluded] = random_search_case(rng, 6, round % 3);
        (void)u;
        (void)excluded;
        const auto limit = static_cast<uint32_t>(bounded(rng, 8));
        for (uint32_t v = 0; v < state.node_count; ++v) {
            if (state.contracted[v] != 0) continue;
            int64_t expected = 0;
            std::vector<WitnessTarget> pairs;
            std::vector<uint8_t> found;
            for (const WorkingArc& in_arc : state.in_arcs[v]) {
                if (state.contracted[in_arc.neighbor] != 0) continue;
                pairs_through(state, v, in_arc, pairs);
                reach_witness_search(state, ws, in_arc.neighbor, pairs, v, limit, false, found);
                for (uint8_t f : found) expected += f == 0;
            }
            ASSERT_EQ(dense_priority_shortcuts(state, ws, v, limit), expected) << "round " << round << " node " << v;
            ASSERT_TRUE(ws.labels.size() == 0 && ws.filed.size() == 0 && ws.heap.empty());
        }
    }
}

// A star's centre needs (leaves - 1) * leaves shortcuts. With 50,000 leaves that
// exceeds 2^31: the edge difference saturates, so the centre stays last instead
// of wrapping to a negative priority and coming first (with 2.5 billion
// shortcuts). Both builds stay near-linear on it.
TEST(BuildCH, HubPriorityDoesNotWrap) {
    const uint32_t leaves = 50000;
    std::vector<std::tuple<uint32_t, uint32_t, double>> edges;
    for (uint32_t i = 1; i <= leaves; ++i) {
        edges.emplace_back(0, i, 1.0 + i % 7);
        edges.emplace_back(i, 0, 1.0 + i % 5);
    }
    const ArrayGraph g = graph_of(leaves + 1, edges);
    ContractionState state(g);
    WitnessWorkspace ws(leaves + 1);
    const CHBuildConfig config;
    EXPECT_EQ(contraction_priority(state, ws, 0, 0, 0, config), 2147483647.0 * 190.0);
    CHBuildConfig parallel;
    parallel.parallel = true;
    for (const ContractionResult& ch : {build_ch(g), build_ch_parallel(g, parallel, {}, 4)}) {
        EXPECT_EQ(ch.rank[0], leaves);
        EXPECT_EQ(ch.up_targets.size(), leaves);  // no shortcut
    }
}

// Graphs with dense nodes (a random clique on a path, ties or not) give exact
// hierarchies in both builds, and the parallel one does not depend on the
// thread count.
TEST(BuildCH, DenseNodesGiveExactHierarchies) {
    AnyWorkForks forks;
    Rng rng(23);
    for (bool integer_weights : {true, false}) {
        // 552 + 252 arcs over 150 nodes: the threshold is 42 and every clique node
        // has 46 live arcs or more until the first of them is contracted.
        const ArrayGraph g = clique_on_path(rng, 24, 126, integer_weights);
        const ContractionState state(g);
        ASSERT_EQ(state.dense_live_arcs, 42u);
        for (uint32_t v = 0; v < 24; ++v) ASSERT_TRUE(is_dense(state, live_arc_count(state, v)));
        std::vector<ContractionResult> builds;
        builds.push_back(build_ch(g));
        for (uint32_t batch : {1u, 5u, 0u}) {
            CHBuildConfig config;
            config.parallel = true;
            config.batch_size = batch;
            builds.push_back(build_ch_parallel(g, config, {}, 8));
            if (batch != 0) expect_same_hierarchy(builds.back(), build_ch_parallel(g, config, {}, 1));
        }
        for (const ContractionResult& ch : builds) {
            CHQuery q(ch);
            ValidationConfig exhaustive;
            exhaustive.sampled = false;
            const ValidationReport report = validate(g, q, exhaustive);
            EXPECT_TRUE(report.passed) << report.mismatches << " mismatches";
            EXPECT_EQ(report.pairs_tested, 150u * 149u);
        }
    }
}

TEST(ParallelBuild, SameHierarchyForEveryThreadCount) {
    AnyWorkForks forks;
    Rng rng(3);
    for (uint32_t round = 0; round < 12; ++round) {
        const ArrayGraph g = random_graph(rng, 60 + 10 * round, 300 + 40 * round, static_cast<int>(round % 3));
        for (uint32_t batch : {1u, 2u, 7u}) {
            CHBuildConfig config;
            config.parallel = true;
            config.batch_size = batch;
            const ContractionResult one = build_ch_parallel(g, config, {}, 1);
            const ContractionResult eight = build_ch_parallel(g, config, {}, 8);
            expect_same_hierarchy(one, eight);
        }
    }
    CHBuildConfig automatic;
    automatic.parallel = true;
    const ContractionResult empty = build_ch_parallel(ArrayGraph(0, {}), automatic, {}, 4);
    EXPECT_EQ(empty.up_offsets, std::vector<uint32_t>{0});
    EXPECT_EQ(empty.num_nodes, 0u);
}

// More threads asked for than the process has processors: fewer run, but the
// automatic batch size still follows the count asked for.
TEST(ParallelBuild, AutomaticBatchFollowsTheThreadCountAskedFor) {
    AnyWorkForks forks;
    // A 40 x 40 grid, both directions, weights 1 to 3.
    Rng rng(41);
    std::vector<std::tuple<uint32_t, uint32_t, double>> edges;
    for (uint32_t r = 0; r < 40; ++r)
        for (uint32_t c = 0; c < 40; ++c)
            for (const uint32_t next : {r * 40 + c + 1, (r + 1) * 40 + c}) {
                if ((next == r * 40 + c + 1 && c == 39) || next >= 1600) continue;
                const double w = static_cast<double>(1 + bounded(rng, 3));
                edges.emplace_back(r * 40 + c, next, w);
                edges.emplace_back(next, r * 40 + c, w);
            }
    const ArrayGraph g = graph_of(1600, edges);
    CHBuildConfig automatic;
    automatic.parallel = true;
    CHBuildConfig explicit_batch = automatic;
    for (uint32_t threads : {3u, 64u, 500u}) {
        explicit_batch.batch_size = std::max<uint32_t>(1, 1600 / (4 * threads));
        expect_same_hierarchy(build_ch_parallel(g, automatic, {}, threads),
                              build_ch_parallel(g, explicit_batch, {}, 1));
    }
}

// Large enough that batches bring hundreds of shortcuts (applied by ranges of
// lists on several threads), lists are compacted in pieces and many lists grow
// at once: one and eight threads give the same hierarchy, and it answers
// exactly (against Dijkstra, sampled pairs).
TEST(ParallelBuild, LargeBatchesSameOnOneAndEightThreads) {
    AnyWorkForks forks;
    Rng rng(5);
    const ArrayGraph g = testing::weighted_grid(rng, 80);
    for (const uint32_t batch : {0u, 1500u}) {
        CHBuildConfig config;
        config.parallel = true;
        config.batch_size = batch;
        const ContractionResult eight = build_ch_parallel(g, config, {}, 8);
        CHBuildConfig same = config;
        same.batch_size = batch == 0 ? 6400 / 32 : batch;  // the automatic size for eight threads
        const ContractionResult one = build_ch_parallel(g, same, {}, 1);
        SCOPED_TRACE(batch);
        expect_same_hierarchy(one, eight);
        CHQuery q(eight);
        ValidationConfig sampled;
        sampled.pair_count = 400;
        const ValidationReport report = validate(g, q, sampled);
        EXPECT_TRUE(report.passed) << report.mismatches << " mismatches";
    }
}

TEST(CHQuery, GenerationWrapClearsTheStamps) {
    const ArrayGraph g =
        graph_of(4, {{0, 1, 1.0}, {1, 0, 1.0}, {1, 2, 1.0}, {2, 1, 1.0}, {2, 3, 1.0}, {3, 2, 1.0}});
    const ContractionResult ch = build_ch(g);
    CHQuery q(ch);
    EXPECT_EQ(q.distance(0, 3), 3.0);
    q.workspace().generation = 0xFFFFFFFEu;
    EXPECT_EQ(q.distance(0, 2), 2.0);  // generation 0xFFFFFFFF
    const RouteResult r = q.route(3, 0);  // wraps: stamps cleared, generation 1
    EXPECT_EQ(q.workspace().generation, 1u);
    EXPECT_EQ(r.distance, 3.0);
    EXPECT_EQ(r.path, (std::vector<uint32_t>{3, 2, 1, 0}));
    EXPECT_EQ(q.distance(1, 3), 2.0);
}

// Rounds (a tiny budget stores one chunk of destinations at a time) and origin
// batches (several thread counts) must not change a single entry.
TEST(CHQuery, ManyToManyEqualsPointQueriesForEveryRoundAndBatch) {
    Rng rng(21);
    for (uint32_t round = 0; round < 6; ++round) {
        const ArrayGraph g = random_graph(rng, 80 + 30 * round, 400 + 120 * round, static_cast<int>(round % 3));
        const ContractionResult ch = build_ch(g);
        CHQuery q(ch);
        std::vector<uint32_t> origins;
        std::vector<uint32_t> destinations;
        for (uint32_t v = 0; v < ch.num_nodes; v += 1 + round % 2) origins.push_back(v);
        for (uint32_t v = ch.num_nodes; v-- > 0;) destinations.push_back(v);
        destinations.push_back(origins[0]);
        std::vector<double> expected;
        for (uint32_t o : origins)
            for (uint32_t d : destinations) expected.push_back(q.distance(o, d));
        const int before = max_threads();
        for (int threads : {1, 3, 8}) {
            set_max_threads(threads);
            for (std::size_t budget : {std::size_t{1}, std::size_t{500}, std::size_t{1} << 24}) {
                std::vector<double> m(origins.size() * destinations.size(), -1.0);
                many_to_many_distances(ch, origins, destinations, budget, m.data());
                ASSERT_EQ(m, expected) << "round " << round << " threads " << threads << " budget " << budget;
            }
        }
        set_max_threads(before);
    }
    const ContractionResult ch = build_ch(random_graph(rng, 10, 20, 0));
    std::vector<double> m(1);
    EXPECT_THROW(many_to_many_distances(ch, {10}, {0}, 1, m.data()), std::out_of_range);
    EXPECT_THROW(many_to_many_distances(ch, {0}, {10}, 1, m.data()), std::out_of_range);
}

// A hierarchy whose weights are off by a known amount exercises the comparison.
TEST(Validate, ComparisonRules) {
    const ArrayGraph g = graph_of(3, {{0, 1, 1.0}, {1, 2, 1.0}});
    ContractionResult ch = build_ch(g);  // up: 0 -> 1; down at 2: 1 -> 2
    ch.down_weights[0] = 1.5;            // every distance into 2 through 1 is 0.5 too long
    CHQuery q(ch);
    ValidationConfig exhaustive;
    exhaustive.sampled = false;
    exhaustive.tolerance = 0.5;
    ValidationReport r = validate(g, q, exhaustive);
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(r.pairs_tested, 6u);
    EXPECT_EQ(r.max_absolute_error, 0.5);

    exhaustive.tolerance = 0.25;
    r = validate(g, q, exhaustive);
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.mismatches, 2u);
    ASSERT_EQ(r.mismatch_list.size(), 2u);
    EXPECT_EQ(r.mismatch_list[0].source, 0u);
    EXPECT_EQ(r.mismatch_list[0].target, 2u);
    EXPECT_EQ(r.mismatch_list[0].reference_distance, 2.0);
    EXPECT_EQ(r.mismatch_list[0].ch_distance, 2.5);
    EXPECT_EQ(r.mismatch_list[1].source, 1u);

    exhaustive.stop_at_first_mismatch = true;
    r = validate(g, q, exhaustive);
    EXPECT_EQ(r.pairs_tested, 2u);  // (0, 1) agrees, (0, 2) stops the run
    EXPECT_EQ(r.mismatches, 1u);

    // A distance the hierarchy cannot find: INF against finite disagrees and
    // leaves the maximum error alone.
    ContractionResult broken = build_ch(g);
    broken.up_weights[0] = INF;
    CHQuery qb(broken);
    exhaustive.stop_at_first_mismatch = false;
    r = validate(g, qb, exhaustive);
    EXPECT_EQ(r.mismatches, 2u);
    EXPECT_EQ(r.max_absolute_error, 0.0);

    ValidationConfig sampled;
    sampled.pair_count = 50;
    const ValidationReport a = validate(g, q, sampled);
    const ValidationReport b = validate(g, q, sampled);
    EXPECT_EQ(a.pairs_tested, 50u);
    EXPECT_EQ(a.mismatches, b.mismatches);
    EXPECT_THROW(validate(ArrayGraph(4, {}), q, sampled), std::invalid_argument);
}

TEST(FlatHashMap, GrowsIteratesAndKeepsTheAllOnesKey) {
    FlatHashMap<uint32_t> m;
    EXPECT_EQ(m.lookup(5), nullptr);
    for (uint32_t i = 0; i < 1000; ++i) m[pair_key(i, i + 1)] = i;
    m[~uint64_t{0}] = 7;
    EXPECT_EQ(m.size(), 1001u);
    EXPECT_EQ(*m.lookup(~uint64_t{0}), 7u);
    EXPECT_FALSE(m.insert(pair_key(3, 4), 99));
    EXPECT_EQ(*m.lookup(pair_key(3, 4)), 3u);
    std::size_t seen = 0;
    uint64_t sum = 0;
    for (auto e : m) {
        ++seen;
        sum += e.second;
    }
    EXPECT_EQ(seen, 1001u);
    EXPECT_EQ(sum, 999u * 1000u / 2 + 7);
    EXPECT_EQ(m.find(pair_key(8, 9))->second, 8u);
    EXPECT_TRUE(m.find(pair_key(9, 8)) == m.end());

    SmallPairSet s;
    EXPECT_TRUE(s.empty());
    for (uint32_t i = 0; i < 100; ++i) s.insert(pair_key(i, 0));
    s.insert(pair_key(5, 0));
    EXPECT_EQ(s.size(), 100u);
    EXPECT_TRUE(s.contains(pair_key(99, 0)));
    s.clear();
    EXPECT_FALSE(s.contains(pair_key(99, 0)));
    s.insert(~uint64_t{0});
    EXPECT_TRUE(s.contains(~uint64_t{0}));
}

}  // namespace
}  // namespace nubrix

namespace nubrix {
namespace {

TEST(CHFile, DefaultHierarchyWritesNinetySixBytesAndIsRefusedOnLoad) {
    const std::string path = ::testing::TempDir() + "default.nbch";
    ContractionResult().save(path);
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // The 96 bytes of version 4 (12 of header, ten counts of 0, the map size 0), with
    // version 5's fingerprint (0: unknown) and checksum: 108.
    EXPECT_EQ(static_cast<long>(in.tellg()), 96 + 8 + 4);
    // No offset entries: not a loadable hierarchy (queries index offsets[n]).
    EXPECT_THROW(ContractionResult::load(path), std::runtime_error);
    const ContractionResult none;
    CHQuery q(none);
    EXPECT_THROW(q.distance(0, 0), std::out_of_range);
}

}  // namespace
}  // namespace nubrix
