#include "analysis/scenarios/stochastic_fragility.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "core/ch/blocked_ch_query.h"
#include "core/ch/ch_query.h"
#include "core/ch/hierarchy_inputs.h"
#include "core/flat_hash_map.h"
#include "core/pair_key.h"
#include "core/parallel.h"
#include "core/percentiles.h"
#include "core/random.h"

namespace nubrix {

namespace {

using NodePair = std::pair<uint32_t, uint32_t>;

// Up to this many runs are made on the calling thread: starting the team costs
// more than two runs.
constexpr uint32_t kForkAboveRuns = 2;

// Route edges of all probes together that the route index holds at most (16
// bytes each while it is built). Probes beyond it are measured in every run
// that fails any edge, which gives the same values; the bound only keeps a huge
// INTER_REGION list from costing gigabytes. 50 random probes on a city graph use
// some 10,000 route edges.
constexpr uint64_t kMaxIndexedRouteEdges = uint64_t{1} << 22;

struct Probes {
    std::vector<NodePair> pairs;  // (source, target), in the order found
    std::vector<double> baseline;  // intact distance, > 0 and finite
};

// Keeps (s, t) with its hierarchy distance when the two differ, both are nodes
// and the distance is positive and finite.
void offer_probe(CHQuery& query, uint32_t n, uint32_t s, uint32_t t, Probes& probes) {
    if (s == t || s >= n || t >= n) return;
    const double d = query.distance(s, t);
    if (d > 0.0 && d < INF) {
        probes.pairs.emplace_back(s, t);
        probes.baseline.push_back(d);
    }
}

Probes build_stochastic_probes(const ContractionResult& ch, uint32_t n, const StochasticFragilityConfig& config) {
    Probes probes;
    if (n == 0) return probes;
    CHQuery query(ch);
    if (config.target == StochasticTarget::INTER_REGION) {
        for (const auto& [s, t] : config.od_pairs) offer_probe(query, n, s, t, probes);
        return probes;
    }
    const uint64_t wanted = config.od_sample_count;
    const uint64_t attempts = wanted * 40 + 100;  // fits: wanted < 2^32
    Rng rng(config.seed);
    if (config.target == StochasticTarget::LOCATION_ISOLATION) {
        const uint32_t center = config.center < n ? config.center : 0;
        for (uint64_t a = 0; a < attempts && probes.pairs.size() < wanted; ++a) {
            const auto t = static_cast<uint32_t>(bounded(rng, n));
            offer_probe(query, n, center, t, probes);
        }
        return probes;
    }
    for (uint64_t a = 0; a < attempts && probes.pairs.size() < wanted; ++a) {
        const auto first = static_cast<uint32_t>(bounded(rng, n));
        const auto second = static_cast<uint32_t>(bounded(rng, n));
        offer_probe(query, n, second, first, probes);  // the first draw is the target
    }
    return probes;
}

// Which probes' intact shortest routes use each directed node pair. A run whose
// failed pairs miss a probe's route leaves that route whole, so the probe's
// blocked distance is its intact distance and no search is needed; on hazard
// inputs, where failures gather in a few zones, most probes of most runs are of
// this kind.
class RouteIndex {
public:
    RouteIndex(const ContractionResult& ch, const Probes& probes) {
        CHQuery query(ch);
        std::vector<std::pair<uint64_t, uint32_t>> entries;  // (pair key, probe)
        uint64_t total = 0;
        for (; indexed_ < probes.pairs.size(); ++indexed_) {
            const auto [s, t] = probes.pairs[indexed_];
            const std::vector<uint32_t> path = query.route(s, t).path;
            if (path.size() < 2 || total + (path.size() - 1) > kMaxIndexedRouteEdges) break;
            total += path.size() - 1;
            for (std::size_t i = 0; i + 1 < path.size(); ++i)
                entries.emplace_back(pair_key(path[i], path[i + 1]), static_cast<uint32_t>(indexed_));
        }
        std::sort(entries.begin(), entries.end());
        entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
        probes_.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i == 0 || entries[i].first != entries[i - 1].first) {
                range_of_.insert(entries[i].first, static_cast<uint32_t>(starts_.size()));
                starts_.push_back(static_cast<uint32_t>(i));
            }
            probes_.push_back(entries[i].second);
        }
        starts_.push_back(static_cast<uint32_t>(entries.size()));
    }

