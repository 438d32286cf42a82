// Dijkstra's search in networkx's order: from one or more sources, with ties
// among equal distances going to the entry pushed first, so that the settle
// order, each node's predecessor and with them the paths are the ones networkx's
// own search (networkx.algorithms.shortest_paths.weighted._dijkstra_multisource)
// finds on the same adjacency order.
//
// What makes the answers equal: the out-edges of a node are relaxed in CSR order,
// which the caller builds in the order networkx iterates the node's neighbours;
// a node takes a new predecessor only on a strictly shorter distance (the first
// one found keeps equal ties); the heap pops equal distances in push order
// (core/push_order_heap.h); a distance is the sum along its path in path order,
// as Python adds it. Python's numbers are kept apart by their type: an edge may
// be marked as a float, and a distance is a float when any edge of its path is,
// as int + float gives a float in Python.
//
// Weights must be non-negative and not NaN (unchecked: the caller converts and
// checks them); +inf is a weight like any other. Thread safety: a searcher owns
// its arrays; any number of searchers may read one graph at once.
#pragma once

#include <cstdint>
#include <vector>

#include "core/graph.h"
#include "core/push_order_heap.h"

namespace nubrix {

struct PushOrderSearchConfig {
    // A node is reached only at a distance not above this: an edge whose far end
    // would lie farther is not relaxed (the sources are always settled).
    double cutoff = INF;
    // The search stops once this node is settled; INVALID_NODE: search all.
    uint32_t target = INVALID_NODE;
    // Per CSR edge, 1 where the weight is a float in the caller's terms; empty:
    // no edge is. Only the float flags of the result read it.
    Span<uint8_t> float_edges;
    // Also record every change to the nodes' predecessor lists (PushOrderSearch's
    // predecessor_steps), ties included, as networkx's search keeps them when asked
    // for its predecessors.
    bool record_ties = false;
};

// One change to a node's list of predecessors on shortest paths, in the order the
// search makes it: `restart` 1 where a strictly shorter distance makes the list
// {predecessor} alone, 0 where an equal one appends `predecessor` to it. An equal
// distance counts also when the node is settled already (a zero-weight edge, a
// self loop of weight 0), as networkx's search counts it.
struct PredecessorStep {
    uint32_t node;
    uint32_t predecessor;
    uint8_t restart;
};

// The settled nodes in settle order, with one entry per settled node in each
// array; the sources (each once) come first, in the order first given.
struct PushOrderSearch {
    std::vector<uint32_t> settled;
    std::vector<double> distance;
    // The position (in `settled`) of the node's predecessor; INVALID_NODE for a source.
    std::vector<uint32_t> parent;
    // 1 where the distance is a float: some edge of its path is marked so.
    std::vector<uint8_t> float_distance;
    // With record_ties only: every change to the predecessor lists, in order
    // (replayed from empty lists at the sources, they give networkx's lists).
    std::vector<PredecessorStep> predecessor_steps;
};

// A reusable search over graphs of one node count: O(n) arrays allocated once,
// reset per search by a generation stamp (core/generation_stamp.h).
class PushOrderDijkstra {
public:
    explicit PushOrderDijkstra(uint32_t node_count);

    // Runs from `sources` (each < node_count, unchecked; repeats allowed, as
    // networkx pushes each given source) and writes the settled nodes into `out`
    // (cleared first). O((n + m) log n). Returns the work done: the nodes
    // settled plus their edges looked at.
    uint64_t run(const ArrayGraph& graph, Span<uint32_t> sources, const PushOrderSearchConfig& config,
                 PushOrderSearch& out);

private:
    template <bool kTies>
    uint64_t search(const ArrayGraph& graph, Span<uint32_t> sources, const PushOrderSearchConfig& config,
                PushOrderSearch& out);

    PushOrderHeap<uint32_t> heap_;
    // The tentative distance while seen_mark_ is current, and kSettled (below every
    // distance) once the node is settled: one array answers both questions of a
    // relaxation, so a search reads two per node instead of three.
    std::vector<double> seen_distance_;
    std::vector<uint32_t> seen_mark_;
    // The settle position of the node that gave the tentative distance (INVALID_NODE
    // for a source): the parent the result records, with no lookup at settle time.
    std::vector<uint32_t> parent_position_;
    std::vector<uint8_t> is_float_;          // of the tentative distance; read only with float edges
    std::vector<double> settled_distance_;   // with record_ties: a settled node's distance (sized then)
    uint32_t generation_ = 0;
};

// One search from the sources together (a multi-source search). Throws
// std::out_of_range "<operation>: source <s> must be < node count <n>" and
// std::invalid_argument "<operation>: float_edges must be empty or have one entry
// per edge (m), got k" before any work.
PushOrderSearch push_order_dijkstra(const ArrayGraph& graph, const std::vector<uint32_t>& sources,
                                    const PushOrderSearchConfig& config, const char* operation);

// One separate search from each source (all pairs from a list of sources), run
// on a team of threads once the searches done so far predict enough work
// (core/parallel.h, kSearchWorkFork); result i belongs to sources[i] and does not
// depend on the thread count. The same checks as push_order_dijkstra; the
// target is not read. Memory: the results plus O(n) per thread.
std::vector<PushOrderSearch> push_order_dijkstra_from_each(const ArrayGraph& graph,
                                                           const std::vector<uint32_t>& sources,
                                                           const PushOrderSearchConfig& config,
                                                           const char* operation);

}  // namespace nubrix
