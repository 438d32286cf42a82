// Per-node labels of a bidirectional hierarchy search, reused from query to query.
//
// Clearing n entries per query would cost more than the search itself on a large
// graph, so labels carry the number of the query that wrote them: a label whose
// stamp is not the current generation reads as unreached (distance INF), and
// starting a query is one increment.
//
// A label keeps a node's distance, parent and stamp side by side, so the test and
// the update of one relaxation touch one cache line instead of three arrays.
#pragma once

#include <cstdint>
#include <vector>

#include "core/generation_stamp.h"
#include "core/graph.h"

namespace nubrix {

struct SearchLabel {
    double distance = INF;
    uint32_t parent = INVALID_NODE;  // INVALID_NODE at the search's start node
    uint32_t stamp = 0;              // generation that wrote the label
};

struct SearchWorkspace {
    std::vector<SearchLabel> forward;   // distances from the source
    std::vector<SearchLabel> backward;  // distances to the target
    uint32_t generation = 0;            // 0 is never current
    bool initialised = false;

    // Sizes both label arrays to n entries (stamps 0) and makes generation 1 current.
    void initialise(uint32_t n) {
        forward.assign(n, SearchLabel{});
        backward.assign(n, SearchLabel{});
        generation = 1;
        initialised = true;
    }

    // Starts a query: sizes the arrays on first use, then advances the generation.
    // On wrap-around to 0 the stamps are cleared and generation 1 is used.
    void start_query(uint32_t n) {
        if (!initialised) initialise(n);
        advance_generation(generation, [this] {
            for (SearchLabel& l : forward) l.stamp = 0;
            for (SearchLabel& l : backward) l.stamp = 0;
        });
    }

    bool forward_current(uint32_t v) const { return forward[v].stamp == generation; }
    bool backward_current(uint32_t v) const { return backward[v].stamp == generation; }
    double forward_distance(uint32_t v) const { return forward_current(v) ? forward[v].distance : INF; }
    double backward_distance(uint32_t v) const { return backward_current(v) ? backward[v].distance : INF; }

    void set_forward(uint32_t v, double d, uint32_t parent) { forward[v] = SearchLabel{d, parent, generation}; }
    void set_backward(uint32_t v, double d, uint32_t parent) { backward[v] = SearchLabel{d, parent, generation}; }
};

}  // namespace nubrix
