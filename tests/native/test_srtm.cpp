// Tile sampling on tiles Python cannot make (any side, fractions outside the
// tile) and tile names for every sign.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "geo/srtm.h"

namespace nubrix {
namespace {

// 3 x 3 samples, row 0 north:  10 20 30 / 40 50 60 / 70 80 90
HgtTile small_tile() {
    HgtTile t;
    t.side = 3;
    t.samples = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    return t;
}

TEST(SampleHgtTile, CornersEdgesAndBlend) {
    const HgtTile t = small_tile();
    EXPECT_EQ(sample_hgt_tile(t, 0.0, 0.0), 70.0);   // south-west corner
    EXPECT_EQ(sample_hgt_tile(t, 1.0, 0.0), 10.0);   // north-west corner
    EXPECT_EQ(sample_hgt_tile(t, 0.0, 1.0), 90.0);   // south-east: r1 and c1 clamp to the edge
    EXPECT_EQ(sample_hgt_tile(t, 1.0, 1.0), 30.0);
    EXPECT_EQ(sample_hgt_tile(t, 0.5, 0.5), 50.0);   // the centre sample
    // A quarter of a cell east and south of sample (0, 0): R = 0.25, C = 0.25.
    const double tc = 0.25, tr = 0.25;
    const double blend = ((1 - tc) * 10 + tc * 20) * (1 - tr) + ((1 - tc) * 40 + tc * 50) * tr;
    EXPECT_EQ(sample_hgt_tile(t, 0.875, 0.125), blend);
    EXPECT_EQ(blend, 20.0);
}

TEST(SampleHgtTile, VoidCorners) {
    HgtTile t = small_tile();
    t.samples[0] = kHgtVoid;  // NW of the cell at (0, 0)
    EXPECT_EQ(sample_hgt_tile(t, 0.875, 0.125), 20.0);
    t.samples[1] = kHgtVoid;
    EXPECT_EQ(sample_hgt_tile(t, 0.875, 0.125), 40.0);
    t.samples[3] = kHgtVoid;
    EXPECT_EQ(sample_hgt_tile(t, 0.875, 0.125), 50.0);
    t.samples[4] = kHgtVoid;
    EXPECT_TRUE(std::isnan(sample_hgt_tile(t, 0.875, 0.125)));
    HgtTile u = small_tile();
    u.samples[4] = kHgtVoid;  // SE void, NW valid
    EXPECT_EQ(sample_hgt_tile(u, 0.875, 0.125), 10.0);
    // Extreme samples other than the void are heights.
    u.samples = {-32767, 32767, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(sample_hgt_tile(u, 1.0, 0.0), -32767.0);
    EXPECT_EQ(sample_hgt_tile(u, 1.0, 0.5), 32767.0);
}

TEST(SampleHgtTile, FractionsOutsideTheTileGiveNan) {
    const HgtTile t = small_tile();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double f : {nan, inf, -inf, -1e-300, 1.0000000000000002, 1e300}) {
        EXPECT_TRUE(std::isnan(sample_hgt_tile(t, f, 0.5))) << f;
        EXPECT_TRUE(std::isnan(sample_hgt_tile(t, 0.5, f))) << f;
    }
}

TEST(SampleHgtTile, InconsistentTilesAreRefused) {
    HgtTile t = small_tile();
    t.samples.pop_back();
    EXPECT_THROW(sample_hgt_tile(t, 0.5, 0.5), std::invalid_argument);
    HgtTile one;
    one.side = 1;
    one.samples = {5};
    EXPECT_THROW(sample_hgt_tile(one, 0.5, 0.5), std::invalid_argument);
    EXPECT_THROW(sample_hgt_tile(HgtTile{}, 0.5, 0.5), std::invalid_argument);
}

TEST(HgtTileName, SignsAndWidths) {
    EXPECT_EQ(hgt_tile_name(45, -123), "N45W123.hgt");
    EXPECT_EQ(hgt_tile_name(-1, 0), "S01E000.hgt");
    EXPECT_EQ(hgt_tile_name(0, -1), "N00W001.hgt");
    EXPECT_EQ(hgt_tile_name(-90, -180), "S90W180.hgt");
    EXPECT_EQ(hgt_tile_name(90, 180), "N90E180.hgt");
    EXPECT_EQ(hgt_tile_name(INT32_MIN, INT32_MAX), "S2147483648E2147483647.hgt");
}

TEST(ReadHgtTile, MissingFile) {
    EXPECT_THROW(
        {
            try {
                read_hgt_tile("/nonexistent/N00E000.hgt", 0, 0);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Cannot open HGT file: /nonexistent/N00E000.hgt");
                throw;
            }
        },
        std::runtime_error);
}

}  // namespace
}  // namespace nubrix
