// Little-endian binary stream helpers shared by the graph file and the hierarchy
// file: a u32, and counted arrays (a u64 element count, then the raw elements).
// The formats' current versions end with the CRC-32 (core/checksum.h) of every
// byte before it; ChecksummedReader and ChecksummedWriter read and write them with
// the same checks, summing the bytes as they pass.
//
// Readers never trust a count: before sizing a vector they check that the count
// fits in the bytes left in the stream, so a corrupt or crafted file ends in
// "Failed to read vector data" instead of a huge allocation. A stream that cannot
// tell its size (a pipe, /dev/stdin) is read in bounded chunks instead, so memory
// follows the bytes that actually arrive. Every binary reader goes through
// read_array or read_vector.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/checksum.h"
#include "core/huge_pages.h"
#include "core/parallel.h"
#include "core/positioned_read.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the binary file formats are little-endian; this platform is not"
#endif

namespace nubrix {

// The 16-byte edge record of version-1 graph files: target, 4 bytes of padding, weight.
struct EdgeRecord16 {
    uint32_t target = 0;
    uint32_t padding = 0;
    double weight = 0.0;
};
static_assert(sizeof(EdgeRecord16) == 16, "edge record must be 16 bytes");

// Whether the next four bytes are the file's magic (false also on a short file).
inline bool read_magic(std::istream& in, const char (&magic)[4]) {
    char found[4] = {};
    return in.read(found, 4) && std::memcmp(found, magic, 4) == 0;
}

// Bytes between the read position and the end of the stream; the largest value
// when the stream cannot tell (then the reads themselves detect truncation).
inline uint64_t bytes_left(std::istream& in) {
    const std::istream::pos_type here = in.tellg();
    if (here == std::istream::pos_type(-1)) return UINT64_MAX;
    in.seekg(0, std::ios::end);
    const std::istream::pos_type end = in.tellg();
    in.seekg(here);
    if (end == std::istream::pos_type(-1) || end < here) return UINT64_MAX;
    return static_cast<uint64_t>(end - here);
}

inline uint32_t read_u32(std::istream& in) {
    uint32_t v = 0;
    if (!in.read(reinterpret_cast<char*>(&v), sizeof v)) throw std::runtime_error("Failed to read uint32");
    return v;
}

inline void write_u32(std::ostream& out, uint32_t v) {
    out.write(reinterpret_cast<const char*>(&v), sizeof v);
}

// Reads of a stream in order. Those of a file's stream (its large reads are the
// kernel's copy straight into place) are placed as read_placed places them;
// others are the stream's own.
class StreamReads {
public:
    explicit StreamReads(std::istream& in) : in_(in) {
        if (dynamic_cast<std::filebuf*>(in.rdbuf()) == nullptr) return;
        const std::istream::pos_type here = in.tellg();
        if (here == std::istream::pos_type(-1)) return;
        placed_ = true;
        position_ = static_cast<uint64_t>(std::streamoff(here));
    }

    // Reads `size` bytes into `to`: false, as in.read, when fewer are there.
    bool read(char* to, std::size_t size) {
        if (!placed_) return static_cast<bool>(in_.read(to, static_cast<std::streamsize>(size)));
        const bool read = read_placed(to, size, position_, [this](char* into, std::size_t bytes, uint64_t) {
            return static_cast<bool>(in_.read(into, static_cast<std::streamsize>(bytes)));
        });
        position_ += size;
        return read;
    }

private:
    std::istream& in_;
    bool placed_ = false;
    uint64_t position_ = 0;
};

// Reads `count` raw elements; std::runtime_error(failure) when the stream holds
// fewer. Memory is bounded by the bytes present: one allocation after the size
// check on a seekable stream; on one that cannot seek the vector grows with the
// bytes that arrive. The vector grows by a piece at a time, zeroed in place
// (which brings the piece's lines into cache), and the piece is read straight
// there: one copy out of the stream rather than two through a buffer; and
// `on_bytes(data, size)` sees each piece while it is in cache (the checksum).
template <typename T, typename OnBytes>
std::vector<T> read_array(std::istream& in, uint64_t count, const std::string& failure, OnBytes&& on_bytes) {
    static_assert(std::is_trivially_copyable<T>::value, "raw arrays only");
    std::vector<T> v;
    if (count == 0) return v;
    const uint64_t left = bytes_left(in);
    if (count > left / sizeof(T)) throw std::runtime_error(failure);
    if (left != UINT64_MAX) {
        v.reserve(static_cast<std::size_t>(count));
        prefer_huge_pages(v.data(), static_cast<std::size_t>(count) * sizeof(T));
    }
    constexpr std::size_t kPieceBytes = std::size_t{1} << 16;
    constexpr std::size_t kStep = std::max<std::size_t>(1, kPieceBytes / sizeof(T));
    StreamReads reads(in);
    while (v.size() < count) {
        const std::size_t first = v.size();
        const auto step = static_cast<std::size_t>(std::min<uint64_t>(kStep, count - first));
        v.resize(first + step);
        char* bytes = reinterpret_cast<char*>(v.data() + first);
        if (!reads.read(bytes, step * sizeof(T))) throw std::runtime_error(failure);
        on_bytes(bytes, step * sizeof(T));
    }
    return v;
}

template <typename T>
std::vector<T> read_array(std::istream& in, uint64_t count, const std::string& failure) {
    return read_array<T>(in, count, failure, [](const void*, std::size_t) {});
}

// A counted array: a u64 element count, then the raw elements.
template <typename T>
std::vector<T> read_vector(std::istream& in) {
    uint64_t count = 0;
    if (!in.read(reinterpret_cast<char*>(&count), sizeof count))
        throw std::runtime_error("Failed to read vector size");
    return read_array<T>(in, count, "Failed to read vector data");
}

template <typename T>
void write_vector(std::ostream& out, const std::vector<T>& v) {
    static_assert(std::is_trivially_copyable<T>::value, "raw arrays only");
    const uint64_t count = v.size();
    out.write(reinterpret_cast<const char*>(&count), sizeof count);
    if (count != 0)
        out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(count * sizeof(T)));
}

