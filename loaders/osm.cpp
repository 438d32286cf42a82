#include "loaders/osm.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/file_path.h"
#include "core/number_parse.h"
#include "loaders/osm_graph_build.h"
#include "loaders/osm_reader.h"

namespace nubrix {

namespace {

constexpr double kEarthDiameterM = 12742000.0;

// libosmium reads standard input for "" and "-", and hands a name whose part before
// the first ':' (or whole name) is http, https, ftp or file to a download program
// it starts itself. A library call must do neither, so those names are refused.
// A directory is named as such (std::runtime_error "Cannot open OSM file: <path>
// is a directory").
void check_path(const std::string& path, const std::string& op) {
    require_plain_path(path, op.c_str());
    if (path.empty() || path == "-")
        throw std::invalid_argument(op + ": pbf_path must name a file (\"" + path +
                                    "\" would read standard input)");
    const std::string scheme = path.substr(0, path.find(':'));
    if (scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "file")
        throw std::invalid_argument(op + ": pbf_path must name a local file; \"" + path +
                                    "\" would be fetched as a URL (write ./" + path +
                                    " for a file of that name)");
    // libosmium would report a directory as a file of unknown format, or fail
    // reading it with a system error that does not say what the path is.
    require_not_directory(path, "Cannot open OSM file: ");
}

// No segment is longer than half the earth's circumference.
constexpr double kLongestSegmentM = kEarthDiameterM * 1.5707963267948966;

// A speed of zero gives infinite travel times (NaN on zero-length segments), a
// negative one negative times: none of them is a weight a graph may hold. Speeds
// so small that the longest segment's time overflows are refused with them, so
// every weight computed later is finite.
void check_profile(const std::unordered_map<std::string, double>& profile, const std::string& op) {
    for (const auto& [highway, kmh] : profile)
        if (!(std::isfinite(kmh) && kmh > 0.0 && std::isfinite(kLongestSegmentM / (kmh / 3.6))))
            throw std::invalid_argument(op + ": speed_profile[\"" + highway +
                                        "\"] must be finite and > 0 km/h, got " + format_shortest(kmh) +
                                        " (travel times would be infinite, NaN or negative)");
}

}  // namespace

std::unique_ptr<ArrayGraph> load_osm_graph(const OSMConfig& config) {
    const std::string op = "load_osm_graph";
    check_path(config.pbf_path, op);
    check_profile(config.speed_profile, op);
    return osm::build_graph(osm::read_roads(config, false), nullptr, op);
}

OsmGraphWithMetadata load_osm_graph_with_metadata(const OSMConfig& config) {
    const std::string op = "load_osm_graph_with_metadata";
    check_path(config.pbf_path, op);
    check_profile(config.speed_profile, op);
    OsmGraphWithMetadata result;
    result.graph = osm::build_graph(osm::read_roads(config, true), &result.metadata, op);
    return result;
}

}  // namespace nubrix
