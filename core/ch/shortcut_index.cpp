#include "core/ch/shortcut_index.h"

#include <stdexcept>

#include "core/pair_key.h"

namespace nubrix {

// The table of shortcut ids and the halves are needed only while building: the
// index keeps the lists, the pieces and the original ids that queries read.
ShortcutIndex::ShortcutIndex(const ContractionResult& ch) : ch_(&ch) {
    FlatHashMap<uint32_t> shortcut_ids;  // shortcut pair -> id
    auto piece_id = [&](uint64_t key) -> uint32_t {
        if (const uint32_t* s = shortcut_ids.lookup(key)) return *s;
        if (const uint32_t* o = original_ids_.lookup(key)) return kOriginalPiece | *o;
        if (original_keys_.size() >= kMaxIds) throw std::length_error("ShortcutIndex: too many original pairs");
        const auto id = static_cast<uint32_t>(original_keys_.size());
        original_ids_.insert(key, id);
        original_keys_.push_back(key);
        return kOriginalPiece | id;
    };

    // Shortcut ids follow the map's iteration order.
    for (auto entry : ch.middle_map) {
        if (entry.second == INVALID_NODE) continue;
        if (shortcut_keys_.size() >= kMaxIds) throw std::length_error("ShortcutIndex: too many shortcuts");
        shortcut_ids.insert(entry.first, static_cast<uint32_t>(shortcut_keys_.size()));
        shortcut_keys_.push_back(entry.first);
    }
    const std::size_t shortcuts = shortcut_keys_.size();

    // Each shortcut (x, y) with middle m splits into (x, m) and (m, y): 2 pieces per shortcut.
    std::vector<uint32_t> halves(2 * shortcuts);
    for (std::size_t s = 0; s < shortcuts; ++s) {
        const uint64_t key = shortcut_keys_[s];
        const uint32_t x = pair_key_first(key);
        const uint32_t y = pair_key_second(key);
        const uint32_t m = *ch.middle_map.lookup(key);
        halves[2 * s] = piece_id(pair_key(x, m));
        halves[2 * s + 1] = piece_id(pair_key(m, y));
    }
    // Overlay edges split by their own middle: upward edges i -> j, downward
    // edges j -> i stored at i.
    up_pieces_.assign(2 * ch.up_targets.size(), kNoPiece);
    down_pieces_.assign(2 * ch.down_targets.size(), kNoPiece);
    for (uint32_t i = 0; i < ch.num_nodes; ++i) {
        for (uint32_t e = ch.up_offsets[i]; e < ch.up_offsets[i + 1]; ++e) {
            const uint32_t m = ch.up_middle[e];
            if (m == INVALID_NODE) continue;
            up_pieces_[2 * std::size_t{e}] = piece_id(pair_key(i, m));
            up_pieces_[2 * std::size_t{e} + 1] = piece_id(pair_key(m, ch.up_targets[e]));
        }
        for (uint32_t e = ch.down_offsets[i]; e < ch.down_offsets[i + 1]; ++e) {
            const uint32_t m = ch.down_middle[e];
            if (m == INVALID_NODE) continue;
            down_pieces_[2 * std::size_t{e}] = piece_id(pair_key(ch.down_targets[e], m));
            down_pieces_[2 * std::size_t{e} + 1] = piece_id(pair_key(m, i));
        }
    }

    // Walks the original pairs of shortcut s (with repeats), depth first.
    std::vector<uint32_t> stack;
    auto for_each_original = [&](uint32_t s, auto&& visit) {
        stack.clear();
        stack.push_back(s);
        while (!stack.empty()) {
            const uint32_t p = stack.back();
            stack.pop_back();
            if (p & kOriginalPiece) {
                visit(p & ~kOriginalPiece);
            } else {
                stack.push_back(halves[2 * std::size_t{p} + 1]);
                stack.push_back(halves[2 * std::size_t{p}]);
            }
        }
    };
    covering_offsets_.assign(original_keys_.size() + 1, 0);
    for (std::size_t s = 0; s < shortcuts; ++s)
        for_each_original(static_cast<uint32_t>(s), [&](uint32_t o) { ++covering_offsets_[o + 1]; });
    for (std::size_t o = 0; o < original_keys_.size(); ++o) {
        covered_pairs_ += covering_offsets_[o + 1] != 0;
        covering_offsets_[o + 1] += covering_offsets_[o];
    }
    covering_.resize(covering_offsets_.back());
    std::vector<uint64_t> cursor(covering_offsets_.begin(), covering_offsets_.end() - 1);
    for (std::size_t s = 0; s < shortcuts; ++s) {
        const auto id = static_cast<uint32_t>(s);
        for_each_original(id, [&](uint32_t o) { covering_[cursor[o]++] = id; });
    }
}

}  // namespace nubrix
