#include "core/contraction_hierarchy.h"

#include "core/contraction_state.h"
#include "core/parallel_contraction.h"

namespace nubrix {

namespace {

// One node's contraction: v is marked and ranked, then every pair of live in- and
// out-neighbours without a witness gets a shortcut. Later pairs see the shortcuts
// of earlier pairs of the same v.
void contract_node(ContractionState& state, WitnessWorkspace& ws, uint32_t v, const CHBuildConfig& config) {
    // v is already marked contracted, so u and w are never v: insert_shortcut only
    // appends to the lists of other nodes and these references stay valid.
    const std::vector<WorkingArc>& in = state.in_arcs[v];
    const std::vector<WorkingArc>& out = state.out_arcs[v];
    for (std::size_t a = 0; a < in.size(); ++a) {
        const uint32_t u = in[a].neighbor;
        if (state.contracted[u] != 0) continue;
        const double in_weight = in[a].weight;
        for (std::size_t b = 0; b < out.size(); ++b) {
            const uint32_t w = out[b].neighbor;
            if (state.contracted[w] != 0 || w == u) continue;
            const double through = out[b].weight + in_weight;
            if (!witness_search(state, ws, u, w, through, v, config.contraction_settle_limit))
                insert_shortcut(state, u, w, through, v);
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

    BinaryHeap queue;
    queue.reserve(n);
    for (uint32_t i = 0; i < n; ++i) queue.push(contraction_priority(state, ws, i, 0, 0, config), i);

    const uint32_t progress_step = n / 100 > 0 ? n / 100 : 1;
    uint32_t k = 0;
    while (!queue.empty()) {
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
        contract_node(state, ws, v, config);
        update_neighbors(state, v, contracted_neighbors, level);
        ++k;
        if (progress && k % progress_step == 0)
            progress(static_cast<int>(static_cast<uint64_t>(k) * 100 / n));
    }
    return assemble_contraction_result(state, n, level, order);
}

}  // namespace

ContractionResult build_ch(const ArrayGraph& graph, const CHBuildConfig& config, ProgressCallback progress) {
    if (config.parallel) return build_ch_parallel(graph, config, progress);
    return build_ch_sequential(graph, config, progress);
}

}  // namespace nubrix
