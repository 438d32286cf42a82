// The MONTE_CARLO strategy of progressive fragility: the candidate edges removed
// in monte_carlo_runs independent random orders, every removal level 1..k valued
// by the O-D degradation score (analysis/progressive/od_index.h), with the
// distribution of the scores over the runs.
//
// One O-D sample serves every run (od_sample_count pairs drawn with seed
// base_seed + 999999 on the boundary subgraph). Run r shuffles the candidates
// with its own MT19937-64 seeded with base_seed + r (front-to-back Fisher-Yates,
// core/random.h) and removes the first k; it searches the deepest level from
// scratch (one search per distinct sampled source) and reaches each shallower
// level by putting one edge back and repairing the distances in place, so a run
// costs one search per source plus the repairs instead of one per source and
// level, and every level equals a fresh search of its state.
//
// Runs spread over the threads (more than 2 runs whose searches add up to enough
// work, core/parallel.h; not inside a parallel region);
// each writes its own slot, so every value, and the order of run_values (run
// order), is the same for any thread count.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/progressive/od_index.h"
#include "analysis/progressive/progressive_fragility.h"

namespace nubrix {

// A candidate in subgraph ids.
struct LocalCandidate {
    uint32_t source = 0;
    uint32_t target = 0;
};

// The candidates mapped into the subgraph, in order; a candidate with an end
// outside it, or without an edge source -> target there, is dropped.
std::vector<LocalCandidate> local_candidates(const std::vector<CandidateEdge>& candidates,
                                             const SubgraphResult& subgraph);

// The strategy (ProgressiveStrategy signature; the graph, hierarchy and shortcut
// index are not read). The curve has k + 1 levels, k = min(candidates - 1,
// config.k_max), each with its k; level 0 carries `level0_value` and no
// statistics. Levels 1..k hold, over the n runs' scores: run_values (run order),
// mean (sum of the ascending values / n), std_composite (n - 1; 0 for one run),
// p25, p50, p75, p90 (core/percentiles.h), iqr and the share of values >= 0.99.
// Without a sampled pair, or with fewer than 2 candidates in the subgraph, the
// levels carry only their k; when dropped candidates leave fewer than k + 1, the
// levels past the last removable one carry only their k as well.
// removal_sequence stays empty and every removed_edge is kNoEdge.
// Cost: per run one search per distinct sampled source plus k - 1 repairs;
// memory per thread one distance vector per sampled source. Throws
// std::bad_alloc.
ProgressiveFragilityResult monte_carlo_strategy(const ArrayGraph& graph, const ContractionResult& ch,
                                               const ShortcutIndex& shortcut_index,
                                               const ProgressiveFragilityConfig& config,
                                               const std::vector<CandidateEdge>& candidates,
                                               const SubgraphResult& subgraph, double level0_value);

// Fills mean_composite and the spread fields of `level` from its run_values;
// leaves a level without run values as it is.
void summarize_monte_carlo_level(KLevelResult& level);

}  // namespace nubrix
