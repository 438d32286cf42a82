/*
 * Builds the fixed table of car speeds as a new map on each call, so a caller may change its copy
 * without affecting later calls.
 */
#include "loaders/speed_profile.h"

namespace nubrix {

std::unordered_map<std::string, double> SpeedProfile::car() {
    return {
        {"motorway", 110.0},  {"motorway_link", 60.0},  {"trunk", 90.0},
        {"trunk_link", 50.0}, {"primary", 70.0},        {"primary_link", 45.0},
        {"secondary", 60.0},  {"secondary_link", 40.0}, {"tertiary", 50.0},
        {"tertiary_link", 35.0}, {"residential", 30.0}, {"unclassified", 40.0},
        {"service", 20.0},    {"living_street", 10.0},
    };
}

}  // namespace nubrix
