// Bridges of the undirected view of a graph: the connections whose loss cuts
// the network into more pieces.
//
// In the undirected view every CSR edge u->v with u != v belongs to the pair
// {u, v}; self loops belong to no pair. The multiplicity of a pair counts its
// CSR edges in both directions, parallel edges included. A pair is a bridge
// when it is a bridge of the simple graph of pairs and its multiplicity is at
// most 2: one one-way edge, a two-way connection, or two parallel edges, but
// never a two-way connection with a third edge beside it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/edge_categories.h"
#include "core/graph.h"
#include "core/graph_fingerprint.h"

namespace nubrix {

struct BridgeResult {
    // (smaller id, larger id), sorted ascending.
    std::vector<std::pair<uint32_t, uint32_t>> bridges;
    uint64_t graph_fingerprint = kUnknownFingerprint;  // of the graph it was computed on
};

struct EdgeBridgeInfo {
    // Per CSR edge: 1 when the edge belongs to a bridge pair (self loops 0).
    std::vector<uint8_t> is_bridge;
    // Per CSR edge of a bridge pair: nodes on the smaller side of the cut within
    // the edge's connected component of the undirected view; 0 elsewhere.
    std::vector<uint32_t> cut_size;
    uint64_t graph_fingerprint = kUnknownFingerprint;  // of the graph it was computed on
};

enum class BridgeType : uint8_t {
    STRUCTURAL = 0,      // also a bridge of the unfiltered graph
    FILTER_INDUCED = 1,  // a bridge only because the filter removed edges
};

struct BridgeClassification {
    std::vector<std::pair<uint32_t, uint32_t>> bridges;  // of the filtered graph, sorted
    std::vector<BridgeType> types;                       // one per bridge
    uint32_t structural_count = 0;
    uint32_t filter_induced_count = 0;
    uint64_t graph_fingerprint = kUnknownFingerprint;  // of the graph it was computed on
};

// Low-link depth-first search (Tarjan 1974), iterative with an explicit stack
// so that paths of millions of nodes cannot exhaust the call stack. O(n + m).
BridgeResult find_bridges(const ArrayGraph& graph);

// find_bridges of the graph, computed by the first call and kept with the graph
// (ArrayGraph::derived()), for the analyses that look up a few pairs per call.
// Thread-safe.
const BridgeResult& bridges_of(const ArrayGraph& graph);

// The same search, with the bridges spread onto their CSR edges and the size of
// the smaller side of each cut. O(n + m).
EdgeBridgeInfo bridge_edge_info(const ArrayGraph& graph);

// Bridges of the graph restricted to the edges `edge_filter` accepts (asked
// once per CSR edge, in CSR order, on the calling thread), each marked
// STRUCTURAL when it is also a bridge of the whole graph. An empty filter throws
// std::bad_function_call unless the graph has no edges.
BridgeClassification classify_bridges(const ArrayGraph& graph, const EdgeFilter& edge_filter);

}  // namespace nubrix
