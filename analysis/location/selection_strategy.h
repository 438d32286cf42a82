// The order in which the removal analyses (location fragility, progressive
// fragility) take edges out of a network.
#pragma once

#include <cstdint>

namespace nubrix {

enum class SelectionStrategy : uint32_t {
    // Each step removes the remaining candidate whose removal raises the measured
    // risk most (the earliest candidate on ties).
    GREEDY_FRAGILITY = 0,
    // Candidates are removed by descending edge betweenness.
    GREEDY_BETWEENNESS = 1,
    // Random removal orders, one seeded engine per run; statistics over the runs.
    MONTE_CARLO = 2,
};

}  // namespace nubrix
