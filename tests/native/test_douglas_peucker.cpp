// Douglas-Peucker thinning: the EdgeGeometry class reaches Python only through
// the simplification pipeline, so the thinning is checked here.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/douglas_peucker.h"
#include "core/random.h"

namespace nubrix {
namespace {

// Checks douglas_peucker against a table of hand-worked polylines and against a recursive
// reference on random walks, then checks simplify_edge_geometry, which thins many polylines held
// in one shared point array. Results are compared exactly, because thinning picks input points and
// computes no new ones. A span made here holds just the vector's pointer and size, so the vector
// must outlive the call that reads it.
Span<Coord> span_of(const std::vector<Coord>& v) { return Span<Coord>{v.data(), v.size()}; }

// The sizes are compared first because the loop indexes b by a's length. There is no tolerance: a
// point moved by rounding counts as different.
bool same_points(const std::vector<Coord>& a, const std::vector<Coord>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].lat != b[i].lat || a[i].lon != b[i].lon) return false;
    return true;
}

// Planar distance from q to segment a-b, written independently of the library.
double brute_segment_distance(Coord q, Coord a, Coord b) {
    // Longitude is x and latitude is y, in plain degrees with no scaling by latitude.
    const double vx = b.lon - a.lon, vy = b.lat - a.lat;
    const double wx = q.lon - a.lon, wy = q.lat - a.lat;
    const double len2 = vx * vx + vy * vy;
    // t is where q projects onto a-b, 0 at a and 1 at b. If a and b coincide, as in a closed ring,
    // t stays 0 and the result is the distance to a instead of a division by zero.
    double t = len2 > 0 ? (wx * vx + wy * vy) / len2 : 0.0;
    // The clamp makes this a segment distance. In the "clamped past end" case q has lon 3 and the
    // segment ends at lon 1, so t = 3 becomes 1 and the distance is 2, not 0.
    t = std::fmax(0.0, std::fmin(1.0, t));
    return std::hypot(wx - t * vx, wy - t * vy);
}

// Recursive textbook version, for comparison with the iterative one.
void reference_dp(const std::vector<Coord>& p, std::size_t a, std::size_t b, double tol,
                  std::vector<bool>& keep) {
    // The tolerance must not be negative. Between neighbours the loop finds nothing, best stays 0,
    // and tol < best being false is what ends the recursion.
    double best = 0.0;
    std::size_t index = a;
    for (std::size_t i = a + 1; i < b; ++i) {
        const double d = brute_segment_distance(p[i], p[a], p[b]);
        // The strict comparison keeps the first of several equally distant points, which decides
        // where the line is split.
        if (d > best) {
            best = d;
            index = i;
        }
    }
    // The split point ends one half and starts the other. This function marks interior points
    // only; the caller marks the two ends.
    if (tol < best) {
        keep[index] = true;
        reference_dp(p, a, index, tol, keep);
        reference_dp(p, index, b, tol, keep);
    }
}

// The name appears in failure messages and, after cleaning, in the test's own name, so two cases
// must still differ once spaces have become underscores.
struct DpCase {
    const char* name;
    std::vector<Coord> points;
    double tolerance;
    std::vector<Coord> expected;
};

class DouglasPeuckerCases : public ::testing::TestWithParam<DpCase> {};

TEST_P(DouglasPeuckerCases, KeepsExpectedPoints) {
    const DpCase& c = GetParam();
    const std::vector<Coord> got = douglas_peucker(span_of(c.points), c.tolerance);
    EXPECT_TRUE(same_points(got, c.expected)) << c.name << ": got " << got.size() << " points, expected "
                                              << c.expected.size();
}

