// The last step of a hierarchy build: the finished record from the working lists.
//
// Internal to the build (sequential and parallel). O(n + arcs) time; reads the
// state only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/ch/contraction_hierarchy.h"
#include "core/ch/contraction_state.h"

namespace nubrix {

// Runs task(0) .. task(count - 1), in any order and possibly at once.
using AssemblyTasks = std::function<void(std::size_t count, const std::function<void(std::size_t)>& task)>;

// Builds the finished record from the working lists; `level` now holds the ranks.
// The upward overlay, the downward overlay and the middle map are three
// independent tasks, run by `run_tasks` when given (the parallel build hands them
// to its workers), else one after the other.
ContractionResult assemble_contraction_result(const ContractionState& state, uint32_t n,
                                              const std::vector<uint32_t>& level,
                                              const std::vector<uint32_t>& order,
                                              const AssemblyTasks& run_tasks = {});

}  // namespace nubrix
