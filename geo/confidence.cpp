#include "geo/confidence.h"

#include <string>
#include <utility>

namespace nubrix {

namespace {

// True for the OSM highway classes ranked 0 to 3 in the library's road rank table
// (motorway, trunk, primary, secondary and their links): the well-surveyed roads.
// Kept here as a plain list until that table is shared.
bool is_major_road(const std::string& highway) {
    static const char* const kMajor[] = {"motorway",     "motorway_link", "trunk",
                                         "trunk_link",   "primary",       "primary_link",
                                         "secondary",    "secondary_link"};
    for (const char* c : kMajor)
        if (highway == c) return true;
    return false;
}

bool present(const std::vector<std::string>& column, std::size_t i) {
    return i < column.size() && !column[i].empty();
}

}  // namespace

EdgeConfidence estimate_osm_confidence(const ArrayGraph& graph, const EdgeMetadata& metadata) {
    const std::size_t m = graph.edge_count();
    const std::vector<std::string>& highway = metadata.column("highway");
    const std::vector<std::string>& name = metadata.column("name");
    const std::vector<std::string>& surface = metadata.column("surface");
    const std::vector<std::string>& lanes = metadata.column("lanes");
    const std::vector<std::string>& maxspeed = metadata.column("maxspeed");

    EdgeConfidence result;
    result.scores.assign(m, 0.2);
    for (std::size_t i = 0; i < m; ++i) {
        double x = (present(highway, i) && is_major_road(highway[i])) ? 0.45 : 0.2;
        if (present(name, i)) x += 0.2;
        if (present(surface, i)) x += 0.15;
        if (present(lanes, i)) x += 0.1;
        if (present(maxspeed, i)) x += 0.1;
        result.scores[i] = x > 1.0 ? 1.0 : (x < 0.0 ? 0.0 : x);
    }
    return result;
}

EdgeConfidence confidence_from_array(std::vector<double> values) {
    EdgeConfidence result;
    result.scores = std::move(values);
    return result;
}

}  // namespace nubrix