// In "zigzag thinned" the farthest point from the chord (0,0)-(0,4) is (2,3), at distance 2.
// Against the new chord (0,0)-(2,3), point (0,2) lies about 1.11 away and is kept too. Only then
// is (0.01,1) measured against (0,0)-(0,2), where its distance of 0.01 is within 0.1 and it is
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, DouglasPeuckerCases,
    ::testing::Values(
        DpCase{"empty", {}, 0.1, {}},
        DpCase{"single", {{1, 2}}, 0.1, {{1, 2}}},
        DpCase{"two points", {{0, 0}, {5, 5}}, 100.0, {{0, 0}, {5, 5}}},
        DpCase{"collinear", {{0, 0}, {0.5, 0.5}, {1, 1}}, 1e-9, {{0, 0}, {1, 1}}},
        DpCase{"right angle kept", {{0, 0}, {0, 1}, {1, 1}}, 0.5, {{0, 0}, {0, 1}, {1, 1}}},
        // The corner lies sqrt(0.5) ~ 0.7071 from the chord.
        DpCase{"right angle dropped", {{0, 0}, {0, 1}, {1, 1}}, 0.8, {{0, 0}, {1, 1}}},
        // Distance exactly equal to the tolerance is not "greater": dropped.
        DpCase{"tie with tolerance", {{0, 0}, {1, 1}, {0, 2}}, 1.0, {{0, 0}, {0, 2}}},
        // Beyond the segment's end the distance is to the nearer end, not the line.
        DpCase{"clamped past end", {{0, 0}, {0, 3}, {0, 1}}, 1.5, {{0, 0}, {0, 3}, {0, 1}}},
        DpCase{"closed ring", {{0, 0}, {0, 1}, {1, 1}, {0, 0}}, 0.8, {{0, 0}, {1, 1}, {0, 0}}},
        // Two points at equal greatest distance: splitting at the first one drops the
        // second (splitting at the second would drop the first).
        DpCase{"first of equal maxima", {{0, 0}, {1, 1}, {1, 2}, {0, 3}}, 0.5, {{0, 0}, {1, 1}, {0, 3}}},
        DpCase{"zigzag thinned", {{0, 0}, {0.01, 1}, {0, 2}, {2, 3}, {0, 4}}, 0.1,
               {{0, 0}, {0, 2}, {2, 3}, {0, 4}}}),
    [](const ::testing::TestParamInfo<DpCase>& info) {
        // GoogleTest accepts only letters, digits and underscores here, so "two points" becomes
        // "two_points".
        std::string s = info.param.name;
        for (char& ch : s)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return s;
    });

TEST(DouglasPeucker, MatchesRecursiveReferenceOnRandomPolylines) {
    Rng rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        // Gives 3 to 62 points, so there is at least one interior point to judge.
        const std::size_t k = 3 + bounded(rng, 60);
        std::vector<Coord> p(k);
        double lat = 0, lon = 0;
        for (auto& c : p) {
            lat += uniform_real(rng, -1, 1);
            lon += uniform_real(rng, -1, 1);
            c = Coord{lat, lon};
        }
        const double tol = uniform_real(rng, 0.01, 2.0);
        std::vector<bool> keep(k, false);
        // reference_dp never marks the ends, so they are set before it runs.
        keep[0] = keep[k - 1] = true;
        reference_dp(p, 0, k - 1, tol, keep);
        std::vector<Coord> expected;
        for (std::size_t i = 0; i < k; ++i)
            if (keep[i]) expected.push_back(p[i]);
        EXPECT_TRUE(same_points(douglas_peucker(span_of(p), tol), expected)) << "trial " << trial;
    }
}

// Line i owns the points from offsets[i] up to, but not including, offsets[i + 1], so there is one
// offset more than lines. An empty line repeats the previous offset.
EdgeGeometry make_geometry(const std::vector<std::vector<Coord>>& lines) {
    EdgeGeometry g;
    g.offsets.push_back(0);
    for (const auto& line : lines) {
        g.points.insert(g.points.end(), line.begin(), line.end());
        g.offsets.push_back(static_cast<uint32_t>(g.points.size()));
    }
    return g;
}

