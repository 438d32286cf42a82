// What Python cannot reach: a probe target outside the enumeration, stochastic
// fragility called from inside another parallel region, and probe targets beyond
// the memory kept for them.
#include "analysis/scenarios/stochastic_fragility.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/ch/contraction_hierarchy.h"
#include "core/ch/shortcut_index.h"
#include "test_graphs.h"

namespace nubrix {
namespace {

using testing::E;
using testing::both_ways;
using testing::graph_of;

// A 5 x 5 grid with uneven weights, both directions.
ArrayGraph grid() {
    std::vector<E> edges;
    for (uint32_t r = 0; r < 5; ++r)
        for (uint32_t c = 0; c < 5; ++c) {
            const uint32_t u = r * 5 + c;
            if (c + 1 < 5) edges.push_back({u, u + 1, 1.0 + (u % 3)});
            if (r + 1 < 5) edges.push_back({u, u + 5, 1.0 + (u % 4)});
        }
    return graph_of(25, both_ways(edges));
}

void expect_same(const StochasticFragilityResult& a, const StochasticFragilityResult& b) {
    EXPECT_EQ(a.probe_pairs, b.probe_pairs);
    EXPECT_EQ(a.runs, b.runs);
    EXPECT_EQ(a.run_values, b.run_values);
    EXPECT_EQ(a.run_disconnected, b.run_disconnected);
    EXPECT_EQ(a.edge_failure_frequency, b.edge_failure_frequency);
    EXPECT_EQ(a.exceedance, b.exceedance);
}

TEST(StochasticFragility, AnUnknownTargetDrawsRandomPairs) {
    const ArrayGraph g = grid();
    const ContractionResult ch = build_ch(g);
    const ShortcutIndex index(ch);
    const std::vector<double> p(g.edge_count(), 0.2);
    StochasticFragilityConfig config;
    config.monte_carlo_runs = 6;
    config.od_sample_count = 8;
    const StochasticFragilityResult expected = stochastic_fragility(g, ch, index, p, config);
    ASSERT_EQ(expected.probe_pairs, 8u);
    config.target = static_cast<StochasticTarget>(7);
    expect_same(stochastic_fragility(g, ch, index, p, config), expected);
}

// Callers that are themselves parallel get the runs on their own thread and the
// same result.
TEST(StochasticFragility, InsideAParallelRegionGivesTheSameResult) {
    const ArrayGraph g = grid();
    const ContractionResult ch = build_ch(g);
    const ShortcutIndex index(ch);
    const std::vector<double> p(g.edge_count(), 0.3);
    StochasticFragilityConfig config;
    config.monte_carlo_runs = 9;
    const StochasticFragilityResult expected = stochastic_fragility(g, ch, index, p, config);
    std::vector<StochasticFragilityResult> inner(6);
#pragma omp parallel for num_threads(3)
    for (int i = 0; i < 6; ++i) inner[static_cast<std::size_t>(i)] = stochastic_fragility(g, ch, index, p, config);
    for (const StochasticFragilityResult& r : inner) expect_same(r, expected);
}

// Targets beyond the kept ones are computed again in each run that needs them;
// the values are the same, so the result does not depend on the bound.
TEST(StochasticFragility, TheBoundOnKeptTargetsChangesNothing) {
    const ArrayGraph g = grid();
    const ContractionResult ch = build_ch(g);
    const ShortcutIndex index(ch);
    std::vector<double> p(g.edge_count(), 0.15);
    for (std::size_t e = 0; e < p.size(); e += 4) p[e] = 0.0;
    StochasticFragilityConfig config;
    config.monte_carlo_runs = 12;
    config.od_sample_count = 15;
    const StochasticFragilityResult expected = stochastic_fragility(g, ch, index, p, config);
    ASSERT_EQ(expected.probe_pairs, 15u);
    const uint64_t per_target = uint64_t{g.node_count()} * sizeof(double);
    for (uint64_t bytes : {uint64_t{0}, per_target, 3 * per_target + 1}) {
        expect_same(detail::stochastic_fragility(g, ch, index, p, config, bytes), expected);
        std::vector<StochasticFragilityResult> inner(2);
#pragma omp parallel for num_threads(2)
        for (int i = 0; i < 2; ++i)
            inner[static_cast<std::size_t>(i)] = detail::stochastic_fragility(g, ch, index, p, config, bytes);
        for (const StochasticFragilityResult& r : inner) expect_same(r, expected);
    }
}

}  // namespace
}  // namespace nubrix
