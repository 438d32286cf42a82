/*
 * Computes a weighted fragility index for the part of a graph inside a boundary, in two stages.
 * Preparation turns the graph, or a ready context, into an area with its id maps, bridges, entry
 * points and the measures that depend on the graph alone. Evaluation only reads that area and adds
 * what the config decides: betweenness, the Kirchhoff index, and sampled pairs measured with and
 * without blocked edges. Blocked pairs are translated from input ids to area ids on the way in,
 * and sampled pairs back to input ids on the way out. The terms are computed last, from the filled
 * result.
 */
#include "analysis/county/county_index.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "analysis/county/analysis_context.h"
#include "analysis/network_measures/spectral.h"
#include "analysis/route_fragility/route_fragility.h"
#include "core/ch/ch_query.h"
#include "core/ch/hierarchy_inputs.h"
#include "core/memory_budget.h"
#include "core/node_check.h"
#include "core/parallel.h"
#include "core/percentiles.h"
#include "core/random.h"

namespace nubrix {

namespace {

// Areas up to this many nodes rate entry-point pairs by route fragility; larger
// ones only ask the hierarchy whether a few pairs are connected at all.
constexpr uint32_t kRouteFragilityMaxNodes = 5000;
// The two budgets count different things: the first, reachable results kept; the second, distances
// asked, whether or not a path exists. Six entry points make 15 pairs, so both budgets cut that
// list short.
constexpr uint64_t kRoutePairBudget = 10;
constexpr uint64_t kDistancePairBudget = 5;
constexpr std::size_t kDistanceCandidates = 10;
// The shuffle of the large-area pairs is fixed, not the config's seed: the
// accessibility of an area must not change with the seed of its O-D sample.
constexpr uint64_t kEntryShuffleSeed = 42;
constexpr uint32_t kKirchhoffProbes = 30;
// At most this many distinct origins are searched on the calling thread.
constexpr std::size_t kForkAboveSources = 4;

// A result's largest ratio, the first one holding it; NaN when it has no entry.
double largest_ratio(const FragilityResult& result) {
    const EdgeFragility* worst = result.bottleneck();
    return worst == nullptr ? std::nan("") : worst->fragility_ratio;
}

// The largest ratio of every sampled pair that has a finite one, ascending.
std::vector<double> finite_pair_ratios(const std::vector<FragilityResult>& sampled) {
    std::vector<double> ratios;
    for (const FragilityResult& r : sampled) {
        // The negated comparison also drops a NaN distance. An empty edge list marks the default
        // slot of a pair that was unreachable from the start.
        if (!(r.primary_distance < INF) || r.edge_fragilities.empty()) continue;
        const double ratio = largest_ratio(r);
        // One infinite ratio would make the mean infinite, so only finite ones go on to the
        // percentiles and the fragility term.
        if (std::isfinite(ratio)) ratios.push_back(ratio);
    }
    // The percentiles need sorted input, and county_fragility_terms sums in this same order.
    std::sort(ratios.begin(), ratios.end());
    return ratios;
}

// With 500 nodes, sample counts of 0, 500 and 900 give true and 499 gives false. The test decides
// both whether a betweenness is cached and whether the cached one may be reused, so the two places
// must share it.
bool uses_every_source(uint32_t betweenness_samples, uint32_t node_count) {
    return !(betweenness_samples > 0 && betweenness_samples < node_count);
}

// Preparation and evaluation both take their settings from here, so a cached betweenness and a
// freshly computed one are made in the same way.
BetweennessConfig betweenness_config(const CountyFragilityConfig& config) {
    BetweennessConfig b;
    b.sample_sources = config.betweenness_samples;
    b.range_limit = 0.0;
    b.seed = config.seed;
    b.deterministic = false;
    return b;
}

// Route fragility of entry-point pairs in lexicographic order, keeping the
// reachable ones until `budget` are kept. The pairs still needed are rated
// together by batch_fragility (one pass over the graph's in-edges for all of
// them, pairs spread over the threads), which gives each pair exactly what
// route_fragility gives it; a batch only ever holds as many pairs as results
// are missing, so no pair beyond the sequential walk's last is rated.
double route_accessibility(const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                           const std::vector<EntryPoint>& entries, uint64_t budget,
                           std::vector<FragilityResult>& kept) {
    const std::size_t count = entries.size();
    // The next pair to try is (j, k) with j < k. Both persist across batches, so a later batch
    // continues where the last one stopped.
    std::size_t j = 0;
    std::size_t k = 1;
    std::vector<std::pair<uint32_t, uint32_t>> batch;
    // Unreachable pairs are dropped after rating, which leaves places to fill: if 7 of 10 pairs
    // are kept, the next round asks for 3 more. The loop ends when the budget is met or the pairs
    // run out.
    while (kept.size() < budget && j + 1 < count) {
        batch.clear();
        while (batch.size() < budget - kept.size() && j + 1 < count) {
            batch.emplace_back(entries[j].original_id, entries[k].original_id);
            // With 4 entries, (0,3) is followed by (1,2). After (2,3), j becomes 3 and k becomes
            // 4, and the test j + 1 < count stops both loops before k is used as an index.
            if (++k == count) k = ++j + 1;
        }
        for (FragilityResult& r : batch_fragility(ch, shortcut_index, graph, batch))
            if (r.valid()) kept.push_back(std::move(r));
    }
    double sum = 0.0;
    uint64_t finite = 0;
    for (const FragilityResult& r : kept) {
        const double ratio = largest_ratio(r);
        // A result without a finite ratio stays in the kept list and uses up budget, but does not
        // enter the mean.
        if (!std::isfinite(ratio)) continue;
        sum += ratio;
        ++finite;
    }
    // Finite ratios of 1.0 and 3.0 have the mean 2.0 and give 1/3; larger inflation pushes the
    // value towards 0.
    return finite == 0 ? 0.0 : 1.0 / (1.0 + sum / static_cast<double>(finite));
}

// Returns the share of the tried pairs that are connected, so 4 finite distances out of 5 give
// 0.8. The distances come from the hierarchy of the whole input graph, so a connecting path may
// run outside the area.
double distance_accessibility(const ContractionResult& ch, const std::vector<EntryPoint>& entries, uint64_t budget) {
    std::vector<uint32_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0u);
    Rng rng(kEntryShuffleSeed);
    const std::vector<uint32_t> positions = shuffled_prefix(order, kDistanceCandidates, rng);
    const DerivedCache::Lease<CHQuery> query = borrow_query(ch);
    uint64_t tried = 0;
    uint64_t connected = 0;
    // Pairs run in lexicographic order over the shuffled positions, not over the entry list. With
    // six or more candidates, a budget of 5 is spent on (0,1) to (0,5); with four candidates the
    // pairs are (0,1), (0,2), (0,3), (1,2) and (1,3).
    for (std::size_t j = 0; j < positions.size() && tried < budget; ++j) {
        for (std::size_t l = j + 1; l < positions.size() && tried < budget; ++l) {
            const double d = query->distance(entries[positions[j]].original_id, entries[positions[l]].original_id);
            ++tried;
            if (d < INF) ++connected;
        }
    }
    return tried == 0 ? 0.0 : static_cast<double>(connected) / static_cast<double>(tried);
}

// The area graph of a usable context, with its maps, bridges and entry points.
void adopt_context(const AnalysisContext& context, CountyArea& area) {
    // The graph is shared by pointer and the lists are copied, so the context stays unchanged for
    // other indexes that read it.
    area.graph = context.working_graph;
    area.to_original = context.working_to_original;
    area.bridges = context.bridges;
    area.entries.entry_points = context.entry_points;
    area.entries.entry_accessibility = context.entry_points.size() >= 2 ? 0.5 : 0.0;
    // Working nodes without an input node cannot be named by a blocked pair.
    area.from_original.reserve(area.to_original.size());
    for (uint32_t i = 0; i < area.to_original.size(); ++i)
        if (area.to_original[i] != INVALID_NODE) area.from_original.emplace_back(area.to_original[i], i);
    // Nothing here ensures that working ids ascend with input ids, and area_id_of needs sorted
    // pairs for its binary search.
    std::sort(area.from_original.begin(), area.from_original.end());
}

// False for an empty area.
bool adopt_extracted_area(const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                          const Polygon& boundary, CountyArea& area) {
    SubgraphResult subgraph = extract_subgraph(graph, boundary);
    if (!subgraph.graph || subgraph.graph->node_count() == 0) return false;
    area.bridges = find_bridges(*subgraph.graph);
    // Reads the subgraph's node map, so it has to run before that map is moved into the area
    // below.
    area.entries = county_entry_points(graph, ch, shortcut_index, subgraph);
    area.graph = subgraph.graph;
    area.to_original = std::move(subgraph.new_to_original);
    // Subgraph ids ascend with input ids, so the pairs come out sorted.
    area.from_original.reserve(area.to_original.size());
    for (uint32_t i = 0; i < area.to_original.size(); ++i) area.from_original.emplace_back(area.to_original[i], i);
    return true;
}

// Area id of an input id, INVALID_NODE outside the area.
uint32_t area_id_of(const CountyArea& area, uint32_t original) {
    // Pairing the id with 0 gives the smallest possible key for it, so the search lands on its
    // entry if there is one. With (5,0) and (9,1) stored, id 7 lands on (9,1), whose first member
    // differs, and the answer is INVALID_NODE.
    const auto it = std::lower_bound(area.from_original.begin(), area.from_original.end(),
                                     std::make_pair(original, uint32_t{0}));
    return it != area.from_original.end() && it->first == original ? it->second : INVALID_NODE;
}

// Sampled O-D pairs, in draw order, into result.sampled_fragilities.
//
// Each distinct origin is searched once in the intact area and once with the
// blocked pairs closed (skipped when no blocked pair lies in the area: the
// distances are then the intact ones), and every pair of that origin reads both
// trees. Origins are independent, so they are searched in parallel, each
// writing only the slots of its own pairs.
void sample_pairs(const CountyArea& area, const AdjacencyGraph& adjacency, const CountyFragilityConfig& config,
                  CountyFragilityResult& result) {
    // Callers make sure that n is at least 2, so pairs with distinct ends exist to be drawn.
    const uint32_t n = adjacency.node_count;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    pairs.reserve(config.od_sample_count);
    Rng rng(config.seed);
    for (uint32_t k = 0; k < config.od_sample_count; ++k) {
        // Each round takes two numbers from the engine, u before v, even when the pair is then
        // dropped. Changing this order would change the sample that a seed yields. The list can
        // end up shorter than od_sample_count.
        const auto u = static_cast<uint32_t>(bounded(rng, n));
        const auto v = static_cast<uint32_t>(bounded(rng, n));
        if (u != v) pairs.emplace_back(u, v);
    }

    BlockedPairs blocked;
    for (const auto& [a, b] : config.blocked_edges) {
        const uint32_t la = area_id_of(area, a);
        const uint32_t lb = area_id_of(area, b);
        // Both ends must lie in the area, since an edge with an end outside is not part of the
        // area graph. In a contracted area, a pair whose end was contracted away is ignored as
        // well.
        if (la != INVALID_NODE && lb != INVALID_NODE) blocked.insert(undirected_pair_key(la, lb));
    }

    // Pair indices grouped by origin, origins ascending.
    std::vector<uint32_t> by_origin(pairs.size());
    std::iota(by_origin.begin(), by_origin.end(), 0u);
    // Three draws with origins 7, 2, 7 give by_origin 1, 0, 2 and group_start 0, 1, 3: origin 2
    // owns position 0 and origin 7 owns positions 1 and 2. The stable sort keeps draw order within
    // an origin.
    std::stable_sort(by_origin.begin(), by_origin.end(),
                     [&](uint32_t x, uint32_t y) { return pairs[x].first < pairs[y].first; });
    std::vector<std::size_t> group_start;
    for (std::size_t i = 0; i < by_origin.size(); ++i)
        if (i == 0 || pairs[by_origin[i]].first != pairs[by_origin[i - 1]].first) group_start.push_back(i);
    // The closing bound lets group g end at group_start[g + 1]. Without any pair it is the only
    // entry, so groups is 0 and the search loop does not run.
    group_start.push_back(by_origin.size());

    // Both lists are indexed by draw rather than by grouped position, so the results are in draw
    // order whichever thread wrote them.
    std::vector<double> intact(pairs.size(), NOT_REACHED);
    std::vector<double> without(pairs.size(), NOT_REACHED);
    const BlockedPairs nothing;
    const auto groups = static_cast<int64_t>(group_start.size() - 1);
    // An origin costs one or two searches of the area; the origins share a team
    // only when they add up to enough work (core/parallel.h).
    const double origin_work = (blocked.empty() ? 1.0 : 2.0) * (static_cast<double>(n) + static_cast<double>(area.graph->edge_count()));
    const int threads = static_cast<std::size_t>(groups) > kForkAboveSources
                            ? threads_for_work(static_cast<uint64_t>(groups), origin_work * static_cast<double>(groups),
                                               kSearchWorkFork)
                            : 1;
    // An exception must not leave an OpenMP parallel region. Errors raised in a group are held
    // here and thrown again by rethrow once the threads have joined.
    ParallelErrors errors;
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        // Declared inside the region, so each thread has its own buffers and reuses them for its
        // next origin. The search lambda must therefore reset both before every run.
        std::vector<double> dist;
        std::vector<DistanceNode> heap;
        auto search = [&](uint32_t source, const BlockedPairs& closed) {
            dist.assign(n, NOT_REACHED);
            dist[source] = 0.0;
            heap.clear();
            heap.emplace_back(0.0, source);
            propagate_blocked(adjacency, closed, dist, heap);
        };
#pragma omp for schedule(dynamic, 1)
        for (int64_t g = 0; g < groups; ++g) {
            errors.run([&] {
                const std::size_t begin = group_start[static_cast<std::size_t>(g)];
                const std::size_t end = group_start[static_cast<std::size_t>(g) + 1];
                const uint32_t source = pairs[by_origin[begin]].first;
                search(source, nothing);
                // The next search overwrites dist, so the intact distances have to be copied out
                // before the blocked search starts.
                for (std::size_t i = begin; i < end; ++i) intact[by_origin[i]] = dist[pairs[by_origin[i]].second];
                if (!blocked.empty()) search(source, blocked);
                for (std::size_t i = begin; i < end; ++i) without[by_origin[i]] = dist[pairs[by_origin[i]].second];
            });
        }
    }
    errors.rethrow();

