// Summary of a batch of point-to-node snapping results: how many points found a
// node, how many matched one exactly, how many lay farther than a warning
// distance, and the distribution of the snapping distances.
#pragma once

#include <cstdint>
#include <vector>

#include "core/graph.h"

namespace nubrix {

// One point snapped to a node. Nothing in the library produces these; they come
// from the caller's own snapping.
struct SnapResult {
    uint32_t node = INVALID_NODE;  // INVALID_NODE marks a failed snap
    double distance_m = 0.0;       // from the point to `node`, metres
    bool exact = false;            // the point matched the node exactly
};

struct SnapQualityReport {
    uint32_t total = 0;
    uint32_t succeeded = 0;   // node is not INVALID_NODE
    uint32_t failed = 0;      // node is INVALID_NODE
    uint32_t exact_node = 0;  // succeeded and exact
    uint32_t warned = 0;      // succeeded and farther than the warning threshold
    // Over the succeeded results, by the library rule (core/percentiles.h); 0.0
    // when none succeeded.
    double p50_distance_m = 0.0;
    double p90_distance_m = 0.0;
    double p95_distance_m = 0.0;
    double p99_distance_m = 0.0;
    double max_distance_m = 0.0;
};

// A pure function of the batch; a result is warned when warn_threshold_m <
// distance_m (a NaN threshold warns none). A NaN distance sorts after every
// number. Never throws except on allocation failure. O(k log k) for k results.
SnapQualityReport snap_quality(const std::vector<SnapResult>& results, double warn_threshold_m);

}  // namespace nubrix
