#include "core/shortcut_index.h"

namespace nubrix {

// Splits the shortcut with an explicit stack, taking (m, y) before (x, m) as the
// pieces are pushed (x, m) then (m, y); a loaded map nests as deep as it likes.
template <typename Visit>
void ShortcutIndex::for_each_original_pair(uint64_t shortcut_key, Visit&& visit,
                                           std::vector<uint64_t>& stack) const {
    const FlatHashMap<uint32_t>& middle_map = ch_->middle_map;
    stack.clear();
    stack.push_back(shortcut_key);
    while (!stack.empty()) {
        const uint64_t key = stack.back();
        stack.pop_back();
        const uint32_t* m = middle_map.lookup(key);
        if (m != nullptr && *m != INVALID_NODE) {
            const uint64_t x = key >> 32;
            const uint64_t y = key & 0xFFFFFFFFull;
            stack.push_back((x << 32) | *m);
            stack.push_back((static_cast<uint64_t>(*m) << 32) | y);
        } else {
            visit(key);
        }
    }
}

ShortcutIndex::ShortcutIndex(const ContractionResult& ch) : ch_(&ch) {
    std::vector<uint64_t> stack;
    // Pass 1: count the occurrences of every original pair.
    std::vector<uint64_t> counts;
    for (auto entry : ch.middle_map) {
        if (entry.second == INVALID_NODE) continue;
        for_each_original_pair(
            entry.first,
            [&](uint64_t pair) {
                uint32_t* slot = slot_of_.lookup(pair);
                if (slot == nullptr) {
                    slot_of_.insert(pair, static_cast<uint32_t>(counts.size()));
                    counts.push_back(1);
                } else {
                    ++counts[*slot];
                }
            },
            stack);
    }
    offsets_.assign(counts.size() + 1, 0);
    for (std::size_t i = 0; i < counts.size(); ++i) offsets_[i + 1] = offsets_[i] + counts[i];
    counts.clear();
    counts.shrink_to_fit();

    // Pass 2: fill each pair's range, walking the shortcuts in the same order.
    covering_keys_.resize(offsets_.back());
    std::vector<uint64_t> cursor(offsets_.begin(), offsets_.end() - 1);
    for (auto entry : ch.middle_map) {
        if (entry.second == INVALID_NODE) continue;
        const uint64_t shortcut = entry.first;
        for_each_original_pair(
            shortcut, [&](uint64_t pair) { covering_keys_[cursor[*slot_of_.lookup(pair)]++] = shortcut; }, stack);
    }
}

Span<uint64_t> ShortcutIndex::covering(uint64_t pair_key) const {
    const uint32_t* slot = slot_of_.lookup(pair_key);
    if (slot == nullptr) return {};
    return {covering_keys_.data() + offsets_[*slot], static_cast<std::size_t>(offsets_[*slot + 1] - offsets_[*slot])};
}

}  // namespace nubrix