TEST(SimplifyEdgeGeometry, ThinsEachEdgeOnItsOwn) {
    const std::vector<Coord> zig{{0, 0}, {0.01, 1}, {0, 2}, {2, 3}, {0, 4}};
    const std::vector<Coord> straight{{0, 0}, {0, 1}, {0, 2}};
    const std::vector<Coord> pair{{3, 3}, {4, 4}};
    const std::vector<Coord> lone{{9, 9}};
    const EdgeGeometry g = make_geometry({zig, straight, {}, pair, lone});
    const EdgeGeometry out = simplify_edge_geometry(g, 0.1);

    ASSERT_EQ(out.edge_count(), 5u);
    // The edges keep 4, 2, 0, 2 and 1 points; the running sums give these offsets, and the empty
    // third edge shows as the repeated 6.
    EXPECT_EQ(out.offsets, (std::vector<uint32_t>{0, 4, 6, 6, 8, 9}));
    std::vector<Coord> expected{{0, 0}, {0, 2}, {2, 3}, {0, 4}, {0, 0}, {0, 2}, {3, 3}, {4, 4}, {9, 9}};
    EXPECT_TRUE(same_points(out.points, expected));
}

TEST(SimplifyEdgeGeometry, NonPositiveToleranceAndEmptyGeometryAreCopies) {
    // The middle point lies on the chord, so thinning with tolerance 0 would drop it. Its survival
    // shows that such tolerances skip thinning altogether.
    const EdgeGeometry g = make_geometry({{{0, 0}, {0.5, 0.5}, {1, 1}}});
    for (double tol : {0.0, -1.0, -std::numeric_limits<double>::infinity()}) {
        const EdgeGeometry out = simplify_edge_geometry(g, tol);
        EXPECT_EQ(out.offsets, g.offsets) << tol;
        EXPECT_TRUE(same_points(out.points, g.points)) << tol;
    }
    const EdgeGeometry none = simplify_edge_geometry(EdgeGeometry{}, 1.0);
    EXPECT_TRUE(none.offsets.empty());
    EXPECT_TRUE(none.points.empty());
    // No offsets at all and a single 0 both mean zero edges; each form comes back as it was given.
    EdgeGeometry just_zero;
    just_zero.offsets = {0};
    EXPECT_EQ(simplify_edge_geometry(just_zero, 1.0).offsets, std::vector<uint32_t>{0});
}

TEST(SimplifyEdgeGeometry, InfiniteToleranceKeepsOnlyEnds) {
    const EdgeGeometry g = make_geometry({{{0, 0}, {5, 5}, {0, 10}, {3, 3}}});
    const EdgeGeometry out = simplify_edge_geometry(g, std::numeric_limits<double>::infinity());
    EXPECT_TRUE(same_points(out.points, {{0, 0}, {3, 3}}));
}

TEST(SimplifyEdgeGeometry, RejectsNanToleranceAndBrokenOffsets) {
    const EdgeGeometry g = make_geometry({{{0, 0}, {5, 5}, {0, 10}}});
    // NaN compares false with everything, so a test such as tol <= 0 does not catch it.
    EXPECT_THROW(simplify_edge_geometry(g, std::nan("")), std::invalid_argument);

    EdgeGeometry past_end = g;
    // The geometry has 3 points, so an end of 4 would read one past them.
    past_end.offsets.back() = 4;
    EXPECT_THROW(simplify_edge_geometry(past_end, 0.1), std::invalid_argument);
    EdgeGeometry decreasing = make_geometry({{{0, 0}, {1, 1}}, {{2, 2}}});
    // Each offset is within the 3 points, but the second edge would run from 3 back to 2.
    decreasing.offsets = {0, 3, 2};
    EXPECT_THROW(simplify_edge_geometry(decreasing, 0.1), std::invalid_argument);
    EdgeGeometry bad_start = g;
    bad_start.offsets.front() = 1;
    EXPECT_THROW(simplify_edge_geometry(bad_start, 0.1), std::invalid_argument);
}

}  // namespace
}  // namespace nubrix
