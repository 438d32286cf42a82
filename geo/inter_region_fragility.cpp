#include "geo/inter_region_fragility.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/adjacency_graph.h"
#include "core/four_ary_heap.h"
#include "core/memory_budget.h"
#include "core/incoming_edges.h"
#include "core/incremental_sssp.h"
#include "core/parallel.h"
#include "core/random.h"

namespace nubrix {

namespace {

// The intact searches of the pairs in flight are held together (distances and the
// shortest-path tree, 16 bytes per node); pairs are processed in batches that stay
// below this many bytes (128 MiB), which on a reduced graph of K nodes still leaves
// 2^23 / K pairs per batch to share among the threads.
constexpr std::size_t kIntactBytesBudget = std::size_t{1} << 27;
constexpr std::size_t kIntactBytesPerNode = 16;

using CrossingEdges = std::vector<std::pair<uint32_t, uint32_t>>;

struct PairTask {
    RegionPair regions;
    const CrossingEdges* edges = nullptr;
    uint32_t source = 0;           // reduced id of the source central
    uint32_t target = 0;           // reduced id of the target central
    uint32_t count = 0;            // k_used
    bool reached = false;          // the target central is reachable with nothing closed
    std::vector<double> intact;    // distances from source with nothing closed
    // The intact shortest-path tree as lists of children: node x's children are
    // children[child_offsets[x] .. child_offsets[x + 1]).
    std::vector<uint32_t> child_offsets;
    std::vector<uint32_t> children;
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
    const std::string fault = reduced_graph_fault(reduced);
    if (!fault.empty()) throw std::invalid_argument("inter_region_fragility: " + fault);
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

// The intact search of one pair (distances and a shortest-path tree: a node's
// parent is the node whose relaxation last strictly improved it), and its curve
// ready for the runs' values.
void prepare_pair(const ArrayGraph& graph, uint32_t runs, PairTask& task) {
    const uint32_t n = graph.node_count();
    const std::vector<uint32_t>& offsets = graph.offsets();
    const std::vector<uint32_t>& targets = graph.targets();
    const std::vector<double>& weights = graph.weights();
    std::vector<double>& dist = task.intact;
    std::vector<uint32_t> parent(n, INVALID_NODE);
    dist.assign(n, NOT_REACHED);
    dist[task.source] = 0.0;
    QuadHeap heap;
    heap.push(task.source, 0.0);
    while (!heap.empty()) {
        const QuadHeap::Entry top = heap.pop();
        const uint32_t x = top.node;
        if (top.key > dist[x]) continue;
        for (uint32_t e = offsets[x]; e < offsets[x + 1]; ++e) {
            const uint32_t y = targets[e];
            const double c = dist[x] + weights[e];
            if (c < dist[y]) {
                dist[y] = c;
                parent[y] = x;
                heap.push(y, c);
            }
        }
    }
    task.reached = dist[task.target] < NOT_REACHED;
    if (!task.reached) {
        task.intact = {};
        return;
    }
    task.child_offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    for (const uint32_t p : parent)
        if (p != INVALID_NODE) ++task.child_offsets[p + 1];
    for (uint32_t x = 0; x < n; ++x) task.child_offsets[x + 1] += task.child_offsets[x];
    task.children.resize(task.child_offsets[n]);
    std::vector<uint32_t> next(task.child_offsets.begin(), task.child_offsets.end() - 1);
    for (uint32_t y = 0; y < n; ++y)
        if (parent[y] != INVALID_NODE) task.children[next[parent[y]]++] = y;

    InterRegionPairResult& r = task.result;
    r.baseline_seconds = dist[task.target];
    r.curve.resize(static_cast<std::size_t>(task.count) + 1);
    for (uint32_t i = 0; i <= task.count; ++i) {
        r.curve[i].k = task.count - i;
        r.curve[i].run_values.assign(runs, 0.0);
    }
}

// Per-thread state of the runs, reused from run to run; every flag is cleared
// again at the end of a run.
struct RunWorkspace {
    AdjacencyGraph working;                      // lent to each run's incremental search
    std::vector<std::vector<double>> baseline;   // one vector: the pair's intact distances
    std::vector<std::vector<double>> current;    // one vector: the distances with the run's pairs closed
    std::vector<uint8_t> closed_edge;            // per CSR edge of the reduced graph
    std::vector<uint32_t> closed_edges;          // the edges set in closed_edge
    std::vector<uint8_t> touched;                // per node: an end of a closed pair
    std::vector<uint8_t> affected;               // per node: its intact tree path is cut
    std::vector<uint32_t> affected_nodes;
    BlockedLinks blocked;                        // lent to each run's incremental search; empty after a run
    QuadHeap heap;

    RunWorkspace(const AdjacencyGraph& adjacency, std::size_t node_count, std::size_t edge_count)
        : working(adjacency),
          baseline(1),
          current(1),
          closed_edge(edge_count, 0),
          touched(node_count, 0),
          affected(node_count, 0) {}

