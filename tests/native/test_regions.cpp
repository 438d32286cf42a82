// Region locator against the plain first-match loop, and the parts of the region
// records that Python cannot see: the border-edge summaries, the alternate weight
// of coarsening, and the checks on records built natively.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/geometry.h"
#include "core/graph.h"
#include "geo/coarsening.h"
#include "geo/region_locator.h"
#include "geo/regions.h"

namespace nubrix {
namespace {

int32_t first_match(const std::vector<Polygon>& polygons, const Coord& p) {
    for (std::size_t i = 0; i < polygons.size(); ++i)
        if (point_in_polygon(p, polygons[i])) return static_cast<int32_t>(i);
    return -1;
}

std::vector<const Polygon*> pointers(const std::vector<Polygon>& polygons) {
    std::vector<const Polygon*> out;
    for (const Polygon& p : polygons) out.push_back(&p);
    return out;
}

// Random star-shaped rings of very different sizes, many overlapping, plus the
// degenerate ones: fewer than 3 vertices, a closing vertex, all vertices on one
// latitude, a non-finite vertex, coordinates beyond any geography.
std::vector<Polygon> awkward_polygons(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Polygon> polygons;
    for (int k = 0; k < 300; ++k) {
        const double lat = -60 + 120 * unit(rng), lon = -170 + 340 * unit(rng);
        const double radius = k % 50 == 0 ? 40.0 : 0.05 + 3.0 * unit(rng) * unit(rng);
        const int vertices = 3 + static_cast<int>(unit(rng) * 30);
        Polygon p;
        for (int i = 0; i < vertices; ++i) {
            const double angle = 2 * M_PI * i / vertices;
            const double r = radius * (0.3 + 0.7 * unit(rng));
            // Quantised, so that many points share latitudes with vertices.
            p.vertices.push_back({std::round((lat + r * std::sin(angle)) * 64) / 64,
                                  std::round((lon + r * std::cos(angle)) * 64) / 64});
        }
        if (k % 7 == 0) p.vertices.push_back(p.vertices.front());
        polygons.push_back(p);
    }
    polygons.push_back(Polygon{{{1, 1}, {2, 2}}});
    polygons.push_back(Polygon{{{5, 1}, {5, 2}, {5, 3}}});
    polygons.push_back(Polygon{{{0, 0}, {std::numeric_limits<double>::infinity(), 10}, {10, 10}, {10, 0}}});
    polygons.push_back(Polygon{{{-10, -10}, {std::nan(""), 10}, {10, 10}, {10, -10}}});
    polygons.push_back(Polygon{{{-1e7, -1e7}, {-1e7, 1e7}, {1e7, 1e7}, {1e7, -1e7}}});
    polygons.push_back(Polygon{{{0, 0}, {0, 1}, {1, 1}, {1, 0}}});
    return polygons;
}

TEST(RegionLocator, AgreesWithTheFirstMatchLoop) {
    std::mt19937_64 rng(11);
    std::vector<Polygon> polygons = awkward_polygons(rng);
    // A second list without the polygons that every point must test.
    std::vector<Polygon> finite(polygons.begin(), polygons.end() - 6);
    for (const std::vector<Polygon>* list : {&polygons, &finite}) {
        const RegionLocator locator(pointers(*list));
        std::vector<Coord> points;
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (int i = 0; i < 8000; ++i) {
            const double lat = -70 + 140 * unit(rng), lon = -180 + 360 * unit(rng);
            points.push_back({lat, lon});
            points.push_back({std::round(lat * 64) / 64, lon});                        // on a vertex latitude
            points.push_back({std::round(lat * 64) / 64, std::round(lon * 64) / 64});  // on the vertex lattice
        }
        for (const Polygon& p : *list)
            for (std::size_t i = 0; i < p.vertices.size(); ++i) {
                const Coord& a = p.vertices[i];
                const Coord& b = p.vertices[(i + 1) % p.vertices.size()];
                points.push_back(a);
                points.push_back({(a.lat + b.lat) / 2, (a.lon + b.lon) / 2});
                points.push_back({a.lat, std::nextafter(a.lon, 1e9)});
                points.push_back({a.lat, std::nextafter(a.lon, -1e9)});
            }
        const double inf = std::numeric_limits<double>::infinity();
        for (const Coord& c : {Coord{std::nan(""), 0}, Coord{0, std::nan("")}, Coord{inf, 0}, Coord{0, -inf},
                               Coord{1e300, 1e300}, Coord{5e6, 5e6}, Coord{0.5, 0.5}})
            points.push_back(c);
        std::size_t inside = 0;
        for (const Coord& p : points) {
            const int32_t expected = first_match(*list, p);
            ASSERT_EQ(locator.locate(p), expected) << p.lat << " " << p.lon;
            inside += expected >= 0;
        }
        EXPECT_GT(inside, points.size() / 4);  // the test exercises hits, not only misses
    }
}

TEST(RegionLocator, EmptyAndDegenerateLists) {
    const RegionLocator none(std::vector<const Polygon*>{});
    EXPECT_EQ(none.locate({0, 0}), -1);
    const std::vector<Polygon> flat{Polygon{{{0, 0}, {1, 1}}}, Polygon{}};
    const RegionLocator degenerate(pointers(flat));
    EXPECT_EQ(degenerate.locate({0.5, 0.5}), -1);
    // One tiny polygon far from a huge one: the grid is sized by the median box.
    const std::vector<Polygon> mixed{Polygon{{{0, 0}, {0, 1e-6}, {1e-6, 1e-6}, {1e-6, 0}}},
                                     Polygon{{{-80, -179}, {-80, 179}, {80, 179}, {80, -179}}}};
    const RegionLocator locator(pointers(mixed));
    EXPECT_EQ(locator.locate({5e-7, 5e-7}), 0);
    EXPECT_EQ(locator.locate({5e-6, 5e-7}), 1);
    EXPECT_EQ(locator.locate({85, 0}), -1);
}

ArrayGraph two_regions_graph() {
    // Nodes 0, 1 in region 0; 2, 3 in region 1; 4 unassigned.
    return ArrayGraph({0, 3, 4, 5, 6, 7}, {1, 2, 1, 0, 0, 3, 2}, {1.0, 5.0, 0.5, 7.0, 2.0, 9.0, 3.0}, {});
}

RegionAssignment assignment_of(std::vector<int32_t> index, std::size_t regions) {
    RegionAssignment a;
    a.region_index = std::move(index);
    a.regions.resize(regions);
    a.region_node_counts.assign(regions, 0);
    for (int32_t r : a.region_index) {
        if (r < 0)
            ++a.unassigned_count;
        else
            ++a.region_node_counts[static_cast<std::size_t>(r)];
    }
    return a;
}

TEST(BorderEdges, SummariesCountBothDirectionsUnderTheSmallerIndexFirst) {
    // Edges: 0->1 (w1), 0->2 (w5), 0->1 (w0.5), 1->0 (w7), 2->0 (w2), 3->3 (w9), 4->2 (w3).
    const ArrayGraph g = two_regions_graph();
    const RegionAssignment a = assignment_of({0, 0, 1, 1, -1}, 2);
    const BorderEdgeResult r = summarize_border_edges(g, a);
    ASSERT_EQ(r.summaries.size(), 1u);
    const BorderEdgeSummary& s = r.summaries.at(RegionPair{0, 1});
    EXPECT_EQ(s.regions, (RegionPair{0, 1}));
    EXPECT_EQ(s.edge_count, 2u);
    EXPECT_EQ(s.total_weight, 7.0);
    EXPECT_EQ(s.min_weight, 2.0);
    EXPECT_EQ(s.max_weight, 5.0);
    EXPECT_EQ(s.alternate_weight, 0.0);
    EXPECT_EQ(r.total_border_edges, 2u);
    EXPECT_EQ(r.connected_pairs, 1u);
    EXPECT_EQ(r.unassigned_edges, 1u);

    // An edge from region 5 to region 2 is kept under (2, 5).
    const ArrayGraph h({0, 1, 1}, {1}, {4.0}, {});
    const RegionAssignment b = assignment_of({5, 2}, 6);
    const BorderEdgeResult rb = summarize_border_edges(h, b);
    ASSERT_EQ(rb.summaries.count(RegionPair{2, 5}), 1u);
    EXPECT_EQ(rb.summaries.at(RegionPair{2, 5}).regions, (RegionPair{2, 5}));
}

TEST(Coarsening, AlternateWeightUnderModeOne) {
    const ArrayGraph g = two_regions_graph();
    const RegionAssignment a = assignment_of({0, 0, 1, 1, -1}, 2);
    BorderEdgeResult border = summarize_border_edges(g, a);
    border.summaries.at(RegionPair{0, 1}).alternate_weight = 11.0;
    CoarseningConfig config;
    EXPECT_EQ(coarsen_graph(g, a, border, config).graph->weights(), (std::vector<double>{2.0, 2.0}));
    config.edge_weight_mode = 1;
    EXPECT_EQ(coarsen_graph(g, a, border, config).graph->weights(), (std::vector<double>{11.0, 11.0}));
    border.summaries.at(RegionPair{0, 1}).alternate_weight = 0.0;
    EXPECT_EQ(coarsen_graph(g, a, border, config).graph->weights(), (std::vector<double>{2.0, 2.0}));
    config.edge_weight_mode = 7;
    border.summaries.at(RegionPair{0, 1}).alternate_weight = 11.0;
    EXPECT_EQ(coarsen_graph(g, a, border, config).graph->weights(), (std::vector<double>{2.0, 2.0}));
    const CoarseningResult r = coarsen_graph(g, a, border, config);
    EXPECT_EQ(r.coarse_to_region, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(r.internal_edge_counts, (std::vector<uint32_t>{3, 1}));
}

TEST(RegionChecks, MismatchedInputsAreRefusedBeforeAnyWork) {
    const ArrayGraph g = two_regions_graph();
    RegionAssignment a = assignment_of({0, 0, 1, 1, -1}, 2);
    RegionAssignment short_one = assignment_of({0, 0, 1, 1}, 2);
    EXPECT_THROW(boundary_nodes(g, short_one), std::invalid_argument);
    EXPECT_THROW(summarize_border_edges(g, short_one), std::invalid_argument);
    RegionAssignment bad_index = a;
    bad_index.region_index[2] = 2;
    EXPECT_THROW(boundary_nodes(g, bad_index), std::invalid_argument);
    bad_index.region_index[2] = -2;
    EXPECT_THROW(summarize_border_edges(g, bad_index), std::invalid_argument);
    RegionAssignment bad_counts = a;
    bad_counts.region_node_counts.pop_back();
    EXPECT_THROW(coarsen_graph(g, bad_counts, BorderEdgeResult{}), std::invalid_argument);

    // Border edges must name pairs of this assignment, smaller index first, under their own key.
    BorderEdgeResult border = summarize_border_edges(g, a);
    BorderEdgeResult reversed;
    reversed.summaries[RegionPair{1, 0}] = BorderEdgeSummary{RegionPair{1, 0}, 1, 1.0, 1.0, 1.0, 0.0};
    EXPECT_THROW(coarsen_graph(g, a, reversed), std::invalid_argument);
    BorderEdgeResult other_key;
    other_key.summaries[RegionPair{0, 1}] = BorderEdgeSummary{RegionPair{0, 2}, 1, 1.0, 1.0, 1.0, 0.0};
    EXPECT_THROW(coarsen_graph(g, a, other_key), std::invalid_argument);
    const RegionAssignment one_region = assignment_of({0, 0, 0, 0, -1}, 1);
    EXPECT_THROW(coarsen_graph(g, one_region, border), std::invalid_argument);
    EXPECT_NO_THROW(coarsen_graph(g, a, border));

    // region_id_of reads nothing outside the assignment.
    a.regions[1].region_id = "B";
    EXPECT_EQ(a.region_id_of(2), "B");
    EXPECT_EQ(a.region_id_of(4), "");
    EXPECT_THROW(a.region_id_of(5), std::out_of_range);
    a.region_index[0] = 9;
    EXPECT_THROW(a.region_id_of(0), std::out_of_range);
}

TEST(RegionAssignment, UnassignedNodesShareOneEmptyString) {
    RegionAssignment a = assignment_of({-1, 0}, 1);
    RegionAssignment b = assignment_of({-1}, 0);
    EXPECT_EQ(&a.region_id_of(0), &b.region_id_of(0));
    EXPECT_EQ(a.region_id_of(1), "");  // a region whose region_id is empty
}

}  // namespace
}  // namespace nubrix
