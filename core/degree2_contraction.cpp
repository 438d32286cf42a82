#include "core/degree2_contraction.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/csr_build.h"

namespace nubrix {

namespace {

// Distinct neighbours of every node in ascending id, in CSR form. Sorting is what
// makes the walk order (and so the order of long edges) independent of how the
// input lists its edges. Offsets are size_t: an edge puts an entry at both ends,
// so there can be twice as many entries as edges.
struct NeighbourSets {
    std::vector<std::size_t> offsets;
    std::vector<uint32_t> nodes;

    std::size_t count(uint32_t u) const { return offsets[u + 1] - offsets[u]; }
    const uint32_t* begin(uint32_t u) const { return nodes.data() + offsets[u]; }
    const uint32_t* end(uint32_t u) const { return nodes.data() + offsets[u + 1]; }
};

NeighbourSets build_neighbour_sets(const ArrayGraph& graph) {
    const uint32_t n = graph.node_count();
    const std::vector<uint32_t>& off = graph.offsets();
    const std::vector<uint32_t>& tgt = graph.targets();

    std::vector<std::size_t> start(static_cast<std::size_t>(n) + 1, 0);
    for (uint32_t u = 0; u < n; ++u) {
        for (uint32_t e = off[u]; e < off[u + 1]; ++e) {
            ++start[u + 1];
            ++start[static_cast<std::size_t>(tgt[e]) + 1];
        }
    }
    for (uint32_t u = 0; u < n; ++u) start[u + 1] += start[u];

    std::vector<uint32_t> all(start[n]);
    {
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (uint32_t u = 0; u < n; ++u) {
            for (uint32_t e = off[u]; e < off[u + 1]; ++e) {
                const uint32_t v = tgt[e];
                all[next[u]++] = v;
                all[next[v]++] = u;
            }
        }
    }

    // Sort and deduplicate each block, compacting the blocks towards the front.
    NeighbourSets sets;
    sets.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    std::size_t write = 0;
    for (uint32_t u = 0; u < n; ++u) {
        const auto first = all.begin() + static_cast<std::ptrdiff_t>(start[u]);
        const auto last = all.begin() + static_cast<std::ptrdiff_t>(start[u + 1]);
        std::sort(first, last);
        const auto unique_end = std::unique(first, last);
        const std::size_t k = static_cast<std::size_t>(unique_end - first);
        if (write != start[u]) std::copy(first, unique_end, all.begin() + static_cast<std::ptrdiff_t>(write));
        write += k;
        sets.offsets[u + 1] = write;
    }
    all.resize(write);
    sets.nodes = std::move(all);
    return sets;
}

// A hop slot that no edge filled; graph weights are never negative.
constexpr double kNoEdge = -1.0;

// For a contractible node c with neighbours {a, b} (slot 0 = the smaller), the
// weight of the first edge in CSR order c->a, c->b (`out`) and a->c, b->c (`in`).
// Every hop of a chain has a contractible end, so these answer each hop lookup
// in O(1) instead of scanning the out-list of a possibly large junction.
struct HopWeights {
    double out[2] = {kNoEdge, kNoEdge};
    double in[2] = {kNoEdge, kNoEdge};
};

struct LongEdge {
    uint32_t from;
    uint32_t to;
    double weight;
    std::size_t first_point;  // into the shared polyline buffer
    std::size_t point_count;
};

Coord coordinate_or_origin(const ArrayGraph& graph, uint32_t u) {
    const std::optional<Coord> c = graph.node_coordinate(u);
    return c ? *c : Coord{};
}

}  // namespace

Degree2ContractionResult degree2_contraction(const ArrayGraph& graph,
                                             const std::unordered_set<uint32_t>& protected_nodes,
                                             const std::unordered_set<uint32_t>& protected_extra,
                                             bool keep_geometry) {
    const uint32_t n = graph.node_count();
    const std::vector<uint32_t>& off = graph.offsets();
    const std::vector<uint32_t>& tgt = graph.targets();
    const std::vector<double>& wts = graph.weights();
    const bool geo = keep_geometry && graph.has_coordinates();

    const NeighbourSets nbrs = build_neighbour_sets(graph);

    std::vector<bool> is_protected(n, false);
    for (const std::unordered_set<uint32_t>* set : {&protected_nodes, &protected_extra})
        for (uint32_t id : *set)
            if (id < n) is_protected[id] = true;
    std::vector<bool> contractible(n, false);
    for (uint32_t u = 0; u < n; ++u) contractible[u] = nbrs.count(u) == 2 && !is_protected[u];

    // Slot of neighbour x in the two-member set of contractible node c.
    auto side = [&](uint32_t c, uint32_t x) { return nbrs.begin(c)[0] == x ? 0 : 1; };

    std::vector<HopWeights> hop(n);
    for (uint32_t u = 0; u < n; ++u) {
        for (uint32_t e = off[u]; e < off[u + 1]; ++e) {
            const uint32_t v = tgt[e];
            if (contractible[v]) {
                double& slot = hop[v].in[side(v, u)];
                if (slot == kNoEdge) slot = wts[e];
            }
            if (contractible[u]) {
                double& slot = hop[u].out[side(u, v)];
                if (slot == kNoEdge) slot = wts[e];
            }
        }
    }
    auto hop_weight = [&](uint32_t x, uint32_t y) {
        if (contractible[y]) return hop[y].in[side(y, x)];
        assert(contractible[x]);
        return hop[x].out[side(x, y)];
    };

    // Walk every chain once, from its first kept end in ascending id; the other end
    // finds the chain's first node already visited.
    std::vector<bool> visited(n, false);
    std::vector<LongEdge> long_edges;
    std::vector<Coord> long_points;
    std::vector<Coord> chain;
    for (uint32_t s = 0; s < n; ++s) {
        if (contractible[s]) continue;
        for (const uint32_t* it = nbrs.begin(s); it != nbrs.end(s); ++it) {
            const uint32_t x = *it;
            if (!contractible[x] || visited[x]) continue;
            uint32_t prev = s;
            uint32_t cur = x;
            double fwd = 0.0;
            double back = 0.0;
            bool fwd_ok = true;
            bool back_ok = true;
            auto add_hop = [&]() {
                const double a = hop_weight(prev, cur);
                if (a == kNoEdge) fwd_ok = false; else fwd += a;
                const double b = hop_weight(cur, prev);
                if (b == kNoEdge) back_ok = false; else back += b;
            };
            chain.clear();
            if (geo) chain.push_back(coordinate_or_origin(graph, s));
            for (;;) {
                visited[cur] = true;
                if (geo) chain.push_back(coordinate_or_origin(graph, cur));
                add_hop();
                // cur has exactly two distinct neighbours and prev is one of them.
                const uint32_t* pair = nbrs.begin(cur);
                const uint32_t next = pair[0] != prev ? pair[0] : pair[1];
                prev = cur;
                cur = next;
                if (!contractible[cur]) break;
            }
            add_hop();
            if (geo) chain.push_back(coordinate_or_origin(graph, cur));
            // A chain that comes back to its start (a loop, or a turn at a
            // contractible node with a self loop) shortens no route.
            if (cur == s) continue;
            if (fwd_ok) {
                long_edges.push_back({s, cur, fwd, long_points.size(), chain.size()});
                long_points.insert(long_points.end(), chain.begin(), chain.end());
            }
            if (back_ok) {
                long_edges.push_back({cur, s, back, long_points.size(), chain.size()});
                long_points.insert(long_points.end(), chain.rbegin(), chain.rend());
            }
        }
    }

    // New ids: kept nodes with neighbours, then isolated nodes, each in ascending id.
    Degree2ContractionResult result;
    std::vector<uint32_t> new_id(n, INVALID_NODE);
    for (int isolated = 0; isolated < 2; ++isolated) {
        for (uint32_t u = 0; u < n; ++u) {
            if (contractible[u] || (nbrs.count(u) == 0) != (isolated == 1)) continue;
            new_id[u] = static_cast<uint32_t>(result.new_to_original.size());
            result.new_to_original.push_back(u);
        }
    }
    const uint32_t n_new = static_cast<uint32_t>(result.new_to_original.size());
    result.original_to_new.reserve(n_new);
    for (uint32_t i = 0; i < n_new; ++i) result.original_to_new.emplace(result.new_to_original[i], i);

    // Stable counting sort on the new source: direct edges in input CSR order, then
    // long edges in walk order. Kept nodes with edges are numbered in ascending
    // input id, so the direct edges already arrive grouped by new source.
    CsrPlacement csr(n_new);
    for (uint32_t u = 0; u < n; ++u) {
        if (contractible[u]) continue;
        for (uint32_t e = off[u]; e < off[u + 1]; ++e)
            if (!contractible[tgt[e]]) csr.count(new_id[u]);
    }
    for (const LongEdge& le : long_edges) csr.count(new_id[le.from]);

    const std::size_t m_in = graph.edge_count();
    const std::size_t m_new = csr.start_placing();
    std::vector<uint32_t> new_targets(m_new);
    std::vector<double> new_weights(m_new);
    // Where each new edge came from: an input edge index below m_in, else m_in plus
    // its index among the long edges. Needed only to lay out the polylines.
    std::vector<std::size_t> origin(geo ? m_new : 0);
    for (uint32_t u = 0; u < n; ++u) {
        if (contractible[u]) continue;
        for (uint32_t e = off[u]; e < off[u + 1]; ++e) {
            if (contractible[tgt[e]]) continue;
            const uint32_t pos = csr.place(new_id[u]);
            new_targets[pos] = new_id[tgt[e]];
            new_weights[pos] = wts[e];
            if (geo) origin[pos] = e;
        }
    }
    for (std::size_t j = 0; j < long_edges.size(); ++j) {
        const LongEdge& le = long_edges[j];
        const uint32_t pos = csr.place(new_id[le.from]);
        new_targets[pos] = new_id[le.to];
        new_weights[pos] = le.weight;
        if (geo) origin[pos] = m_in + j;
    }
    std::vector<uint32_t> new_offsets = csr.finish();

    std::vector<Coord> new_coords(n_new);
    for (uint32_t i = 0; i < n_new; ++i) new_coords[i] = coordinate_or_origin(graph, result.new_to_original[i]);

    if (geo) {
        EdgeGeometry& g = result.edge_geometry;
        g.offsets.assign(m_new + 1, 0);
        std::size_t total = 0;
        for (std::size_t pos = 0; pos < m_new; ++pos) {
            total += origin[pos] < m_in ? 2 : long_edges[origin[pos] - m_in].point_count;
            if (total > 0xFFFFFFFFull)
                throw std::length_error("degree2_contraction: polylines must hold at most 4294967295 points");
            g.offsets[pos + 1] = static_cast<uint32_t>(total);
        }
        g.points.reserve(total);
        for (uint32_t nu = 0; nu < n_new; ++nu) {
            const Coord from = new_coords[nu];
            for (uint32_t pos = new_offsets[nu]; pos < new_offsets[nu + 1]; ++pos) {
                if (origin[pos] < m_in) {
                    g.points.push_back(from);
                    g.points.push_back(new_coords[new_targets[pos]]);
                } else {
                    const LongEdge& le = long_edges[origin[pos] - m_in];
                    const auto first = long_points.begin() + static_cast<std::ptrdiff_t>(le.first_point);
                    g.points.insert(g.points.end(), first, first + static_cast<std::ptrdiff_t>(le.point_count));
                }
            }
        }
    }

    result.nodes_before = n;
    result.edges_before = static_cast<uint32_t>(m_in);
    result.nodes_after = n_new;
    result.edges_after = static_cast<uint32_t>(m_new);
    result.graph = std::make_shared<ArrayGraph>(std::move(new_offsets), std::move(new_targets),
                                                std::move(new_weights), std::move(new_coords));
    return result;
}

}  // namespace nubrix
