// Working state of a hierarchy build and the operations that the sequential and
// the parallel build share: witness search, priority, shortcut insertion,
// neighbour update and the final assembly of the overlays.
//
// Internal to the build: only the sequential and the parallel build include it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ch/contraction_hierarchy.h"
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

// Arc lists of live nodes hold arcs to live nodes only: when a node is contracted,
// the arcs to it are dropped from its live neighbours' lists (keeping the order of
// the others), so searches do not wade through arcs to long-gone nodes. A
// contracted node's own lists are frozen from then on and keep every arc it had to
// the nodes still live at that moment: the final edges stored at that node. Every
// rule that reads the lists (list order, first arc to a neighbour, skipping
// contracted neighbours) sees the same live arcs in the same order as if the lists
// were never compacted.
struct ContractionState {
    explicit ContractionState(const ArrayGraph& graph);

    uint32_t node_count = 0;
    std::vector<std::vector<WorkingArc>> out_arcs;
    std::vector<std::vector<WorkingArc>> in_arcs;
    // One byte per node: 0 live, 1 contracted. The parallel build marks the nodes
    // of the batch being computed with 2, so its witness searches avoid them too.
    std::vector<uint8_t> contracted;
    // No arc weighs 0 (shortcuts add up arcs, so this holds for them too). Then a
    // node reached only through unsettled nodes is strictly farther than them.
    bool positive_weights = true;
    // A node with more live arcs is a dense node (is_dense): four times the
    // graph's average arcs per node (in and out), and at least 32. Relative to
    // the graph, so that only nodes that have gathered far more arcs than the
    // graph's own nodes have count, never the nodes of a graph that is dense
    // from the start; 32 is the value for a grid.
    uint32_t dense_live_arcs = 32;
    std::vector<uint32_t> visit_mark;  // scratch of drop_arcs_to, one entry per node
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

// A last hop of reach_witness_search: an arc into target `target` whose tail is
// reached soon enough when its distance is at most `slack`; `next` links the
// hops filed at the same tail.
struct LastHop {
    uint32_t next;
    uint32_t target;
    double slack;
};

// One question of witness_search_many: a witness to `node` of length at most
// `max_distance`?
struct WitnessTarget {
    uint32_t node;
    double max_distance;
};

// Scratch space of witness searches; distances are INF between searches and only
// the touched entries are reset, so a search costs what it explores.
struct WitnessWorkspace {
    explicit WitnessWorkspace(uint32_t n) : dist(n, INF), target_count(n, 0), last_hop_head(n, INVALID_NODE) {
        touched.reserve(256);
    }
    std::vector<double> dist;
    std::vector<uint32_t> touched;
    BinaryHeap heap;
    // Scratch of witness_search_many: how many targets name each node (with a
    // flag once the node is settled), and index lists.
    std::vector<uint32_t> target_count;
    std::vector<uint32_t> members;
    std::vector<uint32_t> undecided;
    std::vector<uint32_t> rest;
    std::vector<uint32_t> candidates;  // arcs that may improve a distance
    // Scratch of reach_witness_search: the first last hop filed at each node
    // (INVALID_NODE otherwise), the hops, the nodes holding some, and per target
    // the largest distance from which it can still be reached.
    std::vector<uint32_t> last_hop_head;
    std::vector<LastHop> last_hops;
    std::vector<uint32_t> last_hop_nodes;
    std::vector<double> reach_by;
    // Reusable lists for the callers of witness_search_many.
    std::vector<WitnessTarget> targets;
    std::vector<uint8_t> found;
};


// Whether a path u -> w of length <= max_distance avoids `excluded` and every
// contracted node and is found within settle_limit settled nodes. The target
// counts only when popped within the limit.
bool witness_search(const ContractionState& state, WitnessWorkspace& ws, uint32_t u, uint32_t w,
                    double max_distance, uint32_t excluded, uint32_t settle_limit);

// Answers witness_search(u, t.node, t.max_distance, excluded, settle_limit) for
// every target t at once, with exactly the answers the single searches would give
// (found[k] = 1 for a witness). One search from u settles nodes in distance order;
// a target's single search finds it iff it is popped within the first
// settle_limit pops, which is decided from the settled distances whenever the
// target's distance band lies wholly inside or wholly outside those pops. Only
// when the limit cuts through the band of a target's own distance does the order
// among equal keys matter; such a target is answered by a search that repeats
// its single search's heap operations.
void witness_search_many(const ContractionState& state, WitnessWorkspace& ws, uint32_t u,
                         const std::vector<WitnessTarget>& targets, uint32_t excluded, uint32_t settle_limit,
                         std::vector<uint8_t>& found);

// Whether v, with `live_arcs` arcs to live nodes (in and out together), is a
// dense node: it has more than state.dense_live_arcs of them.
//
// Dense nodes appear at the top of the hierarchies of large graphs, where every
// node is joined to many others: there a witness search of the usual rule
// settles its whole limit of nodes with dozens or hundreds of arcs each and
// still misses many witnesses, because the limit counts settled nodes and a
// target counts only when settled, so the missed witnesses add shortcuts that
// make the top denser still. The searches of a dense node therefore accept a
// target as soon as a path to it within its bound is known
// (reach_witness_search), and the shortcuts of a dense node are all searched on
// the state before any of them is inserted. Both only decide which shortcuts are
// added, and every witness accepted is a real path, so the hierarchy stays exact.
inline bool is_dense(const ContractionState& state, uint32_t live_arcs) { return live_arcs > state.dense_live_arcs; }

// Arcs of out_arcs[v] and in_arcs[v] whose neighbour is live, with multiplicity.
uint32_t live_arc_count(const ContractionState& state, uint32_t v);

// The witness search of a dense node: found[k] = 1 when the search from u, which
// avoids `excluded` and every contracted node, has found a path to
// targets[k].node of length at most targets[k].max_distance by the time it
// stops; it stops when every target is so reached, when it has settled
// settle_limit nodes, or when no target can be reached any more. Without
// `last_hops` a target counts once it is reached (pushed) within its bound; with
// them, already once a node known at distance t has an arc of weight c into the
// target with t + c within the bound. Contraction uses last hops, which find
// witnesses with far fewer settled nodes. The priority does not: without them
// the search misses more witnesses and counts more shortcuts for a dense node,
// which keeps dense nodes back longer; on large grids that gave a sparser top,
// faster to build and to query.
void reach_witness_search(const ContractionState& state, WitnessWorkspace& ws, uint32_t u,
                          const std::vector<WitnessTarget>& targets, uint32_t excluded, uint32_t settle_limit,
                          bool last_hops, std::vector<uint8_t>& found);

// The pairs of v's in-arc from u: every live out-neighbour w of v other than u,
// in out-list order, with the bound of the path u -> v -> w.
void pairs_through(const ContractionState& state, uint32_t v, const WorkingArc& in_arc,
                   std::vector<WitnessTarget>& pairs);

// Priority of live node v: (shortcuts needed - live arcs) * edge_difference_weight
// + C * contracted_neighbors_weight + L * level_weight. The shortcuts needed are
// counted with witness_search_many, or with reach_witness_search for a dense v.
double contraction_priority(const ContractionState& state, WitnessWorkspace& ws, uint32_t v,
                            uint32_t contracted_neighbors, uint32_t level, const CHBuildConfig& config);

// Lowers the first arc u -> w to `weight` (taking `middle`) when it is strictly
// heavier, or appends a new arc when there is none. Returns whether anything
// changed.
bool insert_shortcut(ContractionState& state, uint32_t u, uint32_t w, double weight, uint32_t middle);

// The two halves of insert_shortcut, for callers that work on the lists
// separately. What a shortcut u -> w did to u's out-list:
enum class ShortcutEffect : uint8_t { kNothing, kAppended, kLowered };
// Out-list half: the first arc to w is lowered when strictly heavier, or an arc
// is appended when there is none.
ShortcutEffect place_shortcut(std::vector<WorkingArc>& out, uint32_t w, double weight, uint32_t middle);
// In-list half: repeats `effect` on w's in-list for the arc from u (the first
// arc from u is the other copy of u's first arc to w).
void mirror_shortcut(std::vector<WorkingArc>& in, uint32_t u, double weight, uint32_t middle, ShortcutEffect effect);

// After v is contracted (and level[v] holds its rank): counts v in every live
// neighbour's contracted_neighbors and raises its level to at least rank(v) + 1,
// once per arc.
void update_neighbors(const ContractionState& state, uint32_t v, std::vector<uint32_t>& contracted_neighbors,
                      std::vector<uint32_t>& level);

// Removes the arcs to v (just contracted) from the lists of its live neighbours.
void drop_arcs_to(ContractionState& state, uint32_t v);

// Builds the finished record from the working lists; `level` now holds the ranks.
ContractionResult assemble_contraction_result(const ContractionState& state, uint32_t n,
                                              const std::vector<uint32_t>& level,
                                              const std::vector<uint32_t>& order);

}  // namespace nubrix
