// Per-node arrays of a bidirectional hierarchy search, reused from query to query.
//
// Clearing n entries per query would cost more than the search itself on a large
// graph, so entries carry the number of the query that wrote them: an entry whose
// stamp is not the current generation reads as unreached, and starting a query is
// one increment.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/graph.h"

namespace nubrix {

struct SearchWorkspace {
    std::vector<double> forward_distance;
    std::vector<double> backward_distance;
    std::vector<uint32_t> forward_parent;   // INVALID_NODE at the source
    std::vector<uint32_t> backward_parent;  // INVALID_NODE at the target
    std::vector<uint32_t> forward_stamp;
    std::vector<uint32_t> backward_stamp;
    uint32_t generation = 0;  // 0 is never current
    bool initialised = false;

    // Sizes every array to n entries (stamps 0) and makes generation 1 current.
    void initialise(uint32_t n) {
        forward_distance.assign(n, INF);
        backward_distance.assign(n, INF);
        forward_parent.assign(n, INVALID_NODE);
        backward_parent.assign(n, INVALID_NODE);
        forward_stamp.assign(n, 0);
        backward_stamp.assign(n, 0);
        generation = 1;
        initialised = true;
    }

    // Starts a query: sizes the arrays on first use, then advances the generation.
    // On wrap-around to 0 the stamps are cleared and generation 1 is used.
    void start_query(uint32_t n) {
        if (!initialised) initialise(n);
        if (++generation == 0) {
            std::fill(forward_stamp.begin(), forward_stamp.end(), 0u);
            std::fill(backward_stamp.begin(), backward_stamp.end(), 0u);
            generation = 1;
        }
    }

    double forward(uint32_t v) const { return forward_stamp[v] == generation ? forward_distance[v] : INF; }
    double backward(uint32_t v) const { return backward_stamp[v] == generation ? backward_distance[v] : INF; }

    void set_forward(uint32_t v, double d, uint32_t parent) {
        forward_distance[v] = d;
        forward_parent[v] = parent;
        forward_stamp[v] = generation;
    }
    void set_backward(uint32_t v, double d, uint32_t parent) {
        backward_distance[v] = d;
        backward_parent[v] = parent;
        backward_stamp[v] = generation;
    }
};

}  // namespace nubrix
