// Which shortcuts of a hierarchy pass through each original edge.
//
// A shortcut here is a pair of the middle map whose lightest final edge is a
// shortcut; unpacking it through the middle map gives a route of original pairs.
// The index maps every original pair met that way to the shortcut keys whose
// route contains it, once per occurrence.
//
// The lists are stored flat (one offset range per original pair into one array)
// rather than as one vector per pair: on a large graph they hold tens of millions
// of entries, and per-list allocations would double the memory.
#pragma once

#include <cstdint>
#include <vector>

#include "core/contraction_hierarchy.h"
#include "core/flat_hash_map.h"

namespace nubrix {

class ShortcutIndex {
public:
    // Unpacks every shortcut of the hierarchy (two passes: count, then fill).
    // The hierarchy must outlive the index.
    explicit ShortcutIndex(const ContractionResult& ch);

    // Number of distinct original pairs that lie on at least one shortcut.
    uint64_t size() const { return slot_of_.size(); }

    // The shortcut keys whose unpacking contains the original pair `pair_key`
    // ((u << 32) | v); empty when it lies on none. Order is unspecified.
    Span<uint64_t> covering(uint64_t pair_key) const;

    const ContractionResult& hierarchy() const { return *ch_; }

private:
    template <typename Visit>
    void for_each_original_pair(uint64_t shortcut_key, Visit&& visit, std::vector<uint64_t>& stack) const;

    const ContractionResult* ch_;
    FlatHashMap<uint32_t> slot_of_;  // original pair -> slot
    std::vector<uint64_t> offsets_;  // slot -> range in covering_keys_
    std::vector<uint64_t> covering_keys_;
};

}  // namespace nubrix
