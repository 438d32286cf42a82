#include "core/nearest_node.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace nubrix {

namespace {

// A great circle is never shorter than its latitude difference along a meridian
// (6,371,000 m per radian); the slack keeps the bound below the computed
// distance whatever its rounding.
constexpr double kMetresPerDegreeBound = 6371000.0 * (1.0 - 1e-9) * (3.141592653589793 / 180.0);

// The latitudes and longitudes a set of places covers. Longitudes are taken on the
// circle: the range is the shortest arc that holds them all, the circle less its
// widest empty gap, so places on both sides of the antimeridian (Fiji at 179.9 and
// -179.9) cover 0.2 degrees around 180, not the 359.8 from -179.9 to 179.9. Where
// the widest gap is the one across 180 (places that do not straddle it, the usual
// case) the arc is [min_lon, max_lon]. One pass, no allocation: each whole degree
// keeps the least and greatest longitude in it, and the widest gap lies between
// occupied degrees (a gap inside one degree is never wider than the one around it).
class Box {
public:
    void add(const Coord& c) {
        min_lat_ = std::min(min_lat_, c.lat);
        max_lat_ = std::max(max_lat_, c.lat);
        if (!(std::fabs(c.lon) <= 180.0)) return;  // no place: never the range of a valid one
        const std::size_t d = degree(c.lon);
        low_[d] = std::min(low_[d], c.lon);
        high_[d] = std::max(high_[d], c.lon);
        arc_known_ = false;
    }

    bool contains(const Coord& c) const {
        if (!(c.lat >= min_lat_ && c.lat <= max_lat_)) return false;
        const Arc arc = longitudes();
        if (!arc.found) return false;
        return arc.west <= arc.east ? c.lon >= arc.west && c.lon <= arc.east : c.lon >= arc.west || c.lon <= arc.east;
    }

    // The middle of the latitudes and of the arc of longitudes, in [-180, 180].
    Coord centre() const {
        const Arc arc = longitudes();
        double lon = arc.west <= arc.east ? (arc.west + arc.east) / 2 : (arc.west + arc.east + 360.0) / 2;
        if (lon > 180.0) lon -= 360.0;
        return Coord{(min_lat_ + max_lat_) / 2, lon};
    }

private:
    struct Arc {
        bool found = false;
        double west = 0.0;  // the arc runs east from here ...
        double east = 0.0;  // ... to here, across 180 when east < west
    };
    static constexpr std::size_t kDegrees = 361;  // -180 .. 180, 180 alone in the last

    static std::size_t degree(double lon) { return static_cast<std::size_t>(std::floor(lon + 180.0)); }

    Arc longitudes() const {
        if (arc_known_) return arc_;
        Arc arc;
        // Occupied degrees in ascending order; the gap from each to the next, the
        // last one's to the first's across 180. Ties keep the gap across 180, so
        // the range is [min_lon, max_lon] unless another gap is strictly wider.
        std::size_t first = kDegrees;
        std::size_t last = kDegrees;
        double widest = -1.0;
        std::size_t gap_after = kDegrees;  // the occupied degree the widest gap follows
        for (std::size_t d = 0; d < kDegrees; ++d) {
            if (!(low_[d] <= high_[d])) continue;
            if (first == kDegrees) first = d;
            if (last != kDegrees && low_[d] - high_[last] > widest) {
                widest = low_[d] - high_[last];
                gap_after = last;
            }
            last = d;
        }
        if (first == kDegrees) {
            arc_ = arc;
            arc_known_ = true;
            return arc;
        }
        arc.found = true;
        const double across = low_[first] + 360.0 - high_[last];
        if (across >= widest) {
            arc.west = low_[first];
            arc.east = high_[last];
        } else {
            arc.east = high_[gap_after];
            std::size_t next = gap_after + 1;
            while (!(low_[next] <= high_[next])) ++next;
            arc.west = low_[next];
        }
        arc_ = arc;
        arc_known_ = true;
        return arc;
    }

    double min_lat_ = INF;
    double max_lat_ = -INF;
    std::array<double, kDegrees> low_ = filled(INF);
    std::array<double, kDegrees> high_ = filled(-INF);
    mutable Arc arc_;
    mutable bool arc_known_ = false;

    static std::array<double, kDegrees> filled(double value) {
        std::array<double, kDegrees> out{};
        out.fill(value);
        return out;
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
    return box.centre();
}

}  // namespace nubrix
