// Great-circle distance, which Python reaches only through the analyses, and
// the empty edge filter, which Python cannot make.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "core/bridges.h"
#include "core/edge_categories.h"
#include "core/geometry.h"

namespace nubrix {
namespace {

// Checks great-circle distance against known arcs and a second formula, point_in_polygon on open,
// closed and degenerate rings, and EdgeFilter, a callable asked about one edge index at a time.
// Coordinates are in degrees, latitude first, and distances are in metres. The filter tests go
// from an empty wrapper, through a library call that uses it, to copies run on several threads.
TEST(Haversine, KnownDistances) {
    EXPECT_EQ(haversine_m({12.5, -40.25}, {12.5, -40.25}), 0.0);
    // One degree along a meridian on a sphere of radius 6,371,000 m.
    EXPECT_NEAR(haversine_m({0, 0}, {1, 0}), 6371000.0 * M_PI / 180.0, 1e-6);
    EXPECT_NEAR(haversine_m({10, 20}, {11, 20}), 111194.93, 0.01);
    // Antipodes: half the circumference.
    EXPECT_NEAR(haversine_m({0, 0}, {0, 180}), 6371000.0 * M_PI, 1e-3);
    // Symmetric, and a degree of longitude shrinks with the cosine of the latitude.
    EXPECT_DOUBLE_EQ(haversine_m({51.5, -0.12}, {48.85, 2.35}), haversine_m({48.85, 2.35}, {51.5, -0.12}));
    // cos 60 degrees is 0.5. The ratio is not exact because the great circle between the two
    // points is slightly shorter than the parallel.
    EXPECT_NEAR(haversine_m({60, 0}, {60, 1}) / haversine_m({0, 0}, {0, 1}), 0.5, 1e-4);
}

// The law of cosines loses digits when its cosine is close to 1, so very short distances are left
// out of this comparison.
TEST(Haversine, MatchesSphericalLawOfCosinesOnMidRangeDistances) {
    for (double lat1 : {-60.0, -12.5, 0.0, 33.3, 71.0})
        for (double dlon : {0.5, 7.0, 45.0}) {
            const Coord a{lat1, 10.0}, b{lat1 * 0.5 + 3.0, 10.0 + dlon};
            const double k = M_PI / 180.0;
            const double c = std::sin(a.lat * k) * std::sin(b.lat * k) +
                             std::cos(a.lat * k) * std::cos(b.lat * k) * std::cos((b.lon - a.lon) * k);
            EXPECT_NEAR(haversine_m(a, b), std::acos(c) * 6371000.0, 1e-3) << lat1 << " " << dlon;
        }
}

TEST(PointInPolygon, RingsAndDegenerateRings) {
    const Polygon square{{{0, 0}, {0, 1}, {1, 1}, {1, 0}}};
    // The same square with its first vertex repeated at the end; both forms must give the same
    // answers.
    Polygon closed = square;
    closed.vertices.push_back({0, 0});
    for (const Polygon* p : std::vector<const Polygon*>{&square, &closed}) {
        EXPECT_TRUE(point_in_polygon({0.5, 0.5}, *p));
        EXPECT_FALSE(point_in_polygon({1.5, 0.5}, *p));
        EXPECT_FALSE(point_in_polygon({0.5, -0.5}, *p));
    }
    EXPECT_FALSE(point_in_polygon({0.5, 0.5}, Polygon{}));
    EXPECT_FALSE(point_in_polygon({0.0, 0.5}, Polygon{{{0, 0}, {0, 1}}}));
    // This ring runs out and back along one line and encloses nothing, so even a point on that
    // line is outside.
    EXPECT_FALSE(point_in_polygon({0.5, 0.5}, Polygon{{{0, 0}, {1, 1}, {0, 0}}}));
    // A horizontal edge (constant latitude) never counts and never divides by zero.
    const Polygon triangle{{{0, 0}, {0, 4}, {2, 2}}};
    // At latitude 1 the sides are at longitudes 1 and 3, so longitude 2 is inside. The next point
    // shares the horizontal edge's latitude but lies beyond its end.
    EXPECT_TRUE(point_in_polygon({1.0, 2.0}, triangle));
    EXPECT_FALSE(point_in_polygon({0.0, -1.0}, triangle));
}

TEST(EdgeFilter, EmptyFilterMeansNoCallableAndThrowsWhenCalled) {
    EdgeFilter none;
    EXPECT_FALSE(static_cast<bool>(none));
    EXPECT_THROW(none(0), std::bad_function_call);
    EdgeFilter from_null = nullptr;
    EXPECT_FALSE(static_cast<bool>(from_null));
    // An empty std::function is an object in its own right, so the wrapper has to look inside it
    // to know that there is nothing to call.
    EdgeFilter from_empty_function = std::function<bool(uint32_t)>{};
    EXPECT_FALSE(static_cast<bool>(from_empty_function));
    EdgeFilter even = [](uint32_t e) { return e % 2 == 0; };
    EXPECT_TRUE(even(4));
    EXPECT_FALSE(even(3));
}

TEST(EdgeFilter, ClassifyBridgesWithEmptyFilter) {
    const ArrayGraph g(2, {Edge{0, 1, 1.0, 0.0, {}}});
    // The filter's exception must reach the caller of classify_bridges.
    EXPECT_THROW(classify_bridges(g, EdgeFilter{}), std::bad_function_call);
    // Without edges the filter is never asked.
    const ArrayGraph no_edges(3, {});
    EXPECT_TRUE(classify_bridges(no_edges, EdgeFilter{}).bridges.empty());
}

TEST(EdgeFilter, CopiesShareRanksAndWorkAcrossThreads) {
    EdgeCategoryLabels labels;
    labels.categories = {0, 4, 3, 255};
    const EdgeFilter f = make_category_filter(labels, 3);
    // Overwriting the labels shows that the filter keeps its own data: if it still read this
    // vector, edges 1 and 3 would be accepted as well.
    labels.categories.assign(4, 0);
    std::vector<int> accepted(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([f, t, &accepted] {
            const EdgeFilter copy = f;
            // Thread t writes elements t and t + 4 only, so no two threads touch the same int.
            for (uint32_t e = static_cast<uint32_t>(t); e < 8; e += 4) accepted[e] = copy(e) ? 1 : 0;
        });
    for (auto& th : threads) th.join();
    // Categories 0 and 3 pass, 4 and 255 do not, and edges 4 to 7, which have no label, are
    // accepted.
    EXPECT_EQ(accepted, (std::vector<int>{1, 0, 1, 0, 1, 1, 1, 1}));
}

}  // namespace
}  // namespace nubrix
