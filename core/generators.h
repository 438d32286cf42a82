// Synthetic test networks: a grid, a random connected graph and a random tree
// with extra connections. Every connection is two-way (u->v and v->u with one
// weight) and no graph has coordinates. The random generators draw from one
// MT19937-64 engine seeded with `seed`, in a fixed order, so the same arguments
// give the same graph on every platform.
#pragma once

#include <cstdint>
#include <memory>

#include "core/graph.h"

namespace nubrix {

// rows x cols 4-neighbour grid, node (r, c) = r * cols + c, every weight 1.0.
// Throws std::length_error when rows * cols exceeds 0xFFFFFFFE.
std::unique_ptr<ArrayGraph> make_grid_graph(uint32_t rows, uint32_t cols);

// A uniformly attached random spanning tree over a shuffled node order, plus
// max(0, m - (n - 1)) random extra connections (never self loops, possibly
// repeating a connection); weights uniform in [min_w, max_w). A negative drawn
// weight is rejected by the graph constructor (std::invalid_argument).
// Sizes are checked before anything is allocated: std::length_error
// "make_random_graph: n must be <= 2147483648, ..." or "m must be <= 2147483647, ..."
// when the directed edges (two per connection) could not be numbered in 32 bits,
// and std::invalid_argument "make_random_graph: m = ... needs ... bytes (...), more
// than this process can hold (... bytes)" when they would need more memory than the
// process could ever hold (core/memory_budget.h; about 68 bytes per directed edge);
// the argument named is the one that sets the count.
std::unique_ptr<ArrayGraph> make_random_graph(uint32_t n, uint32_t m, double min_w, double max_w,
                                              uint64_t seed);

// The same tree plus `extra_edges` random extra connections, weights uniform in
// [1, 50). With extra_edges = 0 every connection is a bridge. Sizes are checked as
// for make_random_graph, naming n for the tree and extra_edges for the rest.
std::unique_ptr<ArrayGraph> make_tree_with_bridges(uint32_t n, uint32_t extra_edges, uint64_t seed);

}  // namespace nubrix
