// Native checks of the pieces that Python cannot reach directly: the stream
// helpers' bounds, the CSR sort, the random-number module and the number parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "core/binary_io.h"
#include "core/csr_build.h"
#include "core/graph.h"
#include "core/graph_builders.h"
#include "core/number_parse.h"
#include "core/random.h"

namespace nubrix {
namespace {

// Checks binary vector reading and writing, graph construction, the counting sort that groups
// edges by source, random draws, number parsing and formatting, and one CSV error. Where possible
// the expected value is worked out a second way, by a standard algorithm or by a second generator
// with the same seed that is advanced in step. Many error messages are compared in full, so
// rewording one in the library means changing it here.
TEST(BinaryIo, CountLargerThanTheStreamIsRefusedBeforeAllocating) {
    std::stringstream s;
    // A stored vector is a 64-bit element count followed by the elements. This count claims 2^60
    // doubles, or 2^63 bytes, with 4 bytes behind it. Trying to allocate first would raise
    // bad_alloc or length_error, and neither is a runtime_error.
    const uint64_t huge = uint64_t{1} << 60;
    s.write(reinterpret_cast<const char*>(&huge), sizeof huge);
    s.write("abcd", 4);
    try {
        read_vector<double>(s);
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to read vector data");
    }
}

TEST(BinaryIo, RoundTripAndShortReads) {
    std::stringstream s;
    write_u32(s, 7);
    write_vector(s, std::vector<uint32_t>{1, 2, 3});
    write_vector(s, std::vector<double>{});
    EXPECT_EQ(read_u32(s), 7u);
    EXPECT_EQ(read_vector<uint32_t>(s), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_TRUE(read_vector<double>(s).empty());
    // The stream is used up by now, so not even a count can be read. The next check offers 2 of
    // the 4 bytes that a u32 needs.
    EXPECT_THROW(read_vector<double>(s), std::runtime_error);
    std::stringstream t("ab");
    EXPECT_THROW(read_u32(t), std::runtime_error);
}

TEST(Graph, EdgeListConstructorGroupsBySource) {
    std::vector<Edge> edges{{2, 0, 4.0, 0, {}}, {0, 1, 1.0, 0, {}}, {1, 2, 3.0, 0, {}}, {0, 2, 2.0, 0, {}}};
    ArrayGraph g(3, std::move(edges));
    // An empty list shows that the constructor took over the vector instead of copying it.
    EXPECT_TRUE(edges.empty());
    // Node 0 has two edges and nodes 1 and 2 have one each, so the running sums are 0, 2, 3, 4.
    EXPECT_EQ(g.offsets(), (std::vector<uint32_t>{0, 2, 3, 4}));
    auto t = g.outgoing_targets(0);
    auto w = g.outgoing_weights(0);
    ASSERT_EQ(t.size(), 2u);
    // Checks that each weight stayed with its target, without fixing the order of edges inside one
    // source.
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(w[i], t[i] == 1 ? 1.0 : 2.0);
    EXPECT_FALSE(g.node_coordinate(0).has_value());
    EXPECT_FALSE(g.node_label(0).has_value());
    EXPECT_FALSE(g.node_external_id(0).has_value());
}

TEST(Graph, FourArrayConstructorMovesArraysIn) {
    std::vector<uint32_t> offsets{0, 1, 1};
    std::vector<uint32_t> targets{1};
    std::vector<double> weights{INF};
    std::vector<Coord> coords{{1.0, 2.0}, {3.0, 4.0}};
    // Taken before the move: finding the same address in the graph proves that the buffer was
    // handed over, not copied.
    const uint32_t* data = targets.data();
    ArrayGraph g(std::move(offsets), std::move(targets), std::move(weights), std::move(coords));
    EXPECT_EQ(g.targets().data(), data);
    EXPECT_EQ(g.node_coordinate(1)->lon, 4.0);
    EXPECT_EQ(g.out_degree(1), 0u);
    // Node 1 has no edges, so its span starts one past the last target. That pointer may be formed
    // but not read.
    EXPECT_EQ(g.outgoing_targets(1).ptr, g.targets().data() + 1);
}

// The CSR sort against its definition: a stable sort of the edge indices by
// source, on edges drawn with repeated sources, nodes without edges and
// self loops.
TEST(Graph, CoordinatesMustBePlacesOnTheEarth) {
    // The coordinate under test goes to node 1, behind a valid node 0, so the messages must name
    // coords[1].
    const auto build = [](Coord c) {
        return ArrayGraph({0, 1, 1}, {1}, {1.0}, {Coord{43.7, 7.4}, c});
    };
    // Both limits belong to the allowed range.
    EXPECT_EQ(build(Coord{90.0, -180.0}).coords()[1].lon, -180.0);
    EXPECT_EQ(build(Coord{-90.0, 180.0}).coords()[1].lat, -90.0);
    // The NaN case matters because NaN is neither below -90 nor above 90: a check that only asks
    // whether a value is outside the range would let it through.
    const std::pair<Coord, const char*> bad[] = {
        {Coord{200.0, 7.4}, "ArrayGraph: coords[1].lat = 200 is not a latitude (must be in [-90, 90])"},
        {Coord{-90.5, 7.4}, "ArrayGraph: coords[1].lat = -90.5 is not a latitude (must be in [-90, 90])"},
        {Coord{43.7, 180.25}, "ArrayGraph: coords[1].lon = 180.25 is not a longitude (must be in [-180, 180])"},
        {Coord{std::nan(""), 7.4}, "ArrayGraph: coords[1].lat = nan is not a latitude (must be in [-90, 90])"},
        {Coord{43.7, -std::numeric_limits<double>::infinity()},
         "ArrayGraph: coords[1].lon = -inf is not a longitude (must be in [-180, 180])"},
    };
    for (const auto& [c, message] : bad) {
        try {
            build(c);
            FAIL() << "expected an exception for " << message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

TEST(CsrBuild, StableCountingSortMatchesAStableSortBySource) {
    Rng rng(7);
    for (uint32_t n : {0u, 1u, 5u, 40u}) {
        // Without nodes there is no valid endpoint to draw, so n = 0 gets no edges.
        const std::size_t m = n == 0 ? 0 : 3 * n;
        std::vector<uint32_t> sources(m), targets(m);
        std::vector<double> weights(m);
        for (std::size_t i = 0; i < m; ++i) {
            sources[i] = static_cast<uint32_t>(bounded(rng, n / 2 + 1));  // the upper half has no edges
            targets[i] = static_cast<uint32_t>(bounded(rng, n));
            // The weight is the edge's own index, so it tells apart edges that share source and
            // target.
            weights[i] = static_cast<double>(i);
        }
        std::vector<uint32_t> expected(m);
        std::iota(expected.begin(), expected.end(), 0u);
        std::stable_sort(expected.begin(), expected.end(),
                         [&](uint32_t a, uint32_t b) { return sources[a] < sources[b]; });
        // Filled by the call: order[p] is the input index of the edge that ends up at position p.
        std::vector<uint32_t> order;
        const CsrArrays csr = csr_from_edge_arrays("test", n, sources, targets, weights, order);
        EXPECT_EQ(order, expected);
        // Must hold before the loop below, which reads offsets[u + 1] up to u = n - 1.
        ASSERT_EQ(csr.offsets.size(), std::size_t{n} + 1);
        EXPECT_EQ(csr.offsets.front(), 0u);
        for (uint32_t u = 0; u < n; ++u) {
            for (uint32_t p = csr.offsets[u]; p < csr.offsets[u + 1]; ++p) {
                EXPECT_EQ(sources[order[p]], u);
                EXPECT_EQ(csr.targets[p], targets[order[p]]);
                EXPECT_EQ(csr.weights[p], weights[order[p]]);
            }
        }
        EXPECT_EQ(csr_from_edge_arrays("test", n, sources, targets, weights).offsets, csr.offsets);
    }
}

TEST(CsrBuild, RefusesMismatchedArraysAndSourcesOutOfRange) {
    const std::vector<uint32_t> two{0, 1};
    const std::vector<double> one_weight{1.0};
    EXPECT_THROW(csr_from_edge_arrays("test", 2, two, two, one_weight), std::invalid_argument);
    try {
        // With one node, source 0 is valid and source 1 is the first value out of range. The first
        // argument is the prefix of the error message.
        csr_from_edge_arrays("load_x", 1, two, two, {1.0, 1.0});
        FAIL() << "a source equal to the node count was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "load_x: edge source 1 must be < node count 1");
    }
}

TEST(Random, EngineMatchesTheReferenceSequence) {
    // The 10000th output of MT19937-64 seeded with 5489 is fixed by the C++ standard.
    Rng rng(5489);
    // Skips 9999 outputs, so the next one is the 10000th.
    rng.discard(9999);
    EXPECT_EQ(rng(), 9981545732273789042ull);
}

TEST(Random, UniformAndBoundedDraws) {
    Rng a(42), b(42);
    // b has the same seed as a, so x is the raw output that uniform01(a) uses up.
    const uint64_t x = b();
    // The shift keeps the top 53 bits and the divisor is 2^53. The largest result is (2^53 - 1) /
    // 2^53, so 1.0 is never reached.
    EXPECT_EQ(uniform01(a), static_cast<double>(x >> 11) / 9007199254740992.0);
    Rng r(1);
    for (int i = 0; i < 1000; ++i) {
        const double u = uniform01(r);
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
        EXPECT_LT(bounded(r, 7), 7u);
    }
    Rng c(3), d(3);
    const uint64_t y = d();
    // The draw is the high half of the 128-bit product y * 10, which scales y from [0, 2^64) to
    // 0..9; y = 2^63 would give 5.
    EXPECT_EQ(bounded(c, 10), static_cast<uint64_t>((static_cast<unsigned __int128>(y) * 10) >> 64));
}

TEST(Random, ShuffleIsFrontToBackFisherYates) {
    std::vector<int> v{0, 1, 2, 3, 4, 5};
    Rng a(9), b(9);
    shuffle(v, a);
    std::vector<int> expected{0, 1, 2, 3, 4, 5};
    // Step i swaps position i with one drawn from 0..i, itself included. Another direction or
    // bound would give a different permutation for the same seed.
    for (std::size_t i = 1; i < expected.size(); ++i) std::swap(expected[i], expected[bounded(b, i + 1)]);
    EXPECT_EQ(v, expected);
}

// consumed counts characters from the start of the text, leading blanks included: "  -3" uses 4.
struct ParseCase {
    const char* text;
    double value;
    std::size_t consumed;
};

TEST(NumberParse, PrefixesLikeStrtodInTheCLocale) {
    // Parsing stops at the longest valid prefix. "1e" has no exponent digits and "0x" no hex
    // digits, so each uses one character, and "1,5" stops at the comma.
    const ParseCase cases[] = {
        {"2.5kg", 2.5, 3},   {"  -3", -3.0, 4},   {"+1e3", 1000.0, 4}, {"1e", 1.0, 1},
        {"0x10", 16.0, 4},   {"0x", 0.0, 1},      {".5", 0.5, 2},      {"inf", INF, 3},
        {"-Infinity", -INF, 9}, {"1,5", 1.0, 1},
    };
    for (const ParseCase& c : cases) {
        std::size_t used = 0;
        EXPECT_EQ(parse_double(c.text, &used), c.value) << c.text;
        EXPECT_EQ(used, c.consumed) << c.text;
    }
    EXPECT_TRUE(std::isnan(parse_double("nan")));
    for (const char* bad : {"", "heavy", "-", "+-1", " ", "--1"}) {
        try {
            parse_double(bad);
            // ADD_FAILURE does not leave the function, so the remaining texts are still tried.
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid stod argument");
        }
    }
    try {
        // Well-formed text whose value is too large for a double, reported by a different
        // exception type from text that is no number.
        parse_double("1e999");
        ADD_FAILURE() << "accepted 1e999";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stod argument out of range");
    }
}

TEST(NumberFormat, FixedSixDigits) {
    EXPECT_EQ(format_fixed6(1.5), "1.500000");
    // Less than half of the last digit shown, so it rounds to zero.
    EXPECT_EQ(format_fixed6(1e-7), "0.000000");
    EXPECT_EQ(format_fixed6(-2.0), "-2.000000");
    EXPECT_EQ(format_fixed6(INF), "inf");
    // Large values are written out in full, never with an exponent.
    EXPECT_EQ(format_fixed6(1e20), "100000000000000000000.000000");
}

// Without a header (not reachable from Python) the weight column is named by its
// number, counted from 1.
TEST(CsvEdges, AWeightErrorWithoutAHeaderNamesTheColumnByNumber) {
    const std::string path = ::testing::TempDir() + "nubrix_headerless.csv";
    {
        // The block closes the stream, which flushes the file to disk before from_csv opens it.
        std::ofstream out(path);
        out << "a,b,1.5\n\nb,c,x\n";
    }
    CsvEdgeListOptions options;
    options.path = path;
    options.has_header = false;
    try {
        from_csv(options);
        ADD_FAILURE() << "expected an exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "from_csv: " + path + " line 3, column 3: \"x\" is not a number (invalid stod argument)");
    }
    std::remove(path.c_str());
}

}  // namespace
}  // namespace nubrix
