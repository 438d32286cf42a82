// Alternative routes by the via-node method on a contraction hierarchy
// (Abraham, Delling, Goldberg, Werneck 2010): a via node v gives the route
// source -> v -> target made of two hierarchy routes.
//
// Candidates are the nodes met by both complete upward search spaces (from the
// source over the upward overlay, from the target over the downward one), tried
// in order of their combined search distance, smallest first. A route is kept
// when it is at most max_stretch times the shortest distance, shares less than
// max_sharing of its edges with the shortest route, and repeats no route already
// kept. The shortest route itself is never returned. The two legs are independent
// shortest routes, so a kept route may visit a node twice.
//
// Cost: two full searches over the overlays, a sort of the candidates, and two
// hierarchy route queries per candidate tried. Runs on the calling thread.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ch/contraction_hierarchy.h"
#include "core/graph.h"
#include "core/graph_fingerprint.h"

namespace nubrix {

struct ViaPathConfig {
    double max_stretch = 1.25;      // longest accepted route, as a multiple of the shortest distance
    double max_sharing = 0.8;       // accepted only when the shared fraction of edges is below this
    uint32_t max_alternatives = 3;  // most routes returned
};

struct AlternateRouteResult {
    double distance = 0.0;       // (via node -> target) + (source -> via node)
    std::vector<uint32_t> path;  // source first, target last, the via node once
    double sharing = 0.0;        // fraction of the route's edges that are edges of the shortest route
    double stretch = 0.0;        // distance / shortest distance
    uint64_t graph_fingerprint = kUnknownFingerprint;  // of the graph it was computed on
};

// Routes in acceptance order. Candidates of equal combined distance are tried in
// increasing node id. Ids not below ch.num_nodes throw std::out_of_range before
// any search; source == target, an unreachable target and max_alternatives 0 give
// an empty list.
std::vector<AlternateRouteResult> find_alternative_routes(const ContractionResult& ch, uint32_t source,
                                                          uint32_t target, ViaPathConfig config = ViaPathConfig{});

// The same search keeping only admissible routes: besides stretch, sharing and
// no repeat, a kept route passes no node twice and is locally optimal: every
// piece of it no longer than local_optimality times its length is a shortest
// path (within rounding). That is the T-test: the piece from the last route node
// more than T before the via node to the first more than T after it (or the
// route's ends) must be as long as the shortest distance between its ends, one
// more hierarchy distance query per candidate that gets that far. Step lengths
// are the lightest graph edge of each step. local_optimality 0 keeps the
// simplicity test alone. `graph` is the graph `ch` was built from; another one,
// local_optimality outside [0, 1] or NaN throw std::invalid_argument, ids not
// below ch.num_nodes std::out_of_range, before any search.
std::vector<AlternateRouteResult> find_admissible_routes(const ContractionResult& ch, const ArrayGraph& graph,
                                                         uint32_t source, uint32_t target,
                                                         ViaPathConfig config = ViaPathConfig{},
                                                         double local_optimality = 0.25);

}  // namespace nubrix
