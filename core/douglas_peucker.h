// Douglas-Peucker thinning of polylines and of per-edge geometry.
#pragma once

#include <vector>

#include "core/coord.h"
#include "core/edge_geometry.h"
#include "core/graph.h"

namespace nubrix {

// Keeps the first and last point and every point that lies more than
// `tolerance` degrees (planar, lat and lon as the two axes) from the chord of the
// stretch it splits, in the original order. Polylines of at most two points come
// back unchanged. Iterative (explicit stack), so long polylines cannot exhaust
// the call stack; O(k log k) typical, O(k^2) worst case for k points.
std::vector<Coord> douglas_peucker(Span<Coord> points, double tolerance);

// Thins every edge's polyline with douglas_peucker and returns the new geometry,
// with the same number of edges. A tolerance <= 0, or a geometry without edges,
// gives an exact copy. A NaN tolerance, or offsets that do not describe the
// points (not starting at 0, decreasing, or past the end), throw
// std::invalid_argument.
EdgeGeometry simplify_edge_geometry(const EdgeGeometry& geometry, double tolerance);

}  // namespace nubrix
