#include "geo/inter_region_fragility.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/adjacency_graph.h"
#include "core/incremental_sssp.h"
#include "core/parallel.h"
#include "core/random.h"

namespace nubrix {

namespace {

// The intact distances of the pairs in flight are held together; pairs are
// processed in batches so that they stay below this many doubles (64 MiB), which
// on a reduced graph of K nodes still leaves 2^23 / K pairs per batch to share
// among the threads.
constexpr std::size_t kIntactDistanceBudget = std::size_t{1} << 23;

using CrossingEdges = std::vector<std::pair<uint32_t, uint32_t>>;

struct PairTask {
    RegionPair regions;
    const CrossingEdges* edges = nullptr;
    uint32_t source = 0;           // reduced id of the source central
    uint32_t target = 0;           // reduced id of the target central
    uint32_t count = 0;            // k_used
    bool reached = false;          // the target central is reachable with nothing closed
    std::vector<double> intact;    // distances from source with nothing closed
    InterRegionPairResult result;
};

double reported(double d) { return d >= NOT_REACHED ? INF : d; }

// The weight of the lightest edge u -> v of the reduced graph, 0.0 when there is none.
double lightest_weight(const ArrayGraph& graph, uint32_t u, uint32_t v) {
    const Span<uint32_t> targets = graph.outgoing_targets(u);
    const Span<double> weights = graph.outgoing_weights(u);
    double best = INF;
    for (std::size_t i = 0; i < targets.size(); ++i)
        if (targets[i] == v && weights[i] < best) best = weights[i];
    return best == INF ? 0.0 : best;
}

void require_reduced_graph_maps(const ReducedGraph& reduced) {
    const uint32_t k = reduced.graph->node_count();
    if (reduced.node_region.size() != k)
        throw std::invalid_argument("inter_region_fragility: the reduced graph has " +
                                    std::to_string(reduced.node_region.size()) + " region ids for " +
                                    std::to_string(k) + " nodes");
    for (const auto& entry : reduced.central_of)
        if (entry.second >= k)
            throw std::invalid_argument("inter_region_fragility: central " + std::to_string(entry.second) +
                                        " of region \"" + entry.first + "\" must be < node count " +
                                        std::to_string(k));
    for (const auto& entry : reduced.pair_border_edges)
        for (const auto& [u, v] : entry.second)
            if (u >= k || v >= k)
                throw std::invalid_argument("inter_region_fragility: crossing edge (" + std::to_string(u) + ", " +
                                            std::to_string(v) + ") must join nodes < node count " +
                                            std::to_string(k));
}

// The pairs that can be measured, in ascending (region_a, region_b).
std::vector<PairTask> measurable_pairs(const ReducedGraph& reduced, const InterRegionFragilityConfig& config) {
    std::vector<PairTask> tasks;
    for (const auto& [regions, edges] : reduced.pair_border_edges) {
        if (edges.empty()) continue;
        const std::string& source_region = reduced.node_region[edges.front().first];
        const std::string& target_region = reduced.node_region[edges.front().second];
        if (source_region.empty() || target_region.empty()) continue;
        const auto s = reduced.central_of.find(source_region);
        const auto t = reduced.central_of.find(target_region);
        if (s == reduced.central_of.end() || t == reduced.central_of.end()) continue;
        PairTask task;
        task.regions = regions;
        task.edges = &edges;
        task.source = s->second;
        task.target = t->second;
        task.count = static_cast<uint32_t>(std::min<std::size_t>(config.k_max, edges.size()));
        task.result.source_region = source_region;
        task.result.target_region = target_region;
        task.result.shared_border_edges = static_cast<uint32_t>(edges.size());
        task.result.k_used = task.count;
        tasks.push_back(std::move(task));
    }
    std::sort(tasks.begin(), tasks.end(), [](const PairTask& x, const PairTask& y) {
        return std::make_pair(x.regions.region_a, x.regions.region_b) <
               std::make_pair(y.regions.region_a, y.regions.region_b);
    });
    return tasks;
}

// The intact search of one pair, and its curve ready for the runs' values.
void prepare_pair(const AdjacencyGraph& adjacency, uint32_t runs, PairTask& task) {
    task.intact = dijkstra_blocked(adjacency, task.source, BlockedPairs());
    task.reached = task.intact[task.target] < NOT_REACHED;
    if (!task.reached) {
        task.intact = {};
        return;
    }
    InterRegionPairResult& r = task.result;
    r.baseline_seconds = task.intact[task.target];
    r.curve.resize(static_cast<std::size_t>(task.count) + 1);
    for (uint32_t i = 0; i <= task.count; ++i) {
        r.curve[i].k = task.count - i;
        r.curve[i].run_values.assign(runs, 0.0);
    }
}

// One Monte Carlo run of one pair: writes slot `run` of every level. `working` is
// this thread's copy of the reduced graph's adjacency lists, lent to the search and
// handed back.
void run_pair(const ArrayGraph& graph, uint64_t seed, uint32_t run, PairTask& task, AdjacencyGraph& working) {
    std::vector<InterRegionLevel>& curve = task.result.curve;
    const uint32_t count = task.count;
    if (count == 0) {
        curve[0].run_values[run] = reported(task.intact[task.target]);
        return;
    }
    Rng rng(seed + run);
    const CrossingEdges order = shuffled_prefix(*task.edges, count, rng);
    BlockedPairs blocked;
    blocked.reserve(count);
    for (const auto& [u, v] : order) blocked.insert(undirected_pair_key(u, v));
    IncrementalSSSP search(std::move(working), {task.source}, std::move(blocked), {task.intact});
    const std::vector<double>& current = search.current[0];
    curve[0].run_values[run] = reported(current[task.target]);
    for (uint32_t i = 0; i < count; ++i) {
        const auto [u, v] = order[count - 1 - i];
        search.restore_edge(u, v, lightest_weight(graph, u, v));
        curve[i + 1].run_values[run] = reported(current[task.target]);
    }
    working = std::move(search.graph);
}

void finish_pair(PairTask& task) {
    InterRegionPairResult& r = task.result;
    double inflation = 0.0, disconnection = 0.0;
    for (InterRegionLevel& level : r.curve) {
        summarize_inter_region_level(level);
        if (level.mean_seconds > 0.0 && r.baseline_seconds > 0.0)
            inflation += level.mean_seconds / r.baseline_seconds - 1.0;
        disconnection += level.disconnected_frac;
    }
    const double levels = static_cast<double>(r.curve.size());
    r.auc_inflation = inflation / levels;
    r.auc_disconnection = disconnection / levels;
}

}  // namespace

void summarize_inter_region_level(InterRegionLevel& level) {
    level.mean_seconds = 0.0;
    level.std_seconds = 0.0;
    level.disconnected_frac = 0.0;
    const std::vector<double>& values = level.run_values;
    if (values.empty()) return;
    std::size_t connected = 0, disconnected = 0;
    double sum = 0.0;
    for (const double x : values) {
        if (std::fabs(x) == INF || x >= NOT_REACHED) {
            ++disconnected;
        } else {
            sum += x;
            ++connected;
        }
    }
    level.disconnected_frac = static_cast<double>(disconnected) / static_cast<double>(values.size());
    if (connected == 0) return;
    const double mean = sum / static_cast<double>(connected);
    level.mean_seconds = mean;
    if (connected < 2) return;
    double squares = 0.0;
    for (const double x : values) {
        if (std::fabs(x) == INF || x >= NOT_REACHED) continue;
        squares += (x - mean) * (x - mean);
    }
    level.std_seconds = std::sqrt(squares / static_cast<double>(connected - 1));
}

InterRegionFragilityResult inter_region_fragility(const ReducedGraph& reduced,
                                                  const InterRegionFragilityConfig& config) {
    InterRegionFragilityResult out;
    if (!reduced.valid()) return out;
    require_reduced_graph_maps(reduced);

    const ArrayGraph& graph = *reduced.graph;
    const AdjacencyGraph adjacency(graph);
    std::vector<PairTask> tasks = measurable_pairs(reduced, config);
    const uint32_t runs = config.monte_carlo_runs;
    const std::size_t batch = std::max<std::size_t>(1, kIntactDistanceBudget / graph.node_count());
    const bool nested = in_parallel_region();

    for (std::size_t begin = 0; begin < tasks.size(); begin += batch) {
        const std::size_t end = std::min(tasks.size(), begin + batch);
        const auto pair_count = static_cast<int64_t>(end - begin);
        ParallelErrors prepare_errors;
#pragma omp parallel for num_threads(max_threads()) schedule(dynamic, 1) if (pair_count > 1 && !nested)
        for (int64_t p = 0; p < pair_count; ++p) {
            prepare_errors.run([&] { prepare_pair(adjacency, runs, tasks[begin + static_cast<std::size_t>(p)]); });
        }
        prepare_errors.rethrow();

        // One work item per run of every pair still in the race, so that a few
        // pairs with many runs keep every thread busy too.
        std::vector<std::pair<std::size_t, uint32_t>> items;
        for (std::size_t p = begin; p < end; ++p)
            if (tasks[p].reached)
                for (uint32_t r = 0; r < runs; ++r) items.emplace_back(p, r);
        const auto item_count = static_cast<int64_t>(items.size());
        ParallelErrors run_errors;
#pragma omp parallel num_threads(max_threads()) if (item_count > 2 && !nested)
        {
            AdjacencyGraph working = adjacency;
#pragma omp for schedule(dynamic, 1)
            for (int64_t i = 0; i < item_count; ++i) {
                run_errors.run([&] {
                    const auto [p, r] = items[static_cast<std::size_t>(i)];
                    run_pair(graph, config.seed, r, tasks[p], working);
                });
            }
        }
        run_errors.rethrow();

        for (std::size_t p = begin; p < end; ++p) {
            PairTask& task = tasks[p];
            if (!task.reached) continue;
            task.intact = {};
            finish_pair(task);
            out.pairs.push_back(std::move(task.result));
        }
    }
    return out;
}

}  // namespace nubrix
