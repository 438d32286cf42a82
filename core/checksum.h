// The checksum of the library's binary files and pickled states: CRC-32 as zlib,
// PNG and gzip compute it (polynomial 0x04C11DB7, reflected, initial value and
// final xor 0xFFFFFFFF; "123456789" gives 0xCBF43926).
//
// It guards against damage, not forgery: it finds every error burst of up to 32
// bits (a zeroed or overwritten 32-bit word, a flipped bit) and misses other damage
// with probability 2^-32, which is what a file that loads "structurally valid" but
// with other numbers needs. Being the standard CRC, a file can be checked with any
// tool (Python's zlib.crc32 over the bytes before the stored value).
//
// The sum is libdeflate's (libdeflate_crc32): folding with carry-less multiply
// where the CPU has it (some 20 GB/s and more), slice-by-8 tables elsewhere, so
// checking a file costs little next to reading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace nubrix {

// A running CRC-32 over bytes given in any number of pieces.
class Crc32 {
public:
    Crc32() = default;
    // Carries on from `so_far`, the CRC-32 of the bytes before.
    explicit Crc32(uint32_t so_far) : value_(so_far) {}

    // Adds `size` bytes at `data`. O(size), no allocation.
    void update(const void* data, std::size_t size);
    // The same on up to `threads` threads (crc32_of_ranges), for bytes already in
    // memory.
    void update(const void* data, std::size_t size, int threads);
    // The CRC-32 of every byte added so far (0 for none).
    uint32_t value() const { return value_; }

private:
    uint32_t value_ = 0;
};

// Bytes in memory, one of several summed as if they lay one after another.
struct ByteRange {
    const void* data;
    std::size_t size;
};

// The CRC-32 of the `count` ranges' bytes one after another, summed in slices of
// about a mebibyte on up to `threads` threads and the slices' sums joined in order
// (zlib's crc32_combine): the same value as one Crc32 over them all, at any thread
// count. The caller decides the threads (1: on the calling thread). With
// `so_far`, the CRC-32 of bytes before the ranges, the sum carries on from it.
uint32_t crc32_of_ranges(const ByteRange* ranges, std::size_t count, int threads, uint32_t so_far = 0);

// The CRC-32 of `size` bytes that a team first puts in place: on up to `threads`
// threads, each slice (a mebibyte, or down to 64 KiB so that a buffer of a few
// mebibytes gives each thread some four slices) is filled by fill(at, slice_size)
// (bytes at..at + slice_size of the whole, read into place) and then summed by
// the same thread while it is in cache; the sums are joined in order, carrying
// on from `so_far`, as crc32_of_ranges does. An exception from fill stops the
// team and is raised once it has stopped.
//
// With `grow`, the slices are dealt round the team in turn and the memory at
// `data` is made ready slice by slice: the thread that takes a slice first calls
// grow(at + slice_size) (bytes 0 to there may be written from then on), in slice
// order, each call after the one before has returned. A vector filled so,
// within the room it has reserved, is zeroed piece by piece by the threads that
// read into it, in their caches, instead of all at once by the caller before the
// team starts. grow must not throw.
uint32_t crc32_of_filled(std::size_t size, int threads, uint32_t so_far, const void* data,
                         const std::function<void(std::size_t at, std::size_t slice_size)>& fill,
                         const std::function<void(std::size_t end)>& grow = nullptr);

// The threads worth summing `bytes` in memory on, under the process-wide cap
// (threads_for_work): a slice of a mebibyte takes some 100 us on one thread,
// against some 20 us to start a team (more on a busy machine), so a team from 4
// MiB on, a thread per MiB.
int crc32_threads(std::size_t bytes);

// The CRC-32 of `size` bytes at `data`.
inline uint32_t crc32(const void* data, std::size_t size) {
    Crc32 crc;
    crc.update(data, size);
    return crc.value();
}

// "0x" and eight lower-case hex digits, as messages show a stored or computed sum.
inline std::string crc32_text(uint32_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "0x00000000";
    for (std::size_t i = 0; i < 8; ++i) out[9 - i] = digits[(value >> (4 * i)) & 0xFu];
    return out;
}

}  // namespace nubrix
