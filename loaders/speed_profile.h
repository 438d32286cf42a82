// Speed profiles: which OSM highway classes are roads, and how fast they are driven.
#pragma once

#include <string>
#include <unordered_map>

namespace nubrix {

// A speed profile maps the value of a way's "highway" tag to its free-flow speed
// in km/h; ways of other classes are not roads for that profile.
struct SpeedProfile {
    // The 14 classes driven by car, motorway (110 km/h) down to living_street (10).
    static std::unordered_map<std::string, double> car();
};

}  // namespace nubrix