    result.sampled_fragilities.assign(pairs.size(), FragilityResult{});
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        const double d = intact[p];
        // A destination already unreachable in the intact area keeps the default slot, which
        // finite_pair_ratios later skips; there is no base distance to form a ratio with.
        if (d >= NOT_REACHED) continue;
        // The searches mark unreached nodes with NOT_REACHED, while results use INF, so the marker
        // is translated here.
        const double e = without[p] >= NOT_REACHED ? INF : without[p];
        const uint32_t from = area.to_original[pairs[p].first];
        const uint32_t to = area.to_original[pairs[p].second];
        FragilityResult& slot = result.sampled_fragilities[p];
        slot.primary_distance = d;
        slot.primary_path = {from, to};
        // The single entry names the two ends of the pair, not an edge of the graph, and its
        // distance is the one with all blocked pairs closed together.
        slot.edge_fragilities.push_back(EdgeFragility{from, to, e, fragility_ratio_of(e, d)});
    }
}

// Relies on its callers to have matched the hierarchy with the graph. A context that is not valid
// falls back to extraction from config.boundary, and an empty area comes back with nothing but the
// fingerprint set.
CountyArea prepare_area(const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                        const CountyFragilityConfig& config, const AnalysisContext* context) {
    if (context != nullptr) require_context_for("county_fragility_with_context", graph, *context);
    CountyArea area;
    area.graph_fingerprint = graph.fingerprint();
    if (context != nullptr && context->valid()) {
        adopt_context(*context, area);
    } else if (!adopt_extracted_area(graph, ch, shortcut_index, config.boundary, area)) {
        return area;
    }
    const ArrayGraph& g = *area.graph;
    // Left out when no pair can be drawn. An evaluation that asks for draws on such an area builds
    // its own lists.
    if (config.od_sample_count > 0 && g.node_count() >= 2) area.adjacency = AdjacencyGraph(g);
    if (!config.skip_spectral) {
        area.algebraic_connectivity = algebraic_connectivity(g);
        area.has_algebraic_connectivity = true;
    }
    if (uses_every_source(config.betweenness_samples, g.node_count())) {
        area.full_betweenness = edge_betweenness(g, betweenness_config(config));
        area.has_full_betweenness = true;
    }
    return area;
}

}  // namespace

