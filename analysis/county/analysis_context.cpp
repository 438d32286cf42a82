/*
 * Cuts the area inside a boundary out of a graph, optionally contracts it, and stores the bridges
 * and entry points of the result so that later index runs can reuse them. The build is one pass
 * through a context that fills up step by step, each step timed and later ones reading what
 * earlier ones left. Contraction numbers nodes relative to the area and extraction relative to the
 * input, so the two maps are joined before entry points are searched. A separate guard compares a
 * finished context with the graph at hand and throws at the first difference.
 */
#include "analysis/county/analysis_context.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include "core/ch/hierarchy_inputs.h"
#include "core/degree2_contraction.h"

namespace nubrix {

namespace {

// Areas of at most this many nodes are analysed as they are: contracting them
// saves too little to pay for the contraction.
constexpr uint32_t kSimplifyAboveNodes = 100;

using Clock = std::chrono::steady_clock;

// Whole nanoseconds are counted first and then divided, so 1,500,000 ns gives 0.0015 s.
double seconds_since(Clock::time_point start) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return static_cast<double>(ns) / 1e9;
}

}  // namespace

AnalysisContext build_analysis_context(const ArrayGraph& graph, const ContractionResult& ch,
                                       const ShortcutIndex& shortcut_index, const AnalysisContextConfig& config) {
    require_matching_hierarchy("build_analysis_context", ch, shortcut_index, graph);
    const Clock::time_point t0 = Clock::now();
    AnalysisContext context;
    context.graph_nodes = graph.node_count();
    context.graph_edges = graph.edge_count();
    context.graph_fingerprint = graph.fingerprint();

    Clock::time_point step = Clock::now();
    context.subgraph = extract_subgraph(graph, config.boundary);
    context.subgraph_seconds = seconds_since(step);
    const std::shared_ptr<ArrayGraph>& area = context.subgraph.graph;
    // Leaves working_graph null, so valid() is false, and keeps a zero node count out of the
    // node_ratio division below.
    if (!area || area->node_count() == 0) return context;

    context.subgraph_nodes = area->node_count();
    context.subgraph_edges = static_cast<uint32_t>(area->edge_count());

    if (config.simplify && context.subgraph_nodes > kSimplifyAboveNodes) {
        step = Clock::now();
        Degree2ContractionResult contraction = degree2_contraction(*area, {}, {}, false);
        context.simplify_seconds = seconds_since(step);
        // With a null or empty contraction, simplified stays false and the area graph is used
        // below, while simplify_seconds keeps the time spent.
        if (contraction.graph && contraction.graph->node_count() > 0) {
            context.working_graph = std::move(contraction.graph);
            context.simplified = true;
            // Joins working id to area id with area id to input id: if working node 3 kept area
            // node 17, and that is input node 940, entry 3 becomes 940. An INVALID_NODE entry is
            // skipped by find_entry_points.
            const std::vector<uint32_t>& area_to_original = context.subgraph.new_to_original;
            context.working_to_original.reserve(contraction.new_to_original.size());
            for (uint32_t kept : contraction.new_to_original)
                context.working_to_original.push_back(kept < area_to_original.size() ? area_to_original[kept]
                                                                                      : INVALID_NODE);
        }
    }
    if (!context.simplified) {
        // Both fields share one graph here, so working ids equal area ids and the area's own map
        // serves unchanged.
        context.working_graph = area;
        context.working_to_original = context.subgraph.new_to_original;
    }

    context.working_nodes = context.working_graph->node_count();
    context.working_edges = static_cast<uint32_t>(context.working_graph->edge_count());
    context.node_ratio = static_cast<double>(context.working_nodes) / static_cast<double>(context.subgraph_nodes);

    step = Clock::now();
    context.bridges = find_bridges(*context.working_graph);
    context.bridge_seconds = seconds_since(step);

    step = Clock::now();
    // Searches the input graph, because edges that leave the area have no target node in the area
    // graph.
    context.entry_points = find_entry_points(graph, context.working_to_original, context.subgraph.original_to_new);
    context.entry_seconds = seconds_since(step);

    context.total_seconds = seconds_since(t0);
    return context;
}

void require_context_for(const char* operation, const ArrayGraph& graph, const AnalysisContext& context) {
    if (!context.valid()) return;
    const auto refuse = [&](const std::string& why) {
        throw std::invalid_argument(std::string(operation) + ": the context must belong to the graph (" + why +
                                    "; a context of another graph?)");
    };
    if (context.graph_nodes != graph.node_count() || context.graph_edges != graph.edge_count())
        refuse("context built on a graph of " + std::to_string(context.graph_nodes) + " nodes and " +
               std::to_string(context.graph_edges) + " edges, graph has " + std::to_string(graph.node_count()) +
               " nodes and " + std::to_string(graph.edge_count()) + " edges");
    // Equal counts do not prove equal graphs, so the edges are compared by fingerprint and the
    // coordinates separately below.
    require_built_from(operation, "context", context.graph_fingerprint, graph, FingerprintOf::edges);
    // The area was cut out by coordinate: each of its nodes carries the
    // coordinate of its input node.
    if (!context.subgraph.graph) return;
    const std::vector<uint32_t>& area_to_original = context.subgraph.new_to_original;
    const std::vector<Coord>& area_coords = context.subgraph.graph->coords();
    const std::vector<Coord>& coords = graph.coords();
    for (std::size_t i = 0; i < area_to_original.size() && i < area_coords.size(); ++i) {
        const uint32_t u = area_to_original[i];
        // The range test on u comes first, so an id beyond this graph is refused before it can
        // index coords. Coordinates must match exactly, without a tolerance.
        if (u >= coords.size() || coords[u].lat != area_coords[i].lat || coords[u].lon != area_coords[i].lon)
            refuse("area node " + std::to_string(i) + " is input node " + std::to_string(u) +
                   ", which the graph places elsewhere");
    }
}

}  // namespace nubrix
