// Failure rounds and the disruption curve of a network that fails edge by edge.
//
// A failure round is an f64 per CSR edge: a whole number 1, 2, 3, ... (the round
// in which the edge fails), 0 (failed before the first round) or NaN (never
// fails). A round's stage is its value truncated toward zero, so 2.7 counts in
// stage 2. Two operations produce rounds (from an ordered removal sequence, or
// from per-edge failure probabilities) and network_disruption measures how the
// undirected connectivity of the network comes apart stage by stage.
//
// All three run on the calling thread, only read their inputs and keep no state;
// any number may run at once.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "core/graph_fingerprint.h"

namespace nubrix {

struct NetworkDisruption {
    // One entry per stage 0 .. R (R the largest stage given): 1 - (sum of squared
    // component sizes) / n^2 with every edge of that stage or an earlier one
    // failed. Counts ordered node pairs, a node with itself included: a connected
    // stage gives 0.0, one with every node isolated 1 - 1/n.
    std::vector<double> severed_fraction;
    // Per CSR edge: the first stage at which the edge is still intact but one of
    // its ends is cut off from the reference node (the node of largest total
    // degree, lowest id on ties); NaN when never.
    std::vector<double> stranded_round;
    uint64_t graph_fingerprint = kUnknownFingerprint;  // of the graph it was computed on
};

// Failure round per CSR edge from an ordered removal sequence: the k-th pair
// (counting from 1) gives round k to the first CSR edge source -> target that no
// earlier pair has taken, so repeating a pair takes parallel edges in CSR order.
// A pair of two nodes that names no remaining edge is skipped but still uses up
// its k. Edges never taken stay NaN.
// Throws std::invalid_argument when the sequence has 2^31 or more entries (the
// entry at index 2^31 - 1 would get a round outside the stage range), or
// "edge_failure_round: removal_sequence[i] = (u, v) names a node outside the
// graph ..." when a pair has an end not below the node count, before anything
// is allocated. O(n + m + sequence length) expected time.
std::vector<double> edge_failure_round(const ArrayGraph& graph,
                                       const std::vector<std::pair<uint32_t, uint32_t>>& removal_sequence);

// Failure round per entry of `edge_probabilities` (no graph needed).
// Selection: with `exposure_order`, every index whose probability is > 0;
// otherwise one draw per index, in index order, from an MT19937-64 engine seeded
// with `seed` (U = top 53 bits), selecting i when p_i > 0 and p_i > U (NaN and
// p <= 0 are never selected, and every index takes its draw). The selected
// indices are ordered by probability, highest first, lower index first on equal
// probabilities; a `limit` >= 0 keeps the first `limit` of them. The i-th kept
// (0-based, c kept) gets round i + 1 when `stages` <= 0, else
// floor(stages * i / c) + 1. Other entries are NaN. Throws nothing of its own.
std::vector<double> failure_sequence_from_probabilities(const std::vector<double>& edge_probabilities,
                                                        int32_t limit, int32_t stages, uint64_t seed,
                                                        bool exposure_order);

// The disruption curve and stranded rounds of `failure_round` (one per CSR edge).
//
// Edges are undirected links here. Stage i holds every edge whose stage is
// greater than i and every edge that never fails. Only nodes of the reference
// node's component in the whole graph can be cut off; a node's round is the
// first stage at which it is apart from the reference node, and an edge is
// stranded at the smaller round of its two ends when it has not failed by then.
//
// Throws std::invalid_argument, before anything is allocated:
// "network_disruption: failure_round length must equal the edge count", or, for
// the first entry that is infinite, at most -1 (negative stage) or at least 2^31,
// a text naming its index; "network_disruption: the largest failure_round = R
// needs ..." when the R + 1 entries of severed_fraction could never be held
// (core/memory_budget.h). A graph without edges gives severed_fraction [0.0].
//
// Cost: one union-find pass over the edges, ordered by stage once (O(m log m)),
// plus O(n) to give every node its round, whatever the number of stages; the
// work state follows the number of occupied stages, and only the result's
// severed_fraction has R + 1 entries.
NetworkDisruption network_disruption(const ArrayGraph& graph, const std::vector<double>& failure_round);

}  // namespace nubrix
