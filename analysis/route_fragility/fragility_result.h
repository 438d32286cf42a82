// What a route loses when one of its edges fails: the result records shared by
// route fragility, the replacement-path solvers, filtered fragility, validation
// and the result writers.
#pragma once

#include <cstdint>
#include <vector>

#include "core/graph.h"
#include "core/graph_fingerprint.h"

namespace nubrix {

// One edge of a route and the trip's length without it.
struct EdgeFragility {
    uint32_t source = INVALID_NODE;     // tail of the route edge
    uint32_t target = INVALID_NODE;     // head of the route edge
    double replacement_distance = INF;  // origin to destination with (source, target) blocked
    double fragility_ratio = 0.0;       // replacement_distance / primary distance
};

struct FragilityResult {
    double primary_distance = INF;       // INF when the destination is unreachable
    std::vector<uint32_t> primary_path;  // origin first, destination last; empty when unreachable
    // Entry i rates the edge from primary_path[i] to primary_path[i + 1].
    std::vector<EdgeFragility> edge_fragilities;

    // False for INF and for NaN.
    bool valid() const { return primary_distance < INF; }

    // The first entry with the largest ratio; 0 with fewer than two entries. A NaN
    // ratio compares false both ways, so it never takes the place of a candidate
    // and, as candidate 0, is never replaced.
    uint64_t bottleneck_index() const {
        uint64_t best = 0;
        for (uint64_t i = 1; i < edge_fragilities.size(); ++i)
            if (edge_fragilities[i].fragility_ratio > edge_fragilities[best].fragility_ratio) best = i;
        return best;
    }

    // The entry at bottleneck_index(), or nullptr when there are no entries. The
    // pointer is valid while the record and its list live unchanged.
    const EdgeFragility* bottleneck() const {
        if (edge_fragilities.empty()) return nullptr;
        return &edge_fragilities[bottleneck_index()];
    }
    uint64_t graph_fingerprint = kUnknownFingerprint;  // of the graph it was computed on
};

// The ratio rule every producer shares: INF when there is no replacement,
// otherwise the plain IEEE quotient (a zero primary distance gives INF or NaN).
inline double fragility_ratio_of(double replacement_distance, double primary_distance) {
    if (replacement_distance >= INF) return INF;
    return replacement_distance / primary_distance;
}

}  // namespace nubrix
