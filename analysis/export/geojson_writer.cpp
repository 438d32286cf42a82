#include "analysis/export/geojson_writer.h"

#include <cmath>
#include <optional>
#include <utility>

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

nlohmann::json location_fragility_to_geojson(const LocationFragilityResult& result, const Coord& center) {
    nlohmann::json properties = nlohmann::json::object();
    properties["type"] = "center";
    properties["isolation_risk"] = result.isolation_risk;
    properties["baseline_isolation_risk"] = result.baseline_isolation_risk;
    properties["auc_normalized"] = result.auc_normalized;
    properties["directional_coverage"] = result.directional_coverage;
    properties["directional_asymmetry"] = result.directional_asymmetry;
    properties["reachable_nodes"] = static_cast<uint64_t>(result.reachable_nodes);
    properties["sp_edges_total"] = static_cast<uint64_t>(result.sp_edges_total);
    properties["sp_edges_removed"] = static_cast<uint64_t>(result.sp_edges_removed);

    nlohmann::json geometry = nlohmann::json::object();
    geometry["type"] = "Point";
    geometry["coordinates"] = nlohmann::json::array({center.lon, center.lat});

    nlohmann::json feature = nlohmann::json::object();
    feature["type"] = "Feature";
    feature["geometry"] = std::move(geometry);
    feature["properties"] = std::move(properties);

    nlohmann::json collection = nlohmann::json::object();
    collection["type"] = "FeatureCollection";
    collection["features"] = nlohmann::json::array({std::move(feature)});
    return collection;
}

}  // namespace nubrix
