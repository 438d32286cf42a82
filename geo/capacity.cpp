#include "geo/capacity.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/number_parse.h"

namespace nubrix {

namespace {

// The lane count of a "lanes" value, or 0 when it has none: the number at the
// start of the value (as the C library's strtod reads it, but in any locale),
// used only strictly between 0 and 100. OSM values such as "2;3" or "2 (peak 3)"
// thus read as their first number.
double lane_count(const std::string& value) {
    if (value.empty()) return 0.0;
    double lanes = 0.0;
    try {
        lanes = parse_double(value);
    } catch (const std::invalid_argument&) {
        return 0.0;
    } catch (const std::out_of_range&) {
        return 0.0;
    }
    return (lanes > 0.0 && lanes < 100.0) ? lanes : 0.0;  // NaN fails both tests
}

}  // namespace

CapacityConfig CapacityConfig::hcm() {
    CapacityConfig c;
    c.per_lane_capacity = {
        {"motorway", 2200.0},  {"motorway_link", 1800.0},  {"trunk", 2000.0},
        {"trunk_link", 1600.0}, {"primary", 1700.0},       {"primary_link", 1400.0},
        {"secondary", 1400.0}, {"secondary_link", 1200.0}, {"tertiary", 1100.0},
        {"tertiary_link", 1000.0}, {"residential", 800.0}, {"unclassified", 800.0},
        {"service", 400.0},    {"living_street", 300.0},
    };
    c.default_lanes = {
        {"motorway", 2.0},  {"motorway_link", 1.0},  {"trunk", 2.0},
        {"trunk_link", 1.0}, {"primary", 2.0},       {"primary_link", 1.0},
        {"secondary", 1.0}, {"secondary_link", 1.0}, {"tertiary", 1.0},
        {"tertiary_link", 1.0}, {"residential", 1.0}, {"unclassified", 1.0},
        {"service", 1.0},   {"living_street", 1.0},
    };
    c.fallback_capacity = 600.0;
    return c;
}

std::vector<double> estimate_capacity(const EdgeMetadata& metadata, const CapacityConfig& config) {
    const std::size_t highway = metadata.key_index("highway");
    if (highway == EdgeMetadata::npos) return {};
    const std::size_t lanes = metadata.key_index("lanes");
    const std::size_t keys = metadata.keys.size();

    // Capacity depends on an edge's tags alone, so it is worked out once per
    // distinct combination of tags (the metadata's rows), not once per edge.
    const std::size_t row_count = keys == 0 ? 0 : metadata.rows.size() / keys;
    std::vector<double> row_capacity(row_count);
    for (std::size_t r = 0; r < row_count; ++r) {
        const std::string& cls = metadata.values[highway][metadata.rows[r * keys + highway]];
        const auto per_lane = config.per_lane_capacity.find(cls);
        if (per_lane == config.per_lane_capacity.end()) {
            row_capacity[r] = config.fallback_capacity;
            continue;
        }
        const double c = per_lane->second;
        const double tagged =
            lanes == EdgeMetadata::npos ? 0.0 : lane_count(metadata.values[lanes][metadata.rows[r * keys + lanes]]);
        if (tagged > 0.0) {
            row_capacity[r] = tagged * c;
        } else if (const auto assumed = config.default_lanes.find(cls); assumed != config.default_lanes.end()) {
            row_capacity[r] = assumed->second * c;
        } else {
            row_capacity[r] = c;
        }
    }

    std::vector<double> capacity(metadata.edge_count());
    for (std::size_t e = 0; e < capacity.size(); ++e) capacity[e] = row_capacity[metadata.edge_row[e]];
    return capacity;
}

}  // namespace nubrix
