/*
 * Assembles the dense Laplacian of a weighted edge list, optionally rescales it to a unit
 * diagonal, and picks one eigenvalue from its spectrum. Argument checks come first; assembly,
 * scaling and decomposition then work on the same matrix in turn. Nothing is kept between calls.
 */
#include "analysis/network_measures/dense_fiedler_value.h"

#include <Eigen/Dense>

#include <cmath>
#include <stdexcept>
#include <string>

namespace nubrix {

namespace {
constexpr const char* kOperation = "dense_fiedler_value";
}

double dense_fiedler_value(uint32_t node_count, const std::vector<uint32_t>& first, const std::vector<uint32_t>& second,
                           const std::vector<double>& weights, bool normalized) {
    // At least two nodes are needed because the result is the eigenvalue at index 1.
    if (node_count < 2 || node_count > kDenseFiedlerMaxNodes)
        throw std::invalid_argument(std::string(kOperation) + ": node_count = " + std::to_string(node_count) +
                                    " must be in [2, " + std::to_string(kDenseFiedlerMaxNodes) + "]");
    if (first.size() != weights.size() || second.size() != weights.size())
        throw std::invalid_argument(std::string(kOperation) + ": ends and weights must have one entry per edge");
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const uint32_t bad = first[i] >= node_count ? first[i] : second[i] >= node_count ? second[i] : node_count;
        if (bad != node_count)
            throw std::invalid_argument(std::string(kOperation) + ": edge " + std::to_string(i) + " joins node " +
                                        std::to_string(bad) + ", not below node_count " + std::to_string(node_count));
    }
    const Eigen::Index n = node_count;
    Eigen::MatrixXd laplacian = Eigen::MatrixXd::Zero(n, n);
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const Eigen::Index u = first[i], v = second[i];
        if (u == v) continue;
        // Accumulating lets repeated pairs add up: (0, 1) with weight 2 and (1, 0) with weight 3
        // leave -5 off the diagonal and 5 on it.
        laplacian(u, v) -= weights[i];
        laplacian(v, u) -= weights[i];
        laplacian(u, u) += weights[i];
        laplacian(v, v) += weights[i];
    }
    if (normalized) {
        Eigen::VectorXd scale(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            // The negated test also rejects a NaN degree, which `<= 0.0` would let through.
            if (!(laplacian(i, i) > 0.0))
                throw std::invalid_argument(std::string(kOperation) + ": node " + std::to_string(i) +
                                            " has weighted degree 0; the normalized Laplacian needs every degree > 0");
            scale(i) = 1.0 / std::sqrt(laplacian(i, i));
        }
        // Divides entry (i, j) by sqrt(d_i * d_j): weight 3 between degrees 4 and 9 becomes -0.5.
        laplacian = scale.asDiagonal() * laplacian * scale.asDiagonal();
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(laplacian, Eigen::EigenvaluesOnly);
    if (solver.info() != Eigen::Success)
        throw std::runtime_error(std::string(kOperation) + ": the eigen-decomposition did not converge");
    // Two nodes joined by weight 3 have the plain eigenvalues 0 and 6, so 6 is returned.
    return solver.eigenvalues()(1);  // ascending
}

}  // namespace nubrix
