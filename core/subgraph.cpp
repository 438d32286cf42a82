#include "core/subgraph.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "core/interrupt.h"
#include "core/latitude_index.h"

namespace nubrix {

namespace {

constexpr std::size_t kRingVerticesPerPoll = std::size_t{1} << 20;

// The dense input -> new map of induced_subgraph, lent by the input graph from
// call to call (ArrayGraph::derived()): INVALID_NODE except the entries of the
// last call's kept nodes, which the next call resets first.
struct SubgraphIdWorkspace {
    std::vector<uint32_t> new_id;
    std::vector<uint32_t> set;  // the entries written by the last call
};

}  // namespace

std::shared_ptr<ArrayGraph> induced_subgraph(const ArrayGraph& graph, const std::vector<uint32_t>& kept,
                                             const std::vector<uint8_t>& edge_mask) {
    const std::vector<uint32_t>& offsets = graph.offsets();
    const std::vector<uint32_t>& targets = graph.targets();
    const std::vector<double>& weights = graph.weights();
    const std::size_t k = kept.size();

    // Dense input -> new map for the edge pass, reset by the entries a call
    // writes, so that a small subgraph of a large graph costs its own size.
    const DerivedCache::Lease<SubgraphIdWorkspace> ids = graph.derived().borrow<SubgraphIdWorkspace>();
    std::vector<uint32_t>& new_id = ids->new_id;
    if (new_id.size() != graph.node_count()) {
        new_id.assign(graph.node_count(), INVALID_NODE);
    } else {
        for (const uint32_t x : ids->set) new_id[x] = INVALID_NODE;
    }
    ids->set.clear();
    for (uint32_t i = 0; i < k; ++i) {
        ids->set.push_back(kept[i]);
        new_id[kept[i]] = i;
    }

    // Two passes, counting then filling, so the arrays are allocated once at
    // their final size. Kept nodes are ascending, so the edges come out grouped
    // by new source already: placing them in this order is the stable counting
    // sort, and each node keeps its CSR order.
    auto keep_edge = [&](uint32_t e) {
        return new_id[targets[e]] != INVALID_NODE && (edge_mask.empty() || edge_mask[e] != 0);
    };
    std::vector<uint32_t> sub_offsets(k + 1, 0);
    for (uint32_t i = 0; i < k; ++i) {
        uint32_t count = 0;
        for (uint32_t e = offsets[kept[i]]; e < offsets[kept[i] + 1]; ++e) count += keep_edge(e) ? 1u : 0u;
        sub_offsets[i + 1] = sub_offsets[i] + count;
    }
    std::vector<uint32_t> sub_targets(sub_offsets[k]);
    std::vector<double> sub_weights(sub_offsets[k]);
    std::size_t pos = 0;
    for (uint32_t i = 0; i < k; ++i) {
        for (uint32_t e = offsets[kept[i]]; e < offsets[kept[i] + 1]; ++e) {
            if (!keep_edge(e)) continue;
            sub_targets[pos] = new_id[targets[e]];
            sub_weights[pos] = weights[e];
            ++pos;
        }
    }
    std::vector<Coord> sub_coords;
    if (graph.has_coordinates()) {
        sub_coords.resize(k);
        for (uint32_t i = 0; i < k; ++i) sub_coords[i] = graph.coords()[kept[i]];
    }
    return std::make_shared<ArrayGraph>(std::move(sub_offsets), std::move(sub_targets), std::move(sub_weights),
                                        std::move(sub_coords));
}

namespace {

// The nodes whose coordinate, as `place` gives it, lies inside `polygon`.
template <typename Place>
std::vector<uint32_t> nodes_inside(const ArrayGraph& graph, const Polygon& polygon, Place place) {
    const uint32_t n = graph.node_count();
    const std::vector<Coord>& coords = graph.coords();

    // A crossing needs one ring vertex strictly above the point's latitude and
    // one at or below it, so points outside [min_lat, max_lat) are outside the
    // polygon; rejecting them first gives the same answers without walking the ring.
    double min_lat = 0.0, max_lat = 0.0;
    if (!polygon.vertices.empty()) {
        const auto [lo, hi] = std::minmax_element(
            polygon.vertices.begin(), polygon.vertices.end(),
            [](const Coord& a, const Coord& b) { return a.lat < b.lat; });
        min_lat = lo->lat;
        max_lat = hi->lat;
    }

    std::vector<uint32_t> inside;
    // A test walks the whole ring: a ring of many vertices makes each one slow, so
    // the interrupt poll follows the ring vertices walked, not the nodes.
    const std::size_t ring = polygon.vertices.size();
    std::size_t walked = 0;
    // `place` moves a coordinate in longitude only, so the latitude band of the
    // graph's own coordinates is the band of the placed ones.
    auto test = [&](uint32_t u) {
        walked += ring;
        if (walked >= kRingVerticesPerPoll) {
            walked = 0;
            poll_interrupt();
        }
        if (point_in_polygon(place(coords[u]), polygon)) inside.push_back(u);
    };
    if (std::isnan(min_lat) || std::isnan(max_lat)) {
        const uint32_t with_coords = static_cast<uint32_t>(std::min<std::size_t>(coords.size(), n));
        for (uint32_t u = 0; u < with_coords; ++u)
            if (!(coords[u].lat < min_lat || coords[u].lat >= max_lat)) test(u);
        return inside;
    }
    // Only the nodes of the polygon's latitude band, found in the graph's
    // latitude index, and returned by ascending id.
    for_each_node_in_band(latitude_index_of(graph), min_lat, max_lat, test);
    std::sort(inside.begin(), inside.end());
    return inside;
}

}  // namespace

std::vector<uint32_t> nodes_in_polygon(const ArrayGraph& graph, const Polygon& polygon) {
    return nodes_inside(graph, polygon, [](const Coord& c) { return c; });
}

std::vector<uint32_t> nodes_in_polygon_around(const ArrayGraph& graph, const Polygon& polygon, double centre_lon) {
    return nodes_inside(graph, polygon, [centre_lon](const Coord& c) {
        Coord at = c;
        const double east = c.lon - centre_lon;
        if (east > 180.0)
            at.lon -= 360.0;
        else if (east < -180.0)
            at.lon += 360.0;
        return at;
    });
}

SubgraphResult extract_subgraph(const ArrayGraph& graph, const Polygon& boundary) {
    SubgraphResult result;
    std::vector<uint32_t>& kept = result.new_to_original;
    kept = nodes_in_polygon(graph, boundary);

    const std::size_t k = kept.size();
    result.original_to_new.reserve(k);
    for (uint32_t i = 0; i < k; ++i) result.original_to_new.emplace(kept[i], i);
    result.graph = induced_subgraph(graph, kept);
    return result;
}

}  // namespace nubrix
