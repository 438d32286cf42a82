// Route fragility: how long a trip becomes when one edge of its shortest route
// fails, for every edge of the route.
//
// The route comes from a hierarchy query; each route edge is then blocked in turn
// (every parallel edge of that direction at once, the reverse direction stays
// usable) and the whole trip, origin to destination, is measured again. All those
// trips lead to the same destination, so the distances to it in the whole graph
// are computed once per route and guide every blocked search toward it: a search
// then settles a thin band of near-shortest detours instead of a ball around the
// origin, and the answers are the exact shortest distances without the edge.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "analysis/route_fragility/fragility_result.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/graph.h"
#include "core/ch/shortcut_index.h"

namespace nubrix {

// Preconditions: `ch` is the hierarchy of `graph`, `shortcut_index` was built
// from `ch`. A hierarchy or index of another node count throws
// std::invalid_argument, a node id not below the node count std::out_of_range,
// both before any search. An unreachable target, or source == target, gives a
// result without entries.
//
// The route's edges are rated in order on the calling thread until the searches
// made predict enough work for the rest to be worth a thread team
// (core/parallel.h, measured_parallel_for; never inside a parallel region); every
// entry is written by its own iteration, so the result does not depend on the
// number of threads. A call borrows its query and search arrays from the
// hierarchy and the graph and reads the graph's incoming edges, both kept from
// call to call (core/derived_cache.h): after the first call on a graph, a call
// costs its searches, not the graph's size.
FragilityResult route_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                const ArrayGraph& graph, uint32_t source, uint32_t target);

// One result per (source, target) pair, in the order of `pairs`, each as
// route_fragility gives it; the pairs shared by a team as the edges of a route
// are, each pair's edges rated on the thread that took it. Every pair is checked
// before any is processed.
std::vector<FragilityResult> batch_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                             const ArrayGraph& graph,
                                             const std::vector<std::pair<uint32_t, uint32_t>>& pairs);

}  // namespace nubrix
