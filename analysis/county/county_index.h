// County fragility index: the fragility of the part of a network inside a
// boundary polygon (a county), condensed into one weighted number together with
// the measures it is made of.
//
// The index of an area combines four terms:
//   connectivity  T_c = 1 / (1 + algebraic connectivity), 1.0 when that is 0
//   bridges       T_b = bridge pairs / max(1, floor(area edges / 2))
//   accessibility T_a = 1 - entry accessibility (how well the places where the
//                       area is left are connected to each other, in [0, 1])
//   fragility     T_f = 1 - 1 / (1 + m), m the mean distance inflation of
//                       sampled origin-destination pairs with `blocked_edges`
//                       removed (0.5 without any finite pair)
// as ((w_c T_c + w_b T_b) + w_a T_a) + w_f T_f, summed in exactly this order.
// Edge betweenness and the Kirchhoff index of the area are reported beside it.
//
// Callers that evaluate one area many times (seed ensembles, weight studies,
// scenarios, progressive removal) prepare it once with prepare_county_area and
// evaluate it with county_fragility_on_area; county_fragility_index is exactly
// those two steps, so both roads give the same result bit for bit.
//
// Thread safety: every function only reads its inputs and builds its own
// working data, queries and random engines, so any number of calls may run at
// once on one graph, hierarchy, shortcut index, context and prepared area.
// Inside, edge betweenness, route fragility and the sampled searches run
// parallel loops, unless the caller is itself inside a parallel region, where
// they run on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/network_measures/betweenness.h"
#include "analysis/route_fragility/fragility_result.h"
#include "core/adjacency_graph.h"
#include "core/bridges.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/ch/shortcut_index.h"
#include "core/geometry.h"
#include "core/graph.h"
#include "core/graph_fingerprint.h"
#include "core/subgraph.h"

