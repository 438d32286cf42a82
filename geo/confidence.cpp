#include "geo/confidence.h"

#include <string>
#include <utility>

#include "core/edge_categories.h"

namespace nubrix {

namespace {

// The well-surveyed roads: OSM highway classes of rank 3 or better (motorway,
// trunk, primary, secondary and their links).
bool is_major_road(const RankMap& ranks, const std::string& highway) {
    const auto it = ranks.find(highway);
    return it != ranks.end() && it->second <= 3;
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
    const RankMap ranks = osm_road_ranks();
    result.scores.assign(m, 0.2);
    for (std::size_t i = 0; i < m; ++i) {
        double x = (present(highway, i) && is_major_road(ranks, highway[i])) ? 0.45 : 0.2;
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
