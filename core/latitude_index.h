// The nodes of a graph ordered by latitude, kept with the graph: the nodes of a
// latitude band are then found by two binary searches instead of a pass over
// every coordinate, so that a query about a small place (a disc, a county, a
// hazard zone) costs what the band holds, not the graph's size.
//
// Built by the first call on a graph in O(n log n) (about 20 ms and 16 bytes per
// node for New York's 264,000 nodes) and kept with it (ArrayGraph::derived()).
// Thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/graph.h"

namespace nubrix {

struct LatitudeIndex {
    // The nodes with a coordinate whose latitude is a number, by ascending
    // latitude (equal latitudes by ascending id), and their latitudes.
    std::vector<double> latitudes;
    std::vector<uint32_t> nodes;
    // Nodes whose latitude is NaN: no band holds them by the ordering, so every
    // query visits them too (a graph's constructor refuses them; graphs made
    // elsewhere may hold them).
    std::vector<uint32_t> unordered;
};

// The graph's index (empty for a graph without coordinates).
const LatitudeIndex& latitude_index_of(const ArrayGraph& graph);

// Calls visit(node) for every node with a coordinate whose latitude x does not
// satisfy x < min_lat || x >= max_lat (the band [min_lat, max_lat), and nodes
// with a NaN latitude), by ascending latitude, the NaN ones last.
// Precondition: neither bound is NaN.
template <typename Visit>
void for_each_node_in_band(const LatitudeIndex& index, double min_lat, double max_lat, Visit&& visit) {
    const auto first = std::lower_bound(index.latitudes.begin(), index.latitudes.end(), min_lat);
    const auto last = std::lower_bound(first, index.latitudes.end(), max_lat);
    for (auto it = first; it < last; ++it) visit(index.nodes[static_cast<std::size_t>(it - index.latitudes.begin())]);
    for (const uint32_t u : index.unordered) visit(u);
}

}  // namespace nubrix
