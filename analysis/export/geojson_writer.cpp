#include "analysis/export/geojson_writer.h"

#include <cmath>
#include <optional>

namespace nubrix {

nlohmann::json route_to_geojson(const ArrayGraph& graph, const std::vector<uint32_t>& path,
                                const FragilityResult* fragility) {
    nlohmann::json coordinates = nlohmann::json::array();
    for (uint32_t node : path) {
        const std::optional<Coord> c = graph.node_coordinate(node);
        if (c) coordinates.push_back(nlohmann::json::array({c->lon, c->lat}));
    }

    nlohmann::json properties = nlohmann::json::object();
    properties["path_length"] = static_cast<uint64_t>(path.size());
    if (fragility != nullptr && fragility->primary_distance < INF) {
        properties["primary_distance"] = fragility->primary_distance;
        if (const EdgeFragility* bottleneck = fragility->bottleneck()) {
            properties["bottleneck_source"] = static_cast<uint64_t>(bottleneck->source);
            properties["bottleneck_target"] = static_cast<uint64_t>(bottleneck->target);
            if (std::isfinite(bottleneck->fragility_ratio)) properties["bottleneck_ratio"] = bottleneck->fragility_ratio;
        }
    }

    nlohmann::json geometry = nlohmann::json::object();
    geometry["type"] = "LineString";
    geometry["coordinates"] = std::move(coordinates);

    nlohmann::json feature = nlohmann::json::object();
    feature["type"] = "Feature";
    feature["geometry"] = std::move(geometry);
    feature["properties"] = std::move(properties);
    return feature;
}

}  // namespace nubrix
