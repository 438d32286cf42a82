// Self-checks of the hierarchy-based fragility machinery against plain Dijkstra.
//
// For random origin-destination pairs, each edge of the shortest route is removed
// once by the code under test and once for real, from a copy of the graph that
// Dijkstra then searches. validate_fragility checks route_fragility as a whole;
// validate_shortcut_interaction checks the blocked hierarchy query directly, which
// is where shortcuts running over a blocked edge must be avoided. Every tested
// edge costs one copy of the graph and one Dijkstra search, so these are meant
// for test-sized samples.
#pragma once

#include <cstdint>

#include "core/ch/contraction_hierarchy.h"
#include "core/graph.h"
#include "core/ch/shortcut_index.h"

namespace nubrix {

struct FragilityValidationConfig {
    uint32_t sample_count = 100;  // pairs drawn (a pair of equal nodes is drawn but not tested)
    uint64_t seed = 42;           // only the low 32 bits seed the generator
    double tolerance = 1e-6;      // largest accepted absolute difference
};

struct FragilityValidationReport {
    bool passed = true;
    uint32_t pairs_tested = 0;  // drawn pairs with a finite route
    uint32_t edges_tested = 0;
    uint32_t mismatches = 0;
    // Largest |tested - reference| over comparisons where both were finite.
    double max_absolute_error = 0.0;
};

// The graph without every edge from u to v (parallel ones included; edges v -> u
// stay), other edges in their CSR order, without coordinates.
ArrayGraph graph_without_edge(const ArrayGraph& graph, uint32_t u, uint32_t v);

// Pairs are drawn with the 32-bit Mersenne Twister seeded with the low 32 bits of
// config.seed: two outputs per sample, each reduced modulo the node count, so the
// same graph size always gives the same pairs. A graph without nodes draws
// nothing. A hierarchy or shortcut index of another node count throws
// std::invalid_argument before any work.
FragilityValidationReport validate_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                             const ArrayGraph& graph, const FragilityValidationConfig& config);
FragilityValidationReport validate_shortcut_interaction(const ContractionResult& ch,
                                                        const ShortcutIndex& shortcut_index, const ArrayGraph& graph,
                                                        const FragilityValidationConfig& config);

}  // namespace nubrix
