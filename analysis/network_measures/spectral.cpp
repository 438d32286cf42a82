#include "analysis/network_measures/spectral.h"

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>
#include <Spectra/MatOp/SparseSymMatProd.h>
#include <Spectra/SymEigsSolver.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/interrupt.h"
#include "core/memory_budget.h"
#include "core/random.h"

namespace nubrix {

namespace {

using SparseMatrix = Eigen::SparseMatrix<double>;
using Triplets = std::vector<Eigen::Triplet<double>>;

// Graphs up to this size are solved with a dense eigen-decomposition.
constexpr uint32_t kDenseLimit = 64;
// Above this size algebraic_connectivity estimates instead of solving.
constexpr uint32_t kLanczosLimit = 50000;
// Eigenvalues of L at or below this are zero (one per component).
constexpr double kZeroEigenvalue = 1e-10;
// A Lanczos run stops when the next vector's norm falls below this.
constexpr double kLanczosBreakdown = 1e-14;

Eigen::Index index_of(uint32_t v) { return static_cast<Eigen::Index>(v); }

// The symmetric 0/1 adjacency of the undirected simple view.
SparseMatrix build_adjacency_matrix(const ArrayGraph& graph) {
    const uint32_t n = graph.node_count();
    Triplets entries;
    entries.reserve(2 * graph.edge_count());
    for (uint32_t u = 0; u < n; ++u) {
        for (uint32_t v : graph.outgoing_targets(u)) {
            entries.emplace_back(index_of(u), index_of(v), 1.0);
            entries.emplace_back(index_of(v), index_of(u), 1.0);
        }
    }
    SparseMatrix a(index_of(n), index_of(n));
    a.setFromTriplets(entries.begin(), entries.end());  // duplicates summed
    for (double& value : Eigen::Map<Eigen::VectorXd>(a.valuePtr(), a.nonZeros()))
        if (value > 1.0) value = 1.0;
    return a;
}

// Column sums of A: the degree of each node, a self loop counting once.
Eigen::VectorXd column_sums(const SparseMatrix& a) {
    Eigen::VectorXd sums = Eigen::VectorXd::Zero(a.cols());
    for (Eigen::Index j = 0; j < a.outerSize(); ++j)
        for (SparseMatrix::InnerIterator it(a, j); it; ++it) sums[j] += it.value();
    return sums;
}

// Triplets of scale * (D - A) + shift * I; every diagonal entry is listed.
Triplets laplacian_entries(const SparseMatrix& a, double scale, double shift) {
    const Eigen::VectorXd degree = column_sums(a);
    Triplets entries;
    entries.reserve(static_cast<std::size_t>(a.nonZeros() + a.cols()));
    for (Eigen::Index j = 0; j < a.outerSize(); ++j) {
        for (SparseMatrix::InnerIterator it(a, j); it; ++it)
            entries.emplace_back(it.row(), j, -scale * it.value());
        entries.emplace_back(j, j, scale * degree[j] + shift);
    }
    return entries;
}

SparseMatrix from_entries(Eigen::Index size, const Triplets& entries) {
    SparseMatrix m(size, size);
    m.setFromTriplets(entries.begin(), entries.end());
    return m;
}

SparseMatrix build_laplacian(const SparseMatrix& a) { return from_entries(a.rows(), laplacian_entries(a, 1.0, 0.0)); }

// Connected components of the undirected view by breadth-first search from the
// lowest unvisited node: component[v] is the index of v's component, numbered
// in the order their lowest nodes appear. Stops after `stop_at` components (0:
// never) and returns the number found.
uint32_t label_components(const SparseMatrix& a, std::vector<uint32_t>& component, uint32_t stop_at) {
    const auto n = static_cast<uint32_t>(a.cols());
    component.assign(n, INVALID_NODE);
    std::vector<uint32_t> queue;
    queue.reserve(n);
    uint32_t count = 0;
    for (uint32_t start = 0; start < n; ++start) {
        if (component[start] != INVALID_NODE) continue;
        if (stop_at != 0 && count == stop_at) break;
        component[start] = count;
        queue.assign(1, start);
        for (std::size_t head = 0; head < queue.size(); ++head) {
            for (SparseMatrix::InnerIterator it(a, index_of(queue[head])); it; ++it) {
                const auto v = static_cast<uint32_t>(it.row());
                if (component[v] == INVALID_NODE) {
                    component[v] = count;
                    queue.push_back(v);
                }
            }
        }
        ++count;
    }
    return count;
}

// 0 for an empty graph, 1 when connected, 2 as soon as a second component shows.
uint32_t count_components_upto(const SparseMatrix& a) {
    std::vector<uint32_t> component;
    return label_components(a, component, 2);
}

Eigen::VectorXd dense_eigenvalues(const SparseMatrix& m) {
    const Eigen::MatrixXd dense = m.toDense();
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(dense, Eigen::EigenvaluesOnly);
    return solver.eigenvalues();  // ascending
}

// ln(scale * sum_i weight_i * exp(x_i)) for terms added one at a time. The plain
// sum is kept as the result; a log-sum-exp form (running maximum, scaled sum)
// runs beside it and is used only when the plain result is not finite.
class LogMeanExp {
public:
    void add(double x, double weight) {
        plain_ += std::exp(x) * weight;
        if (!(weight > 0.0)) return;
        if (x > max_) {
            scaled_ = scaled_ * std::exp(max_ - x) + weight;
            max_ = x;
        } else {
            scaled_ += std::exp(x - max_) * weight;
        }
    }
    // `plain_result` is the caller's formula applied to the plain sum.
    double result(double plain_result, double log_scale) const {
        if (std::isfinite(plain_result)) return plain_result;
        return log_scale + max_ + std::log(scaled_);
    }
    double plain_sum() const { return plain_; }

private:
    double plain_ = 0.0;
    double max_ = -std::numeric_limits<double>::infinity();
    double scaled_ = 0.0;
};

// Standard normal values by Marsaglia's polar method over one engine, keeping
// the second value of each accepted pair for the next call.
class NormalSource {
public:
    explicit NormalSource(uint64_t seed) : rng_(seed) {}

