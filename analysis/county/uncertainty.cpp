#include "analysis/county/uncertainty.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/ch/hierarchy_inputs.h"
#include "core/interrupt.h"
#include "core/memory_budget.h"
#include "core/parallel.h"
#include "core/percentiles.h"

namespace nubrix {

namespace {

// Ensembles of at most this many runs run them one after another, each with the
// index's own parallel loops; larger ones give each thread whole runs, which
// keeps every core busy through the index's sequential steps (the Kirchhoff
// solve, the sampled searches of few origins).
constexpr uint32_t kForkAboveRuns = 2;
// The Kirchhoff index of a run, in searches of the area: its probes' solves.
constexpr double kKirchhoffSearches = 30.0;

// Ascending, NaN last: a composite is NaN only under NaN or infinite weights,
// and the sort must stay a strict weak order then too.
bool before(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

double& weight_at(CountyFragilityWeights& w, int which) {
    switch (which) {
        case 0: return w.bridge_weight;
        case 1: return w.connectivity_weight;
        case 2: return w.accessibility_weight;
        default: return w.fragility_weight;
    }
}

}  // namespace

UncertaintyResult ensemble_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                     const ShortcutIndex& shortcut_index, const EnsembleConfig& config) {
    require_matching_hierarchy("ensemble_fragility", ch, shortcut_index, graph);
    require_valid_county_config("ensemble_fragility", "base_config.", graph, config.base_config);
    // Every run's result is kept, with up to od_sample_count draws each.
    require_count_fits("ensemble_fragility", "num_runs", config.num_runs, config.num_runs,
                       sizeof(CountyFragilityResult) + sizeof(double) +
                           saturating_product(config.base_config.od_sample_count, county_bytes_per_draw()),
                       "one county result per run");
    UncertaintyResult result;
    result.graph_fingerprint = graph.fingerprint();
    if (config.num_runs == 0) return result;

    const CountyArea area = prepare_county_area(graph, ch, shortcut_index, config.base_config);
    result.ensemble.resize(config.num_runs);
    const auto runs = static_cast<int64_t>(config.num_runs);
    // A run searches the area for its Kirchhoff probes, its sampled origins and,
    // when the betweenness is sampled, its sources; the runs share a team only
    // when that adds up to enough work (core/parallel.h).
    int threads = 1;
    if (config.num_runs > kForkAboveRuns && area.usable()) {
        const CountyFragilityConfig& base = config.base_config;
        const double area_size = static_cast<double>(area.graph->node_count()) + static_cast<double>(area.graph->edge_count());
        const double sources = base.betweenness_samples < area.graph->node_count() ? base.betweenness_samples : 0.0;
        const double run_work = (kKirchhoffSearches + base.od_sample_count + sources) * area_size;
        threads = threads_for_work(config.num_runs, run_work * config.num_runs, kSearchWorkFork);
    }
    ParallelErrors errors;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1) if (threads > 1)
    for (int64_t i = 0; i < runs; ++i) {
        errors.run([&] {
            CountyFragilityConfig run = config.base_config;
            run.seed = config.base_seed + static_cast<uint64_t>(i);
            result.ensemble[static_cast<std::size_t>(i)] = county_fragility_on_area(area, run);
        });
    }
    errors.rethrow();

    std::vector<double> sorted;
    sorted.reserve(result.ensemble.size());
    for (const CountyFragilityResult& r : result.ensemble) sorted.push_back(r.composite_index);
    std::sort(sorted.begin(), sorted.end(), before);
    const SampleMoments moments = sample_moments(sorted);
    result.mean_composite = moments.mean;
    result.std_composite = moments.std_dev;
    result.min_composite = sorted.front();
    result.max_composite = sorted.back();
    result.composite_p25 = sorted_percentile(sorted, 25);
    result.composite_p50 = sorted_percentile(sorted, 50);
    result.composite_p75 = sorted_percentile(sorted, 75);
    result.coefficient_of_variation = result.mean_composite > 0.0 ? result.std_composite / result.mean_composite : 0.0;
    return result;
}

WeightSensitivityResult weight_sensitivity(const ArrayGraph& graph, const ContractionResult& ch,
                                           const ShortcutIndex& shortcut_index, const WeightSensitivityConfig& config) {
    if (config.grid_points < 2) throw std::invalid_argument("weight_sensitivity: grid_points must be >= 2");
    require_matching_hierarchy("weight_sensitivity", ch, shortcut_index, graph);
    require_valid_county_config("weight_sensitivity", "base_config.", graph, config.base_config);
    require_count_fits("weight_sensitivity", "grid_points", config.grid_points,
                       saturating_product(4, config.grid_points), sizeof(CountyFragilityWeights) + sizeof(double),
                       "four weights' evaluations per grid point");

    const CountyFragilityResult index = county_fragility_index(graph, ch, shortcut_index, config.base_config);
    const CountyFragilityTerms terms = county_fragility_terms(index);
    // An empty area's index is the zero result, composite 0.0 under any weights.
    const bool empty_area = index.subgraph_nodes == 0;
    const double r = config.perturbation_range;
    const uint32_t grid = config.grid_points;
    const CountyFragilityWeights base = config.base_config.weights;

    WeightSensitivityResult result;
    result.graph_fingerprint = graph.fingerprint();
    result.weight_grid.reserve(4 * static_cast<std::size_t>(grid));
    result.composite_values.reserve(4 * static_cast<std::size_t>(grid));
    double* sensitivity[4] = {&result.sensitivity_bridge, &result.sensitivity_connectivity,
                              &result.sensitivity_accessibility, &result.sensitivity_fragility};
    for (int which = 0; which < 4; ++which) {
        CountyFragilityWeights start = base;
        const double base_value = weight_at(start, which);
        double largest = 0.0;
        double smallest = INF;  // composites above 1.0 are possible (a one-way tree's bridge term)
        for (uint32_t i = 0; i < grid; ++i) {
            poll_interrupt();
            const double change = ((r + r) * static_cast<double>(i)) / static_cast<double>(grid - 1) - r;
            CountyFragilityWeights w = base;
            double& chosen = weight_at(w, which);
            chosen = (change + 1.0) * base_value;
            if (chosen < 0.0) chosen = 0.0;
            const double total =
                ((w.connectivity_weight + w.bridge_weight) + w.accessibility_weight) + w.fragility_weight;
            if (total > 0.0) {
                w.bridge_weight /= total;
                w.connectivity_weight /= total;
                w.accessibility_weight /= total;
                w.fragility_weight /= total;
            }
            const double c = empty_area ? 0.0 : county_composite(w, terms);
            result.weight_grid.push_back(w);
            result.composite_values.push_back(c);
            if (c < result.composite_min) result.composite_min = c;
            if (c > result.composite_max) result.composite_max = c;
            if (c > largest) largest = c;
            if (c < smallest) smallest = c;
        }
        const double divisor = (r + r) * base_value;
        *sensitivity[which] = divisor > 0.0 ? (largest - smallest) / divisor : 0.0;
    }
    return result;
}

}  // namespace nubrix
