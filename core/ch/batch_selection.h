// The choice of the nodes the parallel hierarchy build contracts together.
//
// Internal to the parallel build. The live nodes are kept ordered by (priority,
// node id), a total order, so the batch is fully determined by the state. After
// an iteration only the batch leaves and the nodes whose priority was refreshed
// move, so the order is mended (filtered, and merged with the moved nodes) rather
// than sorted again; the mending and the first sort are cut into pieces run by
// a TaskRunner (the build's threads), with the same result however they run.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/ch/contraction_state.h"
#include "core/ch/task_runner.h"

namespace nubrix {

// A batch: its nodes in selection order, per node whether it is dense (is_dense,
// on the state before the iteration), and the tasks of the shortcut searches:
// (slot, index in the node's in-list) of each live in-arc, slot by slot in list
// order.
struct Batch {
    std::vector<uint32_t> nodes;
    std::vector<uint8_t> dense;
    std::vector<std::pair<uint32_t, uint32_t>> tasks;
};

// A node with its priority: a sort of these finds each priority beside its node
// rather than in the array of all nodes' priorities.
struct KeyedNode {
    double priority;
    uint32_t node;
};

class BatchSelector {
public:
    BatchSelector() = default;
    // Nodes 0 .. n - 1, all live, ordered by (priority, id).
    BatchSelector(uint32_t n, const std::vector<double>& priority, const TaskRunner& run);

    // Walks the live nodes by ascending (priority, id), skipping every node
    // adjacent to one already taken, until `batch_size` nodes are taken. The
    // first live node is always taken. O(nodes walked + arcs of those taken).
    void select(const ContractionState& state, uint32_t batch_size, Batch& batch);

    // After an iteration: drops the contracted nodes and puts the nodes whose
    // priority changed (`changed`, live, each once) in their new places.
    // O(live nodes + changed log changed), in pieces.
    void refresh(const ContractionState& state, const std::vector<double>& priority,
                 const std::vector<uint32_t>& changed, const TaskRunner& run);

private:
    // `count` nodes by (priority, id) into `out`.
    void sort_by_priority(const uint32_t* nodes, std::size_t count, const std::vector<double>& priority,
                          std::vector<uint32_t>& out, const TaskRunner& run);

    std::vector<uint32_t> sorted_;  // live nodes by (priority, id)
    std::vector<uint32_t> kept_;    // refresh: the nodes of sorted_ that stay
    std::vector<uint32_t> moving_;
    std::vector<KeyedNode> keyed_;    // sort_by_priority
    std::vector<KeyedNode> scratch_;
    std::vector<uint32_t> mark_;    // select: neighbour of a node taken; refresh: moved
    uint32_t stamp_ = 0;
};

}  // namespace nubrix
