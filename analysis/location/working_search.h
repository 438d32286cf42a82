// One-to-all searches of a location analysis's working graph with node pairs
// closed, by flags on the CSR edges rather than hash lookups.
//
// Closing the pair {u, v} closes every edge u -> v and v -> u, parallel edges
// included, as the blocked pairs of core/adjacency_graph.h do; a search here gives
// the same distances, bit for bit, as dijkstra_blocked on the same pairs (both are
// the least solution of d[y] = min over open edges x -> y of d[x] + w, with sums
// rounded alike), and additionally a shortest-path tree. Unreached nodes hold
// NOT_REACHED.
//
// Internal to analysis/location/.
#pragma once

#include <cstdint>
#include <vector>

#include "core/four_ary_heap.h"
#include "core/graph.h"

namespace nubrix {

// The working graph with what the searches need besides its CSR arrays; built
// once per analysis, read-only afterwards.
struct WorkingGraphIndex {
    const ArrayGraph* graph = nullptr;
    std::vector<uint32_t> edge_tails;      // tail of each CSR edge
    std::vector<uint32_t> in_offsets;      // node_count + 1 entries
    std::vector<uint32_t> in_edges;        // CSR edges by head, ascending edge index per head

    explicit WorkingGraphIndex(const ArrayGraph& g);
    uint32_t node_count() const { return graph->node_count(); }
};

// Closed pairs and a reusable heap; one object per thread.
class WorkingSearch {
public:
    explicit WorkingSearch(const WorkingGraphIndex& index);

    // Closes every edge between u and v, both directions.
    void close_pair(uint32_t u, uint32_t v);
    // Reopens every closed edge.
    void reopen_all();
    bool closed(uint32_t edge) const { return closed_[edge] != 0; }

    // Distances from `source` into `dist` (node_count entries); with `parent`
    // (node_count entries), the node whose relaxation last strictly improved each
    // node, INVALID_NODE at the source and where unreached. O((n + m) log n).
    void distances(uint32_t source, std::vector<double>& dist, std::vector<uint32_t>* parent = nullptr);

    const WorkingGraphIndex& index() const { return *index_; }

private:
    const WorkingGraphIndex* index_;
    std::vector<uint8_t> closed_;
    std::vector<uint32_t> closed_list_;
    QuadHeap heap_;
};

}  // namespace nubrix
