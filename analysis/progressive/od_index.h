// A fixed random sample of origin-destination trips inside an area, and the
// degradation score of a damaged state of the area: how much the trips stretch
// and how many are cut off. The Monte Carlo and greedy-betweenness removal
// strategies (analysis/progressive/) value each removal level with it.
//
// Links. Removing a candidate edge u -> v blocks its link, the undirected pair
// {u, v}: both directions and every parallel edge between the two nodes. Several
// removed candidates can share a link (the two directions of a street, parallel
// edges), so the blocked links are counted (BlockedLinks, core/adjacency_graph.h):
// a link stays blocked until the last of its candidates is put back, and at
// every removal level exactly the links of the candidates still removed are
// blocked.
//
// Distances here leave unreached nodes at NOT_REACHED (core/adjacency_graph.h),
// which is finite, so sums with it stay finite; a distance counts as reached
// when it is below NOT_REACHED.
//
// Putting a link back repairs the distances of every sampled origin in place
// (core/incremental_sssp.h) instead of searching again: only the directions the
// area has between the two ends come back, each with its lightest weight, so a
// repaired vector equals a fresh od_dijkstra of the same blocked state, bit for
// bit (a one-way street stays one-way).
//
// Thread safety: an index is read-only once built and may be shared by any
// number of threads; each thread owns its blocked links, distance vectors and
// heap. Nothing here throws but std::bad_alloc (and pair_distances'
// std::out_of_range for vectors that do not belong to the index).
#pragma once

#include <cstdint>
#include <vector>

#include "core/adjacency_graph.h"
#include "core/graph.h"
#include "core/seeded_hash.h"

namespace nubrix {

struct OdPair {
    uint32_t source = 0;
    uint32_t target = 0;
    double intact_distance = 0.0;  // reached, hence finite
};

struct OdSampleIndex {
    // The area's out-edges per node, in CSR order.
    AdjacencyGraph adjacency;
    // The sample in draw order; a pair drawn twice is listed (and counted) twice.
    std::vector<OdPair> sampled_pairs;
    // The distinct sources of sampled_pairs in order of first appearance.
    std::vector<uint32_t> pair_sources;
    // Per node, its position in pair_sources; INVALID_NODE for other nodes.
    std::vector<uint32_t> source_slot;
    // Per position of pair_sources, the intact one-to-all distances.
    std::vector<std::vector<double>> intact_distances;
};

// The sample: up to P = `count` pairs (20 when `count` is 0) from at most 5 P
// attempts (a 64-bit budget), each drawing s then t uniformly from [0, n) with
// one MT19937-64 seeded with `seed` (core/random.h); an attempt with s = t or t
// not reachable from s is spent without a pair. The sample may hold fewer than P
// pairs, or none (a graph without edges or of fewer than 2 nodes). Cost: one
// search per distinct source drawn, the new sources of each batch of attempts
// searched in parallel (up to max_threads(), not inside a parallel region, when
// their searches are worth a team, core/parallel.h);
// memory one distance vector per source drawn until the index is returned, then
// one per source that gave a pair.
OdSampleIndex build_od_sample_index(const ArrayGraph& graph, uint32_t count, uint64_t seed);

// One-to-all distances from `source` with `blocked` closed, into `dist` (resized
// to the node count); `heap` is scratch. Binary heap, strict relaxation, stale
// entries skipped. Precondition: source < node count (unchecked).
void od_dijkstra(const OdSampleIndex& index, uint32_t source, const BlockedLinks& blocked,
                 std::vector<double>& dist, std::vector<DistanceNode>& heap);
std::vector<double> od_dijkstra(const OdSampleIndex& index, uint32_t source, const BlockedLinks& blocked);

// Per sampled pair, the entry at its target of the vector at its source's slot;
// `current` holds one vector per position of pair_sources. `out` is resized to
// the pair count.
void pair_distances(const OdSampleIndex& index, const std::vector<std::vector<double>>& current,
                    std::vector<double>& out);
std::vector<double> pair_distances(const OdSampleIndex& index, const std::vector<std::vector<double>>& current);

// The score of one level, from the current distance c[i] of every pair:
//   0.4 x min(1, (mean stretch - 1) / 5) + 0.6 x (1 - reached share)
// with the mean stretch over the reached pairs (c[i] / intact distance, summed in
// pair order) and an undefined (NaN) (mean - 1) / 5 counting as 1 (a pair whose
// intact distance is 0). When no pair is reached the first term counts as its
// maximum 0.4, so the score is 1.0 and never below that of a level that still
// reaches some pair. No pairs at all: 0.0. The intact state scores 0.0.
double od_degradation_score(const std::vector<OdPair>& pairs, const std::vector<double>& current);

// Repairs one source's distances `dist` after the link {u, v} was released from
// `blocked` (dist must be exact for `blocked` plus {u, v}): the directions the
// adjacency holds between u and v come back, each with its lightest weight, and
// every improvement propagates. Afterwards dist equals od_dijkstra with
// `blocked`. `heap` is scratch.
void restore_link(const OdSampleIndex& index, const BlockedLinks& blocked, std::vector<double>& dist, uint32_t u,
                  uint32_t v, std::vector<DistanceNode>& heap);

// A removal level evaluated from scratch: current[i] = od_dijkstra from
// pair_sources[i] with `blocked`, then the score. `pair_buffer` is scratch.
double evaluate_level_from_scratch(const OdSampleIndex& index, const BlockedLinks& blocked,
                                   std::vector<std::vector<double>>& current, std::vector<double>& pair_buffer,
                                   std::vector<DistanceNode>& heap);

// Puts one removed candidate u -> v back: takes one off its link's count and,
// when that releases the link, repairs every current vector (restore_link,
// skipping sources whose two ends are at their intact distances or that the
// link cannot shorten); then scores the level. `current` must be exact for
// `blocked` with the candidate still removed.
double reinsert_candidate(const OdSampleIndex& index, BlockedLinks& blocked, uint32_t u, uint32_t v,
                          std::vector<std::vector<double>>& current, std::vector<double>& pair_buffer,
                          std::vector<DistanceNode>& heap);

}  // namespace nubrix
