// Reads of a file by position and through its stream, placed so that the
// kernel's copy never lands 1 to 31 bytes past its source modulo 4096: the bytes
// that arrive, wherever the destination lies, and the places the reads are made.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/binary_io.h"
#include "core/positioned_read.h"
#include "core/random.h"

namespace nubrix {
namespace {

// A file of `size` random bytes, removed with the fixture.
class FileOfBytes {
public:
    explicit FileOfBytes(std::size_t size) : path_(::testing::TempDir() + "positioned_read_" + std::to_string(::getpid())) {
        Rng rng(4096);
        bytes_.resize(size);
        for (auto& b : bytes_) b = static_cast<char>(rng() & 0xFF);
        std::ofstream out(path_, std::ios::binary);
        out.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
    }
    ~FileOfBytes() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }
    const std::vector<char>& bytes() const { return bytes_; }

private:
    std::string path_;
    std::vector<char> bytes_;
};

// A destination whose start lies `lag` bytes past `offset` modulo 4096, inside
// an arena filled with a guard byte.
struct Destination {
    Destination(std::size_t size, uint64_t offset, std::size_t lag) : arena(size + 3 * 4096, kGuard) {
        const auto base = reinterpret_cast<uintptr_t>(arena.data()) + 4096;
        const uintptr_t want = (static_cast<uintptr_t>(offset) + lag) & 4095u;
        at = arena.data() + 4096 + ((want - base) & 4095u);
    }
    static constexpr char kGuard = '\x5a';
    std::vector<char> arena;
    char* at;
};

// Lags on both sides of the slow band (1-31), its edges, and far ones.
const std::size_t kLags[] = {0, 1, 8, 16, 24, 31, 32, 40, 64, 2048, 4064, 4088, 4095};

TEST(PositionedRead, BytesArriveWhereverTheDestinationLies) {
    // Three pieces and a part of the placed buffer, and a read that ends the file.
    const std::size_t size = 2 * kPlacedReadPiece + 12345;
    const FileOfBytes file(size + 4096 + 24);
    const PositionedFile source(file.path());
    ASSERT_TRUE(source.usable());
    for (const uint64_t offset : {uint64_t{0}, uint64_t{24}, uint64_t{4096 + 8}}) {
        const std::size_t bytes = offset == 4096 + 8 ? size + 16 : size;  // the last ends the file
        for (const std::size_t lag : kLags) {
            SCOPED_TRACE("offset " + std::to_string(offset) + ", lag " + std::to_string(lag));
            Destination to(bytes, offset, lag);
            ASSERT_TRUE(source.read_at(to.at, bytes, offset));
            EXPECT_TRUE(std::equal(to.at, to.at + bytes, file.bytes().begin() + static_cast<std::ptrdiff_t>(offset)));
            const auto before = static_cast<std::size_t>(to.at - to.arena.data());
            EXPECT_TRUE(std::all_of(to.arena.begin(), to.arena.begin() + static_cast<std::ptrdiff_t>(before),
                                    [](char c) { return c == Destination::kGuard; }));
            EXPECT_TRUE(std::all_of(to.arena.begin() + static_cast<std::ptrdiff_t>(before + bytes), to.arena.end(),
                                    [](char c) { return c == Destination::kGuard; }));
        }
    }
}

TEST(PositionedRead, ReadsPastTheEndFailOnEitherPath) {
    const FileOfBytes file(kPlacedReadPiece + 100);
    const PositionedFile source(file.path());
    for (const std::size_t lag : {std::size_t{0}, std::size_t{8}}) {
        Destination to(kPlacedReadPiece + 100, 0, lag);
        EXPECT_FALSE(source.read_at(to.at, kPlacedReadPiece + 101, 0)) << "lag " << lag;
        EXPECT_FALSE(source.read_at(to.at, kPlacedReadPiece, 101)) << "lag " << lag;
        EXPECT_TRUE(source.read_at(to.at, kPlacedReadPiece, 100)) << "lag " << lag;
    }
}

// Every large read is made where the kernel's copy is fast, and a failing
// piece fails the whole read.
TEST(PositionedRead, LargeReadsAreMadeOnlyWhereTheCopyIsFast) {
    const std::size_t size = 3 * kPlacedReadPiece + 7;
    const FileOfBytes file(size + 40);
    for (const uint64_t offset : {uint64_t{0}, uint64_t{40}}) {
        for (const std::size_t lag : kLags) {
            Destination to(size, offset, lag);
            std::vector<std::size_t> sizes;
            const auto read = [&](char* into, std::size_t bytes, uint64_t at) {
                EXPECT_FALSE(read_would_be_misplaced(into, at)) << "offset " << offset << ", lag " << lag;
                sizes.push_back(bytes);
                std::copy_n(file.bytes().begin() + static_cast<std::ptrdiff_t>(at), bytes, into);
                return true;
            };
            ASSERT_TRUE(read_placed(to.at, size, offset, read));
            EXPECT_TRUE(std::equal(to.at, to.at + size, file.bytes().begin() + static_cast<std::ptrdiff_t>(offset)));
            const bool placed = lag != 0 && lag < 32;
            EXPECT_EQ(sizes.size(), placed ? 4u : 1u) << "lag " << lag;
        }
    }
    for (uint64_t offset = 0; offset < 2 * 4096; ++offset)
        ASSERT_FALSE(read_would_be_misplaced(placed_read_buffer(offset), offset)) << "offset " << offset;
    Destination to(size, 0, 8);
    int calls = 0;
    EXPECT_FALSE(read_placed(to.at, size, 0, [&](char*, std::size_t, uint64_t) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}

TEST(PositionedRead, FileStreamReadsArePlacedAndGiveTheBytesInOrder) {
    const std::size_t size = 2 * kPlacedReadPiece + 999;
    const FileOfBytes file(size + 24);
    for (const std::size_t lag : kLags) {
        SCOPED_TRACE("lag " + std::to_string(lag));
        std::ifstream in(file.path(), std::ios::binary);
        char head[24];
        ASSERT_TRUE(in.read(head, sizeof head));  // leaves part of the file in the stream's buffer
        Destination to(size, 24, lag);
        StreamReads reads(in);
        // In pieces of mixed sizes, the first small (from the stream's buffer).
        std::size_t done = 0;
        for (const std::size_t piece : {std::size_t{100}, std::size_t{1} << 16, kPlacedReadPiece + 5}) {
            ASSERT_TRUE(reads.read(to.at + done, piece));
            done += piece;
        }
        ASSERT_TRUE(reads.read(to.at + done, size - done));
        EXPECT_TRUE(std::equal(to.at, to.at + size, file.bytes().begin() + 24));
        EXPECT_FALSE(reads.read(to.at, 1));  // the file has ended
    }
}

TEST(PositionedRead, ArraysReadFromAFileStreamAreTheFileBytesWhereverTheyLie) {
    // read_array sizes its vector where the allocator likes (a mapping of its
    // own, 16 bytes into a page, for this size); the file's offset moves over a
    // page, so the array meets both paths.
    const std::size_t count = 50000;
    const FileOfBytes file(count * sizeof(uint64_t) + 4096);
    for (std::size_t skip = 0; skip < 4096; skip += 8) {
        std::ifstream in(file.path(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(skip));
        const std::vector<uint64_t> v = read_array<uint64_t>(in, count, "short");
        ASSERT_EQ(0, std::memcmp(v.data(), file.bytes().data() + skip, count * sizeof(uint64_t))) << "skip " << skip;
    }
}

}  // namespace
}  // namespace nubrix
