#include "core/ch/shortcut_index.h"

#include <algorithm>
#include <stdexcept>

#include "core/pair_key.h"
#include "core/parallel.h"

namespace nubrix {

namespace {
// Shortcuts per block of the walks that list the pairs they cover (and pairs
// per block of the lists' sorting).
constexpr std::size_t kWalkBlock = 1 << 12;
// How many shortcuts ahead the naming of original pairs fetches their slots.
constexpr std::size_t kLookAhead = 16;
}  // namespace

// The shortcuts' ids by map position and the halves are needed only while
// building: the index keeps the lists, the pieces and the original ids that
// queries read. The build shares its loops out to a team where the hierarchy is
// large enough, and gives the same index on any number of threads.
ShortcutIndex::ShortcutIndex(const ContractionResult& ch) : ch_(&ch) {
    const FlatHashMap<uint32_t>& map = ch.middle_map;
    const std::size_t positions = map.positions();
    const int threads = threads_for_work(block_count(positions, kWalkBlock), static_cast<double>(positions),
                                         kSearchWorkFork);

    // Shortcut ids follow the map's iteration order, which is the order of its
    // positions: a shortcut's id is the number of shortcuts at lower positions
    // (counted by blocks of positions, then filled in by the same blocks).
    // `shortcut_at`: the id of the shortcut at each position, kNoPiece where
    // there is none.
    const std::size_t sentinel = map.position(detail::kEmptyPairKey);
    auto shortcut_in = [&](std::size_t pos) {
        if (pos + 1 == positions) return pos == sentinel && map.value_at(pos) != INVALID_NODE;
        return map.key_at(pos) != detail::kEmptyPairKey && map.value_at(pos) != INVALID_NODE;
    };
    const std::size_t position_blocks = block_count(positions, kWalkBlock);
    std::vector<std::size_t> block_start(position_blocks + 1, 0);
    for_each_block(positions, kWalkBlock, threads, [&](std::size_t begin, std::size_t end, std::size_t block) {
        std::size_t found = 0;
        for (std::size_t pos = begin; pos < end; ++pos) found += shortcut_in(pos);
        block_start[block + 1] = found;
    });
    for (std::size_t b = 0; b < position_blocks; ++b) block_start[b + 1] += block_start[b];
    const std::size_t shortcuts = block_start.back();
    if (shortcuts > kMaxIds) throw std::length_error("ShortcutIndex: too many shortcuts");
    shortcut_keys_.resize(shortcuts);
    std::vector<uint32_t> shortcut_at(positions);
    std::vector<uint32_t> middle(shortcuts);
    for_each_block(positions, kWalkBlock, threads, [&](std::size_t begin, std::size_t end, std::size_t block) {
        auto id = static_cast<uint32_t>(block_start[block]);
        for (std::size_t pos = begin; pos < end; ++pos) {
            if (!shortcut_in(pos)) {
                shortcut_at[pos] = kNoPiece;
                continue;
            }
            shortcut_at[pos] = id;
            shortcut_keys_[id] = map.key_at(pos);
            middle[id] = map.value_at(pos);
            ++id;
        }
    });

    // The pieces a pair splits into are shortcuts (their ids) or original pairs,
    // whose ids are given in the order the pairs are first met: the halves of the
    // shortcuts in id order, then each node's upward and downward overlay edges.
    // The shortcuts are found by a team (kNoPiece left for an original pair); the
    // original pairs then get their ids in that order on this thread.
    auto shortcut_of = [&](uint64_t key) {
        const std::size_t pos = map.position(key);
        return pos == FlatHashMap<uint32_t>::npos ? kNoPiece : shortcut_at[pos];
    };
    auto original_id = [&](uint64_t key) -> uint32_t {
        if (const uint32_t* o = original_ids_.lookup(key)) return kOriginalPiece | *o;
        if (original_keys_.size() >= kMaxIds) throw std::length_error("ShortcutIndex: too many original pairs");
        const auto id = static_cast<uint32_t>(original_keys_.size());
        original_ids_.insert(key, id);
        original_keys_.push_back(key);
        return kOriginalPiece | id;
    };
    // Each piece left as kNoPiece (an original pair) gets its id.
    auto name_originals = [&](uint32_t* pieces, uint64_t first_key, uint64_t second_key) {
        if (pieces[0] == kNoPiece) pieces[0] = original_id(first_key);
        if (pieces[1] == kNoPiece) pieces[1] = original_id(second_key);
    };

    // Each shortcut (x, y) with middle m splits into (x, m) and (m, y): 2 pieces per shortcut.
    std::vector<uint32_t> halves(2 * shortcuts);
    auto halves_of = [&](std::size_t s) {
        const uint64_t key = shortcut_keys_[s];
        return std::make_pair(pair_key(pair_key_first(key), middle[s]), pair_key(middle[s], pair_key_second(key)));
    };
    for_each_block(shortcuts, kWalkBlock, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t s = begin; s < end; ++s) {
            const auto [first, second] = halves_of(s);
            halves[2 * s] = shortcut_of(first);
            halves[2 * s + 1] = shortcut_of(second);
        }
    });
    for (std::size_t s = 0; s < shortcuts; ++s) {
        // A hint only: the slots of the halves a few shortcuts ahead.
        if (s + kLookAhead < shortcuts) {
            const auto [first, second] = halves_of(s + kLookAhead);
            original_ids_.prefetch(first);
            original_ids_.prefetch(second);
        }
        const auto [first, second] = halves_of(s);
        name_originals(halves.data() + 2 * s, first, second);
    }

    // Overlay edges split by their own middle: upward edges i -> j, downward
    // edges j -> i stored at i. An edge whose middle is its pair's in the map
    // (the lightest edge of the pair, as a rule) splits as that shortcut does:
    // its halves, named above, are copied. Only the pieces of the other edges
    // are looked up (kNoPiece again for an original pair not named yet).
    up_pieces_.assign(2 * ch.up_targets.size(), kNoPiece);
    down_pieces_.assign(2 * ch.down_targets.size(), kNoPiece);
    const uint32_t n = ch.num_nodes;
    auto split = [&](uint32_t* pieces, uint32_t from, uint32_t m, uint32_t to) {
        const uint32_t s = shortcut_of(pair_key(from, to));
        if (s != kNoPiece && middle[s] == m) {
            pieces[0] = halves[2 * std::size_t{s}];
            pieces[1] = halves[2 * std::size_t{s} + 1];
            return;
        }
        pieces[0] = shortcut_of(pair_key(from, m));
        pieces[1] = shortcut_of(pair_key(m, to));
    };
    for_each_block(n, kWalkBlock, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (auto i = static_cast<uint32_t>(begin); i < end; ++i) {
            for (uint32_t e = ch.up_offsets[i]; e < ch.up_offsets[i + 1]; ++e)
                if (const uint32_t m = ch.up_middle[e]; m != INVALID_NODE)
                    split(up_pieces_.data() + 2 * std::size_t{e}, i, m, ch.up_targets[e]);
            for (uint32_t e = ch.down_offsets[i]; e < ch.down_offsets[i + 1]; ++e)
                if (const uint32_t m = ch.down_middle[e]; m != INVALID_NODE)
                    split(down_pieces_.data() + 2 * std::size_t{e}, ch.down_targets[e], m, i);
        }
    });
    std::vector<uint32_t>().swap(middle);
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t e = ch.up_offsets[i]; e < ch.up_offsets[i + 1]; ++e) {
            const uint32_t m = ch.up_middle[e];
            if (m != INVALID_NODE)
                name_originals(up_pieces_.data() + 2 * std::size_t{e}, pair_key(i, m), pair_key(m, ch.up_targets[e]));
        }
        for (uint32_t e = ch.down_offsets[i]; e < ch.down_offsets[i + 1]; ++e) {
            const uint32_t m = ch.down_middle[e];
            if (m != INVALID_NODE)
                name_originals(down_pieces_.data() + 2 * std::size_t{e}, pair_key(ch.down_targets[e], m),
                               pair_key(m, i));
        }
    }

    // The original pairs each shortcut unpacks into, listed per pair: the walks
    // of the shortcuts (depth first, with repeats) are shared out to a team in
    // blocks, once to count each pair's list and once to fill the lists. A pair's
    // list holds its shortcuts in ascending id (one that covers the pair twice,
    // twice): taken in order on one thread they come so; a team's threads fill a
    // list in any order, so each list is then sorted. The lists do not depend on
    // the number of threads.
    auto for_each_original = [&](uint32_t s, std::vector<uint32_t>& stack, auto&& visit) {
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
    const std::size_t originals = original_keys_.size();
    covering_offsets_.assign(originals + 1, 0);
    uint64_t* count = covering_offsets_.data() + 1;
    for_each_block_in_turn(shortcuts, kWalkBlock, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
        std::vector<uint32_t> stack;
        for (std::size_t s = begin; s < end; ++s)
            for_each_original(static_cast<uint32_t>(s), stack,
                              [&](uint32_t o) { __atomic_fetch_add(count + o, 1, __ATOMIC_RELAXED); });
    });
    for (std::size_t o = 0; o < originals; ++o) {
        covered_pairs_ += covering_offsets_[o + 1] != 0;
        covering_offsets_[o + 1] += covering_offsets_[o];
    }
    covering_.resize(covering_offsets_.back());
    std::vector<uint64_t> cursor(covering_offsets_.begin(), covering_offsets_.end() - 1);
    uint32_t* covering = covering_.data();
    for_each_block_in_turn(shortcuts, kWalkBlock, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
        std::vector<uint32_t> stack;
        for (std::size_t s = begin; s < end; ++s) {
            const auto id = static_cast<uint32_t>(s);
            for_each_original(id, stack, [&](uint32_t o) {
                covering[__atomic_fetch_add(cursor.data() + o, 1, __ATOMIC_RELAXED)] = id;
            });
        }
    });
    if (threads > 1)
        for_each_block(originals, kWalkBlock, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
            for (std::size_t o = begin; o < end; ++o)
                std::sort(covering + covering_offsets_[o], covering + covering_offsets_[o + 1]);
        });
}

}  // namespace nubrix
