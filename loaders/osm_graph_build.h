// The last step of the OSM loader: node numbering and the CSR graph (and its tag
// metadata) from what reading kept.
//
// Internal to the OSM loader. Runs on max_threads() threads; the result does not
// depend on the thread count.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph.h"
#include "geo/edge_metadata.h"
#include "loaders/osm_reader.h"

namespace nubrix::osm {

// Builds the CSR graph (and, when `metadata` is given, its tag metadata) from the
// ways in file order. Raw edge order: ways in file order, segments in way order,
// each forward edge followed by its reverse. A counting pass over the sources,
// prefix sums and a placement pass in raw order keep that order within each row.
// Both passes split the node range into parts: each part walks the edges in raw
// order and handles the sources in its range, so every row is written by one
// part and the result does not depend on how parts are given to threads. There
// are eight parts per thread, taken on demand: with one part per thread the whole
// pass would wait for the slowest (a core busy with other work).
// The node store and the references are released on the way, before the graph's
// arrays are allocated. std::length_error "<op>: ..." when the road nodes or
// edges do not fit 32-bit numbers.
//
// When `ids` is given, it receives the OSM id of every node and the OSM way id of
// every CSR edge, written by the same passes that write coordinates and edges.
struct OsmIds {
    std::vector<int64_t> node_ids;  // per node
    std::vector<int64_t> way_ids;   // per CSR edge
};
std::unique_ptr<ArrayGraph> build_graph(ReadResult read, EdgeMetadata* metadata, const std::string& op,
                                        OsmIds* ids = nullptr);

}  // namespace nubrix::osm
