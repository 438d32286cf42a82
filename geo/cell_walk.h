// The exact walk of a straight segment through the cells of a grid: every cell the
// segment passes through with positive length, in order, with the part of the
// segment inside it.
//
// This is the voxel traversal of Amanatides and Woo (1987): from the cell where the
// segment enters the grid, step to the neighbouring cell across whichever boundary,
// column or row, the segment meets next, until it leaves the grid or ends. No step
// size and no sampling: each piece reaches exactly from one boundary crossing to the
// next. Two choices make the walk reproducible to the last bit by an independent
// implementation (the tests split segments at every boundary with NumPy):
//
// * The segment from grid point p to q is p + t (q - p), t in [0, 1], and it meets
//   column boundary k at t = (k - p.col) / (q.col - p.col), row boundary j at
//   t = (j - p.row) / (q.row - p.row): one correctly rounded subtraction and
//   division, never an increment added up step by step (which drifts). A boundary
//   met at the same t in both axes is a corner: the walk steps diagonally and the
//   two cells beside the corner get nothing.
// * A segment through a corner of cells given in world coordinates misses it by a
//   rounding error (1e-11 of a cell for a lat/lon raster), leaving a sliver of a
//   piece in a cell it only touches. A piece whose length in grid units (cells) is
//   at most kSliverCells counts for no cell: its part of the segment joins the
//   piece before it, or the piece after it when it is the segment's first.
//
// The cell of a piece is counted, not computed from coordinates: the walk starts in
// the cell the segment enters (the last boundary crossed at or before the entry, in
// the direction of travel, so a segment starting on a boundary starts in the cell
// it moves into) and moves one row or column per crossing. A segment lying on a
// boundary belongs to the cell on the boundary's higher side (cells are half-open).
//
// Header-only: the visitor is inlined into the kernel's loop. No allocation.
// Preconditions: p and q finite; rows and cols positive.
// Cost: O(1 + cells visited), one division per boundary crossed.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace nubrix {

// Pieces at most this long, in cells, are slivers (see above). A segment passing
// through a corner computed from world coordinates misses it by about
// ulp(x) / cell size: 4e-11 cells on a 40 m lat/lon raster, 2e-9 on a 1 m one.
inline constexpr double kSliverCells = 1e-7;

struct GridPoint {
    double col = 0.0;
    double row = 0.0;
};

namespace detail {

// The crossing of boundary k by the axis p0 + t * d (d != 0).
inline double crossing(double p0, double d, int64_t k) { return (static_cast<double>(k) - p0) / d; }

// Along one axis, the cell of the piece that starts at t: for d > 0 the last
// boundary k with crossing(k) <= t, for d < 0 the cell below the last boundary
// crossed (crossing(c + 1) <= t < crossing(c)); the plain floor for d == 0. The
// caller knows the answer lies in [0, n): t lies inside the grid's crossings.
inline int64_t cell_after(double p0, double d, double t, int64_t n) {
    const double last = static_cast<double>(n - 1);
    const auto clamp = [last](double v) { return static_cast<int64_t>(std::fmin(std::fmax(v, 0.0), last)); };
    if (d == 0.0) return clamp(std::floor(p0));
    // At the segment's start the crossings' signs decide alone, and a quotient's sign is
    // exact: crossing(k) <= 0 just when k <= p0 (moving up) or k >= p0 (moving down).
    if (t == 0.0) return clamp(d > 0.0 ? std::floor(p0) : std::ceil(p0) - 1.0);
    if (d > 0.0) {
        int64_t k = clamp(std::floor(p0 + t * d));
        while (k + 1 < n && crossing(p0, d, k + 1) <= t) ++k;
        while (k > 0 && crossing(p0, d, k) > t) --k;
        return k;
    }
    int64_t c = clamp(std::ceil(p0 + t * d) - 1.0);
    while (c > 0 && crossing(p0, d, c) <= t) --c;
    while (c + 1 < n && crossing(p0, d, c + 1) > t) ++c;
    return c;
}

// Narrows [lo, hi] to the parameters at which the axis from p0 to p1 (d = p1 - p0)
// lies in [0, n]; empty (lo > hi) when it never does. A segment along the axis
// (d == 0) lies in the grid when 0 <= p0 < n (half-open: the far border belongs to
// no cell).
inline void inside_interval(double p0, double p1, double d, int64_t n, double& lo, double& hi) {
    // Both ends within [0, n] (the usual road inside the raster): rounding is monotone,
    // so crossing(0) <= 0 and crossing(n) >= 1 exactly as computed, and [lo, hi] stays.
    const double size = static_cast<double>(n);
    if (d != 0.0 && p0 >= 0.0 && p0 <= size && p1 >= 0.0 && p1 <= size) return;
    if (d > 0.0) {
        lo = std::max(lo, crossing(p0, d, 0));
        hi = std::min(hi, crossing(p0, d, n));
    } else if (d < 0.0) {
        lo = std::max(lo, crossing(p0, d, n));
        hi = std::min(hi, crossing(p0, d, 0));
    } else if (!(p0 >= 0.0 && p0 < static_cast<double>(n))) {
        lo = 1.0;
        hi = 0.0;
    }
}

}  // namespace detail

