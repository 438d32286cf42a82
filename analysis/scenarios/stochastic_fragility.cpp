#include "analysis/scenarios/stochastic_fragility.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/ch/ch_query.h"
#include "core/ch/hierarchy_inputs.h"
#include "core/flat_hash_map.h"
#include "core/generation_stamp.h"
#include "core/guided_search.h"
#include "core/incoming_edges.h"
#include "core/memory_budget.h"
#include "core/pair_key.h"
#include "core/parallel.h"
#include "core/percentiles.h"
#include "core/progress.h"
#include "core/random.h"

namespace nubrix {

namespace {

using NodePair = std::pair<uint32_t, uint32_t>;
using RouteEntry = std::pair<uint64_t, uint32_t>;  // (pair key of a route edge, probe)


// Probe candidates drawn (or taken from the caller's list) and measured
// together, at most.
constexpr uint64_t kCandidateChunk = 1024;

// Route edges of all probes together that the route index holds at most (16
// bytes each while it is built). Probes beyond it are measured in every run
// that fails any edge, which gives the same values; the bound only keeps a huge
// INTER_REGION list from costing gigabytes. 50 random probes on a city graph use
// some 10,000 route edges.
constexpr uint64_t kMaxIndexedRouteEdges = uint64_t{1} << 22;

// The probes with their intact distances, and the edges of the intact shortest
// routes of the first `routed` of them.
struct Probes {
    std::vector<NodePair> pairs;   // (source, target), in the order found
    std::vector<double> baseline;  // intact distance, > 0 and finite
    std::vector<RouteEntry> route_edges;
    std::size_t routed = 0;
    bool route_index_full = false;
};

// Offers the candidates in order: (s, t) is kept with its hierarchy distance
// when the two differ, both are nodes and the distance is positive and finite,
// until `probes` holds `limit` pairs. Each kept probe's route joins the route
// edges while they stay within their bound. The candidates are measured in
// order on the calling thread, the rest by a team once the queries made predict
// enough work for them (core/parallel.h), each thread with its own query.
void offer_probes(const ContractionResult& ch, uint32_t n, const NodePair* candidates, std::size_t count,
                  uint64_t limit, Probes& probes) {
    std::vector<double> distance(count, INF);
    std::vector<std::vector<uint32_t>> path(count);
    const bool with_routes = !probes.route_index_full;
    ParallelErrors errors;
    measured_parallel_for(
        static_cast<int64_t>(count), kSearchWorkFork, errors,
        [&ch] { return borrow_query(ch); },
        [&](DerivedCache::Lease<CHQuery>& query, int64_t i) -> uint64_t {
            const auto at = static_cast<std::size_t>(i);
            const auto [s, t] = candidates[at];
            if (s == t || s >= n || t >= n) return 1;
            if (with_routes) {
                RouteResult route = query->route(s, t);
                distance[at] = route.distance;
                path[at] = std::move(route.path);
            } else {
                distance[at] = query->distance(s, t);
            }
            return query->last_work();
        });
    errors.rethrow();

    for (std::size_t i = 0; i < count && probes.pairs.size() < limit; ++i) {
        if (!(distance[i] > 0.0 && distance[i] < INF)) continue;
        const auto k = static_cast<uint32_t>(probes.pairs.size());
        probes.pairs.push_back(candidates[i]);
        probes.baseline.push_back(distance[i]);
        if (probes.route_index_full) continue;
        const std::vector<uint32_t>& p = path[i];
        if (p.size() < 2 || probes.route_edges.size() + (p.size() - 1) > kMaxIndexedRouteEdges) {
            probes.route_index_full = true;  // this probe and all later ones stay out
            continue;
        }
        for (std::size_t j = 0; j + 1 < p.size(); ++j) probes.route_edges.emplace_back(pair_key(p[j], p[j + 1]), k);
        probes.routed = k + 1u;
    }
}

Probes build_stochastic_probes(const ContractionResult& ch, uint32_t n, const StochasticFragilityConfig& config) {
    Probes probes;
    if (n == 0) return probes;
    if (config.target == StochasticTarget::INTER_REGION) {
        const std::vector<NodePair>& pairs = config.od_pairs;
        for (std::size_t begin = 0; begin < pairs.size(); begin += kCandidateChunk)
            offer_probes(ch, n, pairs.data() + begin, std::min<std::size_t>(kCandidateChunk, pairs.size() - begin),
                         UINT64_MAX, probes);
        return probes;
    }
    const uint64_t wanted = config.od_sample_count;
    const uint64_t attempts = wanted * 40 + 100;  // fits: wanted < 2^32
    const bool location = config.target == StochasticTarget::LOCATION_ISOLATION;
    const uint32_t center = config.center < n ? config.center : 0;
    Rng rng(config.seed);
    // The attempts are drawn in order, a chunk at a time, and offered in that
    // order; attempts of a chunk after the last probe wanted change nothing.
    // A chunk holds a few more attempts than probes are missing, for the ones
    // that are turned down.
    std::vector<NodePair> candidates;
    for (uint64_t made = 0; made < attempts && probes.pairs.size() < wanted;) {
        const uint64_t missing = wanted - probes.pairs.size();
        const uint64_t chunk = std::min({attempts - made, missing + missing / 8 + 8, kCandidateChunk});
        candidates.clear();
        for (uint64_t a = 0; a < chunk; ++a) {
            if (location) {
                candidates.emplace_back(center, static_cast<uint32_t>(bounded(rng, n)));
            } else {
                const auto first = static_cast<uint32_t>(bounded(rng, n));
                const auto second = static_cast<uint32_t>(bounded(rng, n));
                candidates.emplace_back(second, first);  // the first draw is the target
            }
        }
        made += chunk;
        offer_probes(ch, n, candidates.data(), candidates.size(), wanted, probes);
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
    // Takes the route edges of probes [0, routed).
    RouteIndex(std::vector<RouteEntry> entries, std::size_t routed) : indexed_(routed) {
        std::sort(entries.begin(), entries.end());
        entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
        probes_.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i == 0 || entries[i].first != entries[i - 1].first) {
                range_of_.insert(entries[i].first, static_cast<uint32_t>(starts_.size()));
                starts_.push_back(static_cast<uint32_t>(i));
                keys_.push_back(entries[i].first);
            }
            probes_.push_back(entries[i].second);
        }
        starts_.push_back(static_cast<uint32_t>(entries.size()));
    }

