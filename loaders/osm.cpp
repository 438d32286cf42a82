#include "loaders/osm.h"

#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/file_path.h"
#include "core/interrupt.h"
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

// Called inside a handler: rethrows `e` as it is when its message names `path`
// already (a failed open), else throws an E whose message is "<op>: <path>:
// <message>", so the exception Python sees keeps its type.
template <typename E>
[[noreturn]] void rethrow_naming(const E& e, const std::string& op, const std::string& path) {
    if (std::string(e.what()).find(path) != std::string::npos) throw;
    throw E(op + ": " + path + ": " + e.what());
}

// Reads the file, naming it in every error of the reader: libosmium's and
// protozero's messages ("PBF error: unexpected EOF", "end of buffer exception")
// do not say which file they are about. An interrupt and a failed allocation pass
// unchanged.
osm::ReadResult read_naming_the_file(const OSMConfig& config, bool capture_tags, const std::string& op) {
    const std::string& path = config.pbf_path;
    try {
        return osm::read_roads(config, capture_tags);
    } catch (const Interrupted&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::invalid_argument& e) {
        rethrow_naming(e, op, path);
    } catch (const std::domain_error& e) {
        rethrow_naming(e, op, path);
    } catch (const std::length_error& e) {
        rethrow_naming(e, op, path);
    } catch (const std::out_of_range& e) {
        rethrow_naming(e, op, path);
    } catch (const std::range_error& e) {  // osmium::invalid_location: a coordinate that does not read
        rethrow_naming(e, op, path);
    } catch (const std::overflow_error& e) {
        rethrow_naming(e, op, path);
    } catch (const std::exception& e) {  // libosmium's runtime errors, protozero's exceptions
        rethrow_naming(std::runtime_error(e.what()), op, path);
    }
}

}  // namespace

std::unique_ptr<ArrayGraph> load_osm_graph(const OSMConfig& config) {
    const std::string op = "load_osm_graph";
    check_path(config.pbf_path, op);
    check_profile(config.speed_profile, op);
    return osm::build_graph(read_naming_the_file(config, false, op), nullptr, op);
}

OsmNetwork load_osm_network(const OSMConfig& config, bool metadata) {
    const std::string op = "load_osm_network";
    check_path(config.pbf_path, op);
    check_profile(config.speed_profile, op);
    osm::ReadResult read = read_naming_the_file(config, metadata, op);
    OsmNetwork result;
    result.has_metadata = metadata;
    result.ways_cut = read.ways_cut;
    result.ways_dropped = read.ways_dropped;
    osm::OsmIds ids;
    result.graph = osm::build_graph(std::move(read), metadata ? &result.metadata : nullptr, op, &ids);
    if (metadata) result.metadata.graph_fingerprint = result.graph->fingerprint();
    result.node_ids = std::move(ids.node_ids);
    result.way_ids = std::move(ids.way_ids);
    return result;
}

OsmGraphWithMetadata load_osm_graph_with_metadata(const OSMConfig& config) {
    const std::string op = "load_osm_graph_with_metadata";
    check_path(config.pbf_path, op);
    check_profile(config.speed_profile, op);
    OsmGraphWithMetadata result;
    result.graph = osm::build_graph(read_naming_the_file(config, true, op), &result.metadata, op);
    result.metadata.graph_fingerprint = result.graph->fingerprint();
    return result;
}

}  // namespace nubrix
