// The prepared state of one area for repeated county indexes: the subgraph
// inside a boundary, the graph the analyses run on (its degree-2 contraction
// when that pays), the working-to-input node map, the working graph's bridges
// and the area's entry points, with the time each step took.
//
// A context spares each county index of its area (analysis/county/county_index.h)
// the extraction, the contraction, the bridge search and the entry-point search;
// such an index rates entry accessibility by a fixed 0.5 instead of route
// fragility between entry points, and measures everything else on the working
// graph.
//
// A context owns its data (the subgraph and the working graph are new graphs
// shared only between its own fields) and refers to none of its inputs, but its
// node ids are those of the graph it was built from: it is meaningful only with
// that graph. Built once, never written afterwards, so any number of threads may
// read one context at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/county/county_index.h"
#include "core/bridges.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/ch/shortcut_index.h"
#include "core/geometry.h"
#include "core/graph.h"
#include "core/graph_fingerprint.h"
#include "core/subgraph.h"

namespace nubrix {

struct AnalysisContextConfig {
    Polygon boundary;
    // Contract degree-2 chains (core/degree2_contraction.h) of areas of more
    // than 100 nodes.
    bool simplify = true;
};

// A fresh context: every number 0, every list empty, node_ratio 1.0.
struct AnalysisContext {
    SubgraphResult subgraph;  // the area and its maps to and from input ids
    // The contraction of the area graph, or the area graph itself.
    std::shared_ptr<ArrayGraph> working_graph;
    // Input id of each working node; INVALID_NODE where a node has none.
    std::vector<uint32_t> working_to_original;
    BridgeResult bridges;  // of the working graph
    // Working nodes with an out-edge (in the input graph) leaving the area;
    // local_id is the working id. A neighbour inside the area that the
    // contraction removed does not count.
    std::vector<EntryPoint> entry_points;
    // Monotonic-clock durations of the build steps, in seconds.
    double subgraph_seconds = 0.0;
    double simplify_seconds = 0.0;  // 0.0 when the contraction did not run
    double bridge_seconds = 0.0;
    double entry_seconds = 0.0;
    double total_seconds = 0.0;
    uint32_t subgraph_nodes = 0;
    uint32_t subgraph_edges = 0;
    uint32_t working_nodes = 0;
    uint32_t working_edges = 0;
    double node_ratio = 1.0;  // working_nodes / subgraph_nodes; 1.0 for an empty area
    bool simplified = false;  // the working graph is the contraction
    // The node and edge counts of the graph the context was built from, for
    // require_context_for.
    uint32_t graph_nodes = 0;
    uint64_t graph_edges = 0;
    // ArrayGraph::fingerprint() of that graph.
    uint64_t graph_fingerprint = kUnknownFingerprint;

    // True when the working graph exists and has a node.
    bool valid() const { return working_graph != nullptr && working_graph->node_count() > 0; }
};

// Builds the context of `config.boundary`:
// 1. extract_subgraph; an empty area gives a context with only
//    subgraph_seconds set (valid() false);
// 2. with `simplify` and more than 100 area nodes, degree2_contraction (no
//    protected nodes, no geometry); a non-empty contraction becomes the
//    working graph, otherwise the area graph is;
// 3. find_bridges of the working graph;
// 4. find_entry_points of the working nodes, membership tested against the
//    whole area.
// `ch` and `shortcut_index` are not read beyond checking that they belong to
// `graph` (std::invalid_argument otherwise). Runs on the calling thread.
// O(n + m) of the graph for the extraction, then linear in the area.
AnalysisContext build_analysis_context(const ArrayGraph& graph, const ContractionResult& ch,
                                       const ShortcutIndex& shortcut_index, const AnalysisContextConfig& config);

// The check of a usable context (`valid`) against the graph it is given with,
// before any work: the graph must have the node and edge counts of the graph
// the context was built from, its edges and weights (the fingerprint), and each
// area node its coordinate there.
// std::invalid_argument "<operation>: the context must belong to the graph
// (...)" otherwise. A context that is not valid is never read, so it passes.
// O(area nodes).
void require_context_for(const char* operation, const ArrayGraph& graph, const AnalysisContext& context);

}  // namespace nubrix
