#include "core/subgraph.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace nubrix {

SubgraphResult extract_subgraph(const ArrayGraph& graph, const Polygon& boundary) {
    const uint32_t n = graph.node_count();
    const std::vector<Coord>& coords = graph.coords();
    const std::vector<uint32_t>& offsets = graph.offsets();
    const std::vector<uint32_t>& targets = graph.targets();
    const std::vector<double>& weights = graph.weights();

    // A crossing needs one ring vertex strictly above the point's latitude and
    // one at or below it, so points outside [min_lat, max_lat) are outside the
    // polygon; rejecting them first gives the same answers without walking the ring.
    double min_lat = 0.0, max_lat = 0.0;
    if (!boundary.vertices.empty()) {
        const auto [lo, hi] = std::minmax_element(
            boundary.vertices.begin(), boundary.vertices.end(),
            [](const Coord& a, const Coord& b) { return a.lat < b.lat; });
        min_lat = lo->lat;
        max_lat = hi->lat;
    }

    SubgraphResult result;
    std::vector<uint32_t>& kept = result.new_to_original;
    kept.reserve(n / 4);
    // Dense input -> new map for the edge pass; the hash map is only the result.
    std::vector<uint32_t> new_id;
    const uint32_t with_coords = static_cast<uint32_t>(std::min<std::size_t>(coords.size(), n));
    for (uint32_t u = 0; u < with_coords; ++u) {
        const Coord& c = coords[u];
        if (c.lat < min_lat || c.lat >= max_lat) continue;
        if (!point_in_polygon(c, boundary)) continue;
        if (new_id.empty()) new_id.assign(with_coords, INVALID_NODE);
        new_id[u] = static_cast<uint32_t>(kept.size());
        kept.push_back(u);
    }

    const std::size_t k = kept.size();
    result.original_to_new.reserve(k);
    for (uint32_t i = 0; i < k; ++i) result.original_to_new.emplace(kept[i], i);

    // The kept edges come out grouped by new source id already, so placing them
    // in this order is the stable counting sort: each node keeps its CSR order.
    std::vector<uint32_t> sub_offsets(k + 1, 0);
    std::vector<uint32_t> sub_targets;
    std::vector<double> sub_weights;
    std::vector<Coord> sub_coords(k);
    for (uint32_t i = 0; i < k; ++i) {
        const uint32_t u = kept[i];
        for (uint32_t e = offsets[u]; e < offsets[u + 1]; ++e) {
            const uint32_t v = targets[e];
            if (v >= with_coords || new_id[v] == INVALID_NODE) continue;
            sub_targets.push_back(new_id[v]);
            sub_weights.push_back(weights[e]);
        }
        sub_offsets[i + 1] = static_cast<uint32_t>(sub_targets.size());
        sub_coords[i] = coords[u];
    }
    result.graph = std::make_shared<ArrayGraph>(std::move(sub_offsets), std::move(sub_targets),
                                                std::move(sub_weights), std::move(sub_coords));
    return result;
}

}  // namespace nubrix