    // Whether u -> v is closed; a hash lookup only between two ends of closed pairs.
    bool is_closed(const BlockedPairs& blocked, uint32_t u, uint32_t v) const {
        return touched[u] && touched[v] && blocked.count(undirected_pair_key(u, v)) != 0;
    }
};

// Marks the edges of a newly closed pair {u, v}: every CSR edge between them,
// both directions and parallel edges.
void close_pair(const ArrayGraph& graph, uint32_t u, uint32_t v, RunWorkspace& ws) {
    const std::vector<uint32_t>& offsets = graph.offsets();
    const std::vector<uint32_t>& targets = graph.targets();
    ws.touched[u] = ws.touched[v] = 1;
    for (const auto& [x, y] : {std::make_pair(u, v), std::make_pair(v, u)})
        for (uint32_t e = offsets[x]; e < offsets[x + 1]; ++e)
            if (targets[e] == y) {
                ws.closed_edge[e] = 1;
                ws.closed_edges.push_back(e);
            }
}

// The distances from the pair's source with the closed pairs removed, in `dist`,
// NOT_REACHED where unreached; the same values as a fresh search (dijkstra_blocked).
// Closing edges can only lengthen paths, so a node whose intact tree path avoids
// every closed pair keeps its intact distance; only the subtrees below closed tree
// edges are searched again, started from their open in-edges from the rest. On
// reduced road graphs this is a tenth of the nodes on average.
void closed_distances(const ArrayGraph& graph, const IncomingEdges& incoming, const PairTask& task,
                      const CrossingEdges& closed, const BlockedPairs& blocked, RunWorkspace& ws,
                      std::vector<double>& dist) {
    // The cut subtrees: below every closed pair that is a tree edge.
    for (const auto& [a, b] : closed) {
        for (const auto& [x, y] : {std::make_pair(a, b), std::make_pair(b, a)})
            for (uint32_t i = task.child_offsets[x]; i < task.child_offsets[x + 1]; ++i)
                if (task.children[i] == y && !ws.affected[y]) {
                    ws.affected[y] = 1;
                    ws.affected_nodes.push_back(y);
                }
    }
    for (std::size_t i = 0; i < ws.affected_nodes.size(); ++i) {
        const uint32_t x = ws.affected_nodes[i];
        for (uint32_t c = task.child_offsets[x]; c < task.child_offsets[x + 1]; ++c) {
            const uint32_t y = task.children[c];
            if (!ws.affected[y]) {
                ws.affected[y] = 1;
                ws.affected_nodes.push_back(y);
            }
        }
    }

    dist = task.intact;
    for (const uint32_t v : ws.affected_nodes) dist[v] = NOT_REACHED;
    ws.heap.clear();
    for (const uint32_t v : ws.affected_nodes) {
        double best = NOT_REACHED;
        for (uint32_t i = incoming.offsets[v]; i < incoming.offsets[v + 1]; ++i) {
            const uint32_t u = incoming.sources[i];
            if (ws.affected[u] || ws.is_closed(blocked, u, v)) continue;
            const double c = task.intact[u] + incoming.weights[i];
            if (c < best) best = c;
        }
        if (best < NOT_REACHED) {
            dist[v] = best;
            ws.heap.push(v, best);
        }
    }
    const std::vector<uint32_t>& offsets = graph.offsets();
    const std::vector<uint32_t>& targets = graph.targets();
    const std::vector<double>& weights = graph.weights();
    while (!ws.heap.empty()) {
        const QuadHeap::Entry top = ws.heap.pop();
        const uint32_t x = top.node;
        if (top.key > dist[x]) continue;
        for (uint32_t e = offsets[x]; e < offsets[x + 1]; ++e) {
            if (ws.closed_edge[e]) continue;
            const uint32_t y = targets[e];
            const double c = dist[x] + weights[e];
            if (c < dist[y]) {  // never true outside the cut subtrees
                dist[y] = c;
                ws.heap.push(y, c);
            }
        }
    }
    for (const uint32_t v : ws.affected_nodes) ws.affected[v] = 0;
    ws.affected_nodes.clear();
}

void reopen_all(const CrossingEdges& closed, RunWorkspace& ws) {
    for (const uint32_t e : ws.closed_edges) ws.closed_edge[e] = 0;
    ws.closed_edges.clear();
    for (const auto& [u, v] : closed) ws.touched[u] = ws.touched[v] = 0;
}

// One Monte Carlo run of one pair: writes slot `run` of every level.
void run_pair(const ArrayGraph& graph, const IncomingEdges& incoming, uint64_t seed, uint32_t run,
              PairTask& task, RunWorkspace& ws) {
    std::vector<InterRegionLevel>& curve = task.result.curve;
    const uint32_t count = task.count;
    if (count == 0) {
        curve[0].run_values[run] = reported(task.intact[task.target]);
        return;
    }
    Rng rng(seed + run);
    const CrossingEdges order = shuffled_prefix(*task.edges, count, rng);
    // Both directions of a road can be crossing edges: the road's pair is counted
    // by the entries that close it and stays closed until the last is reopened.
    BlockedLinks& blocked = ws.blocked;
    blocked.clear();
    for (const auto& [u, v] : order) {
        const std::size_t before = blocked.links.size();
        blocked.add(u, v);
        if (blocked.links.size() != before) close_pair(graph, u, v, ws);
    }
    closed_distances(graph, incoming, task, order, blocked.links, ws, ws.current[0]);
    reopen_all(order, ws);
    ws.baseline[0] = task.intact;

    IncrementalSSSP search(std::move(ws.working), {task.source}, std::move(ws.blocked), std::move(ws.baseline),
                           std::move(ws.current));
    const std::vector<double>& current = search.current[0];
    curve[0].run_values[run] = reported(current[task.target]);
    for (uint32_t i = 0; i < count; ++i) {
        const auto [u, v] = order[count - 1 - i];
        search.restore_edge(u, v, lightest_weight(graph, u, v));
        curve[i + 1].run_values[run] = reported(current[task.target]);
    }
    // Hand the buffers back for the next run.
    ws.working = std::move(search.graph);
    ws.blocked = std::move(search.blocked);
    ws.baseline = std::move(search.baseline);
    ws.current = std::move(search.current);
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
    out.graph_fingerprint = reduced.original_fingerprint;
    if (!reduced.valid()) return out;
    require_reduced_graph_maps(reduced);

    const ArrayGraph& graph = *reduced.graph;
    const AdjacencyGraph adjacency(graph);
    const IncomingEdges& incoming = incoming_edges_of(graph);
    std::vector<PairTask> tasks = measurable_pairs(reduced, config);
    const uint32_t runs = config.monte_carlo_runs;
    // Every level of every pair keeps one value per run; a batch's work list
    // holds one (pair, run) item, two values wide, per run of each of its pairs.
    uint64_t slots_per_run = 0;
    for (const PairTask& task : tasks) slots_per_run += static_cast<uint64_t>(task.count) + 3;
    require_count_fits("inter_region_fragility", "monte_carlo_runs", runs, saturating_product(runs, slots_per_run),
                       sizeof(double), "one value per run at each level of every region pair");
    const std::size_t batch =
        std::max<std::size_t>(1, kIntactBytesBudget / (kIntactBytesPerNode * graph.node_count()));
    const bool nested = in_parallel_region();

    for (std::size_t begin = 0; begin < tasks.size(); begin += batch) {
        const std::size_t end = std::min(tasks.size(), begin + batch);
        const auto pair_count = static_cast<int64_t>(end - begin);
        // A pair's preparation is a search of the reduced graph and its tree; a run
        // copies the pair's intact distances twice and searches the subtrees cut
        // by its closed pairs. Each loop shares a team only for enough work
        // (core/parallel.h).
        const double search_work = static_cast<double>(graph.node_count()) + static_cast<double>(graph.edge_count());
        const int prepare_threads =
            nested ? 1 : threads_for_work(static_cast<uint64_t>(pair_count), 2.0 * search_work * static_cast<double>(pair_count),
                                          kSearchWorkFork);
        ParallelErrors prepare_errors;
#pragma omp parallel for num_threads(prepare_threads) schedule(dynamic, 1) if (prepare_threads > 1)
        for (int64_t p = 0; p < pair_count; ++p) {
            prepare_errors.run([&] { prepare_pair(graph, runs, tasks[begin + static_cast<std::size_t>(p)]); });
        }
        prepare_errors.rethrow();

        // One work item per run of every pair still in the race, so that a few
        // pairs with many runs keep every thread busy too.
        std::vector<std::pair<std::size_t, uint32_t>> items;
        for (std::size_t p = begin; p < end; ++p)
            if (tasks[p].reached)
                for (uint32_t r = 0; r < runs; ++r) items.emplace_back(p, r);
        const auto item_count = static_cast<int64_t>(items.size());
        const int run_threads =
            nested ? 1 : threads_for_work(static_cast<uint64_t>(item_count), 2.0 * search_work * static_cast<double>(item_count),
                                          kSearchWorkFork);
        ParallelErrors run_errors;
#pragma omp parallel num_threads(run_threads) if (run_threads > 1)
        {
            std::optional<RunWorkspace> workspace;  // built under run_errors: it allocates
            run_errors.run([&] { workspace.emplace(adjacency, graph.node_count(), graph.edge_count()); });
#pragma omp for schedule(dynamic, 1)
            for (int64_t i = 0; i < item_count; ++i) {
                run_errors.run([&] {
                    const auto [p, r] = items[static_cast<std::size_t>(i)];
                    run_pair(graph, incoming, config.seed, r, tasks[p], *workspace);
                });
            }
        }
        run_errors.rethrow();

        for (std::size_t p = begin; p < end; ++p) {
            PairTask& task = tasks[p];
            if (!task.reached) continue;
            task.intact = {};
            task.child_offsets = {};
            task.children = {};
            finish_pair(task);
            out.pairs.push_back(std::move(task.result));
        }
    }
    return out;
}

}  // namespace nubrix
