// The working graph with closed node pairs: its construction, the blocked search,
// and the repair of distances when a pair is reopened, checked against a
// Bellman-Ford written here over the CSR graph with the closed pairs left out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/adjacency_graph.h"
#include "core/graph.h"
#include "core/incremental_sssp.h"
#include "core/random.h"
#include "tests/native/test_graphs.h"

namespace nubrix {
namespace {

using testing::E;
using testing::both_ways;
using testing::graph_of;

// Oracle: Bellman-Ford over the CSR graph, skipping edges of closed pairs.
std::vector<double> oracle(const ArrayGraph& g, uint32_t s, const BlockedPairs& blocked) {
    const uint32_t n = g.node_count();
    std::vector<double> d(n, NOT_REACHED);
    d[s] = 0.0;
    for (uint32_t round = 0; round < n; ++round) {
        bool changed = false;
        for (uint32_t u = 0; u < n; ++u) {
            if (d[u] >= NOT_REACHED) continue;
            for (uint32_t e = g.offsets()[u]; e < g.offsets()[u + 1]; ++e) {
                const uint32_t v = g.targets()[e];
                if (blocked.count(undirected_pair_key(u, v))) continue;
                if (d[u] + g.weights()[e] < d[v]) {
                    d[v] = d[u] + g.weights()[e];
                    changed = true;
                }
            }
        }
        if (!changed) break;
    }
    return d;
}

constexpr double NR = NOT_REACHED;

TEST(AdjacencyGraph, NotReachedIsHalfTheLargestDouble) {
    uint64_t bits = 0;
    std::memcpy(&bits, &NOT_REACHED, sizeof bits);
    EXPECT_EQ(bits, 0x7FDFFFFFFFFFFFFFull);
    EXPECT_EQ(NOT_REACHED, 8.988465674311579e307);
}

TEST(AdjacencyGraph, PairKeyIsUndirected) {
    EXPECT_EQ(undirected_pair_key(1, 2), (uint64_t{1} << 32) | 2);
    EXPECT_EQ(undirected_pair_key(2, 1), undirected_pair_key(1, 2));
    EXPECT_EQ(undirected_pair_key(7, 7), (uint64_t{7} << 32) | 7);
    EXPECT_EQ(undirected_pair_key(0xFFFFFFFEu, 0), 0xFFFFFFFEull);
}

TEST(AdjacencyGraph, CopiesOutListsInCsrOrderWithOwnIdsAsLabels) {
    const ArrayGraph g = graph_of(4, {{0, 2, 1.5}, {0, 1, 2}, {0, 2, 0.5}, {2, 2, 3}, {3, 0, 4}});
    const AdjacencyGraph a(g);
    using L = std::vector<std::pair<uint32_t, double>>;
    EXPECT_EQ(a.node_count, 4u);
    ASSERT_EQ(a.adjacency.size(), 4u);
    EXPECT_EQ(a.adjacency[0], (L{{2, 1.5}, {1, 2}, {2, 0.5}}));
    EXPECT_EQ(a.adjacency[1], L{});
    EXPECT_EQ(a.adjacency[2], (L{{2, 3}}));
    EXPECT_EQ(a.adjacency[3], (L{{0, 4}}));
    EXPECT_EQ(a.node_labels, (std::vector<uint32_t>{0, 1, 2, 3}));

    const AdjacencyGraph empty(ArrayGraph{});
    EXPECT_EQ(empty.node_count, 0u);
    EXPECT_TRUE(empty.adjacency.empty());
}

struct BlockedCase {
    std::string name;
    uint32_t n;
    std::vector<E> edges;
    uint32_t source;
    std::vector<std::pair<uint32_t, uint32_t>> blocked;
    std::vector<double> expected;
};

TEST(DijkstraBlocked, SmallGraphs) {
    const auto path = both_ways({{0, 1, 1}, {1, 2, 1}});
    const std::vector<BlockedCase> cases{
        {"source without out-edges", 3, {{1, 0, 1}, {2, 0, 1}}, 0, {}, {0, NR, NR}},
        {"path", 3, path, 0, {}, {0, 1, 2}},
        {"pair {1,2} closes 1->2", 3, path, 0, {{1, 2}}, {0, 1, NR}},
        {"pair {1,2} closes 2->1", 3, path, 2, {{1, 2}}, {NR, NR, 0}},
        {"key of {2,1} is the key of {1,2}", 3, path, 0, {{2, 1}}, {0, 1, NR}},
        {"closing a pair closes its parallel edges", 3,
         {{0, 1, 1}, {1, 2, 1}, {1, 2, 5}, {0, 2, 9}}, 0, {{1, 2}}, {0, 1, 9}},
        {"closed pair without edges changes nothing", 3, path, 0, {{0, 2}}, {0, 1, 2}},
        {"closed self loop changes nothing", 2, {{0, 0, 1}, {0, 1, 2}}, 0, {{0, 0}}, {0, 2}},
        {"zero weights", 3, {{0, 1, 0}, {1, 2, 0}}, 0, {}, {0, 0, 0}},
    };
    for (const BlockedCase& c : cases) {
        SCOPED_TRACE(c.name);
        BlockedPairs blocked;
        for (auto [a, b] : c.blocked) blocked.insert(undirected_pair_key(a, b));
        const ArrayGraph g = graph_of(c.n, c.edges);
        EXPECT_EQ(dijkstra_blocked(AdjacencyGraph(g), c.source, blocked), c.expected);
        EXPECT_EQ(oracle(g, c.source, blocked), c.expected);
    }
}

TEST(IncrementalSSSP, PathWithPairClosedThenReopened) {
    const AdjacencyGraph g(graph_of(3, both_ways({{0, 1, 1}, {1, 2, 1}})));
    IncrementalSSSP s(g, {0}, BlockedPairs{undirected_pair_key(1, 2)});
    EXPECT_EQ(s.baseline, (std::vector<std::vector<double>>{{0, 1, 2}}));
    EXPECT_EQ(s.current, (std::vector<std::vector<double>>{{0, 1, NR}}));
    s.restore_edge(1, 2, 1.0);
    EXPECT_EQ(s.current, (std::vector<std::vector<double>>{{0, 1, 2}}));
    EXPECT_TRUE(s.blocked.empty());
    EXPECT_EQ(s.baseline, (std::vector<std::vector<double>>{{0, 1, 2}}));
}

TEST(IncrementalSSSP, ReopeningAPairThatCannotMatterOnlyRemovesItsKey) {
    // Triangle where the heavy side 0-2 is on no shortest path from 0 or 1.
    const AdjacencyGraph g(graph_of(3, both_ways({{0, 1, 1}, {1, 2, 1}, {0, 2, 5}})));
    IncrementalSSSP s(g, {0, 1}, BlockedPairs{undirected_pair_key(0, 2), undirected_pair_key(5, 6)});
    EXPECT_EQ(s.current, s.baseline);
    const auto before = s.current;
    s.restore_edge(2, 0, 5.0);
    EXPECT_EQ(s.current, before);
    EXPECT_EQ(s.blocked.links, (BlockedPairs{undirected_pair_key(5, 6)}));
    s.restore_edge(0, 1, 1.0);  // not closed at all
    EXPECT_EQ(s.current, before);
    EXPECT_EQ(s.blocked.links, (BlockedPairs{undirected_pair_key(5, 6)}));
}

TEST(IncrementalSSSP, GivenBaselineGivesTheSameCurrent) {
    const AdjacencyGraph g(graph_of(5, both_ways({{0, 1, 1}, {1, 2, 2}, {2, 3, 1}, {3, 4, 1}, {0, 4, 7}})));
    const BlockedPairs blocked{undirected_pair_key(2, 3), undirected_pair_key(4, 0)};
    const IncrementalSSSP full(g, {0, 3, 0}, blocked);
    const IncrementalSSSP given(g, {0, 3, 0}, blocked, full.baseline);
    EXPECT_EQ(given.current, full.current);
    EXPECT_EQ(given.baseline, full.baseline);
    EXPECT_EQ(full.current[0], (std::vector<double>{0, 1, 3, NR, NR}));
    EXPECT_EQ(full.current[1], (std::vector<double>{NR, NR, NR, 0, 1}));
    // Both given: stored as they are, and repaired like the searched ones.
    IncrementalSSSP searched = full;
    IncrementalSSSP both(g, {0, 3, 0}, blocked, full.baseline, full.current);
    EXPECT_EQ(both.current, full.current);
    searched.restore_edge(2, 3, 0.0);
    both.restore_edge(2, 3, 0.0);
    EXPECT_EQ(both.current, searched.current);
    EXPECT_EQ(both.current[0], (std::vector<double>{0, 1, 3, 4, 5}));
}

// A pair closed by two entries (the two directions of a road) stays closed until
// the second of them is put back; putting back a third time changes nothing.
TEST(IncrementalSSSP, APairClosedByTwoEntriesReopensWithTheLast) {
    const ArrayGraph csr = graph_of(3, both_ways({{0, 1, 1}, {1, 2, 1}}));
    BlockedLinks blocked;
    blocked.add(1, 2);
    blocked.add(2, 1);
    IncrementalSSSP s(AdjacencyGraph(csr), {0}, blocked);
    EXPECT_EQ(s.current[0], (std::vector<double>{0, 1, NR}));
    s.restore_edge(2, 1, 1.0);
    EXPECT_EQ(s.current[0], (std::vector<double>{0, 1, NR}));
    EXPECT_EQ(s.blocked.links, (BlockedPairs{undirected_pair_key(1, 2)}));
    s.restore_edge(1, 2, 1.0);
    EXPECT_EQ(s.current[0], (std::vector<double>{0, 1, 2}));
    EXPECT_TRUE(s.blocked.empty() && s.blocked.counts.empty());
    s.restore_edge(1, 2, 1.0);
    EXPECT_EQ(s.current[0], (std::vector<double>{0, 1, 2}));
    EXPECT_TRUE(s.blocked.counts.empty());
}

// Random multigraphs and removal orders drawn from their edges, duplicated pairs
// included (both directions, parallel edges of equal and other weights): after
// the first k entries are closed and the rest put back one at a time from the
// last, every level equals a fresh search with exactly the pairs of the entries
// still removed closed.
TEST(IncrementalSSSP, PuttingBackAnOrderMatchesFreshSearchesOfItsPrefixes) {
    Rng rng(4242);
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const uint32_t n = 2 + static_cast<uint32_t>(bounded(rng, 8));
        std::vector<E> edges;
        const uint64_t m = 1 + bounded(rng, 3 * n);
        for (uint64_t k = 0; k < m; ++k) {
            const uint32_t u = static_cast<uint32_t>(bounded(rng, n));
            const uint32_t v = static_cast<uint32_t>(bounded(rng, n));
            const double w = 0.5 * static_cast<double>(bounded(rng, 9));
            edges.push_back({u, v, w});
            if (bounded(rng, 2) == 0) edges.push_back({v, u, w});
            if (bounded(rng, 4) == 0) edges.push_back({u, v, bounded(rng, 2) == 0 ? w : w + 1.0});
        }
        const ArrayGraph csr = graph_of(n, edges);
        const AdjacencyGraph g(csr);
        std::vector<E> order = edges;
        shuffle(order, rng);
        const auto k = static_cast<uint32_t>(1 + bounded(rng, order.size()));
        BlockedLinks blocked;
        for (uint32_t i = 0; i < k; ++i) blocked.add(order[i].u, order[i].v);
        const uint32_t source = static_cast<uint32_t>(bounded(rng, n));
        IncrementalSSSP s(g, {source}, blocked);
        for (uint32_t left = k; left-- > 0;) {
            s.restore_edge(order[left].u, order[left].v, 0.0);
            BlockedPairs prefix;
            for (uint32_t j = 0; j < left; ++j) prefix.insert(undirected_pair_key(order[j].u, order[j].v));
            ASSERT_EQ(s.blocked.links, prefix) << "after putting back entry " << left;
            ASSERT_EQ(s.current[0], oracle(csr, source, prefix)) << "after putting back entry " << left;
        }
    }
}

// Reopening brings back only the edges the lists hold: a one-way street stays
// one-way, and parallel edges count with their own (lightest) weight, whatever
// weight the caller names.
TEST(IncrementalSSSP, RestoreUsesTheEdgesThatExist) {
    struct RestoreCase {
        std::string name;
        uint32_t n;
        std::vector<E> edges;
        uint32_t source;
        std::pair<uint32_t, uint32_t> pair;
        double caller_weight;
        std::vector<double> before;
        std::vector<double> after;
    };
    const std::vector<E> oneway{{0, 1, 1}, {2, 1, 1}};
    const std::vector<E> parallel{{0, 1, 1}, {1, 0, 1}, {1, 2, 5}, {1, 2, 3}, {2, 1, 4}};
    const std::vector<RestoreCase> cases{
        {"no way against a one-way street", 3, oneway, 0, {1, 2}, 1.0, {0, 1, NR}, {0, 1, NR}},
        {"the one-way street itself reopens", 3, oneway, 2, {1, 2}, 1.0, {NR, NR, 0}, {NR, 1, 0}},
        {"one-way, pair named the other way round", 3, oneway, 2, {2, 1}, 1.0, {NR, NR, 0},
         {NR, 1, 0}},
        {"lightest parallel edge, caller weight lighter", 3, parallel, 0, {1, 2}, 1.0, {0, 1, NR},
         {0, 1, 4}},
        {"lightest parallel edge, caller weight heavier", 3, parallel, 0, {1, 2}, 10.0, {0, 1, NR},
         {0, 1, 4}},
        {"backward direction has its own weight", 3, parallel, 2, {1, 2}, 3.0, {NR, NR, 0},
         {5, 4, 0}},
    };
    for (const RestoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ArrayGraph csr = graph_of(c.n, c.edges);
        IncrementalSSSP s(AdjacencyGraph(csr), {c.source}, BlockedPairs{undirected_pair_key(c.pair.first, c.pair.second)});
        EXPECT_EQ(s.current[0], c.before);
        s.restore_edge(c.pair.first, c.pair.second, c.caller_weight);
        EXPECT_EQ(s.current[0], c.after);
        EXPECT_EQ(s.current[0], oracle(csr, c.source, {}));
    }
}

// Random small multigraphs with one-way edges, parallel edges, self loops and
// zero weights; pairs are closed, then reopened one at a time in random order,
// and after every step the repaired distances must equal a fresh search.
TEST(IncrementalSSSP, RepairMatchesFreshSearchOnRandomGraphs) {
    Rng rng(7331);
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const uint32_t n = 2 + static_cast<uint32_t>(bounded(rng, 9));
        std::vector<E> edges;
        const uint64_t m = bounded(rng, 3 * n + 1);
        for (uint64_t k = 0; k < m; ++k) {
            const uint32_t u = static_cast<uint32_t>(bounded(rng, n));
            const uint32_t v = bounded(rng, 10) == 0 ? u : static_cast<uint32_t>(bounded(rng, n));
            const double w = 0.5 * static_cast<double>(bounded(rng, 9));
            edges.push_back({u, v, w});
            if (bounded(rng, 2) == 0) {  // often a reverse edge, not always of the same weight
                const double back = bounded(rng, 2) == 0 ? w : 0.5 * static_cast<double>(bounded(rng, 9));
                edges.push_back({v, u, back});
            }
            if (bounded(rng, 6) == 0) edges.push_back({u, v, 0.5 * static_cast<double>(bounded(rng, 9))});
        }
        const ArrayGraph csr = graph_of(n, edges);

        // Close about half of the edges' pairs, and one pair that may have no edge.
        std::vector<std::pair<uint32_t, uint32_t>> closed;
        BlockedPairs blocked;
        for (const E& e : edges)
            if (bounded(rng, 2) == 0 && blocked.insert(undirected_pair_key(e.u, e.v)).second)
                closed.emplace_back(e.u, e.v);
        {
            const uint32_t a = static_cast<uint32_t>(bounded(rng, n));
            const uint32_t b = static_cast<uint32_t>(bounded(rng, n));
            if (blocked.insert(undirected_pair_key(a, b)).second) closed.emplace_back(b, a);
        }
        std::vector<uint32_t> sources;
        const uint64_t k = 1 + bounded(rng, 3);
        for (uint64_t i = 0; i < k; ++i) sources.push_back(static_cast<uint32_t>(bounded(rng, n)));

        const AdjacencyGraph g(csr);
        IncrementalSSSP s(g, sources, blocked);
        const IncrementalSSSP given(g, sources, blocked, s.baseline);
        ASSERT_EQ(given.current, s.current);
        for (std::size_t i = 0; i < sources.size(); ++i) {
            ASSERT_EQ(s.baseline[i], oracle(csr, sources[i], {}));
            ASSERT_EQ(s.current[i], oracle(csr, sources[i], blocked));
        }

        shuffle(closed, rng);
        // Reopen a pair that is not closed first: nothing may change.
        {
            const auto before = s.current;
            s.restore_edge(0, n - 1, 0.0);
            if (!blocked.count(undirected_pair_key(0, n - 1))) {
                ASSERT_EQ(s.current, before);
            }
            blocked.erase(undirected_pair_key(0, n - 1));
        }
        for (const auto& [a, b] : closed) {
            const uint64_t key = undirected_pair_key(a, b);
            if (!blocked.count(key)) continue;  // reopened above
            blocked.erase(key);
            // The caller's weight is deliberately unrelated to the edges.
            s.restore_edge(a, b, 0.5 * static_cast<double>(bounded(rng, 9)));
            ASSERT_EQ(s.blocked.links, blocked);
            for (std::size_t i = 0; i < sources.size(); ++i) {
                ASSERT_EQ(s.current[i], oracle(csr, sources[i], blocked))
                    << "source " << sources[i] << " after reopening {" << a << ", " << b << "}";
                ASSERT_EQ(s.current[i], dijkstra_blocked(g, sources[i], blocked));
            }
        }
        for (std::size_t i = 0; i < sources.size(); ++i) ASSERT_EQ(s.current[i], s.baseline[i]);
    }
}

}  // namespace
}  // namespace nubrix
