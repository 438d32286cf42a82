// Per-edge polylines of a graph, as prefix offsets into one array of points.
#pragma once

#include <cstdint>
#include <vector>

#include "core/coord.h"

namespace nubrix {

// Edge e's polyline is points[offsets[e]] .. points[offsets[e+1] - 1], edges in the
// CSR order of the graph the geometry belongs to. `offsets` is empty when no
// geometry is stored; otherwise it has one entry per edge plus one, starts at 0,
// never decreases and ends at points.size().
struct EdgeGeometry {
    std::vector<uint32_t> offsets;
    std::vector<Coord> points;

    uint32_t edge_count() const { return offsets.empty() ? 0u : static_cast<uint32_t>(offsets.size() - 1); }
    bool empty() const { return offsets.size() <= 1; }
};

}  // namespace nubrix
