#include "analysis/location/location_fragility.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "analysis/location/greedy_fragility.h"
#include "analysis/location/isolation_measure.h"
#include "analysis/location/working_search.h"
#include "analysis/network_measures/betweenness.h"
#include "core/ch/hierarchy_inputs.h"
#include "core/degree2_contraction.h"
#include "core/four_ary_heap.h"
#include "core/memory_budget.h"
#include "core/nearest_node.h"
#include "core/nearest_node_index.h"
#include "core/number_parse.h"
#include "core/incremental_sssp.h"
#include "core/interrupt.h"
#include "core/pair_key.h"
#include "core/parallel.h"
#include "core/progress.h"
#include "core/percentiles.h"
#include "core/random.h"
#include "core/seeded_hash.h"
#include "core/subgraph.h"

namespace nubrix {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
// Discs up to this many nodes are analysed as they are; larger ones are shrunk by
// degree-2 contraction, unless that leaves fewer than kMinContractedNodes.
constexpr uint32_t kMaxUncontractedNodes = 500;
constexpr uint32_t kMinContractedNodes = 10;
// Loops over the removed edges check for an interrupt once per this many edges:
// closing or reopening a pair scans its nodes' edges, which on a hub of many
// thousands of edges makes each step slow.
constexpr uint32_t kCheckMask = 0x3F;

// An interrupt check for the loops of one removal order. Inside the Monte Carlo
// region (`errors` given) it also ends the run once another run has failed:
// only the calling thread sees the interrupt itself.
void checkpoint(ParallelErrors* errors) {
    if (errors != nullptr)
        errors->checkpoint();
    else
        poll_interrupt();
}

// The arrays of distances_to_labels, lent by the input graph from call to call
// (ArrayGraph::derived()): sized to the graph once, then reset by the nodes the
// last call wrote, so a call costs its search, not the graph's size.
struct LabelSearchWorkspace {
    std::vector<double> dist;       // NOT_REACHED except the nodes in `touched`
    std::vector<uint8_t> wanted;    // 0 except the labels of the current call
    std::vector<uint32_t> touched;  // nodes whose distance was written
    QuadHeap heap;
};

// Shortest distances in the input graph from `source` to each working node
// (through its label); INF where unreachable. The search stops once every label
// is settled, so on a large graph it covers the disc and what the routes to it
// pass through, not the whole graph.
std::vector<double> distances_to_labels(const ArrayGraph& graph, uint32_t source,
                                        const std::vector<uint32_t>& labels) {
    const uint32_t n = graph.node_count();
    const DerivedCache::Lease<LabelSearchWorkspace> ws = graph.derived().borrow<LabelSearchWorkspace>();
    std::vector<double>& dist = ws->dist;
    std::vector<uint8_t>& wanted = ws->wanted;
    if (dist.size() != n) {
        dist.assign(n, NOT_REACHED);
        wanted.assign(n, 0);
    } else {
        // A call that ended early (an exception) may have left labels wanted.
        for (const uint32_t x : ws->touched) dist[x] = NOT_REACHED;
        for (const uint32_t l : labels) wanted[l] = 0;
    }
    ws->touched.clear();
    std::size_t remaining = 0;
    for (const uint32_t l : labels)
        if (!wanted[l]) {
            wanted[l] = 1;
            ++remaining;
        }
    const std::vector<uint32_t>& offsets = graph.offsets();
    const std::vector<uint32_t>& targets = graph.targets();
    const std::vector<double>& weights = graph.weights();
    QuadHeap& heap = ws->heap;
    heap.clear();
    ws->touched.push_back(source);
    dist[source] = 0.0;
    heap.push(source, 0.0);
    while (!heap.empty() && remaining > 0) {
        const QuadHeap::Entry top = heap.pop();
        const uint32_t x = top.node;
        if (top.key > dist[x]) continue;
        if (wanted[x]) {
            wanted[x] = 0;  // settled: final
            --remaining;
        }
        for (uint32_t e = offsets[x]; e < offsets[x + 1]; ++e) {
            const uint32_t y = targets[e];
            const double c = dist[x] + weights[e];
            if (c < dist[y]) {
                if (dist[y] == NOT_REACHED) ws->touched.push_back(y);
                dist[y] = c;
                heap.push(y, c);
            }
        }
    }
    std::vector<double> out(labels.size(), INF);
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (!wanted[labels[i]] && dist[labels[i]] < NOT_REACHED) out[i] = dist[labels[i]];
    // Labels the search never settled stay wanted: clear them for the next call.
    for (const uint32_t l : labels) wanted[l] = 0;
    return out;
}

// Every node of a graph indexed by place, kept with the graph (its own type, so
// that no other index of the graph's nodes takes its place there): a location's
// node, and each tile's, is then found in O(log n) instead of by a pass over every
// coordinate, with the same answer (core/nearest_node_index.h).
struct PlaceIndex {
    NearestNodeIndex nodes;
};

const NearestNodeIndex& place_index_of(const ArrayGraph& graph) {
    return graph.derived()
        .get<PlaceIndex>([&graph] {
            return PlaceIndex{build_nearest_node_index(graph, IndexedNodes::all, "location_fragility")};
        })
        .nodes;
}

// K from the edge count: min(E, ceil(E x fraction)) in single precision, at least
// 1; a NaN or negative fraction counts as 0.
uint32_t removal_count(uint32_t edges, float fraction) {
    if (!(fraction > 0.0f)) fraction = 0.0f;
    const float product = static_cast<float>(edges) * fraction;
    const float k = std::ceil(product);
    uint32_t count = edges;
    if (k < static_cast<float>(edges)) count = static_cast<uint32_t>(k);  // below E < 2^32: fits
    return std::max<uint32_t>(count, 1);
}

// The bearing sector of each sample, from `center` to the sample's coordinate in
// the input graph; sector 0 without a coordinate.
std::vector<uint32_t> sample_sectors(const ArrayGraph& graph, const Coord& center,
                                     const std::vector<uint32_t>& sample_labels, uint32_t bins) {
    const double width = kTwoPi / static_cast<double>(bins);
    const double phi1 = center.lat * kPi / 180.0;
    std::vector<uint32_t> sectors(sample_labels.size(), 0);
    for (std::size_t i = 0; i < sample_labels.size(); ++i) {
        const std::optional<Coord> p = graph.node_coordinate(sample_labels[i]);
        if (!p) continue;
        const double phi2 = p->lat * kPi / 180.0;
        const double dlambda = (p->lon - center.lon) * kPi / 180.0;
        double theta = std::atan2(std::cos(phi2) * std::sin(dlambda),
                                  std::sin(phi2) * std::cos(phi1) - std::cos(phi2) * std::sin(phi1) * std::cos(dlambda));
        if (theta < 0.0) theta += kTwoPi;
        const double slot = theta / width;  // in [0, bins] for finite coordinates
        uint64_t s = 0;
        if (slot >= 1.0 && slot < 18446744073709551616.0) s = static_cast<uint64_t>(slot);
        sectors[i] = static_cast<uint32_t>(s % bins);
    }
    return sectors;
}

// Everything the strategies share for one place.
struct Analysis {
    const ArrayGraph* working = nullptr;  // the working graph (CSR)
    AdjacencyGraph adjacency;             // its adjacency lists, labelled with input ids
    uint32_t center = 0;                  // c
    std::vector<ShortestPathEdge> sp_edges;
    uint32_t k = 0;
    IsolationSamples samples;
    std::vector<double> baseline;         // intact distances from c
    std::vector<uint32_t> baseline_parent;
};

// ---- MONTE_CARLO

// Per-thread state of the runs, reused from run to run.
struct RunWorkspace {
    WorkingSearch search;
    AdjacencyGraph adjacency;  // lent to each run's incremental search
    BlockedLinks blocked;      // likewise; empty after a run
    std::vector<std::vector<double>> baseline;
    std::vector<std::vector<double>> current;
    IsolationScratch scratch;
    ParallelErrors* errors = nullptr;  // the region's, for checkpoint

