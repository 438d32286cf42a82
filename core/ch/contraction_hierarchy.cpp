#include "core/ch/contraction_hierarchy.h"

#include "core/ch/binary_heap.h"
#include "core/ch/contraction_assembly.h"
#include "core/ch/contraction_state.h"
#include "core/ch/final_edges.h"
#include "core/ch/parallel_contraction.h"
#include "core/ch/witness_search.h"
#include "core/interrupt.h"

namespace nubrix {

namespace {

// One node's contraction: v is marked and ranked, then every pair of live in- and
// out-neighbours without a witness gets a shortcut. Later pairs see the shortcuts
// of earlier pairs of the same v.
//
// The pairs of one in-neighbour u are answered together by one grouped search.
// A shortcut u -> w of weight t changes only u's own arcs, and a search with
// bound b never pushes an arc of weight above b out of its source, so it can
// change only the answers of the remaining pairs whose bound is at least t; just
// those are searched again, on the changed state, before their turn comes.
//
// A dense node (see is_dense) searches all its pairs on the state before
// its first shortcut, with reach_witness_search, and then inserts the shortcuts
// in pair order.
void contract_node(ContractionState& state, WitnessWorkspace& ws, uint32_t v, const CHBuildConfig& config,
                   std::vector<WitnessTarget>& pairs, std::vector<uint8_t>& answers,
                   std::vector<uint8_t>& stale, std::vector<OverlayEdge>& pending) {
    // v is already marked contracted, so u and w are never v: insert_shortcut only
    // changes (and may move) the lists of other nodes, and this view stays valid.
    const ArcSpan<WorkingArc> in = state.in_arcs[v];
    if (is_dense(state, live_arc_count(state, v))) {
        pending.clear();
        for (const WorkingArc& in_arc : in) {
            const uint32_t u = in_arc.neighbor;
            if (state.contracted[u] != 0) continue;
            pairs_through(state, v, in_arc, pairs);
            reach_witness_search(state, ws, u, pairs, v, config.contraction_settle_limit, true, answers);
            for (std::size_t k = 0; k < pairs.size(); ++k)
                if (answers[k] == 0) pending.push_back(OverlayEdge{u, pairs[k].node, pairs[k].max_distance, v});
        }
        for (const OverlayEdge& e : pending) insert_shortcut(state, e.source, e.target, e.weight, e.middle);
        return;
    }
    for (const WorkingArc& in_arc : in) {
        const uint32_t u = in_arc.neighbor;
        if (state.contracted[u] != 0) continue;
        pairs_through(state, v, in_arc, pairs);
        if (pairs.empty()) continue;
        witness_search_many(state, ws, u, pairs, v, config.contraction_settle_limit, answers);
        // stale[k] != 0: the answer of pair k predates a shortcut that may change it.
        stale.assign(pairs.size(), 0);
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            if (stale[k] != 0) {
                ws.targets.clear();
                for (std::size_t j = k; j < pairs.size(); ++j)
                    if (stale[j] != 0) ws.targets.push_back(pairs[j]);
                witness_search_many(state, ws, u, ws.targets, v, config.contraction_settle_limit, ws.found);
                std::size_t next = 0;
                for (std::size_t j = k; j < pairs.size(); ++j) {
                    if (stale[j] == 0) continue;
                    answers[j] = ws.found[next++];
                    stale[j] = 0;
                }
            }
            if (answers[k] != 0) continue;
            const double t = pairs[k].max_distance;
            if (!insert_shortcut(state, u, pairs[k].node, t, v)) continue;
            for (std::size_t j = k + 1; j < pairs.size(); ++j) {
                if (pairs[j].max_distance >= t) stale[j] = 1;
            }
        }
    }
}

ContractionResult build_ch_sequential(const ArrayGraph& graph, const CHBuildConfig& config,
                                      const ProgressCallback& progress) {
    ContractionState state(graph);
    const uint32_t n = state.node_count;
    WitnessWorkspace ws(n);
    std::vector<uint32_t> contracted_neighbors(n, 0);
    std::vector<uint32_t> level(n, 0);
    std::vector<uint32_t> order;
    order.reserve(n);
    FinalEdges final_edges(n);

    std::vector<WitnessTarget> pairs;
    std::vector<uint8_t> answers;
    std::vector<uint8_t> stale;
    std::vector<OverlayEdge> pending;

    BinaryHeap queue;
    queue.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        // The first priorities take a witness search per node: seconds on a large graph.
        if ((i & 1023u) == 0) poll_interrupt();
        queue.push(contraction_priority(state, ws, i, 0, 0, config), i);
    }

    const uint32_t progress_step = n / 100 > 0 ? n / 100 : 1;
    uint32_t k = 0;
    while (!queue.empty()) {
        poll_interrupt();
        const uint32_t v = queue.pop().node;
        if (state.contracted[v] != 0) continue;
        // Lazy re-evaluation: contract v only if its fresh priority still beats
        // the best other candidate; otherwise put it back with the fresh value.
        const double fresh = contraction_priority(state, ws, v, contracted_neighbors[v], level[v], config);
        if (!queue.empty() && fresh > queue.top().key) {
            queue.push(fresh, v);
            continue;
        }
        state.contracted[v] = 1;
        level[v] = k;
        order.push_back(v);
        contract_node(state, ws, v, config, pairs, answers, stale, pending);
        update_neighbors(state, v, contracted_neighbors, level);
        drop_arcs_to(state, v);
        take_final_edges(state, v, final_edges);
        release_lists(state, v);
        tidy_lists(state);
        ++k;
        if (progress && k % progress_step == 0)
            progress(static_cast<int>(static_cast<uint64_t>(k) * 100 / n));
    }
    queue = BinaryHeap();
    ws = WitnessWorkspace(0);
    std::vector<uint32_t>().swap(contracted_neighbors);
    const std::vector<OverlayEdge> set_aside = release_state(state);
    return assemble_contraction_result(std::move(final_edges), set_aside, std::move(level), std::move(order));
}

}  // namespace

ContractionResult build_ch(const ArrayGraph& graph, const CHBuildConfig& config, ProgressCallback progress) {
    ContractionResult ch =
        config.parallel ? build_ch_parallel(graph, config, progress) : build_ch_sequential(graph, config, progress);
    ch.graph_fingerprint = graph.fingerprint();
    return ch;
}

}  // namespace nubrix
