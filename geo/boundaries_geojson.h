// Region boundaries from GeoJSON FeatureCollections, in particular the GeoJSON
// exports of the US Census TIGER/Line and cartographic boundary files.
//
// One RegionSpec per usable feature, in file order: its geometry is a "Polygon"
// (the exterior ring; holes are ignored) or a "MultiPolygon" (the exterior ring of
// its first polygon; further polygons, such as islands, are ignored), the ring has
// at least 3 positions, and the feature has "geometry" and "properties" members.
// region_id is the property named by region_id_property (a string as it is, any
// other non-null value as its compact JSON text: 6037 gives "6037"); label is the
// property named by label_property when that is a string. Positions [lon, lat]
// become Coord{lat, lon}; extra elements (altitude) are ignored and positions with
// fewer than two elements skipped; rings are kept as they come (closing position
// included, no winding or validity test). Features without a usable geometry
// (null, Point, LineString, a ring under 3 positions) are skipped, as is a document
// without a "features" array. Text after the first JSON value is ignored.
//
// Errors, all std::runtime_error naming the file: "Cannot open GeoJSON file: <path>"
// (also "... <path> is a directory"); malformed JSON "load_regions_geojson:
// <path>: <parser message>" (the parser's message gives line and column), and the
// same prefix with "arrays and objects nested more than 512 deep at line L,
// column C" for a document nested beyond core/json_input.h's bound; members of
// the wrong kind "load_regions_geojson: <path>: <member> must be <kind>, got
// <value>", the member written as features[3].geometry.coordinates[0][5][1]: a
// non-string geometry "type", a non-numeric coordinate (booleans and null
// included), an object where a ring or a position array is expected, scalar
// "coordinates". No partial list is returned. A path with a NUL character is
// refused (std::invalid_argument).
//
// Thread safety: pure; runs on the calling thread. Memory: the parsed document,
// about ten times the file size, lives for the call.
#pragma once

#include <string>
#include <vector>

#include "geo/regions.h"

namespace nubrix {

struct GeoJSONLoadConfig {
    std::string region_id_property = "GEOID";  // feature property that gives region_id
    std::string label_property = "NAMELSAD";    // feature property that gives label
};

std::vector<RegionSpec> load_regions_geojson(const std::string& path,
                                             const GeoJSONLoadConfig& config = GeoJSONLoadConfig());

// TIGER/Line layers: load_regions_geojson with the layer's property pair.
// Counties and places: GEOID / NAMELSAD (one function serves both).
std::vector<RegionSpec> load_tiger_counties(const std::string& path);
// States: STATEFP / NAME.
std::vector<RegionSpec> load_tiger_states(const std::string& path);
// Core-based statistical areas: CBSAFP / NAME.
std::vector<RegionSpec> load_tiger_cbsas(const std::string& path);
// Urban areas of the 2010 vintage: UACE10 / NAME10. The 2020 files name these
// UACE20 / NAME20: read those with load_regions_geojson and a config.
std::vector<RegionSpec> load_tiger_urban_areas(const std::string& path);

}  // namespace nubrix