    RunWorkspace(const Analysis& a, const WorkingGraphIndex& index)
        : search(index), adjacency(a.adjacency), baseline{a.baseline}, current(1) {}
};

// The k + 1 risks of one removal order (value i with k - i edges removed), from
// the closed pairs in ws.blocked and their distances in ws.current[0], both set
// by the caller.
void curve_by_restoring(const Analysis& a, const std::vector<ShortestPathEdge>& order, RunWorkspace& ws,
                        const IsolationScorer& scorer, std::vector<double>& values) {
    IncrementalSSSP search(std::move(ws.adjacency), {a.center}, std::move(ws.blocked), std::move(ws.baseline),
                           std::move(ws.current));
    const std::vector<double>& current = search.current[0];
    values.resize(static_cast<std::size_t>(a.k) + 1);
    values[0] = scorer.risk(current, ws.scratch);
    for (uint32_t i = 0; i < a.k; ++i) {
        if ((i & kCheckMask) == 0) checkpoint(ws.errors);
        const ShortestPathEdge& e = order[a.k - 1 - i];
        search.restore_edge(e.tail, e.head, e.weight);
        values[i + 1] = scorer.risk(current, ws.scratch);
    }
    ws.adjacency = std::move(search.graph);
    ws.blocked = std::move(search.blocked);
    ws.baseline = std::move(search.baseline);
    ws.current = std::move(search.current);
}

// Closes the first k edges of `order` in `search` and sets `blocked` to their
// pairs, each counted by the edges of the prefix that close it.
void close_prefix(const std::vector<ShortestPathEdge>& order, uint32_t k, WorkingSearch& search,
                  BlockedLinks& blocked, ParallelErrors* errors) {
    blocked.clear();
    for (uint32_t i = 0; i < k; ++i) {
        if ((i & kCheckMask) == 0) checkpoint(errors);
        const ShortestPathEdge& e = order[i];
        const std::size_t before = blocked.links.size();
        blocked.add(e.tail, e.head);
        if (blocked.links.size() != before) search.close_pair(e.tail, e.head);
    }
}

std::vector<double> removal_curve(const Analysis& a, const std::vector<ShortestPathEdge>& order,
                                  RunWorkspace& ws, const IsolationScorer& scorer) {
    close_prefix(order, a.k, ws.search, ws.blocked, ws.errors);
    ws.current[0].resize(a.baseline.size());
    ws.search.distances(a.center, ws.current[0]);
    ws.search.reopen_all();
    std::vector<double> values;
    curve_by_restoring(a, order, ws, scorer, values);
    return values;
}

void run_monte_carlo(const Analysis& a, const WorkingGraphIndex& index, const IsolationScorer& scorer,
                     const LocationFragilityConfig& config, LocationFragilityResult& out) {
    const uint32_t runs = config.monte_carlo_runs;
    // Every level keeps one value per run, and summarizing a level sorts a copy of them.
    require_count_fits("location_fragility", "monte_carlo_runs", runs,
                       saturating_product(runs, static_cast<uint64_t>(a.k) + 2), sizeof(double),
                       "one value per run at each of the K + 1 levels");
    out.curve.resize(static_cast<std::size_t>(a.k) + 1);
    for (uint32_t g = 0; g <= a.k; ++g) {
        out.curve[g].k = a.k - g;
        out.curve[g].run_values.assign(runs, 0.0);
    }
    // A run costs about two searches of the working graph (the search with the K
    // pairs closed, then the repairs as they reopen); the runs share a team only
    // when that adds up to enough work (core/parallel.h). The 10 runs on a disc of
    // a few hundred nodes take half a millisecond and stay on the calling thread.
    const double run_work = 2.0 * (static_cast<double>(a.working->node_count()) +
                                   static_cast<double>(a.working->edge_count()));
    const int threads = runs > 2 ? threads_for_work(runs, run_work * runs, kSearchWorkFork) : 1;
    ParallelErrors errors;
    const ProgressWork progress(runs);
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        std::optional<RunWorkspace> workspace;  // built under errors: it allocates
        errors.run([&] {
            workspace.emplace(a, index);
            workspace->errors = &errors;
        });
#pragma omp for schedule(dynamic, 1)
        for (int64_t r = 0; r < static_cast<int64_t>(runs); ++r) {
            errors.run([&] {
                progress.advance();
                Rng rng(config.seed + static_cast<uint64_t>(r));
                const std::vector<ShortestPathEdge> order = shuffled_prefix(a.sp_edges, a.k, rng);
                const std::vector<double> values = removal_curve(a, order, *workspace, scorer);
                for (uint32_t g = 0; g <= a.k; ++g) out.curve[g].run_values[static_cast<std::size_t>(r)] = values[g];
            });
        }
    }
    errors.rethrow();
    for (LocationKLevel& level : out.curve) summarize_location_level(level);
}