// Reads a stream while summing every byte taken from it, for a format whose last
// field is the CRC-32 of all bytes before it. The reads fail as the free functions
// above do (the same messages), and arrays are bounded by the bytes left the same
// way; the sum costs one pass over bytes already in memory.
//
// Where the stream's bytes can also be read by position (`source`: a file opened
// on the stream's path, or a stream in memory, which is its own source), arrays
// from a mebibyte on are read and summed by a team, slice by slice (each slice
// sized, read into place and summed by one thread), rather than read on the
// calling thread alone.
class ChecksummedReader {
public:
    explicit ChecksummedReader(std::istream& in, const PositionedSource* source = nullptr)
        : in_(in), source_(source != nullptr ? source : dynamic_cast<const PositionedSource*>(&in)) {}

    // Whether the next four bytes are `magic` (false also on a short stream).
    bool magic(const char (&expected)[4]) {
        char found[4] = {};
        if (!in_.read(found, 4)) return false;
        crc_.update(found, 4);
        return std::memcmp(found, expected, 4) == 0;
    }

    uint32_t u32() {
        const uint32_t v = read_u32(in_);
        crc_.update(&v, sizeof v);
        return v;
    }

    uint64_t u64() {
        uint64_t v = 0;
        if (!in_.read(reinterpret_cast<char*>(&v), sizeof v)) throw std::runtime_error("Failed to read uint64");
        crc_.update(&v, sizeof v);
        return v;
    }

    // `count` raw elements (read_array). Those worth a team of threads
    // (crc32_threads: from 4 MiB) are summed by the team once read;
    // others piece by piece as they pass, in cache.
    template <typename T>
    std::vector<T> array(uint64_t count, const std::string& failure) {
        // A count past the bytes left fails in read_array before anything is summed.
        const uint64_t bytes = count <= UINT64_MAX / sizeof(T) ? count * sizeof(T) : UINT64_MAX;
        if (source_ != nullptr && bytes <= SIZE_MAX) {
            const int readers = read_threads(static_cast<std::size_t>(bytes));
            if (readers > 1) {
                std::vector<T> v;
                if (read_by_position(v, count, readers, failure)) return v;
            }
        }
        const int threads = bytes <= SIZE_MAX ? crc32_threads(static_cast<std::size_t>(bytes)) : 1;
        if (threads > 1) {
            std::vector<T> v = read_array<T>(in_, count, failure);
            crc_.update(v.data(), v.size() * sizeof(T), threads);
            return v;
        }
        return read_array<T>(in_, count, failure,
                             [this](const void* data, std::size_t size) { crc_.update(data, size); });
    }

    // A counted array (read_vector).
    template <typename T>
    std::vector<T> vector() {
        uint64_t count = 0;
        if (!in_.read(reinterpret_cast<char*>(&count), sizeof count))
            throw std::runtime_error("Failed to read vector size");
        crc_.update(&count, sizeof count);
        return array<T>(count, "Failed to read vector data");
    }

