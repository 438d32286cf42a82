/*
 * Simulates how edge failures spread: edges fail, betweenness is recomputed on what is left, and
 * edges pushed past their capacity fail in the next round. Both public functions validate the
 * config, compute the loads of the intact graph once and hand them to run_cascade, which fixes
 * capacities from them and repeats the rounds. Edges are identified by CSR position throughout, so
 * loads, capacities and failure flags share one index. The sweep over alphas reuses the same
 * initial loads and differs between points only in the tolerance.
 */
#include "analysis/scenarios/cascades.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "analysis/network_measures/union_find.h"
#include "core/interrupt.h"
#include "core/length_check.h"
#include "core/node_check.h"

namespace nubrix {

namespace {

// Edge loads of `graph`; a non-finite score means the loads could not be
// computed, and comparing it with a capacity would silently read as "no
// overload", so it is refused.
std::vector<double> edge_loads(const ArrayGraph& graph, const BetweennessConfig& config) {
    std::vector<double> loads = edge_betweenness(graph, config).edge_scores;
    for (std::size_t e = 0; e < loads.size(); ++e)
        if (!std::isfinite(loads[e]))
            throw std::runtime_error("cascade_fragility: the load of edge " + std::to_string(e) +
                                     " could not be computed (betweenness " + std::to_string(loads[e]) + ")");
    return loads;
}

// Lowest CSR position of u -> v, or m when there is none.
std::size_t first_edge(const ArrayGraph& graph, uint32_t u, uint32_t v) {
    const auto& offsets = graph.offsets();
    const auto& targets = graph.targets();
    if (u < graph.node_count())
        for (uint32_t j = offsets[u]; j < offsets[u + 1]; ++j)
            if (targets[j] == v) return j;
    // The edge count serves as "not found", since valid positions stop at m - 1; the caller tests
    // e < m before indexing.
    return graph.edge_count();
}

// Fraction of nodes in the largest component joined by edges whose flag is unset, ignoring
// direction. Sets only grow, so the maximum seen while uniting is the final one: with 4 nodes and
// surviving edges 0->1 and 1->2 the sizes are 2, then 3, giving 0.75. Needs at least one node,
// because n is the divisor.
double largest_component_fraction(const ArrayGraph& graph, const std::vector<uint8_t>& failed) {
    const uint32_t n = graph.node_count();
    const auto& offsets = graph.offsets();
    const auto& targets = graph.targets();
    UnionFind components(n);
    uint32_t largest = n > 0 ? 1 : 0;
    for (uint32_t u = 0; u < n; ++u)
        for (uint32_t j = offsets[u]; j < offsets[u + 1]; ++j)
            if (!failed[j]) largest = std::max(largest, components.set_size(components.unite(u, targets[j])));
    return static_cast<double>(largest) / static_cast<double>(n);
}

// Node ids of the triggers and the capacity list, before any work.
void require_cascade_config(const char* operation, const ArrayGraph& graph, const CascadeFragilityConfig& config) {
    require_node_pairs(operation, "trigger_edges", config.trigger_edges, graph.node_count());
    require_length(operation, "betweenness_config.edge_capacity", config.betweenness_config.edge_capacity.size(),
                   graph.edge_count(), "edge", true);
}

// Runs one cascade to its end. Requires at least one edge and one initial load per edge: the
// default trigger indexes edge 0, and the final fraction divides by m.
CascadeFragilityResult run_cascade(const ArrayGraph& graph, const CascadeFragilityConfig& config,
                                   const std::vector<double>& initial_loads) {
    const std::size_t m = graph.edge_count();
    CascadeFragilityResult result;
    result.graph_fingerprint = graph.fingerprint();

    // With alpha 0.5, a load of 10 gives a capacity of 15, and the edge fails only above 15.
    std::vector<double> capacity(m, INF);  // an edge without initial load never overloads
    for (std::size_t e = 0; e < m; ++e)
        if (initial_loads[e] > 0.0) capacity[e] = (1.0 + config.alpha) * initial_loads[e];

    // A flag per CSR edge: constant-time membership, and CSR order for free.
    std::vector<uint8_t> failed(m, 0);
    // Equals the number of set flags at every step, because an edge is counted only when its flag
    // goes from 0 to 1.
    uint32_t failed_count = 0;
    if (config.trigger_edges.empty()) {
        std::size_t best_edge = 0;
        // Starts below any load, so edge 0 is taken even when all loads are 0; the strict
        // comparison then keeps the earliest edge on ties.
        double best = -1.0;
        for (std::size_t e = 0; e < m; ++e)
            if (initial_loads[e] > best) {
                best = initial_loads[e];
                best_edge = e;
            }
        failed[best_edge] = 1;
        failed_count = 1;
    } else {
        for (const auto& [u, v] : config.trigger_edges) {
            const std::size_t e = first_edge(graph, u, v);
            // The flag test stops a repeated pair from being counted twice. Repeating a pair does
            // not reach a second parallel edge either, since the lookup returns the same position.
            if (e < m && !failed[e]) {
                failed[e] = 1;
                ++failed_count;
            }
        }
    }
    result.trigger_size = failed_count;

    std::vector<std::size_t> overloaded;
    // The condition never changes inside the loop and only handles a limit of 0. Without a limit
    // in reach the loop still ends, as each pass that continues fails at least one more edge.
    while (config.max_iterations > 0) {
        poll_interrupt();
        // Coordinates are left out of the copy: loads never read them.
        std::vector<double> weights = graph.weights();
        for (std::size_t e = 0; e < m; ++e)
            if (failed[e]) weights[e] = INF;
        // Offsets and targets are unchanged, so position e means the same edge here as in the
        // intact graph; dropping failed edges instead would misalign loads with capacities.
        const ArrayGraph damaged(graph.offsets(), graph.targets(), std::move(weights), {});
        const std::vector<double> loads = edge_loads(damaged, config.betweenness_config);

        overloaded.clear();
        for (std::size_t e = 0; e < m; ++e)
            if (!failed[e] && loads[e] > capacity[e]) overloaded.push_back(e);
        if (overloaded.empty()) break;
        // All edges of a round are judged against the same loads and fail together; their effect
        // on others shows only in the next pass.
        for (std::size_t e : overloaded) failed[e] = 1;
        failed_count += static_cast<uint32_t>(overloaded.size());
        // Counted after the empty check, so a final pass that finds no overload is not included.
        if (++result.iterations >= config.max_iterations) break;
    }

    result.largest_component_fraction = largest_component_fraction(graph, failed);
    result.cascade_size = failed_count;
    result.cascade_fraction = static_cast<double>(failed_count) / static_cast<double>(m);
    result.failed_edges.reserve(failed_count);
    const auto& offsets = graph.offsets();
    const auto& targets = graph.targets();
    for (uint32_t u = 0; u < graph.node_count(); ++u)
        for (uint32_t j = offsets[u]; j < offsets[u + 1]; ++j)
            if (failed[j]) result.failed_edges.emplace_back(u, targets[j]);
    return result;
}

}  // namespace

CascadeFragilityResult cascade_fragility(const ArrayGraph& graph, const CascadeFragilityConfig& config) {
    require_cascade_config("cascade_fragility", graph, config);
    // Leaves before run_cascade, whose precondition is at least one edge.
    if (graph.edge_count() == 0) {
        CascadeFragilityResult empty;
        empty.graph_fingerprint = graph.fingerprint();
        return empty;
    }
    return run_cascade(graph, config, edge_loads(graph, config.betweenness_config));
}

std::vector<CascadeAlphaPoint> cascade_vs_alpha(const ArrayGraph& graph, CascadeFragilityConfig config,
                                                const std::vector<double>& alphas) {
    // Checked before the empty-list return, so an invalid config throws even when no alphas are
    // given.
    require_cascade_config("cascade_vs_alpha", graph, config);
    std::vector<CascadeAlphaPoint> points;
    points.reserve(alphas.size());
    if (alphas.empty()) return points;
    // The initial loads do not depend on alpha.
    const std::vector<double> initial_loads =
        graph.edge_count() == 0 ? std::vector<double>{} : edge_loads(graph, config.betweenness_config);
    for (double alpha : alphas) {
        // The config was taken by value, so overwriting its alpha leaves the caller's copy alone.
        config.alpha = alpha;
        const CascadeFragilityResult r =
            graph.edge_count() == 0 ? CascadeFragilityResult{} : run_cascade(graph, config, initial_loads);
        // The fingerprint comes from the graph, not from r, because the default result used for a
        // graph without edges carries only the unknown value.
        points.push_back(CascadeAlphaPoint{alpha, r.cascade_fraction, r.iterations, graph.fingerprint()});
    }
    return points;
}

}  // namespace nubrix
