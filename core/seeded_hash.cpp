#include "core/seeded_hash.h"

#include <chrono>
#include <cstring>
#include <random>

namespace nubrix {

namespace {

uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

HashSecret draw_secret() {
    uint64_t state = 0;
    try {
        std::random_device device;
        for (int i = 0; i < 4; ++i) state = (state << 32) ^ device();
    } catch (...) {
        // No entropy source: the clock and an address still differ between runs.
    }
    static int anchor = 0;
    state ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    state ^= static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(&anchor)) << 16;
    HashSecret secret;
    secret.k0 = splitmix64(state);
    secret.k1 = splitmix64(state);
    return secret;
}

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

}  // namespace

const HashSecret& process_hash_secret() {
    static const HashSecret secret = draw_secret();
    return secret;
}

uint64_t seeded_bytes_hash(const void* data, std::size_t size) noexcept {
    const HashSecret& key = process_hash_secret();
    uint64_t v0 = key.k0 ^ 0x736F6D6570736575ull;
    uint64_t v1 = key.k1 ^ 0x646F72616E646F6Dull;
    uint64_t v2 = key.k0 ^ 0x6C7967656E657261ull;
    uint64_t v3 = key.k1 ^ 0x7465646279746573ull;
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::size_t whole = size - size % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        uint64_t m = 0;
        for (int j = 7; j >= 0; --j) m = (m << 8) | bytes[i + static_cast<std::size_t>(j)];
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    uint64_t last = static_cast<uint64_t>(size & 0xFF) << 56;
    for (std::size_t j = size % 8; j > 0; --j) last |= static_cast<uint64_t>(bytes[whole + j - 1]) << (8 * (j - 1));
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xFF;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace nubrix
