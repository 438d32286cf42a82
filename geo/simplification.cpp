#include "geo/simplification.h"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/bridges.h"
#include "core/ch/hierarchy_inputs.h"
#include "core/degree2_contraction.h"
#include "core/memory_budget.h"
#include "core/subgraph.h"

namespace nubrix {

namespace {

// What a stage hands to the pipeline: its graph and, per node of it, the node of
// the stage's input it stands for. The pipeline keeps its node maps as dense
// vectors and builds the result's hash map once, at the end.
struct StageOutput {
    std::shared_ptr<ArrayGraph> graph;
    std::vector<uint32_t> new_to_original;
};

StageOutput filter_edges(const ArrayGraph& graph, const EdgeFilter& filter) {
    const uint32_t n = graph.node_count();
    const std::vector<uint32_t>& offsets = graph.offsets();
    const std::vector<uint32_t>& targets = graph.targets();
    std::vector<uint8_t> edge_kept(graph.edge_count(), 0);
    std::vector<uint8_t> node_kept(n, 0);
    for (uint32_t u = 0; u < n; ++u) {
        for (uint32_t e = offsets[u]; e < offsets[u + 1]; ++e) {
            if (!filter(e)) continue;
            edge_kept[e] = 1;
            node_kept[u] = 1;
            node_kept[targets[e]] = 1;
        }
    }
    StageOutput out;
    for (uint32_t u = 0; u < n; ++u)
        if (node_kept[u]) out.new_to_original.push_back(u);
    out.graph = induced_subgraph(graph, out.new_to_original, edge_kept);
    return out;
}

// Index into the ascending ranks of the threshold rank: n * (1 - keep_fraction)
// truncated toward zero, at most n - 1. A value that is not positive (a fraction
// of 1 or more, or NaN) gives 0, the smallest rank, rather than an undefined
// conversion of a negative or NaN double.
std::size_t threshold_index(std::size_t n, double keep_fraction) {
    const double x = static_cast<double>(n) * (1.0 - keep_fraction);
    if (!(x > 0.0)) return 0;
    if (x >= static_cast<double>(n - 1)) return n - 1;
    return static_cast<std::size_t>(x);
}

// `rank` and `is_protected` hold one entry per node of `graph`.
StageOutput prune_by_rank(const ArrayGraph& graph, const std::vector<uint32_t>& rank, double keep_fraction,
                          const std::vector<uint8_t>& is_protected) {
    const uint32_t n = graph.node_count();
    StageOutput out;
    if (n > 0) {
        // Only the threshold's value is needed, not the whole order: a selection
        // finds the element the sorted copy would hold there in linear time.
        std::vector<uint32_t> sorted = rank;
        const std::size_t index = threshold_index(sorted.size(), keep_fraction);
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(index), sorted.end());
        const uint32_t threshold = sorted[index];
        for (uint32_t i = 0; i < n; ++i)
            if (rank[i] >= threshold || is_protected[i]) out.new_to_original.push_back(i);
    }
    out.graph = induced_subgraph(graph, out.new_to_original);
    return out;
}

// A stage output as the record the two public stage functions return.
SimplificationResult stage_result(const ArrayGraph& input, StageOutput&& stage) {
    SimplificationResult result;
    result.original_nodes = input.node_count();
    result.original_edges = static_cast<uint32_t>(input.edge_count());
    result.simplified_nodes = stage.graph->node_count();
    result.simplified_edges = static_cast<uint32_t>(stage.graph->edge_count());
    result.original_to_new.reserve(stage.new_to_original.size());
    for (uint32_t i = 0; i < stage.new_to_original.size(); ++i) result.original_to_new.emplace(stage.new_to_original[i], i);
    result.new_to_original = std::move(stage.new_to_original);
    result.graph = std::move(stage.graph);
    return result;
}

std::shared_ptr<ArrayGraph> copy_without_coordinates(const ArrayGraph& graph) {
    return std::make_shared<ArrayGraph>(graph.offsets(), graph.targets(), graph.weights(), std::vector<Coord>{});
}

}  // namespace

SimplificationResult edge_category_filter(const ArrayGraph& graph, const EdgeFilter& filter) {
    return stage_result(graph, filter_edges(graph, filter));
}

SimplificationResult ch_level_pruning(const ArrayGraph& graph, const ContractionResult& levels, double keep_fraction,
                                      const std::unordered_set<uint32_t>& protected_nodes) {
    const uint32_t n = graph.node_count();
    if (levels.rank.size() != n)
        throw std::invalid_argument("ch_level_pruning: levels must hold one rank per node (" +
                                    std::to_string(levels.rank.size()) + " ranks, graph has " + std::to_string(n) +
                                    " nodes)");
    std::vector<uint8_t> is_protected(n, 0);
    for (uint32_t id : protected_nodes)
        if (id < n) is_protected[id] = 1;
    return stage_result(graph, prune_by_rank(graph, levels.rank, keep_fraction, is_protected));
}

