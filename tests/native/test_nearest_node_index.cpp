// The nearest-node index against the plain scan it replaces, and the strongly
// connected components it can be restricted to, against reachability.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/nearest_node.h"
#include "core/nearest_node_index.h"
#include "core/parallel.h"
#include "core/strong_components.h"
#include "test_graphs.h"

namespace nubrix {
namespace {

using testing::E;
using testing::graph_of;

std::vector<uint32_t> all_nodes(uint32_t n) {
    std::vector<uint32_t> out(n);
    for (uint32_t u = 0; u < n; ++u) out[u] = u;
    return out;
}

// Nodes spread over the whole earth, with clusters at the poles and on both sides
// of the antimeridian, and some repeated places (ties).
std::vector<Coord> awkward_places(std::mt19937_64& gen, std::size_t count) {
    std::uniform_real_distribution<double> lat(-90.0, 90.0), lon(-180.0, 180.0), near(-0.01, 0.01);
    std::vector<Coord> out;
    for (std::size_t i = 0; i < count; ++i) {
        switch (i % 5) {
            case 0: out.push_back({lat(gen), lon(gen)}); break;
            case 1: out.push_back({89.995 + near(gen) / 2, lon(gen)}); break;
            case 2: out.push_back({near(gen), (i % 2 ? 179.995 : -179.995) + near(gen) / 2}); break;
            case 3: out.push_back({43.73 + near(gen), 7.42 + near(gen)}); break;
            default: out.push_back(out[i / 2]); break;  // the same place as an earlier node
        }
    }
    return out;
}

TEST(NearestNodeIndex, EqualsTheScanOfEveryNode) {
    std::mt19937_64 gen(11);
    std::vector<Coord> coords = awkward_places(gen, 5000);
    const ArrayGraph graph = graph_of(static_cast<uint32_t>(coords.size()), {}, coords);
    const NearestNodeIndex index = build_nearest_node_index(graph, all_nodes(graph.node_count()));
    EXPECT_EQ(index.size(), coords.size());

    std::vector<Coord> places = awkward_places(gen, 4000);
    places.insert(places.end(), coords.begin(), coords.begin() + 200);  // on nodes: distance 0, ties
    places.push_back({90.0, 0.0});
    places.push_back({-90.0, 180.0});
    int ties = 0;
    for (const Coord& place : places) {
        const NearestNode scan = nearest_node(graph, place);
        const NearestNode found = nearest_node(index, place);
        ASSERT_EQ(found.node, scan.node) << place.lat << ", " << place.lon;
        ASSERT_EQ(found.distance_m, scan.distance_m);
        ties += found.distance_m == 0.0;
    }
    EXPECT_GT(ties, 150);
}

TEST(NearestNodeIndex, EqualDistancesGoToTheLowestNode) {
    // Nodes 3 and 1 on one place, node 0 as far on the other side of the point.
    const std::vector<Coord> coords{{0.0, 0.002}, {0.0, 0.0}, {5.0, 5.0}, {0.0, 0.0}};
    const ArrayGraph graph = graph_of(4, {}, coords);
    const NearestNodeIndex index = build_nearest_node_index(graph, {3, 2, 1, 0, 3});
    EXPECT_EQ(nearest_node(index, {0.0, 0.0}).node, 1u);
    EXPECT_EQ(nearest_node(index, {0.0, 0.001}).node, 0u);
    const NearestNodeIndex some = build_nearest_node_index(graph, {3, 2});
    EXPECT_EQ(nearest_node(some, {0.0, 0.0011}).node, 3u);
    EXPECT_EQ(nearest_node(build_nearest_node_index(graph, std::vector<uint32_t>{}), {0.0, 0.0}).node, INVALID_NODE);
    EXPECT_THROW(build_nearest_node_index(graph, {4}), std::invalid_argument);
}

TEST(NearestNodeIndex, ManyPlacesGiveTheSameAnswersOnAnyThreadCount) {
    std::mt19937_64 gen(5);
    const std::vector<Coord> coords = awkward_places(gen, 3000);
    const ArrayGraph graph = graph_of(static_cast<uint32_t>(coords.size()), {}, coords);
    const NearestNodeIndex index = build_nearest_node_index(graph, all_nodes(graph.node_count()));
    const std::vector<Coord> places = awkward_places(gen, 3 * kParallelNearestPlaces);
    const int before = max_threads();
    std::vector<uint32_t> one_nodes, many_nodes;
    std::vector<double> one_metres, many_metres;
    set_max_threads(1);
    nearest_nodes(index, places, one_nodes, one_metres);
    set_max_threads(4);
    nearest_nodes(index, places, many_nodes, many_metres);
    set_max_threads(before);
    EXPECT_EQ(one_nodes, many_nodes);
    EXPECT_EQ(one_metres, many_metres);
    for (std::size_t i = 0; i < places.size(); i += 97) EXPECT_EQ(one_nodes[i], nearest_node(graph, places[i]).node);
}

// Reachability by breadth-first search from every node: u and v share a component
// exactly when each reaches the other.
std::vector<std::vector<bool>> reach(const ArrayGraph& g) {
    const uint32_t n = g.node_count();
    std::vector<std::vector<bool>> out(n, std::vector<bool>(n, false));
    for (uint32_t s = 0; s < n; ++s) {
        std::vector<uint32_t> queue{s};
        out[s][s] = true;
        for (std::size_t i = 0; i < queue.size(); ++i)
            for (uint32_t v : g.outgoing_targets(queue[i]))
                if (!out[s][v]) {
                    out[s][v] = true;
                    queue.push_back(v);
                }
    }
    return out;
}

TEST(StrongComponents, EqualMutualReachabilityOnRandomGraphs) {
    std::mt19937_64 gen(3);
    for (int trial = 0; trial < 60; ++trial) {
        const uint32_t n = 1 + static_cast<uint32_t>(gen() % 30);
        std::vector<E> edges;
        const std::size_t m = gen() % (3 * n);
        for (std::size_t i = 0; i < m; ++i)
            edges.push_back({static_cast<uint32_t>(gen() % n), static_cast<uint32_t>(gen() % n), 1.0});
        const ArrayGraph g = graph_of(n, edges);
        const std::vector<uint32_t> label = strong_component_labels(g);
        const auto r = reach(g);
        uint32_t next_new = 0;
        for (uint32_t u = 0; u < n; ++u) {
            if (label[u] == next_new) ++next_new;  // numbered in the order of their lowest node
            ASSERT_LT(label[u], next_new) << "trial " << trial;
            for (uint32_t v = 0; v < n; ++v)
                ASSERT_EQ(label[u] == label[v], r[u][v] && r[v][u]) << "trial " << trial << " " << u << " " << v;
        }
    }
}

TEST(StrongComponents, LargestAndItsTieRule) {
    EXPECT_TRUE(largest_strong_component(ArrayGraph()).empty());
    // Two cycles of three nodes and a self loop: the one holding node 1 is first.
    const ArrayGraph tied = graph_of(7, {{4, 5, 1}, {5, 6, 1}, {6, 4, 1}, {1, 2, 1}, {2, 3, 1}, {3, 1, 1}, {0, 0, 1},
                                         {0, 4, 1}});
    EXPECT_EQ(largest_strong_component(tied), (std::vector<uint32_t>{1, 2, 3}));
    std::vector<Coord> coords(7);
    for (uint32_t u = 0; u < 7; ++u) coords[u] = {43.70 + 0.01 * u, 7.42};
    const ArrayGraph placed = graph_of(7, {{4, 5, 1}, {5, 6, 1}, {6, 4, 1}, {1, 2, 1}, {2, 3, 1}, {3, 1, 1}}, coords);
    EXPECT_EQ(indexed_nodes(build_nearest_node_index(placed, IndexedNodes::largest_strong_component)),
              (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(indexed_nodes(build_nearest_node_index(placed, IndexedNodes::all)).size(), 7u);
    // A one-way chain: every node alone, so node 0's component (itself).
    EXPECT_EQ(largest_strong_component(graph_of(3, {{0, 1, 1}, {1, 2, 1}})), (std::vector<uint32_t>{0}));
}

TEST(StrongComponents, DeepPathsNeedNoCallStack) {
    // A ring of 300,000 nodes: one depth-first path through all of them.
    const uint32_t n = 300000;
    std::vector<E> edges;
    for (uint32_t u = 0; u < n; ++u) edges.push_back({u, (u + 1) % n, 1.0});
    edges.push_back({5, n - 1, 1.0});
    EXPECT_EQ(largest_strong_component(graph_of(n, edges)).size(), n);
}

}  // namespace
}  // namespace nubrix
