// Spectral robustness measures of a network: algebraic connectivity, the
// Kirchhoff index and natural connectivity.
//
// All three work on the undirected simple view of the graph and ignore weights:
// the adjacency A has A(u, v) = A(v, u) = 1 for every CSR edge u -> v (parallel
// and two-way edges give a single 1, a self loop gives A(u, u) = 1), and the
// Laplacian is L = D - A with D the column sums of A, so a self loop cancels and
// L(i, i) is the number of distinct neighbours of i. Graphs of at most 64 nodes
// are solved exactly with a dense self-adjoint eigen-decomposition; larger ones
// never form a dense n x n matrix.
//
// Each call runs on the calling thread and only reads the graph, so any number
// may run at once; Eigen is built single-threaded (EIGEN_DONT_PARALLELIZE) and
// opens no thread team of its own. Results depend only on the graph and the
// arguments. No function throws on graph input; allocation failure propagates
// as std::bad_alloc.
#pragma once

#include <cstdint>

#include "core/graph.h"

namespace nubrix {

struct KirchhoffConfig {
    uint32_t num_probes = 30;  // random probe vectors of the trace estimate (graphs of more than 64 nodes)
    uint64_t seed = 42;        // seed of the MT19937-64 engine of the probes
};

// Second smallest eigenvalue of L (the Fiedler value); 0.0 for fewer than 2
// nodes or a disconnected graph.
// - n <= 64: dense eigenvalues of L, the second one (0.0 unless > 0).
// - 64 < n <= 50000: 1 / the largest eigenvalue of L's pseudo-inverse (P L^+ P,
//   P removing the mean), by Spectra's restarted Lanczos solver (ncv =
//   min(20, n), tolerance 1e-10, at most 1000 restarts) over solves with the
//   grounded Laplacian's sparse LDL^T factor. Where that factor would hold more
//   than 16 nonzeros per node and adjacency entry (well-knit graphs such as
//   random ones; lattices and road networks stay below 5), or the solve fails,
//   the same solver finds the two largest eigenvalues of c*I - L, c = 1 + the
//   largest degree, and the result is c minus the second. 0.0 when neither
//   converges.
// - n > 50000: the estimate (minimum degree) / sqrt(n), no eigen-solve.
// Cost: O(n + m) to build L; on road-like graphs of 5,000 to 50,000 nodes
// about 10 to 110 ms (the shifted solve alone needs hundreds of restarts there,
// or never converges).
double algebraic_connectivity(const ArrayGraph& graph);

// Kirchhoff index n * trace(L^+): the sum of the effective resistances over all
// node pairs of each connected component. 0.0 for fewer than 2 nodes.
// - n <= 64: n times the sum of 1 / lambda over the eigenvalues of L above
//   1e-10, the smallest one skipped (exact, every component counted).
// - n > 64: Hutchinson's estimate with `num_probes` random-sign probes from an
//   MT19937-64 engine seeded with `seed` (one bounded draw per node and probe).
//   Each probe z is centred within every connected component, which leaves it in
//   the range of L, and L x = z is solved with the Laplacian grounded at the
//   lowest node of each component (one sparse LDL^T factorisation, AMD
//   ordering, reused by every probe), so z . x = z^T L^+ z and the estimate
//   n * mean(z . x) is unbiased for n * trace(L^+). A factorisation that fails
//   gives 0.0; num_probes 0 gives NaN.
// Cost: one sparse factorisation plus num_probes triangular solves.
double kirchhoff_index(const ArrayGraph& graph, const KirchhoffConfig& config = KirchhoffConfig{});

// Natural connectivity ln(mean over i of exp(lambda_i)), lambda the eigenvalues
// of A. 0.0 for fewer than 2 nodes.
// - n <= 64: dense eigenvalues of A.
// - n > 64: stochastic Lanczos quadrature: `num_probes` unit probes of standard
//   normal entries (Marsaglia's polar method over an MT19937-64 engine seeded
//   with `seed`), each run for min(n, lanczos_steps) Lanczos steps with one
//   re-orthogonalisation against the current vector (a breakdown below 1e-14
//   shortens this probe and every later one), the quadrature over the
//   eigenpairs of each tridiagonal matrix. num_probes 0 gives NaN.
// The mean of exponentials is summed as it stands and, only when that sum
// overflows (eigenvalues above about 709), again in log-sum-exp form, so dense
// graphs get a finite value and every other graph the plain sum's.
// Throws std::invalid_argument "natural_connectivity: lanczos_steps must be > 0"
// for lanczos_steps 0, whatever the graph, and, for n > 64, "natural_connectivity:
// lanczos_steps = N needs ..." before any work when the two dense matrices of a
// probe's quadrature (min(n, lanczos_steps) squared doubles each) could never be
// held (core/memory_budget.h).
// Cost: O(n + m + min(n, lanczos_steps)^2) memory (three vectors per probe, no
// Lanczos basis, the quadrature's dense matrices);
// num_probes * lanczos_steps sparse products.
double natural_connectivity(const ArrayGraph& graph, uint32_t num_probes = 20, uint32_t lanczos_steps = 50,
                            uint64_t seed = 42);

}  // namespace nubrix
