// GeoJSON text for routes and location results, for map tools.
//
// Documents are nlohmann-json values whose objects keep their keys in byte
// order; dump() writes them compactly, non-finite numbers as null. Positions are
// [lon, lat], the reverse of Coord's field order.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/location/location_fragility.h"
#include "analysis/route_fragility/fragility_result.h"
#include "core/coord.h"
#include "core/graph.h"

namespace nubrix {

// A LineString Feature through the coordinates of `path`'s nodes; nodes without a
// coordinate are skipped, while properties.path_length counts every node. With a
// `fragility` result of finite primary distance, the properties also carry
// primary_distance and, when it has entries, the bottleneck edge
// (bottleneck_source, bottleneck_target, and bottleneck_ratio when finite).
// `path` and `fragility` are independent: nothing ties the path to the result's
// own route. Node ids of `path` are not checked against the graph.
nlohmann::json route_to_geojson(const ArrayGraph& graph, const std::vector<uint32_t>& path,
                                const FragilityResult* fragility = nullptr);

// A FeatureCollection holding one Point Feature at `center` (the argument, not a
// node of the graph) whose properties are the result's summary: "type" "center",
// isolation_risk, baseline_isolation_risk, auc_normalized, directional_coverage
// and directional_asymmetry as doubles (null when not finite), reachable_nodes,
// sp_edges_total and sp_edges_removed as unsigned integers. The curve, the
// per-sector values, the removal sequence and the subgraph sizes are not written.
nlohmann::json location_fragility_to_geojson(const LocationFragilityResult& result, const Coord& center);

}  // namespace nubrix
