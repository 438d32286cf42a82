// The lazy refresh of the parallel hierarchy build (CHBuildConfig::lazy_refresh).
//
// Internal to the parallel build. The eager build searches the edge difference
// of every live neighbour of a batch again after each iteration; those searches
// cost about as much as the whole sequential build. The lazy refresh splits a
// priority into its searched term (the edge difference times its weight) and
// its counted terms (contracted neighbours and level):
//
// - after an iteration, below the top tenth of the order, a neighbour of the
//   batch takes its new counted terms at once, keeps its searched term, and is
//   marked stale; in the top tenth (few nodes, many arcs each, where priorities
//   move most) every neighbour is searched again, as the eager build does;
// - when a batch takes a stale node, its searched term is computed again on the
//   state before the iteration; a node whose fresh priority exceeds the key of
//   the last node the batch took leaves the batch and goes back to the order
//   with its fresh priority (deferred), the others stay;
// - a batch takes at most a sixteenth of the live nodes (at least one), so the
//   few nodes of the top are contracted in small batches.
//
// The batch size never follows the thread count, and every search here only
// reads the state and writes its own node's slot, so the hierarchy is the same
// on any number of threads.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ch/batch_selection.h"
#include "core/ch/build_crew.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/ch/contraction_state.h"

namespace nubrix {

class LazyRefresh {
public:
    explicit LazyRefresh(uint32_t n) : searched_(n, 0.0), stale_(n, 0), eager_from_(n - n / 10) {}

    // The automatic batch size: a thirty-second of the nodes (at least one).
    static uint32_t automatic_batch(uint32_t n) { return n / 32 > 0 ? n / 32 : 1; }

    // The batch size of an iteration with `live` nodes left.
    static uint32_t batch_limit(uint32_t batch_size, uint32_t live) {
        const uint32_t top = live / 16 > 0 ? live / 16 : 1;
        return batch_size < top ? batch_size : top;
    }

    // The first priorities: every node searched, none stale.
    void start(const ContractionState& state, const CHBuildConfig& config, std::vector<double>& priority,
               BuildCrew& crew);

    // Before the batch's searches: recomputes the stale nodes of the batch and
    // drops from it (and appends to `deferred`) those whose fresh priority
    // exceeds the key of its last node.
    void settle_batch(const ContractionState& state, const CHBuildConfig& config,
                      const std::vector<uint32_t>& contracted_neighbors, const std::vector<uint32_t>& level,
                      std::vector<double>& priority, Batch& batch, std::vector<uint32_t>& deferred, BuildCrew& crew);

    // After an iteration, `contracted` nodes contracted in all: the new priorities
    // of the batch's live neighbours.
    void refresh(const ContractionState& state, const CHBuildConfig& config, uint32_t contracted,
                 const std::vector<uint32_t>& contracted_neighbors, const std::vector<uint32_t>& level,
                 const std::vector<uint32_t>& affected, std::vector<double>& priority, BuildCrew& crew);

private:
    static double combined(double searched, uint32_t contracted_neighbors, uint32_t level, const CHBuildConfig& config) {
        // The sum in the order contraction_priority adds its terms, so that a
        // node refreshed here has the priority that function gives.
        return searched + static_cast<double>(contracted_neighbors) * config.contracted_neighbors_weight +
               static_cast<double>(level) * config.level_weight;
    }

    std::vector<double> searched_;  // per node: the edge difference term of its last search
    std::vector<uint8_t> stale_;    // per node: counted terms newer than its search
    std::vector<uint32_t> slots_;   // settle_batch: the stale slots of the batch
    std::vector<uint8_t> keep_;     // settle_batch: per slot
    uint32_t eager_from_;           // from this many contracted nodes on, neighbours are searched at once
};

}  // namespace nubrix
