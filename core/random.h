// The library's one source of random numbers.
//
// The standard distributions and std::shuffle are implementation-defined and draw
// different sequences under different standard libraries, so every randomized
// algorithm uses these helpers over the fully specified MT19937-64 engine; the same
// seed then gives the same results everywhere.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace nubrix {

using Rng = std::mt19937_64;

// Uniform double in [0, 1) from the top 53 bits of one draw.
inline double uniform01(Rng& rng) {
    return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

// Uniform real in [a, b) from one draw, computed as (U * (b - a)) + a.
inline double uniform_real(Rng& rng, double a, double b) {
    return uniform01(rng) * (b - a) + a;
}

// Uniform integer in [0, k) by multiply-high with rejection (Lemire); k > 0.
inline uint64_t bounded(Rng& rng, uint64_t k) {
    uint64_t x = rng();
    unsigned __int128 m = static_cast<unsigned __int128>(x) * k;
    uint64_t low = static_cast<uint64_t>(m);
    if (low < k) {
        const uint64_t threshold = (0 - k) % k;  // (2^64 - k) mod k
        while (low < threshold) {
            x = rng();
            m = static_cast<unsigned __int128>(x) * k;
            low = static_cast<uint64_t>(m);
        }
    }
    return static_cast<uint64_t>(m >> 64);
}

// Bernoulli trial: succeeds when p > U for one uniform U.
inline bool bernoulli(Rng& rng, double p) { return p > uniform01(rng); }

// Fisher-Yates from the front: for i = 1 .. n-1, swap i with a uniform j in [0, i].
template <typename T>
void shuffle(std::vector<T>& v, Rng& rng) {
    for (std::size_t i = 1; i < v.size(); ++i) {
        const std::size_t j = static_cast<std::size_t>(bounded(rng, static_cast<uint64_t>(i) + 1));
        if (j != i) std::swap(v[i], v[j]);
    }
}

// The first min(n, v.size()) entries of shuffle(v), drawing exactly what shuffle(v)
// draws, without copying or touching the rest of v: O(n) memory instead of a copy
// of v, with the same draws and the same engine state afterwards.
template <typename T>
std::vector<T> shuffled_prefix(const std::vector<T>& v, std::size_t n, Rng& rng) {
    n = std::min(n, v.size());
    std::vector<T> prefix(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 1; i < n; ++i) {
        const std::size_t j = static_cast<std::size_t>(bounded(rng, static_cast<uint64_t>(i) + 1));
        if (j != i) std::swap(prefix[i], prefix[j]);
    }
    // Step i only touches positions up to i, so position i still holds v[i] when
    // its step comes; a swap with j < n moves it into the prefix, and a swap with
    // j >= n changes nothing there.
    for (std::size_t i = std::max<std::size_t>(n, 1); i < v.size(); ++i) {
        const std::size_t j = static_cast<std::size_t>(bounded(rng, static_cast<uint64_t>(i) + 1));
        if (j < n) prefix[j] = v[i];
    }
    return prefix;
}

}  // namespace nubrix
