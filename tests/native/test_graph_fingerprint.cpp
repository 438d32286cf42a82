// Native checks of the graph fingerprints that Python cannot reach: the lazy value
// through copies and moves, many threads asking at once, and what the two
// fingerprints cover.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "core/ch/contraction_hierarchy.h"
#include "core/ch/hierarchy_inputs.h"
#include "core/graph.h"
#include "core/graph_fingerprint.h"

namespace nubrix {
namespace {

ArrayGraph triangle(double weight, std::vector<Coord> coords = {}) {
    return ArrayGraph({0, 1, 2, 3}, {1, 2, 0}, {weight, 1.0, 2.0}, std::move(coords));
}

TEST(GraphFingerprint, CoversEdgesAndWeightsButNotCoordinates) {
    const uint64_t plain = triangle(1.0).fingerprint();
    EXPECT_NE(plain, kUnknownFingerprint);
    EXPECT_EQ(triangle(1.0, {{1, 2}, {3, 4}, {5, 6}}).fingerprint(), plain);
    EXPECT_NE(triangle(1.5).fingerprint(), plain);
    EXPECT_EQ(triangle(0.0).fingerprint(), triangle(-0.0).fingerprint());
    // Same targets in another order: another graph.
    EXPECT_NE(ArrayGraph({0, 1, 2, 3}, {2, 0, 1}, {1.0, 1.0, 2.0}, {}).fingerprint(), plain);
    // An isolated node more: another graph.
    EXPECT_NE(ArrayGraph({0, 1, 2, 3, 3}, {1, 2, 0}, {1.0, 1.0, 2.0}, {}).fingerprint(), plain);
}

TEST(GraphFingerprint, CoordinateFingerprintCoversCoordinatesOnly) {
    const ArrayGraph here = triangle(1.0, {{1, 2}, {3, 4}, {5, 6}});
    EXPECT_EQ(triangle(9.0, {{1, 2}, {3, 4}, {5, 6}}).coordinate_fingerprint(), here.coordinate_fingerprint());
    EXPECT_NE(triangle(1.0, {{1, 2}, {3, 4}, {5, 7}}).coordinate_fingerprint(), here.coordinate_fingerprint());
    EXPECT_NE(triangle(1.0).coordinate_fingerprint(), here.coordinate_fingerprint());
}

TEST(GraphFingerprint, CopiesKeepItAndAMovedFromGraphComputesItsOwn) {
    ArrayGraph g = triangle(1.0);
    const uint64_t value = g.fingerprint();
    const ArrayGraph copy = g;
    EXPECT_EQ(copy.fingerprint(), value);
    ArrayGraph moved = std::move(g);
    EXPECT_EQ(moved.fingerprint(), value);
    // The moved-from graph lost its arrays and must not keep their value.
    EXPECT_NE(g.fingerprint(), value);  // NOLINT(bugprone-use-after-move)
    ArrayGraph assigned = triangle(7.0);
    assigned.fingerprint();
    assigned = copy;
    EXPECT_EQ(assigned.fingerprint(), value);
}

TEST(GraphFingerprint, ManyThreadsAskingAtOnceGetOneValue) {
    std::vector<uint32_t> offsets{0};
    std::vector<uint32_t> targets;
    std::vector<double> weights;
    for (uint32_t u = 0; u < 20000; ++u) {
        targets.push_back((u * 7919u + 1u) % 20000u);
        weights.push_back(u * 0.5);
        offsets.push_back(static_cast<uint32_t>(targets.size()));
    }
    const ArrayGraph g(offsets, targets, weights, {});
    const uint64_t expected = edge_fingerprint(offsets, targets, weights);
    std::vector<uint64_t> seen(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&, t] { seen[t] = g.fingerprint(); });
    for (std::thread& t : threads) t.join();
    for (const uint64_t v : seen) EXPECT_EQ(v, expected);
}

// A reader checks a stored fingerprint from both ends: the stream over the front,
// the rewind over the back, meeting anywhere. They must meet at every split
// exactly when the fingerprint is that of the arrays.
TEST(GraphFingerprint, TheRewindMeetsTheStreamAtEverySplitOnlyForTheRightFingerprint) {
    const std::vector<uint32_t> offsets{0, 3, 3, 7, 10, 12};
    const std::vector<uint32_t> targets{1, 4, 4, 0, 2, 2, 3, 4, 0, 1, 3, 0};
    // Zero of both signs (one fingerprint), ties, an infinite weight.
    const std::vector<double> weights{0.0, -0.0, 2.5, 2.5, 1e300, 7.0, 0.0, 3.25, INFINITY, 1.0, -0.0, 4.0};
    const std::size_t m = targets.size();
    const uint64_t right = edge_fingerprint(offsets, targets, weights);
    std::vector<double> other_weights = weights;
    other_weights[m - 1] = 4.5;
    std::vector<uint32_t> other_targets = targets;
    other_targets[0] = 2;
    struct Case {
        const char* what;
        const std::vector<uint32_t>& targets;
        const std::vector<double>& weights;
        uint64_t fingerprint;
        bool meets;
    };
    const Case cases[] = {
        {"the arrays' own", targets, weights, right, true},
        {"another fingerprint", targets, weights, right ^ (uint64_t{1} << 40), false},
        {"the last weight changed", targets, other_weights, right, false},
        {"the first target changed", other_targets, weights, right, false},
    };
    for (const Case& c : cases) {
        for (std::size_t split = 0; split <= m; ++split) {
            EdgeFingerprintStream front(offsets.size() - 1, m);
            front.offsets(offsets.data(), offsets.size());
            front.edges(c.targets.data(), c.weights.data(), split);
            // The back in pieces of two, the last piece first.
            EdgeFingerprintRewind back(c.fingerprint);
            ASSERT_TRUE(back.possible());
            for (std::size_t end = m; end > split;) {
                const std::size_t first = end - split >= 2 ? end - 2 : split;
                back.edges(c.targets.data() + first, c.weights.data() + first, end - first);
                end = first;
            }
            EXPECT_EQ(back.meets(front), c.meets) << c.what << ", split at edge " << split;
        }
    }
    // No state finishes to 0, and two finish to 1: those are checked forward.
    EXPECT_FALSE(EdgeFingerprintRewind(kUnknownFingerprint).possible());
    EXPECT_FALSE(EdgeFingerprintRewind(1).possible());
    EdgeFingerprintStream whole(offsets.size() - 1, m);
    whole.offsets(offsets.data(), offsets.size());
    whole.edges(targets.data(), weights.data(), m);
    EXPECT_FALSE(EdgeFingerprintRewind(1).meets(whole));
}

TEST(GraphFingerprint, AHierarchyCarriesItsGraphsAndIsCheckedByIt) {
    const ArrayGraph light = triangle(1.0);
    const ArrayGraph heavy = triangle(5.0);
    const ContractionResult ch = build_ch(heavy);
    EXPECT_EQ(ch.graph_fingerprint, heavy.fingerprint());
    require_matching_hierarchy("op", ch, heavy);
    try {
        require_matching_hierarchy("op", ch, light);
        FAIL() << "expected an exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "op: the hierarchy was built from another graph (same node count, different edges or weights)");
    }
    ContractionResult unknown = ch;
    unknown.graph_fingerprint = kUnknownFingerprint;
    require_matching_hierarchy("op", unknown, light);  // checked by its node count only
}

}  // namespace
}  // namespace nubrix
