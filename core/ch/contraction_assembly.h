// The last step of a hierarchy build: the finished record from the working lists.
//
// Internal to the build (sequential and parallel). O(n + arcs) time; reads the
// state only.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ch/contraction_hierarchy.h"
#include "core/ch/contraction_state.h"

namespace nubrix {

// Builds the finished record from the working lists; `level` now holds the ranks.
ContractionResult assemble_contraction_result(const ContractionState& state, uint32_t n,
                                              const std::vector<uint32_t>& level,
                                              const std::vector<uint32_t>& order);

}  // namespace nubrix
