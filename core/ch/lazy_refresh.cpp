/*
 * Keeps node priorities current during a parallel build while putting off witness searches. The
 * searched part of a priority is cached, so refresh can recombine it with new neighbour counts and
 * levels and mark the node stale. settle_batch then searches the stale nodes of a batch before
 * they are contracted and defers those that no longer belong in it. Once eager_from_ nodes are
 * contracted, refresh searches at once.
 */
#include "core/ch/lazy_refresh.h"

#include "core/ch/witness_search.h"

namespace nubrix {

namespace {

// Slots per thread below which a phase of cheap steps stays on the calling thread.
constexpr std::size_t kCheapGrain = 512;

}  // namespace

void LazyRefresh::start(const ContractionState& state, const CHBuildConfig& config, std::vector<double>& priority,
                        BuildCrew& crew) {
    crew.run(priority.size(), [&](std::size_t p, WitnessWorkspace& ws) {
        const auto v = static_cast<uint32_t>(p);
        // Searched with zeros for the neighbour count and level, which combined adds later, so the
        // cached value outlives changes to both.
        searched_[v] = contraction_priority(state, ws, v, 0, 0, config);
        priority[v] = combined(searched_[v], 0, 0, config);
    });
}

void LazyRefresh::settle_batch(const ContractionState& state, const CHBuildConfig& config,
                               const std::vector<uint32_t>& contracted_neighbors, const std::vector<uint32_t>& level,
                               std::vector<double>& priority, Batch& batch, std::vector<uint32_t>& deferred,
                               BuildCrew& crew) {
    std::vector<uint32_t>& nodes = batch.nodes;
    slots_.clear();
    for (uint32_t slot = 0; slot < nodes.size(); ++slot)
        if (stale_[nodes[slot]] != 0) slots_.push_back(slot);
    if (slots_.empty()) return;
    // Taken before the searches, which may overwrite the last node's own priority.
    const double last_key = priority[nodes.back()];
    crew.run(slots_.size(), [&](std::size_t p, WitnessWorkspace& ws) {
        const uint32_t v = nodes[slots_[p]];
        searched_[v] = contraction_priority(state, ws, v, 0, 0, config);
        priority[v] = combined(searched_[v], contracted_neighbors[v], level[v], config);
        stale_[v] = 0;
    }, 0);
    keep_.assign(nodes.size(), 1);
    bool any = false;
    for (const uint32_t slot : slots_) {
        // A tie with the old last key stays in the batch. A deferred node keeps its fresh priority
        // and is no longer stale; if every node is deferred, the batch ends up empty.
        if (priority[nodes[slot]] > last_key) {
            keep_[slot] = 0;
            deferred.push_back(nodes[slot]);
            any = true;
        }
    }
    if (!any) return;
    // The batch without the deferred nodes: slots renumbered, tasks kept in order.
    std::vector<uint32_t> new_slot(nodes.size(), 0);
    // Compacts in place, as kept never passes slot. With slot 1 of four deferred, slots 2 and 3
    // become 1 and 2, tasks of slot 1 are dropped and a task of slot 3 now names slot 2.
    uint32_t kept = 0;
    for (uint32_t slot = 0; slot < nodes.size(); ++slot) {
        if (keep_[slot] == 0) continue;
        new_slot[slot] = kept;
        nodes[kept] = nodes[slot];
        batch.dense[kept] = batch.dense[slot];
        ++kept;
    }
    nodes.resize(kept);
    batch.dense.resize(kept);
    std::size_t tasks = 0;
    for (const auto& task : batch.tasks)
        if (keep_[task.first] != 0) batch.tasks[tasks++] = {new_slot[task.first], task.second};
    batch.tasks.resize(tasks);
}

void LazyRefresh::refresh(const ContractionState& state, const CHBuildConfig& config, uint32_t contracted,
                          const std::vector<uint32_t>& contracted_neighbors, const std::vector<uint32_t>& level,
                          const std::vector<uint32_t>& affected, std::vector<double>& priority, BuildCrew& crew) {
    if (contracted < eager_from_) {
        crew.run(affected.size(), [&](std::size_t p, WitnessWorkspace&) {
            const uint32_t x = affected[p];
            // No search here: the searched part may be out of date until settle_batch renews it.
            // Tasks write by node id, so affected must not repeat a node.
            priority[x] = combined(searched_[x], contracted_neighbors[x], level[x], config);
            stale_[x] = 1;
        }, kCheapGrain);
        return;
    }
    crew.run(affected.size(), [&](std::size_t p, WitnessWorkspace& ws) {
        const uint32_t x = affected[p];
        searched_[x] = contraction_priority(state, ws, x, 0, 0, config);
        priority[x] = combined(searched_[x], contracted_neighbors[x], level[x], config);
        stale_[x] = 0;
    }, 0);
}

}  // namespace nubrix
