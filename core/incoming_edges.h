// The graph's edges grouped by head: for each node t, the edges u -> t ordered by
// ascending tail u and, for one tail, in the tail's CSR order. Backward searches
// read them as a CSR of the reversed graph.
#pragma once

#include <cstdint>
#include <vector>

#include "core/graph.h"

namespace nubrix {

struct IncomingEdges {
    std::vector<uint32_t> offsets;  // node_count + 1 entries
    std::vector<uint32_t> sources;  // tail of each incoming edge
    std::vector<double> weights;    // its weight
    std::vector<uint32_t> edges;    // its position in the graph's CSR
};

// Fills the arrays by a counting sort of the graph's edges by head; `edges`, when
// given, receives the CSR position of each incoming edge.
void build_incoming_edges(const ArrayGraph& graph, std::vector<uint32_t>& offsets, std::vector<uint32_t>& sources,
                          std::vector<double>& weights, std::vector<uint32_t>* edges = nullptr);

inline IncomingEdges incoming_edges(const ArrayGraph& graph) {
    IncomingEdges in;
    build_incoming_edges(graph, in.offsets, in.sources, in.weights, &in.edges);
    return in;
}

// The graph's incoming edges, built by the first call and kept with the graph
// (ArrayGraph::derived()): an analysis run many times on one graph pays the O(n +
// m) counting sort once. 20 bytes per edge and 4 per node, kept as long as the
// graph. Thread-safe.
const IncomingEdges& incoming_edges_of(const ArrayGraph& graph);

}  // namespace nubrix