namespace nubrix {

struct AnalysisContext;  // analysis/county/analysis_context.h

// The four weights of the composite, used as they stand (not normalised).
struct CountyFragilityWeights {
    double bridge_weight = 0.3;
    double connectivity_weight = 0.25;
    double accessibility_weight = 0.25;
    double fragility_weight = 0.2;
};

struct CountyFragilityConfig {
    // The area: nodes whose coordinate lies inside (core/geometry.h).
    Polygon boundary;
    // Sources of the area's edge betweenness; 0 (or at least the node count):
    // every node, and the betweenness no longer depends on `seed`.
    uint32_t betweenness_samples = 0;
    // Origin-destination draws; a draw whose two ends coincide is dropped.
    uint32_t od_sample_count = 100;
    // Seed of the draws, of the betweenness sample and of the Kirchhoff probes.
    uint64_t seed = 42;
    CountyFragilityWeights weights;
    // Node pairs in ids of the input graph, removed (both directions, every
    // parallel edge) when the sampled distances are measured again. A pair with
    // an end outside the area is ignored; an id outside the graph is refused.
    std::vector<std::pair<uint32_t, uint32_t>> blocked_edges;
    // Leaves the algebraic connectivity and the Kirchhoff index at 0.0 (then
    // T_c = 1.0); for callers that evaluate many variants quickly.
    bool skip_spectral = false;
};

// An area node with an out-edge (in the input graph) leaving the area.
struct EntryPoint {
    uint32_t original_id = INVALID_NODE;  // id in the input graph
    uint32_t local_id = INVALID_NODE;     // id in the area graph it was found in
    // Input-graph targets of the node's out-edges outside the area, in CSR
    // order, duplicates kept.
    std::vector<uint32_t> outside_neighbors;
};

// The entry points of an area and how well they reach each other.
struct EntryAccessibility {
    std::vector<EntryPoint> entry_points;
    // Route fragility between entry-point pairs (areas of at most 5000 nodes).
    std::vector<FragilityResult> entry_pair_fragilities;
    // In [0, 1]; 0.0 with fewer than two entry points.
    double entry_accessibility = 0.0;
};

// Default-constructed: every number 0, every list empty.
struct CountyFragilityResult {
    double composite_index = 0.0;
    BridgeResult bridges;          // bridges of the area graph, in its ids
    BetweennessResult betweenness;  // of the area graph, in its CSR order and ids
    double algebraic_connectivity = 0.0;  // 0.0 when skipped
    double kirchhoff_index_value = 0.0;   // 0.0 when skipped
    std::vector<EntryPoint> entry_points;
    std::vector<FragilityResult> entry_pair_fragilities;
    double entry_accessibility = 0.0;
    // One per kept draw, in draw order, in input-graph ids: primary_distance the
    // intact distance, primary_path [origin, destination] and one entry with the
    // distance and ratio with `blocked_edges` removed; default (INF, no path, no
    // entry) when the destination is unreachable in the intact area.
    std::vector<FragilityResult> sampled_fragilities;
    // Percentiles of the finite per-pair ratios (core/percentiles.h); 0.0 without any.
    double fragility_p25 = 0.0;
    double fragility_p50 = 0.0;
    double fragility_p75 = 0.0;
    double fragility_p90 = 0.0;
    double fragility_p99 = 0.0;
    uint32_t subgraph_nodes = 0;
    uint32_t subgraph_edges = 0;
    uint32_t entry_point_count = 0;
    uint64_t graph_fingerprint = kUnknownFingerprint;  // of the graph it was computed on
};

// The four terms of the composite (see the top of this file).
struct CountyFragilityTerms {
    double connectivity = 1.0;
    double bridge = 0.0;
    double accessibility = 1.0;
    double fragility = 0.5;
};

// The part of a county index that depends on the area alone, not on the seed,
// weights, O-D sample or blocked edges: built once, then only read.
struct CountyArea {
    // The area graph (the extracted subgraph, or a context's working graph);
    // null when the area is empty.
    std::shared_ptr<const ArrayGraph> graph;
    // Area id -> input id; INVALID_NODE where an area node has no input node.
    std::vector<uint32_t> to_original;
    // (input id, area id) ascending by input id, unmapped area nodes left out:
    // the lookup of blocked pairs.
    std::vector<std::pair<uint32_t, uint32_t>> from_original;
    BridgeResult bridges;
    EntryAccessibility entries;
    // Per-node out-lists of `graph` for the sampled searches.
    AdjacencyGraph adjacency;
    // Cached at preparation unless the preparing config skipped the spectral
    // measures: the Fiedler value depends on the graph alone.
    bool has_algebraic_connectivity = false;
    double algebraic_connectivity = 0.0;
    // Cached when the preparing config asked for every betweenness source: such
    // a betweenness depends on the graph alone.
    bool has_full_betweenness = false;
    BetweennessResult full_betweenness;
    // The edge fingerprint of the input graph, which results on the area record.
    uint64_t graph_fingerprint = kUnknownFingerprint;

