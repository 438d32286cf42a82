// What Python cannot reach: the reference copy of the validators and route
// fragility called from inside another parallel region.
#include "analysis/route_fragility/route_fragility.h"

#include <gtest/gtest.h>

#include <vector>

#include "analysis/route_fragility/fragility_validation.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/ch/shortcut_index.h"
#include "test_graphs.h"

namespace nubrix {
namespace {

using testing::E;
using testing::graph_of;

TEST(GraphWithoutEdge, DropsEveryParallelEdgeOfOneDirectionOnly) {
    const ArrayGraph g = graph_of(3, {{0, 1, 1.0}, {0, 2, 4.0}, {0, 1, 2.0}, {1, 0, 3.0}, {2, 1, 5.0}},
                                  {{1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}});
    const ArrayGraph h = graph_without_edge(g, 0, 1);
    EXPECT_EQ(h.node_count(), 3u);
    EXPECT_EQ(h.offsets(), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(h.targets(), (std::vector<uint32_t>{2, 0, 1}));
    EXPECT_EQ(h.weights(), (std::vector<double>{4.0, 3.0, 5.0}));
    EXPECT_FALSE(h.has_coordinates());
    // A pair that names no edge leaves the graph as it was.
    EXPECT_EQ(graph_without_edge(g, 2, 0).targets(), g.targets());
}

// The county index calls route_fragility from threads of an outer parallel loop;
// the inner loop must then run on the calling thread and give the same entries.
TEST(RouteFragility, InsideAParallelRegionGivesTheSameResult) {
    std::vector<E> edges;
    const uint32_t length = 12;
    for (uint32_t i = 0; i + 1 < length; ++i) {
        edges.push_back({i, i + 1, 1.0});
        edges.push_back({length + i, length + i + 1, 1.0 + i % 3});
    }
    for (uint32_t i = 0; i < length; ++i) edges.push_back({i, length + i, 2.0});
    const std::size_t one_way = edges.size();
    for (std::size_t k = 0; k < one_way; ++k) edges.push_back({edges[k].v, edges[k].u, edges[k].w});
    const ArrayGraph g = graph_of(2 * length, edges);
    const ContractionResult ch = build_ch(g);
    const ShortcutIndex index(ch);

    const FragilityResult expected = route_fragility(ch, index, g, 0, length - 1);
    ASSERT_EQ(expected.edge_fragilities.size(), length - 1);
    std::vector<FragilityResult> inner(8);
#pragma omp parallel for num_threads(4)
    for (int i = 0; i < 8; ++i) inner[static_cast<std::size_t>(i)] = route_fragility(ch, index, g, 0, length - 1);
    for (const FragilityResult& r : inner) {
        EXPECT_EQ(r.primary_path, expected.primary_path);
        ASSERT_EQ(r.edge_fragilities.size(), expected.edge_fragilities.size());
        for (std::size_t i = 0; i < r.edge_fragilities.size(); ++i) {
            EXPECT_EQ(r.edge_fragilities[i].replacement_distance, expected.edge_fragilities[i].replacement_distance);
            EXPECT_EQ(r.edge_fragilities[i].fragility_ratio, expected.edge_fragilities[i].fragility_ratio);
        }
    }
}

}  // namespace
}  // namespace nubrix
