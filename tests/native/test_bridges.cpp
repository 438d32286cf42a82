// find_bridges has no binding of its own (Python reads the same list through
// classify_bridges), so its entry point is checked here.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/bridges.h"

namespace nubrix {
namespace {

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

ArrayGraph make_graph(uint32_t n, const Pairs& edges) {
    std::vector<Edge> list;
    for (const auto& [u, v] : edges) list.push_back(Edge{u, v, 1.0, 0.0, {}});
    return ArrayGraph(n, std::move(list));
}

TEST(FindBridges, WorkedExamples) {
    EXPECT_TRUE(find_bridges(ArrayGraph()).bridges.empty());
    EXPECT_TRUE(find_bridges(make_graph(3, {})).bridges.empty());
    EXPECT_EQ(find_bridges(make_graph(3, {{0, 1}, {1, 0}, {1, 2}, {2, 1}})).bridges, (Pairs{{0, 1}, {1, 2}}));
    EXPECT_EQ(find_bridges(make_graph(3, {{0, 1}, {1, 2}})).bridges, (Pairs{{0, 1}, {1, 2}}));
    EXPECT_TRUE(find_bridges(make_graph(2, {{0, 1}, {1, 0}, {0, 1}})).bridges.empty());
    EXPECT_EQ(find_bridges(make_graph(2, {{0, 1}, {0, 1}, {1, 1}})).bridges, (Pairs{{0, 1}}));
    EXPECT_EQ(find_bridges(make_graph(6, {{5, 3}, {3, 5}, {1, 0}})).bridges, (Pairs{{0, 1}, {3, 5}}));
    EXPECT_TRUE(find_bridges(make_graph(3, {{0, 1}, {1, 2}, {2, 0}})).bridges.empty());
}

TEST(FindBridges, AgreesWithEdgeInfo) {
    const ArrayGraph g = make_graph(7, {{0, 1}, {1, 2}, {2, 0}, {2, 3}, {3, 4}, {4, 5}, {4, 6}, {6, 4}, {5, 5}});
    const BridgeResult r = find_bridges(g);
    EXPECT_EQ(r.bridges, (Pairs{{2, 3}, {3, 4}, {4, 5}, {4, 6}}));
    const EdgeBridgeInfo info = bridge_edge_info(g);
    Pairs flagged;
    for (uint32_t u = 0; u < g.node_count(); ++u)
        for (uint32_t e = g.offsets()[u]; e < g.offsets()[u + 1]; ++e)
            if (info.is_bridge[e]) flagged.emplace_back(std::min(u, g.targets()[e]), std::max(u, g.targets()[e]));
    std::sort(flagged.begin(), flagged.end());
    flagged.erase(std::unique(flagged.begin(), flagged.end()), flagged.end());
    EXPECT_EQ(flagged, r.bridges);
}

}  // namespace
}  // namespace nubrix
