// Generation stamps: per-entry marks that count only while they equal the
// current generation, so that a search or a round starts over with one increment
// instead of clearing an array.
//
// Not thread-safe (one counter and its marks per owner). O(1), except once
// every 2^32 - 1 rounds, when the marks are cleared.
#pragma once

#include <cstdint>

namespace nubrix {

// Advances `generation` for a new round and returns it. Marks of 0 are never
// current: when the counter wraps to 0, clear_marks() must set every mark to 0,
// and generation 1 is used.
template <typename ClearMarks>
inline uint32_t advance_generation(uint32_t& generation, ClearMarks&& clear_marks) {
    if (++generation == 0) {
        clear_marks();
        generation = 1;
    }
    return generation;
}

}  // namespace nubrix
