// The checksum of the binary formats: CRC-32 against its published check values and
// a bit-at-a-time reference, in any split of the input, and the summing reader and
// writer of binary_io.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/binary_io.h"
#include "core/checksum.h"
#include "core/memory_stream.h"
#include "core/random.h"

namespace nubrix {
namespace {

// The definition, one bit at a time (reflected polynomial 0xEDB88320).
uint32_t reference_crc32(const std::vector<unsigned char>& bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

TEST(Checksum, PublishedCheckValues) {
    EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32("", 0), 0u);
    EXPECT_EQ(crc32("a", 1), 0xE8B7BE43u);
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(crc32(fox.data(), fox.size()), 0x414FA339u);
    EXPECT_EQ(crc32_text(0xCBF43926u), "0xcbf43926");
    EXPECT_EQ(crc32_text(0x1u), "0x00000001");
}

TEST(Checksum, AnySplitGivesTheReferenceValue) {
    Rng rng(7);
    for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 1000u, 4099u}) {
        std::vector<unsigned char> bytes(size);
        for (auto& b : bytes) b = static_cast<unsigned char>(rng() & 0xFFu);
        const uint32_t expected = reference_crc32(bytes);
        EXPECT_EQ(crc32(bytes.data(), bytes.size()), expected) << size;
        // Pieces of every length from 1 to 11 bytes, so the 8-byte steps start anywhere.
        for (std::size_t piece = 1; piece <= 11; ++piece) {
            Crc32 crc;
            for (std::size_t at = 0; at < size; at += piece)
                crc.update(bytes.data() + at, std::min(piece, size - at));
            EXPECT_EQ(crc.value(), expected) << size << " in pieces of " << piece;
        }
    }
}

TEST(Checksum, RangesSummedInSlicesOnAnyTeamGiveTheSumOfTheirBytesInOrder) {
    // Ranges around the slice size (a mebibyte), empty ones among them, so that
    // slices end inside ranges, at their ends and at the last byte.
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    Rng rng(11);
    const std::vector<std::vector<std::size_t>> cases = {
        {}, {0}, {5}, {kMiB}, {kMiB + 1}, {3, 0, kMiB - 3, 2 * kMiB + 7, 0, 1}, {kMiB - 1, 1, kMiB, 3 * kMiB + 5},
    };
    for (const std::vector<std::size_t>& sizes : cases) {
        std::vector<std::vector<unsigned char>> parts;
        std::vector<unsigned char> all;
        for (std::size_t size : sizes) {
            std::vector<unsigned char> part(size);
            for (auto& b : part) b = static_cast<unsigned char>(rng() & 0xFFu);
            all.insert(all.end(), part.begin(), part.end());
            parts.push_back(std::move(part));
        }
        std::vector<ByteRange> ranges;
        for (const auto& part : parts) ranges.push_back(ByteRange{part.data(), part.size()});
        const uint32_t expected = crc32(all.data(), all.size());
        if (all.size() < 5000) {
            EXPECT_EQ(expected, reference_crc32(all));
        }
        // Carried on from the sum of bytes before them: the sum of both in order.
        std::vector<unsigned char> before(13);
        for (auto& b : before) b = static_cast<unsigned char>(rng() & 0xFFu);
        std::vector<unsigned char> joined = before;
        joined.insert(joined.end(), all.begin(), all.end());
        const uint32_t so_far = crc32(before.data(), before.size());
        const uint32_t expected_after = crc32(joined.data(), joined.size());
        for (int threads : {1, 2, 3, 8}) {
            EXPECT_EQ(crc32_of_ranges(ranges.data(), ranges.size(), threads), expected)
                << sizes.size() << " ranges, " << all.size() << " bytes, " << threads << " threads";
            EXPECT_EQ(crc32_of_ranges(ranges.data(), ranges.size(), threads, so_far), expected_after)
                << sizes.size() << " ranges after 13 bytes, " << threads << " threads";
            Crc32 running(so_far);
            running.update(all.data(), all.size(), threads);
            EXPECT_EQ(running.value(), expected_after) << all.size() << " bytes, " << threads << " threads";
            // Filled slice by slice by the team, then summed: every byte put in
            // place once, and the same sum.
            std::vector<unsigned char> filled(all.size(), 0);
            std::vector<std::atomic<int>> times(all.size());
            const uint32_t sum = crc32_of_filled(filled.size(), threads, so_far, filled.data(),
                                                 [&](std::size_t at, std::size_t size) {
                                                     for (std::size_t i = at; i < at + size; ++i) {
                                                         filled[i] = all[i];
                                                         ++times[i];
                                                     }
                                                 });
            EXPECT_EQ(sum, expected_after) << all.size() << " bytes filled, " << threads << " threads";
            EXPECT_EQ(filled, all);
            for (std::size_t i = 0; i < times.size(); ++i) ASSERT_EQ(times[i].load(), 1) << i;

            // With the memory grown slice by slice: each growth after the one
            // before, to the end of the slice about to be filled, and no slice
            // filled before its growth.
            std::vector<unsigned char> grown_into(all.size(), 0);
            std::atomic<std::size_t> grown{0};
            std::atomic<bool> in_order{true};
            std::atomic<int> growths{0};
            const uint32_t grown_sum = crc32_of_filled(
                grown_into.size(), threads, so_far, grown_into.data(),
                [&](std::size_t at, std::size_t size) {
                    if (grown.load() < at + size) in_order = false;
                    std::memcpy(grown_into.data() + at, all.data() + at, size);
                },
                [&](std::size_t end) {
                    if (end <= grown.load()) in_order = false;
                    grown.store(end);
                    ++growths;
                });
            EXPECT_EQ(grown_sum, expected_after) << all.size() << " bytes grown, " << threads << " threads";
            EXPECT_EQ(grown_into, all);
            EXPECT_TRUE(in_order.load()) << all.size() << " bytes, " << threads << " threads";
            EXPECT_EQ(grown.load(), all.size());
            EXPECT_EQ(growths.load() > 0, !all.empty());
        }
        // A slice that cannot be filled stops the team; its failure is raised.
        if (all.size() > (std::size_t{1} << 20)) {
            std::vector<unsigned char> filled(all.size(), 0);
            EXPECT_THROW(crc32_of_filled(filled.size(), 3, 0, filled.data(),
                                         [&](std::size_t at, std::size_t) {
                                             if (at != 0) throw std::runtime_error("short read");
                                         }),
                         std::runtime_error);
            // Also while slices wait for the growth of those before them.
            for (int threads : {2, 8})
                EXPECT_THROW(crc32_of_filled(
                                 filled.size(), threads, 0, filled.data(),
                                 [&](std::size_t at, std::size_t) {
                                     if (at != 0) throw std::runtime_error("short read");
                                 },
                                 [](std::size_t) {}),
                             std::runtime_error);
        }
    }
}