// ---- GREEDY_BETWEENNESS

// Shortest-path edges by descending betweenness of the first CSR edge tail -> head
// of the working graph; equal scores by ascending (tail, head), then list order.
std::vector<ShortestPathEdge> betweenness_order(const Analysis& a, const LocationFragilityConfig& config) {
    BetweennessConfig bc;
    bc.sample_sources = config.betweenness_samples;
    bc.range_limit = 0.0;
    bc.seed = config.seed;
    // Both modes give the same bits on any thread count, but they add in different
    // orders; list order keeps the removal order of near-equal edges what it has
    // always been.
    bc.deterministic = true;
    const BetweennessResult b = edge_betweenness(*a.working, bc);
    const ArrayGraph& g = *a.working;
    std::vector<std::pair<double, std::size_t>> scored(a.sp_edges.size());
    for (std::size_t i = 0; i < a.sp_edges.size(); ++i) {
        const ShortestPathEdge& e = a.sp_edges[i];
        double score = 0.0;
        for (uint32_t x = g.offsets()[e.tail]; x < g.offsets()[e.tail + 1]; ++x)
            if (g.targets()[x] == e.head) {
                score = b.edge_scores[x];
                break;
            }
        scored[i] = {std::isnan(score) ? -INF : score, i};  // keeps the order strict weak
    }
    std::stable_sort(scored.begin(), scored.end(), [&](const auto& x, const auto& y) {
        if (x.first != y.first) return x.first > y.first;
        const ShortestPathEdge& ex = a.sp_edges[x.second];
        const ShortestPathEdge& ey = a.sp_edges[y.second];
        return pair_key(ex.tail, ex.head) < pair_key(ey.tail, ey.head);
    });
    std::vector<ShortestPathEdge> order(scored.size());
    for (std::size_t i = 0; i < scored.size(); ++i) order[i] = a.sp_edges[scored[i].second];
    return order;
}