std::vector<EntryPoint> find_entry_points(const ArrayGraph& graph, const std::vector<uint32_t>& area_to_original,
                                          const std::unordered_map<uint32_t, uint32_t>& original_to_area) {
    std::vector<EntryPoint> entries;
    const std::vector<uint32_t>& offsets = graph.offsets();
    const std::vector<uint32_t>& targets = graph.targets();
    for (uint32_t i = 0; i < area_to_original.size(); ++i) {
        const uint32_t b = area_to_original[i];
        if (b == INVALID_NODE) continue;
        std::vector<uint32_t> outside;
        // The out-edges of b sit between two neighbouring offsets: offsets 4 and 7 mean edges 4, 5
        // and 6. A node with equal offsets has none and cannot become an entry point.
        for (uint32_t e = offsets[b]; e < offsets[b + 1]; ++e)
            if (original_to_area.count(targets[e]) == 0) outside.push_back(targets[e]);
        if (!outside.empty()) entries.push_back(EntryPoint{b, i, std::move(outside)});
    }
    return entries;
}

EntryAccessibility county_entry_points(const ArrayGraph& graph, const ContractionResult& ch,
                                       const ShortcutIndex& shortcut_index, const SubgraphResult& subgraph) {
    require_matching_hierarchy("county_entry_points", ch, shortcut_index, graph);
    EntryAccessibility out;
    if (!subgraph.graph || subgraph.graph->node_count() == 0) return out;
    out.entry_points = find_entry_points(graph, subgraph.new_to_original, subgraph.original_to_new);
    const uint64_t count = out.entry_points.size();
    if (count < 2) return out;
    // The product is formed in 64 bits. Five entry points give 10 pairs and three give 3, in which
    // case the pair count and not the budget is the limit.
    const uint64_t pairs = count * (count - 1) / 2;
    if (subgraph.graph->node_count() <= kRouteFragilityMaxNodes) {
        out.entry_accessibility = route_accessibility(graph, ch, shortcut_index, out.entry_points,
                                                      std::min(pairs, kRoutePairBudget), out.entry_pair_fragilities);
    } else {
        out.entry_accessibility = distance_accessibility(ch, out.entry_points, std::min(pairs, kDistancePairBudget));
    }
    return out;
}