// Records whose size does not divide the slices, so that slices end inside them.
struct Record24 {
    uint64_t a, b, c;
    bool operator==(const Record24& o) const { return a == o.a && b == o.b && c == o.c; }
};

TEST(ChecksummedStreams, ArraysReadByATeamAreThoseWritten) {
    // Past the size from which a team reads by position, from a stream in
    // memory (its own source) and from a plain stream (read in turn).
    Rng rng(57);
    for (std::size_t count : {std::size_t{1} << 14, (std::size_t{3} << 17) + 5, std::size_t{700001}}) {
        std::vector<Record24> records(count);
        for (Record24& r : records) r = Record24{rng(), rng(), rng()};
        std::vector<double> values(count);
        for (double& v : values) v = static_cast<double>(rng() >> 11);
        std::stringstream s;
        ChecksummedWriter w(s);
        w.u32(3);
        w.vector(records);
        w.vector(values);
        w.finish();
        const std::string data = s.str();
        for (bool in_memory : {true, false}) {
            MemoryInputStream memory(data.data(), data.size());
            std::stringstream plain(data);
            std::istream& in = in_memory ? static_cast<std::istream&>(memory) : plain;
            ChecksummedReader r(in);
            EXPECT_EQ(r.u32(), 3u);
            EXPECT_TRUE(r.vector<Record24>() == records) << count << (in_memory ? " in memory" : " streamed");
            EXPECT_EQ(r.vector<double>(), values) << count << (in_memory ? " in memory" : " streamed");
            EXPECT_NO_THROW(r.verify("X: "));
        }
    }
}

TEST(Checksum, EverySingleBitFlipChangesTheSum) {
    std::vector<unsigned char> bytes(64);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 37);
    const uint32_t good = crc32(bytes.data(), bytes.size());
    for (std::size_t bit = 0; bit < 8 * bytes.size(); ++bit) {
        bytes[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        EXPECT_NE(crc32(bytes.data(), bytes.size()), good) << bit;
        bytes[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    }
}

TEST(ChecksummedStreams, WhatIsWrittenReadsBackAndItsSumIsChecked) {
    std::stringstream s;
    ChecksummedWriter w(s);
    w.bytes("NBXX", 4);
    w.u32(7);
    w.u64(0x0102030405060708ull);
    w.vector(std::vector<double>{1.5, -2.0});
    w.finish();
    const std::string data = s.str();
    ASSERT_EQ(data.size(), 4u + 4u + 8u + 8u + 16u + 4u);
    uint32_t stored = 0;
    std::memcpy(&stored, data.data() + data.size() - 4, 4);
    EXPECT_EQ(stored, crc32(data.data(), data.size() - 4));

    const char magic[4] = {'N', 'B', 'X', 'X'};
    {
        std::stringstream in(data);
        ChecksummedReader r(in);
        EXPECT_TRUE(r.magic(magic));
        EXPECT_EQ(r.u32(), 7u);
        EXPECT_EQ(r.u64(), 0x0102030405060708ull);
        EXPECT_EQ(r.vector<double>(), (std::vector<double>{1.5, -2.0}));
        EXPECT_NO_THROW(r.verify("X: "));
    }
    // A flipped bit anywhere before the sum, or in the sum, is reported as damage.
    for (std::size_t at : {0u, 5u, 9u, 25u, 33u, 41u}) {  // not in the count, which bounds the read
        std::string damaged = data;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
        std::stringstream in(damaged);
        ChecksummedReader r(in);
        r.magic(magic);
        r.u32();
        r.u64();
        r.vector<double>();
        try {
            r.verify("X: ");
            ADD_FAILURE() << "damage at byte " << at << " was not seen";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("X: checksum mismatch: the bytes end with CRC-32 0x", 0), 0u)
                << e.what();
        }
    }
    std::stringstream cut(data.substr(0, data.size() - 1));
    ChecksummedReader r(cut);
    r.magic(magic);
    r.u32();
    r.u64();
    r.vector<double>();
    EXPECT_THROW(
        {
            try {
                r.verify("X: ");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "X: the bytes end before their checksum");
                throw;
            }
        },
        std::runtime_error);
}

}  // namespace
}  // namespace nubrix
