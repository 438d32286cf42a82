// The searches of networkx's order (push-order heap, Dijkstra, level BFS and the
// bidirectional searches) against plain references on small graphs: the order
// rules written out the slow way (a linear scan for the smallest (distance,
// push count), a FIFO queue), Bellman-Ford for the distances, and hand-made
// cases where the order of the adjacency, not the node ids, picks the answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

#include "core/bidirectional_search.h"
#include "core/level_bfs.h"
#include "core/push_order_dijkstra.h"
#include "core/push_order_heap.h"
#include "core/random.h"
#include "test_graphs.h"

namespace nubrix {
namespace {

using testing::E;

// A random multigraph with ties: weights from {0, 1, 2} (or 1 when `unit`),
// self loops, parallel edges and, with few edges, isolated nodes.
std::vector<E> random_edges(Rng& rng, uint32_t n, uint32_t m, bool unit = false) {
    std::vector<E> edges;
    for (uint32_t i = 0; i < m; ++i) {
        const auto u = static_cast<uint32_t>(bounded(rng, n));
        const auto v = static_cast<uint32_t>(bounded(rng, n));
        edges.push_back({u, v, unit ? 1.0 : static_cast<double>(bounded(rng, 3))});
    }
    return edges;
}

// The same edges reversed, each node's in-edges in the order of `edges`.
ArrayGraph reversed(uint32_t n, const std::vector<E>& edges) {
    std::vector<E> back;
    for (const E& e : edges) back.push_back({e.v, e.u, e.w});
    return testing::graph_of(n, back);
}

TEST(PushOrderHeap, PopsByDistanceThenPushOrder) {
    Rng rng(7);
    for (int round = 0; round < 50; ++round) {
        PushOrderHeap<uint32_t> heap;
        struct Pushed {
            double distance;
            uint32_t id;  // = push count
            bool popped;
        };
        std::vector<Pushed> reference;
        uint32_t pushes = 0;
        for (int step = 0; step < 200; ++step) {
            if (bounded(rng, 3) != 0 || heap.empty()) {
                const double d = static_cast<double>(bounded(rng, 4)) * 0.5;  // few values: many ties
                heap.push(d, pushes);
                reference.push_back({d, pushes, false});
                ++pushes;
                continue;
            }
            // The reference pop: the smallest distance, the earliest push among equals.
            Pushed* best = nullptr;
            for (Pushed& p : reference)
                if (!p.popped && (best == nullptr || p.distance < best->distance)) best = &p;
            best->popped = true;
            const auto top = heap.pop();
            ASSERT_EQ(top.payload, best->id) << "round " << round << " step " << step;
            ASSERT_EQ(top.distance(), best->distance);
        }
    }
}

// networkx's _dijkstra_multisource, written out with a linear scan for the
// smallest (distance, push count): settle order, distances and predecessors.
PushOrderSearch reference_dijkstra(const ArrayGraph& g, const std::vector<uint32_t>& sources, double cutoff,
                                   uint32_t target) {
    const uint32_t n = g.node_count();
    struct Entry {
        double d;
        uint32_t v;
        bool live;
    };
    std::vector<Entry> fringe;
    std::vector<double> seen(n, INF);
    std::vector<uint32_t> pred(n, INVALID_NODE), position(n, INVALID_NODE);
    for (uint32_t s : sources) {
        seen[s] = 0.0;
        fringe.push_back({0.0, s, true});
    }
    PushOrderSearch out;
    for (;;) {
        Entry* best = nullptr;
        for (Entry& e : fringe)
            if (e.live && (best == nullptr || e.d < best->d)) best = &e;
        if (best == nullptr) break;
        best->live = false;
        const uint32_t v = best->v;
        const double d = best->d;
        if (position[v] != INVALID_NODE) continue;
        position[v] = static_cast<uint32_t>(out.settled.size());
        out.settled.push_back(v);
        out.distance.push_back(d);
        out.parent.push_back(pred[v] == INVALID_NODE ? INVALID_NODE : position[pred[v]]);
        if (v == target) break;
        for (uint32_t e = g.offsets()[v]; e < g.offsets()[v + 1]; ++e) {
            const uint32_t u = g.targets()[e];
            const double vu = d + g.weights()[e];
            if (vu > cutoff || position[u] != INVALID_NODE) continue;
            if (vu < seen[u]) {
                seen[u] = vu;
                pred[u] = v;
                fringe.push_back({vu, u, true});
            }
        }
    }
    return out;
}

// Distances by Bellman-Ford from the sources together.
std::vector<double> bellman_ford(const ArrayGraph& g, const std::vector<uint32_t>& sources) {
    std::vector<double> d(g.node_count(), INF);
    for (uint32_t s : sources) d[s] = 0.0;
    for (uint32_t round = 0; round < g.node_count(); ++round)
        for (uint32_t v = 0; v < g.node_count(); ++v)
            for (uint32_t e = g.offsets()[v]; e < g.offsets()[v + 1]; ++e)
                if (d[v] + g.weights()[e] < d[g.targets()[e]]) d[g.targets()[e]] = d[v] + g.weights()[e];
    return d;
}

TEST(PushOrderDijkstra, SettlesAndPicksPredecessorsAsNetworkxDoes) {
    Rng rng(11);
    for (int round = 0; round < 300; ++round) {
        const auto n = static_cast<uint32_t>(1 + bounded(rng, 12));
        const std::vector<E> edges = random_edges(rng, n, static_cast<uint32_t>(bounded(rng, 3 * n + 1)));
        const ArrayGraph g = testing::graph_of(n, edges);
        std::vector<uint32_t> sources;
        const auto count = 1 + bounded(rng, 3);  // repeats allowed, as networkx pushes each given source
        for (uint64_t i = 0; i < count; ++i) sources.push_back(static_cast<uint32_t>(bounded(rng, n)));
        PushOrderSearchConfig config;
        config.cutoff = bounded(rng, 3) == 0 ? static_cast<double>(bounded(rng, 4)) : INF;
        config.target = bounded(rng, 3) == 0 ? static_cast<uint32_t>(bounded(rng, n)) : INVALID_NODE;

        const PushOrderSearch got = push_order_dijkstra(g, sources, config, "test");
        const PushOrderSearch want = reference_dijkstra(g, sources, config.cutoff, config.target);
        ASSERT_EQ(got.settled, want.settled) << "round " << round;
        ASSERT_EQ(got.distance, want.distance) << "round " << round;
        ASSERT_EQ(got.parent, want.parent) << "round " << round;

        if (config.target != INVALID_NODE || config.cutoff != INF) continue;
        const std::vector<double> exact = bellman_ford(g, sources);
        std::size_t reached = 0;
        for (double d : exact) reached += d < INF ? 1 : 0;
        ASSERT_EQ(got.settled.size(), reached) << "round " << round;
        for (std::size_t p = 0; p < got.settled.size(); ++p) {
            ASSERT_EQ(got.distance[p], exact[got.settled[p]]) << "round " << round << " node " << got.settled[p];
            if (got.parent[p] != INVALID_NODE) {
                ASSERT_LT(got.parent[p], p);
            }
        }
    }
}

TEST(PushOrderDijkstra, EqualDistancesGoToTheEntryPushedFirst) {
    struct Case {
        const char* name;
        uint32_t n;
        std::vector<E> edges;
        std::vector<uint32_t> settled;
        uint32_t last_parent;  // the predecessor of the last settled node
    };
    const std::vector<Case> cases = {
        // Two equal paths to 3: the one through the neighbour listed first wins.
        {"diamond, 1 first", 4, {{0, 1, 1}, {0, 2, 1}, {1, 3, 1}, {2, 3, 1}}, {0, 1, 2, 3}, 1},
        {"diamond, 2 first", 4, {{0, 2, 1}, {0, 1, 1}, {1, 3, 1}, {2, 3, 1}}, {0, 2, 1, 3}, 2},
        // 4 and 2 tie at distance 2; 4 was pushed first, so it settles first.
        {"push order over ids", 5, {{0, 4, 2}, {0, 1, 1}, {1, 2, 1}}, {0, 1, 4, 2}, 1},
        // A zero-weight edge reaches 2 at the distance of its first push: not
        // strictly shorter, so the first predecessor (0) stays.
        {"zero weight keeps the first", 3, {{0, 1, 1}, {0, 2, 1}, {1, 2, 0}}, {0, 1, 2}, 0},
    };
    for (const Case& c : cases) {
        const ArrayGraph g = testing::graph_of(c.n, c.edges);
        const PushOrderSearch s = push_order_dijkstra(g, {0}, PushOrderSearchConfig{}, "test");
        EXPECT_EQ(s.settled, c.settled) << c.name;
        ASSERT_FALSE(s.parent.empty()) << c.name;
        EXPECT_EQ(s.settled[s.parent.back()], c.last_parent) << c.name;
    }
}

TEST(PushOrderDijkstra, FloatMarksFollowThePath) {
    // 0 -> 1 is a float edge, 1 -> 2 and 0 -> 3 int edges: 1's distance is a float
    // and so is 2's, through 1 (int + float is a float); 3's is an int.
    const ArrayGraph g = testing::graph_of(4, {{0, 1, 0.5}, {1, 2, 1}, {0, 3, 2}});
    const std::vector<uint8_t> marks = {1, 0, 0};  // in CSR order: 0 -> 1, 0 -> 3, 1 -> 2
    PushOrderSearchConfig config;
    config.float_edges = Span<uint8_t>{marks.data(), marks.size()};
    const PushOrderSearch s = push_order_dijkstra(g, {0}, config, "test");
    ASSERT_EQ(s.settled, (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(s.float_distance, (std::vector<uint8_t>{0, 1, 1, 0}));
}

TEST(PushOrderDijkstra, FromEachEqualsOneSearchPerSource) {
    Rng rng(5);
    const uint32_t n = 60;
    const ArrayGraph g = testing::graph_of(n, random_edges(rng, n, 200));
    std::vector<uint32_t> sources(n);
    for (uint32_t i = 0; i < n; ++i) sources[i] = (i * 7) % n;
    const std::vector<PushOrderSearch> all = push_order_dijkstra_from_each(g, sources, PushOrderSearchConfig{}, "t");
    ASSERT_EQ(all.size(), sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const PushOrderSearch one = push_order_dijkstra(g, {sources[i]}, PushOrderSearchConfig{}, "t");
        ASSERT_EQ(all[i].settled, one.settled) << "source " << sources[i];
        ASSERT_EQ(all[i].parent, one.parent) << "source " << sources[i];
    }
}

TEST(PushOrderDijkstra, RefusesBadInputBeforeWork) {
    const ArrayGraph g = testing::graph_of(3, {{0, 1, 1}});
    EXPECT_THROW(push_order_dijkstra(g, {3}, PushOrderSearchConfig{}, "test"), std::out_of_range);
    const std::vector<uint8_t> marks = {0, 0};
    PushOrderSearchConfig config;
    config.float_edges = Span<uint8_t>{marks.data(), marks.size()};
    EXPECT_THROW(push_order_dijkstra(g, {0}, config, "test"), std::invalid_argument);
}

// networkx's _single_shortest_path_length with parents: level by level, each
// node discovered once, by the first node of the earlier level that reaches it.
LevelSearch reference_bfs(const ArrayGraph& g, const std::vector<uint32_t>& first, double cutoff) {
    LevelSearch out;
    std::vector<uint32_t> position(g.node_count(), INVALID_NODE);
    for (uint32_t v : first) {
        if (position[v] != INVALID_NODE) continue;
        position[v] = static_cast<uint32_t>(out.visited.size());
        out.visited.push_back(v);
        out.level.push_back(0);
        out.parent.push_back(INVALID_NODE);
    }
    std::deque<uint32_t> queue(out.visited.begin(), out.visited.end());
    while (!queue.empty()) {
        const uint32_t v = queue.front();
        queue.pop_front();
        const uint32_t level = out.level[position[v]];
        if (!(cutoff > level)) continue;
        for (uint32_t e = g.offsets()[v]; e < g.offsets()[v + 1]; ++e) {
            const uint32_t w = g.targets()[e];
            if (position[w] != INVALID_NODE) continue;
            position[w] = static_cast<uint32_t>(out.visited.size());
            out.visited.push_back(w);
            out.level.push_back(level + 1);
            out.parent.push_back(position[v]);
            queue.push_back(w);
        }
    }
    return out;
}

TEST(LevelBfs, VisitsLevelsInNetworkxOrder) {
    Rng rng(13);
    for (int round = 0; round < 300; ++round) {
        const auto n = static_cast<uint32_t>(1 + bounded(rng, 12));
        const ArrayGraph g = testing::graph_of(n, random_edges(rng, n, static_cast<uint32_t>(bounded(rng, 3 * n + 1))));
        std::vector<uint32_t> first;
        const auto count = 1 + bounded(rng, 2);
        for (uint64_t i = 0; i < count; ++i) {
            const auto v = static_cast<uint32_t>(bounded(rng, n));
            if (first.empty() || first[0] != v) first.push_back(v);
        }
        const double cutoff = bounded(rng, 3) == 0 ? static_cast<double>(bounded(rng, 3)) : INF;
        const LevelSearch got = level_bfs(g, first, cutoff, "test");
        const LevelSearch want = reference_bfs(g, first, cutoff);
        ASSERT_EQ(got.visited, want.visited) << "round " << round;
        ASSERT_EQ(got.level, want.level) << "round " << round;
        ASSERT_EQ(got.parent, want.parent) << "round " << round;
    }
}

// The weight of the lightest edge u -> v (INF when there is none).
double lightest(const ArrayGraph& g, uint32_t u, uint32_t v) {
    double w = INF;
    for (uint32_t e = g.offsets()[u]; e < g.offsets()[u + 1]; ++e)
        if (g.targets()[e] == v && g.weights()[e] < w) w = g.weights()[e];
    return w;
}

TEST(BidirectionalSearch, FindsAShortestPathWhenOneExists) {
    Rng rng(17);
    for (int round = 0; round < 300; ++round) {
        const auto n = static_cast<uint32_t>(1 + bounded(rng, 12));
        const bool unit = round % 2 == 1;
        const std::vector<E> edges = random_edges(rng, n, static_cast<uint32_t>(bounded(rng, 2 * n + 1)), unit);
        const ArrayGraph forward = testing::graph_of(n, edges);
        const ArrayGraph backward = reversed(n, edges);
        const auto s = static_cast<uint32_t>(bounded(rng, n));
        const auto t = static_cast<uint32_t>(bounded(rng, n));
        const std::vector<double> exact = bellman_ford(forward, {s});
        const BidirectionalPath found = unit ? bidirectional_bfs(forward, backward, s, t, "test")
                                             : bidirectional_dijkstra(forward, backward, s, t, {}, {}, "test");
        ASSERT_EQ(found.found, exact[t] < INF) << "round " << round;
        if (!found.found) continue;
        ASSERT_EQ(found.distance, exact[t]) << "round " << round;
        ASSERT_EQ(found.path.front(), s);
        ASSERT_EQ(found.path.back(), t);
        double sum = 0.0;
        for (std::size_t i = 0; i + 1 < found.path.size(); ++i) sum += lightest(forward, found.path[i], found.path[i + 1]);
        EXPECT_EQ(sum, exact[t]) << "round " << round;
    }
}

}  // namespace
}  // namespace nubrix