    // Probes [0, indexed()) have their routes in the index (fewer than 2^22).
    std::size_t indexed() const { return indexed_; }

    // Calls f(probe) for every indexed probe whose route uses u -> v.
    template <typename F>
    void for_each_probe_on(uint32_t u, uint32_t v, F&& f) const {
        const uint32_t* range = range_of_.lookup(pair_key(u, v));
        if (range == nullptr) return;
        for (uint32_t i = starts_[*range]; i < starts_[*range + 1]; ++i) f(probes_[i]);
    }

private:
    std::size_t indexed_ = 0;
    FlatHashMap<uint32_t> range_of_;  // pair key -> position in starts_
    std::vector<uint32_t> starts_;    // ranges into probes_, one per distinct pair, plus the end
    std::vector<uint32_t> probes_;
};

// The shared read-only inputs of the runs.
struct RunInputs {
    const ArrayGraph& graph;
    const ContractionResult& ch;
    const ShortcutIndex& shortcut_index;
    const StochasticFragilityConfig& config;
    const Probes& probes;
    const RouteIndex& routes;
    const std::vector<uint32_t>& edge_source;
    // The edges that can fail, in CSR order, with their clamped probabilities.
    const std::vector<uint32_t>& candidate_edges;
    const std::vector<double>& candidate_probability;
};

// One thread's state, reused for all its runs.
struct RunWorkspace {
    std::optional<BlockedCHQuery> query;
    std::vector<NodePair> blocked;
    std::vector<uint32_t> hit;  // per probe: equals `stamp` when its route lost an edge in this run
    uint32_t stamp = 0;
};

void stochastic_fragility_worker(const RunInputs& in, uint32_t r, RunWorkspace& ws,
                                 std::vector<std::atomic<uint64_t>>& failures, StochasticFragilityResult& result) {
    const std::size_t probe_count = in.probes.pairs.size();
    if (!ws.query) {
        ws.query.emplace(in.ch, in.shortcut_index, in.graph);
        ws.hit.assign(probe_count, 0);
    }
    if (++ws.stamp == 0) {
        std::fill(ws.hit.begin(), ws.hit.end(), 0u);
        ws.stamp = 1;
    }

    Rng rng(in.config.seed + uint64_t{r} + 1);
    ws.blocked.clear();
    const auto& targets = in.graph.targets();
    for (std::size_t i = 0; i < in.candidate_edges.size(); ++i) {
        if (!(in.candidate_probability[i] > uniform01(rng))) continue;
        const uint32_t e = in.candidate_edges[i];
        const uint32_t u = in.edge_source[e];
        const uint32_t v = targets[e];
        ws.blocked.emplace_back(u, v);
        failures[e].fetch_add(1, std::memory_order_relaxed);
        in.routes.for_each_probe_on(u, v, [&](uint32_t k) { ws.hit[k] = ws.stamp; });
    }

    double sum = 0.0;
    uint64_t reachable = 0;
    uint64_t disconnected = 0;
    for (std::size_t k = 0; k < probe_count; ++k) {
        const bool measure = k < in.routes.indexed() ? ws.hit[k] == ws.stamp : !ws.blocked.empty();
        const double baseline = in.probes.baseline[k];
        const double d = measure ? ws.query->distance_blocking(in.probes.pairs[k].first, in.probes.pairs[k].second,
                                                               ws.blocked)
                                 : baseline;
        if (d < INF) {
            sum += d / baseline;
            ++reachable;
        } else {
            ++disconnected;
        }
    }
    result.run_values[r] = reachable > 0 ? sum / static_cast<double>(reachable) : 0.0;
    result.run_disconnected[r] = static_cast<double>(disconnected) / static_cast<double>(probe_count);
}

