/*
 * Grades each CSR edge by closure risk and turns the grades into weight factors.
 * classify_closure_risk first checks that labels and elevation fit the graph, then walks the edges
 * by tail node, looks up each label's rank and hands rank and edge elevation to tier_of, which
 * holds the decision rules. The resulting tiers keep CSR edge order, and so do the factors
 * seasonal_weight_multipliers derives from them.
 */
#include "geo/closure_risk.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/graph_fingerprint.h"
#include "core/length_check.h"

namespace nubrix {

namespace {

// High enough to pass every rank test in tier_of, so an edge without a known class is graded by
// elevation alone, as a minor road.
constexpr uint8_t kUnknownRank = 5;

ClosureRiskTier tier_of(double elevation, uint8_t rank, const ClosureRiskConfig& config) {
    // Without elevation, minor roads are presumed at risk: they are the ones
    // that lack data and that winter closes first.
    if (std::isnan(elevation)) return rank >= 5 ? ClosureRiskTier::MODERATE : ClosureRiskTier::LOW;
    // Strictest rule first, since a high edge also meets the lower thresholds. With the default
    // thresholds, 1600 m gives SEVERE at rank 4, HIGH at rank 3 (it fails only the first rank
    // test) and MODERATE at rank 2.
    if (elevation >= config.severe_elevation && rank >= 4) return ClosureRiskTier::SEVERE;
    if (elevation >= config.high_elevation && rank >= 3) return ClosureRiskTier::HIGH;
    if (elevation >= config.moderate_elevation) return ClosureRiskTier::MODERATE;
    return ClosureRiskTier::LOW;
}

}  // namespace

ClosureRiskConfig ClosureRiskConfig::defaults() {
    ClosureRiskConfig config;
    config.class_ranks = osm_road_ranks();
    return config;
}

double ClosureRiskData::tier_fraction(ClosureRiskTier tier) const {
    if (edge_tiers.empty()) return 0.0;
    std::size_t count = 0;
    for (const ClosureRiskTier t : edge_tiers) count += t == tier ? 1 : 0;
    return static_cast<double>(count) / static_cast<double>(edge_tiers.size());
}

ClosureRiskData classify_closure_risk(const ArrayGraph& graph, const ElevationData& elevation,
                                      const std::vector<std::string>& edge_labels, ClosureRiskConfig config) {
    const std::size_t m = graph.edge_count();
    // The loop below reads edge_labels[j] for every edge index j, so a shorter vector would be
    // read past its end.
    if (!edge_labels.empty() && edge_labels.size() != m)
        throw std::invalid_argument("classify_closure_risk: edge_labels must be empty or hold one label per edge (" +
                                    std::to_string(edge_labels.size()) + " labels for " + std::to_string(m) +
                                    " edges)");
    require_length("classify_closure_risk", "elevation", elevation.node_elevation.size(), graph.node_count(), "node",
                   true);
    require_built_from("classify_closure_risk", "elevation", elevation.coordinate_fingerprint, graph,
                       FingerprintOf::coordinates);
    ClosureRiskData out;
    out.graph_fingerprint = graph.fingerprint();
    out.edge_tiers.assign(m, ClosureRiskTier::LOW);
    const std::vector<uint32_t>& offsets = graph.offsets();
    const std::vector<uint32_t>& targets = graph.targets();
    for (uint32_t u = 0; u < graph.node_count(); ++u) {
        // j is the edge's index in targets, edge_labels and edge_tiers alike, which keeps the
        // result aligned with the graph.
        for (uint32_t j = offsets[u]; j < offsets[u + 1]; ++j) {
            uint8_t rank = kUnknownRank;
            if (!edge_labels.empty() && !edge_labels[j].empty()) {
                const auto it = config.class_ranks.find(edge_labels[j]);
                if (it != config.class_ranks.end()) rank = it->second;
            }
            out.edge_tiers[j] = tier_of(elevation.edge_max_elevation(u, targets[j]), rank, config);
        }
    }
    return out;
}

std::vector<double> seasonal_weight_multipliers(const ClosureRiskData& risk, double tier1, double tier2,
                                                double tier3) {
    // Starting from 1.0 leaves the weight of a LOW edge unchanged, as the switch has no case for
    // it.
    std::vector<double> out(risk.edge_tiers.size(), 1.0);
    for (std::size_t e = 0; e < out.size(); ++e) {
        switch (risk.edge_tiers[e]) {
            case ClosureRiskTier::MODERATE: out[e] = tier1; break;
            case ClosureRiskTier::HIGH: out[e] = tier2; break;
            case ClosureRiskTier::SEVERE: out[e] = tier3; break;
            default: break;
        }
    }
    return out;
}

}  // namespace nubrix