    double next() {
        if (has_spare_) {
            has_spare_ = false;
            return spare_;
        }
        double x = 0.0;
        double y = 0.0;
        double s = 0.0;
        do {
            x = 2.0 * uniform01(rng_) - 1.0;
            y = 2.0 * uniform01(rng_) - 1.0;
            s = x * x + y * y;
        } while (!(s < 1.0 && x != 0.0 && y != 0.0));
        double l = 0.0;
        if (s > 1e-4) {
            l = std::log(s);
        } else {
            // Tiny s loses precision in log(s): scale both coordinates by a power
            // of two first and add the scale back in the logarithm.
            int e = 0;
            std::frexp(std::max(std::fabs(x), std::fabs(y)), &e);
            x = std::ldexp(x, -e);
            y = std::ldexp(y, -e);
            s = x * x + y * y;
            l = std::log(s) + e * 1.3862943611198906;  // ln(4)
        }
        const double f = std::sqrt(-2.0 * l / s);
        spare_ = y * f;
        has_spare_ = true;
        return x * f;
    }

private:
    Rng rng_;
    bool has_spare_ = false;
    double spare_ = 0.0;
};

// Whether the LDL^T factor of `m` (symmetric, full storage), ordered as Eigen's
// simplicial solver orders it (approximate minimum degree), has at most `budget`
// nonzeros below the diagonal. Row k of the factor holds the nodes of the
// elimination tree met on the way up from the entries of column k above the
// diagonal (Liu's row subtrees), so the count needs O(n) memory and stops as
// soon as it passes the budget: a graph whose factor would fill up costs no
// more than the budget to turn away.
bool factor_within(const SparseMatrix& m, std::size_t budget) {
    const Eigen::Index n = m.rows();
    Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> inverse;
    Eigen::AMDOrdering<int>()(m, inverse);
    SparseMatrix upper(n, n);
    upper.selfadjointView<Eigen::Upper>() = m.selfadjointView<Eigen::Lower>().twistedBy(inverse.inverse());
    std::vector<Eigen::Index> parent(static_cast<std::size_t>(n), -1);
    std::vector<Eigen::Index> tag(static_cast<std::size_t>(n), -1);
    std::size_t fill = 0;
    for (Eigen::Index k = 0; k < n; ++k) {
        tag[static_cast<std::size_t>(k)] = k;
        for (SparseMatrix::InnerIterator it(upper, k); it; ++it) {
            for (Eigen::Index i = it.index(); i < k && tag[static_cast<std::size_t>(i)] != k;
                 i = parent[static_cast<std::size_t>(i)]) {
                if (parent[static_cast<std::size_t>(i)] == -1) parent[static_cast<std::size_t>(i)] = k;
                if (++fill > budget) return false;
                tag[static_cast<std::size_t>(i)] = k;
            }
        }
    }
    return true;
}

// The Laplacian grounded at the lowest node of every connected component: the
// rows and columns of those nodes removed, which leaves a positive definite
// system (each component keeps a connection to its removed node). For any z that
// sums to 0 on every component, the solution x with 0 at the grounded nodes
// solves L x = z, so x = L^+ z plus a constant on each component and
// z . x = z^T L^+ z. Factorised once (sparse LDL^T, AMD ordering); every solve
// reuses the factor.
class GroundedLaplacian {
public:
    // Without a fill budget the factorisation always runs; with one, a factor
    // predicted to hold more nonzeros than that is not attempted (factored()
    // false).
    explicit GroundedLaplacian(const SparseMatrix& a,
                               std::size_t fill_budget = std::numeric_limits<std::size_t>::max()) {
        const auto n = static_cast<uint32_t>(a.cols());
        components_ = label_components(a, component_, 0);
        size_.assign(components_, 0);
        for (uint32_t c : component_) ++size_[c];
        reduced_.assign(n, -1);
        std::vector<uint8_t> has_ground(components_, 0);
        for (uint32_t v = 0; v < n; ++v) {
            if (!has_ground[component_[v]]) {
                has_ground[component_[v]] = 1;  // the lowest node of its component
                continue;
            }
            reduced_[v] = kept_++;
        }
        Triplets entries;
        for (const Eigen::Triplet<double>& t : laplacian_entries(a, 1.0, 0.0)) {
            const Eigen::Index i = reduced_[static_cast<std::size_t>(t.row())];
            const Eigen::Index j = reduced_[static_cast<std::size_t>(t.col())];
            if (i >= 0 && j >= 0) entries.emplace_back(i, j, t.value());
        }
        if (kept_ > 0) {
            const SparseMatrix grounded = from_entries(kept_, entries);
            if (fill_budget != std::numeric_limits<std::size_t>::max() && !factor_within(grounded, fill_budget)) {
                factored_ = false;
            } else {
                factor_.compute(grounded);
                factored_ = factor_.info() == Eigen::Success;
            }
        }
        rhs_.resize(kept_);
    }

