// Finding the first polygon of a list that contains a point, without testing
// every polygon.
//
// A uniform grid covers the union of the polygons' bounding boxes; each cell lists,
// in ascending polygon order, the polygons whose box overlaps it. A query tests the
// candidates of its cell in that order with point_in_polygon (core/geometry.h) and
// stops at the first hit, so the answer is exactly that of testing the whole list
// in order: a polygon is left out only where point_in_polygon cannot answer true.
//
// Why the boxes are safe: the even-odd test counts ring edges whose latitude span
// holds the point (one end above it, the other at or below) and whose crossing
// longitude lies east of it. A point outside a ring's latitude range meets no
// such edge; a point west of the ring meets an even number, all crossed (a closed
// ring changes side an even number of times); a point east of it crosses none.
// Only rounding of the crossing longitude can move it past the ring's extreme
// longitudes, by a few units in the last place, so the longitude range is widened
// by 1e-9 * (1 + largest |longitude|) degrees, far more than that error.
// Polygons with a non-finite vertex, or coordinates beyond 1e6 degrees, have no
// meaningful box: they are tested for every point, merged into the candidate order.
// Polygons of fewer than 3 vertices contain nothing and are never tested.
//
// Thread safety: immutable after construction; locate() may run on any number of
// threads at once. Memory: O(R + candidate entries); the grid is sized from the
// median box so that a cell holds a few polygons, and is capped at 2^22 cells and
// 2^24 entries.
#pragma once

#include <cstdint>
#include <vector>

#include "core/geometry.h"

namespace nubrix {

class RegionLocator {
public:
    // The polygons are referred to, not copied: they must outlive the locator and
    // stay unchanged. Throws only std::bad_alloc.
    explicit RegionLocator(const std::vector<const Polygon*>& polygons);

    // Position in the list of the first polygon that contains `p`, or -1.
    // No allocation.
    int32_t locate(const Coord& p) const;

private:
    struct Box {
        double min_lat, max_lat, min_lon, max_lon;
    };

    bool cell_of(const Coord& p, std::size_t& cell) const;
    bool test(uint32_t region, const Coord& p) const;

    std::vector<const Polygon*> polygons_;
    std::vector<Box> boxes_;                 // per polygon, longitude widened
    std::vector<uint32_t> always_;           // ascending: polygons tested for every point
    Box grid_{0.0, 0.0, 0.0, 0.0};           // union of the boxes
    double cell_lat_ = 1.0, cell_lon_ = 1.0; // cell size in degrees
    uint32_t rows_ = 0, cols_ = 0;           // 0 when no polygon has a box
    std::vector<uint32_t> cell_offsets_;     // rows_ * cols_ + 1 prefix sums into cell_regions_
    std::vector<uint32_t> cell_regions_;     // per cell, ascending polygon positions
};

}  // namespace nubrix
