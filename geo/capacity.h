// Per-edge road capacity in passenger-car equivalents per hour (PCE/hour),
// estimated from the "highway" and "lanes" tags of an OSM road graph.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "geo/edge_metadata.h"

namespace nubrix {

// The capacity model: a per-lane capacity and an assumed lane count per highway
// class. Both tables are plain data so that studies can replace or sweep them.
struct CapacityConfig {
    std::unordered_map<std::string, double> per_lane_capacity;
    std::unordered_map<std::string, double> default_lanes;
    // Capacity of an edge whose class is not in per_lane_capacity.
    double fallback_capacity = 600.0;

    // Highway Capacity Manual style values for the 14 OSM road classes, from
    // motorway (2200 PCE/h/lane, 2 lanes) down to living_street (300, 1 lane).
    static CapacityConfig hcm();
};

// One capacity per entry of the "highway" column (so empty without that column):
//   class not in per_lane_capacity       -> fallback_capacity
//   usable "lanes" value L (0 < L < 100) -> L * per-lane capacity
//   else class in default_lanes          -> default lanes * per-lane capacity
//   else                                 -> per-lane capacity (one lane)
// A lanes value is read as the number at its start ("2;3" reads 2, "2.5" reads
// 2.5), independently of the process locale; anything else counts as absent.
std::vector<double> estimate_capacity(const EdgeMetadata& metadata, const CapacityConfig& config);

}  // namespace nubrix
