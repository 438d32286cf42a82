// The parts of the reduced graph and of inter-region fragility that Python cannot
// see: the crossing edges per region pair, the raw node_region entry point and its
// checks, the level summary over the internal "not reached" value, and records
// built natively that do not fit their graph.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/adjacency_graph.h"
#include "core/ch/contraction_hierarchy.h"
#include "geo/inter_region_fragility.h"
#include "geo/reduced_graph.h"
#include "test_graphs.h"

namespace nubrix {
namespace {

using testing::both_ways;
using testing::E;
using testing::graph_of;

Polygon box(double lat0, double lon0, double lat1, double lon1) {
    return Polygon{{{lat0, lon0}, {lat0, lon1}, {lat1, lon1}, {lat1, lon0}}};
}

// 0 - 1 - 2 in region L, 3 - 4 - 5 in region R, the road 2 - 3 between them; node 6
// is unassigned and joined to 5.
struct TwoRegions {
    ArrayGraph graph = graph_of(7, both_ways({{0, 1, 1}, {1, 2, 2}, {2, 3, 5}, {3, 4, 3}, {4, 5, 1}, {5, 6, 1}}),
                                {{5, 2}, {5, 5}, {5, 8}, {5, 12}, {5, 15}, {5, 18}, {50, 50}});
    std::vector<int32_t> node_region{0, 0, 0, 1, 1, 1, -1};
    std::vector<RegionBoundary> regions{{"L", box(0, 0, 10, 10)}, {"R", box(0, 10, 10, 20)}};
    ContractionResult ch = build_ch(graph);
};

TEST(ReducedGraph, CrossingEdgesPerRegionPairInTheOrderFound) {
    const TwoRegions in;
    const ReducedGraph r = build_reduced_graph(in.graph, in.ch, in.node_region, in.regions);
    ASSERT_EQ(r.reduced_to_original, (std::vector<uint32_t>{1, 4, 2, 3}));
    ASSERT_EQ(r.pair_border_edges.size(), 1u);
    const auto& edges = r.pair_border_edges.at(RegionPair{0, 1});
    EXPECT_EQ(edges, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 3}, {3, 2}}));
    EXPECT_EQ(region_border_nodes(in.graph, in.node_region), (std::unordered_set<uint32_t>{2, 3}));
}

TEST(ReducedGraph, NodeRegionChecks) {
    const TwoRegions in;
    const std::vector<int32_t> short_list{0, 1};
    // No regions: the empty result comes before any check.
    EXPECT_FALSE(build_reduced_graph(in.graph, in.ch, short_list, {}).valid());
    EXPECT_THROW(build_reduced_graph(in.graph, in.ch, short_list, in.regions), std::invalid_argument);
    EXPECT_THROW(region_border_nodes(in.graph, short_list), std::invalid_argument);
    std::vector<int32_t> beyond = in.node_region;
    beyond[6] = 2;  // no region 2
    EXPECT_THROW(build_reduced_graph(in.graph, in.ch, beyond, in.regions), std::invalid_argument);
    // The central choice alone ignores such a node.
    EXPECT_EQ(select_central_nodes(in.graph, beyond, in.regions, ReducedGraphConfig()),
              (std::vector<uint32_t>{1, 4}));
    // Any negative index is unassigned.
    std::vector<int32_t> negative = in.node_region;
    negative[6] = -7;
    EXPECT_EQ(build_reduced_graph(in.graph, in.ch, negative, in.regions).reduced_to_original,
              (std::vector<uint32_t>{1, 4, 2, 3}));
    const ArrayGraph other = graph_of(3, {{0, 1, 1}});
    EXPECT_THROW(build_reduced_graph(in.graph, build_ch(other), in.node_region, in.regions), std::invalid_argument);
}

TEST(InterRegionLevel, SummaryTreatsBothUnreachedValuesAsDisconnected) {
    InterRegionLevel level;
    level.run_values = {NOT_REACHED, 3.0, INF, 5.0};
    summarize_inter_region_level(level);
    EXPECT_EQ(level.disconnected_frac, 0.5);
    EXPECT_EQ(level.mean_seconds, 4.0);
    EXPECT_DOUBLE_EQ(level.std_seconds, std::sqrt(2.0));
    level.run_values = {NOT_REACHED, 7.0};
    summarize_inter_region_level(level);
    EXPECT_EQ(level.mean_seconds, 7.0);
    EXPECT_EQ(level.std_seconds, 0.0);
    level.run_values.clear();
    summarize_inter_region_level(level);
    EXPECT_EQ(level.disconnected_frac, 0.0);
    EXPECT_EQ(level.mean_seconds, 0.0);
}

TEST(InterRegionFragility, RefusesMapsThatDoNotFitTheGraph) {
    const TwoRegions in;
    ReducedGraph r = build_reduced_graph(in.graph, in.ch, in.node_region, in.regions);
    EXPECT_EQ(inter_region_fragility(r).pairs.size(), 1u);
    r.pair_border_edges[RegionPair{0, 1}].push_back({2, 9});
    EXPECT_THROW(inter_region_fragility(r), std::invalid_argument);
    r.pair_border_edges.clear();
    r.central_of["L"] = 4;
    EXPECT_THROW(inter_region_fragility(r), std::invalid_argument);
    r.central_of["L"] = 0;
    r.node_region.pop_back();
    EXPECT_THROW(inter_region_fragility(r), std::invalid_argument);
}

}  // namespace
}  // namespace nubrix
