// Node-pair keys for hash containers and sorted pair lists.
//
// A directed edge u -> v is the u64 (u << 32) | v; an undirected edge {u, v} is the
// same key with the smaller id first, so both directions give one key. Every place
// that keys a container by a node pair uses these functions.
#pragma once

#include <cstdint>

namespace nubrix {

// (u << 32) | v.
constexpr uint64_t pair_key(uint32_t u, uint32_t v) { return (static_cast<uint64_t>(u) << 32) | v; }

// (min(u, v) << 32) | max(u, v): the same key for both directions.
constexpr uint64_t undirected_pair_key(uint32_t u, uint32_t v) {
    return u < v ? pair_key(u, v) : pair_key(v, u);
}

// The two halves of a key made by pair_key.
constexpr uint32_t pair_key_first(uint64_t key) { return static_cast<uint32_t>(key >> 32); }
constexpr uint32_t pair_key_second(uint64_t key) { return static_cast<uint32_t>(key & 0xFFFFFFFFull); }

}  // namespace nubrix
