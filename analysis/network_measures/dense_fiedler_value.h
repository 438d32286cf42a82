// The algebraic connectivity (Fiedler value) of a small weighted undirected
// graph, exact to rounding: the second smallest eigenvalue of its Laplacian,
// plain or normalized, from a dense self-adjoint eigen-decomposition.
//
// This is the exact counterpart of networkx's algebraic_connectivity, whose
// iterative solvers stop at a tolerance: the caller does networkx's preparation
// (edges made undirected, parallel edges merged by summing their absolute
// weights, self loops and zero weights dropped; a disconnected graph answers 0
// before this is called) and hands over one entry per node pair. L = D - W with
// D the weighted degrees; normalized: D^-1/2 L D^-1/2. Dense on purpose: n^2
// doubles, O(n^3) time, so it serves graphs of at most kDenseFiedlerMaxNodes
// nodes, where a sparse iterative solver would be no faster and not exact.
// Runs on the calling thread (Eigen is built single-threaded); only reads its
// inputs.
#pragma once

#include <cstdint>
#include <vector>

namespace nubrix {

inline constexpr uint32_t kDenseFiedlerMaxNodes = 4096;

// Throws std::invalid_argument "dense_fiedler_value: node_count = N must be in
// [2, 4096]", "dense_fiedler_value: ends and weights must have one entry per
// edge", "dense_fiedler_value: edge i joins node u, not below node_count N" and,
// for normalized, "dense_fiedler_value: node u has weighted degree 0; the
// normalized Laplacian needs every degree > 0" before any work. Weights must be
// finite (unchecked; the caller passes absolute values).
double dense_fiedler_value(uint32_t node_count, const std::vector<uint32_t>& first, const std::vector<uint32_t>& second,
                           const std::vector<double>& weights, bool normalized);

}  // namespace nubrix
