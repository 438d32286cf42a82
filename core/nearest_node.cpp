#include "core/nearest_node.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace nubrix {

namespace {

// A great circle is never shorter than its latitude difference along a meridian
// (6,371,000 m per radian); the slack keeps the bound below the computed
// distance whatever its rounding.
constexpr double kMetresPerDegreeBound = 6371000.0 * (1.0 - 1e-9) * (3.141592653589793 / 180.0);

struct Box {
    double min_lat = INF;
    double max_lat = -INF;
    double min_lon = INF;
    double max_lon = -INF;

    void add(const Coord& c) {
        min_lat = std::min(min_lat, c.lat);
        max_lat = std::max(max_lat, c.lat);
        min_lon = std::min(min_lon, c.lon);
        max_lon = std::max(max_lon, c.lon);
    }
    bool contains(const Coord& c) const {
        return c.lat >= min_lat && c.lat <= max_lat && c.lon >= min_lon && c.lon <= max_lon;
    }
};

// Visits the nearest-node search one coordinate at a time, so the plain search
// and the one that also takes the box share the loop.
template <typename Also>
NearestNode nearest_node_visiting(const ArrayGraph& graph, const Coord& place, Also&& also) {
    NearestNode best;
    const std::vector<Coord>& coords = graph.coords();
    const std::size_t n = std::min<std::size_t>(coords.size(), graph.node_count());
    for (std::size_t u = 0; u < n; ++u) {
        also(coords[u]);
        if (std::fabs(coords[u].lat - place.lat) * kMetresPerDegreeBound > best.distance_m) continue;
        const double d = haversine_m(place, coords[u]);
        if (d < best.distance_m) {
            best.distance_m = d;
            best.node = static_cast<uint32_t>(u);
        }
    }
    return best;
}

}  // namespace

NearestNode nearest_node(const ArrayGraph& graph, const Coord& place) {
    return nearest_node_visiting(graph, place, [](const Coord&) {});
}

PlaceAndNetwork place_and_network(const ArrayGraph& graph, const Coord& place) {
    Box box;
    PlaceAndNetwork out;
    out.nearest = nearest_node_visiting(graph, place, [&box](const Coord& c) {
        if (!std::isnan(c.lat) && !std::isnan(c.lon)) box.add(c);
    });
    out.swapped_inside_bounds = !box.contains(place) && box.contains(Coord{place.lon, place.lat});
    return out;
}

Coord polygon_box_centre(const Polygon& polygon) {
    if (polygon.vertices.empty()) return Coord{};
    Box box;
    for (const Coord& v : polygon.vertices) box.add(v);
    return Coord{(box.min_lat + box.max_lat) / 2, (box.min_lon + box.max_lon) / 2};
}

}  // namespace nubrix
