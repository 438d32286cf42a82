#include "analysis/progressive/greedy_strategies.h"

#include <algorithm>
#include <optional>

#include "analysis/progressive/greedy_fragility_steps.h"
#include "analysis/progressive/od_index.h"
#include "core/ch/hierarchy_inputs.h"
#include "core/interrupt.h"
#include "core/pair_key.h"
#include "core/progress.h"
#include "core/seeded_hash.h"

namespace nubrix {

namespace {

// Greedy betweenness samples at least this many O-D pairs.
constexpr uint32_t kMinBetweennessPairs = 20;

// k + 1 default levels, level 0 holding `level0_value`.
ProgressiveFragilityResult default_curve(const std::vector<CandidateEdge>& candidates,
                                         const ProgressiveFragilityConfig& config, double level0_value) {
    ProgressiveFragilityResult result;
    const uint32_t k =
        candidates.empty() ? 0 : std::min(static_cast<uint32_t>(candidates.size() - 1), config.k_max);
    result.k_max_used = k;
    result.curve.resize(static_cast<std::size_t>(k) + 1);
    result.curve[0].mean_composite = level0_value;
    return result;
}

struct RankedCandidate {
    CandidateEdge edge;  // input ids
    uint32_t local_source = 0;
    uint32_t local_target = 0;
    double score = 0.0;
};

// The candidates that map into the subgraph, by descending edge betweenness;
// equal scores keep candidate order.
std::vector<RankedCandidate> rank_by_betweenness(const std::vector<CandidateEdge>& candidates,
                                                 const SubgraphResult& subgraph,
                                                 const ProgressiveFragilityConfig& config) {
    const ArrayGraph& g = *subgraph.graph;
    BetweennessResult computed;
    const BetweennessResult* betweenness = config.precomputed_betweenness;
    if (betweenness == nullptr) {
        BetweennessConfig b;
        b.sample_sources = config.base_config.betweenness_samples;
        b.range_limit = 0.0;
        b.seed = config.base_config.seed;
        // Sums in list order: the removal order of near-equal edges follows
        // these last bits (the parallel mode is thread-count independent too,
        // but adds in blocks, so its last bits differ).
        b.deterministic = true;
        computed = edge_betweenness(g, b);
        betweenness = &computed;
    }
    const std::vector<double>& scores = betweenness->edge_scores;

    // Directed local pair -> score of its last CSR edge.
    SeededMap<uint64_t, double> table;
    const std::vector<uint32_t>& offsets = g.offsets();
    const std::vector<uint32_t>& targets = g.targets();
    table.reserve(targets.size());
    for (uint32_t u = 0; u < g.node_count(); ++u)
        for (uint32_t e = offsets[u]; e < offsets[u + 1]; ++e)
            table[pair_key(u, targets[e])] = e < scores.size() ? scores[e] : 0.0;

    std::vector<RankedCandidate> ranked;
    ranked.reserve(candidates.size());
    for (const CandidateEdge& c : candidates) {
        const auto lu = subgraph.original_to_new.find(c.first);
        const auto lv = subgraph.original_to_new.find(c.second);
        if (lu == subgraph.original_to_new.end() || lv == subgraph.original_to_new.end()) continue;
        const auto it = table.find(pair_key(lu->second, lv->second));
        if (it == table.end()) continue;
        ranked.push_back(RankedCandidate{c, lu->second, lv->second, it->second});
    }
    // Betweenness is finite (edge_betweenness guarantees it), so ">" is a strict
    // weak order; a caller's precomputed NaN is ranked last rather than breaking it.
    auto key = [](double s) { return s == s ? s : -INF; };
    std::stable_sort(ranked.begin(), ranked.end(),
                     [&](const RankedCandidate& x, const RankedCandidate& y) { return key(x.score) > key(y.score); });
    return ranked;
}

}  // namespace

ProgressiveFragilityResult greedy_betweenness_strategy(const ArrayGraph& /*graph*/, const ContractionResult& /*ch*/,
                                                      const ShortcutIndex& /*shortcut_index*/,
                                                      const ProgressiveFragilityConfig& config,
                                                      const std::vector<CandidateEdge>& candidates,
                                                      const SubgraphResult& subgraph, double level0_value) {
    ProgressiveFragilityResult result = default_curve(candidates, config, level0_value);
    const uint32_t k = result.k_max_used;
    if (k == 0 || !subgraph.graph || subgraph.graph->node_count() < 2) return result;

    const std::vector<RankedCandidate> ranked = rank_by_betweenness(candidates, subgraph, config);
    if (ranked.empty()) return result;
    const OdSampleIndex index =
        build_od_sample_index(*subgraph.graph, std::max(kMinBetweennessPairs, config.base_config.od_sample_count),
                              config.base_config.seed);
    if (index.sampled_pairs.empty()) return result;

    const auto depth = static_cast<uint32_t>(std::min<std::size_t>(k, ranked.size()));
    BlockedLinks blocked;
    for (uint32_t i = 0; i < depth; ++i) blocked.add(ranked[i].local_source, ranked[i].local_target);
    std::vector<std::vector<double>> current;
    std::vector<double> pair_buffer;
    std::vector<DistanceNode> heap;
    double value = evaluate_level_from_scratch(index, blocked, current, pair_buffer, heap);
    for (uint32_t level = depth; level >= 1; --level) {
        poll_interrupt();
        if (level < depth) {
            const RankedCandidate& back = ranked[level];
            value = reinsert_candidate(index, blocked, back.local_source, back.local_target, current, pair_buffer,
                                       heap);
        }
        KLevelResult& out = result.curve[level];
        out.k = level;
        out.mean_composite = value;
        out.removed_edge = ranked[level - 1].edge;
    }
    for (uint32_t i = 0; i < depth; ++i) result.removal_sequence.push_back(ranked[i].edge);
    return result;
}

ProgressiveFragilityResult greedy_fragility_strategy(const ArrayGraph& graph, const ContractionResult& ch,
                                                    const ShortcutIndex& shortcut_index,
                                                    const ProgressiveFragilityConfig& config,
                                                    const std::vector<CandidateEdge>& candidates,
                                                    const SubgraphResult& /*subgraph*/, double level0_value) {
    ProgressiveFragilityResult result = default_curve(candidates, config, level0_value);
    const uint32_t k = result.k_max_used;

    // The config of every evaluation, less its blocked edges; the area and what
    // does not depend on them are prepared once (this also checks the hierarchy).
    require_matching_hierarchy("greedy_fragility_strategy", ch, shortcut_index, graph);
    if (k == 0) return result;
    CountyFragilityConfig county = config.base_config;
    county.blocked_edges.clear();
    if (config.recompute_mode == RecomputeMode::FAST_APPROXIMATE) county.skip_spectral = true;
    // The composite does not read the area's betweenness (county_fragility_terms),
    // so the one index computed here draws a single source rather than the
    // configured sample, which with every node a source would cost a search per
    // node for nothing.
    county.betweenness_samples = 1;
    const CountyArea area = prepare_county_area(graph, ch, shortcut_index, county);
    CountyFragilityResult intact = county_fragility_on_area(area, county);
    // An empty area's index is the zero result whatever is removed.
    const double empty_area_score = intact.composite_index;
    std::optional<GreedyFragilitySteps> steps;
    if (area.usable()) steps.emplace(area, std::move(intact), county.weights);

    // Each candidate's link in area ids; a candidate outside the area closes nothing.
    constexpr uint64_t kNoLink = ~uint64_t{0};
    std::vector<uint64_t> link_of(candidates.size(), kNoLink);
    if (steps)
        for (std::size_t j = 0; j < candidates.size(); ++j) {
            const uint32_t a = steps->area_id(candidates[j].first);
            const uint32_t b = steps->area_id(candidates[j].second);
            if (a != INVALID_NODE && b != INVALID_NODE) link_of[j] = undirected_pair_key(a, b);
        }

    SeededSet<uint64_t> removed;  // directed input-graph pairs
    std::vector<uint64_t> asked;
    const ProgressWork progress(k);
    for (uint32_t step = 1; step <= k; ++step) {
        poll_interrupt();
        progress.advance();
        // One score per distinct link of the remaining candidates: candidates on
        // one link close the same edges.
        asked.clear();
        for (std::size_t j = 0; j < candidates.size(); ++j)
            if (removed.count(pair_key(candidates[j].first, candidates[j].second)) == 0) asked.push_back(link_of[j]);
        std::sort(asked.begin(), asked.end());
        asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
        const std::vector<double> link_scores =
            steps ? steps->scores(asked) : std::vector<double>(asked.size(), empty_area_score);

        std::size_t best = candidates.size();
        double best_score = -1.0;
        for (std::size_t j = 0; j < candidates.size(); ++j) {
            if (removed.count(pair_key(candidates[j].first, candidates[j].second)) != 0) continue;
            const auto at = std::lower_bound(asked.begin(), asked.end(), link_of[j]) - asked.begin();
            const double s = link_scores[static_cast<std::size_t>(at)];
            if (s > best_score) {
                best_score = s;
                best = j;
            }
        }
        if (best == candidates.size()) break;

        const CandidateEdge& chosen = candidates[best];
        removed.insert(pair_key(chosen.first, chosen.second));
        if (link_of[best] != kNoLink) steps->close_link(pair_key_first(link_of[best]), pair_key_second(link_of[best]));
        result.removal_sequence.push_back(chosen);
        KLevelResult& level = result.curve[step];
        level.k = step;
        level.mean_composite = best_score;
        level.removed_edge = chosen;
    }
    return result;
}

}  // namespace nubrix
