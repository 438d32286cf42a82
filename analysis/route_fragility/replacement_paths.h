// Replacement paths without a hierarchy: for every edge of the shortest route,
// the trip's length when that one directed edge fails, from two shortest-path
// trees instead of one search per failed edge.
//
// Both operations grow a forward tree from the source and a backward tree towards
// the target (Dijkstra on the graph and on its reverse), label every node with the
// route position where its tree path leaves (forward) or joins (backward) the
// route, and offer every non-tree edge u -> v as the detour
// dist(source, u) + w(u, v) + dist(v, target) to the route edges it bypasses.
// This is the scheme of Malik, Mittal and Gupta (1989) and Hershberger and Suri
// (2001). Each offer is the length of a real walk that avoids the edges it is
// offered to, so a value is never below the true replacement distance. When every
// edge has a reverse edge of the same weight and all weights are positive, the
// best replacement always leaves the source's tree side through one such edge and
// the values are exact. With one-way edges (or zero weights) the best replacement
// may need to cross between the two sides more than once; the value found is then
// an upper bound, +inf when no single crossing exists.
//
// Cost: two Dijkstra searches, one reverse-graph construction and one pass over
// the edges; collecting the minimum offer per route edge costs O(1) per offer for
// routes of up to about 200,000 edges and O(log D) beyond, O(m log m) at worst.
// Both run on the calling thread.
#pragma once

#include <cstdint>

#include "analysis/route_fragility/fragility_result.h"
#include "core/graph.h"

namespace nubrix {

struct BernsteinConfig {
    // Breakpoints sit at epsilon * L, (1 + epsilon) * epsilon * L, ... along a
    // route of length L; smaller values place more of them and widen less.
    double epsilon = 0.1;
};

// Exact-span variant: a detour that leaves the forward tree at route node a and
// joins the backward tree at route node b is offered to route edges a .. b-1.
// Ids not below the node count throw std::out_of_range before any search. An
// unreachable target gives primary_distance INF and no entries; source == target
// gives distance 0, path [source] and no entries. A route edge that no detour
// bypasses keeps replacement_distance and fragility_ratio INF.
FragilityResult hershberger_suri(const ArrayGraph& graph, uint32_t source, uint32_t target);

// Coarser variant after Bernstein (2010): route positions at geometrically growing
// distances (factor 1 + epsilon) are breakpoints, and each detour's span is
// widened outward to the nearest breakpoints, so every value is at most the
// hershberger_suri value for the same edge. A widened span also holds route edges
// that the detour itself runs over (before it leaves the route or after it
// rejoins), so unlike hershberger_suri a value may be below the true replacement
// distance, finite even for an edge without any replacement. Throws std::invalid_argument, before
// any search, for an epsilon that is not > 0, for one so small that
// 1 + epsilon == 1, and for one that would need more than a million breakpoint
// steps (ln(1/epsilon) / ln(1 + epsilon)), which would hold the caller for hours.
FragilityResult bernstein_approx(const ArrayGraph& graph, uint32_t source, uint32_t target,
                                 BernsteinConfig config = BernsteinConfig{});

}  // namespace nubrix
