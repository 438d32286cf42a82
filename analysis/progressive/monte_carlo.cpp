#include "analysis/progressive/monte_carlo.h"

#include <algorithm>
#include <optional>

#include "core/memory_budget.h"
#include "core/parallel.h"
#include "core/percentiles.h"
#include "core/progress.h"
#include "core/random.h"

namespace nubrix {

namespace {

// At most this many runs go on the calling thread, and more only for enough work.
constexpr uint32_t kForkAboveRuns = 2;

// Offset of the O-D sample's seed from base_seed, so that the sample does not
// draw the numbers of run 0's shuffle.
constexpr uint64_t kOdSeedOffset = 999999;

// What one thread reuses from run to run.
struct RunWorkspace {
    BlockedLinks blocked;
    std::vector<std::vector<double>> current;  // per sampled source
    std::vector<double> pair_buffer;
    std::vector<DistanceNode> heap;
};

// The scores of one removal order at levels depth, depth - 1, ..., 1 into
// values[depth - 1 .. 0]: the first `depth` entries removed and measured from
// scratch, then put back from the last to the second.
void run_levels(const OdSampleIndex& index, const std::vector<LocalCandidate>& order, uint32_t depth,
                RunWorkspace& ws, std::vector<double>& values) {
    ws.blocked.clear();
    for (uint32_t i = 0; i < depth; ++i) ws.blocked.add(order[i].source, order[i].target);
    values.resize(depth);
    values[depth - 1] = evaluate_level_from_scratch(index, ws.blocked, ws.current, ws.pair_buffer, ws.heap);
    for (uint32_t level = depth - 1; level >= 1; --level) {
        const LocalCandidate& back = order[level];
        values[level - 1] =
            reinsert_candidate(index, ws.blocked, back.source, back.target, ws.current, ws.pair_buffer, ws.heap);
    }
}

}  // namespace

std::vector<LocalCandidate> local_candidates(const std::vector<CandidateEdge>& candidates,
                                             const SubgraphResult& subgraph) {
    std::vector<LocalCandidate> out;
    if (!subgraph.graph) return out;
    const ArrayGraph& g = *subgraph.graph;
    const std::vector<uint32_t>& offsets = g.offsets();
    const std::vector<uint32_t>& targets = g.targets();
    out.reserve(candidates.size());
    for (const auto& [u, v] : candidates) {
        const auto lu = subgraph.original_to_new.find(u);
        const auto lv = subgraph.original_to_new.find(v);
        if (lu == subgraph.original_to_new.end() || lv == subgraph.original_to_new.end()) continue;
        const uint32_t a = lu->second;
        const uint32_t b = lv->second;
        const auto first = targets.begin() + offsets[a];
        const auto end = targets.begin() + offsets[a + 1];
        if (std::find(first, end, b) != end) out.push_back(LocalCandidate{a, b});
    }
    return out;
}

void summarize_monte_carlo_level(KLevelResult& level) {
    if (level.run_values.empty()) return;
    std::vector<double> sorted = level.run_values;
    std::sort(sorted.begin(), sorted.end());
    const SampleMoments moments = sample_moments(sorted);
    level.mean_composite = moments.mean;
    level.std_composite = moments.std_dev;
    level.p25 = sorted_percentile(sorted, 25);
    level.p50 = sorted_percentile(sorted, 50);
    level.p75 = sorted_percentile(sorted, 75);
    level.p90 = sorted_percentile(sorted, 90);
    level.iqr = level.p75 - level.p25;
    // A run at 0.99 or more has cut off (nearly) every sampled trip.
    const auto disconnected = std::count_if(sorted.begin(), sorted.end(), [](double x) { return x >= 0.99; });
    level.fraction_disconnected = static_cast<double>(disconnected) / static_cast<double>(sorted.size());
}

ProgressiveFragilityResult monte_carlo_strategy(const ArrayGraph& /*graph*/, const ContractionResult& /*ch*/,
                                               const ShortcutIndex& /*shortcut_index*/,
                                               const ProgressiveFragilityConfig& config,
                                               const std::vector<CandidateEdge>& candidates,
                                               const SubgraphResult& subgraph, double level0_value) {
    ProgressiveFragilityResult result;
    const uint32_t k = candidates.empty()
                           ? 0
                           : std::min(static_cast<uint32_t>(candidates.size() - 1), config.k_max);
    result.k_max_used = k;
    result.curve.resize(static_cast<std::size_t>(k) + 1);
    for (uint32_t i = 0; i <= k; ++i) result.curve[i].k = i;
    result.curve[0].mean_composite = level0_value;
    if (k == 0 || !subgraph.graph || subgraph.graph->node_count() < 2) return result;

    const std::vector<LocalCandidate> local = local_candidates(candidates, subgraph);
    if (local.size() < 2) return result;
    const uint32_t depth = std::min(k, static_cast<uint32_t>(local.size() - 1));
    const uint32_t runs = config.monte_carlo_runs;
    // Every level keeps one value per run, and summarizing a level sorts a copy of them.
    require_count_fits("progressive_fragility", "monte_carlo_runs", runs,
                       saturating_product(runs, static_cast<uint64_t>(depth) + 1), sizeof(double),
                       "one value per run at each removal level");

    const OdSampleIndex index = build_od_sample_index(*subgraph.graph, config.base_config.od_sample_count,
                                                      config.base_seed + kOdSeedOffset);
    if (index.sampled_pairs.empty()) return result;
    for (uint32_t level = 1; level <= depth; ++level) result.curve[level].run_values.assign(runs, 0.0);
    // A run searches the subgraph once per sampled source with its first `depth`
    // candidates removed, then repairs those trees as it puts them back: about
    // (sources + depth) searches of the subgraph. The runs share a team only when
    // that adds up to enough work (core/parallel.h).
    const ArrayGraph& area = *subgraph.graph;
    const double run_work = (static_cast<double>(index.pair_sources.size()) + depth) *
                            (static_cast<double>(area.node_count()) + static_cast<double>(area.edge_count()));
    const int threads = runs > kForkAboveRuns ? threads_for_work(runs, run_work * runs, kSearchWorkFork) : 1;
    ParallelErrors errors;
    const ProgressWork progress(runs);
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        std::optional<RunWorkspace> workspace;
        std::vector<double> values;
#pragma omp for schedule(dynamic, 1)
        for (int64_t r = 0; r < static_cast<int64_t>(runs); ++r) {
            errors.run([&] {
                progress.advance();
                if (!workspace) workspace.emplace();
                Rng rng(config.base_seed + static_cast<uint64_t>(r));
                // The first `depth` entries of a full shuffle, with the same draws.
                const std::vector<LocalCandidate> order = shuffled_prefix(local, depth, rng);
                run_levels(index, order, depth, *workspace, values);
                for (uint32_t level = 1; level <= depth; ++level)
                    result.curve[level].run_values[static_cast<std::size_t>(r)] = values[level - 1];
            });
        }
    }
    errors.rethrow();
    for (uint32_t level = 1; level <= depth; ++level) summarize_monte_carlo_level(result.curve[level]);
    return result;
}

}  // namespace nubrix
