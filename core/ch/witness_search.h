// Witness searches of the hierarchy build, and the priority of a node, which
// counts the shortcuts its contraction would need with them.
//
// A witness search asks whether a path u -> w of at most a bound avoids the node
// being contracted (and every contracted node) and is found within a limit of
// settled nodes; without one the build adds the shortcut u -> w. Each search
// only reads the state and writes its own workspace, so searches with separate
// workspaces may run at once on one state. Cost: what a search explores (the
// workspace is reset only where it was touched).
#pragma once

#include <cstdint>
#include <vector>

#include "core/cache_line.h"
#include "core/ch/binary_heap.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/ch/contraction_state.h"
#include "core/ch/witness_labels.h"

namespace nubrix {

// A last hop of reach_witness_search: an arc into target `target` whose tail is
// reached soon enough when its distance is at most `slack`; `next` links the
// hops filed at the same tail.
struct LastHop {
    uint32_t next;
    uint32_t target;
    double slack;
};

// An out-arc of a dense node as a target of its priority's searches: the arc's
// head and weight; `next` links the targets filed at the same head.
struct DenseTarget {
    uint32_t node;
    uint32_t next;
    double weight;
    bool found;
};

// One question of witness_search_many: a witness to `node` of length at most
// `max_distance`?
struct WitnessTarget {
    uint32_t node;
    double max_distance;
};

// Scratch space of the witness searches of one thread, for a graph of n nodes.
// Between searches its labels, heap and lists are empty, so a search costs what
// it explores. The workspaces of a build's threads lie side by side, each on
// cache lines of its own (core/cache_line.h).
struct alignas(kCacheLineBytes) WitnessWorkspace {
    explicit WitnessWorkspace(uint32_t n) : labels(n) {}
    // The distance of every node a search has reached; the tag is
    // witness_search_many's count of the targets that name the node (with a flag
    // once it is settled), or reach_witness_search's first last hop filed at the
    // node, plus one.
    WitnessLabels labels;
    BinaryHeap heap;
    // Scratch of witness_search_many: index lists.
    std::vector<uint32_t> members;
    std::vector<uint32_t> undecided;
    std::vector<uint32_t> rest;
    std::vector<uint32_t> candidates;  // arcs that may improve a distance
    // Scratch of reach_witness_search: the hops, and per target the largest
    // distance from which it can still be reached.
    std::vector<LastHop> last_hops;
    std::vector<double> reach_by;
    // Scratch of dense_priority_shortcuts: v's out-arcs as targets, the first
    // filed at each node (tag: index plus one; kept over the searches of all
    // in-arcs, while `labels` is cleared after each), and their order by
    // descending weight.
    NodeTags filed;
    std::vector<DenseTarget> dense_targets;
    std::vector<uint32_t> dense_order;
    std::vector<uint32_t> dense_found;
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

// The number of shortcuts that contracting the dense node v needs by the rule of
// its priority: over v's live in-arcs (u, a), the pairs (u, w) of
// pairs_through whose reach_witness_search (without last hops, settle_limit)
// finds no witness. The same count as calling pairs_through and
// reach_witness_search for every in-arc, with the same searches, but v's
// out-arcs are filed once for all in-arcs, and each search looks only at the
// targets it reaches: so a node joined to many others (a hub) costs its searches
// plus its arcs, not the product of its in- and out-degrees.
int64_t dense_priority_shortcuts(const ContractionState& state, WitnessWorkspace& ws, uint32_t v,
                                 uint32_t settle_limit);

// The pairs of v's in-arc from u: every live out-neighbour w of v other than u,
// in out-list order, with the bound of the path u -> v -> w.
void pairs_through(const ContractionState& state, uint32_t v, const WorkingArc& in_arc,
                   std::vector<WitnessTarget>& pairs);

// Priority of live node v: (shortcuts needed - live arcs, saturated to the
// signed 32-bit range) * edge_difference_weight
// + C * contracted_neighbors_weight + L * level_weight. The shortcuts needed are
// counted with witness_search_many, or with reach_witness_search for a dense v.
double contraction_priority(const ContractionState& state, WitnessWorkspace& ws, uint32_t v,
                            uint32_t contracted_neighbors, uint32_t level, const CHBuildConfig& config);

}  // namespace nubrix
