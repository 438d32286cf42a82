// Working state of a hierarchy build and the operations on it that the sequential
// and the parallel build share: counting live arcs, shortcut insertion, neighbour
// update and dropping the arcs to a contracted node.
//
// Internal to the build: the builds, the witness searches and the assembly include
// it. Not thread-safe: the parallel build only reads it from its workers and
// changes it on one thread, or one list per worker.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ch/arc_lists.h"
#include "core/graph.h"

namespace nubrix {

// Overlay edge during assembly, and a shortcut found by the parallel build.
struct OverlayEdge {
    uint32_t source;
    uint32_t target;
    double weight;
    uint32_t middle;
};

// When a node is contracted, the arcs to it in its live neighbours' lists are dead:
// every rule that reads the lists (list order, first arc to a neighbour,
// skipping contracted neighbours) skips them, so a list with dead arcs reads the
// same as one without. They are dropped in bulk (drop_arcs_to) once they are a
// quarter of a long list, or at once from a short one, so that searches do not
// wade through arcs to long-gone nodes while a node of very high degree (a hub)
// pays for its dead arcs a few at a time instead of a pass over its whole list
// per contracted neighbour. A contracted node's own lists are frozen from then on
// and keep every arc it had to the nodes still live at that moment (the final
// edges stored at that node), possibly behind dead arcs to nodes contracted
// before it, which rank below it and which the assembly therefore leaves out.
//
// A node pair joined by many parallel edges would make the build quadratic in
// them (every in-arc of a node meets every out-arc, and the priorities count the
// pairs with multiplicity), though only the lightest of them can ever carry a
// shortest path. So a directed pair with more than kMaxParallelArcs edges enters
// the working lists as one arc, at the place of its first edge, with the weight
// of its lightest edge (the first among equal weights); its other edges wait in
// `set_aside` and join the overlays unchanged at assembly (each a final edge of
// the pair, none lighter than the arc kept). Pairs with fewer edges, and so every
// graph without parallel edges, enter edge by edge.
struct ContractionState {
    // With `run_tasks` (the parallel build's crew) the lists of a graph without
    // crowded pairs are filled by its threads, into the same lists in the same
    // order as on one thread.
    explicit ContractionState(const ArrayGraph& graph, const TaskRunner& run_tasks = {});

    static constexpr uint32_t kMaxParallelArcs = 8;

    uint32_t node_count = 0;
    ArcLists out_arcs;
    ArcLists in_arcs;
    // One byte per node: 0 live, 1 contracted. The parallel build marks the nodes
    // of the batch being computed with 2, so its witness searches avoid them too.
    std::vector<uint8_t> contracted;
    // No arc weighs 0 (shortcuts add up arcs, so this holds for them too). Then a
    // node reached only through unsettled nodes is strictly farther than them.
    bool positive_weights = true;
    // The original edges of crowded pairs that are not in the lists (middle
    // INVALID_NODE), in CSR order.
    std::vector<OverlayEdge> set_aside;
    // A node with more live arcs is a dense node (is_dense): four times the
    // average arcs per node of the starting lists (in and out), and at least
    // 32. Relative to the graph, so that only nodes that have gathered far more
    // arcs than the graph's own nodes have count, never the nodes of a graph
    // that is dense from the start; 32 is the value for a grid.
    uint32_t dense_live_arcs = 32;
    // Dead arcs (to contracted nodes) in out_arcs[x] and in in_arcs[x], counted
    // by drop_arcs_to until it drops them.
    std::vector<uint32_t> dead_out;
    std::vector<uint32_t> dead_in;
    // The room the lists had when their freed pages last went back to the
    // system (or the most since), and how much less makes another pass over the
    // free memory worth it (tidy_lists).
    uint64_t room_at_release = 0;
    uint64_t release_step = 0;
};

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

// Lowers the first arc u -> w to `weight` (taking `middle`) when it is strictly
// heavier, or appends a new arc when there is none. Returns whether anything
// changed.
bool insert_shortcut(ContractionState& state, uint32_t u, uint32_t w, double weight, uint32_t middle);

// The two halves of insert_shortcut, for callers that work on the lists
// separately. What a shortcut u -> w did to u's out-list:
enum class ShortcutEffect : uint8_t { kNothing, kAppended, kLowered };
// Out-list half: the first arc u -> w in u's out-list is lowered when strictly
// heavier, or an arc is appended when there is none.
ShortcutEffect place_shortcut(ArcLists& out, uint32_t u, uint32_t w, double weight, uint32_t middle);
// In-list half: repeats `effect` on w's in-list for the arc from u (the first
// arc from u is the other copy of u's first arc to w).
void mirror_shortcut(ArcLists& in, uint32_t w, uint32_t u, double weight, uint32_t middle, ShortcutEffect effect);

// After v is contracted (and level[v] holds its rank): counts v in every live
// neighbour's contracted_neighbors and raises its level to at least rank(v) + 1,
// once per arc.
void update_neighbors(const ContractionState& state, uint32_t v, std::vector<uint32_t>& contracted_neighbors,
                      std::vector<uint32_t>& level);

// Frees the lists of v, contracted and its final edges taken (final_edges.h):
// nothing reads a contracted node's lists any more.
void release_lists(ContractionState& state, uint32_t v);

// Between contractions (no view of a list is held): compacts the lists of a
// direction when their unused room calls for it (ArcLists::compaction_due), and
// once their room has shrunk by an eighth of what it was at the start (at least
// 16 MiB) since the last time, hands the freed pages back to the system
// (core/freed_memory.h), where the C library would keep them. So the working
// graph really shrinks as the final edges grow. The copying of a compaction is
// cut into tasks run by `run`.
void tidy_lists(ContractionState& state, const TaskRunner& run = run_in_turn);

// At the end of a build: frees everything the state holds and returns its
// set-aside edges.
std::vector<OverlayEdge> release_state(ContractionState& state);

// After v is contracted: counts the arcs to v in its live neighbours' lists as
// dead, and drops the dead arcs of every such list of at most 32 arcs or whose
// dead arcs are more than a quarter of it (keeping the order of the others).
// Amortised O(1) per arc of v.
void drop_arcs_to(ContractionState& state, uint32_t v);

}  // namespace nubrix
