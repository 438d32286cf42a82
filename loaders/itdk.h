// Router-level Internet topologies from CAIDA ITDK releases.
//
// One node per router, two directed edges of weight 1.0 (one hop) per router
// pair that a link connects, no capacities. Reads the release's nodes file
// ("node N17:  addr addr ..."), links file ("link L3:  N17:addr N42 ...") and
// optionally its node geolocation file ("node.geo N17:\tcontinent\tcountry\t
// region\tcity\tlat\tlon..."). In all three, blank lines and lines starting with
// "#" are skipped and tokens are separated by white space.
//
// Single-threaded; keeps no state between calls; all files are streamed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "loaders/loaded_network.h"

namespace nubrix {

// How a link with k routers becomes router pairs.
enum class ItdkLinkExpansion : int32_t {
    CLIQUE = 0,  // every pair of its routers: k(k-1)/2 pairs
    STAR = 1,    // its first router to each of the others: k-1 pairs
};

struct ItdkConfig {
    std::string nodes_path;
    std::string links_path;
    // Empty: no geolocation.
    std::string nodes_geo_path;
    ItdkLinkExpansion expansion = ItdkLinkExpansion::CLIQUE;
    // Leave out of every link the routers all of whose addresses are
    // placeholders (see is_placeholder_address); they stay nodes without edges.
    bool drop_placeholder_nodes = false;
};

// Rules:
//   - node ids are given in order of first appearance, nodes file first; a
//     router named only in the links file becomes a node there;
//   - a link's members are its tokens after the link name, each cut at its first
//     ":" and kept when it begins with "N"; a router named twice in one link
//     counts once; links with fewer than two members add nothing, and the same
//     pair from several links gives parallel edges;
//   - per pair (u, v) the edge u -> v, then v -> u; each node keeps that order;
//   - geolocation: fields 4 and 5 (latitude, longitude) of the tab-separated part
//     after the first ":" of a line, for a node named before it; a later line for
//     a node wins. When at least one line applied, every node has a coordinate
//     ((0, 0) for those without a line), else the graph has none. Each is read
//     as a finite decimal number from the start of its field (leading blanks
//     allowed, trailing characters ignored); a line with fewer than six fields,
//     or whose latitude or longitude does not read, changes nothing.
//
// Memory follows the edges made: a link's edge count is computed in 64 bits and
// checked before any of its edges is added.
//
// Throws std::invalid_argument for a path holding a NUL character, and for a
// link whose expansion would take the edge count past 4294967295 or need more
// memory than the process can hold (the least of the machine's memory, its
// control group's limit and the address-space limit; about 40 bytes per edge), naming the link, the file and the line.
// Throws std::runtime_error:
//   "Cannot open CAIDA ITDK .nodes file: <nodes_path>" (tried first),
//   "Cannot open CAIDA ITDK .links file: <links_path>",
//   "Cannot open CAIDA ITDK .nodes.geo file: <nodes_geo_path>" (a non-empty path),
//   each followed by " is a directory" when the path names a directory.
// All three files are opened before any is read. Other lines that do not fit
// the format (unknown kinds, missing tokens, members that are not node names)
// are skipped.
LoadedNetwork load_caida_itdk(const ItdkConfig& config);

// True for an address that marks no real interface: one starting with "ff"
// (any case: IPv6 multicast), or one whose part before the first "." is all
// decimal digits with the value 0 or at least 224 (IPv4 "this network",
// multicast and reserved). Long digit runs saturate instead of overflowing.
bool is_placeholder_address(std::string_view address);

}  // namespace nubrix
