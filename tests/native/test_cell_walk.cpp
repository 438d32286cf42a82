// The cell walk's invariants on segments Python cannot easily aim: pieces in the
// grid only, contiguous and in order, covering exactly the part inside; corners
// stepped diagonally; slivers joined; and the exposure kernel's input checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "geo/cell_walk.h"
#include "geo/line_exposure.h"
#include "geo/raster_grid.h"

namespace nubrix {
namespace {

// Collects what walk_segment emits into a vector, so a test can check the cells, their order and
// the t ranges of a segment. Hand-picked segments are compared with exact cells, and random ones
// with an independent clip against the grid's box. The exposure tests then run line_exposure over
// grids whose memory stays in a local vector. They first check one accepted input and its refused
// variants, then relations that must hold between the results for random lines.
struct Piece {
    int64_t row, col;
    double t0, t1;
};

// Points are given as {col, row}, while the pieces come back as row, col. The callback appends as
// it is called, so the vector keeps the walk's own order.
std::vector<Piece> walk(GridPoint p, GridPoint q, int64_t rows, int64_t cols) {
    std::vector<Piece> out;
    walk_segment(p, q, rows, cols, [&](int64_t r, int64_t c, double a, double b) { out.push_back({r, c, a, b}); });
    return out;
}

TEST(CellWalk, ThroughCornersOnlyTheDiagonalCells) {
    const auto pieces = walk({1.0, 1.0}, {4.0, 4.0}, 6, 6);
    ASSERT_EQ(pieces.size(), 3u);
    for (int64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pieces[static_cast<std::size_t>(i)].row, 1 + i);
        EXPECT_EQ(pieces[static_cast<std::size_t>(i)].col, 1 + i);
    }
    // backwards: the cell each piece moves into, not the one it leaves
    const auto back = walk({4.0, 4.0}, {1.0, 1.0}, 6, 6);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].row, 3);
    EXPECT_EQ(back[2].col, 1);
}

TEST(CellWalk, ASliverNearACornerJoinsItsNeighbour) {
    // misses the corner (2, 2) by 1e-12 of a cell: no piece in (1, 2) or (2, 1)
    const auto pieces = walk({1.0, 1.0}, {3.0, 3.0 + 2e-12}, 4, 4);
    // Row 2 is crossed at about t = 0.5 - 5e-13 and column 2 at 0.5, so without joining a piece
    // about 5e-13 long would stand between these two.
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].row, 1);
    EXPECT_EQ(pieces[1].row, 2);
    EXPECT_EQ(pieces[1].col, 2);
    // Compared exactly: the joined sliver must go to a neighbour whole, leaving neither a gap nor
    // an overlap.
    EXPECT_EQ(pieces[0].t1, pieces[1].t0);
    EXPECT_EQ(pieces.front().t0, 0.0);
    // The end lies 2e-12 past row boundary 3, so this last sliver must be joined as well and the
    // final piece still reach 1.0.
    EXPECT_EQ(pieces.back().t1, 1.0);
}

TEST(CellWalk, BoundariesBelongToTheirHigherSide) {
    const auto row_boundary = walk({0.5, 2.0}, {2.5, 2.0}, 4, 4);
    // Columns 0, 1 and 2, cut at 1.0 and 2.0. The segment runs along the boundary between rows 1
    // and 2 and is given to row 2.
    ASSERT_EQ(row_boundary.size(), 3u);
    EXPECT_EQ(row_boundary[0].row, 2);
    EXPECT_TRUE(walk({0.5, 4.0}, {2.5, 4.0}, 4, 4).empty());  // the bottom border is outside
    EXPECT_EQ(walk({0.5, 0.0}, {2.5, 0.0}, 4, 4).size(), 3u);  // the top border inside
    EXPECT_TRUE(walk({1.5, 1.5}, {1.5, 1.5}, 4, 4).empty());   // no length, no piece
}

TEST(CellWalk, StartCellFollowsTheCrossingsWhereTheCoordinateRounds) {
    // At t = crossing(k) the boundary k is crossed, but p0 + t * d rounds to the wrong side
    // of k: the start cell must come from the crossings (as every later step does).
    struct Case {
        double p0, d;
        int64_t k;
        int64_t cell;
    };
    // Falling past boundary k enters cell k - 1, rising past it enters cell k: the first case
    // falls past 2 into cell 1, the third rises past 5 into cell 5.
    for (const Case& c : {Case{5.959336620293742, -18.020771756530568, 2, 1},
                          Case{2.91556216386713, -2.6789036383197455, 1, 0},
                          Case{1.0423772934956277, 20.08418445209983, 5, 5},
                          Case{0.13666403542378358, 11.450585586117112, 1, 1}}) {
        const double t = detail::crossing(c.p0, c.d, c.k);
        const double at = c.p0 + t * c.d;
        const double naive = c.d > 0 ? std::floor(at) : std::ceil(at) - 1.0;
        // Keeps the case meaningful: if the rounded position gave the right cell too, the check
        // below could not tell the two methods apart.
        ASSERT_NE(naive, static_cast<double>(c.cell)) << "the case no longer rounds across the boundary";
        EXPECT_EQ(detail::cell_after(c.p0, c.d, t, 10), c.cell) << c.p0;
    }
}