// Calls visit(row, col, t0, t1) for each piece [t0, t1] of the segment from p to q
// that lies in a cell of the rows x cols grid, in order along the segment, slivers
// joined to their neighbours as described above. 0 <= row < rows and
// 0 <= col < cols always hold. Returns whether any piece was visited.
template <typename Visit>
bool walk_segment(const GridPoint& p, const GridPoint& q, int64_t rows, int64_t cols, Visit&& visit) {
    const double dc = q.col - p.col;
    const double dr = q.row - p.row;
    double lo = 0.0;
    double hi = 1.0;
    detail::inside_interval(p.col, q.col, dc, cols, lo, hi);
    detail::inside_interval(p.row, q.row, dr, rows, lo, hi);
    if (!(lo < hi)) return false;
    // Grid length of the whole segment: a piece [a, b] is (b - a) * span cells long.
    const double span = std::sqrt(dc * dc + dr * dr);
    const double sliver = span > 0.0 ? kSliverCells / span : std::numeric_limits<double>::infinity();
    if (!(hi - lo > sliver)) return false;

    int64_t col = detail::cell_after(p.col, dc, lo, cols);
    int64_t row = detail::cell_after(p.row, dr, lo, rows);
    const int64_t step_col = dc > 0.0 ? 1 : -1;
    const int64_t step_row = dr > 0.0 ? 1 : -1;
    constexpr double kNever = std::numeric_limits<double>::infinity();
    // The next boundary in each axis: the cell's far side in the direction of travel.
    const auto next_col = [&] { return dc == 0.0 ? kNever : detail::crossing(p.col, dc, dc > 0.0 ? col + 1 : col); };
    const auto next_row = [&] { return dr == 0.0 ? kNever : detail::crossing(p.row, dr, dr > 0.0 ? row + 1 : row); };
    double t_col = next_col();
    double t_row = next_row();

    // The piece found last is held back until the next one shows whether slivers
    // follow it (they join it) ; slivers before the first piece join that piece.
    bool open = false;
    int64_t open_row = 0;
    int64_t open_col = 0;
    double open_from = lo;
    double open_to = lo;
    double t = lo;
    for (;;) {
        const double t_next = std::min(std::min(t_col, t_row), hi);
        if (t_next - t > sliver) {
            if (open) visit(open_row, open_col, open_from, open_to);
            open_from = open ? t : open_from;
            open_row = row;
            open_col = col;
            open = true;
        }
        if (open) open_to = t_next;
        if (t_next >= hi) break;
        if (t_col == t_next) {
            col += step_col;
            t_col = next_col();
        }
        if (t_row == t_next) {
            row += step_row;
            t_row = next_row();
        }
        t = t_next;
    }
    if (open) visit(open_row, open_col, open_from, open_to);
    return open;
}

}  // namespace nubrix
