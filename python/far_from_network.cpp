// The warning for places far from the network.
#include "python/far_from_network.h"

#include <cmath>
#include <string>

#include "core/nearest_node.h"
#include "core/number_parse.h"
#include "core/subgraph.h"

namespace nubrix::python {

namespace {

// Null until register_far_from_network_warning has run. PyErr_WarnEx takes a null category as
// RuntimeWarning, so registration must come before the first check for the warning to carry its
// own class.
PyObject* g_far_from_network_warning = nullptr;  // owned by the module once registered

// Rounds to whole metres, halves away from zero: 1234.5 gives "1235". The finite test comes first
// because llround has no defined result for infinity or NaN; a NaN therefore also reads "inf".
std::string metres(double m) {
    if (!std::isfinite(m)) return "inf";
    return std::to_string(std::llround(m));
}

std::string lat_lon(const Coord& c) { return "(" + format_fixed6(c.lat) + ", " + format_fixed6(c.lon) + ")"; }

// "; the nearest node is <d> m <from>" and, where it applies, the swap hint.
std::string nearest_and_swap(const PlaceAndNetwork& report, const std::string& from) {
    std::string text = "; the nearest node is " + metres(report.nearest.distance_m) + " m " + from;
    if (report.swapped_inside_bounds)
        text += ". Swapping latitude and longitude would put it inside the network's bounds: are the coordinates "
                "given as (lon, lat)? Places here are (lat, lon)";
    return text;
}

// PyErr_WarnEx returns nonzero when a warning filter turns the warning into an exception. That
// exception is then already pending, and error_already_set carries it through the C++ frames.
// Stack level 1 attributes the warning to the Python line that made the call.
void warn(const std::string& message) {
    if (PyErr_WarnEx(g_far_from_network_warning, message.c_str(), 1) != 0) throw py::error_already_set();
}

bool has_located_nodes(const ArrayGraph& graph) { return graph.node_count() > 0 && graph.has_coordinates(); }

}  // namespace

void register_far_from_network_warning(py::module_& m) {
    PyObject* type = PyErr_NewExceptionWithDoc(
        "_nubrix.FarFromNetworkWarning",
        "Warned when an analysis centred on a place, or bounded by one, finds no node of the graph there "
        "(its result then describes an empty place). The message names the distance to the nearest node and "
        "says so when latitude and longitude look swapped.",
        PyExc_UserWarning, nullptr);
    if (type == nullptr) throw py::error_already_set();
    // The steal takes over the one reference the creation returned and the module adds its own, so
    // after this statement the module's reference is what keeps the class alive.
    m.add_object("FarFromNetworkWarning", py::reinterpret_steal<py::object>(type));
    g_far_from_network_warning = type;  // the module keeps it alive
}

void warn_if_no_node_near(const char* operation, const char* what, const ArrayGraph& graph, const Coord& centre,
                          double radius_m) {
    if (!has_located_nodes(graph)) return;
    const PlaceAndNetwork report = place_and_network(graph, centre);
    // The nearest node settles it: if that one is beyond the radius, so are all others. A node
    // exactly at radius_m counts as within.
    if (report.nearest.node != INVALID_NODE && report.nearest.distance_m <= radius_m) return;
    warn(std::string(operation) + ": no node of the graph lies within " + metres(radius_m) + " m of " + what + " " +
         lat_lon(centre) + nearest_and_swap(report, "away"));
}

void warn_no_node_inside(const char* operation, const char* what, const ArrayGraph& graph,
                         const std::vector<const Polygon*>& polygons) {
    if (!has_located_nodes(graph)) return;
    // The vertices of every polygon that can hold a node (a ring of fewer than 3
    // vertices holds none and is no place), for their common box.
    Polygon all;
    // The joined rings are no meaningful outline; they serve only to get one box, so the jumps
    // between rings do not matter.
    for (const Polygon* p : polygons)
        if (p->vertices.size() >= 3) all.vertices.insert(all.vertices.end(), p->vertices.begin(), p->vertices.end());
    if (all.vertices.empty()) return;
    const Coord centre = polygon_box_centre(all);
    warn(std::string(operation) + ": no node of the graph lies inside " + what +
         nearest_and_swap(place_and_network(graph, centre), "from the centre of its box " + lat_lon(centre)));
}

void warn_if_no_node_inside(const char* operation, const char* what, const ArrayGraph& graph,
                            const std::vector<const Polygon*>& polygons) {
    if (!has_located_nodes(graph)) return;
    // One polygon with a node is enough to stay quiet. An empty list falls through, and
    // warn_no_node_inside then returns without warning.
    for (const Polygon* p : polygons)
        if (!nodes_in_polygon(graph, *p).empty()) return;
    warn_no_node_inside(operation, what, graph, polygons);
}

void warn_if_no_node_in_box(const char* operation, const char* what, const ArrayGraph& graph, double min_lat,
                            double max_lat, double min_lon, double max_lon) {
    if (!has_located_nodes(graph)) return;
    for (const Coord& c : graph.coords())
        if (c.lat >= min_lat && c.lat <= max_lat && c.lon >= min_lon && c.lon <= max_lon) return;
    // Four corners, even when some coincide, pass the three-vertex test in warn_no_node_inside, so
    // a box of no height still warns. The pointer to this local is used only during the call.
    Polygon box;
    box.vertices = {{min_lat, min_lon}, {min_lat, max_lon}, {max_lat, max_lon}, {max_lat, min_lon}};
    warn_no_node_inside(operation, what, graph, {&box});
}

void warn_if_no_node_inside(const char* operation, const char* what, const ArrayGraph& graph, const Polygon& polygon) {
    warn_if_no_node_inside(operation, what, graph, std::vector<const Polygon*>{&polygon});
}

}  // namespace nubrix::python