uint64_t county_bytes_per_draw() {
    // A draw's result slot also owns a two-node path and one edge fragility.
    return sizeof(std::pair<uint32_t, uint32_t>) + sizeof(uint32_t) + 2 * sizeof(double) + sizeof(FragilityResult) +
           2 * sizeof(uint32_t) + sizeof(EdgeFragility);
}

void require_valid_county_config(const char* operation, const char* prefix, const ArrayGraph& graph,
                                 const CountyFragilityConfig& config) {
    const std::string od_field = std::string(prefix) + "od_sample_count";
    require_count_fits(operation, od_field.c_str(), config.od_sample_count, config.od_sample_count,
                       county_bytes_per_draw(), "one result slot per draw");
    const std::string blocked_field = std::string(prefix) + "blocked_edges";
    require_node_pairs(operation, blocked_field.c_str(), config.blocked_edges, graph.node_count());
}

// The config itself is not checked here; county_fragility_index calls require_valid_county_config
// before its own preparation, and a caller that prepares directly has to do the same.
CountyArea prepare_county_area(const ArrayGraph& graph, const ContractionResult& ch,
                               const ShortcutIndex& shortcut_index, const CountyFragilityConfig& config,
                               const AnalysisContext* context) {
    require_matching_hierarchy("prepare_county_area", ch, shortcut_index, graph);
    return prepare_area(graph, ch, shortcut_index, config, context);
}

