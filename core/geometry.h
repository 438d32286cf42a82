// Small geographic helpers shared by the analyses: polygons, great-circle
// distance and point-in-polygon. Coordinates are (lat, lon) in degrees.
#pragma once

#include <vector>

#include "core/coord.h"

namespace nubrix {

// A ring of vertices, closed implicitly from the last vertex back to the first.
// Repeating the first vertex at the end is allowed and changes nothing.
struct Polygon {
    std::vector<Coord> vertices;
};

// Great-circle distance in metres by the haversine formula on a sphere of
// diameter 12,742,000 m. The evaluation order is fixed so that results are
// reproducible to the last bit.
double haversine_m(const Coord& a, const Coord& b);

// Even-odd ray casting with latitude as the crossing coordinate. Rings of fewer
// than three distinct vertices contain nothing; a point exactly on the boundary
// lands on whichever side the comparisons give. No allocation, one pass.
bool point_in_polygon(const Coord& p, const Polygon& polygon);

}  // namespace nubrix
