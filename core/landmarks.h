// Landmark distance tables for ALT lower bounds (Goldberg and Harrelson 2005).
//
// A few landmarks are chosen farthest-first; for each, the distances from it to
// every node and from every node to it are stored. By the triangle inequality,
// in the direction of travel, d(L, t) - d(L, s) and d(s, L) - d(t, L) never
// exceed d(s, t), so their maximum over the landmarks is an admissible lower
// bound, on directed graphs too.
#pragma once

#include <cstdint>
#include <vector>

#include "core/graph.h"
#include "core/graph_fingerprint.h"

namespace nubrix {

struct LandmarkData {
    // Landmarks actually chosen (at most the number requested).
    uint32_t num_landmarks = 0;
    // Per landmark in selection order: distance from the landmark to each node
    // (INF when unreachable).
    std::vector<std::vector<double>> from_landmark;
    // Per landmark in the same order: distance from each node to the landmark.
    std::vector<std::vector<double>> to_landmark;
    // ArrayGraph::fingerprint() of the graph the tables were computed on;
    // kUnknownFingerprint for tables made elsewhere.
    uint64_t graph_fingerprint = kUnknownFingerprint;

    // Lower bound on the shortest distance from s to t; 0.0 without landmarks.
    // With at least one landmark, s or t not less than the table length throws
    // std::out_of_range. O(num_landmarks), no allocation, safe from many threads.
    double lower_bound(uint32_t s, uint32_t t) const;
};

// Picks the first landmark uniformly with an MT19937-64 engine seeded with `seed`,
// then repeatedly the node with the largest finite distance from the landmarks
// chosen so far (lowest id on ties), stopping early when every such distance is
// 0. Costs two one-to-all searches per landmark; the two searches of a landmark
// run in parallel on graphs whose nodes and edges number more than 100,000
// (core/parallel.h, kSearchWorkFork). The count is capped at the
// node count; std::invalid_argument "precompute_landmarks: num_landmarks = N
// needs ..." before any work when the tables of that many landmarks (2 x count x
// n doubles) could never be held (core/memory_budget.h).
LandmarkData precompute_landmarks(const ArrayGraph& graph, uint32_t num_landmarks, uint64_t seed);

}  // namespace nubrix
