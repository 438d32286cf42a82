// Edge betweenness on a unit grid whose shortest-path counts exceed the double
// range (about 1e312 paths between opposite corners of a 521 x 521 grid). Too
// large for a Python oracle within the suite's budget; checked against the
// grid's symmetry and exact totals instead.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "analysis/network_measures/betweenness.h"
#include "core/random.h"
#include "test_graphs.h"

namespace nubrix {
namespace {

using testing::E;

TEST(EdgeBetweenness, GridPastTheCountOverflowIsFiniteSymmetricAndExact) {
    constexpr uint32_t kSide = 521;
    constexpr uint32_t n = kSide * kSide;
    constexpr uint64_t kSeed = 42;

    // The one sampled source is the first entry of the seeded shuffle; label the
    // grid so that it is the corner (0, 0), where the grid is symmetric about
    // its diagonal.
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    Rng rng(kSeed);
    shuffle(order, rng);
    const uint32_t source = order[0];
    auto label = [&](uint32_t r, uint32_t c) {
        const uint32_t p = r * kSide + c;
        return p == 0 ? source : (p == source ? 0u : p);
    };
    std::vector<E> edges;
    for (uint32_t r = 0; r < kSide; ++r) {
        for (uint32_t c = 0; c < kSide; ++c) {
            if (c + 1 < kSide) {
                edges.push_back({label(r, c), label(r, c + 1), 1.0});
                edges.push_back({label(r, c + 1), label(r, c), 1.0});
            }
            if (r + 1 < kSide) {
                edges.push_back({label(r, c), label(r + 1, c), 1.0});
                edges.push_back({label(r + 1, c), label(r, c), 1.0});
            }
        }
    }
    const ArrayGraph graph = testing::graph_of(n, edges);
    // Corner-to-corner paths: C(2 (side - 1), side - 1) > the largest double.
    const double log_paths = std::lgamma(2.0 * (kSide - 1) + 1.0) - 2.0 * std::lgamma(kSide - 1 + 1.0);
    ASSERT_GT(log_paths, std::log(std::numeric_limits<double>::max()));
    // Position of each directed edge (tail, head) in the CSR order.
    auto edge_at = [&](uint32_t tail, uint32_t head) {
        for (uint32_t e = graph.offsets()[tail]; e < graph.offsets()[tail + 1]; ++e)
            if (graph.targets()[e] == head) return e;
        ADD_FAILURE() << "no edge " << tail << " -> " << head;
        return 0u;
    };

    BetweennessConfig config;
    config.sample_sources = 1;
    config.seed = kSeed;
    const BetweennessResult result = edge_betweenness(graph, config);
    ASSERT_EQ(result.sources_used, 1u);

    double total = 0.0;
    for (double x : result.edge_scores) {
        ASSERT_TRUE(std::isfinite(x));
        total += x;
    }
    for (double x : result.node_scores) ASSERT_TRUE(std::isfinite(x));

    // Every shortest path from the corner runs right and down, so its edges sum
    // to the path length: the scores total n * sum of distances (scaled by n / 1).
    const double distances = static_cast<double>(kSide) * kSide * (kSide - 1);
    EXPECT_NEAR(total / (static_cast<double>(n) * distances), 1.0, 1e-12);
    // The corner's two edges share every pair.
    EXPECT_NEAR(result.edge_scores[edge_at(label(0, 0), label(0, 1))], static_cast<double>(n) * (n - 1) / 2.0,
                1e-9 * n * n);

    // Mirror symmetry about the diagonal; edges back toward the corner carry nothing.
    double worst = 0.0;
    for (uint32_t r = 0; r < kSide; ++r) {
        for (uint32_t c = 0; c + 1 < kSide; ++c) {
            const double right = result.edge_scores[edge_at(label(r, c), label(r, c + 1))];
            const double down = result.edge_scores[edge_at(label(c, r), label(c + 1, r))];
            worst = std::max(worst, std::fabs(right - down) / std::max(1.0, right));
            EXPECT_EQ(result.edge_scores[edge_at(label(r, c + 1), label(r, c))], 0.0);
        }
        for (uint32_t c = 0; c < kSide; ++c) {
            const double here = result.node_scores[label(r, c)];
            const double mirror = result.node_scores[label(c, r)];
            worst = std::max(worst, std::fabs(here - mirror) / std::max(1.0, here));
        }
    }
    EXPECT_LT(worst, 1e-12);
    // The far corner ends paths only.
    EXPECT_EQ(result.node_scores[label(kSide - 1, kSide - 1)], 0.0);
}

}  // namespace
}  // namespace nubrix