void run_greedy_betweenness(const Analysis& a, const WorkingGraphIndex& index, const IsolationScorer& scorer,
                            const LocationFragilityConfig& config, LocationFragilityResult& out) {
    std::vector<ShortestPathEdge> order = betweenness_order(a, config);
    order.resize(a.k);
    for (const ShortestPathEdge& e : order) out.removal_sequence.emplace_back(e.input_tail, e.input_head);
    RunWorkspace ws(a, index);
    const std::vector<double> values = removal_curve(a, order, ws, scorer);
    out.curve.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        out.curve[i].k = a.k - static_cast<uint32_t>(i);
        out.curve[i].mean_isolation_risk = values[i];
        out.curve[i].run_values = {values[i]};
    }
}

// ---- GREEDY_FRAGILITY

void run_greedy_fragility(const Analysis& a, const WorkingGraphIndex& index, const IsolationScorer& scorer,
                          LocationFragilityResult& out) {
    out.curve.resize(static_cast<std::size_t>(a.k) + 1);
    out.curve[0].k = 0;  // nothing removed: not evaluated, risk 0.0
    GreedyFragility greedy(index, scorer, a.center, a.baseline, a.baseline_parent, a.sp_edges);
    for (uint32_t step = 1; step <= a.k; ++step) {
        poll_interrupt();
        const GreedyFragility::Choice choice = greedy.step();
        const ShortestPathEdge& e = a.sp_edges[choice.candidate];
        out.removal_sequence.emplace_back(e.input_tail, e.input_head);
        LocationKLevel& level = out.curve[step];
        level.k = step;
        level.mean_isolation_risk = choice.risk;
        level.run_values = {choice.risk};
    }
}

