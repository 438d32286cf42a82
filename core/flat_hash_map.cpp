#include "core/flat_hash_map.h"

#include <atomic>
#include <chrono>
#include <random>

namespace nubrix::detail {

namespace {

uint64_t splitmix64(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t process_secret() {
    uint64_t seed = 0;
    try {
        std::random_device device;
        seed = (static_cast<uint64_t>(device()) << 32) ^ device();
    } catch (...) {
        // No entropy source: the clock and an address still differ between runs.
    }
    static int anchor = 0;
    seed ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(&anchor)) << 16;
    return splitmix64(seed);
}

}  // namespace

uint64_t next_table_salt() {
    static const uint64_t secret = process_secret();
    static std::atomic<uint64_t> counter{0};
    return splitmix64(secret + counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace nubrix::detail
