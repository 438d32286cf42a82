// The simplification pipeline: a smaller graph that keeps a road network's
// structure for routing, and what the reduction cost.
//
// Up to three stages run, always in this order and each at most once:
//   "edge_category_filter" keeps only the edges an edge filter accepts (and the
//       nodes they touch);
//   "degree2_contraction" merges chains through nodes with exactly two distinct
//       neighbours into single edges, with their polylines
//       (core/degree2_contraction.h);
//   "ch_level_pruning" keeps the nodes a contraction hierarchy ranks highest,
//       plus protected nodes, and the edges between them.
// Both endpoints of every bridge of the input graph can be protected from the
// last two stages. Afterwards, given a hierarchy of the input graph, the pipeline
// samples origin-destination pairs to measure the stretch and the connectivity
// lost (geo/degradation.h).
//
// Every stage keeps the graph's coordinates when it has them and adds none when
// it has none. Single-threaded on the calling thread; nothing is kept between
// calls; the input graph and the hierarchy are only read.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/ch/contraction_hierarchy.h"
#include "core/ch/shortcut_index.h"
#include "core/edge_categories.h"
#include "core/edge_geometry.h"
#include "core/graph.h"
#include "geo/degradation.h"

namespace nubrix {

struct SimplificationConfig {
    bool contract_degree2 = true;  // run the degree-2 stage
    // When set, run the edge-category stage (not reachable from Python).
    EdgeFilter edge_filter;
    // Fraction of nodes to keep by hierarchy rank; the pruning stage runs only with
    // a hierarchy and a value below 1.0 (so NaN skips it).
    double ch_level_keep_fraction = 1.0;
    // Protect both endpoints of every bridge of the input graph from contraction
    // and pruning.
    bool preserve_bridges = true;
    bool estimate_degradation = true;  // only with a hierarchy
    uint32_t degradation_samples = 1000;
    uint64_t seed = 42;
    // Ask the degree-2 stage for per-edge polylines and keep them.
    bool emit_geometry = true;
};

struct SimplificationResult {
    // The simplified graph; never null after the pipeline and never the caller's
    // graph object.
    std::shared_ptr<ArrayGraph> graph;
    std::vector<uint32_t> new_to_original;                   // input id of each node
    std::unordered_map<uint32_t, uint32_t> original_to_new;  // kept input nodes only
    uint32_t original_nodes = 0;
    uint32_t original_edges = 0;
    uint32_t simplified_nodes = 0;
    uint32_t simplified_edges = 0;
    // The degradation estimate, with one stage report per stage that ran; default
    // numbers (0, all_bridges_preserved true) when no estimate ran.
    DegradationReport degradation;
    // Polylines of the simplified graph's edges in CSR order when the degree-2
    // stage made them and no later stage invalidated them; empty otherwise.
    EdgeGeometry edge_geometry;
};

// Runs the stages the config asks for on `graph`. `ch`, when given, is the
// hierarchy of `graph`: pruning reads its ranks and the estimate queries it.
// `shortcut_index` is not read. A graph without nodes gives an empty result
// without reading `ch`; otherwise a hierarchy of another graph (node counts
// differ) throws std::invalid_argument before any work, as do
// degradation_samples whose stretches could never be held (when the estimate
// runs; core/memory_budget.h). Other exceptions are
// those of the stages and of the estimate; no partial result is returned.
SimplificationResult simplify_graph(const ArrayGraph& graph, const ContractionResult* ch,
                                    const ShortcutIndex* shortcut_index, SimplificationConfig config);

// The edges `filter` accepts (asked once per CSR edge, in CSR order) and the
// nodes they touch, renumbered in ascending input id; each node keeps the CSR
// order of its edges. Nodes that touch no kept edge disappear, isolated ones
// included. Fills graph, both maps and the four counts. An empty filter throws
// std::bad_function_call unless the graph has no edges. O(n + m).
SimplificationResult edge_category_filter(const ArrayGraph& graph, const EdgeFilter& filter);

// Keeps node i when levels.rank[i] is at least the threshold, or i is in
// `protected_nodes`, and every edge between two kept nodes, renumbered in
// ascending input id. The threshold is the ascending ranks' element at
// min(trunc(n * (1 - keep_fraction)), n - 1), so at least that many of the
// highest-ranked nodes stay (more on ties); a fraction above 1 (index below 0)
// keeps every node, a NaN fraction too. A graph without nodes gives an empty
// result. Fills graph, both maps and the four counts. Throws
// std::invalid_argument when levels.rank does not have one entry per node.
// O(n + m) besides the selection of the threshold.
SimplificationResult ch_level_pruning(const ArrayGraph& graph, const ContractionResult& levels,
                                      double keep_fraction, const std::unordered_set<uint32_t>& protected_nodes);

}  // namespace nubrix
