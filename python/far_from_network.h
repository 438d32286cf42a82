// FarFromNetworkWarning: an analysis centred on a place, or bounded by one, that
// finds no node of the graph there returns what it always returned (zeros, an
// empty curve), which reads like a safe place. The call then warns, naming the
// distance to the nearest node and, where latitude and longitude look swapped
// (the order GeoJSON and shapely use), saying so.
//
// Each check runs after the native call, with the interpreter lock held, and
// only when the result shows that no node was found: one pass over the node
// coordinates then, nothing otherwise. Graphs without coordinates never warn.
// Tiled analyses warn once, when no tile found a node, never per tile: empty
// tiles are normal there.
#pragma once

#include "python/binding.h"

#include <cstdint>
#include <vector>

#include "core/geometry.h"
#include "core/graph.h"

namespace nubrix::python {

// Registers the class FarFromNetworkWarning (a UserWarning) in the module.
void register_far_from_network_warning(py::module_& m);

// Warns when no node lies within `radius_m` of `centre`: "<operation>: no node of
// the graph lies within <radius> m of <what> (lat, lon); the nearest node is <d>
// m away[. Swapping ...]". Raises what the warning filters make of it (an error
// filter turns it into an exception).
void warn_if_no_node_near(const char* operation, const char* what, const ArrayGraph& graph, const Coord& centre,
                          double radius_m);

// Warns when no node lies inside any of `polygons` (never when none has 3
// vertices: a ring of fewer holds no node by definition and is no place):
// "<operation>: no node of the graph lies inside <what>; the nearest node is <d>
// m from the centre of its box (lat, lon)[. Swapping ...]".
void warn_if_no_node_inside(const char* operation, const char* what, const ArrayGraph& graph,
                            const std::vector<const Polygon*>& polygons);

// The same for the box of latitudes min_lat..max_lat and longitudes
// min_lon..max_lon, bounds included (a box of no height holds the nodes on it).
void warn_if_no_node_in_box(const char* operation, const char* what, const ArrayGraph& graph, double min_lat,
                            double max_lat, double min_lon, double max_lon);

// The same for one polygon.
void warn_if_no_node_inside(const char* operation, const char* what, const ArrayGraph& graph, const Polygon& polygon);

// The warning for a place already known to hold no node (the native call found
// none in it): "<operation>: no node of the graph lies inside <what>; ...".
void warn_no_node_inside(const char* operation, const char* what, const ArrayGraph& graph,
                         const std::vector<const Polygon*>& polygons);

}  // namespace nubrix::python
