#include "core/nearest_node_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/geometry.h"
#include "core/parallel.h"
#include "core/strong_components.h"

namespace nubrix {

namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;  // as haversine_m writes it
constexpr double kEarthDiameterM = 12742000.0;
constexpr uint32_t kLeafSize = 16;


// A search compares chords, which cost three products, and takes haversine_m
// only for the nodes whose chord could still beat the best distance found. A chord
// c and the great-circle distance d of the same two points are related by
// c = 2 sin(d / D) (D the earth's diameter); the bound below stays above the chord
// of every point whose haversine_m distance is not larger than the best, whatever
// the rounding of either: unit vectors carry errors of about 1e-16 (nanometres on
// the earth) and haversine_m a relative error of about 1e-15. The loosening is
// orders of magnitude larger than that and still keeps all but the nodes next to
// the answer out of the trigonometry.
constexpr double kChordRelativeSlack = 1e-9;
constexpr double kChordAbsoluteSlack = 1e-12;  // 6 micrometres on the earth

void unit_vector(const Coord& c, double out[3]) {
    const double phi = c.lat * kRadiansPerDegree;
    const double lambda = c.lon * kRadiansPerDegree;
    const double cos_phi = std::cos(phi);
    out[0] = cos_phi * std::cos(lambda);
    out[1] = cos_phi * std::sin(lambda);
    out[2] = std::sin(phi);
}

// The squared chord beyond which no point is as near as `distance_m`.
double squared_chord_bound(double distance_m) {
    if (!std::isfinite(distance_m)) return INF;
    const double chord = 2.0 * std::sin(std::min(distance_m / kEarthDiameterM, 1.5707963267948966));
    const double loose = chord * (1.0 + kChordRelativeSlack) + kChordAbsoluteSlack;
    return loose * loose;
}

// The squared chord from unit vector q to the nearest point of the box.
double squared_chord_to_box(const NearestNodeIndex::Box& box, const double q[3]) {
    double squared = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double below = box.low[k] - q[k];
        const double above = q[k] - box.high[k];
        const double gap = below > 0 ? below : (above > 0 ? above : 0.0);
        squared += gap * gap;
    }
    return squared;
}

}  // namespace

NearestNodeIndex build_nearest_node_index(const ArrayGraph& graph, const std::vector<uint32_t>& members,
                                          const char* operation) {
    const uint32_t n = graph.node_count();
    const std::vector<Coord>& all = graph.coords();
    std::vector<uint32_t> kept;
    kept.reserve(members.size());
    for (uint32_t u : members) {
        if (u >= n)
            throw std::invalid_argument(std::string(operation) + ": node " + std::to_string(u) +
                                        " is not a node of the graph (" + std::to_string(n) + " nodes)");
        if (u < all.size() && !std::isnan(all[u].lat) && !std::isnan(all[u].lon)) kept.push_back(u);
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    NearestNodeIndex index;
    index.members = kept;
    // One entry per coordinate: the lowest node at it (kept is ascending; a stable sort by
    // coordinate keeps that order among equals).
    std::stable_sort(kept.begin(), kept.end(), [&all](uint32_t a, uint32_t b) {
        return all[a].lat < all[b].lat || (all[a].lat == all[b].lat && all[a].lon < all[b].lon);
    });
    kept.erase(std::unique(kept.begin(), kept.end(),
                           [&all](uint32_t a, uint32_t b) { return all[a].lat == all[b].lat && all[a].lon == all[b].lon; }),
               kept.end());

    const std::size_t count = kept.size();
    if (count == 0) return index;
    std::vector<double> xyz(3 * count);
    for (std::size_t i = 0; i < count; ++i) unit_vector(all[kept[i]], &xyz[3 * i]);
    index.min_lat = index.max_lat = all[kept[0]].lat;
    index.min_lon = index.max_lon = all[kept[0]].lon;
    for (uint32_t u : kept) {
        index.min_lat = std::min(index.min_lat, all[u].lat);
        index.max_lat = std::max(index.max_lat, all[u].lat);
        index.min_lon = std::min(index.min_lon, all[u].lon);
        index.max_lon = std::max(index.max_lon, all[u].lon);
    }

    // Positions into kept, rearranged into tree order box by box. Boxes are split
    // from a work list, not by recursion; the tree is about log2(n / 16) deep.
    std::vector<uint32_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(i);
    index.boxes.reserve(2 * (count / kLeafSize + 1));
    index.boxes.emplace_back();
    index.boxes[0].end = static_cast<uint32_t>(count);
    std::vector<uint32_t> work{0};
    while (!work.empty()) {
        const uint32_t b = work.back();
        work.pop_back();
        NearestNodeIndex::Box& box = index.boxes[b];
        for (int k = 0; k < 3; ++k) {
            box.low[k] = INF;
            box.high[k] = -INF;
        }
        for (uint32_t i = box.begin; i < box.end; ++i)
            for (int k = 0; k < 3; ++k) {
                box.low[k] = std::min(box.low[k], xyz[3 * order[i] + static_cast<std::size_t>(k)]);
                box.high[k] = std::max(box.high[k], xyz[3 * order[i] + static_cast<std::size_t>(k)]);
            }
        if (box.end - box.begin <= kLeafSize) continue;
        int widest = 0;
        for (int k = 1; k < 3; ++k)
            if (box.high[k] - box.low[k] > box.high[widest] - box.low[widest]) widest = k;
        const uint32_t begin = box.begin;
        const uint32_t end = box.end;
        const uint32_t middle = begin + (end - begin) / 2;
        // Equal coordinates are ordered by position, so the tree is the same on every run.
        std::nth_element(order.begin() + begin, order.begin() + middle, order.begin() + end,
                         [&xyz, widest](uint32_t a, uint32_t c) {
                             const double va = xyz[3 * a + static_cast<std::size_t>(widest)];
                             const double vc = xyz[3 * c + static_cast<std::size_t>(widest)];
                             return va < vc || (va == vc && a < c);
                         });
        const auto left = static_cast<uint32_t>(index.boxes.size());
        index.boxes[b].left = left;  // `box` may move with the two appends below
        NearestNodeIndex::Box lower;
        lower.begin = begin;
        lower.end = middle;
        NearestNodeIndex::Box upper;
        upper.begin = middle;
        upper.end = end;
        index.boxes.push_back(lower);
        index.boxes.push_back(upper);
        work.push_back(left);
        work.push_back(left + 1);
    }

    index.xyz.resize(3 * count);
    index.coords.resize(count);
    index.nodes.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const uint32_t from = order[i];
        for (std::size_t k = 0; k < 3; ++k) index.xyz[3 * i + k] = xyz[3 * from + k];
        index.nodes[i] = kept[from];
        index.coords[i] = all[kept[from]];
    }
    return index;
}

