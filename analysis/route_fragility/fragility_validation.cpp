#include "analysis/route_fragility/fragility_validation.h"

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "core/ch/hierarchy_inputs.h"
#include "analysis/route_fragility/route_fragility.h"
#include "core/ch/blocked_ch_query.h"
#include "core/ch/ch_query.h"
#include "core/dijkstra.h"
#include "core/interrupt.h"

namespace nubrix {

namespace {

// Draws the sample pairs. The 32-bit engine's output sequence is fixed by the C++
// standard, and the plain remainder (no rejection) keeps the pairs independent of
// any library's distribution code.
template <typename Visit>
void for_each_sample(const ArrayGraph& graph, const FragilityValidationConfig& config, Visit&& visit) {
    const uint32_t n = graph.node_count();
    if (n == 0) return;
    std::mt19937 engine(static_cast<uint32_t>(config.seed));
    for (uint32_t i = 0; i < config.sample_count; ++i) {
        poll_interrupt();
        const auto s = static_cast<uint32_t>(engine() % n);
        const auto t = static_cast<uint32_t>(engine() % n);
        if (s != t) visit(s, t);
    }
}

// Compares the tested distance x with the reference r: exactly one of them
// unreachable is a mismatch, otherwise a difference above the tolerance.
void compare(double x, double r, double tolerance, FragilityValidationReport& report) {
    ++report.edges_tested;
    double difference = 0.0;
    bool mismatch = false;
    if (r >= INF) {
        mismatch = x < INF;
    } else if (x >= INF) {
        mismatch = true;
    } else {
        difference = std::fabs(x - r);
        mismatch = difference > tolerance;
    }
    if (mismatch) {
        ++report.mismatches;
        report.passed = false;
    }
    if (difference > report.max_absolute_error) report.max_absolute_error = difference;
}

// Each reference copies the graph and searches it: a long route's references take
// a while, so each one polls for an interrupt first.
double reference_distance(const ArrayGraph& graph, uint32_t u, uint32_t v, uint32_t s, uint32_t t) {
    poll_interrupt();
    return dijkstra_pair(graph_without_edge(graph, u, v), s, t);
}

}  // namespace

// Copies the CSR arrays directly, dropping the edges u -> v; the result keeps the
// input's edge order.
ArrayGraph graph_without_edge(const ArrayGraph& graph, uint32_t u, uint32_t v) {
    const uint32_t n = graph.node_count();
    const auto& offsets = graph.offsets();
    const auto& targets = graph.targets();
    const auto& weights = graph.weights();
    std::vector<uint32_t> new_offsets(static_cast<std::size_t>(n) + 1, 0);
    std::vector<uint32_t> new_targets;
    std::vector<double> new_weights;
    new_targets.reserve(targets.size());
    new_weights.reserve(weights.size());
    for (uint32_t x = 0; x < n; ++x) {
        for (uint32_t j = offsets[x]; j < offsets[x + 1]; ++j) {
            if (x == u && targets[j] == v) continue;
            new_targets.push_back(targets[j]);
            new_weights.push_back(weights[j]);
        }
        new_offsets[x + 1] = static_cast<uint32_t>(new_targets.size());
    }
    return ArrayGraph(std::move(new_offsets), std::move(new_targets), std::move(new_weights), {});
}

FragilityValidationReport validate_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                             const ArrayGraph& graph, const FragilityValidationConfig& config) {
    require_matching_hierarchy("validate_fragility", ch, shortcut_index, graph);
    FragilityValidationReport report;
    for_each_sample(graph, config, [&](uint32_t s, uint32_t t) {
        const FragilityResult result = route_fragility(ch, shortcut_index, graph, s, t);
        if (!(result.primary_distance < INF)) return;
        ++report.pairs_tested;
        for (const EdgeFragility& entry : result.edge_fragilities)
            compare(entry.replacement_distance, reference_distance(graph, entry.source, entry.target, s, t),
                    config.tolerance, report);
    });
    return report;
}

FragilityValidationReport validate_shortcut_interaction(const ContractionResult& ch,
                                                        const ShortcutIndex& shortcut_index, const ArrayGraph& graph,
                                                        const FragilityValidationConfig& config) {
    require_matching_hierarchy("validate_shortcut_interaction", ch, shortcut_index, graph);
    FragilityValidationReport report;
    const DerivedCache::Lease<CHQuery> lease = borrow_query(ch);
    CHQuery& query = *lease;
    BlockedCHQuery blocked(ch, shortcut_index, graph);
    std::vector<std::pair<uint32_t, uint32_t>> blocked_pairs(1);
    for_each_sample(graph, config, [&](uint32_t s, uint32_t t) {
        const RouteResult route = query.route(s, t);
        if (!(route.distance < INF) || route.path.size() < 2) return;
        for (std::size_t i = 0; i + 1 < route.path.size(); ++i) {
            const uint32_t u = route.path[i];
            const uint32_t v = route.path[i + 1];
            blocked_pairs[0] = {u, v};
            compare(blocked.distance_blocking(s, t, blocked_pairs), reference_distance(graph, u, v, s, t),
                    config.tolerance, report);
        }
        ++report.pairs_tested;
    });
    return report;
}

}  // namespace nubrix