    // Probes [0, indexed()) have their routes in the index.
    std::size_t indexed() const { return indexed_; }

    // Calls f(probe) for every indexed probe whose route uses u -> v.
    template <typename F>
    void for_each_probe_on(uint32_t u, uint32_t v, F&& f) const {
        const uint32_t* range = range_of_.lookup(pair_key(u, v));
        if (range == nullptr) return;
        for (uint32_t i = starts_[*range]; i < starts_[*range + 1]; ++i) f(probes_[i]);
    }

    // Calls f(u, v, probe) for every route pair u -> v and every probe using it.
    template <typename F>
    void for_each_route_pair(F&& f) const {
        for (std::size_t r = 0; r < keys_.size(); ++r) {
            const auto u = static_cast<uint32_t>(keys_[r] >> 32);
            const auto v = static_cast<uint32_t>(keys_[r]);
            for (uint32_t i = starts_[r]; i < starts_[r + 1]; ++i) f(u, v, probes_[i]);
        }
    }

private:
    std::size_t indexed_ = 0;
    FlatHashMap<uint32_t> range_of_;  // pair key -> position in starts_
    std::vector<uint64_t> keys_;      // the distinct pair keys, ascending
    std::vector<uint32_t> starts_;    // ranges into probes_, one per distinct pair, plus the end
    std::vector<uint32_t> probes_;
};

// The probe targets that some search can be for (a probe whose route holds an
// edge of positive probability, or any probe beyond the route index), each with
// its distances from every node, the estimate that guides the searches
// (core/guided_search.h), computed on the hierarchy. A target's distances are
// computed by the first run that needs them and kept for the others, as far as
// the budget allows; the targets beyond it are computed again in each run that
// needs them. They depend on the target alone, so every search gives the same
// answer whichever thread makes it and whether its target was kept or not.
class ProbeTargets {
public:
    static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

