// Breadth-first search level by level in networkx's order: the visit order, the
// level and the discovering parent of every node reached are those of networkx's
// unweighted single-source searches (networkx.algorithms.shortest_paths.
// unweighted, _single_shortest_path_length and _single_shortest_path) on the
// same adjacency order.
//
// A level is expanded node by node in the order its nodes were discovered, each
// node's out-edges in CSR order, which the caller builds in networkx's
// neighbour order; a node is discovered once, by the first node that reaches
// it, and that node is its parent. Level L + 1 is expanded only while
// cutoff > L, as networkx compares them. Weights are not read. Thread safety: a
// searcher owns its arrays; any number may read one graph at once.
#pragma once

#include <cstdint>
#include <vector>

#include "core/graph.h"

namespace nubrix {

// The reached nodes in visit order, one entry per reached node in each array;
// the first level (each node once, in the order given) comes first.
struct LevelSearch {
    std::vector<uint32_t> visited;
    std::vector<uint32_t> level;
    // The position (in `visited`) of the discovering node; INVALID_NODE on the first level.
    std::vector<uint32_t> parent;
};

// A reusable search over graphs of one node count: O(n) marks allocated once,
// reset per search by a generation stamp.
class LevelBfs {
public:
    explicit LevelBfs(uint32_t node_count);

    // Runs from `first_level` (ids < node_count, unchecked) and writes into `out`
    // (cleared first). O(n + m). Returns the work done: the nodes expanded plus
    // their edges looked at.
    uint64_t run(const ArrayGraph& graph, Span<uint32_t> first_level, double cutoff, LevelSearch& out);

private:
    std::vector<uint32_t> seen_mark_;
    uint32_t generation_ = 0;
};

// One search from `first_level`. Throws std::out_of_range "<operation>: source
// <s> must be < node count <n>" before any work.
LevelSearch level_bfs(const ArrayGraph& graph, const std::vector<uint32_t>& first_level, double cutoff,
                      const char* operation);

// One separate search from each source, run on a team of threads once the
// searches done so far predict enough work (core/parallel.h, kSearchWorkFork);
// result i belongs to sources[i] and does not depend on the thread count. The
// same check as level_bfs. Memory: the results plus O(n) per thread.
std::vector<LevelSearch> level_bfs_from_each(const ArrayGraph& graph, const std::vector<uint32_t>& sources,
                                             double cutoff, const char* operation);

}  // namespace nubrix
