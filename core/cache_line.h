// Values that threads write at the same time, each kept on cache lines of its
// own.
//
// A vector per thread (or per piece of a parallel loop) kept side by side in an
// array shares cache lines with its neighbours: its end, written at every
// append, sits next to the ends and data pointers the other threads read and
// write at every step of theirs, and each write invalidates the line in their
// caches (false sharing). Measured in the parallel hierarchy build on New York at
// 8 threads: the threads' shortcut lists and witness workspaces side by side cost
// some 3% of the build.
#pragma once

#include <cstddef>

namespace nubrix {

// The line size of the x86-64 and most ARM processors this library runs on
// (std::hardware_destructive_interference_size is not given by every standard
// library this builds with).
inline constexpr std::size_t kCacheLineBytes = 64;

// One value on lines of its own: an array of these puts every value at the start
// of a line and pads it to a whole number of lines.
template <typename T>
struct alignas(kCacheLineBytes) OwnLines {
    T value;
};

}  // namespace nubrix
