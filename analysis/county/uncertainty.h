// How stable a county fragility index is: a seed ensemble, which shows the
// sampling noise of the O-D and betweenness samples, and a one-at-a-time study
// of the four composite weights.
//
// Both evaluate the index of one area many times without an analysis context
// (analysis/county/county_index.h). The area is prepared once per call
// (extraction, bridges, entry points, algebraic connectivity and an all-source
// betweenness, which no seed changes) and every evaluation reads that
// preparation, which gives exactly the results of separate
// county_fragility_index calls.
//
// Both only read their inputs, so any number may run at once.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/county/county_index.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/ch/shortcut_index.h"
#include "core/graph.h"
#include "core/graph_fingerprint.h"

namespace nubrix {

struct EnsembleConfig {
    CountyFragilityConfig base_config;  // every run's config; its seed is replaced
    uint32_t num_runs = 20;
    uint64_t base_seed = 42;  // run i uses base_seed + i (modulo 2^64)
};

// Zero-initialised; statistics over the runs' composite indexes.
struct UncertaintyResult {
    std::vector<CountyFragilityResult> ensemble;  // in run order
    double mean_composite = 0.0;  // sum in ascending order / n
    double std_composite = 0.0;   // divisor n - 1; 0.0 for fewer than two runs
    double min_composite = 0.0;
    double max_composite = 0.0;
    // Sorted composites at floor(25n/100), floor(n/2), floor(75n/100).
    double composite_p25 = 0.0;
    double composite_p50 = 0.0;
    double composite_p75 = 0.0;
    double coefficient_of_variation = 0.0;  // std / mean when mean > 0, else 0.0
    uint64_t graph_fingerprint = kUnknownFingerprint;  // of the graph it was computed on
};

struct WeightSensitivityConfig {
    CountyFragilityConfig base_config;  // its weights are the base weights b
    double perturbation_range = 0.2;    // r: relative changes from -r to +r
    uint32_t grid_points = 5;           // G >= 2 changes per weight
};

struct WeightSensitivityResult {
    // Per weight: (largest - smallest composite over its G evaluations) /
    // (2r x its base value); 0.0 when that divisor is not > 0.
    double sensitivity_bridge = 0.0;
    double sensitivity_connectivity = 0.0;
    double sensitivity_accessibility = 0.0;
    double sensitivity_fragility = 0.0;
    double composite_min = INF;  // over all evaluations, starting at +infinity
    double composite_max = 0.0;  // over all evaluations, starting at 0.0
    // Every evaluation's normalised weights and composite, weight-major (bridge,
    // connectivity, accessibility, fragility), ascending change within a weight.
    std::vector<CountyFragilityWeights> weight_grid;
    std::vector<double> composite_values;
    uint64_t graph_fingerprint = kUnknownFingerprint;  // of the graph it was computed on
};

// Run i is the index with base_config under seed base_seed + i. num_runs 0
// gives the zero result. With more than 2 runs whose searches are worth a team
// (core/parallel.h) the runs are spread over the threads (each run then
// computes on its own thread), otherwise each run uses
// the index's own parallel loops; the result does not depend on the thread
// count (the parallel betweenness sums fixed blocks in a fixed order, see
// analysis/network_measures/betweenness.h). Throws std::invalid_argument
// when `ch` or `shortcut_index` does not belong to `graph`, for the checks of
// require_valid_county_config on base_config, and when num_runs results (each
// with up to od_sample_count draws) could never be held (core/memory_budget.h),
// all before any work.
UncertaintyResult ensemble_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                     const ShortcutIndex& shortcut_index, const EnsembleConfig& config);

// For each weight in turn (bridge, connectivity, accessibility, fragility) and
// each change p_i = ((r + r) i) / (G - 1) - r, i = 0 .. G-1: the base weights
// with that weight set to (p_i + 1) x its base value (0.0 when negative),
// divided by their sum ((c + b) + a) + f when that is > 0, and the composite
// under them. The seed never changes, so every evaluation shares one index
// whose terms are recombined (county_composite): 4G composites for the cost of
// one index. Per weight the largest composite starts at 0.0 and the smallest at
// +infinity. Throws std::invalid_argument "weight_sensitivity: grid_points
// must be >= 2" for G < 2, when `ch` or `shortcut_index` does not belong to
// `graph`, for the checks of require_valid_county_config on base_config, and when
// the 4G evaluations could never be held (core/memory_budget.h).
WeightSensitivityResult weight_sensitivity(const ArrayGraph& graph, const ContractionResult& ch,
                                           const ShortcutIndex& shortcut_index, const WeightSensitivityConfig& config);

}  // namespace nubrix
