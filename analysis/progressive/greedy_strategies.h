// The two greedy strategies of progressive fragility, each giving one
// deterministic removal order.
//
// GREEDY_BETWEENNESS removes the candidates by descending edge betweenness of
// the boundary subgraph and values each level by the O-D degradation score
// (analysis/progressive/od_index.h): the deepest level is searched from scratch,
// the others are reached by putting edges back and repairing the distances.
//
// GREEDY_FRAGILITY builds the order step by step: each step evaluates the county
// composite index (analysis/county/county_index.h) of the area with every
// remaining candidate removed on top of those already removed, and removes the
// one with the highest index, the earliest in the candidate list on ties.
// Evaluated plainly that is k x candidates full county indexes. Only the sampled
// O-D term of the index depends on the removed edges, so the area, its bridges,
// entry points, spectral terms, betweenness and the intact O-D distances are
// computed once, and a candidate changes the index only through the sampled
// trips whose shortest route (in the current state's shortest-path tree of their
// origin) crosses its link; for those, only the part of the tree below the link
// is searched again (analysis/progressive/greedy_fragility_steps.h). The
// composites are those of the plain loop, bit for bit.
//
// Both record the removed edge of every level and the removal sequence; their
// levels carry one value each (spread fields zero, run_values empty). Results do
// not depend on the thread count: the betweenness runs in its deterministic mode,
// and a greedy-fragility step makes its choice after all scores are known.
#pragma once

#include <vector>

#include "analysis/progressive/progressive_fragility.h"

namespace nubrix {

// GREEDY_BETWEENNESS (ProgressiveStrategy signature; the graph, hierarchy and
// shortcut index are not read).
//  1. k = min(candidates - 1, config.k_max); k + 1 default levels (k 0 each,
//     removed_edge kNoEdge), level 0 with `level0_value`.
//  2. Edge scores: config.precomputed_betweenness (edge scores of the subgraph in
//     its CSR order) or edge_betweenness of the subgraph with
//     base_config.betweenness_samples sources and base_config.seed, run in its
//     deterministic mode; an edge past the end of the scores scores 0.
//  3. Each candidate mapped into the subgraph takes the score of the last CSR
//     edge between its ends in that direction; unmappable ones are dropped. The
//     records are sorted by descending score, equal scores keeping candidate
//     order (stable sort).
//  4. An O-D sample of max(20, od_sample_count) pairs seeded with
//     base_config.seed; the first min(k, records) records R are removed, level
//     |R| is evaluated from scratch and levels |R| - 1 .. 1 by putting R[i] back.
//     Level i gets {k i, the score, removed_edge R[i - 1]}; removal_sequence = R.
//     Without records or sampled pairs the curve of step 1 is returned.
// Runs on the calling thread apart from the betweenness; cost one betweenness,
// one search per sampled source and the repairs.
ProgressiveFragilityResult greedy_betweenness_strategy(const ArrayGraph& graph, const ContractionResult& ch,
                                                      const ShortcutIndex& shortcut_index,
                                                      const ProgressiveFragilityConfig& config,
                                                      const std::vector<CandidateEdge>& candidates,
                                                      const SubgraphResult& subgraph, double level0_value);

// GREEDY_FRAGILITY (ProgressiveStrategy signature; the subgraph is not read: the
// county index extracts the boundary itself).
//  1. k = min(candidates - 1, config.k_max); k + 1 default levels, level 0 with
//     `level0_value`.
//  2. Step i = 1..k: every candidate whose directed pair was not removed yet
//     scores the composite_index of county_fragility_index with base_config,
//     blocked_edges = the removed list plus the candidate, and skip_spectral set
//     under FAST_APPROXIMATE (else as in base_config); removed ones score -1.
//     The first candidate with the largest score above -1 is removed: level i =
//     {k i, its score, removed_edge the candidate}, appended to
//     removal_sequence. When no score exceeds -1 the remaining levels stay
//     default and the sequence ends.
// Throws std::invalid_argument when the hierarchy or shortcut index does not
// belong to `graph`, before any work. Parallel over the sampled origins and the
// candidates' links (up to max_threads()).
ProgressiveFragilityResult greedy_fragility_strategy(const ArrayGraph& graph, const ContractionResult& ch,
                                                    const ShortcutIndex& shortcut_index,
                                                    const ProgressiveFragilityConfig& config,
                                                    const std::vector<CandidateEdge>& candidates,
                                                    const SubgraphResult& subgraph, double level0_value);

}  // namespace nubrix
