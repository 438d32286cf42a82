#include "core/latitude_index.h"

#include <algorithm>
#include <cmath>

namespace nubrix {

namespace {

LatitudeIndex build_latitude_index(const ArrayGraph& graph) {
    LatitudeIndex index;
    const std::vector<Coord>& coords = graph.coords();
    const auto with_coords = static_cast<uint32_t>(std::min<std::size_t>(coords.size(), graph.node_count()));
    std::vector<uint32_t> order;
    order.reserve(with_coords);
    for (uint32_t u = 0; u < with_coords; ++u) {
        if (std::isnan(coords[u].lat))
            index.unordered.push_back(u);
        else
            order.push_back(u);
    }
    std::sort(order.begin(), order.end(), [&coords](uint32_t a, uint32_t b) {
        return coords[a].lat < coords[b].lat || (coords[a].lat == coords[b].lat && a < b);
    });
    index.latitudes.resize(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) index.latitudes[i] = coords[order[i]].lat;
    index.nodes = std::move(order);
    return index;
}

}  // namespace

const LatitudeIndex& latitude_index_of(const ArrayGraph& graph) {
    return graph.derived().get<LatitudeIndex>([&graph] { return build_latitude_index(graph); });
}

}  // namespace nubrix
