// Percentiles of a sample, by the library's one rule: sort ascending and take the
// element at min(n * P / 100, n - 1), products and quotients in 64-bit integer
// arithmetic (so the median, P = 50, is the element at n / 2); and the sample's
// mean and standard deviation, by the library's one rule for those.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace nubrix {

// The P-th percentile of `sorted` (ascending); 0.0 for an empty sample.
inline double sorted_percentile(const std::vector<double>& sorted, uint64_t p) {
    const uint64_t n = sorted.size();
    if (n == 0) return 0.0;
    return sorted[static_cast<std::size_t>(std::min(n * p / 100, n - 1))];
}

struct SampleMoments {
    double mean = 0.0;
    double std_dev = 0.0;  // sample standard deviation (divides by n - 1)
};

// The mean (the values summed in the order given, over n) and the sample
// standard deviation (0.0 for fewer than 2 values) of `values`; both 0.0 for an
// empty sample. Callers pass the sorted sample, so that neither depends on the
// order in which the values were produced.
inline SampleMoments sample_moments(const std::vector<double>& values) {
    SampleMoments m;
    if (values.empty()) return m;
    const double n = static_cast<double>(values.size());
    double sum = 0.0;
    for (const double x : values) sum += x;
    m.mean = sum / n;
    if (values.size() >= 2) {
        double squares = 0.0;
        for (const double x : values) squares += (x - m.mean) * (x - m.mean);
        m.std_dev = std::sqrt(squares / (n - 1.0));
    }
    return m;
}

}  // namespace nubrix