void summarise_runs(const StochasticFragilityConfig& config, StochasticFragilityResult& result) {
    const uint64_t runs = result.run_values.size();
    const auto count = static_cast<double>(runs);
    std::vector<double> sorted = result.run_values;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0.0;
    for (double v : sorted) sum += v;
    result.mean = sum / count;
    if (runs >= 2) {
        double squares = 0.0;
        for (double v : sorted) squares += (v - result.mean) * (v - result.mean);
        result.std_dev = std::sqrt(squares / (count - 1.0));
    }
    result.p50 = sorted_percentile(sorted, 50);
    result.p90 = sorted_percentile(sorted, 90);
    result.p99 = sorted_percentile(sorted, 99);

    double disconnected = 0.0;
    for (double v : result.run_disconnected) disconnected += v;
    result.mean_disconnected_fraction = disconnected / count;

    result.exceedance.reserve(config.exceedance_thresholds.size());
    for (double t : config.exceedance_thresholds) {
        uint64_t above = 0;
        for (double v : result.run_values) above += v > t ? 1 : 0;
        result.exceedance.push_back(static_cast<double>(above) / count);
    }
}

}  // namespace

StochasticFragilityResult stochastic_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                               const ShortcutIndex& shortcut_index,
                                               const std::vector<double>& edge_probabilities,
                                               const StochasticFragilityConfig& config) {
    const std::size_t m = graph.edge_count();
    if (edge_probabilities.size() != m)
        throw std::invalid_argument("stochastic_fragility: edge_probabilities length must equal edge_count");
    require_matching_hierarchy("stochastic_fragility", ch, shortcut_index, graph);

    const uint32_t n = graph.node_count();
    StochasticFragilityResult result;
    const Probes probes = build_stochastic_probes(ch, n, config);
    result.probe_pairs = static_cast<uint32_t>(probes.pairs.size());
    const uint32_t runs = config.monte_carlo_runs;
    if (probes.pairs.empty() || runs == 0) return result;

    result.run_values.assign(runs, 0.0);
    result.run_disconnected.assign(runs, 0.0);

    // A failed edge's (source, target) without searching the CSR.
    std::vector<uint32_t> edge_source(m);
    const auto& offsets = graph.offsets();
    for (uint32_t u = 0; u < n; ++u)
        std::fill(edge_source.begin() + offsets[u], edge_source.begin() + offsets[u + 1], u);

    // Clamped to [0, 1]; only the edges that can fail are kept (p > 0 is false for
    // NaN), so a run walks them alone, in CSR order.
    std::vector<uint32_t> candidate_edges;
    std::vector<double> candidate_probability;
    for (std::size_t e = 0; e < m; ++e) {
        const double p = std::min(edge_probabilities[e], 1.0);
        if (p > 0.0) {
            candidate_edges.push_back(static_cast<uint32_t>(e));
            candidate_probability.push_back(p);
        }
    }
    std::vector<std::atomic<uint64_t>> failures(m);  // value-initialised: zero

    const RouteIndex routes(ch, probes);
    const RunInputs inputs{graph, ch, shortcut_index, config, probes, routes, edge_source, candidate_edges,
                           candidate_probability};

    const bool fork = runs > kForkAboveRuns && !in_parallel_region();
    const auto run_count = static_cast<int64_t>(runs);
    ParallelErrors errors;
#pragma omp parallel num_threads(max_threads()) if (fork)
    {
        RunWorkspace ws;  // allocates nothing until its first run, inside errors.run
#pragma omp for schedule(dynamic, 1)
        for (int64_t r = 0; r < run_count; ++r) {
            errors.run([&] {
                if (errors.failed()) return;
                stochastic_fragility_worker(inputs, static_cast<uint32_t>(r), ws, failures, result);
            });
        }
    }
    errors.rethrow();

    result.edge_failure_frequency.resize(m);
    for (std::size_t e = 0; e < m; ++e)
        result.edge_failure_frequency[e] =
            static_cast<double>(failures[e].load(std::memory_order_relaxed)) / static_cast<double>(runs);
    result.runs = runs;
    summarise_runs(config, result);
    return result;
}

}  // namespace nubrix