    // False for an empty area, whose index is the zero result.
    bool usable() const { return graph != nullptr && graph->node_count() > 0; }
};

// Entry points of an area: for each area node i in ascending order whose input
// id b = area_to_original[i] is not INVALID_NODE, every target of b's out-edges
// in `graph` that is not a key of `original_to_area` (membership is tested
// against that map, the whole area), in CSR order; nodes with none are left
// out. Ids in area_to_original must be nodes of `graph` (unchecked). O(area
// nodes + their out-edges).
std::vector<EntryPoint> find_entry_points(const ArrayGraph& graph, const std::vector<uint32_t>& area_to_original,
                                          const std::unordered_map<uint32_t, uint32_t>& original_to_area);

// Entry points of an extracted area and their mutual accessibility.
// - Fewer than two entry points: accessibility 0.0, no pairs.
// - Areas of at most 5000 nodes: route_fragility between entry points in
//   lexicographic pair order (0-1, 0-2, ..., 1-2, ...), keeping the results
//   whose primary distance is finite until min(E(E-1)/2, 10) are kept or the
//   pairs run out; accessibility 1 / (1 + mean of the kept results' largest
//   finite ratios), 0.0 without any.
// - Larger areas: the entry indices shuffled by an MT19937-64 engine seeded
//   with 42, pairs of the first min(E, 10) positions in lexicographic order,
//   min(E(E-1)/2, 5) hierarchy distances; accessibility = finite distances /
//   distances asked. No route fragility.
// `ch` and `shortcut_index` must belong to `graph` (std::invalid_argument).
EntryAccessibility county_entry_points(const ArrayGraph& graph, const ContractionResult& ch,
                                       const ShortcutIndex& shortcut_index, const SubgraphResult& subgraph);

// The checks of a county config that come before any work, for every analysis
// built on the county index; `prefix` is the config's place in the caller's
// config ("" or "baseline." and the like), so that messages name the field as
// the caller wrote it. Throws std::invalid_argument
// - "<operation>: <prefix>od_sample_count = N needs ..." when the draws' slots
//   (one result per draw) could never be held (core/memory_budget.h);
// - "<operation>: <prefix>blocked_edges[i] = (u, v) names a node outside the
//   graph ..." when a blocked pair names a node id not below the node count
//   of `graph` (a pair outside the area but inside the graph is ignored).
void require_valid_county_config(const char* operation, const char* prefix, const ArrayGraph& graph,
                                 const CountyFragilityConfig& config);

// Bytes kept per origin-destination draw of the county index (its pair, its
// place in the grouping, two distances and its result slot); for the callers
// that hold several indexes at once.
uint64_t county_bytes_per_draw();

// Prepares the area of `config`: with a context whose working graph has a node
// (`valid`), the context's working graph, node map, bridges and entry points
// (accessibility 0.5 with at least two entry points, else 0.0; no pair
// fragilities), and the graph, hierarchy and boundary are not read; otherwise
// extract_subgraph of `config.boundary`, its bridges and county_entry_points.
// Also builds the adjacency lists and caches the algebraic connectivity (unless
// `config.skip_spectral`) and an all-source betweenness (when
// `config.betweenness_samples` asks for every source).
// Throws std::invalid_argument when `ch` or `shortcut_index` does not belong
// to `graph`, before any work.
CountyArea prepare_county_area(const ArrayGraph& graph, const ContractionResult& ch,
                               const ShortcutIndex& shortcut_index, const CountyFragilityConfig& config,
                               const AnalysisContext* context = nullptr);

// The index of a prepared area under `config`, whose `boundary` is not read.
// The zero result for an unusable area. Cost: one edge betweenness (unless
// cached), the Kirchhoff index (unless skipped) and, for the sampled pairs, one
// intact and, when some blocked pair lies in the area, one blocked search per
// distinct origin. Throws nothing of its own.
CountyFragilityResult county_fragility_on_area(const CountyArea& area, const CountyFragilityConfig& config);

// require_valid_county_config, prepare_county_area, then county_fragility_on_area.
CountyFragilityResult county_fragility_index(const ArrayGraph& graph, const ContractionResult& ch,
                                             const ShortcutIndex& shortcut_index,
                                             const CountyFragilityConfig& config,
                                             const AnalysisContext* context = nullptr);

// The terms of a finished result of a non-empty area: from its algebraic
// connectivity, bridge count, edge count, entry accessibility and the mean of
// the finite largest ratios of its sampled pairs (summed in ascending order).
// (An empty area's index is the zero result, composite 0.0 under any weights.)
CountyFragilityTerms county_fragility_terms(const CountyFragilityResult& result);

// ((w_c T_c + w_b T_b) + w_a T_a) + w_f T_f.
double county_composite(const CountyFragilityWeights& weights, const CountyFragilityTerms& terms);

}  // namespace nubrix