// ---- Summary and final state

void summarize_curve(uint32_t k, LocationFragilityResult& out) {
    if (out.curve.empty()) return;
    double total = 0.0;
    for (const LocationKLevel& level : out.curve) {
        total += level.mean_isolation_risk;
        if (level.k == k) out.isolation_risk = level.mean_isolation_risk;
        if (level.k == 0) out.baseline_isolation_risk = level.mean_isolation_risk;
    }
    out.auc_normalized = total / static_cast<double>(out.curve.size());
}

void final_state(const Analysis& a, const WorkingGraphIndex& index, const IsolationScorer& scorer,
                 const LocationFragilityConfig& config, LocationFragilityResult& out) {
    WorkingSearch search(index);
    if (config.strategy == SelectionStrategy::MONTE_CARLO) {
        Rng rng(config.seed);
        BlockedLinks blocked;
        close_prefix(shuffled_prefix(a.sp_edges, a.k, rng), a.k, search, blocked, nullptr);
    } else {
        SeededSet<uint64_t> removed;  // node pairs of the input graph
        for (const auto& [u, v] : out.removal_sequence) removed.insert(pair_key(u, v));
        for (std::size_t i = 0; i < a.sp_edges.size(); ++i) {
            if ((i & kCheckMask) == 0) poll_interrupt();
            const ShortestPathEdge& e = a.sp_edges[i];
            if (removed.count(pair_key(e.input_tail, e.input_head)) != 0) search.close_pair(e.tail, e.head);
        }
    }
    std::vector<double> current(a.baseline.size());
    search.distances(a.center, current);
    const IsolationMeasure m = scorer.measure(current);
    out.directional_coverage = 1.0 - m.empty_sector_share;
    out.directional_fragility = m.sector_values;
    double sum = 0.0;
    for (const double x : m.sector_values) sum += x;
    out.directional_asymmetry = 0.0;
    if (sum > 0.0)
        for (const double x : m.sector_values) out.directional_asymmetry += (x / sum) * (x / sum);
}

}  // namespace

Polygon location_ring_polygon(const Coord& center, double radius_m) {
    Polygon ring;
    ring.vertices.reserve(9);
    const double dlat = radius_m / kMetresPerDegree;
    const double dlon = radius_m / (std::cos(center.lat * kPi / 180.0) * kMetresPerDegree);
    for (int i = 0; i < 8; ++i) {
        const double angle = (static_cast<double>(i) * kTwoPi) * 0.125;
        ring.vertices.push_back(Coord{center.lat + std::cos(angle) * dlat, center.lon + std::sin(angle) * dlon});
    }
    ring.vertices.push_back(ring.vertices.front());
    return ring;
}

std::vector<ShortestPathEdge> shortest_path_dag_edges(const AdjacencyGraph& graph,
                                                      const std::vector<double>& distances) {
    std::vector<ShortestPathEdge> out;
    for (uint32_t u = 0; u < graph.node_count; ++u) {
        const double du = distances[u];
        if (!(du < NOT_REACHED)) continue;
        for (const auto& [v, w] : graph.adjacency[u]) {
            const double dv = distances[v];
            if (!(dv < NOT_REACHED)) continue;
            if (std::fabs(w + du - dv) < 1e-6 * std::max(1.0, std::max(du, dv)))
                out.push_back(ShortestPathEdge{u, v, w, graph.node_labels[u], graph.node_labels[v]});
        }
    }
    return out;
}

