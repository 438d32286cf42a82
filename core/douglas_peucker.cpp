#include "core/douglas_peucker.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace nubrix {

namespace {

// Planar distance in degrees from q to the segment a-b (to a when they coincide).
double segment_distance(const Coord& q, const Coord& a, const Coord& b) {
    const double dlat = b.lat - a.lat;
    const double dlon = b.lon - a.lon;
    const double len2 = dlat * dlat + dlon * dlon;
    Coord foot = a;
    if (len2 > 0) {
        double t = ((q.lon - a.lon) * dlon + (q.lat - a.lat) * dlat) / len2;
        if (t < 0.0) t = 0.0;
        if (t > 1.0) t = 1.0;
        foot = Coord{a.lat + t * dlat, a.lon + t * dlon};
    }
    const double y = q.lat - foot.lat;
    const double x = q.lon - foot.lon;
    return std::sqrt(y * y + x * x);
}

// Work buffers reused across the polylines of one geometry.
struct Workspace {
    std::vector<uint8_t> keep;
    std::vector<std::pair<std::size_t, std::size_t>> stack;
};

// Appends the thinned polyline to `out`.
void thin_into(Span<Coord> points, double tolerance, Workspace& ws, std::vector<Coord>& out) {
    const std::size_t count = points.size();
    if (count <= 2) {
        out.insert(out.end(), points.begin(), points.end());
        return;
    }
    ws.keep.assign(count, 0);
    ws.keep[0] = 1;
    ws.keep[count - 1] = 1;
    ws.stack.clear();
    ws.stack.emplace_back(0, count - 1);
    while (!ws.stack.empty()) {
        const auto [a, b] = ws.stack.back();
        ws.stack.pop_back();
        double max_dist = 0.0;
        std::size_t index = a;
        for (std::size_t i = a + 1; i < b; ++i) {
            const double d = segment_distance(points[i], points[a], points[b]);
            if (d > max_dist) {  // strictly greater: the first of equal maxima wins
                max_dist = d;
                index = i;
            }
        }
        if (tolerance < max_dist) {
            ws.keep[index] = 1;
            ws.stack.emplace_back(a, index);
            ws.stack.emplace_back(index, b);
        }
    }
    for (std::size_t i = 0; i < count; ++i)
        if (ws.keep[i]) out.push_back(points[i]);
}

}  // namespace

std::vector<Coord> douglas_peucker(Span<Coord> points, double tolerance) {
    Workspace ws;
    std::vector<Coord> out;
    thin_into(points, tolerance, ws, out);
    return out;
}

EdgeGeometry simplify_edge_geometry(const EdgeGeometry& geometry, double tolerance) {
    // NaN would compare false against every distance and silently cut every
    // polyline down to its two ends.
    if (std::isnan(tolerance))
        throw std::invalid_argument("simplify_edge_geometry: tolerance must not be NaN");
    const std::vector<uint32_t>& offsets = geometry.offsets;
    if (offsets.size() < 2 || tolerance <= 0) return geometry;

    // Producers keep these invariants; checking them costs one pass and turns a
    // broken geometry into an error instead of reads past the points.
    if (offsets[0] != 0)
        throw std::invalid_argument("simplify_edge_geometry: offsets[0] must be 0");
    for (std::size_t e = 1; e < offsets.size(); ++e)
        if (offsets[e] < offsets[e - 1])
            throw std::invalid_argument("simplify_edge_geometry: offsets must not decrease (edge " +
                                        std::to_string(e - 1) + ")");
    if (offsets.back() > geometry.points.size())
        throw std::invalid_argument("simplify_edge_geometry: last offset " +
                                    std::to_string(offsets.back()) + " exceeds the " +
                                    std::to_string(geometry.points.size()) + " points");

    EdgeGeometry out;
    out.offsets.reserve(offsets.size());
    out.offsets.push_back(0);
    Workspace ws;
    for (std::size_t e = 0; e + 1 < offsets.size(); ++e) {
        const Span<Coord> line{geometry.points.data() + offsets[e],
                               static_cast<std::size_t>(offsets[e + 1] - offsets[e])};
        thin_into(line, tolerance, ws, out.points);
        out.offsets.push_back(static_cast<uint32_t>(out.points.size()));
    }
    return out;
}

}  // namespace nubrix
