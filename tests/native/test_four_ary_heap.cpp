// The 4-ary heap's exact pop order, which fixes every tie-dependent result of the
// searches, and Dijkstra through the abstract graph interface (Python only ever
// passes the CSR graph).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dijkstra.h"
#include "core/four_ary_heap.h"
#include "core/generators.h"
#include "core/graph.h"
#include "core/random.h"

namespace nubrix {
namespace {

std::vector<uint32_t> pop_nodes(QuadHeap& heap) {
    std::vector<uint32_t> out;
    while (!heap.empty()) out.push_back(heap.pop().node);
    return out;
}

TEST(QuadHeap, PopsKeysInAscendingOrder) {
    QuadHeap heap;
    heap.push(0, 5.0);
    heap.push(1, 3.0);
    heap.push(2, 3.0);
    heap.push(3, 1.0);
    std::vector<double> keys;
    while (!heap.empty()) keys.push_back(heap.pop().key);
    EXPECT_EQ(keys, (std::vector<double>{1.0, 3.0, 3.0, 5.0}));
    EXPECT_EQ(heap.size(), 0u);
}

TEST(QuadHeap, EqualKeysPopInTheOrderTheSiftRulesGive) {
    // Entries pushed with equal keys never move up; each pop moves the last
    // entry to the root, where it stays. Neither id nor insertion order.
    QuadHeap heap;
    for (uint32_t v = 0; v < 6; ++v) heap.push(v, 1.0);
    EXPECT_EQ(pop_nodes(heap), (std::vector<uint32_t>{0, 5, 4, 3, 2, 1}));
}

TEST(QuadHeap, AmongEqualChildrenTheLowestPositionMovesUp) {
    // After the root (0) is popped, the last entry (5, key 3) sinks and the first
    // of the four equal children (1) takes the root, not the last (4).
    QuadHeap heap;
    heap.push(0, 0.0);
    for (uint32_t v = 1; v <= 4; ++v) heap.push(v, 2.0);
    heap.push(5, 3.0);
    EXPECT_EQ(pop_nodes(heap), (std::vector<uint32_t>{0, 1, 4, 3, 2, 5}));
}

TEST(QuadHeap, InterleavedPushesAndPopsMatchASortedModel) {
    Rng rng(7);
    QuadHeap heap;
    heap.reserve(16);
    std::vector<double> model;
    for (int step = 0; step < 20000; ++step) {
        if (model.empty() || bounded(rng, 3) != 0) {
            const double key = static_cast<double>(bounded(rng, 50));  // many ties
            heap.push(static_cast<uint32_t>(step), key);
            model.push_back(key);
        } else {
            const auto smallest = std::min_element(model.begin(), model.end());
            ASSERT_EQ(heap.pop().key, *smallest) << "step " << step;
            model.erase(smallest);
        }
        ASSERT_EQ(heap.size(), model.size());
    }
    heap.clear();
    EXPECT_TRUE(heap.empty());
    heap.push(9, 2.0);
    heap.push(8, 1.0);
    EXPECT_EQ(pop_nodes(heap), (std::vector<uint32_t>{8, 9}));
}

// Forwards to a CSR graph through the interface only, so the searches take their
// generic path.
class ForwardingGraph final : public NubrixGraph {
public:
    explicit ForwardingGraph(const ArrayGraph& g) : g_(g) {}
    uint32_t node_count() const override { return g_.node_count(); }
    std::size_t edge_count() const override { return g_.edge_count(); }
    Span<uint32_t> outgoing_targets(uint32_t u) const override { return g_.outgoing_targets(u); }
    Span<double> outgoing_weights(uint32_t u) const override { return g_.outgoing_weights(u); }
    uint32_t out_degree(uint32_t u) const override { return g_.out_degree(u); }
    std::optional<Coord> node_coordinate(uint32_t u) const override {
        return g_.node_coordinate(u);
    }
    std::optional<std::string> node_label(uint32_t) const override { return std::nullopt; }
    std::optional<uint64_t> node_external_id(uint32_t) const override { return std::nullopt; }

private:
    const ArrayGraph& g_;
};

TEST(Dijkstra, InterfacePathMatchesTheCsrPath) {
    const auto g = make_random_graph(500, 1500, 0.0, 10.0, 3);
    const ForwardingGraph f(*g);
    for (uint32_t s : {0u, 250u, 499u}) {
        const DijkstraResult a = dijkstra(*g, s);
        const DijkstraResult b = dijkstra(f, s);
        EXPECT_EQ(a.distances, b.distances);
        EXPECT_EQ(a.predecessors, b.predecessors);
        for (uint32_t t = 0; t < 500; t += 37) EXPECT_EQ(dijkstra_pair(f, s, t), a.distances[t]);
    }
    EXPECT_THROW(dijkstra(f, 500), std::out_of_range);
    EXPECT_THROW(dijkstra_pair(f, 0, 500), std::out_of_range);
}

TEST(Dijkstra, ReconstructPathRejectsAPredecessorCycle) {
    // Not producible by a search; a hand-made result must not loop forever.
    DijkstraResult r;
    r.distances = {0.0, 1.0, 1.0};
    r.predecessors = {INVALID_NODE, 2, 1};
    EXPECT_THROW(reconstruct_path(r, 0, 1), std::invalid_argument);
}

}  // namespace
}  // namespace nubrix
