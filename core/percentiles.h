// Percentiles of a sample, by the library's one rule: sort ascending and take the
// element at min(n * P / 100, n - 1), products and quotients in 64-bit integer
// arithmetic (so the median, P = 50, is the element at n / 2).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace nubrix {

// The P-th percentile of `sorted` (ascending); 0.0 for an empty sample.
inline double sorted_percentile(const std::vector<double>& sorted, uint64_t p) {
    const uint64_t n = sorted.size();
    if (n == 0) return 0.0;
    return sorted[static_cast<std::size_t>(std::min(n * p / 100, n - 1))];
}

}  // namespace nubrix