TEST(CellWalk, RandomSegmentsCoverTheirInsidePartInOrderAndStayInTheGrid) {
    std::mt19937_64 rng(3);
    // Reaches well beyond the 17 by 31 grid on both sides, so segments may miss it, cross it or
    // end inside it.
    std::uniform_real_distribution<double> coord(-20.0, 60.0);
    const int64_t rows = 17, cols = 31;
    for (int i = 0; i < 20000; ++i) {
        GridPoint p{coord(rng), coord(rng)};
        GridPoint q{coord(rng), coord(rng)};
        if (i % 5 == 0) {  // corners and boundaries
            p = {std::round(p.col), std::round(p.row)};
            q = {std::round(q.col), std::round(q.row)};
        }
        // Done after the rounding, so when both apply the segment runs exactly along a row
        // boundary. It can also collapse to a point.
        if (i % 7 == 0) q.row = p.row;  // horizontal
        const auto pieces = walk(p, q, rows, cols);
        // Must skip the clip below, which would report a covered length of 1 for a point inside
        // the grid.
        if (p.col == q.col && p.row == q.row) {
            EXPECT_TRUE(pieces.empty());
            continue;
        }
        double covered = 0.0;
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            const Piece& piece = pieces[k];
            ASSERT_GE(piece.row, 0);
            ASSERT_LT(piece.row, rows);
            ASSERT_GE(piece.col, 0);
            ASSERT_LT(piece.col, cols);
            ASSERT_LT(piece.t0, piece.t1);
            if (k > 0) {
                ASSERT_EQ(pieces[k - 1].t1, piece.t0);
                // A step through a corner changes row and column by one each, hence 2 and not 1.
                ASSERT_LE(std::llabs(pieces[k - 1].row - piece.row) + std::llabs(pieces[k - 1].col - piece.col), 2);
            }
            // the piece's midpoint lies in its cell
            const double mid = (piece.t0 + piece.t1) / 2;
            const double c = p.col + mid * (q.col - p.col);
            const double r = p.row + mid * (q.row - p.row);
            EXPECT_NEAR(c, static_cast<double>(piece.col) + 0.5, 0.5 + 1e-9);
            EXPECT_NEAR(r, static_cast<double>(piece.row) + 0.5, 0.5 + 1e-9);
            covered += piece.t1 - piece.t0;
        }
        // the part inside the grid's box, by clipping the segment the plain way
        double lo = 0.0, hi = 1.0;
        for (const auto& [a, b, n] : {std::tuple<double, double, double>{p.col, q.col, double(cols)},
                                      std::tuple<double, double, double>{p.row, q.row, double(rows)}}) {
            if (a == b) {
                // A segment parallel to this axis is inside for its whole length or not at all.
                // The test is half-open like the cells, and a negative hi makes the expected
                // length 0 whatever the other axis gives.
                if (!(a >= 0 && a < n)) hi = -1.0;
                continue;
            }
            const double t0 = (0 - a) / (b - a), t1 = (n - a) / (b - a);
            // For columns -10 to 30 of 31, t0 = 0.25 and t1 = 1.025. If the rows do not cut it
            // further, lo = 0.25 and hi = 1, so 0.75 must be covered.
            lo = std::max(lo, std::min(t0, t1));
            hi = std::min(hi, std::max(t0, t1));
        }
        EXPECT_NEAR(covered, std::max(0.0, hi - lo), 1e-9) << i;
    }
}

// The grid points into values without copying, so the vector must outlive it and must not be
// resized.
RasterGrid grid_of(const std::vector<double>& values, int64_t rows, int64_t cols) {
    RasterGrid grid;
    grid.values = reinterpret_cast<const unsigned char*>(values.data());
    grid.value_type = RasterValueType::FLOAT64;
    grid.bands = 1;
    grid.rows = rows;
    grid.cols = cols;
    grid.row_stride = static_cast<int64_t>(sizeof(double)) * cols;
    grid.col_stride = sizeof(double);
    // x equals the column and y equals minus the row, so y = -0.5 is the middle of row 0.
    grid.transform = {1.0, 0.0, 0.0, 0.0, -1.0, 0.0};
    grid.nodata = {std::nan("")};
    return grid;
}