NearestNodeIndex build_nearest_node_index(const ArrayGraph& graph, IndexedNodes which, const char* operation) {
    if (which == IndexedNodes::largest_strong_component)
        return build_nearest_node_index(graph, largest_strong_component(graph), operation);
    std::vector<uint32_t> all(graph.node_count());
    for (uint32_t u = 0; u < graph.node_count(); ++u) all[u] = u;
    return build_nearest_node_index(graph, all, operation);
}

std::vector<uint32_t> indexed_nodes(const NearestNodeIndex& index) { return index.members; }

NearestNode nearest_node(const NearestNodeIndex& index, const Coord& place) {
    NearestNode best;
    if (index.boxes.empty()) return best;
    double q[3];
    unit_vector(place, q);
    double bound = INF;  // squared_chord_bound(best.distance_m)
    // Depth-first, nearer half first; each level leaves at most one half waiting,
    // and a tree over 2^32 nodes is at most 29 levels deep.
    struct Waiting {
        uint32_t box;
        double squared_chord;
    };
    std::array<Waiting, 64> stack;
    std::size_t top = 0;
    stack[top++] = {0, 0.0};
    while (top > 0) {
        const Waiting next = stack[--top];
        if (next.squared_chord > bound) continue;
        const NearestNodeIndex::Box& box = index.boxes[next.box];
        if (box.left == 0) {
            for (uint32_t i = box.begin; i < box.end; ++i) {
                const double* p = &index.xyz[3 * static_cast<std::size_t>(i)];
                const double dx = p[0] - q[0];
                const double dy = p[1] - q[1];
                const double dz = p[2] - q[2];
                if (dx * dx + dy * dy + dz * dz > bound) continue;
                const double d = haversine_m(place, index.coords[i]);
                if (d < best.distance_m || (d == best.distance_m && index.nodes[i] < best.node)) {
                    best.distance_m = d;
                    best.node = index.nodes[i];
                    bound = squared_chord_bound(d);
                }
            }
            continue;
        }
        const double low_chord = squared_chord_to_box(index.boxes[box.left], q);
        const double high_chord = squared_chord_to_box(index.boxes[box.left + 1], q);
        const bool lower_first = low_chord <= high_chord;
        const Waiting near{lower_first ? box.left : box.left + 1, lower_first ? low_chord : high_chord};
        const Waiting far{lower_first ? box.left + 1 : box.left, lower_first ? high_chord : low_chord};
        if (far.squared_chord <= bound) stack[top++] = far;
        if (near.squared_chord <= bound) stack[top++] = near;
    }
    return best;
}

void nearest_nodes(const NearestNodeIndex& index, const std::vector<Coord>& places, std::vector<uint32_t>& nodes,
                   std::vector<double>& metres) {
    nodes.resize(places.size());
    metres.resize(places.size());
    const auto count = static_cast<int64_t>(places.size());
    ParallelErrors errors;
#pragma omp parallel for schedule(static, 256) num_threads(max_threads()) \
    if (places.size() >= kParallelNearestPlaces)
    for (int64_t i = 0; i < count; ++i) {
        errors.run([&] {
            const auto p = static_cast<std::size_t>(i);
            const NearestNode found = nearest_node(index, places[p]);
            nodes[p] = found.node;
            metres[p] = found.distance_m;
        });
    }
    errors.rethrow();
}

}  // namespace nubrix
