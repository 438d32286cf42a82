// Large buffers written once right after they are allocated (a file's or a
// pickle's arrays, the tables and scratch space of their checks) ask the kernel
// for transparent huge pages before their first write. The kernel then maps
// 2 MiB at each page fault instead of 4 KiB: measured on New York's 57 MB
// hierarchy, a load spent a fifth of its time in page faults on fresh memory.
//
// Only a hint: where the kernel has huge pages off, or only on for memory that
// asks (the usual "madvise" setting, which this serves), or on another system,
// nothing changes but the speed. Memory use grows by at most the rounding to
// 2 MiB inside the buffer, which is only advised from 4 MiB up.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace nubrix {

inline void prefer_huge_pages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    if (data == nullptr || bytes < 2 * kHuge) return;
    const auto first = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (first + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (first + bytes) & ~(kHuge - 1);
    // The whole 2 MiB pages inside the buffer; a failure changes nothing.
    if (end > begin) static_cast<void>(madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE));
#else
    static_cast<void>(data);
    static_cast<void>(bytes);
#endif
}

// A buffer about to be written whole by one thread (a vector's value-initialising
// resize) has its pages mapped first by a team, chunk by chunk: the page faults
// and the kernel's zeroing of fresh pages, which a single writer pays one page
// after another, are then shared. populate_chunks() is the number of chunks of
// `bytes`, and populate_chunk(data, bytes, c) maps chunk c (2 MiB, aligned as
// huge pages are, so two threads never fault one huge page). Only a hint, like
// prefer_huge_pages: where the kernel lacks MADV_POPULATE_WRITE (before Linux
// 5.14) or elsewhere, nothing happens and the writer faults the pages itself.
inline std::size_t populate_chunks(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t kChunk = std::uintptr_t{1} << 21;
    if (data == nullptr || bytes == 0) return 0;
    const auto first = reinterpret_cast<std::uintptr_t>(data) & ~(kChunk - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(data) + bytes;
    return static_cast<std::size_t>((end - first + kChunk - 1) / kChunk);
}

inline void populate_chunk(const void* data, std::size_t bytes, std::size_t chunk) {
#if defined(__linux__)
    constexpr std::uintptr_t kChunk = std::uintptr_t{1} << 21;
    constexpr std::uintptr_t kPage = std::uintptr_t{1} << 12;
    constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE, also where the headers predate it
    const auto first = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t end = first + bytes;
    std::uintptr_t begin = (first & ~(kChunk - 1)) + chunk * kChunk;
    std::uintptr_t stop = std::min(begin + kChunk, end);
    // Whole pages only: madvise takes a page-aligned start, and the pages at the
    // buffer's ends may hold another allocation's bytes (mapping them changes none).
    begin = std::max(begin, first) & ~(kPage - 1);
    stop = (stop + kPage - 1) & ~(kPage - 1);
    if (stop > begin) static_cast<void>(madvise(reinterpret_cast<void*>(begin), stop - begin, kPopulateWrite));
#else
    static_cast<void>(data);
    static_cast<void>(bytes);
    static_cast<void>(chunk);
#endif
}

}  // namespace nubrix