TEST(LineExposure, RefusesRotationAndBadOffsetsBeforeAnyWork) {
    const std::vector<double> values(4, 1.0);
    RasterGrid grid = grid_of(values, 2, 2);
    LineSet lines;
    lines.x = {0.5, 1.5};
    lines.y = {-0.5, -0.5};
    lines.part_offsets = {0, 2};
    lines.line_offsets = {0, 1};
    // Shows that the unchanged input is accepted, so each refusal below comes from the single
    // change before it. The line runs from column 0.5 to 1.5, one unit long over cells of value 1.
    const LineExposure ok = line_exposure(grid, lines, {}, "t");
    EXPECT_EQ(ok.max[0], 1.0);
    EXPECT_DOUBLE_EQ(ok.covered_m[0], 1.0);
    grid.transform[1] = 0.5;
    EXPECT_THROW(line_exposure(grid, lines, {}, "t"), std::invalid_argument);
    grid.transform[1] = 0.0;
    // Claims a third point where only two exist.
    lines.part_offsets = {0, 3};
    EXPECT_THROW(line_exposure(grid, lines, {}, "t"), std::invalid_argument);
    lines.part_offsets = {0, 2};
    lines.x[1] = std::nan("");
    EXPECT_THROW(line_exposure(grid, lines, {}, "t"), std::invalid_argument);
}

TEST(LineExposure, RandomLinesOverFlippedViewsReadOnlyTheirCells) {
    // Rasters of 1 to 9 rows and columns in buffers of exactly their size, rows and bands read
    // backwards through negative strides; lines from far outside, through corners and along
    // borders. The sanitizer build flags any read past a buffer; here the answers must hold
    // together as well.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    for (int round = 0; round < 300; ++round) {
        const int64_t bands = 1 + static_cast<int64_t>(rng() % 3);
        const int64_t rows = 1 + static_cast<int64_t>(rng() % 9);
        const int64_t cols = 1 + static_cast<int64_t>(rng() % 9);
        const bool flip_rows = rng() % 2 == 0;
        const bool flip_bands = rng() % 2 == 0;
        std::vector<float> values(static_cast<std::size_t>(bands * rows * cols));
        // About a tenth of the cells hold no value. The rest lie between -1 and 2, on both sides
        // of the two thresholds.
        for (float& v : values) v = u(rng) < 0.1 ? std::nanf("") : static_cast<float>(u(rng) * 3 - 1);
        RasterGrid grid;
        grid.value_type = RasterValueType::FLOAT32;
        grid.bands = bands;
        grid.rows = rows;
        grid.cols = cols;
        grid.col_stride = 4;
        grid.row_stride = (flip_rows ? -4 : 4) * cols;
        grid.band_stride = (flip_bands ? -4 : 4) * cols * rows;
        // With a negative stride the view must start at the row or band stored last. For 2 bands
        // of 3 rows and 5 columns, both flipped, that is 40 + 60 = 100 bytes in, the last row of
        // the buffer.
        grid.values = reinterpret_cast<const unsigned char*>(values.data()) + (flip_rows ? 4 * cols * (rows - 1) : 0) +
                      (flip_bands ? 4 * cols * rows * (bands - 1) : 0);
        const double a = 0.5 + u(rng), e = -(0.5 + u(rng));
        grid.transform = {a, 0.0, -3.0, 0.0, e, 2.0};
        grid.nodata.assign(static_cast<std::size_t>(bands), std::nan(""));
        LineSet lines;
        for (int i = 0; i < 200; ++i) {
            const int points = 1 + static_cast<int>(rng() % 5);
            for (int j = 0; j < points; ++j) {
                double c = u(rng) * static_cast<double>(cols + 4) - 2, r = u(rng) * static_cast<double>(rows + 4) - 2;
                if (rng() % 4 == 0) {
                    c = std::round(c);
                    r = std::round(r);
                }
                // Now and then a column up to 5e14 cells away, to strain the arithmetic on far
                // coordinates.
                if (rng() % 50 == 0) c = (u(rng) - 0.5) * 1e15;
                lines.x.push_back(-3.0 + c * a);
                lines.y.push_back(2.0 + r * e);
            }
            lines.part_offsets.push_back(static_cast<int64_t>(lines.x.size()));
            // part_offsets has one entry more than there are parts, so its size less one closes a
            // line of exactly one part.
            lines.line_offsets.push_back(static_cast<int64_t>(lines.part_offsets.size()) - 1);
        }
        LineExposureConfig config;
        config.thresholds = {0.0, 1.0};
        const LineExposure out = line_exposure(grid, lines, config, "t");
        for (std::size_t i = 0; i < out.covered_m.size(); ++i) {
            const double length = out.length_m[i / static_cast<std::size_t>(bands)];
            ASSERT_GE(out.covered_m[i], 0.0);
            // The relative slack serves the very long lines, the absolute one those of zero or
            // tiny length.
            ASSERT_LE(out.covered_m[i], length * (1 + 1e-12) + 1e-9);
            // Without a value the maximum is NaN, and comparisons with NaN would fail.
            if (!std::isnan(out.max[i])) {
                ASSERT_LE(out.min[i], out.mean[i] + 1e-9);
                ASSERT_LE(out.mean[i], out.max[i] + 1e-9);
            }
        }
    }
}

}  // namespace
}  // namespace nubrix