    // Reads the stored CRC-32, which ends the format, and compares it with the sum
    // of the bytes read before it: std::runtime_error "<prefix>checksum mismatch:
    // ..." when they differ, "<prefix>the bytes end before their checksum" when
    // it is cut off.
    void verify(const std::string& prefix) {
        const uint32_t computed = crc_.value();
        uint32_t stored = 0;
        if (!in_.read(reinterpret_cast<char*>(&stored), sizeof stored))
            throw std::runtime_error(prefix + "the bytes end before their checksum");
        require_checksum(prefix, stored, computed);
    }

    // The sum of the bytes read so far.
    const Crc32& sum() const { return crc_; }

    // std::runtime_error "<prefix>checksum mismatch: ..." unless `stored` (the
    // value that ends the bytes) is `computed` (their sum).
    static void require_checksum(const std::string& prefix, uint32_t stored, uint32_t computed) {
        if (stored != computed)
            throw std::runtime_error(prefix + "checksum mismatch: the bytes end with CRC-32 " + crc32_text(stored) +
                                     " but their content gives " + crc32_text(computed) +
                                     "; they were damaged after they were written");
    }

private:
    // The threads worth reading and summing `bytes` on: a mebibyte takes some
    // 0.13 ms on one thread (a copy and a sum), against some 20 us to start a
    // team; so a team from a mebibyte on, a thread per 256 KiB (a 2 MB array is
    // read and summed in 0.3 ms on one thread, 0.2 ms on three, 0.1 ms on eight).
    static int read_threads(std::size_t bytes) {
        constexpr std::size_t kPerThread = std::size_t{1} << 18;
        constexpr ForkRule kReadFork{std::size_t{1} << 20, kPerThread};
        return threads_for_work((bytes + kPerThread - 1) / kPerThread, static_cast<double>(bytes), kReadFork);
    }

    // `count` elements read by position by a team, each slice summed by the
    // thread that read it; the stream is left after them. False, with nothing
    // read, when the source does not hold the stream's bytes.
    template <typename T>
    bool read_by_position(std::vector<T>& v, uint64_t count, int threads, const std::string& failure) {
        if (!source_->usable()) return false;
        const std::istream::pos_type start = in_.tellg();
        const uint64_t left = bytes_left(in_);
        if (start == std::istream::pos_type(-1) || left == UINT64_MAX ||
            source_->size() != static_cast<uint64_t>(start) + left)
            return false;
        if (count > left / sizeof(T)) throw std::runtime_error(failure);
        const auto size = static_cast<std::size_t>(count * sizeof(T));
        v.reserve(static_cast<std::size_t>(count));
        prefer_huge_pages(v.data(), size);
        char* bytes = reinterpret_cast<char*>(v.data());
        const auto from = static_cast<uint64_t>(start);
        // The vector grows within its room slice by slice, on the thread that
        // reads the slice (zeroing 2 MB on the calling thread first took as long
        // as the team's reads after it).
        crc_ = Crc32(crc32_of_filled(
            size, threads, crc_.value(), bytes,
            [&](std::size_t at, std::size_t slice) {
                if (!source_->read_at(bytes + at, slice, from + at)) throw std::runtime_error(failure);
            },
            [&](std::size_t end) { v.resize((end + sizeof(T) - 1) / sizeof(T)); }));
        in_.seekg(static_cast<std::streamoff>(from + size));
        if (!in_) throw std::runtime_error(failure);
        return true;
    }

    std::istream& in_;
    const PositionedSource* const source_;
    Crc32 crc_;
};

// Writes a stream while summing every byte, and ends it with the sum (finish).
// A failed write shows in the stream's state, as with the free functions.
class ChecksummedWriter {
public:
    explicit ChecksummedWriter(std::ostream& out) : out_(out) {}

    void bytes(const void* data, std::size_t size) {
        out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        crc_.update(data, size);
    }
    void u32(uint32_t v) { bytes(&v, sizeof v); }
    void u64(uint64_t v) { bytes(&v, sizeof v); }

    // A counted array (write_vector).
    template <typename T>
    void vector(const std::vector<T>& v) {
        static_assert(std::is_trivially_copyable<T>::value, "raw arrays only");
        u64(v.size());
        if (!v.empty()) bytes(v.data(), v.size() * sizeof(T));
    }

    // Writes the CRC-32 of everything written before; nothing may follow.
    void finish() {
        const uint32_t sum = crc_.value();
        out_.write(reinterpret_cast<const char*>(&sum), sizeof sum);
    }

private:
    std::ostream& out_;
    Crc32 crc_;
};

// Bytes of the checksum that ends a format's current version.
inline constexpr uint64_t kChecksumBytes = sizeof(uint32_t);

}  // namespace nubrix
