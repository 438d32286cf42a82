#include "core/checksum.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/parallel.h"

namespace nubrix {

void Crc32::update(const void* data, std::size_t size) {
    // libdeflate takes the sum so far (the finished value, as zlib's crc32 does)
    // and a length in size_t; pieces of at most 1 GiB keep every build's arithmetic plain.
    const auto* p = static_cast<const unsigned char*>(data);
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    while (size > 0) {
        const std::size_t piece = std::min(size, kPiece);
        value_ = libdeflate_crc32(value_, p, piece);
        p += piece;
        size -= piece;
    }
}

namespace {

constexpr std::size_t kSlice = std::size_t{1} << 20;
// The smallest slice of a read and sum by a team (a slice's sum is joined to the
// others' at some hundreds of nanoseconds).
constexpr std::size_t kSmallestFilledSlice = std::size_t{1} << 16;

// A thread waiting for the slice before its own to grow spins this many times
// (some tens of microseconds, the growth of a few slices) before it gives way to
// other threads of the machine.
constexpr unsigned kSpinsBeforeYield = 2048;

// The slices `size` bytes are read and summed in by `threads` threads: a
// mebibyte, or less for a buffer of a few mebibytes, so that each thread gets
// some four slices (a 2 MB array on eight threads would otherwise be three
// slices, and wait for the slowest of three threads).
std::size_t filled_slice(std::size_t size, int threads) {
    if (threads <= 1) return kSlice;
    constexpr std::size_t kPage = 4096;
    const std::size_t even = (size / (4 * static_cast<std::size_t>(threads)) + kPage - 1) / kPage * kPage;
    return std::clamp(even, kSmallestFilledSlice, kSlice);
}

}  // namespace

void Crc32::update(const void* data, std::size_t size, int threads) {
    const ByteRange range{data, size};
    value_ = crc32_of_ranges(&range, 1, threads, value_);
}

int crc32_threads(std::size_t bytes) {
    constexpr ForkRule kCrcFork{4 * kSlice, kSlice};
    return threads_for_work((bytes + kSlice - 1) / kSlice, static_cast<double>(bytes), kCrcFork);
}

uint32_t crc32_of_ranges(const ByteRange* ranges, std::size_t count, int threads, uint32_t so_far) {
    if (threads <= 1) {
        Crc32 crc(so_far);
        for (std::size_t i = 0; i < count; ++i) crc.update(ranges[i].data, ranges[i].size);
        return crc.value();
    }
    // Slices never span two ranges; each is summed from the start value 0.
    std::vector<ByteRange> slices;
    for (std::size_t i = 0; i < count; ++i) {
        const auto* p = static_cast<const unsigned char*>(ranges[i].data);
        for (std::size_t at = 0; at < ranges[i].size; at += kSlice)
            slices.push_back(ByteRange{p + at, std::min(kSlice, ranges[i].size - at)});
    }
    std::vector<uint32_t> sums(slices.size(), 0);
    for_each_block(slices.size(), 1, threads, [&](std::size_t i, std::size_t, std::size_t) {
        sums[i] = crc32(slices[i].data, slices[i].size);
    });
    uLong value = so_far;
    for (std::size_t i = 0; i < slices.size(); ++i)
        value = crc32_combine(value, sums[i], static_cast<z_off_t>(slices[i].size));
    return static_cast<uint32_t>(value);
}

uint32_t crc32_of_filled(std::size_t size, int threads, uint32_t so_far, const void* data,
                         const std::function<void(std::size_t at, std::size_t slice_size)>& fill,
                         const std::function<void(std::size_t end)>& grow) {
    const auto* p = static_cast<const unsigned char*>(data);
    const std::size_t slice = filled_slice(size, threads);
    const std::size_t slices = (size + slice - 1) / slice;
    std::vector<uint32_t> sums(slices, 0);
    if (!grow) {
        for_each_block(slices, 1, std::max(threads, 1), [&](std::size_t i, std::size_t, std::size_t) {
            const std::size_t at = i * slice;
            const std::size_t slice_size = std::min(slice, size - at);
            fill(at, slice_size);
            sums[i] = crc32(p + at, slice_size);
        });
    } else {
        // Slices dealt round the team in turn (thread k takes slices k, k +
        // threads, ...), each grown once the one before has been: a thread waits
        // for the growth of the slices just before its own (a few microseconds
        // each), and leaves the wait once any slice has failed. A slice goes to
        // the same thread at every call, so memory reused from the call before
        // is often still in that thread's cache (2 MB read in 0.10-0.11 ms
        // against 0.10-0.19 ms when threads took the next slice left).
        std::atomic<std::size_t> grown{0};
        ParallelErrors errors;
#pragma omp parallel for num_threads(std::max(threads, 1)) schedule(static, 1)
        for (int64_t block = 0; block < static_cast<int64_t>(slices); ++block) {
            errors.run([&] {
                const auto i = static_cast<std::size_t>(block);
                const std::size_t at = i * slice;
                const std::size_t slice_size = std::min(slice, size - at);
                for (unsigned spins = 0; grown.load(std::memory_order_acquire) != i; ++spins) {
                    errors.checkpoint();
                    if (spins < kSpinsBeforeYield)
                        spin_pause();
                    else
                        std::this_thread::yield();
                }
                grow(at + slice_size);
                grown.store(i + 1, std::memory_order_release);
                fill(at, slice_size);
                sums[i] = crc32(p + at, slice_size);
            });
        }
        errors.rethrow();
    }
    uLong value = so_far;
    for (std::size_t i = 0; i < slices; ++i)
        value = crc32_combine(value, sums[i], static_cast<z_off_t>(std::min(slice, size - i * slice)));
    return static_cast<uint32_t>(value);
}

}  // namespace nubrix