    ProbeTargets(const ArrayGraph& graph, const ContractionResult& ch, const Probes& probes,
                 const RouteIndex& routes, const std::vector<double>& edge_probabilities, bool any_candidate,
                 uint64_t kept_bytes)
        : ch_(ch) {
        const std::size_t count = probes.pairs.size();
        std::vector<uint8_t> searchable(count, 0);
        const auto& offsets = graph.offsets();
        const auto& targets = graph.targets();
        routes.for_each_route_pair([&](uint32_t u, uint32_t v, uint32_t k) {
            if (searchable[k]) return;
            for (uint32_t e = offsets[u]; e < offsets[u + 1]; ++e)
                if (targets[e] == v && edge_probabilities[e] > 0.0) searchable[k] = 1;
        });
        if (any_candidate)
            std::fill(searchable.begin() + static_cast<std::ptrdiff_t>(routes.indexed()), searchable.end(), 1);

        // Slots in the order of the targets' first searchable probe.
        FlatHashMap<uint32_t> slot_of_target;
        slot_.assign(count, kNoSlot);
        for (std::size_t k = 0; k < count; ++k) {
            if (!searchable[k]) continue;
            const uint32_t t = probes.pairs[k].second;
            const uint32_t* known = slot_of_target.lookup(t);
            if (known != nullptr) {
                slot_[k] = *known;
            } else {
                slot_[k] = static_cast<uint32_t>(target_.size());
                slot_of_target.insert(t, slot_[k]);
                target_.push_back(t);
            }
        }
        const uint64_t per_target = uint64_t{graph.node_count()} * TargetDistances::kBytesPerNode;
        kept_count_ = static_cast<std::size_t>(
            std::min<uint64_t>(target_.size(), per_target == 0 ? target_.size() : kept_bytes / per_target));
        kept_.reset(new Kept[kept_count_]);
    }

    // Slot of probe k's target; kNoSlot for a probe that is never searched.
    uint32_t slot(std::size_t k) const { return slot_[k]; }

    bool is_kept(uint32_t slot) const { return slot < kept_count_; }

    // The kept distances of a slot (is_kept) when they are ready, or computed
    // here when no other thread is computing them; nullptr while one is, so that
    // the caller can do other work meanwhile.
    const TargetDistances* kept_if_free(uint32_t slot, QuadHeap& heap) {
        Kept& k = kept_[slot];
        if (!k.ready.load(std::memory_order_acquire) && k.claimed.exchange(true, std::memory_order_acq_rel))
            return nullptr;
        return &kept(slot, heap);
    }

    // The kept distances of a slot (is_kept), computed here or waited for.
    const TargetDistances& kept(uint32_t slot, QuadHeap& heap) {
        Kept& k = kept_[slot];
        // A computation that throws leaves the flag unset: the next caller computes.
        std::call_once(k.once, [&] {
            k.distances.compute(ch_, target_[slot], heap);
            k.ready.store(true, std::memory_order_release);
        });
        return k.distances;
    }

    // The distances of a slot that is not kept, in `scratch`: computed unless
    // `scratch_slot` says that it holds them already.
    const TargetDistances& computed(uint32_t slot, TargetDistances& scratch, uint32_t& scratch_slot,
                                    QuadHeap& heap) const {
        if (scratch_slot != slot) {
            scratch_slot = kNoSlot;  // until the computation has finished
            scratch.compute(ch_, target_[slot], heap);
            scratch_slot = slot;
        }
        return scratch;
    }

private:
    struct Kept {
        TargetDistances distances;
        std::once_flag once;
        std::atomic<bool> claimed{false};
        std::atomic<bool> ready{false};
    };

    const ContractionResult& ch_;
    std::vector<uint32_t> slot_;    // per probe
    std::vector<uint32_t> target_;  // per slot
    std::size_t kept_count_ = 0;    // slots [0, kept_count_) keep their distances
    std::unique_ptr<Kept[]> kept_;
};

// The edges that can fail (clamped probability > 0, which NaN is not), in CSR
// order: a run draws for them alone. Their source nodes are looked up once, so
// that a failed edge's pair is formed without searching the CSR.
struct Candidates {
    std::vector<uint32_t> edge;
    std::vector<uint32_t> source;
    std::vector<double> probability;  // clamped to at most 1

    Candidates(const ArrayGraph& graph, const std::vector<double>& edge_probabilities) {
        const auto& offsets = graph.offsets();
        for (uint32_t u = 0; u < graph.node_count(); ++u) {
            for (uint32_t e = offsets[u]; e < offsets[u + 1]; ++e) {
                const double p = std::min(edge_probabilities[e], 1.0);
                if (!(p > 0.0)) continue;
                edge.push_back(e);
                source.push_back(u);
                probability.push_back(p);
            }
        }
    }
};

// The shared inputs of the runs; read-only except for the kept target distances.
struct RunInputs {
    const ArrayGraph& graph;
    const IncomingEdges& incoming;
    const StochasticFragilityConfig& config;
    const Probes& probes;
    const RouteIndex& routes;
    ProbeTargets& probe_targets;
    const Candidates& candidates;
};

// One thread's state, reused for all its runs; sized on its first run. The
// search arrays (the guided search, its blocked edges, its heap and the scratch
// distances of a target beyond the kept ones) are lent by the graph, so that a
// call finds them sized by an earlier one.
struct RunWorkspace {
    explicit RunWorkspace(const ArrayGraph& graph) : arrays(graph.derived().borrow<GuidedSearchWorkspace>()) {}

