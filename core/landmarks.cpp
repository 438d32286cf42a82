#include "core/landmarks.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/memory_budget.h"
#include "core/node_check.h"
#include "core/parallel.h"
#include "core/random.h"

namespace nubrix {

namespace {


// The graph with every edge turned round, for the distances towards a landmark.
ArrayGraph reverse_graph(const ArrayGraph& graph) {
    const auto& offsets = graph.offsets();
    const auto& targets = graph.targets();
    const auto& weights = graph.weights();
    std::vector<Edge> edges;
    edges.reserve(targets.size());
    for (uint32_t i = 0; i < graph.node_count(); ++i)
        for (uint32_t e = offsets[i]; e < offsets[i + 1]; ++e)
            edges.push_back(Edge{targets[e], i, weights[e], 0.0, {}});
    return ArrayGraph(graph.node_count(), std::move(edges));
}

// One-to-all distances without predecessors. Only the distances leave this
// function, and they do not depend on the order in which equal keys are popped.
std::vector<double> dijkstra_distances(const ArrayGraph& graph, uint32_t source) {
    const uint32_t* offsets = graph.offsets().data();
    const uint32_t* targets = graph.targets().data();
    const double* weights = graph.weights().data();
    std::vector<double> dist(graph.node_count(), INF);
    using Item = std::pair<double, uint32_t>;
    std::vector<Item> storage;
    storage.reserve(graph.node_count());
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap(std::greater<Item>(),
                                                                         std::move(storage));
    dist[source] = 0.0;
    heap.emplace(0.0, source);
    while (!heap.empty()) {
        const auto [d, x] = heap.top();
        heap.pop();
        if (d > dist[x]) continue;
        for (uint32_t e = offsets[x]; e < offsets[x + 1]; ++e) {
            const uint32_t y = targets[e];
            const double nd = d + weights[e];
            if (dist[y] > nd) {
                dist[y] = nd;
                heap.emplace(nd, y);
            }
        }
    }
    return dist;
}

// Appends the forward and backward tables of `landmark`. The two searches are
// independent and each writes only its own table.
void add_landmark(LandmarkData& data, const ArrayGraph& graph, const ArrayGraph& reversed,
                  uint32_t landmark) {
    std::vector<double> from;
    std::vector<double> to;
    ParallelErrors errors;
    // The two searches of a landmark run side by side only when they are worth a
    // second thread (core/parallel.h): each is a search of the whole graph, so a
    // graph of some 100,000 nodes and edges and more. (Graphs above 1000 nodes
    // used to split them: a 1001-node grid's searches take some 20 us, no more
    // than waking the second thread on an idle machine and far less on a busy
    // one.)
    const double search_work = static_cast<double>(graph.node_count()) + static_cast<double>(graph.edge_count());
    const bool parallel = threads_for_work(2, 2.0 * search_work, kSearchWorkFork) > 1;
#pragma omp parallel sections num_threads(std::min(2, max_threads())) if (parallel)
    {
#pragma omp section
        errors.run([&] { from = dijkstra_distances(graph, landmark); });
#pragma omp section
        errors.run([&] { to = dijkstra_distances(reversed, landmark); });
    }
    errors.rethrow();
    data.from_landmark.push_back(std::move(from));
    data.to_landmark.push_back(std::move(to));
}

}  // namespace

double LandmarkData::lower_bound(uint32_t s, uint32_t t) const {
    if (from_landmark.empty()) return 0.0;
    const std::size_t n = from_landmark.front().size();
    require_node("lower_bound", "source", s, n);
    require_node("lower_bound", "target", t, n);
    double bound = 0.0;
    for (std::size_t i = 0; i < from_landmark.size(); ++i) {
        const double fs = from_landmark[i][s];
        const double ft = from_landmark[i][t];
        if (fs < INF && ft < INF) bound = std::max(bound, ft - fs);
        const double ts = to_landmark[i][s];
        const double tt = to_landmark[i][t];
        if (ts < INF && tt < INF) bound = std::max(bound, ts - tt);
    }
    return bound;
}

LandmarkData precompute_landmarks(const ArrayGraph& graph, uint32_t num_landmarks, uint64_t seed) {
    LandmarkData data;
    const uint32_t n = graph.node_count();
    if (n == 0 || num_landmarks == 0) return data;
    const uint32_t count = std::min(num_landmarks, n);
    // Each landmark keeps two tables of one distance per node.
    require_count_fits("precompute_landmarks", "num_landmarks", num_landmarks, saturating_product(2ULL * count, n),
                       sizeof(double), "two distance tables of one entry per node per landmark");
    data.graph_fingerprint = graph.fingerprint();
    const ArrayGraph reversed = reverse_graph(graph);
    Rng rng(seed);
    const auto first = static_cast<uint32_t>(bounded(rng, n));

    add_landmark(data, graph, reversed, first);
    // Distance from the nearest chosen landmark; only forward distances steer the
    // choice.
    std::vector<double> best = data.from_landmark.back();
    while (data.from_landmark.size() < count) {
        uint32_t candidate = 0;
        double value = 0.0;
        for (uint32_t v = 0; v < n; ++v) {
            if (best[v] < INF && best[v] > value) {
                candidate = v;
                value = best[v];
            }
        }
        // No node lies at a finite positive distance from every landmark so far:
        // another landmark would add nothing to the bounds.
        if (value == 0.0) break;
        add_landmark(data, graph, reversed, candidate);
        const std::vector<double>& from = data.from_landmark.back();
        for (uint32_t v = 0; v < n; ++v) best[v] = std::min(best[v], from[v]);
    }
    data.num_landmarks = static_cast<uint32_t>(data.from_landmark.size());
    return data;
}

}  // namespace nubrix
