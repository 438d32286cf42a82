/*
 * Condenses a graph whose nodes are assigned to regions into a smaller one that keeps at most one
 * central node per region and the nodes with edges across region borders. Crossing edges are
 * carried over with their weights, while links between a central and its region's border nodes get
 * shortest distances from the contraction hierarchy. The geography entry point checks its inputs
 * against each other and then hands over to build_reduced_graph, which selects centrals, marks
 * borders, numbers the kept nodes, runs the queries and sorts the edges into CSR form. A negative
 * region index means unassigned throughout, and INVALID_NODE stands for a region without central
 * or a node not kept. A separate check reports whether a finished result is consistent in itself.
 */
#include "geo/reduced_graph.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "core/ch/ch_query.h"
#include "core/ch/hierarchy_inputs.h"
#include "core/csr_build.h"
#include "core/parallel.h"

namespace nubrix {

namespace {


// Callers run this first because the loops over nodes index node_region by node id with no bounds
// check.
void require_node_regions(const ArrayGraph& graph, const std::vector<int32_t>& node_region) {
    if (node_region.size() != graph.node_count())
        throw std::invalid_argument("node_region size must equal graph.node_count()");
}

// Calls visit(u, v, e, a, c) for every edge e = u -> v between two different
// assigned regions a (of u) and c (of v): tails in ascending id, then CSR order.
template <typename Visit>
void for_each_crossing_edge(const ArrayGraph& graph, const std::vector<int32_t>& node_region, Visit&& visit) {
    const uint32_t n = graph.node_count();
    const std::vector<uint32_t>& offsets = graph.offsets();
    const std::vector<uint32_t>& targets = graph.targets();
    for (uint32_t u = 0; u < n; ++u) {
        const int32_t a = node_region[u];
        if (a < 0) continue;
        for (uint32_t e = offsets[u]; e < offsets[u + 1]; ++e) {
            const uint32_t v = targets[e];
            const int32_t c = node_region[v];
            // An edge into an unassigned node is no crossing, so a path between two regions
            // through unassigned nodes contributes nothing here.
            if (c >= 0 && c != a) visit(u, v, e, a, c);
        }
    }
}

// Per node: 1 when it has an edge to or from a node of another assigned region.
std::vector<uint8_t> mark_border_nodes(const ArrayGraph& graph, const std::vector<int32_t>& node_region) {
    std::vector<uint8_t> border(graph.node_count(), 0);
    // Both ends are marked, so a node that only receives crossing edges is kept too.
    // build_reduced_graph relies on this when it looks up reduced ids for both ends.
    for_each_crossing_edge(graph, node_region, [&](uint32_t u, uint32_t v, uint32_t, int32_t, int32_t) {
        border[u] = 1;
        border[v] = 1;
    });
    return border;
}

// Members of each region in ascending node id; indices outside [0, region_count) are skipped.
std::vector<std::vector<uint32_t>> region_members(const std::vector<int32_t>& node_region, std::size_t region_count) {
    std::vector<std::vector<uint32_t>> members(region_count);
    for (std::size_t u = 0; u < node_region.size(); ++u) {
        const int32_t r = node_region[u];
        if (r >= 0 && static_cast<std::size_t>(r) < region_count)
            members[static_cast<std::size_t>(r)].push_back(static_cast<uint32_t>(u));
    }
    return members;
}

// Picks the member nearest by great-circle distance to the mean of the boundary's vertices.
// Returns INVALID_NODE when the region has no members, the ring is empty or no member has a
// coordinate.
uint32_t centroid_member(const ArrayGraph& graph, const std::vector<uint32_t>& members, const Polygon& boundary) {
    const std::vector<Coord>& ring = boundary.vertices;
    if (members.empty() || ring.empty()) return INVALID_NODE;
    // Every stored vertex counts once, a closing vertex that repeats the first included.
    double lat_sum = 0.0, lon_sum = 0.0;
    for (const Coord& c : ring) {
        lat_sum += c.lat;
        lon_sum += c.lon;
    }
    // This is a mean of vertices, not an area centroid: the closed ring (0,0), (0,2), (2,2),
    // (2,0), (0,0) gives 4 / 5 = 0.8 for both latitude and longitude.
    const double count = static_cast<double>(ring.size());
    const Coord centroid{lat_sum / count, lon_sum / count};
    uint32_t best = INVALID_NODE;
    double best_m = INF;
    for (const uint32_t u : members) {
        const std::optional<Coord> at = graph.node_coordinate(u);
        if (!at) continue;
        const double d = haversine_m(*at, centroid);
        if (d < best_m) {  // strictly nearer: the lowest id wins a tie
            best_m = d;
            best = u;
        }
    }
    return best;
}

// Counts outgoing edges only. Members come in ascending id and only a strictly larger degree
// replaces the best, so nodes 3, 7 and 9 with degrees 2, 5 and 5 yield node 7. As the best starts
// at 0, a region whose members all lack outgoing edges gets INVALID_NODE.
uint32_t highest_degree_member(const ArrayGraph& graph, const std::vector<uint32_t>& members) {
    uint32_t best = INVALID_NODE;
    uint32_t best_degree = 0;
    for (const uint32_t u : members) {
        const uint32_t d = graph.out_degree(u);
        if (d > best_degree) {
            best_degree = d;
            best = u;
        }
    }
    return best;
}

// Both ends are reduced ids, not ids of the original graph.
struct ReducedEdge {
    uint32_t tail;
    uint32_t head;
    double weight;
};

}  // namespace

// Returns one original node id per region, in the order of regions, with INVALID_NODE where a
// region has no central. A central is always a member of its own region, so two regions never
// share one. A method value other than the two computed ones is handled as PROVIDED.
std::vector<uint32_t> select_central_nodes(const ArrayGraph& graph, const std::vector<int32_t>& node_region,
                                           const std::vector<RegionBoundary>& regions,
                                           const ReducedGraphConfig& config) {
    require_node_regions(graph, node_region);
    const std::size_t region_count = regions.size();
    const bool provided = config.method != ReducedGraphConfig::GEOMETRIC_CENTROID &&
                          config.method != ReducedGraphConfig::HIGHEST_DEGREE;
    if (provided && config.precomputed_centrals.size() != region_count)
        throw std::invalid_argument("ReducedGraphConfig::PROVIDED requires precomputed_centrals of length == regions.size()");

    const uint32_t n = graph.node_count();
    // All supplied ids are checked before the first is used: one beyond the graph throws, and
    // would otherwise index past node_region.
    if (provided)
        for (std::size_t i = 0; i < region_count; ++i) {
            const uint32_t c = config.precomputed_centrals[i];
            if (c != INVALID_NODE && c >= n)
                throw std::invalid_argument("ReducedGraphConfig::PROVIDED: precomputed_centrals[" + std::to_string(i) +
                                            "] = " + std::to_string(c) + " names a node outside the graph (node count " +
                                            std::to_string(n) + "); 4294967295 leaves a region without central");
        }

    std::vector<uint32_t> centrals(region_count, INVALID_NODE);
    if (provided) {
        for (std::size_t i = 0; i < region_count; ++i) {
            const uint32_t c = config.precomputed_centrals[i];
            // A supplied node that lies in another region, or in none, is dropped without an
            // error. If entry 2 names node 7 while node_region[7] is 0, region 2 ends up without
            // central.
            if (c != INVALID_NODE && c < n && node_region[c] >= 0 && static_cast<std::size_t>(node_region[c]) == i)
                centrals[i] = c;
        }
        return centrals;
    }
    const std::vector<std::vector<uint32_t>> members = region_members(node_region, region_count);
    for (std::size_t i = 0; i < region_count; ++i)
        centrals[i] = config.method == ReducedGraphConfig::GEOMETRIC_CENTROID
                          ? centroid_member(graph, members[i], regions[i].boundary)
                          : highest_degree_member(graph, members[i]);
    return centrals;
}

// Goes through per-node flags, so a node with many crossing edges is inserted once. The set has no
// defined iteration order; sort it where order matters.
std::unordered_set<uint32_t> region_border_nodes(const ArrayGraph& graph, const std::vector<int32_t>& node_region) {
    require_node_regions(graph, node_region);
    const std::vector<uint8_t> border = mark_border_nodes(graph, node_region);
    std::unordered_set<uint32_t> nodes;
    for (uint32_t u = 0; u < border.size(); ++u)
        if (border[u]) nodes.insert(u);
    return nodes;
}

// Describes the first inconsistency found, or returns an empty string when there is none. The
// sizes are compared before the loops, which index the arrays by reduced id.
std::string reduced_graph_fault(const ReducedGraph& reduced) {
    // A result without graph is legitimate, as build_reduced_graph returns one for an empty region
    // list, but then nothing may refer to nodes.
    if (reduced.graph == nullptr) {
        if (!reduced.node_region.empty() || !reduced.is_central.empty() || !reduced.central_of.empty() ||
            !reduced.reduced_to_original.empty() || !reduced.original_to_reduced.empty() ||
            !reduced.pair_border_edges.empty())
            return "a reduced graph without graph must have empty maps";
        return {};
    }
    const uint32_t k = reduced.graph->node_count();
    const std::string nodes = std::to_string(k) + " nodes";
    if (reduced.node_region.size() != k)
        return "the reduced graph has " + std::to_string(reduced.node_region.size()) + " region ids for " + nodes;
    if (reduced.is_central.size() != k)
        return "the reduced graph has " + std::to_string(reduced.is_central.size()) + " central flags for " + nodes;
    if (reduced.reduced_to_original.size() != k)
        return "the reduced graph has " + std::to_string(reduced.reduced_to_original.size()) +
               " original ids for " + nodes;
    if (reduced.original_to_reduced.size() != k)
        return "original_to_reduced has " + std::to_string(reduced.original_to_reduced.size()) + " entries for " +
               nodes;
    // With equal sizes, finding each r again proves a one-to-one mapping. If reduced_to_original
    // were {5, 5}, the map could hold only one value for 5, and the other position would fail.
    for (uint32_t r = 0; r < k; ++r) {
        const auto found = reduced.original_to_reduced.find(reduced.reduced_to_original[r]);
        if (found == reduced.original_to_reduced.end() || found->second != r)
            return "original_to_reduced is not the inverse of reduced_to_original at reduced node " +
                   std::to_string(r);
    }
    for (const auto& entry : reduced.central_of)
        if (entry.second >= k)
            return "central " + std::to_string(entry.second) + " of region \"" + entry.first +
                   "\" must be < node count " + std::to_string(k);
    for (const auto& entry : reduced.pair_border_edges)
        for (const auto& [u, v] : entry.second)
            if (u >= k || v >= k)
                return "crossing edge (" + std::to_string(u) + ", " + std::to_string(v) +
                       ") must join nodes < node count " + std::to_string(k);
    return {};
}

// The result's numbering and edge order follow from the inputs alone: nodes are numbered serially,
// each query writes to its own slot, and edges are sorted before the CSR arrays are built.
ReducedGraph build_reduced_graph(const ArrayGraph& graph, const ContractionResult& ch,
                                 const std::vector<int32_t>& node_region, const std::vector<RegionBoundary>& regions,
                                 const ReducedGraphConfig& config) {
    ReducedGraph result;
    result.original_fingerprint = graph.fingerprint();
    // The fingerprint is set before this return, so even an empty result names the graph it came
    // from. The later checks are skipped in that case.
    if (regions.empty()) return result;

    require_node_regions(graph, node_region);
    const std::size_t region_count = regions.size();
    // Later steps use node_region values as indices into regions and centrals with no upper bound
    // check, so an index that is too large has to stop here.
    for (std::size_t u = 0; u < node_region.size(); ++u)
        if (node_region[u] >= 0 && static_cast<std::size_t>(node_region[u]) >= region_count)
            throw std::invalid_argument("build_reduced_graph: region index " + std::to_string(node_region[u]) +
                                        " of node " + std::to_string(u) + " must be negative or < region count " +
                                        std::to_string(region_count));
    // The link weights are read from the hierarchy while the crossing weights come from the graph;
    // the two must agree or the reduced graph would mix distances of different networks.
    require_matching_hierarchy("build_reduced_graph", ch, graph);
    const std::vector<uint32_t> centrals = select_central_nodes(graph, node_region, regions, config);
    const std::vector<uint8_t> border = mark_border_nodes(graph, node_region);

    // Numbering: centrals in region order, then the other border nodes by ascending id.
    const uint32_t n = graph.node_count();
    std::vector<uint32_t> reduced_id(n, INVALID_NODE);
    // The new id is the list's size before the push, which makes reduced_to_original[id] the
    // inverse. With centrals 8 and 3 and border nodes 2, 3 and 5, the ids are 8 -> 0, 3 -> 1, 2 ->
    // 2, 5 -> 3.
    auto keep = [&](uint32_t original) {
        reduced_id[original] = static_cast<uint32_t>(result.reduced_to_original.size());
        result.reduced_to_original.push_back(original);
    };
    for (std::size_t i = 0; i < region_count; ++i) {
        const uint32_t c = centrals[i];
        if (c == INVALID_NODE) continue;
        if (reduced_id[c] == INVALID_NODE) keep(c);
        result.central_of[regions[i].region_id] = reduced_id[c];
    }
    // A central that is also a border node already has its id and must not get a second one.
    for (uint32_t u = 0; u < n; ++u)
        if (border[u] && reduced_id[u] == INVALID_NODE) keep(u);

    const std::size_t k = result.reduced_to_original.size();
    result.original_to_reduced.reserve(k);
    result.node_region.reserve(k);
    for (uint32_t r = 0; r < k; ++r) {
        const uint32_t original = result.reduced_to_original[r];
        result.original_to_reduced.emplace(original, r);
        const int32_t region = node_region[original];
        result.node_region.push_back(region >= 0 ? regions[static_cast<std::size_t>(region)].region_id
                                                 : std::string());
    }
    result.is_central.assign(k, false);
    for (const auto& entry : result.central_of) result.is_central[entry.second] = true;

    // Central edges: both directions between each border node and its region's
    // central, each weighted by its own direction's distance.
    std::vector<uint32_t> linked;  // border nodes of a region with a central, other than that central
    for (uint32_t u = 0; u < n; ++u) {
        if (!border[u]) continue;
        // No sign check is needed, because mark_border_nodes flags only nodes of assigned regions.
        const uint32_t c = centrals[static_cast<std::size_t>(node_region[u])];
        if (c != INVALID_NODE && c != u) linked.push_back(u);
    }
    // Sized up front so that task i writes only to entry i of each array, without locking and
    // regardless of which thread runs it.
    std::vector<double> to_border(linked.size()), to_central(linked.size());
    // The queries go to a team once those made predict enough work for the rest
    // (core/parallel.h, counted by the queries themselves).
    ParallelErrors errors;
    measured_parallel_for(
        static_cast<int64_t>(linked.size()), kSearchWorkFork, errors, [&ch] { return borrow_query(ch); },
        [&](DerivedCache::Lease<CHQuery>& query, int64_t i) {
            const auto at = static_cast<std::size_t>(i);
            const uint32_t b = linked[at];
            const uint32_t c = centrals[static_cast<std::size_t>(node_region[b])];
            to_border[at] = query->distance(c, b);
            // Read before the second query, since last_work() speaks for the latest query only;
            // the task reports the sum of both.
            uint64_t work = query->last_work();
            to_central[at] = query->distance(b, c);
            return work + query->last_work();
        });
    // Has to come before the distances are read: after a failed query some slots may still hold
    // their initial 0, which would pass for a real distance.
    errors.rethrow();

    std::vector<ReducedEdge> edges;
    edges.reserve(2 * linked.size());
    for (std::size_t i = 0; i < linked.size(); ++i) {
        const uint32_t b = linked[i];
        const uint32_t c = centrals[static_cast<std::size_t>(node_region[b])];
        // INF means there is no path in that direction, so no edge is made. With 120 to the border
        // node and INF back, only the edge from the central remains.
        if (to_border[i] != INF) edges.push_back({reduced_id[c], reduced_id[b], to_border[i]});
        if (to_central[i] != INF) edges.push_back({reduced_id[b], reduced_id[c], to_central[i]});
    }

    // Crossing edges, recorded per region pair in the order found.
    const std::vector<double>& weights = graph.weights();
    for_each_crossing_edge(graph, node_region, [&](uint32_t u, uint32_t v, uint32_t e, int32_t a, int32_t c) {
        edges.push_back({reduced_id[u], reduced_id[v], weights[e]});
        // The smaller region index comes first in the key, so edges from region 2 to 0 and from 0
        // to 2 share the entry (0, 2). The stored node pairs keep their direction, and parallel
        // edges are each recorded.
        result.pair_border_edges[RegionPair{std::min(a, c), std::max(a, c)}].emplace_back(reduced_id[u],
                                                                                        reduced_id[v]);
    });

    // By tail, then head, then weight: a fixed order in which the first of parallel
    // edges is the lightest.
    std::sort(edges.begin(), edges.end(), [](const ReducedEdge& x, const ReducedEdge& y) {
        // For two edges from 0 to 2 with weights 7 and 5, the one with 5 comes first. Parallel
        // edges can only stem from crossing edges, as each central link is added once per
        // direction.
        return std::tie(x.tail, x.head, x.weight) < std::tie(y.tail, y.head, y.weight);
    });
    std::vector<uint32_t> tails(edges.size()), heads(edges.size());
    std::vector<double> edge_weights(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) {
        tails[i] = edges[i].tail;
        heads[i] = edges[i].head;
        edge_weights[i] = edges[i].weight;
    }
    edges = {};
    CsrArrays csr = csr_from_edge_arrays("build_reduced_graph", static_cast<uint32_t>(k), tails, heads, edge_weights);

    // The array needs an entry for every reduced node, so a node without a coordinate in the
    // original graph gets (0, 0) here and can no longer be told from one really located there.
    std::vector<Coord> coords(k, Coord{0.0, 0.0});
    for (std::size_t r = 0; r < k; ++r)
        if (const std::optional<Coord> at = graph.node_coordinate(result.reduced_to_original[r])) coords[r] = *at;

    result.graph = std::make_unique<ArrayGraph>(std::move(csr.offsets), std::move(csr.targets),
                                                std::move(csr.weights), std::move(coords));
    return result;
}

// Checks that the assignment, hierarchy and border edges belong to this graph before any of them
// is used. The border edges serve only for that check: build_reduced_graph finds the crossings
// again from the region indices.
ReducedGraph build_reduced_geography_graph(const ArrayGraph& graph, const ContractionResult& ch,
                                           const RegionAssignment& assignment, const BorderEdgeResult& border,
                                           const ReducedGraphConfig& config) {
    require_node_regions(graph, assignment.region_index);
    require_built_from("build_reduced_geography_graph", "assignment", assignment.coordinate_fingerprint, graph,
                       FingerprintOf::coordinates);
    require_consistent_assignment("build_reduced_geography_graph", assignment);
    require_matching_hierarchy("build_reduced_geography_graph", ch, graph);
    require_border_edges_of("build_reduced_geography_graph", "border", graph, assignment, border);
    std::vector<RegionBoundary> regions;
    regions.reserve(assignment.regions.size());
    // The order of assignment.regions must be kept, because region_index refers to regions by
    // position.
    for (const RegionSpec& spec : assignment.regions) regions.push_back({spec.region_id, spec.boundary});
    return build_reduced_graph(graph, ch, assignment.region_index, regions, config);
}

}  // namespace nubrix
