// The part of a graph that lies inside a polygon.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/geometry.h"
#include "core/graph.h"

namespace nubrix {

struct SubgraphResult {
    // Renumbered subgraph with one coordinate per node; shared so that Python
    // objects and results can hold it together.
    std::shared_ptr<ArrayGraph> graph;
    // Subgraph node -> input node, ascending.
    std::vector<uint32_t> new_to_original;
    // Input node -> subgraph node, for the kept nodes only.
    std::unordered_map<uint32_t, uint32_t> original_to_new;
};

// The part of `graph` on the nodes `kept` (input ids, strictly ascending), node
// kept[i] becoming node i: every edge whose two ends are kept and, when
// `edge_mask` is not empty (one entry per CSR edge), whose entry is non-zero, in
// the input's CSR order (so each node keeps the order of its edges). The kept
// nodes' coordinates when the graph has coordinates, none otherwise. Ids in
// `kept` must be nodes of the graph and the mask must have one entry per edge
// when it is not empty (unchecked). O(kept nodes and their edges), with a map of
// input ids lent by the graph (reset by the entries the last call wrote).
std::shared_ptr<ArrayGraph> induced_subgraph(const ArrayGraph& graph, const std::vector<uint32_t>& kept,
                                             const std::vector<uint8_t>& edge_mask = {});

// The nodes whose coordinate lies inside `polygon` (point_in_polygon), in
// ascending id; nodes without a coordinate are never inside. The ring size times
// the nodes in the polygon's latitude band, found in the graph's latitude index
// (core/latitude_index.h: built by the first call on a graph, O(n log n)).
std::vector<uint32_t> nodes_in_polygon(const ArrayGraph& graph, const Polygon& polygon);

// The same for a polygon drawn around a place at longitude `centre_lon`, whose
// vertices may pass 180 or -180 (an octagon around a place near the antimeridian):
// each node is tested at its longitude moved by a whole turn, where needed, to
// within 180 degrees of the place (-179.99 is taken as 180.01 for a place at
// 179.99). Where no node lies more than 180 degrees from the place, as everywhere
// away from the antimeridian, the answer is nodes_in_polygon's. Same cost.
std::vector<uint32_t> nodes_in_polygon_around(const ArrayGraph& graph, const Polygon& polygon, double centre_lon);

// Keeps the nodes whose coordinate lies inside `boundary` (point_in_polygon),
// numbered in ascending input id, and every edge between two kept nodes (self
// loops and parallel edges included) in the input's CSR order. Nodes without a
// coordinate are never kept, so a graph without coordinates yields the empty
// graph and empty maps; that is not an error. The ring size times the nodes in
// the polygon's latitude band, plus the kept nodes' edges.
SubgraphResult extract_subgraph(const ArrayGraph& graph, const Polygon& boundary);

}  // namespace nubrix