CountyFragilityResult county_fragility_on_area(const CountyArea& area, const CountyFragilityConfig& config) {
    CountyFragilityResult result;
    // Set before the early return, so that the zero result of an empty area also records its
    // graph.
    result.graph_fingerprint = area.graph_fingerprint;
    if (!area.usable()) return result;
    const ArrayGraph& g = *area.graph;
    const uint32_t n = g.node_count();

    result.bridges = area.bridges;
    result.subgraph_nodes = n;
    result.subgraph_edges = static_cast<uint32_t>(g.edge_count());
    // The cache counts only if this config wants every source too. An area prepared with 0 samples
    // and evaluated with 50 gets a new betweenness from 50 sources, provided it has more than 50
    // nodes.
    if (area.has_full_betweenness && uses_every_source(config.betweenness_samples, n))
        result.betweenness = area.full_betweenness;
    else
        result.betweenness = edge_betweenness(g, betweenness_config(config));
    if (!config.skip_spectral) {
        result.algebraic_connectivity =
            area.has_algebraic_connectivity ? area.algebraic_connectivity : algebraic_connectivity(g);
        // The probes depend on the seed, so this value is computed on every evaluation, unlike the
        // connectivity above, which may come from the area.
        result.kirchhoff_index_value = kirchhoff_index(g, KirchhoffConfig{kKirchhoffProbes, config.seed});
    }
    result.entry_points = area.entries.entry_points;
    result.entry_pair_fragilities = area.entries.entry_pair_fragilities;
    result.entry_accessibility = area.entries.entry_accessibility;
    result.entry_point_count = static_cast<uint32_t>(result.entry_points.size());

    if (config.od_sample_count > 0 && n >= 2) {
        if (area.adjacency.node_count == n) {
            sample_pairs(area, area.adjacency, config, result);
        } else {
            // Built for this call alone instead of being stored in the area, which is const and
            // may be read by other threads at the same time.
            const AdjacencyGraph adjacency(g);
            sample_pairs(area, adjacency, config, result);
        }
    }

    const std::vector<double> ratios = finite_pair_ratios(result.sampled_fragilities);
    result.fragility_p25 = sorted_percentile(ratios, 25);
    result.fragility_p50 = sorted_percentile(ratios, 50);
    result.fragility_p75 = sorted_percentile(ratios, 75);
    result.fragility_p90 = sorted_percentile(ratios, 90);
    result.fragility_p99 = sorted_percentile(ratios, 99);
    // Has to follow every assignment above that the terms read: connectivity, bridges, edge count,
    // entry accessibility and the sampled pairs.
    result.composite_index = county_composite(config.weights, county_fragility_terms(result));
    return result;
}

