// The goal-directed search with sets of blocked edges, against Dijkstra on the
// graph that lacks them, with the distances to the target computed both ways
// (backward search with and without a radius, and the hierarchy sweep).
#include "core/guided_search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/ch/contraction_hierarchy.h"
#include "core/dijkstra.h"
#include "core/incoming_edges.h"
#include "test_graphs.h"

namespace nubrix {
namespace {

using testing::E;
using testing::graph_of;

// n nodes on a ring (both ways, so every node reaches every other) plus random
// chords, parallel edges and self loops; whole weights from 0 to 9, so every sum
// is exact and the answers must agree exactly.
std::vector<E> random_edges(std::mt19937_64& rng, uint32_t n, uint32_t chords) {
    std::uniform_int_distribution<uint32_t> node(0, n - 1);
    std::uniform_int_distribution<int> weight(0, 9);
    std::vector<E> edges;
    for (uint32_t i = 0; i < n; ++i) {
        edges.push_back({i, (i + 1) % n, static_cast<double>(weight(rng) + 1)});
        edges.push_back({(i + 1) % n, i, static_cast<double>(weight(rng) + 1)});
    }
    for (uint32_t k = 0; k < chords; ++k) {
        const uint32_t u = node(rng);
        const uint32_t v = k % 10 == 0 ? u : node(rng);
        edges.push_back({u, v, static_cast<double>(weight(rng))});
        if (k % 7 == 0) edges.push_back({u, v, static_cast<double>(weight(rng))});  // a parallel edge
    }
    return edges;
}

// The graph without the CSR edges whose flag is set.
ArrayGraph without(const ArrayGraph& g, const std::vector<uint8_t>& blocked) {
    std::vector<E> kept;
    for (uint32_t u = 0; u < g.node_count(); ++u)
        for (uint32_t e = g.offsets()[u]; e < g.offsets()[u + 1]; ++e)
            if (!blocked[e]) kept.push_back({u, g.targets()[e], g.weights()[e]});
    return graph_of(g.node_count(), kept);
}

TEST(TargetDistances, TheHierarchySweepEqualsTheBackwardSearch) {
    std::mt19937_64 rng(7);
    for (uint32_t trial = 0; trial < 4; ++trial) {
        const uint32_t n = 30 + 20 * trial;
        const ArrayGraph g = graph_of(n, random_edges(rng, n, 2 * n));
        const ContractionResult ch = build_ch(g);
        const IncomingEdges incoming = incoming_edges(g);
        QuadHeap heap;
        for (uint32_t t = 0; t < n; t += 7) {
            TargetDistances backward;
            TargetDistances swept;
            backward.compute(incoming, t, INF, heap);
            swept.compute(ch, t, heap);
            EXPECT_EQ(swept.target(), t);
            for (uint32_t x = 0; x < n; ++x) EXPECT_EQ(swept.at(x), backward.at(x)) << "target " << t << " node " << x;
        }
    }
}

TEST(TargetDistances, BeyondTheRadiusTheEstimateIsTheFrontier) {
    // A path 0 -> 1 -> 2 -> 3 -> 4 of weight 1 each, and 5 reaching nothing.
    const ArrayGraph g = graph_of(6, {{0, 1, 1.0}, {1, 2, 1.0}, {2, 3, 1.0}, {3, 4, 1.0}, {5, 5, 1.0}});
    const IncomingEdges incoming = incoming_edges(g);
    QuadHeap heap;
    TargetDistances d;
    d.compute(incoming, 4, 1.5, heap);
    EXPECT_EQ(std::vector<double>({d.at(0), d.at(1), d.at(2), d.at(3), d.at(4), d.at(5)}),
              std::vector<double>({2.0, 2.0, 2.0, 1.0, 0.0, 2.0}));
    d.compute(incoming, 4, INF, heap);  // reused for a search without a radius
    EXPECT_EQ(std::vector<double>({d.at(0), d.at(1), d.at(2), d.at(3), d.at(4), d.at(5)}),
              std::vector<double>({4.0, 3.0, 2.0, 1.0, 0.0, INF}));
}

TEST(GuidedSearch, BlockedSetsGiveTheDistancesOfTheGraphWithoutThem) {
    std::mt19937_64 rng(11);
    GuidedSearch search;
    BlockedEdges blocked;
    QuadHeap heap;
    for (uint32_t trial = 0; trial < 6; ++trial) {
        const uint32_t n = 25 + 15 * trial;
        const ArrayGraph g = graph_of(n, random_edges(rng, n, 3 * n));
        const std::size_t m = g.edge_count();
        const ContractionResult ch = build_ch(g);
        const IncomingEdges incoming = incoming_edges(g);
        std::uniform_int_distribution<uint32_t> node(0, n - 1);
        std::bernoulli_distribution fails(0.05 + 0.05 * trial);
        for (uint32_t query = 0; query < 12; ++query) {
            const uint32_t s = node(rng);
            const uint32_t t = node(rng);
            // Failed pairs: every parallel edge of a failed edge's pair is blocked.
            blocked.clear(m);
            std::vector<uint8_t> flag(m, 0);
            for (uint32_t u = 0; u < n; ++u) {
                for (uint32_t e = g.offsets()[u]; e < g.offsets()[u + 1]; ++e) {
                    if (!fails(rng)) continue;
                    blocked.block_pair(g, u, g.targets()[e]);
                    for (uint32_t f = g.offsets()[u]; f < g.offsets()[u + 1]; ++f)
                        if (g.targets()[f] == g.targets()[e]) flag[f] = 1;
                }
            }
            for (std::size_t e = 0; e < m; ++e) ASSERT_EQ(blocked.contains(static_cast<uint32_t>(e)), flag[e] != 0);
            const double expected = dijkstra(without(g, flag), s).distances[t];

            TargetDistances exact;
            TargetDistances narrow;
            TargetDistances swept;
            exact.compute(incoming, t, INF, heap);
            narrow.compute(incoming, t, 2.0, heap);
            swept.compute(ch, t, heap);
            for (const TargetDistances* estimate : {&exact, &narrow, &swept})
                EXPECT_EQ(search.distance_without(g, incoming, *estimate, s, blocked), expected)
                    << "trial " << trial << " query " << query << " " << s << " -> " << t;
        }
    }
}

// A target cut off from a large source side: the search must answer INF, and a
// blocked pair must not block its reverse direction.
TEST(GuidedSearch, ACutOffTargetBehindALargeSideIsUnreachable) {
    const uint32_t side = 40;  // a side x side grid, both ways, then a tail 1600 <-> 1601
    std::vector<E> edges;
    for (uint32_t r = 0; r < side; ++r)
        for (uint32_t c = 0; c < side; ++c) {
            const uint32_t u = r * side + c;
            if (c + 1 < side) edges.insert(edges.end(), {{u, u + 1, 1.0}, {u + 1, u, 1.0}});
            if (r + 1 < side) edges.insert(edges.end(), {{u, u + side, 1.0}, {u + side, u, 1.0}});
        }
    const uint32_t gate = side * side - 1;
    const uint32_t target = side * side;
    edges.insert(edges.end(), {{gate, target, 1.0}, {gate, target, 3.0}, {target, gate, 1.0}});
    const ArrayGraph g = graph_of(target + 1, edges);
    const IncomingEdges incoming = incoming_edges(g);
    QuadHeap heap;
    TargetDistances to_target;
    to_target.compute(incoming, target, INF, heap);
    GuidedSearch search;
    BlockedEdges blocked;
    blocked.clear(g.edge_count());
    EXPECT_EQ(search.distance_without(g, incoming, to_target, 0, blocked), 2.0 * (side - 1) + 1.0);
    blocked.block_pair(g, gate, target);  // both parallel edges
    EXPECT_EQ(search.distance_without(g, incoming, to_target, 0, blocked), INF);
    TargetDistances to_gate;
    to_gate.compute(incoming, gate, INF, heap);
    EXPECT_EQ(search.distance_without(g, incoming, to_gate, target, blocked), 1.0);
    blocked.clear(g.edge_count());  // a new set forgets the old one
    EXPECT_EQ(search.distance_without(g, incoming, to_target, gate, blocked), 1.0);
}

// One object reused for target after target, radius after radius, the
// hierarchy sweep in between and graphs of two sizes: every estimate equals that
// of a fresh object, so nothing of an earlier computation is left behind.
TEST(TargetDistances, AReusedObjectForgetsEveryEarlierTarget) {
    std::mt19937_64 rng(23);
    const ArrayGraph big = graph_of(90, random_edges(rng, 90, 200));
    const ArrayGraph small = graph_of(20, random_edges(rng, 20, 40));
    const ContractionResult big_ch = build_ch(big);
    const IncomingEdges big_in = incoming_edges(big);
    const IncomingEdges small_in = incoming_edges(small);
    QuadHeap heap;
    TargetDistances reused;
    std::uniform_int_distribution<uint32_t> pick(0, 1000);
    const double radii[] = {0.0, 1.0, 3.0, 7.5, INF};
    for (uint32_t round = 0; round < 60; ++round) {
        const bool on_small = round % 5 == 4;
        const IncomingEdges& in = on_small ? small_in : big_in;
        const uint32_t n = on_small ? 20 : 90;
        const uint32_t t = pick(rng) % n;
        const double radius = radii[pick(rng) % 5];
        TargetDistances fresh;
        if (round % 7 == 3) {
            reused.compute(big_ch, t % 90, heap);
            fresh.compute(big_ch, t % 90, heap);
        } else {
            reused.compute(in, t, radius, heap);
            fresh.compute(in, t, radius, heap);
        }
        for (uint32_t x = 0; x < (round % 7 == 3 ? 90u : n); ++x)
            ASSERT_EQ(reused.at(x), fresh.at(x)) << "round " << round << " target " << t << " node " << x;
    }
}

}  // namespace
}  // namespace nubrix
