// Components in networkx's order: the partition against reachability computed
// by brute force, the order of the components and of their members against a
// plain FIFO search (connected and weakly connected) and against networkx's own
// output on hand-made graphs (strongly connected), and Tarjan's property that a
// component comes before every component that reaches it.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "core/bfs_components.h"
#include "core/random.h"
#include "core/strongly_connected_components.h"
#include "test_graphs.h"

namespace nubrix {
namespace {

using testing::E;

std::vector<E> random_edges(Rng& rng, uint32_t n, uint32_t m) {
    std::vector<E> edges;
    for (uint32_t i = 0; i < m; ++i)
        edges.push_back({static_cast<uint32_t>(bounded(rng, n)), static_cast<uint32_t>(bounded(rng, n)), 1.0});
    return edges;
}

std::vector<std::vector<uint32_t>> as_lists(const NodeGroups& groups) {
    std::vector<std::vector<uint32_t>> out;
    for (std::size_t g = 0; g < groups.group_count(); ++g)
        out.emplace_back(groups.members.begin() + groups.offsets[g], groups.members.begin() + groups.offsets[g + 1]);
    return out;
}

// reach[u][v]: v can be reached from u (every node reaches itself).
std::vector<std::vector<bool>> closure(uint32_t n, const std::vector<E>& edges) {
    std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
    for (uint32_t v = 0; v < n; ++v) reach[v][v] = true;
    for (const E& e : edges) reach[e.u][e.v] = true;
    for (uint32_t k = 0; k < n; ++k)
        for (uint32_t i = 0; i < n; ++i)
            if (reach[i][k])
                for (uint32_t j = 0; j < n; ++j)
                    if (reach[k][j]) reach[i][j] = true;
    return reach;
}

// networkx's _plain_bfs from each node not yet seen, in node order: per node its
// out-edges, then (weak components) its in-edges.
std::vector<std::vector<uint32_t>> reference_components(const ArrayGraph& out, const ArrayGraph* in) {
    const uint32_t n = out.node_count();
    std::vector<bool> seen(n, false);
    std::vector<std::vector<uint32_t>> components;
    for (uint32_t start = 0; start < n; ++start) {
        if (seen[start]) continue;
        seen[start] = true;
        std::vector<uint32_t> members = {start};
        std::deque<uint32_t> queue = {start};
        while (!queue.empty()) {
            const uint32_t v = queue.front();
            queue.pop_front();
            for (const ArrayGraph* g : {&out, in}) {
                if (g == nullptr) continue;
                for (uint32_t e = g->offsets()[v]; e < g->offsets()[v + 1]; ++e) {
                    const uint32_t w = g->targets()[e];
                    if (seen[w]) continue;
                    seen[w] = true;
                    members.push_back(w);
                    queue.push_back(w);
                }
            }
        }
        components.push_back(members);
    }
    return components;
}

TEST(BfsComponents, ConnectedAndWeakComponentsInNetworkxOrder) {
    Rng rng(3);
    for (int round = 0; round < 300; ++round) {
        const auto n = static_cast<uint32_t>(1 + bounded(rng, 14));
        const std::vector<E> edges = random_edges(rng, n, static_cast<uint32_t>(bounded(rng, n + 2)));
        std::vector<E> back;
        for (const E& e : edges) back.push_back({e.v, e.u, 1.0});
        const ArrayGraph out = testing::graph_of(n, edges);
        const ArrayGraph in = testing::graph_of(n, back);

        const auto weak = as_lists(bfs_components(out, &in, "test"));
        ASSERT_EQ(weak, reference_components(out, &in)) << "round " << round;
        // The partition itself: u and v share a component exactly when joined ignoring directions.
        std::vector<E> both = edges;
        both.insert(both.end(), back.begin(), back.end());
        const auto reach = closure(n, both);
        std::vector<std::size_t> component(n);
        for (std::size_t c = 0; c < weak.size(); ++c)
            for (uint32_t v : weak[c]) component[v] = c;
        for (uint32_t u = 0; u < n; ++u)
            for (uint32_t v = 0; v < n; ++v) ASSERT_EQ(component[u] == component[v], reach[u][v]) << u << " " << v;

        // Out-edges alone (an undirected graph passes both directions as one CSR).
        ASSERT_EQ(as_lists(bfs_components(out, nullptr, "test")), reference_components(out, nullptr));
    }
}

TEST(BfsComponents, RefusesGraphsOfOtherSizes) {
    const ArrayGraph a = testing::graph_of(3, {});
    const ArrayGraph b = testing::graph_of(4, {});
    EXPECT_THROW(bfs_components(a, &b, "test"), std::invalid_argument);
}

TEST(StronglyConnectedComponents, PartitionAndOrderAgainstReachability) {
    Rng rng(23);
    for (int round = 0; round < 300; ++round) {
        const auto n = static_cast<uint32_t>(1 + bounded(rng, 14));
        const std::vector<E> edges = random_edges(rng, n, static_cast<uint32_t>(bounded(rng, 2 * n + 1)));
        const auto components = as_lists(strongly_connected_components(testing::graph_of(n, edges)));
        const auto reach = closure(n, edges);
        std::vector<std::size_t> component(n, components.size());
        for (std::size_t c = 0; c < components.size(); ++c)
            for (uint32_t v : components[c]) {
                ASSERT_EQ(component[v], components.size()) << "node " << v << " listed twice";
                component[v] = c;
            }
        for (uint32_t u = 0; u < n; ++u) {
            ASSERT_LT(component[u], components.size()) << "node " << u << " in no component";
            for (uint32_t v = 0; v < n; ++v) {
                ASSERT_EQ(component[u] == component[v], reach[u][v] && reach[v][u]) << u << " " << v;
                // Tarjan emits a component only after every component it reaches.
                if (reach[u][v] && component[u] != component[v]) {
                    ASSERT_GT(component[u], component[v]) << u << " reaches " << v;
                }
            }
        }
    }
}

TEST(StronglyConnectedComponents, MembersInNetworkxOrder) {
    // Expected: networkx 3.6's strongly_connected_components on the DiGraph of
    // nodes 0..5 with these edges added in order, each component's members in the
    // order its set is filled.
    struct Case {
        const char* name;
        std::vector<E> edges;
        std::vector<std::vector<uint32_t>> components;
    };
    const std::vector<Case> cases = {
        {"two cycles and a tail",
         {{0, 1, 1}, {1, 2, 1}, {2, 0, 1}, {2, 3, 1}, {3, 4, 1}, {4, 3, 1}, {5, 0, 1}},
         {{3, 4}, {0, 1, 2}, {5}}},
        {"nested cycle, a self loop",
         {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}, {3, 1, 1}, {3, 0, 1}, {4, 4, 1}, {2, 5, 1}},
         {{5}, {0, 1, 2, 3}, {4}}},
        {"back edge into the middle",
         {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}, {3, 4, 1}, {4, 2, 1}, {4, 5, 1}, {5, 1, 1}},
         {{1, 2, 3, 4, 5}, {0}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(as_lists(strongly_connected_components(testing::graph_of(6, c.edges))), c.components) << c.name;
}

}  // namespace
}  // namespace nubrix
