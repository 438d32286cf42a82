// The last step of a hierarchy build: the finished record from the final edges
// taken from the nodes as they were contracted.
//
// Internal to the build (sequential and parallel). O(n + edges) time. Holds at
// most one column of the final edges twice at any moment: each column moves into
// its overlay array and is released before the next, and the middle map is
// filled last, from the overlays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ch/contraction_hierarchy.h"
#include "core/ch/contraction_state.h"
#include "core/ch/final_edges.h"
#include "core/ch/task_runner.h"

namespace nubrix {

// Builds the finished record: `rank` (the contraction position of each node) and
// `order` move into it; the final edges are released on the way. The overlays
// hold, per node in id order, its final edges in list order followed by the
// set-aside edges it owns (state.set_aside) that lead up from it, in set-aside
// order. middle_map keeps, per ordered pair, the middle of the lightest final
// edge (the first in list order among equal weights; a set-aside edge is never
// lighter than the arc that stood for its pair). The loops over nodes and over
// the map's slots are split into tasks run by `run_tasks` when given (the
// parallel build hands them to its workers), else one after the other.
ContractionResult assemble_contraction_result(FinalEdges&& edges, const std::vector<OverlayEdge>& set_aside,
                                              std::vector<uint32_t> rank, std::vector<uint32_t> order,
                                              const TaskRunner& run_tasks = {});

}  // namespace nubrix