    // False when the factorisation failed; a graph without edges has nothing to
    // factorise and counts as factored.
    bool factored() const { return factored_; }

    // Subtracts from z the mean of its entries over each component.
    void centre(double* z) const {
        mean_.assign(components_, 0.0);
        for (std::size_t v = 0; v < component_.size(); ++v) mean_[component_[v]] += z[v];
        for (uint32_t c = 0; c < components_; ++c) mean_[c] /= static_cast<double>(size_[c]);
        for (std::size_t v = 0; v < component_.size(); ++v) z[v] -= mean_[component_[v]];
    }

    // x with L x = z (0 at the grounded nodes), for z centred per component.
    void solve(const double* z, double* x) const {
        for (std::size_t v = 0; v < reduced_.size(); ++v)
            if (reduced_[v] >= 0) rhs_[reduced_[v]] = z[v];
        if (kept_ > 0) solution_ = factor_.solve(rhs_);
        for (std::size_t v = 0; v < reduced_.size(); ++v) x[v] = reduced_[v] >= 0 ? solution_[reduced_[v]] : 0.0;
    }

    // z^T L^+ z for z centred per component.
    double quadratic_form(const double* z) const {
        if (kept_ == 0) return 0.0;
        for (std::size_t v = 0; v < reduced_.size(); ++v)
            if (reduced_[v] >= 0) rhs_[reduced_[v]] = z[v];
        return rhs_.dot(factor_.solve(rhs_));  // the grounded entries of the solution are 0
    }

private:
    std::vector<uint32_t> component_;
    uint32_t components_ = 0;
    std::vector<uint32_t> size_;
    std::vector<Eigen::Index> reduced_;  // row in the grounded system, -1 for grounded nodes
    Eigen::Index kept_ = 0;
    Eigen::SimplicialLDLT<SparseMatrix> factor_;
    bool factored_ = true;
    mutable Eigen::VectorXd rhs_;
    mutable Eigen::VectorXd solution_;
    mutable std::vector<double> mean_;
};

// The operator P L^+ P of a connected graph (P removes the mean), for Spectra:
// its largest eigenvalue is 1 / lambda_2 of L, and the spectrum of L^+ falls
// off so quickly that Lanczos converges in a few restarts where the shifted
// Laplacian c*I - L, whose top eigenvalues crowd together on long, thin graphs,
// converges slowly or not at all.
class PseudoInverseProduct {
public:
    using Scalar = double;

