// The node nearest to a place, and how a place that no node is near relates to
// the network: the warning an analysis centred on (or bounded by) a place gives
// when it finds no node there names the distance and the likely mistake.
#pragma once

#include <cstdint>

#include "core/coord.h"
#include "core/geometry.h"
#include "core/graph.h"

namespace nubrix {

struct NearestNode {
    uint32_t node = INVALID_NODE;  // INVALID_NODE when no node has a coordinate
    double distance_m = INF;       // great-circle distance (haversine_m)
};

// The node with a coordinate nearest to `place`; the first of equals (a strictly
// smaller distance wins). Nodes with a NaN coordinate are never nearest. One
// pass, no allocation: a node whose latitude difference alone puts it farther
// than the best so far is passed over without the trigonometry.
NearestNode nearest_node(const ArrayGraph& graph, const Coord& place);

// A place and the network: the nearest node, and whether the place lies outside
// the box of the node coordinates while the place read the other way round,
// (lon, lat) as (lat, lon), lies inside it: the sign of coordinates given in
// GeoJSON and shapely order. The box's longitudes are the shortest arc holding
// every node's, so a network on both sides of the antimeridian spans a few
// degrees around 180, not the whole globe. One pass over the coordinates, no
// allocation; a graph without coordinates gives no node and false.
struct PlaceAndNetwork {
    NearestNode nearest;
    bool swapped_inside_bounds = false;
};
PlaceAndNetwork place_and_network(const ArrayGraph& graph, const Coord& place);

// The centre of the box of a polygon's vertices: where a report says the polygon
// is. Longitudes on the circle, as for place_and_network: the rings of a place
// split at the antimeridian (as GeoJSON splits them) centre near 180, not near 0.
// (0, 0) for a polygon without vertices.
Coord polygon_box_centre(const Polygon& polygon);

}  // namespace nubrix
