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

}  // namespace nubrix
