/*
 * Reads a GeoJSON file and turns its polygon features into RegionSpec values. The loader checks
 * the path, parses the whole document, then walks the features; each one passes through a chain of
 * tests that either skips it or hands its geometry on to be converted into vertices. Member names
 * are built up along the way, so that a failure deep in a ring can say where it happened. Skipping
 * moves on to the next feature, while a failure throws and drops the regions gathered so far.
 */
#include "geo/boundaries_geojson.h"

#include <fstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/file_path.h"
#include "core/json_input.h"

namespace nubrix {

namespace {

using json = nlohmann::json;

// Names the member being read in the words of the message ("features[3].geometry
// .coordinates[0][5][1]") and fails with the file's path.
struct GeoJsonReader {
    // A reference, not a copy: the string must outlive the reader, as the loader's own argument
    // does.
    const std::string& path;

    [[noreturn]] void fail(const std::string& member, const char* must, const json& value) const {
        throw std::runtime_error("load_regions_geojson: " + path + ": " + member + " must be " + must + ", got " +
                                 json_excerpt(value));
    }
    // Element `index` (present) of `value`, which must be an array.
    const json& element(const json& value, std::size_t index, const std::string& member) const {
        // Callers test empty() first, which is false for a scalar, so coordinates such as 5 get
        // this far and fail here, while null counts as empty and does not.
        if (!value.is_array()) fail(member, "an array", value);
        return value[index];
    }
};

std::string indexed(const std::string& member, std::size_t index) {
    return member + "[" + std::to_string(index) + "]";
}

// One GeoJSON linear ring as (lat, lon) vertices. Entries that are neither arrays
// nor objects, or have fewer than two elements, are skipped; a non-numeric
// coordinate or an object of two or more members ends the load.
std::vector<Coord> parse_geojson_ring(const json& ring, const std::string& member, const GeoJsonReader& read) {
    std::vector<Coord> out;
    if (ring.is_object()) read.fail(member, "an array of positions", ring);
    if (!ring.is_array()) return out;  // a scalar: one element that is no position
    out.reserve(ring.size());
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const json& position = ring[i];
        if (!position.is_array() && !position.is_object()) continue;
        // This runs before the array test below, so an object with fewer than two members is
        // skipped rather than reported.
        if (position.size() < 2) continue;
        const std::string where = indexed(member, i);
        if (!position.is_array()) read.fail(where, "an array [lon, lat]", position);
        double lon_lat[2];
        // Only the first two elements are checked, so a third one of any kind passes unread.
        for (std::size_t k = 0; k < 2; ++k) {
            if (!position[k].is_number()) read.fail(indexed(where, k), "a number", position[k]);
            lon_lat[k] = position[k].get<double>();
        }
        // GeoJSON puts longitude first and Coord latitude first: [-122.4, 37.8] becomes
        // Coord{37.8, -122.4}.
        out.push_back(Coord{lon_lat[1], lon_lat[0]});
    }
    return out;
}

// The exterior ring of a Polygon, or of the first polygon of a MultiPolygon; an
// empty ring when the coordinates hold none; false for any other geometry.
bool exterior_ring(const std::string& type, const json& geometry, const std::string& member, const GeoJsonReader& read,
                   std::vector<Coord>& ring) {
    const auto coordinates = geometry.find("coordinates");
    if (coordinates == geometry.end()) return false;
    const std::string where = member + ".coordinates";
    if (type == "Polygon") {
        // With empty coordinates the ring stays empty and the result is still true; the caller's
        // vertex count then drops the feature.
        if (!coordinates->empty())
            ring = parse_geojson_ring(read.element(*coordinates, 0, where), indexed(where, 0), read);
        return true;
    }
    if (type == "MultiPolygon") {
        if (coordinates->empty()) return true;
        const json& first = read.element(*coordinates, 0, where);
        // A MultiPolygon nests one level deeper, polygon then ring, so its messages carry one more
        // index, as in coordinates[0][0][5][1].
        if (!first.empty())
            ring = parse_geojson_ring(read.element(first, 0, indexed(where, 0)), indexed(indexed(where, 0), 0), read);
        return true;
    }
    return false;
}

std::vector<RegionSpec> parse_geojson_regions(const json& document, const GeoJSONLoadConfig& config,
                                              const GeoJsonReader& read) {
    std::vector<RegionSpec> regions;
    if (!document.is_object()) return regions;
    const auto features = document.find("features");
    if (features == document.end() || !features->is_array()) return regions;
    for (std::size_t f = 0; f < features->size(); ++f) {
        const json& feature = (*features)[f];
        if (!feature.is_object()) continue;
        const auto geometry_member = feature.find("geometry");
        const auto properties_member = feature.find("properties");
        // Only the presence of the two members is tested here. A null properties still gives a
        // region, without id or label from the file, whereas a null geometry is skipped just
        // below.
        if (geometry_member == feature.end() || properties_member == feature.end()) continue;
        const json& geometry = *geometry_member;
        if (!geometry.is_object()) continue;
        const std::string member = indexed("features", f) + ".geometry";
        const auto type_member = geometry.find("type");
        std::string type;
        if (type_member != geometry.end()) {
            // A missing type is tolerated and matches neither geometry kind, but one that is
            // present and not a string ends the load.
            if (!type_member->is_string()) read.fail(member + ".type", "a string", *type_member);
            type = type_member->get<std::string>();
        }

        const json& properties = *properties_member;
        RegionSpec region;
        if (properties.is_object()) {
            const auto id = properties.find(config.region_id_property);
            // When the property is absent or null, region_id keeps its default and the region is
            // still loaded.
            if (id != properties.end() && !id->is_null())
                region.region_id = id->is_string() ? id->get<std::string>() : id->dump();
            const auto label = properties.find(config.label_property);
            if (label != properties.end() && label->is_string()) region.label = label->get<std::string>();
        }
        if (!exterior_ring(type, geometry, member, read, region.boundary.vertices)) continue;
        // The closing position counts towards the three, so a ring of A, B, A passes.
        if (region.boundary.vertices.size() < 3) continue;
        regions.push_back(std::move(region));
    }
    return regions;
}

}  // namespace

std::vector<RegionSpec> load_regions_geojson(const std::string& path, const GeoJSONLoadConfig& config) {
    require_plain_path(path, "load_regions_geojson");
    // Tested before opening because on some platforms a stream opens on a directory and fails only
    // when read.
    require_not_directory(path, "Cannot open GeoJSON file: ");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open GeoJSON file: " + path);
    const json document = read_json_document(in, "load_regions_geojson: " + path + ": ");
    return parse_geojson_regions(document, config, GeoJsonReader{path});
}

std::vector<RegionSpec> load_tiger_counties(const std::string& path) {
    // The braces fill the config in declaration order, id property first and label property
    // second; both are strings, so a swapped pair would still compile.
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
