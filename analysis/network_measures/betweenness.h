// Shortest-path betweenness of every edge and every node (Brandes 2001, "A faster
// algorithm for betweenness centrality"), over all sources or a seeded sample of
// them, with the edge scores optionally related to per-edge capacities.
//
// Paths are directed and weighted by the graph's weights. Two paths count as
// equally short when their lengths differ by less than 1e-10; the first candidate
// found keeps the distance and later ones within the tolerance are added to it.
// Scores are raw sums of pair dependencies: nothing is halved and nothing is
// divided by the number of pairs. With a sample of k < n sources every score is
// multiplied by n / k.
//
// This is the load measure of the other whole-network analyses (cascades, the
// county index, location fragility, greedy removal), which call edge_betweenness
// directly on a graph or an extracted subgraph with a config of their own.
#pragma once

#include <cstdint>
#include <vector>

#include "core/graph.h"
#include "core/graph_fingerprint.h"

namespace nubrix {

struct BetweennessConfig {
    // Sources drawn at random; 0, or a value not below the node count, makes every
    // node a source (no shuffle, no scaling).
    uint32_t sample_sources = 0;
    // When > 0, a node farther than this from the source is never settled and
    // takes no part in that source's accumulation; 0 or less: no limit.
    double range_limit = 0.0;
    // Seed of the MT19937-64 engine whose Fisher-Yates shuffle of 0 .. n-1 gives
    // the sample (its first sample_sources entries); read only when sampling.
    uint64_t seed = 42;
    // When true every source runs on the calling thread and is summed in list
    // order; when false the sources run in parallel in fixed blocks (both give
    // the same bits on every run and every thread count).
    bool deterministic = false;
    // Per-edge capacity in CSR order: empty (no criticality) or one entry per
    // edge; any other length is refused.
    std::vector<double> edge_capacity;
};

struct BetweennessResult {
    std::vector<double> edge_scores;  // one per CSR edge
    std::vector<double> node_scores;  // one per node; a node's own searches add nothing
    uint32_t sources_used = 0;        // node count, or sample_sources when sampling
    // Edge score / capacity per CSR edge, 0.0 where the capacity is not > 0;
    // empty when edge_capacity is.
    std::vector<double> criticality;
    uint64_t graph_fingerprint = kUnknownFingerprint;  // of the graph it was computed on
};

// Betweenness of every edge and node of `graph`.
//
// Each source runs one Dijkstra search (binary-heap order: smaller distance
// first, the smaller node id on equal distances), recording for every node the
// number of shortest paths and the CSR edges that end them, then returns up the
// settled nodes in reverse order accumulating dependencies: a predecessor entry
// (v, e) of w credits c = sigma[v] / sigma[w] * (1 + delta[w]) to v and to edge
// e, so parallel edges of equal length are separate paths that share a pair and
// a longer one gets none.
//
// Every score counts shortest paths between two nodes, also where edges of
// length zero join nodes at one distance: a self loop is never on such a path
// and gets nothing; when a zero-length edge leads to a node settled earlier (a
// lower id at the same distance), the search's nodes are put in an order of the
// shortest-path DAG, every predecessor first, and the counts and dependencies
// follow that order. Where zero-length edges form a cycle among nodes at one
// distance, the cycle's members form a group, and a path counts when, inside
// the group, it takes only edges that lead one edge farther from the group's
// nearest entry (a member reached from outside the group, or the source):
// crossing such a group by a detour of more edges than needed is not counted.
//
// Path counts are doubles. On lattices they outgrow the double range (a unit
// 520 x 520 grid has more than 1e308 shortest corner-to-corner paths); a source
// whose counts overflow is recomputed with counts carried as a double mantissa
// and a 64-bit binary exponent, which rounds exactly as doubles do wherever
// doubles stay finite, so scores are always finite and every source whose counts
// fit a double contributes exactly what plain double arithmetic gives.
//
// A path length that overflows to +INF is not reachable: such nodes take no
// part, as in every other search.
//
// Threads: unless `deterministic` is set, the sources are dealt round-robin into
// blocks, their number fixed by the source count (8 sources a block, at least
// min(sources, 16) and at most 64 blocks); each block is summed on its own in
// list order and the block sums are added into the result in block order (a
// block finished early waits in a queue, its thread goes on). More than 4 sources
// whose searches add up to enough work (core/parallel.h) run the blocks in one
// parallel loop (dynamic schedule, chunk 1) unless the caller is already inside
// a parallel region, where the calling thread runs them. The
// result is the same bit for bit on every run and every thread count. With
// `deterministic` the calling thread sums every source in list order (the same
// values up to the last bits). The sampled source set depends on `seed` and n
// only. Only reads the graph and the config; safe to call from several threads
// at once.
//
// Memory: O(threads x (n + m)) work state (per thread: distance, path count,
// dependency and predecessor slots, one per in-edge, edge and node sums, and
// up to one more set of sums of a block waiting for its turn; the reordering
// state of zero-length ties, 7 words per node, where they occur); nothing of
// size n^2. Time: O(sources x (m + n log n)); a search
// put in DAG order costs one more linear pass over its nodes and predecessors.
//
// Throws std::invalid_argument "edge_betweenness: edge_capacity must be empty or
// have one entry per edge (m), got k" before any work (core/length_check.h); a
// graph without nodes gives empty scores and sources_used 0; allocation failure
// propagates as std::bad_alloc.
BetweennessResult edge_betweenness(const ArrayGraph& graph, BetweennessConfig config = {});

// Element i of the result is betweenness.edge_scores[i] * capacity[i] (CSR
// order). Throws std::invalid_argument "capacity_weighted_importance: capacity
// length must equal edge_count" when the lengths differ.
std::vector<double> capacity_weighted_importance(const BetweennessResult& betweenness,
                                                 const std::vector<double>& capacity);

}  // namespace nubrix