    explicit PseudoInverseProduct(const GroundedLaplacian& grounded, Eigen::Index n) : grounded_(grounded), n_(n) {}
    Eigen::Index rows() const { return n_; }
    Eigen::Index cols() const { return n_; }
    void perform_op(const double* x_in, double* y_out) const {
        poll_interrupt();
        centred_.assign(x_in, x_in + n_);
        grounded_.centre(centred_.data());
        grounded_.solve(centred_.data(), y_out);
        grounded_.centre(y_out);
    }

private:
    const GroundedLaplacian& grounded_;
    Eigen::Index n_;
    mutable std::vector<double> centred_;
};

constexpr Eigen::Index kMaxRestarts = 1000;
constexpr double kLanczosTolerance = 1e-10;
// The pseudo-inverse is used while the grounded Laplacian's factor holds at most
// this many nonzeros per node and adjacency entry. Measured: parts of New York's
// road network 0.6 to 0.9, a 200 x 200 grid 4.5, while random sparse graphs fill
// up (5,000 nodes with 3 links each: 39, and 0.7 s to factorise where the
// shifted solve takes 0.03 s; 20,000 such nodes: 190, and minutes). Those are
// well knit, and the shifted solve converges on them within about 20 restarts.
constexpr std::size_t kFillPerEntry = 16;

// lambda_2 of a connected graph's Laplacian as c minus the second largest
// eigenvalue of c*I - L, c = 1 + the largest degree, by Spectra's restarted
// Lanczos (nev 2, ncv min(20, n), its default start vector). False when fewer
// than two eigenvalues converged within max_restarts.
bool fiedler_value_by_shift(const SparseMatrix& a, const Eigen::VectorXd& diagonal, Eigen::Index max_restarts,
                            double& value) {
    const double c = diagonal.maxCoeff() + 1.0;
    const SparseMatrix shifted = from_entries(a.rows(), laplacian_entries(a, -1.0, c));
    Spectra::SparseSymMatProd<double> product(shifted);
    const Eigen::Index ncv = std::min<Eigen::Index>(20, a.rows());
    Spectra::SymEigsSolver<Spectra::SparseSymMatProd<double>> solver(product, 2, ncv);
    solver.init();
    const Eigen::Index converged =
        solver.compute(Spectra::SortRule::LargestAlge, max_restarts, kLanczosTolerance, Spectra::SortRule::LargestAlge);
    if (converged < 2) return false;
    const double result = c - solver.eigenvalues()[1];
    value = result > 0.0 ? result : 0.0;
    return true;
}

// lambda_2 of a connected graph's Laplacian as 1 / the largest eigenvalue of
// P L^+ P (Spectra, nev 1, ncv min(20, n)). False when the factor would exceed
// its fill budget, the factorisation fails or the solve does not converge.
bool fiedler_value_by_inversion(const SparseMatrix& a, double& value) {
    const auto size = static_cast<std::size_t>(a.rows() + a.nonZeros());
    const GroundedLaplacian grounded(a, kFillPerEntry * size);
    if (!grounded.factored()) return false;
    PseudoInverseProduct product(grounded, a.rows());
    const Eigen::Index ncv = std::min<Eigen::Index>(20, a.rows());
    Spectra::SymEigsSolver<PseudoInverseProduct> solver(product, 1, ncv);
    solver.init();
    if (solver.compute(Spectra::SortRule::LargestAlge, kMaxRestarts, kLanczosTolerance,
                       Spectra::SortRule::LargestAlge) < 1)
        return false;
    const double top = solver.eigenvalues()[0];
    if (!(top > 0.0)) return false;
    value = 1.0 / top;
    return true;
}

}  // namespace

double algebraic_connectivity(const ArrayGraph& graph) {
    const uint32_t n = graph.node_count();
    if (n < 2) return 0.0;
    const SparseMatrix a = build_adjacency_matrix(graph);
    if (count_components_upto(a) > 1) return 0.0;

    if (n <= kDenseLimit) {
        const double second = dense_eigenvalues(build_laplacian(a))[1];
        return second > 0.0 ? second : 0.0;
    }
    const Eigen::VectorXd degree = column_sums(a);
    // The diagonal of L: the degree without a self loop.
    Eigen::VectorXd diagonal = degree - a.diagonal();
    if (n > kLanczosLimit) return diagonal.minCoeff() / std::sqrt(static_cast<double>(n));

    // Lanczos on the shifted Laplacian c*I - L crawls on long, thin graphs (roads,
    // lattices), whose top eigenvalues crowd together: hundreds of restarts, or
    // no convergence at all. The pseudo-inverse spreads the small end of the
    // spectrum apart and converges in a few, and its factor is cheap on exactly
    // those graphs; graphs whose factor would fill up are well knit, and the
    // shifted solve settles them quickly.
    double value = 0.0;
    if (fiedler_value_by_inversion(a, value)) return value;
    if (fiedler_value_by_shift(a, diagonal, kMaxRestarts, value)) return value;
    return 0.0;
}

double kirchhoff_index(const ArrayGraph& graph, const KirchhoffConfig& config) {
    const uint32_t n = graph.node_count();
    if (n < 2) return 0.0;
    const SparseMatrix a = build_adjacency_matrix(graph);

    if (n <= kDenseLimit) {
        const Eigen::VectorXd lambda = dense_eigenvalues(build_laplacian(a));
        double sum = 0.0;
        for (Eigen::Index i = 1; i < lambda.size(); ++i)
            if (lambda[i] > kZeroEigenvalue) sum += 1.0 / lambda[i];
        return static_cast<double>(n) * sum;
    }

    const GroundedLaplacian grounded(a);
    if (!grounded.factored()) return 0.0;
    Rng rng(config.seed);
    std::vector<double> z(n);
    double sum = 0.0;
    for (uint32_t probe = 0; probe < config.num_probes; ++probe) {
        poll_interrupt();
        for (uint32_t v = 0; v < n; ++v) z[v] = bounded(rng, 2) == 1 ? 1.0 : -1.0;
        // Centred per component, z lies in the range of L, where the estimate
        // z^T L^+ z has expectation trace(L^+) without the bias of a shift.
        grounded.centre(z.data());
        sum += grounded.quadratic_form(z.data());
    }
    return static_cast<double>(n) * (sum / static_cast<double>(config.num_probes));
}

double natural_connectivity(const ArrayGraph& graph, uint32_t num_probes, uint32_t lanczos_steps, uint64_t seed) {
    if (lanczos_steps == 0) throw std::invalid_argument("natural_connectivity: lanczos_steps must be > 0");
    const uint32_t n = graph.node_count();
    if (n < 2) return 0.0;
    if (n > kDenseLimit) {
        // Each probe's quadrature holds a dense tridiagonal matrix of min(n, steps)
        // rows and its eigenvectors.
        const uint64_t rows = std::min(n, lanczos_steps);
        require_count_fits("natural_connectivity", "lanczos_steps", lanczos_steps, saturating_product(rows, rows),
                           2 * sizeof(double), "two dense matrices of min(n, lanczos_steps) squared entries");
    }
    const SparseMatrix a = build_adjacency_matrix(graph);
    const double size = static_cast<double>(n);

    if (n <= kDenseLimit) {
        LogMeanExp terms;
        for (double lambda : dense_eigenvalues(a)) terms.add(lambda, 1.0);
        return terms.result(std::log(terms.plain_sum() / size), -std::log(size));
    }

    NormalSource normal(seed);
    Eigen::Index steps = std::min<Eigen::Index>(index_of(n), lanczos_steps);
    Eigen::VectorXd q(index_of(n));
    Eigen::VectorXd q_prev(index_of(n));
    Eigen::VectorXd w(index_of(n));
    std::vector<double> alpha(static_cast<std::size_t>(steps));
    std::vector<double> beta(static_cast<std::size_t>(steps) + 1);
    LogMeanExp terms;
    for (uint32_t probe = 0; probe < num_probes; ++probe) {
        poll_interrupt();
        for (Eigen::Index i = 0; i < q.size(); ++i) q[i] = normal.next();
        const double squared_norm = q.squaredNorm();
        if (squared_norm > 0.0) q /= std::sqrt(squared_norm);
        q_prev.setZero();
        for (Eigen::Index j = 0; j < steps; ++j) {
            poll_interrupt();  // one sparse product per step: the poll is lost beside it
            const auto at = static_cast<std::size_t>(j);
            w.noalias() = a * q;
            if (j > 0) w -= beta[at] * q_prev;
            alpha[at] = q.dot(w);
            w -= alpha[at] * q;
            // One more pass against the current vector only: earlier vectors are
            // not kept, so memory stays at three vectors.
            const double e = q.dot(w);
            w -= e * q;
            alpha[at] += e;
            beta[at + 1] = w.norm();
            if (beta[at + 1] < kLanczosBreakdown) {
                steps = j + 1;  // for this probe and every later one
                break;
            }
            q_prev = q;
            q = w / beta[at + 1];
        }
        Eigen::MatrixXd t = Eigen::MatrixXd::Zero(steps, steps);
        for (Eigen::Index i = 0; i < steps; ++i) {
            t(i, i) = alpha[static_cast<std::size_t>(i)];
            if (i + 1 < steps) t(i, i + 1) = t(i + 1, i) = beta[static_cast<std::size_t>(i) + 1];
        }
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(t);
        for (Eigen::Index i = 0; i < steps; ++i) {
            const double first = solver.eigenvectors()(0, i);
            terms.add(solver.eigenvalues()[i], first * first);
        }
    }
    const double probes = static_cast<double>(num_probes);
    const double plain = std::log(((size / probes) * terms.plain_sum()) / size);
    if (num_probes == 0) return plain;
    return terms.result(plain, std::log(size / probes) - std::log(size));
}

}  // namespace nubrix