CountyFragilityResult county_fragility_index(const ArrayGraph& graph, const ContractionResult& ch,
                                             const ShortcutIndex& shortcut_index,
                                             const CountyFragilityConfig& config, const AnalysisContext* context) {
    require_matching_hierarchy("county_fragility_index", ch, shortcut_index, graph);
    require_valid_county_config("county_fragility_index", "", graph, config);
    return county_fragility_on_area(prepare_area(graph, ch, shortcut_index, config, context), config);
}

CountyFragilityTerms county_fragility_terms(const CountyFragilityResult& result) {
    CountyFragilityTerms terms;
    // A connectivity of 0.25 gives 0.8. At 0 the default of 1.0 stays, which is the case for a
    // disconnected area and also when the spectral step was skipped.
    if (result.algebraic_connectivity > 0.0) terms.connectivity = 1.0 / (1.0 + result.algebraic_connectivity);
    // Integer division rounds down, so 7 edges count as 3, and the lower bound of 1 avoids
    // dividing by zero with 0 or 1 edge. Three bridges among 40 edges give 3 / 20 = 0.15.
    const uint32_t half_edges = std::max<uint32_t>(1, result.subgraph_edges / 2);
    terms.bridge = static_cast<double>(result.bridges.bridges.size()) / static_cast<double>(half_edges);
    terms.accessibility = 1.0 - result.entry_accessibility;
    const std::vector<double> ratios = finite_pair_ratios(result.sampled_fragilities);
    if (ratios.empty()) {
        // The same value that a mean ratio of 1.0 would give.
        terms.fragility = 1.0 - 0.5;
    } else {
        double sum = 0.0;
        // Floating-point sums depend on their order, so the ascending order is part of the result.
        // A mean of 3.0 ends in a term of 0.75.
        for (double r : ratios) sum += r;
        const double mean = sum / static_cast<double>(ratios.size());
        terms.fragility = 1.0 - 1.0 / (1.0 + mean);
    }
    return terms;
}

double county_composite(const CountyFragilityWeights& weights, const CountyFragilityTerms& terms) {
    // The parentheses fix the order of the additions; regrouping them could change the last bits.
    // Default weights with default terms give 0.25 + 0 + 0.25 + 0.1 = 0.6.
    return ((weights.connectivity_weight * terms.connectivity + weights.bridge_weight * terms.bridge) +
            weights.accessibility_weight * terms.accessibility) +
           weights.fragility_weight * terms.fragility;
}

}  // namespace nubrix
