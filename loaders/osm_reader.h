// Reading an OSM file for the road loader: the road ways, their node references
// (as positions in the node store) and their tag sets, in file order.
//
// Internal to the OSM loader. read_roads runs on the calling thread and uses
// max_threads() threads for runs of ways; libosmium adds its own reader threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "loaders/osm.h"
#include "loaders/osm_node_store.h"
#include "loaders/osm_tags.h"

namespace nubrix::osm {

// A kept road way: its node references are [previous way's refs_end, refs_end) in
// RoadData::ref_entry.
struct RoadWay {
    std::size_t refs_end = 0;
    double speed_kmh = 0.0;
    int64_t way_id = 0;     // the OSM id of the way
    uint32_t tag_set = 0;   // index into RoadData::tag_sets (metadata loads only)
    bool two_way = false;   // a reverse edge follows each forward edge
};

// Flag of a reference entry whose node's location is out of range; the rest of the
// entry is the position (positions and ids are below 2^63 - 1).
inline constexpr uint64_t kOutOfRange = uint64_t{1} << 63;
// The entry of a reference to a node the file does not hold (cut_clipped_ways): it
// carries kOutOfRange, so the segments on both sides of it are dropped as those of
// an out-of-range node are, and no position. The node id 2^63 - 1, which would
// read as it while references are held by id, is never stored.
inline constexpr uint64_t kMissingNode = ~uint64_t{0};

// What reading keeps: the node references of each kept road way once (as
// positions in NodeLocations, not once per segment) and, for metadata loads, each
// distinct combination of captured tags once.
struct RoadData {
    ChunkedArray<RoadWay> ways;
    // Position of each reference's node in NodeLocations, with kOutOfRange set
    // when its location is outside the valid range.
    ChunkedArray<uint64_t> ref_entry;
    // Each distinct encoded tag set once (metadata loads only; see osm_tags.h).
    TagSets tag_sets;
};

struct ReadResult {
    NodeLocations nodes;
    RoadData data;
    uint64_t ways_cut = 0;      // road ways with missing nodes that keep a pair of present neighbours
    uint64_t ways_dropped = 0;  // road ways with missing nodes that keep none
};

// The first reference of way w: the previous way's refs_end.
inline std::size_t refs_begin(const RoadData& data, std::size_t w) {
    return w == 0 ? 0 : data.ways[w - 1].refs_end;
}

// Reads the file named by config.pbf_path (the path already checked) with the
// road rules of load_osm_graph; tag sets are kept when `capture_tags`. Reader
// errors propagate as libosmium's exceptions, a node missing for a way as
// osmium::not_found (unless config.cut_clipped_ways: road ways then hold
// kMissingNode entries, counted in ways_cut and ways_dropped, and other ways are
// passed over).
ReadResult read_roads(const OSMConfig& config, bool capture_tags);

}  // namespace nubrix::osm
