/*
 * Builds a smaller graph with one node per region from a region assignment and its border-edge
 * summaries. After the input checks, coarsen_graph copies the region names, counts the edges
 * inside each region, turns each summary that passes the threshold into two opposite edges, and
 * optionally averages member coordinates. Region index k is the coarse node id and the index into
 * every per-region vector, so nothing may reorder the regions along the way.
 */
#include "geo/coarsening.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/csr_build.h"
#include "core/pair_key.h"

namespace nubrix {

CoarseningResult coarsen_graph(const ArrayGraph& graph, const RegionAssignment& assignment,
                               const BorderEdgeResult& border_edges, const CoarseningConfig& config) {
    require_assignment_for("coarsen_graph", graph, assignment);
    const uint32_t region_count = static_cast<uint32_t>(assignment.regions.size());
    require_border_edges_of("coarsen_graph", "border_edges", graph, assignment, border_edges);

    CoarseningResult result;
    // With no regions the result keeps a null graph pointer, so a caller has to test it before
    // use.
    if (region_count == 0) return result;

    result.coarse_to_region.resize(region_count);
    result.region_labels.reserve(region_count);
    result.region_ids.reserve(region_count);
    for (uint32_t k = 0; k < region_count; ++k) {
        result.coarse_to_region[k] = k;
        result.region_labels.push_back(assignment.regions[k].label);
        result.region_ids.push_back(assignment.regions[k].region_id);
    }
    result.node_counts = assignment.region_node_counts;

    const std::vector<int32_t>& region = assignment.region_index;
    const std::vector<uint32_t>& offsets = graph.offsets();
    const std::vector<uint32_t>& targets = graph.targets();
    result.internal_edge_counts.assign(region_count, 0);
    const uint32_t n = graph.node_count();
    for (uint32_t u = 0; u < n; ++u) {
        const int32_t r = region[u];
        // A negative index marks a node in no region; skipping it also keeps the cast to size_t
        // below in range. Such a node as a target never equals r, which is at least 0 here.
        if (r < 0) continue;
        uint32_t inside = 0;
        // Each directed edge is counted once, at its tail, so a road stored in both directions
        // within one region adds 2.
        for (uint32_t e = offsets[u]; e < offsets[u + 1]; ++e) inside += region[targets[e]] == r ? 1u : 0u;
        result.internal_edge_counts[static_cast<std::size_t>(r)] += inside;
    }

    // Coarse edges keyed by (tail << 32) | head: sorting the keys orders them by
    // tail, then head, and the stable CSR sort keeps that order within a tail.
    std::vector<std::pair<uint64_t, double>> edges;
    // An upper bound: each summary gives two directed edges, or none when it is below the
    // threshold.
    edges.reserve(2 * border_edges.summaries.size());
    for (const auto& entry : border_edges.summaries) {
        const BorderEdgeSummary& s = entry.second;
        if (s.edge_count < config.min_border_edges) continue;
        // The alternate weight needs both conditions. Under mode 1, an alternate of 0 falls back
        // to min_weight, and so does NaN, because the comparison is then false.
        const double w = config.edge_weight_mode == 1 && s.alternate_weight > 0.0 ? s.alternate_weight : s.min_weight;
        const uint32_t a = static_cast<uint32_t>(s.regions.region_a);
        const uint32_t b = static_cast<uint32_t>(s.regions.region_b);
        edges.emplace_back(pair_key(a, b), w);
        edges.emplace_back(pair_key(b, a), w);
    }
    // The sort makes the edge order independent of the order in which the summaries are iterated.
    // Regions 0, 1 and 2 with pairs 0-2 and 0-1 give 0->1, 0->2, 1->0, 2->0.
    std::sort(edges.begin(), edges.end());
    std::vector<uint32_t> tails(edges.size()), heads(edges.size());
    std::vector<double> weights(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) {
        tails[i] = pair_key_first(edges[i].first);
        heads[i] = pair_key_second(edges[i].first);
        weights[i] = edges[i].second;
    }
    CsrArrays csr = csr_from_edge_arrays("coarsen_graph", region_count, tails, heads, weights);

    std::vector<Coord> centroids;
    if (config.compute_centroids && graph.has_coordinates()) {
        centroids.assign(region_count, Coord{});
        // Nodes that add to each sum; nodes outside every region are left out of both the sum and
        // the count.
        std::vector<uint32_t> members(region_count, 0);
        const std::vector<Coord>& coords = graph.coords();
        for (uint32_t u = 0; u < n; ++u) {
            const int32_t r = region[u];
            if (r < 0) continue;
            Coord& sum = centroids[static_cast<std::size_t>(r)];
            sum.lat += coords[u].lat;
            sum.lon += coords[u].lon;
            ++members[static_cast<std::size_t>(r)];
        }
        // The sums become means in place. A region without nodes is skipped, since dividing its
        // zero sums by zero would give NaN coordinates.
        for (uint32_t k = 0; k < region_count; ++k)
            if (members[k] != 0) {
                centroids[k].lat /= members[k];
                centroids[k].lon /= members[k];
            }
    } else if (config.compute_centroids) {
        centroids.assign(region_count, Coord{});  // no node has a coordinate
    }
    // The arrays are moved into the graph, so csr and centroids must not be read afterwards.
    // Without compute_centroids the coordinate vector passed here is empty.
    result.graph = std::make_unique<ArrayGraph>(std::move(csr.offsets), std::move(csr.targets),
                                                std::move(csr.weights), std::move(centroids));
    return result;
}

}  // namespace nubrix
