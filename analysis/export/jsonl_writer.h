// JSON Lines files of batch fragility results, for data pipelines: one compact
// JSON object per result and line, keys in byte order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "analysis/route_fragility/fragility_result.h"

namespace nubrix {

// Creates or truncates `path` and writes line i for results[i]: source and target
// from od_pairs[i] (0 and 0 when od_pairs is shorter; extra pairs are ignored),
// primary_distance (null when unreachable), path_length and, for a reachable
// result with entries, its bottleneck edge with bottleneck_ratio and
// replacement_distance (each null when not finite).
//
// A path containing a NUL character throws std::invalid_argument; a file that
// cannot be opened std::runtime_error "Cannot open file for writing: <path>";
// a write that fails after the open (a full disk) std::runtime_error
// "Failed to write file: <path>", so a truncated file is never reported as
// written.
void write_fragility_jsonl(const std::vector<FragilityResult>& results,
                           const std::vector<std::pair<uint32_t, uint32_t>>& od_pairs, const std::string& path);

}  // namespace nubrix
