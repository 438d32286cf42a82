#include "core/generators.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/memory_budget.h"
#include "core/random.h"

namespace nubrix {

namespace {

// Peak bytes per directed edge: its record while the edges are drawn, then its
// target and weight in the graph built from the records.
constexpr uint64_t kBytesPerEdge = sizeof(Edge) + sizeof(uint32_t) + sizeof(double);

// Checks a generator's size before anything is allocated: `connections` two-way
// connections, their count set by `argument` (its value `value`). The 2 x
// connections directed edges must be numbered in 32 bits and the node count
// leave INVALID_NODE free (std::length_error "<operation>: <argument> must be <=
// <bound>, got <value>"), and the edges must fit the memory the process could
// hold (std::invalid_argument, core/memory_budget.h). All in 64 bits.
void require_generated_size(const char* operation, uint64_t connections, const char* argument, uint64_t value,
                            uint64_t bound) {
    if (value > bound)
        throw std::length_error(std::string(operation) + ": " + argument + " must be <= " + std::to_string(bound) +
                                " (a graph holds at most 4294967294 nodes and 4294967295 directed edges, two per "
                                "connection), got " + std::to_string(value));
    require_count_fits(operation, argument, value, 2 * connections, kBytesPerEdge,
                       "two directed edges per connection, as records and then as graph arrays");
}

constexpr uint64_t kMaxNodes = 0xFFFFFFFEull;
constexpr uint64_t kMaxConnections = 0x7FFFFFFFull;  // 2 x this <= 4294967295 directed edges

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
    // The tree's n - 1 connections, or m when that is more; none below 2 nodes.
    const uint64_t tree = n >= 2 ? uint64_t{n} - 1 : 0;
    const uint64_t connections = n >= 2 ? std::max<uint64_t>(m, tree) : 0;
    require_generated_size("make_random_graph", tree, "n", n, std::min(kMaxNodes, kMaxConnections + 1));
    if (connections > tree)
        require_generated_size("make_random_graph", connections, "m", m, kMaxConnections);
    Rng rng(seed);
    std::vector<Edge> edges;
    edges.reserve(static_cast<std::size_t>(2 * connections));
    const auto weight = [&] { return uniform_real(rng, min_w, max_w); };
    add_random_tree(edges, n, rng, weight);
    if (n >= 2 && m > n - 1) add_random_extras(edges, n, m - (n - 1), rng, weight);
    return std::make_unique<ArrayGraph>(n, std::move(edges));
}

std::unique_ptr<ArrayGraph> make_tree_with_bridges(uint32_t n, uint32_t extra_edges,
                                                   uint64_t seed) {
    const uint64_t tree = n >= 2 ? uint64_t{n} - 1 : 0;
    const uint64_t extras = n >= 2 ? extra_edges : 0;  // none without two nodes to join
    require_generated_size("make_tree_with_bridges", tree, "n", n, std::min(kMaxNodes, kMaxConnections + 1));
    if (extras > 0)
        require_generated_size("make_tree_with_bridges", tree + extras, "extra_edges", extra_edges,
                               kMaxConnections - tree);
    Rng rng(seed);
    std::vector<Edge> edges;
    edges.reserve(static_cast<std::size_t>(2 * (tree + extras)));
    const auto weight = [&] { return 1.0 + uniform01(rng) * 49.0; };
    add_random_tree(edges, n, rng, weight);
    if (n >= 2) add_random_extras(edges, n, extra_edges, rng, weight);
    return std::make_unique<ArrayGraph>(n, std::move(edges));
}

}  // namespace nubrix
