// Stochastic fragility: the spread of a network's fragility when every edge fails
// independently with its own probability (flood, fire or other hazard-derived
// probabilities, see hazard_scenarios.h).
//
// A fixed set of probe origin-destination pairs is drawn once with its intact
// distances; each Monte Carlo run then fails every edge by one Bernoulli trial
// and measures the probes again with the failed edges blocked. A run's value is
// the mean stretch (blocked / intact distance) over the probes still connected,
// together with the share of probes cut off. The result summarises the runs
// (mean, spread, percentiles, exceedance of stretch thresholds) and counts how
// often each edge failed.
//
// Randomness, all MT19937-64 (core/random.h):
//  - random probes come from an engine seeded with `seed`; an OD_DISTANCE_INFLATION
//    attempt draws two nodes, the FIRST is the target and the SECOND the source;
//  - run r uses its own engine seeded with seed + r + 1 (wrapping), so a run draws
//    the same numbers whatever thread runs it;
//  - within a run, the edges with a probability p > 0 take one uniform U each, in
//    CSR order, and fail when p > U (strictly); an edge with p <= 0 or NaN takes no
//    draw and never fails.
// A failed edge blocks its (source, target) pair, and with it every parallel edge
// of that direction; its failure count stays its own.
//
// Probes and their intact distances come from the hierarchy. Blocked distances
// are exact shortest distances on the graph without the failed pairs, found by
// the goal-directed search of route fragility (core/guided_search.h), guided by
// the intact distances of every node to the probe's target: the probes stay the
// same from run to run, so those are computed once per target (on the
// hierarchy) and serve every run. A value may differ from the hierarchy's sum of
// the same length in the last bit, where equal-length routes round differently.
// The shortcut index is only checked against the graph.
//
// Thread safety: the inputs are only read. The probe queries and the runs go in
// order on the calling thread until those done predict enough work for the rest
// (core/parallel.h), which is then spread over the thread cap's threads, each
// thread with its own search state (lent by the graph); every run
// writes its own slot and the failure counts are integers, so the whole result is
// identical for any thread count and schedule.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/ch/contraction_hierarchy.h"
#include "core/ch/shortcut_index.h"
#include "core/graph.h"
#include "core/graph_fingerprint.h"

namespace nubrix {

// How the probe pairs are chosen. Any other value acts as OD_DISTANCE_INFLATION.
enum class StochasticTarget : int32_t {
    OD_DISTANCE_INFLATION = 0,  // random node pairs
    LOCATION_ISOLATION = 1,     // from `center` to random nodes
    INTER_REGION = 2,           // the caller's `od_pairs`, in order
};

struct StochasticFragilityConfig {
    uint32_t monte_carlo_runs = 100;
    // Probes use `seed`, run r uses seed + r + 1.
    uint64_t seed = 42;
    StochasticTarget target = StochasticTarget::OD_DISTANCE_INFLATION;
    // Probes wanted for the two random targets; at most od_sample_count * 40 + 100
    // attempts are made, so fewer may be found.
    uint32_t od_sample_count = 50;
    // Centre of LOCATION_ISOLATION; INVALID_NODE or an id not below the node count
    // means node 0.
    uint32_t center = INVALID_NODE;
    // Probes of INTER_REGION (source, target); od_sample_count does not limit them.
    std::vector<std::pair<uint32_t, uint32_t>> od_pairs;
    std::vector<double> exceedance_thresholds{1.5, 2.0, 3.0};
};

// Every field is zero or empty until set. Percentiles follow the library's rule
// (core/percentiles.h) over the sorted run values.
struct StochasticFragilityResult {
    double mean = 0.0;     // of run_values
    double std_dev = 0.0;  // sample standard deviation (divisor runs - 1; 0 with fewer than 2 runs)
    double p50 = 0.0;
    double p90 = 0.0;
    double p99 = 0.0;
    double mean_disconnected_fraction = 0.0;  // mean of run_disconnected
    // Per threshold, in config order: the share of runs whose value is strictly greater.
    std::vector<double> exceedance;
    // Per run: mean stretch over the reachable probes, 0.0 when none is reachable.
    std::vector<double> run_values;
    // Per run: share of the probes that are unreachable.
    std::vector<double> run_disconnected;
    // Per CSR edge: failures / runs.
    std::vector<double> edge_failure_frequency;
    uint32_t runs = 0;         // 0 when the call returned early (no probe, or no run asked for)
    uint32_t probe_pairs = 0;  // number of probes kept
    uint64_t graph_fingerprint = kUnknownFingerprint;  // of the graph it was computed on
};

// Preconditions: `ch` is the hierarchy of `graph` and `shortcut_index` was built
// from it. Throws std::invalid_argument "stochastic_fragility: edge_probabilities
// length must equal edge_count" when there is not one probability per CSR edge,
// std::invalid_argument when the hierarchy or the index has another node
// count than the graph, and "stochastic_fragility: <field> = N needs ..." when
// the probes wanted (od_sample_count, except for INTER_REGION) or the runs'
// values (monte_carlo_runs) could never be held (core/memory_budget.h); all
// before any search. Probabilities outside [0, 1] are
// clamped; NaN never fails. No probe found, or no run asked for, is not an error:
// the result then has `probe_pairs` set and nothing else.
//
// Cost: per run one draw per edge of positive probability and one guided search
// per probe whose intact shortest route lost an edge in that run (a probe whose
// route survives keeps its intact distance, which is then its exact blocked
// distance, and needs no search); once per probe target that some run searches
// for, the distances of every node to it on the hierarchy (one sweep over the
// nodes). Memory: the graph's incoming edges (20 bytes per edge), per thread a
// search state (16 bytes per node, 4 per edge), and 8 bytes per node for each
// probe target searched for, kept for at most kKeptTargetBytes of them; the
// targets beyond are computed again in each run that needs them, in a
// per-thread array.
StochasticFragilityResult stochastic_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                               const ShortcutIndex& shortcut_index,
                                               const std::vector<double>& edge_probabilities,
                                               const StochasticFragilityConfig& config = StochasticFragilityConfig{});

// The memory for the distances towards probe targets that are kept for all runs
// (8 bytes per node and target: 2 MiB per target on a 264,000-node city graph,
// some 120 targets).
inline constexpr uint64_t kKeptTargetBytes = uint64_t{1} << 28;

namespace detail {
// stochastic_fragility with another bound for the kept target distances; the
// result is the same for any bound (tests use it to reach the targets that are
// computed in each run).
StochasticFragilityResult stochastic_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                               const ShortcutIndex& shortcut_index,
                                               const std::vector<double>& edge_probabilities,
                                               const StochasticFragilityConfig& config, uint64_t kept_target_bytes);
}  // namespace detail

}  // namespace nubrix
