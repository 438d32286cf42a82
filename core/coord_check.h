// The one check of a coordinate that comes from outside.
//
// A latitude of 200 or a NaN longitude would not fail anywhere later: point in
// polygon, haversine and the sector of a sample all compute something from it, so
// an impossible place gives a plausible wrong answer instead of an error. Every
// place where coordinates enter the library (graph arrays, the centres and
// polygons of a call, the lines of a loader) checks them here. Coord itself stays
// a plain pair: rings and offsets computed near a pole or the antimeridian may
// leave the ranges, and they never come from a caller.
#pragma once

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/coord.h"
#include "core/number_parse.h"

namespace nubrix {

// In [-90, 90]; false for NaN and the infinities. Written as |lat| <= 90, which
// is false for NaN too, so that a loop over many coordinates vectorizes (a
// check of New York's 264,346 nodes takes a quarter of a millisecond).
inline bool valid_latitude(double lat) { return std::fabs(lat) <= 90.0; }
// In [-180, 180]; false for NaN and the infinities.
inline bool valid_longitude(double lon) { return std::fabs(lon) <= 180.0; }
inline bool valid_coord(const Coord& c) { return valid_latitude(c.lat) & valid_longitude(c.lon); }

// std::invalid_argument "<operation>: <where> = <value> is not a latitude (must
// be in [-90, 90])" when `lat` is outside that range, NaN or infinite.
inline void require_latitude(const char* operation, const std::string& where, double lat) {
    if (!valid_latitude(lat))
        throw std::invalid_argument(std::string(operation) + ": " + where + " = " + format_shortest(lat) +
                                    " is not a latitude (must be in [-90, 90])");
}

// The same for a longitude, in [-180, 180].
inline void require_longitude(const char* operation, const std::string& where, double lon) {
    if (!valid_longitude(lon))
        throw std::invalid_argument(std::string(operation) + ": " + where + " = " + format_shortest(lon) +
                                    " is not a longitude (must be in [-180, 180])");
}

// Both, named "<what>.lat" and "<what>.lon".
inline void require_coord(const char* operation, const std::string& what, const Coord& c) {
    require_latitude(operation, what + ".lat", c.lat);
    require_longitude(operation, what + ".lon", c.lon);
}

// Every coordinate of a list, named "<name>[i]" ("coords[3]", or
// "boundary.vertices[3]" for a ring); the list is first checked as a whole, and
// the name is built only for the first bad coordinate.
template <typename Coords>
void require_coords(const char* operation, const std::string& name, const Coords& coords) {
    bool ok = true;
    for (const Coord& c : coords) ok &= valid_coord(c);
    if (ok) return;
    for (std::size_t i = 0; i < coords.size(); ++i)
        if (!valid_coord(coords[i])) require_coord(operation, name + "[" + std::to_string(i) + "]", coords[i]);
}

}  // namespace nubrix
