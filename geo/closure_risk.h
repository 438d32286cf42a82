// Winter closure risk of road edges, from the elevation of their end nodes and
// their OSM highway class, and the seasonal weight multipliers it implies.
//
// Minor roads high up are closed first; major roads are kept open and never rise
// above MODERATE. Everything runs on the calling thread, shares no state and is
// O(edges) (one hash lookup of the label per edge).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/edge_categories.h"
#include "core/graph.h"
#include "core/graph_fingerprint.h"
#include "geo/elevation.h"

namespace nubrix {

enum class ClosureRiskTier : uint8_t { LOW = 0, MODERATE = 1, HIGH = 2, SEVERE = 3 };

struct ClosureRiskConfig {
    double moderate_elevation = 900.0;   // m; at or above: MODERATE for every class
    double high_elevation = 1200.0;      // m; at or above: HIGH for ranks >= 3
    double severe_elevation = 1500.0;    // m; at or above: SEVERE for ranks >= 4
    // Road class (exact, case-sensitive) -> rank, 0 = most important. A class not
    // in the table, an empty label and a missing label have rank 5.
    RankMap class_ranks;

    // The thresholds above with the ranks of the 14 OSM highway classes
    // (osm_road_ranks: motorway 0 ... residential and unclassified 5, service and
    // living_street 6).
    static ClosureRiskConfig defaults();
};

struct ClosureRiskData {
    std::vector<ClosureRiskTier> edge_tiers;  // one per CSR edge

    // Share of the edges in `tier`; 0.0 when there are no edges.
    double tier_fraction(ClosureRiskTier tier) const;
    uint64_t graph_fingerprint = kUnknownFingerprint;  // of the graph it was computed on
};

// The tier of every edge u -> v, in CSR order. With x = edge_max_elevation(u, v)
// and the edge's rank, the first rule that holds:
//   x is NaN (no elevation at either end)  -> MODERATE for rank >= 5, else LOW
//   x >= severe_elevation and rank >= 4    -> SEVERE
//   x >= high_elevation and rank >= 3      -> HIGH
//   x >= moderate_elevation                -> MODERATE
//   otherwise                              -> LOW
// `edge_labels` is either empty (every edge has rank 5) or one label per CSR edge;
// any other length throws std::invalid_argument, before any work. `elevation`
// likewise is either empty (no node has an elevation) or one height per node:
// elevation of another graph throws std::invalid_argument "classify_closure_risk:
// elevation must be empty or have one entry per node ...", and elevation sampled
// at the nodes of another graph of the same size "classify_closure_risk: the
// elevation was built from another graph ...". Thresholds are used as given.
ClosureRiskData classify_closure_risk(const ArrayGraph& graph, const ElevationData& elevation,
                                      const std::vector<std::string>& edge_labels, ClosureRiskConfig config);

// One weight factor per entry of risk.edge_tiers: MODERATE -> tier1, HIGH -> tier2,
// SEVERE -> tier3, anything else 1.0.
std::vector<double> seasonal_weight_multipliers(const ClosureRiskData& risk, double tier1, double tier2,
                                                double tier3);

}  // namespace nubrix