SimplificationResult simplify_graph(const ArrayGraph& graph, const ContractionResult* ch,
                                    const ShortcutIndex* /*shortcut_index*/, SimplificationConfig config) {
    const uint32_t n = graph.node_count();
    // With no node there is nothing the hierarchy could be asked about.
    if (ch != nullptr && n > 0) require_matching_hierarchy("simplify_graph", *ch, graph);
    // The degradation estimate keeps one stretch per sampled pair for its percentiles.
    if (config.estimate_degradation && ch != nullptr && n >= 2)
        require_count_fits("simplify_graph", "degradation_samples", config.degradation_samples,
                           config.degradation_samples, sizeof(double), "one stretch per sampled pair");

    SimplificationResult result;
    result.original_nodes = n;
    result.original_edges = static_cast<uint32_t>(graph.edge_count());

    const bool run_estimate = config.estimate_degradation && ch != nullptr;
    BridgeResult bridges;
    if (config.preserve_bridges || run_estimate) bridges = find_bridges(graph);
    std::vector<uint8_t> is_protected(n, 0);  // by input id
    if (config.preserve_bridges)
        for (const auto& [u, v] : bridges.bridges) is_protected[u] = is_protected[v] = 1;

    // Running map: current node -> input node. The current graph is the input
    // until a stage runs, then the last stage's graph, shared, never copied.
    std::vector<uint32_t> to_input(n);
    std::iota(to_input.begin(), to_input.end(), 0u);
    const ArrayGraph* current = &graph;
    std::shared_ptr<ArrayGraph> current_owner;
    EdgeGeometry candidate_geometry;
    bool geometry_valid = false;
    // The inverse map of the last stage while it is the only one that ran: then it
    // is already the result's, and building a second hash map of every kept node
    // would cost more than the rest of the bookkeeping.
    std::unordered_map<uint32_t, uint32_t> sole_stage_inverse;
    bool inverse_is_current = false;

    auto apply_stage = [&](const char* name, StageOutput&& stage) {
        DegradationReport::StageReport report;
        report.stage_name = name;
        report.nodes_before = current->node_count();
        report.edges_before = static_cast<uint32_t>(current->edge_count());
        report.nodes_after = stage.graph->node_count();
        report.edges_after = static_cast<uint32_t>(stage.graph->edge_count());
        result.degradation.stages.push_back(std::move(report));
        std::vector<uint32_t> composed(stage.new_to_original.size());
        for (std::size_t i = 0; i < composed.size(); ++i) composed[i] = to_input[stage.new_to_original[i]];
        to_input = std::move(composed);
        inverse_is_current = false;
        current_owner = std::move(stage.graph);
        current = current_owner.get();
    };
    // Current ids of the protected input nodes that are still present.
    auto current_protected = [&]() {
        std::vector<uint8_t> flags(current->node_count(), 0);
        for (std::size_t i = 0; i < flags.size(); ++i) flags[i] = is_protected[to_input[i]];
        return flags;
    };

    if (config.edge_filter) apply_stage("edge_category_filter", filter_edges(*current, config.edge_filter));

    if (config.contract_degree2) {
        std::unordered_set<uint32_t> exempt;
        const std::vector<uint8_t> flags = current_protected();
        for (uint32_t i = 0; i < flags.size(); ++i)
            if (flags[i]) exempt.insert(i);
        Degree2ContractionResult contracted = degree2_contraction(*current, exempt, {}, config.emit_geometry);
        if (config.emit_geometry) {
            candidate_geometry = std::move(contracted.edge_geometry);
            geometry_valid = true;
        }
        StageOutput stage;
        // The contraction gives every node a coordinate, (0, 0) where its input
        // has none; a graph without coordinates keeps having none.
        stage.graph = current->has_coordinates() ? std::move(contracted.graph)
                                                 : copy_without_coordinates(*contracted.graph);
        stage.new_to_original = std::move(contracted.new_to_original);
        const bool first_stage = current_owner == nullptr;
        apply_stage("degree2_contraction", std::move(stage));
        if (first_stage) {
            sole_stage_inverse = std::move(contracted.original_to_new);
            inverse_is_current = true;
        }
    }

    if (ch != nullptr && 1.0 > config.ch_level_keep_fraction) {
        // Polylines belong to edges this stage renumbers and drops.
        candidate_geometry = EdgeGeometry{};
        geometry_valid = false;
        std::vector<uint32_t> levels(current->node_count());
        for (std::size_t i = 0; i < levels.size(); ++i)
            levels[i] = to_input[i] < ch->rank.size() ? ch->rank[to_input[i]] : 0;
        apply_stage("ch_level_pruning",
                    prune_by_rank(*current, levels, config.ch_level_keep_fraction, current_protected()));
    }

    result.graph = current_owner ? std::move(current_owner)
                                 : std::make_shared<ArrayGraph>(graph.offsets(), graph.targets(), graph.weights(),
                                                                graph.coords());
    result.new_to_original = std::move(to_input);
    if (inverse_is_current) {
        result.original_to_new = std::move(sole_stage_inverse);
    } else {
        result.original_to_new.reserve(result.new_to_original.size());
        for (uint32_t i = 0; i < result.new_to_original.size(); ++i)
            result.original_to_new.emplace(result.new_to_original[i], i);
    }
    result.simplified_nodes = result.graph->node_count();
    result.simplified_edges = static_cast<uint32_t>(result.graph->edge_count());

    if (geometry_valid && candidate_geometry.edge_count() == result.graph->edge_count())
        result.edge_geometry = std::move(candidate_geometry);

    if (run_estimate) {
        std::vector<DegradationReport::StageReport> stages = std::move(result.degradation.stages);
        result.degradation = estimate_degradation(graph, *ch, *result.graph, result.original_to_new,
                                                  config.degradation_samples, config.seed, bridges);
        result.degradation.stages = std::move(stages);
    }
    return result;
}

}  // namespace nubrix
