/*
 * Turns the graph's outgoing CSR into one grouped by head in two passes over the edges, one to
 * size each head's block and one to fill it, and hands the graph's derived store a builder for the
 * full set of arrays.
 */
#include "core/incoming_edges.h"

namespace nubrix {

void build_incoming_edges(const ArrayGraph& graph, std::vector<uint32_t>& offsets, std::vector<uint32_t>& sources,
                          std::vector<double>& weights, std::vector<uint32_t>* edges) {
    const uint32_t n = graph.node_count();
    const auto& out_offsets = graph.offsets();
    const auto& targets = graph.targets();
    const auto& out_weights = graph.weights();
    offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    // Counting head t at t + 1 makes the running sum leave offsets[t] at the start of t's block:
    // heads 1, 1, 2 with n = 3 give 0, 0, 2, 1, then 0, 0, 2, 3.
    for (uint32_t t : targets) ++offsets[static_cast<std::size_t>(t) + 1];
    for (std::size_t i = 1; i < offsets.size(); ++i) offsets[i] += offsets[i - 1];
    sources.resize(targets.size());
    weights.resize(targets.size());
    if (edges != nullptr) edges->resize(targets.size());
    // Next free slot per head, kept apart so that filling leaves offsets intact.
    std::vector<uint32_t> pos(offsets.begin(), offsets.end() - 1);
    // Visiting tails in ascending order is what sorts each head's block by tail.
    for (uint32_t j = 0; j < n; ++j) {
        for (uint32_t e = out_offsets[j]; e < out_offsets[j + 1]; ++e) {
            const uint32_t p = pos[targets[e]]++;
            sources[p] = j;
            weights[p] = out_weights[e];
            // Lets a backward walk test an edge against sets indexed by forward position, such as
            // BlockedEdges.
            if (edges != nullptr) (*edges)[p] = e;
        }
    }
}

const IncomingEdges& incoming_edges_of(const ArrayGraph& graph) {
    return graph.derived().get<IncomingEdges>([&graph] { return incoming_edges(graph); });
}

}  // namespace nubrix