std::vector<double> restore_isolation_curve(const AdjacencyGraph& graph, uint32_t center,
                                            const std::vector<ShortestPathEdge>& order, uint32_t k,
                                            const IsolationSamples& samples, const std::vector<double>& baseline) {
    const IsolationScorer scorer(samples, baseline);
    BlockedLinks blocked;
    for (uint32_t i = 0; i < k; ++i) blocked.add(order[i].tail, order[i].head);
    IncrementalSSSP search(graph, {center}, std::move(blocked), {baseline});
    IsolationScratch scratch;
    std::vector<double> values(static_cast<std::size_t>(k) + 1);
    values[0] = scorer.risk(search.current[0], scratch);
    for (uint32_t i = 0; i < k; ++i) {
        const ShortestPathEdge& e = order[k - 1 - i];
        search.restore_edge(e.tail, e.head, e.weight);
        values[i + 1] = scorer.risk(search.current[0], scratch);
    }
    return values;
}

void require_sector_results_fit(const char* operation, const char* field, uint32_t angular_bins) {
    // The scorer's full measure and the result's directional_fragility.
    require_count_fits(operation, field, angular_bins, angular_bins, 2 * sizeof(double), "two values per sector");
}

void summarize_location_level(LocationKLevel& level) {
    if (level.run_values.empty()) return;
    std::vector<double> sorted = level.run_values;
    std::sort(sorted.begin(), sorted.end());
    const SampleMoments moments = sample_moments(sorted);
    level.mean_isolation_risk = moments.mean;
    level.std_isolation_risk = moments.std_dev;
    level.p50 = sorted_percentile(sorted, 50);
    level.p90 = sorted_percentile(sorted, 90);
}

void require_location_radius(const char* operation, const char* field, double radius_meters) {
    if (!(radius_meters >= 0.0))
        throw std::invalid_argument(std::string(operation) + ": " + field + " must be a number >= 0 (got " +
                                    format_shortest(radius_meters) + "); inf takes in every node");
}

SubgraphResult location_disc(const ArrayGraph& graph, const Coord& center, double radius_m) {
    SubgraphResult disc;
    std::vector<uint32_t>& kept = disc.new_to_original;
    if (radius_m >= kAcrossTheEarthMetres) {
        kept.resize(graph.has_coordinates() ? graph.node_count() : 0);
        for (uint32_t u = 0; u < kept.size(); ++u) kept[u] = u;
    } else {
        kept = nodes_in_polygon_around(graph, location_ring_polygon(center, radius_m), center.lon);
    }
    disc.original_to_new.reserve(kept.size());
    for (uint32_t i = 0; i < kept.size(); ++i) disc.original_to_new.emplace(kept[i], i);
    disc.graph = induced_subgraph(graph, kept);
    return disc;
}

