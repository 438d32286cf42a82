/*
 * Turns class names into one-byte ranks by edge position, then wraps those ranks in a predicate
 * that compares them with a cutoff.
 */
#include "core/edge_categories.h"

#include <memory>

namespace nubrix {

// Labels must already be in CSR edge order, since output i comes from label i; a lookup miss keeps
// the pre-filled default.
EdgeCategoryLabels EdgeCategoryLabels::from_strings(const std::vector<std::string>& labels,
                                                    const RankMap& rank_map, uint8_t default_rank) {
    EdgeCategoryLabels out;
    out.categories.assign(labels.size(), default_rank);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto it = rank_map.find(labels[i]);
        if (it != rank_map.end()) out.categories[i] = it->second;
    }
    return out;
}

// Links share their parent's rank, so a cutoff of 2 passes primary_link too.
RankMap osm_road_ranks() {
    return RankMap{
        {"motorway", 0},  {"motorway_link", 0},  {"trunk", 1},          {"trunk_link", 1},
        {"primary", 2},   {"primary_link", 2},   {"secondary", 3},      {"secondary_link", 3},
        {"tertiary", 4},  {"tertiary_link", 4},  {"residential", 5},    {"unclassified", 5},
        {"service", 6},   {"living_street", 6},
    };
}

// Empty labels filter nothing; the size test must run before the indexing.
EdgeFilter make_category_filter(const EdgeCategoryLabels& labels, uint8_t max_category) {
    auto ranks = std::make_shared<const std::vector<uint8_t>>(labels.categories);
    return EdgeFilter([ranks = std::move(ranks), max_category](uint32_t edge) {
        return edge >= ranks->size() || (*ranks)[edge] <= max_category;
    });
}

}  // namespace nubrix
