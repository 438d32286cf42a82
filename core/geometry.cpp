#include "core/geometry.h"

#include <cmath>
#include <cstddef>

namespace nubrix {

double haversine_m(const Coord& a, const Coord& b) {
    constexpr double k = 0.017453292519943295;  // pi / 180
    const double s1 = std::sin((b.lat - a.lat) * k * 0.5);
    const double s2 = std::sin((b.lon - a.lon) * k * 0.5);
    const double h = std::cos(a.lat * k) * std::cos(b.lat * k) * s2 * s2 + s1 * s1;
    return std::atan2(std::sqrt(h), std::sqrt(1 - h)) * 12742000.0;
}

bool point_in_polygon(const Coord& p, const Polygon& polygon) {
    const std::vector<Coord>& v = polygon.vertices;
    std::size_t m = v.size();
    if (m < 3) return false;
    if (v[m - 1].lat == v[0].lat && v[m - 1].lon == v[0].lon) --m;

    bool inside = false;
    for (std::size_t i = 0, j = m - 1; i < m; j = i++) {
        // An edge with both ends at one latitude fails this test, so the division
        // below never sees a zero denominator.
        if ((v[i].lat > p.lat) != (v[j].lat > p.lat)) {
            const double x = (v[j].lon - v[i].lon) * (p.lat - v[i].lat) / (v[j].lat - v[i].lat) + v[i].lon;
            if (p.lon < x) inside = !inside;
        }
    }
    return inside;
}

}  // namespace nubrix