    DerivedCache::Lease<GuidedSearchWorkspace> arrays;
    GuidedSearch& search() { return arrays->search; }
    BlockedEdges& blocked() { return arrays->blocked; }
    QuadHeap& heap() { return arrays->heap; }
    TargetDistances& scratch() { return arrays->to_target; }
    bool ready = false;
    uint32_t scratch_slot = ProbeTargets::kNoSlot;
    std::vector<uint32_t> hit;  // per probe: equals `stamp` when its route lost an edge in this run
    uint32_t stamp = 0;
    std::vector<uint32_t> to_measure;  // the probes hit in this run, ordered by target slot
    std::vector<std::pair<std::size_t, std::size_t>> deferred;  // ranges of to_measure
    std::vector<double> measured;  // per probe: its distance in this run, when hit
    uint64_t work = 0;             // of the current run's searches
};

void measure(const RunInputs& in, RunWorkspace& ws, std::size_t begin, std::size_t end,
             const TargetDistances& to_target) {
    for (std::size_t i = begin; i < end; ++i) {
        const uint32_t k = ws.to_measure[i];
        ws.measured[k] =
            ws.search().distance_without(in.graph, in.incoming, to_target, in.probes.pairs[k].first, ws.blocked());
        ws.work += ws.search().last_work();
    }
}

// One run; returns its work (a draw per candidate edge and the searches made,
// core/parallel.h).
uint64_t stochastic_fragility_worker(const RunInputs& in, uint32_t r, RunWorkspace& ws,
                                     std::vector<std::atomic<uint64_t>>& failures, StochasticFragilityResult& result) {
    // failures: per candidate, the runs in which it failed
    const std::size_t probe_count = in.probes.pairs.size();
    if (!ws.ready) {
        ws.hit.assign(probe_count, 0);
        ws.measured.assign(probe_count, INF);
        ws.to_measure.reserve(probe_count);
        ws.ready = true;
    }
    advance_generation(ws.stamp, [&] { std::fill(ws.hit.begin(), ws.hit.end(), 0u); });

    // The failures of the run: every parallel edge of a failed pair is blocked.
    Rng rng(in.config.seed + uint64_t{r} + 1);
    ws.work = in.candidates.edge.size();
    ws.blocked().clear(in.graph.edge_count());
    ws.to_measure.clear();
    bool any_failed = false;
    const auto& targets = in.graph.targets();
    const Candidates& candidates = in.candidates;
    for (std::size_t i = 0; i < candidates.edge.size(); ++i) {
        if (!(candidates.probability[i] > uniform01(rng))) continue;
        const uint32_t u = candidates.source[i];
        const uint32_t v = targets[candidates.edge[i]];
        ws.blocked().block_pair(in.graph, u, v);
        any_failed = true;
        failures[i].fetch_add(1, std::memory_order_relaxed);
        in.routes.for_each_probe_on(u, v, [&](uint32_t k) {
            if (ws.hit[k] == ws.stamp) return;
            ws.hit[k] = ws.stamp;
            ws.to_measure.push_back(k);
        });
    }
    // Probes beyond the route index are measured in every run that fails an edge.
    if (any_failed) {
        for (std::size_t k = in.routes.indexed(); k < probe_count; ++k) {
            ws.hit[k] = ws.stamp;
            ws.to_measure.push_back(static_cast<uint32_t>(k));
        }
    }

    // The probes of one target one after another. A kept target that another
    // thread is computing is left for last, when it is most likely ready.
    ProbeTargets& slots = in.probe_targets;
    std::sort(ws.to_measure.begin(), ws.to_measure.end(), [&](uint32_t a, uint32_t b) {
        return slots.slot(a) != slots.slot(b) ? slots.slot(a) < slots.slot(b) : a < b;
    });
    ws.deferred.clear();
    for (std::size_t begin = 0, end = 0; begin < ws.to_measure.size(); begin = end) {
        const uint32_t slot = slots.slot(ws.to_measure[begin]);
        for (end = begin + 1; end < ws.to_measure.size() && slots.slot(ws.to_measure[end]) == slot;) ++end;
        if (!slots.is_kept(slot)) {
            measure(in, ws, begin, end, slots.computed(slot, ws.scratch(), ws.scratch_slot, ws.heap()));
            ws.work += in.graph.node_count();  // the hierarchy sweep of the target
        } else if (const TargetDistances* ready = slots.kept_if_free(slot, ws.heap())) {
            measure(in, ws, begin, end, *ready);
        } else {
            ws.deferred.emplace_back(begin, end);
        }
    }
    for (const auto& [begin, end] : ws.deferred)
        measure(in, ws, begin, end, slots.kept(slots.slot(ws.to_measure[begin]), ws.heap()));

    double sum = 0.0;
    uint64_t reachable = 0;
    uint64_t disconnected = 0;
    for (std::size_t k = 0; k < probe_count; ++k) {
        const double baseline = in.probes.baseline[k];
        const double d = ws.hit[k] == ws.stamp ? ws.measured[k] : baseline;
        if (d < INF) {
            sum += d / baseline;
            ++reachable;
        } else {
            ++disconnected;
        }
    }
    result.run_values[r] = reachable > 0 ? sum / static_cast<double>(reachable) : 0.0;
    result.run_disconnected[r] = static_cast<double>(disconnected) / static_cast<double>(probe_count);
    return ws.work + probe_count;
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
    return detail::stochastic_fragility(graph, ch, shortcut_index, edge_probabilities, config, kKeptTargetBytes);
}

StochasticFragilityResult detail::stochastic_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                                       const ShortcutIndex& shortcut_index,
                                                       const std::vector<double>& edge_probabilities,
                                                       const StochasticFragilityConfig& config,
                                                       uint64_t kept_target_bytes) {
    const std::size_t m = graph.edge_count();
    if (edge_probabilities.size() != m)
        throw std::invalid_argument("stochastic_fragility: edge_probabilities length must equal edge_count");
    require_matching_hierarchy("stochastic_fragility", ch, shortcut_index, graph);
    const uint32_t runs = config.monte_carlo_runs;
    // Each probe keeps its pair and intact distance; each run its value, its
    // disconnected share and a sorted copy for the percentiles.
    if (config.target != StochasticTarget::INTER_REGION)
        require_count_fits("stochastic_fragility", "od_sample_count", config.od_sample_count,
                           config.od_sample_count, sizeof(NodePair) + sizeof(double), "one probe per pair wanted");
    require_count_fits("stochastic_fragility", "monte_carlo_runs", runs, runs, 3 * sizeof(double),
                       "three values per run");

    const uint32_t n = graph.node_count();
    StochasticFragilityResult result;
    result.graph_fingerprint = graph.fingerprint();
    Probes probes = build_stochastic_probes(ch, n, config);
    result.probe_pairs = static_cast<uint32_t>(probes.pairs.size());
    if (probes.pairs.empty() || runs == 0) return result;
    const Candidates candidates(graph, edge_probabilities);
    const IncomingEdges& incoming = incoming_edges_of(graph);

    result.run_values.assign(runs, 0.0);
    result.run_disconnected.assign(runs, 0.0);
    std::vector<std::atomic<uint64_t>> failures(candidates.edge.size());  // value-initialised: zero
    const RouteIndex routes(std::move(probes.route_edges), probes.routed);
    ProbeTargets probe_targets(graph, ch, probes, routes, edge_probabilities, !candidates.edge.empty(),
                               kept_target_bytes);
    const RunInputs inputs{graph, incoming, config, probes, routes, probe_targets, candidates};

    // The runs go to a team once those done predict enough work for the rest
    // (core/parallel.h): a run costs a draw per candidate edge and the searches of
    // the probes its failures hit, which differ from run to run.
    ParallelErrors errors;
    const ProgressWork progress(runs);
    measured_parallel_for(
        static_cast<int64_t>(runs), kSearchWorkFork, errors, [&graph] { return RunWorkspace(graph); },
        [&](RunWorkspace& ws, int64_t r) {
            progress.advance();
            return stochastic_fragility_worker(inputs, static_cast<uint32_t>(r), ws, failures, result);
        });
    errors.rethrow();

    result.edge_failure_frequency.assign(m, 0.0);
    for (std::size_t i = 0; i < candidates.edge.size(); ++i)
        result.edge_failure_frequency[candidates.edge[i]] =
            static_cast<double>(failures[i].load(std::memory_order_relaxed)) / static_cast<double>(runs);
    result.runs = runs;
    summarise_runs(config, result);
    return result;
}

}  // namespace nubrix
