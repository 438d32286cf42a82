#include "core/generators.h"

#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/random.h"

namespace nubrix {

namespace {

void add_two_way(std::vector<Edge>& edges, uint32_t a, uint32_t b, double w) {
    edges.push_back(Edge{a, b, w, 0.0, {}});
    edges.push_back(Edge{b, a, w, 0.0, {}});
}

// Shuffles the node order, then joins each node to a uniformly chosen node placed
// before it: a random spanning tree whose shape does not favour low ids. Per tree
// step the parent is drawn before the weight.
template <typename Weight>
void add_random_tree(std::vector<Edge>& edges, uint32_t n, Rng& rng, Weight&& draw_weight) {
    std::vector<uint32_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0u);
    shuffle(perm, rng);
    for (uint32_t i = 1; i < n; ++i) {
        const uint32_t child = perm[i];
        const uint32_t parent = perm[static_cast<std::size_t>(bounded(rng, i))];
        const double w = draw_weight();
        add_two_way(edges, child, parent, w);
    }
}

// `count` extra connections between two distinct uniform nodes; needs n >= 2.
template <typename Weight>
void add_random_extras(std::vector<Edge>& edges, uint32_t n, uint64_t count, Rng& rng,
                       Weight&& draw_weight) {
    for (uint64_t k = 0; k < count; ++k) {
        const auto a = static_cast<uint32_t>(bounded(rng, n));
        auto b = static_cast<uint32_t>(bounded(rng, n));
        while (b == a) b = static_cast<uint32_t>(bounded(rng, n));
        const double w = draw_weight();
        add_two_way(edges, a, b, w);
    }
}

}  // namespace

std::unique_ptr<ArrayGraph> make_grid_graph(uint32_t rows, uint32_t cols) {
    const uint64_t nodes = static_cast<uint64_t>(rows) * cols;
    if (nodes > 0xFFFFFFFEull)
        throw std::length_error("make_grid_graph: rows * cols must be <= 4294967294, got " +
                                std::to_string(nodes));
    std::vector<Edge> edges;
    edges.reserve(static_cast<std::size_t>(4 * nodes));
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < cols; ++c) {
            const uint32_t id = r * cols + c;
            if (c + 1 < cols) add_two_way(edges, id, id + 1, 1.0);
            if (r + 1 < rows) add_two_way(edges, id, id + cols, 1.0);
        }
    }
    return std::make_unique<ArrayGraph>(static_cast<uint32_t>(nodes), std::move(edges));
}

std::unique_ptr<ArrayGraph> make_random_graph(uint32_t n, uint32_t m, double min_w, double max_w,
                                              uint64_t seed) {
    Rng rng(seed);
    std::vector<Edge> edges;
    edges.reserve(2 * static_cast<std::size_t>(m));
    const auto weight = [&] { return uniform_real(rng, min_w, max_w); };
    add_random_tree(edges, n, rng, weight);
    if (n >= 2 && m > n - 1) add_random_extras(edges, n, m - (n - 1), rng, weight);
    return std::make_unique<ArrayGraph>(n, std::move(edges));
}

std::unique_ptr<ArrayGraph> make_tree_with_bridges(uint32_t n, uint32_t extra_edges,
                                                   uint64_t seed) {
    Rng rng(seed);
    std::vector<Edge> edges;
    const std::size_t tree_records = n >= 1 ? 2 * (static_cast<std::size_t>(n) - 1) : 0;
    edges.reserve(2 * static_cast<std::size_t>(extra_edges) + tree_records);
    const auto weight = [&] { return 1.0 + uniform01(rng) * 49.0; };
    add_random_tree(edges, n, rng, weight);
    if (n >= 2) add_random_extras(edges, n, extra_edges, rng, weight);
    return std::make_unique<ArrayGraph>(n, std::move(edges));
}

}  // namespace nubrix