LocationFragilityResult location_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                           const LocationFragilityConfig& config) {
    if (config.angular_bins == 0)
        throw std::invalid_argument("location_fragility: angular_bins must be >= 1");
    require_location_radius("location_fragility", "radius_meters", config.radius_meters);
    require_sector_results_fit("location_fragility", "angular_bins", config.angular_bins);
    require_matching_hierarchy("location_fragility", ch, graph);

    LocationFragilityResult out;
    out.graph_fingerprint = graph.fingerprint();
    out.strategy_used = config.strategy;

    // 1. The place's node.
    const uint32_t place = nearest_node(place_index_of(graph), config.center).node;
    if (place == INVALID_NODE) return out;

    // 2. The disc.
    const SubgraphResult disc = location_disc(graph, config.center, 1.1 * config.radius_meters);
    if (!disc.graph || disc.graph->node_count() < 3) return out;

    // 3-4. The working graph and its input-graph labels.
    std::shared_ptr<ArrayGraph> working = disc.graph;
    std::vector<uint32_t> labels = disc.new_to_original;
    if (disc.graph->node_count() > kMaxUncontractedNodes) {
        Degree2ContractionResult contracted = degree2_contraction(*disc.graph, {}, {}, false);
        if (contracted.graph && contracted.graph->node_count() >= kMinContractedNodes) {
            working = contracted.graph;
            labels.resize(contracted.new_to_original.size());
            for (std::size_t i = 0; i < labels.size(); ++i)
                labels[i] = disc.new_to_original[contracted.new_to_original[i]];
        }
    }
    const uint32_t n = working->node_count();
    out.subgraph_nodes = n;
    out.subgraph_edges = static_cast<uint32_t>(working->edge_count());

    Analysis a;
    a.working = working.get();
    a.adjacency = AdjacencyGraph(*working);
    a.adjacency.node_labels = labels;

    // 5. The centre.
    a.center = INVALID_NODE;
    for (uint32_t i = 0; i < n; ++i)
        if (labels[i] == place) {
            a.center = i;
            break;
        }
    if (a.center == INVALID_NODE) {
        const std::optional<Coord> at = graph.node_coordinate(place);
        if (!at) return out;
        double best = INF;
        for (uint32_t i = 0; i < n; ++i) {
            const std::optional<Coord> p = working->node_coordinate(i);
            if (!p) continue;
            const double d = haversine_m(*at, *p);
            if (d < best) {
                best = d;
                a.center = i;
            }
        }
        if (a.center == INVALID_NODE) return out;
    }

    // 6. Reachability in the input graph.
    const std::vector<double> d = distances_to_labels(graph, place, labels);
    uint32_t reachable = 0;
    for (const double x : d)
        if (x < NOT_REACHED) ++reachable;
    out.reachable_nodes = reachable;
    if (reachable < 2) return out;

    // 7-8. Samples and their sectors.
    std::vector<uint32_t> candidates;
    for (uint32_t i = 0; i < n; ++i)
        if (d[i] < NOT_REACHED && i != a.center) candidates.push_back(i);
    Rng sample_rng(config.seed);
    a.samples.nodes = shuffled_prefix(candidates, config.sample_count, sample_rng);
    std::vector<uint32_t> sample_labels(a.samples.nodes.size());
    for (std::size_t i = 0; i < sample_labels.size(); ++i) sample_labels[i] = labels[a.samples.nodes[i]];
    a.samples.sectors = sample_sectors(graph, config.center, sample_labels, config.angular_bins);
    a.samples.sector_count = config.angular_bins;

    // 9-10. Shortest-path edges and K.
    a.sp_edges = shortest_path_dag_edges(a.adjacency, d);
    out.sp_edges_total = static_cast<uint32_t>(a.sp_edges.size());
    if (a.sp_edges.empty()) return out;
    a.k = removal_count(out.sp_edges_total, config.removal_fraction);
    out.sp_edges_removed = a.k;

    // 11. The intact distances from the centre in the working graph.
    const WorkingGraphIndex index(*working);
    {
        WorkingSearch search(index);
        a.baseline.resize(n);
        a.baseline_parent.resize(n);
        search.distances(a.center, a.baseline, &a.baseline_parent);
    }
    const IsolationScorer scorer(a.samples, a.baseline);

    // 12-13. The strategy and the curve's summary.
    switch (config.strategy) {
        case SelectionStrategy::MONTE_CARLO:
            run_monte_carlo(a, index, scorer, config, out);
            break;
        case SelectionStrategy::GREEDY_BETWEENNESS:
            run_greedy_betweenness(a, index, scorer, config, out);
            break;
        default:
            run_greedy_fragility(a, index, scorer, out);
            break;
    }
    summarize_curve(a.k, out);

    // 14. The state with the K edges removed.
    final_state(a, index, scorer, config, out);
    return out;
}

}  // namespace nubrix
