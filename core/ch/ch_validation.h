// Checks a hierarchy query against plain Dijkstra on the graph itself, over every
// ordered pair of distinct nodes or over a reproducible random sample of pairs.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ch/ch_query.h"
#include "core/graph.h"

namespace nubrix {

struct ValidationConfig {
    bool sampled = true;        // false: every ordered pair of distinct nodes
    uint32_t pair_count = 10000;  // pairs drawn in sampled mode
    uint64_t seed = 42;
    double tolerance = 1e-6;  // largest accepted |reference - ch| between finite distances
    bool stop_at_first_mismatch = false;
};

struct ValidationMismatch {
    uint32_t source = 0;
    uint32_t target = 0;
    double reference_distance = 0.0;  // Dijkstra
    double ch_distance = 0.0;
};

struct ValidationReport {
    bool passed = true;  // true when no pair disagreed, also when none was tested
    uint32_t pairs_tested = 0;
    uint32_t mismatches = 0;
    // Largest |reference - ch| over pairs where both are finite; 0.0 when none.
    double max_absolute_error = 0.0;
    std::vector<ValidationMismatch> mismatch_list;  // in test order
};

// Compares query.distance with dijkstra_pair on `graph` for each pair. The query's
// hierarchy must have been built from `graph`; a different node count throws
// std::invalid_argument before any pair is drawn. Uses the query's workspace.
ValidationReport validate(const NubrixGraph& graph, CHQuery& query, const ValidationConfig& config);

}  // namespace nubrix
