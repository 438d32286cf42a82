// Hash functions keyed by a secret of the process, for hash containers whose keys
// come from outside (file contents, caller lists).
//
// The standard library's hashes are fixed: integers hash to themselves and strings
// through a fixed-seed function, so anyone can craft keys that all land in one
// bucket and turn every insert into a scan of the others (a crafted file or list
// then costs minutes instead of milliseconds). SeededHash mixes in a random secret
// drawn once per process: strings by SipHash-1-3, integers by the splitmix64
// finaliser of the key xored with the secret. Results are the same within one
// process; iteration order of such containers is not part of any result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace nubrix {

// The process's secret, 128 bits, drawn on first use (thread-safe).
struct HashSecret {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
};
const HashSecret& process_hash_secret();

// SipHash-1-3 of the bytes under the process secret.
uint64_t seeded_bytes_hash(const void* data, std::size_t size) noexcept;

// splitmix64 finaliser of key ^ the process secret.
inline uint64_t seeded_integer_hash(uint64_t key) noexcept {
    uint64_t z = key ^ process_hash_secret().k0;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

struct SeededHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
        return static_cast<std::size_t>(seeded_bytes_hash(key.data(), key.size()));
    }
    std::size_t operator()(const std::string& key) const noexcept { return (*this)(std::string_view(key)); }
    template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
    std::size_t operator()(T key) const noexcept {
        return static_cast<std::size_t>(seeded_integer_hash(static_cast<uint64_t>(key)));
    }
};

template <typename K, typename V>
using SeededMap = std::unordered_map<K, V, SeededHash>;
template <typename K>
using SeededSet = std::unordered_set<K, SeededHash>;

}  // namespace nubrix
