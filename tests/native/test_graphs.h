// Small graphs for the native tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "core/random.h"

namespace nubrix::testing {

struct E {
    uint32_t u;
    uint32_t v;
    double w;
};

// CSR graph whose out-lists keep the order of `edges` (the edge-list constructor
// does not promise that, and first-edge rules depend on it).
inline ArrayGraph graph_of(uint32_t n, const std::vector<E>& edges, std::vector<Coord> coords = {}) {
    std::vector<uint32_t> off(n + 1, 0);
    for (const E& e : edges) ++off[e.u + 1];
    for (uint32_t i = 0; i < n; ++i) off[i + 1] += off[i];
    std::vector<uint32_t> tgt(edges.size());
    std::vector<double> wts(edges.size());
    std::vector<uint32_t> next(off.begin(), off.end() - 1);
    for (const E& e : edges) {
        tgt[next[e.u]] = e.v;
        wts[next[e.u]++] = e.w;
    }
    return ArrayGraph(std::move(off), std::move(tgt), std::move(wts), std::move(coords));
}

// Both directions of each undirected (u, v, w).
inline std::vector<E> both_ways(const std::vector<E>& undirected) {
    std::vector<E> out;
    for (const E& e : undirected) {
        out.push_back(e);
        out.push_back({e.v, e.u, e.w});
    }
    return out;
}

// A side x side grid of roads with integer weights 0 to 3 (ties, zeros), about
// one road in seven one-way, the others both ways with one weight.
inline ArrayGraph weighted_grid(Rng& rng, uint32_t side) {
    std::vector<E> edges;
    for (uint32_t r = 0; r < side; ++r)
        for (uint32_t c = 0; c < side; ++c) {
            const uint32_t v = r * side + c;
            for (const uint32_t next : {c + 1 < side ? v + 1 : v, r + 1 < side ? v + side : v}) {
                if (next == v) continue;
                const auto w = static_cast<double>(bounded(rng, 4));
                edges.push_back({v, next, w});
                if (bounded(rng, 7) != 0) edges.push_back({next, v, w});
            }
        }
    return graph_of(side * side, edges);
}

}  // namespace nubrix::testing
