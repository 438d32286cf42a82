// Edge fragility: a rating of every edge of the graph, independent of any trip.
//
// Per CSR edge: whether its undirected node pair is a bridge, how many nodes the
// bridge's failure strands, and how much longer the trip between the edge's two
// end nodes becomes when the pair fails in both directions. The measurement is
// made once per undirected node pair, so both directions of a two-way road and
// parallel edges share one pair of queries and receive the same values; bridges
// cost no query at all.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ch/contraction_hierarchy.h"
#include "core/graph.h"
#include "core/ch/shortcut_index.h"
#include "core/graph_fingerprint.h"

namespace nubrix {

struct EdgeFragilityConfig {
    bool compute_ratio = true;     // fill fragility_ratio and replacement_distance
    bool compute_stranded = true;  // fill stranded_count from the bridge analysis
};

// One element per CSR edge in each vector.
struct EdgeFragilityResult {
    // replacement_distance / unblocked distance between the end nodes, measured
    // from the smaller id to the larger; INF for bridges, for pairs without a
    // replacement and when the unblocked distance is not positive; 1.0 for self
    // loops and when compute_ratio is false.
    std::vector<double> fragility_ratio;
    // Distance between the end nodes with both directions of the pair blocked;
    // INF for bridges, self loops and when compute_ratio is false.
    std::vector<double> replacement_distance;
    // For a bridge edge, the nodes on the smaller side of its cut; else 0.
    std::vector<uint32_t> stranded_count;
    // 1 on every CSR edge of a bridge pair.
    std::vector<uint8_t> is_bridge;
    uint64_t graph_fingerprint = kUnknownFingerprint;  // of the graph it was computed on
};

// Preconditions: `ch` is the hierarchy of `graph` and `shortcut_index` was built
// from it; another node count throws std::invalid_argument before any work.
// The undirected pairs are rated in order on the calling thread until their
// blocked queries predict enough work for the rest to be worth a thread team
// (core/parallel.h); the result does not depend on the number of threads.
EdgeFragilityResult edge_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                   const ArrayGraph& graph, EdgeFragilityConfig config = EdgeFragilityConfig{});

// The same rating for the trip each edge serves: every CSR edge u -> v gets the
// distance from u to v with every u -> v edge blocked (the other direction stays
// open), and its ratio to the distance from u to v without a failure, so parallel
// edges share their values and the two directions of a two-way road are rated
// apart. replacement_distance is INF exactly when no other u -> v route remains
// (ratio INF too); self loops keep ratio 1.0 and replacement INF (they change no
// trip); is_bridge and stranded_count are those of edge_fragility.
//
// Cost: one blocked query per distinct directed pair (none for bridge pairs,
// which no route replaces). The unblocked distance needs no query of its own:
// a u -> v route either is one u -> v edge or avoids them all, so it is the
// smaller of the lightest u -> v edge and the blocked distance. Parallel over the
// pairs as edge_fragility; the result does not depend on the number of threads.
EdgeFragilityResult directed_edge_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                            const ArrayGraph& graph, EdgeFragilityConfig config = EdgeFragilityConfig{});

}  // namespace nubrix
