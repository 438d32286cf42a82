#include "analysis/route_fragility/filtered_fragility.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/ch/hierarchy_inputs.h"
#include "core/bridges.h"
#include "core/ch/ch_query.h"
#include "core/guided_search.h"
#include "core/incoming_edges.h"
#include "core/interrupt.h"

namespace nubrix {

namespace {

// The ranks in ascending order, kept with the hierarchy: the threshold of any
// percentile is then one read.
struct SortedRanks {
    std::vector<uint32_t> ranks;
};

// The rank at position floor(n * percentile) of the ascending ranks, the position
// kept inside the array (a negative or NaN percentile takes the smallest rank).
uint32_t rank_threshold(const ContractionResult& ch, double percentile) {
    const std::vector<uint32_t>& sorted = ch.derived
                                              .get<SortedRanks>([&ch] {
                                                  SortedRanks s{ch.rank};
                                                  std::sort(s.ranks.begin(), s.ranks.end());
                                                  return s;
                                              })
                                              .ranks;
    const std::size_t n = sorted.size();
    const double position = static_cast<double>(n) * percentile;
    std::size_t j = 0;
    if (position >= static_cast<double>(n))
        j = n - 1;
    else if (position > 0.0)
        j = static_cast<std::size_t>(position);
    return sorted[j];
}

}  // namespace

FilteredFragilityResult filtered_route_fragility(const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                                                 const ArrayGraph& graph, const LandmarkData& landmarks,
                                                 uint32_t source, uint32_t target, FilterConfig config) {
    require_matching_hierarchy("filtered_route_fragility", ch, shortcut_index, graph);
    require_matching_landmarks("filtered_route_fragility", landmarks, graph);
    require_node("filtered_route_fragility", "source", source, ch.num_nodes);
    require_node("filtered_route_fragility", "target", target, ch.num_nodes);

    FilteredFragilityResult result;
    result.graph_fingerprint = graph.fingerprint();
    RouteResult route = borrow_query(ch)->route(source, target);
    if (!(route.distance < INF) || route.path.size() < 2) return result;
    result.primary_distance = route.distance;
    result.primary_path = std::move(route.path);

    // Sorted (smaller id, larger id), so a route edge of either direction is found
    // by one binary search.
    const std::vector<std::pair<uint32_t, uint32_t>>& bridges = bridges_of(graph).bridges;
    const uint32_t threshold = config.use_ch_level_filter ? rank_threshold(ch, config.ch_level_percentile) : 0;

    // The landmark screen depends on the trip only, so it settles every edge that
    // reaches it or none.
    bool trip_screened = false;
    if (config.use_alt_filter && !landmarks.from_landmark.empty()) {
        const double bound = landmarks.lower_bound(source, target);
        trip_screened = bound > 0.0 && config.skip_ratio_threshold > result.primary_distance / bound;
    }

    // The edges left to verify are measured as route_fragility measures them
    // (same search, same answers); the distances to the target are computed only
    // when one is left.
    const IncomingEdges* incoming = nullptr;
    std::optional<DerivedCache::Lease<GuidedSearchWorkspace>> ws;
    const std::size_t k = result.primary_path.size() - 1;
    result.edge_fragilities.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
        poll_interrupt();
        EdgeFragility entry;
        entry.source = result.primary_path[i];
        entry.target = result.primary_path[i + 1];
        const std::pair<uint32_t, uint32_t> undirected{std::min(entry.source, entry.target),
                                                       std::max(entry.source, entry.target)};
        if (std::binary_search(bridges.begin(), bridges.end(), undirected)) {
            entry.replacement_distance = INF;
            entry.fragility_ratio = INF;
            ++result.edges_screened;
        } else if ((config.use_ch_level_filter && ch.rank[entry.source] >= threshold &&
                    ch.rank[entry.target] >= threshold) ||
                   trip_screened) {
            entry.replacement_distance = result.primary_distance;
            entry.fragility_ratio = 1.0;
            ++result.edges_screened;
        } else {
            if (incoming == nullptr) {
                incoming = &incoming_edges_of(graph);
                ws.emplace(graph.derived().borrow<GuidedSearchWorkspace>());
                (*ws)->to_target.compute(*incoming, target, kReplacementSearchRadius * result.primary_distance,
                                         (*ws)->heap);
            }
            BlockedEdges& blocked = (*ws)->blocked;
            blocked.clear(graph.edge_count());
            blocked.block_pair(graph, entry.source, entry.target);
            entry.replacement_distance =
                (*ws)->search.distance_without(graph, *incoming, (*ws)->to_target, source, blocked);
            entry.fragility_ratio = fragility_ratio_of(entry.replacement_distance, result.primary_distance);
            ++result.edges_computed;
        }
        result.edge_fragilities.push_back(entry);
    }
    return result;
}

}  // namespace nubrix
