#include "analysis/scenarios/hazard_scenarios.h"

#include <algorithm>
#include <cmath>

#include "core/bridges.h"
#include "core/interrupt.h"
#include "core/ch/hierarchy_inputs.h"
#include "core/node_check.h"
#include "core/subgraph.h"

namespace nubrix {

namespace {

// The zone's bounding box, bounds included.
struct Box {
    double min_lat, max_lat, min_lon, max_lon;

    explicit Box(const Polygon& ring)
        : min_lat(ring.vertices[0].lat),
          max_lat(ring.vertices[0].lat),
          min_lon(ring.vertices[0].lon),
          max_lon(ring.vertices[0].lon) {
        for (const Coord& c : ring.vertices) {
            min_lat = std::min(min_lat, c.lat);
            max_lat = std::max(max_lat, c.lat);
            min_lon = std::min(min_lon, c.lon);
            max_lon = std::max(max_lon, c.lon);
        }
    }
    bool holds(const Coord& c) const {
        return c.lat >= min_lat && c.lat <= max_lat && c.lon >= min_lon && c.lon <= max_lon;
    }
};

double nan_as_zero(double p) { return std::isnan(p) ? 0.0 : p; }

}  // namespace

std::vector<std::pair<uint32_t, uint32_t>> edges_in_polygon(const ArrayGraph& graph, const Polygon& polygon) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    // Ascending ids: membership by binary search, so that a small polygon on a
    // large graph costs what it holds.
    const std::vector<uint32_t> inside_nodes = nodes_in_polygon(graph, polygon);
    if (inside_nodes.empty()) return out;
    const auto& offsets = graph.offsets();
    const auto& targets = graph.targets();
    for (uint32_t u : inside_nodes)
        for (uint32_t j = offsets[u]; j < offsets[u + 1]; ++j)
            if (std::binary_search(inside_nodes.begin(), inside_nodes.end(), targets[j]))
                out.emplace_back(u, targets[j]);
    return out;
}

std::vector<double> hazard_edge_probabilities(const ArrayGraph& graph, const std::vector<HazardZone>& zones,
                                              double baseline) {
    std::vector<double> probability(graph.edge_count(), nan_as_zero(baseline));
    const uint32_t n = graph.node_count();
    if (probability.empty()) return probability;

    const auto& offsets = graph.offsets();
    const auto& targets = graph.targets();
    const auto& coords = graph.coords();
    // Per node: the zone stamp of its last test and that test's answer. A stamp
    // instead of a cleared flag array keeps a long zone list from costing a pass
    // over the nodes per zone.
    std::vector<uint32_t> tested(n, 0);
    std::vector<uint8_t> inside(n, 0);
    uint32_t stamp = 0;

    for (const auto& [ring, zone_probability] : zones) {
        poll_interrupt();
        if (ring.vertices.empty()) continue;
        const double p = nan_as_zero(zone_probability);
        const Box box(ring);
        if (++stamp == 0) {
            std::fill(tested.begin(), tested.end(), 0u);
            stamp = 1;
        }
        auto in_zone = [&](uint32_t x) {
            if (tested[x] != stamp) {
                tested[x] = stamp;
                inside[x] = 0;
                if (x < coords.size() && box.holds(coords[x])) {
                    poll_interrupt();  // a ring of many vertices makes each test long
                    inside[x] = point_in_polygon(coords[x], ring);
                }
            }
            return inside[x] != 0;
        };
        for (uint32_t u = 0; u < n; ++u)
            for (uint32_t j = offsets[u]; j < offsets[u + 1]; ++j)
                if (p > probability[j] && in_zone(u) && in_zone(targets[j])) probability[j] = p;
    }
    return probability;
}

ScenarioResult scenario_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                  const ShortcutIndex& shortcut_index, const ScenarioConfig& config) {
    require_matching_hierarchy("scenario_fragility", ch, shortcut_index, graph);
    require_valid_county_config("scenario_fragility", "baseline.", graph, config.baseline);
    require_node_pairs("scenario_fragility", "blocked_edges", config.blocked_edges, graph.node_count());
    ScenarioResult result;
    result.graph_fingerprint = graph.fingerprint();

    CountyFragilityConfig closed = config.baseline;
    closed.blocked_edges = config.blocked_edges;
    if (closed.blocked_edges.empty() && !config.hazard_footprint.vertices.empty())
        closed.blocked_edges = edges_in_polygon(graph, config.hazard_footprint);
    result.edges_blocked = static_cast<uint32_t>(closed.blocked_edges.size());

    if (!closed.blocked_edges.empty()) {
        // Bridges as (smaller, larger), sorted: an entry of either direction is
        // found by one binary search.
        const std::vector<std::pair<uint32_t, uint32_t>>& bridges = bridges_of(graph).bridges;
        uint64_t listed = 0;
        for (const auto& [a, b] : closed.blocked_edges)
            if (std::binary_search(bridges.begin(), bridges.end(), std::make_pair(std::min(a, b), std::max(a, b))))
                ++listed;
        result.bridges_blocked = static_cast<uint32_t>(listed >> 1);
    }

    // The two runs differ in the closed pairs alone, which the area does not
    // depend on.
    const CountyArea area = prepare_county_area(graph, ch, shortcut_index, config.baseline);
    result.baseline = county_fragility_on_area(area, config.baseline);
    result.scenario = county_fragility_on_area(area, closed);
    result.delta_composite = result.scenario.composite_index - result.baseline.composite_index;
    if (result.baseline.composite_index > 0.0)
        result.relative_change = result.delta_composite / result.baseline.composite_index;
    return result;
}

}  // namespace nubrix
