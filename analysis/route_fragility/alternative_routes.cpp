#include "analysis/route_fragility/alternative_routes.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/ch/hierarchy_inputs.h"
#include "core/ch/ch_query.h"
#include "core/four_ary_heap.h"
#include "core/interrupt.h"
#include "core/pair_key.h"

namespace nubrix {

namespace {

// One side's search space: the distance of every node it reached (INF
// elsewhere) and the list of those nodes. Sized once per hierarchy and reset by
// that list, so a call costs its two search spaces, not the node count.
struct SearchSpace {
    std::vector<double> dist;
    std::vector<uint32_t> reached;

    // Complete Dijkstra search from `root` over one overlay (per node, offsets
    // into heads and weights). It climbs only towards higher ranks, so it settles
    // a small part of the graph; it neither stops early nor prunes.
    void search(const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& heads,
                const std::vector<double>& weights, uint32_t node_count, uint32_t root, QuadHeap& heap) {
        if (dist.size() != node_count) {
            dist.assign(node_count, INF);
        } else {
            for (const uint32_t x : reached) dist[x] = INF;
        }
        reached.clear();
        heap.clear();
        reached.push_back(root);
        dist[root] = 0.0;
        heap.push(root, 0.0);
        while (!heap.empty()) {
            const QuadHeap::Entry top = heap.pop();
            if (top.key > dist[top.node]) continue;
            for (uint32_t k = offsets[top.node]; k < offsets[top.node + 1]; ++k) {
                const uint32_t y = heads[k];
                const double d = top.key + weights[k];
                if (dist[y] > d) {
                    if (dist[y] == INF) reached.push_back(y);
                    dist[y] = d;
                    heap.push(y, d);
                }
            }
        }
    }
};

// What a call borrows from the hierarchy (ContractionResult::derived).
struct AlternativesWorkspace {
    SearchSpace forward;
    SearchSpace backward;
    QuadHeap heap;
};

// FNV-1a over the node ids: the first test of whether a route was kept already.
uint64_t path_hash(const std::vector<uint32_t>& path) {
    uint64_t h = 1469598103934665603ull;
    for (const uint32_t v : path) {
        h ^= v;
        h *= 1099511628211ull;
    }
    return h;
}

// The via-node search shared by both entry points: `admit(route, via_position,
// query)` is asked last, about a route that passed every other test (via_position
// is the via node's place in route.path).
template <typename Admit>
std::vector<AlternateRouteResult> via_node_routes(const ContractionResult& ch, uint32_t source, uint32_t target,
                                                  const ViaPathConfig& config, Admit&& admit) {
    const uint32_t n = ch.num_nodes;
    std::vector<AlternateRouteResult> routes;
    if (source == target) return routes;

    const DerivedCache::Lease<CHQuery> lease = borrow_query(ch);
    CHQuery& query = *lease;
    const RouteResult shortest = query.route(source, target);
    if (!(shortest.distance < INF)) return routes;
    const double best = shortest.distance;

    const DerivedCache::Lease<AlternativesWorkspace> ws = ch.derived.borrow<AlternativesWorkspace>();
    ws->forward.search(ch.up_offsets, ch.up_targets, ch.up_weights, n, source, ws->heap);
    ws->backward.search(ch.down_offsets, ch.down_targets, ch.down_weights, n, target, ws->heap);
    const std::vector<double>& forward = ws->forward.dist;
    const std::vector<double>& backward = ws->backward.dist;

    std::vector<uint64_t> shortest_edges;
    shortest_edges.reserve(shortest.path.size());
    for (std::size_t i = 0; i + 1 < shortest.path.size(); ++i)
        shortest_edges.push_back(pair_key(shortest.path[i], shortest.path[i + 1]));
    std::sort(shortest_edges.begin(), shortest_edges.end());
    std::vector<uint32_t> on_shortest = shortest.path;
    std::sort(on_shortest.begin(), on_shortest.end());

    // Every node both searches reached lies in the forward search's list.
    const double key_limit = config.max_stretch * best;
    std::vector<std::pair<double, uint32_t>> candidates;
    for (const uint32_t v : ws->forward.reached) {
        const double f = forward[v];
        const double b = backward[v];
        if (!(f < INF) || !(b < INF) || std::binary_search(on_shortest.begin(), on_shortest.end(), v)) continue;
        const double key = b + f;
        if (key <= key_limit) candidates.emplace_back(key, v);
    }
    // Ties go to the smaller node id, so the result is the same on every run.
    std::sort(candidates.begin(), candidates.end());

    std::unordered_multimap<uint64_t, std::size_t> kept;  // path hash -> position in routes
    for (const auto& candidate : candidates) {
        if (routes.size() >= config.max_alternatives) break;
        poll_interrupt();
        const uint32_t via = candidate.second;
        RouteResult first = query.route(source, via);
        if (!(first.distance < INF)) continue;
        const RouteResult second = query.route(via, target);
        if (!(second.distance < INF)) continue;

        AlternateRouteResult route;
        route.graph_fingerprint = ch.graph_fingerprint;  // the graph the hierarchy was built from
        const std::size_t via_position = first.path.size() - 1;
        route.path = std::move(first.path);
        route.path.insert(route.path.end(), second.path.begin() + 1, second.path.end());
        route.distance = second.distance + first.distance;
        route.stretch = route.distance / best;
        if (route.stretch > config.max_stretch) continue;

        if (route.path.size() >= 2) {
            std::size_t shared = 0;
            for (std::size_t i = 0; i + 1 < route.path.size(); ++i)
                shared += std::binary_search(shortest_edges.begin(), shortest_edges.end(),
                                             pair_key(route.path[i], route.path[i + 1]));
            route.sharing = static_cast<double>(shared) / static_cast<double>(route.path.size() - 1);
        }
        if (!(route.sharing < config.max_sharing)) continue;

        const uint64_t hash = path_hash(route.path);
        const auto same_hash = kept.equal_range(hash);
        const bool repeated = std::any_of(same_hash.first, same_hash.second,
                                          [&](const auto& entry) { return routes[entry.second].path == route.path; });
        if (repeated) continue;
        if (!admit(route, via_position, query)) continue;
        kept.emplace(hash, routes.size());
        routes.push_back(std::move(route));
    }
    return routes;
}

}  // namespace

std::vector<AlternateRouteResult> find_alternative_routes(const ContractionResult& ch, uint32_t source,
                                                          uint32_t target, ViaPathConfig config) {
    require_node("find_alternative_routes", "source", source, ch.num_nodes);
    require_node("find_alternative_routes", "target", target, ch.num_nodes);
    return via_node_routes(ch, source, target, config,
                           [](const AlternateRouteResult&, std::size_t, CHQuery&) { return true; });
}

std::vector<AlternateRouteResult> find_admissible_routes(const ContractionResult& ch, const ArrayGraph& graph,
                                                         uint32_t source, uint32_t target, ViaPathConfig config,
                                                         double local_optimality) {
    const char* operation = "find_admissible_routes";
    require_matching_hierarchy(operation, ch, graph);
    require_node(operation, "source", source, ch.num_nodes);
    require_node(operation, "target", target, ch.num_nodes);
    if (!(local_optimality >= 0.0 && local_optimality <= 1.0))
        throw std::invalid_argument(std::string(operation) + ": local_optimality must be a number in [0, 1]");
    const auto& offsets = graph.offsets();
    const auto& targets = graph.targets();
    const auto& weights = graph.weights();
    std::vector<uint32_t> sorted;
    std::vector<double> position;  // distance from the source along the route, per route node
    auto admit = [&](const AlternateRouteResult& route, std::size_t via, CHQuery& query) {
        // Simple: no node twice.
        sorted = route.path;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
        if (local_optimality == 0.0) return true;
        // Positions along the route over the lightest edge of each step.
        const std::size_t count = route.path.size();
        position.assign(count, 0.0);
        for (std::size_t i = 1; i < count; ++i) {
            const uint32_t a = route.path[i - 1];
            const uint32_t b = route.path[i];
            double step = INF;
            for (uint32_t j = offsets[a]; j < offsets[a + 1]; ++j)
                if (targets[j] == b) step = std::min(step, weights[j]);
            position[i] = position[i - 1] + step;
        }
        // The T-test: the stretch from the last node more than T before the via
        // node to the first node more than T after it (the route's ends if there
        // is none) must be a shortest path. Both legs are shortest paths, so every
        // piece of the route no longer than T is then a shortest path too.
        const double reach = local_optimality * route.distance;
        std::size_t x = via;
        while (x > 0 && !(position[via] - position[x] > reach)) --x;
        std::size_t y = via;
        while (y + 1 < count && !(position[y] - position[via] > reach)) ++y;
        const double piece = position[y] - position[x];
        const double shortest = query.distance(route.path[x], route.path[y]);
        return piece <= shortest + 1e-9 * shortest;  // equal but for rounding
    };
    return via_node_routes(ch, source, target, config, admit);
}

}  // namespace nubrix
