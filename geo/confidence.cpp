#include "geo/confidence.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/edge_categories.h"
#include "core/graph_fingerprint.h"
#include "core/length_check.h"

namespace nubrix {

namespace {

// The well-surveyed roads: OSM highway classes of rank 3 or better (motorway,
// trunk, primary, secondary and their links).
bool is_major_road(const RankMap& ranks, const std::string& highway) {
    const auto it = ranks.find(highway);
    return it != ranks.end() && it->second <= 3;
}

}  // namespace

EdgeConfidence estimate_osm_confidence(const ArrayGraph& graph, const EdgeMetadata& metadata) {
    const std::size_t m = graph.edge_count();
    require_length("estimate_osm_confidence", "metadata", metadata.edge_count(), m, "edge", false);
    require_built_from("estimate_osm_confidence", "metadata", metadata.graph_fingerprint, graph, FingerprintOf::edges);
    const std::size_t keys = metadata.keys.size();
    const std::size_t highway = metadata.key_index("highway");
    // The keys that add to the score, with what each adds.
    const std::pair<std::size_t, double> extras[] = {{metadata.key_index("name"), 0.2},
                                                     {metadata.key_index("surface"), 0.15},
                                                     {metadata.key_index("lanes"), 0.1},
                                                     {metadata.key_index("maxspeed"), 0.1}};
    const RankMap ranks = osm_road_ranks();

    // A score depends on an edge's tags alone: one per distinct combination of
    // tags (the metadata's rows), then one lookup per edge. Index 0 of every
    // value list is the empty value, so a tag is present when its index is not 0.
    const std::size_t row_count = keys == 0 ? 0 : metadata.rows.size() / keys;
    std::vector<double> row_score(row_count);
    for (std::size_t r = 0; r < row_count; ++r) {
        const uint32_t* row = metadata.rows.data() + r * keys;
        double x = (highway != EdgeMetadata::npos && row[highway] != 0 &&
                    is_major_road(ranks, metadata.values[highway][row[highway]]))
                       ? 0.45
                       : 0.2;
        for (const auto& [k, gain] : extras)
            if (k != EdgeMetadata::npos && row[k] != 0) x += gain;
        row_score[r] = x > 1.0 ? 1.0 : (x < 0.0 ? 0.0 : x);
    }

    EdgeConfidence result;
    result.scores.resize(m);
    // A row past the table (metadata without keys) has no tags at all.
    for (std::size_t e = 0; e < m; ++e) {
        const std::size_t row = metadata.edge_row[e];
        result.scores[e] = row < row_count ? row_score[row] : 0.2;
    }
    return result;
}

EdgeConfidence confidence_from_array(std::vector<double> values) {
    EdgeConfidence result;
    result.scores = std::move(values);
    return result;
}

}  // namespace nubrix
