// Road graphs from OpenStreetMap files.
//
// One node per OSM node that ends a kept road segment, one edge per direction of
// travel along each segment between consecutive nodes of a road way, weighted by
// free-flow travel time in seconds, and one (lat, lon) per node. The file is read
// with libosmium (PBF, OSM XML, OPL or O5M, plain, gzip or bzip2, chosen by the
// file name's suffix).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/graph.h"
#include "geo/edge_metadata.h"
#include "loaders/speed_profile.h"

namespace nubrix {

struct OSMConfig {
    std::string pbf_path;
    // highway value -> km/h; see SpeedProfile::car.
    std::unordered_map<std::string, double> speed_profile;
    // Whether a two-way road gets an edge in each direction.
    bool bidirectional = true;
    // Whether a road way that references nodes the file does not hold is cut into
    // its runs of present nodes (each run of two or more nodes keeps its segments;
    // a way with no such run is dropped) instead of failing the load. Extracts cut
    // by a bounding box ("osmium extract --strategy simple", most city downloads)
    // keep the ways that cross the box whole, with references to nodes outside it.
    // Ways that are no roads never fail the load then either.
    bool cut_clipped_ways = false;
};

struct OsmGraphWithMetadata {
    std::unique_ptr<ArrayGraph> graph;
    EdgeMetadata metadata;
};

// A load with the OSM identity of what it holds: the graph, its tags when asked
// for, the OSM id of every node and the OSM id of the way of every CSR edge, and
// what cut_clipped_ways did.
struct OsmNetwork {
    std::shared_ptr<ArrayGraph> graph;
    bool has_metadata = false;      // whether the tags were read
    EdgeMetadata metadata;          // the tags when has_metadata, else empty
    std::vector<int64_t> node_ids;  // per node: its OSM node id (ascending: nodes are numbered in id order)
    std::vector<int64_t> way_ids;   // per CSR edge: the OSM id of the way it lies on
    uint64_t ways_cut = 0;          // road ways with missing nodes that kept at least one segment
    uint64_t ways_dropped = 0;      // road ways with missing nodes that kept none
};

// Road rules, per way:
//   - a road is a way whose first "highway" tag has a value in the profile
//     (compared exactly); that speed holds for the whole way ("maxspeed" is not read);
//   - it is one-way when "oneway" is exactly "yes", "1" or "true", and always for
//     "motorway" and "motorway_link";
//   - a segment with an endpoint outside [-90, 90] x [-180, 180] is dropped alone;
//   - weight = haversine length in metres / (speed / 3.6).
// Edges of one node keep file order (way order, segment order, each forward edge
// before its reverse). Node numbers are dense; which OSM node gets which number is
// not part of the result's meaning (no output reveals OSM ids).
//
// Memory: while reading, 18 bytes per node of the file (all of them: a way may
// reference any) and 8 per node reference of a road way; the node store is
// released once the road nodes' coordinates are taken, before the graph's arrays
// are allocated. Reading and building use several cores.
//
// Throws std::invalid_argument before opening anything for a path that names no
// local file ("" and "-", which libosmium reads as standard input, and URLs, which
// it would fetch by running a download program) and for a profile speed that is
// not finite and > 0 (its travel times would be infinite, NaN or negative), and
// std::runtime_error "Cannot open OSM file: <path> is a directory". Unless
// config.cut_clipped_ways, a way that references a node missing from the file (or
// given after the way) fails the whole load with libosmium's message "location
// for one or more nodes not found in node location index"; this and the reader errors (unopenable file, unknown
// suffix, bad or truncated data) propagate with libosmium's or protozero's message
// prefixed "<function>: <path>: " (unless the message names the path already, as
// a failed open's does), in the message's standard category: std::range_error
// for a coordinate that does not read, std::runtime_error for the others.
std::unique_ptr<ArrayGraph> load_osm_graph(const OSMConfig& config);

// The same graph as load_osm_graph, and the tags "bridge", "highway", "lanes",
// "maxspeed", "name", "ref", "surface" and "tunnel" (those that occur) per CSR edge.
// Tags are kept once per distinct combination of a way's captured values, never
// per segment: the metadata adds 4 bytes per edge to the graph's 12, plus its
// distinct combinations and values (see EdgeMetadata).
OsmGraphWithMetadata load_osm_graph_with_metadata(const OSMConfig& config);

// The same graph (and, when `metadata`, the same tags) as the two loaders above,
// with the OSM node id of every node and the OSM way id of every edge. The ids
// add 8 bytes per node and 8 per edge to the load's result. Errors as above,
// named "load_osm_network".
OsmNetwork load_osm_network(const OSMConfig& config, bool metadata);

}  // namespace nubrix
