// Simple paths from a source to a target, shortest first, in networkx's order
// (shortest_simple_paths: Yen's algorithm).
//
// Each path is found as networkx finds it: the first by one search from both
// ends, each later one among the candidates made from the previous path's
// prefixes (its roots), each root's rest found by a search from both ends that
// skips the root's earlier nodes and the next edge of every path already given
// that starts with the same root. Candidates are kept as networkx's PathBuffer
// keeps them: ordered by length then by the order they were first offered, a
// path offered again while waiting not offered twice. Searches are networkx's
// (core/bidirectional_search.h) with those nodes and edges skipped, over
// `forward` (out-edges) and `backward` (in-edges; the same graph when
// undirected) in networkx's adjacency order; lengths are summed as networkx
// sums them (a root's length by Python's sum(), core/python_sum.h), so equal
// lengths tie as in networkx. Unweighted, a path's length
// is its node count (networkx's measure there). Weights must be non-negative
// and not NaN (unchecked).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "core/graph.h"
#include "core/push_order_heap.h"

namespace nubrix {

// The state of one enumeration; the graphs must outlive it. Not thread-safe.
struct SimplePaths {
    const ArrayGraph* forward = nullptr;
    const ArrayGraph* backward = nullptr;
    uint32_t source = 0, target = 0;
    bool weighted = false, undirected = false, started = false, finished = false;
    // Per forward CSR edge, nonzero where its weight is a Python float (empty: none
    // is), and whether sums follow CPython 3.12's compensated rule (core/python_sum.h).
    std::vector<uint8_t> float_edges;
    bool compensated = false;

    std::vector<std::vector<uint32_t>> given;  // paths returned so far, in order
    // Per path given, which of its ends networkx holds as the object the caller passed
    // (kFrontAsGiven, kEndAsGiven) rather than the graph's own: a search returns the node
    // where its two sides met as the graph's object, and later paths keep their roots'.
    std::vector<uint8_t> given_ends;
    struct Candidate {
        double length;
        uint64_t order;
        std::vector<uint32_t> path;
        uint8_t ends;
    };
    std::vector<Candidate> candidates;  // a binary min-heap by (length, order)
    std::set<std::vector<uint32_t>> waiting;
    uint64_t offered = 0;

    // Skipped nodes and CSR entries of the current spur searches, and the
    // search workspace (reset through the touched lists after each search).
    std::vector<uint8_t> node_skipped, forward_skipped, backward_skipped;
    std::vector<uint32_t> skipped_nodes, skipped_forward, skipped_backward;
    struct Side {
        std::vector<uint8_t> state;
        std::vector<double> seen;
        std::vector<uint32_t> pred;
        std::vector<uint32_t> touched;
        PushOrderHeap<uint32_t> heap;
    };
    Side sides[2];
    std::vector<uint32_t> fringe[2], level;
    uint32_t meeting = INVALID_NODE;  // where the last search's sides met
};

inline constexpr uint8_t kFrontAsGiven = 1, kEndAsGiven = 2;

// Throws std::out_of_range for a source or target past the node count and
// std::invalid_argument for graphs of different node counts or float marks that
// are neither empty nor one per forward edge.
SimplePaths start_simple_paths(const ArrayGraph& forward, const ArrayGraph& backward, uint32_t source,
                               uint32_t target, bool weighted, bool undirected, const char* operation,
                               std::vector<uint8_t> float_edges = {}, bool compensated = false);

enum class SimplePathStep { kPath, kNoPath, kDone };

// The next path into `path`: kPath; kNoPath on the first call when the target
// cannot be reached; kDone when every simple path was given (and on every
// call after kNoPath or kDone). Its ends' objects: given_ends.back().
SimplePathStep next_simple_path(SimplePaths& paths, std::vector<uint32_t>& path);

}  // namespace nubrix
