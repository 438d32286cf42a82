#include "geo/boundaries_geojson.h"

#include <fstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/file_path.h"

namespace nubrix {

namespace {

using json = nlohmann::json;

// One GeoJSON linear ring as (lat, lon) vertices. Entries that are neither arrays
// nor objects, or have fewer than two elements, are skipped; a non-numeric
// coordinate or an object of two or more members throws nlohmann's type error.
std::vector<Coord> parse_geojson_ring(const json& ring) {
    std::vector<Coord> out;
    out.reserve(ring.size());
    for (const json& position : ring) {
        if (!position.is_array() && !position.is_object()) continue;
        if (position.size() < 2) continue;
        const double lon = position.at(0).get<double>();
        const double lat = position.at(1).get<double>();
        out.push_back(Coord{lat, lon});
    }
    return out;
}

// The exterior ring of a Polygon, or of the first polygon of a MultiPolygon; an
// empty ring when the coordinates hold none; false for any other geometry.
bool exterior_ring(const std::string& type, const json& geometry, std::vector<Coord>& ring) {
    const auto coordinates = geometry.find("coordinates");
    if (coordinates == geometry.end()) return false;
    if (type == "Polygon") {
        if (!coordinates->empty()) ring = parse_geojson_ring(coordinates->at(0));
        return true;
    }
    if (type == "MultiPolygon") {
        if (coordinates->empty()) return true;
        const json& first = coordinates->at(0);
        if (!first.empty()) ring = parse_geojson_ring(first.at(0));
        return true;
    }
    return false;
}

std::vector<RegionSpec> parse_geojson_regions(const json& document, const GeoJSONLoadConfig& config) {
    std::vector<RegionSpec> regions;
    if (!document.is_object()) return regions;
    const auto features = document.find("features");
    if (features == document.end() || !features->is_array()) return regions;
    for (const json& feature : *features) {
        if (!feature.is_object() || !feature.contains("geometry") || !feature.contains("properties")) continue;
        const json& geometry = feature["geometry"];
        if (!geometry.is_object()) continue;
        const auto type_member = geometry.find("type");
        const std::string type = type_member == geometry.end() ? std::string() : type_member->get<std::string>();

        const json& properties = feature["properties"];
        RegionSpec region;
        if (properties.is_object()) {
            const auto id = properties.find(config.region_id_property);
            if (id != properties.end() && !id->is_null())
                region.region_id = id->is_string() ? id->get<std::string>() : id->dump();
            const auto label = properties.find(config.label_property);
            if (label != properties.end() && label->is_string()) region.label = label->get<std::string>();
        }
        if (!exterior_ring(type, geometry, region.boundary.vertices)) continue;
        if (region.boundary.vertices.size() < 3) continue;
        regions.push_back(std::move(region));
    }
    return regions;
}

}  // namespace

std::vector<RegionSpec> load_regions_geojson(const std::string& path, const GeoJSONLoadConfig& config) {
    require_plain_path(path, "load_regions_geojson");
    std::ifstream in(path);
    if (!in) throw std::runtime_error("Cannot open GeoJSON file: " + path);
    try {
        json document;
        in >> document;  // one value; whatever follows it is not read
        return parse_geojson_regions(document, config);
    } catch (const json::exception& e) {
        throw std::invalid_argument("load_regions_geojson: " + path + ": " + e.what());
    }
}

std::vector<RegionSpec> load_tiger_counties(const std::string& path) {
    return load_regions_geojson(path, GeoJSONLoadConfig{"GEOID", "NAMELSAD"});
}

std::vector<RegionSpec> load_tiger_states(const std::string& path) {
    return load_regions_geojson(path, GeoJSONLoadConfig{"STATEFP", "NAME"});
}

std::vector<RegionSpec> load_tiger_cbsas(const std::string& path) {
    return load_regions_geojson(path, GeoJSONLoadConfig{"CBSAFP", "NAME"});
}

std::vector<RegionSpec> load_tiger_urban_areas(const std::string& path) {
    return load_regions_geojson(path, GeoJSONLoadConfig{"UACE10", "NAME10"});
}

}  // namespace nubrix
