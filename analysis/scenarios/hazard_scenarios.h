// Hazard geography on the network: the edges under a hazard footprint, per-edge
// failure probabilities from hazard zones (the input of stochastic_fragility),
// and the county fragility index of a region before and during a scenario that
// closes a set of node pairs.
//
// An edge lies inside a polygon when both its end nodes have coordinates inside
// it by point_in_polygon (core/geometry.h: even-odd ray casting, nothing inside a
// ring of fewer than three vertices). Nodes without coordinates are never inside,
// so a graph without coordinates has no edge inside any polygon.
//
// Thread safety: the functions only read their inputs. edges_in_polygon and
// hazard_edge_probabilities run on the calling thread; scenario_fragility runs
// the parallel kernels of the county index. Only scenario_fragility checks
// arguments of its own (see there); allocation failure and Interrupted
// (core/interrupt.h: hazard_edge_probabilities polls between zones and before
// each ring walk) aside, nothing else throws.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "analysis/county/county_index.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/ch/shortcut_index.h"
#include "core/geometry.h"
#include "core/graph.h"
#include "core/graph_fingerprint.h"

namespace nubrix {

// A hazard zone: its ring and the failure probability of the edges inside it.
using HazardZone = std::pair<Polygon, double>;

// One (source, target) per CSR edge inside `polygon`, in CSR order: parallel
// edges repeat their pair, a two-way road gives both directions, a self loop on
// an inside node gives (u, u). O(n * ring size + m) at worst; nodes outside the
// ring's latitude band cost no ring walk.
std::vector<std::pair<uint32_t, uint32_t>> edges_in_polygon(const ArrayGraph& graph, const Polygon& polygon);

// One probability per CSR edge: the largest of `baseline` and the probabilities of
// the zones that hold both its ends. Values are kept as given (1.5 stays 1.5;
// stochastic_fragility clamps when it reads them), except that a NaN probability,
// of a zone or of `baseline`, counts as 0.0. Zones without vertices are skipped.
// Each node is tested at most once per zone, only when it lies in the zone's
// bounding box, and an edge's target only after its source passed; edges that
// already reach a zone's probability are not tested against it.
std::vector<double> hazard_edge_probabilities(const ArrayGraph& graph, const std::vector<HazardZone>& zones,
                                              double baseline = 0.0);

struct ScenarioConfig {
    // The county index settings of both runs.
    CountyFragilityConfig baseline;
    // Node pairs closed by the scenario (the county index closes both directions
    // and every parallel edge of a pair); node ids must be below the node count.
    std::vector<std::pair<uint32_t, uint32_t>> blocked_edges;
    // Read only when blocked_edges is empty: the closed pairs are then
    // edges_in_polygon of this ring.
    Polygon hazard_footprint;
};

struct ScenarioResult {
    CountyFragilityResult baseline;  // the index of the unchanged network
    CountyFragilityResult scenario;  // the index with the closed pairs removed
    double delta_composite = 0.0;    // scenario composite - baseline composite
    // delta_composite / baseline composite when that is greater than 0, else 0.0.
    double relative_change = 0.0;
    uint32_t edges_blocked = 0;  // entries of the closed list, duplicates included
    // Entries of the closed list that are bridges of the whole graph in either
    // direction, halved (rounded down): a two-way bridge listed both ways counts
    // once, one listed one way alone counts 0.
    uint32_t bridges_blocked = 0;
    uint64_t graph_fingerprint = kUnknownFingerprint;  // of the graph it was computed on
};

// The county index of config.baseline without and with the scenario's closed
// pairs: config.blocked_edges, or when that is empty the pairs inside
// config.hazard_footprint (none for a ring without vertices). Both runs use the
// same settings and seed, so they sample the same origin-destination pairs, and
// no analysis context. The area is prepared once and serves both runs, which
// gives what two county_fragility_index calls give. Closed pairs outside the
// area, or naming no edge, change nothing but still count in edges_blocked.
// Throws std::invalid_argument when `ch` or `shortcut_index` does not belong to
// `graph`, for a blocked pair naming a node outside the graph
// ("scenario_fragility: blocked_edges[i] = (u, v) names a node outside the
// graph ...") and for the checks of require_valid_county_config on baseline,
// before any work; otherwise only what the county index throws.
ScenarioResult scenario_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                  const ShortcutIndex& shortcut_index, const ScenarioConfig& config);

}  // namespace nubrix
