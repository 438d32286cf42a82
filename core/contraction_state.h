// Working state of a hierarchy build and the operations that the sequential and
// the parallel build share: witness search, priority, shortcut insertion,
// neighbour update and the final assembly of the overlays.
//
// Internal to the build: only the sequential and the parallel build include it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/contraction_hierarchy.h"
#include "core/graph.h"

namespace nubrix {

// One direction of an arc in the working lists. An arc u -> w is held twice, in
// out_arcs[u] with neighbor w and in in_arcs[w] with neighbor u, with the same
// weight and middle. (Weight first keeps the record at 16 bytes.)
struct WorkingArc {
    double weight;
    uint32_t neighbor;
    uint32_t middle;  // INVALID_NODE for an original edge
};

// Overlay edge during assembly, and a shortcut found by the parallel build.
struct OverlayEdge {
    uint32_t source;
    uint32_t target;
    double weight;
    uint32_t middle;
};

// The arc lists only grow: arcs to contracted nodes stay and are skipped by a
// test of `contracted`, which is cheaper than compacting the lists.
struct ContractionState {
    explicit ContractionState(const ArrayGraph& graph);

    uint32_t node_count = 0;
    std::vector<std::vector<WorkingArc>> out_arcs;
    std::vector<std::vector<WorkingArc>> in_arcs;
    // One byte per node: 0 live, 1 contracted. The parallel build marks the nodes
    // of the batch being computed with 2, so its witness searches avoid them too.
    std::vector<uint8_t> contracted;
};

// A (distance, node) pair of the witness heap and the node queue.
struct HeapPair {
    double key;
    uint32_t node;
};

// Binary min-heap ordered by key alone, with the exact sift rules of the standard
// library heap under a greater-than comparison: push sifts up while the parent is
// strictly greater; pop walks the hole to a leaf taking the smaller child (the
// right one on a tie, the left one when it is the only child), then sifts the
// last pair up from there. These rules fix which of several equal keys comes out
// first, and with it the contraction order.
class BinaryHeap {
public:
    void reserve(std::size_t n) { a_.reserve(n); }
    bool empty() const { return a_.empty(); }
    void clear() { a_.clear(); }
    const HeapPair& top() const { return a_.front(); }

    void push(double key, uint32_t node) {
        a_.push_back(HeapPair{key, node});
        sift_up(a_.size() - 1, a_.back());
    }

    HeapPair pop() {
        const HeapPair result = a_.front();
        const HeapPair moved = a_.back();
        a_.pop_back();
        const std::size_t n = a_.size();
        if (n == 0) return result;
        std::size_t hole = 0;
        for (;;) {
            const std::size_t right = 2 * hole + 2;
            std::size_t child;
            if (right < n) {
                child = a_[right].key > a_[right - 1].key ? right - 1 : right;
            } else if (right - 1 < n) {
                child = right - 1;
            } else {
                break;
            }
            a_[hole] = a_[child];
            hole = child;
        }
        sift_up(hole, moved);
        return result;
    }

private:
    void sift_up(std::size_t hole, HeapPair value) {
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / 2;
            if (!(a_[parent].key > value.key)) break;
            a_[hole] = a_[parent];
            hole = parent;
        }
        a_[hole] = value;
    }

    std::vector<HeapPair> a_;
};

// Scratch space of witness searches; distances are INF between searches and only
// the touched entries are reset, so a search costs what it explores.
struct WitnessWorkspace {
    explicit WitnessWorkspace(uint32_t n) : dist(n, INF) { touched.reserve(256); }
    std::vector<double> dist;
    std::vector<uint32_t> touched;
    BinaryHeap heap;
};

// Whether a path u -> w of length <= max_distance avoids `excluded` and every
// contracted node and is found within settle_limit settled nodes. The target
// counts only when popped within the limit.
bool witness_search(const ContractionState& state, WitnessWorkspace& ws, uint32_t u, uint32_t w,
                    double max_distance, uint32_t excluded, uint32_t settle_limit);

// Priority of live node v: (shortcuts needed - live arcs) * edge_difference_weight
// + C * contracted_neighbors_weight + L * level_weight.
double contraction_priority(const ContractionState& state, WitnessWorkspace& ws, uint32_t v,
                            uint32_t contracted_neighbors, uint32_t level, const CHBuildConfig& config);

// Lowers the first arc u -> w to `weight` (taking `middle`) when it is strictly
// heavier, or appends a new arc when there is none.
void insert_shortcut(ContractionState& state, uint32_t u, uint32_t w, double weight, uint32_t middle);

// After v is contracted (and level[v] holds its rank): counts v in every live
// neighbour's contracted_neighbors and raises its level to at least rank(v) + 1,
// once per arc.
void update_neighbors(const ContractionState& state, uint32_t v, std::vector<uint32_t>& contracted_neighbors,
                      std::vector<uint32_t>& level);

// Builds the finished record from the working lists; `level` now holds the ranks.
ContractionResult assemble_contraction_result(const ContractionState& state, uint32_t n,
                                              const std::vector<uint32_t>& level,
                                              const std::vector<uint32_t>& order);

}  // namespace nubrix
