// Filtered route fragility: route fragility that settles route edges by cheap
// screens first and runs a blocked hierarchy query only for the rest (filter,
// then verify).
//
// Screens, in order: a bridge of the undirected view has no replacement; an edge
// between two nodes ranked high in the hierarchy is taken to cost nothing when it
// fails (ratio 1.0); and when the landmark lower bound of the whole trip is
// already close to its primary distance, every remaining edge is taken to cost
// nothing. The two last screens are heuristics: they trade exactness for speed.
#pragma once

#include <cstdint>

#include "analysis/route_fragility/fragility_result.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/graph.h"
#include "core/landmarks.h"
#include "core/ch/shortcut_index.h"

namespace nubrix {

struct FilterConfig {
    // Position in the sorted node ranks that sets the hierarchy-level threshold.
    double ch_level_percentile = 0.8;
    // The landmark screen applies when primary distance / lower bound is below this.
    double skip_ratio_threshold = 1.05;
    bool use_ch_level_filter = true;
    bool use_alt_filter = true;
};

struct FilteredFragilityResult : FragilityResult {
    uint32_t edges_screened = 0;  // settled by a screen
    uint32_t edges_computed = 0;  // settled by a blocked query
};

// Runs on the calling thread. Node ids not below the node count throw
// std::out_of_range; a hierarchy, shortcut index or landmark tables of another
// node count std::invalid_argument, before any search. Unlike route_fragility, a
// source equal to the target gives the default result (primary distance INF).
FilteredFragilityResult filtered_route_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                                 const ArrayGraph& graph, const LandmarkData& landmarks,
                                                 uint32_t source, uint32_t target,
                                                 FilterConfig config = FilterConfig{});

}  // namespace nubrix
