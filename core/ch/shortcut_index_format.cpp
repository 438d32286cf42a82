// The shortcut index as bytes: written from its arrays, read back and checked
// against its hierarchy.
#include "core/ch/shortcut_index_format.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/binary_io.h"
#include "core/bucket_starts.h"
#include "core/huge_pages.h"
#include "core/pair_key.h"
#include "core/parallel.h"

namespace nubrix {

namespace {

[[noreturn]] void invalid(const std::string& what) { throw std::runtime_error("shortcut index: " + what); }

// How many keys ahead the loops over keys in random slot order ask for the slot
// they will probe: enough to overlap a dozen cache misses.
constexpr std::size_t kPrefetchAhead = 16;
// Keys per block of a parallel check (one interrupt poll per block).
constexpr std::size_t kCheckBlock = 1 << 14;
// Nodes per block of the parallel check of the pieces.
constexpr std::size_t kNodeBlock = 1 << 12;
// Slots per block of the parallel count of the shortcuts in the middle map.
constexpr std::size_t kSlotBlock = 1 << 16;

bool pair_in_range(uint64_t key, uint32_t n) { return pair_key_first(key) < n && pair_key_second(key) < n; }

// The pieces of one overlay of a hierarchy of n nodes: for edge e from `tail` to
// `head` (ends(i, e) of the edge stored at node i) with middle node m, pieces 2e and
// 2e + 1 are the pairs (tail, m) and (m, head); an edge without a middle node has none.
template <typename Ends>
void check_pieces(const char* name, uint32_t n, const std::vector<uint32_t>& pieces,
                  const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& middles, const std::vector<uint64_t>& shortcut_keys,
                  const std::vector<uint64_t>& original_keys, Ends ends) {
    if (pieces.size() != 2 * middles.size())
        invalid(std::string(name) + " pieces: " + std::to_string(pieces.size()) + " entries, expected 2 per edge (" +
                std::to_string(2 * middles.size()) + ")");
    auto key_of = [&](uint32_t piece, uint64_t& key) {
        if (piece & ShortcutIndex::kOriginalPiece) {
            const uint32_t original = piece & ~ShortcutIndex::kOriginalPiece;
            if (original >= original_keys.size()) return false;
            key = original_keys[original];
        } else {
            if (piece >= shortcut_keys.size()) return false;
            key = shortcut_keys[piece];
        }
        return true;
    };
    // A hint only: the keys of the pieces a few edges ahead.
    auto prefetch_key = [&](uint32_t piece) {
        if (piece & ShortcutIndex::kOriginalPiece) {
            const uint32_t original = piece & ~ShortcutIndex::kOriginalPiece;
            if (original < original_keys.size()) __builtin_prefetch(original_keys.data() + original);
        } else if (piece < shortcut_keys.size()) {
            __builtin_prefetch(shortcut_keys.data() + piece);
        }
    };
    // Nodes by blocks on a team of threads on a large hierarchy. Each block keeps
    // its first fault, and the first one in edge order is reported, as a walk in
    // that order would report it, whatever the number of threads.
    enum class Fault : uint8_t { none, pieces_without_middle, piece_out_of_range, not_halves };
    struct FirstFault {
        uint32_t edge = 0;
        Fault fault = Fault::none;
    };
    const std::size_t blocks = block_count(n, kNodeBlock);
    std::vector<FirstFault> first_fault(blocks);
    const int threads = threads_for_work(blocks, static_cast<double>(middles.size()), kSearchWorkFork);
    for_each_block(n, kNodeBlock, threads, [&](std::size_t begin, std::size_t end, std::size_t block) {
        const uint32_t last_edge = offsets[end];
        for (auto i = static_cast<uint32_t>(begin); i < end; ++i) {
            for (uint32_t e = offsets[i]; e < offsets[i + 1]; ++e) {
                if (std::size_t ahead = std::size_t{e} + kPrefetchAhead; ahead < last_edge) {
                    prefetch_key(pieces[2 * ahead]);
                    prefetch_key(pieces[2 * ahead + 1]);
                }
                const uint32_t first = pieces[2 * std::size_t{e}];
                const uint32_t second = pieces[2 * std::size_t{e} + 1];
                const uint32_t m = middles[e];
                Fault fault = Fault::none;
                if (m == INVALID_NODE) {
                    if (first != ShortcutIndex::kNoPiece || second != ShortcutIndex::kNoPiece)
                        fault = Fault::pieces_without_middle;
                } else {
                    const auto [tail, head] = ends(i, e);
                    uint64_t first_key = 0;
                    uint64_t second_key = 0;
                    if (!key_of(first, first_key) || !key_of(second, second_key))
                        fault = Fault::piece_out_of_range;
                    else if (first_key != pair_key(tail, m) || second_key != pair_key(m, head))
                        fault = Fault::not_halves;
                }
                if (fault != Fault::none) {
                    first_fault[block] = FirstFault{e, fault};
                    return;
                }
            }
        }
    });
    for (const FirstFault& found : first_fault) {
        const std::string edge = std::string(name) + " edge " + std::to_string(found.edge);
        switch (found.fault) {
            case Fault::none:
                continue;
            case Fault::pieces_without_middle:
                invalid(edge + " has no middle node but has pieces");
            case Fault::piece_out_of_range:
                invalid(edge + " has a piece id out of range");
            case Fault::not_halves:
                invalid(edge + " has pieces that are not its halves");
        }
    }
}

// Whether every stored shortcut key is a pair of the middle map with a middle
// node, and none is stored twice (as many keys as shortcuts: a key stored twice
// leaves a shortcut without an id, and the edges it covers unseen when blocked).
// Lookups that only read the table, met in random slot order, so each one asks
// for the slot of the key a few places ahead, and a large index shares them out
// to a team of threads in blocks. A key that is no pair is refused in its block;
// a repeat only marked there and refused after all blocks, so the verdict does
// not depend on the split or on which of the two was met first.
void check_shortcut_keys(const FlatHashMap<uint32_t>& map, const std::vector<uint64_t>& keys) {
    const std::size_t count = keys.size();
    const int threads =
        threads_for_work(block_count(count, kCheckBlock), static_cast<double>(count), kSearchWorkFork);
    const std::unique_ptr<std::atomic<uint8_t>[]> met(new std::atomic<uint8_t>[map.positions()]());
    std::atomic<bool> repeated{false};
    for_each_block(count, kCheckBlock, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t i = begin; i < end; ++i) {
            if (i + kPrefetchAhead < end) map.prefetch(keys[i + kPrefetchAhead]);
            const std::size_t pos = map.position(keys[i]);
            if (pos == FlatHashMap<uint32_t>::npos || map.value_at(pos) == INVALID_NODE)
                invalid("a shortcut is no shortcut pair of the hierarchy");
            if (met[pos].exchange(1, std::memory_order_relaxed) != 0) repeated.store(true, std::memory_order_relaxed);
        }
    });
    if (repeated.load()) invalid("a shortcut is listed twice");
}

// The pairs of the middle map that have a middle node, counted by blocks of slots
// on a team of threads on a large map.
std::size_t count_shortcuts(const FlatHashMap<uint32_t>& map) {
    const std::size_t slots = map.positions() - 1;
    const std::size_t blocks = block_count(slots, kSlotBlock);
    std::vector<std::size_t> found(blocks, 0);
    const int threads = threads_for_work(blocks, static_cast<double>(map.size()), kSearchWorkFork);
    for_each_block(slots, kSlotBlock, threads, [&](std::size_t begin, std::size_t end, std::size_t block) {
        std::size_t own = 0;
        for (std::size_t pos = begin; pos < end; ++pos)
            own += map.key_at(pos) != detail::kEmptyPairKey && map.value_at(pos) != INVALID_NODE;
        found[block] = own;
    });
    std::size_t shortcuts = 0;
    for (std::size_t own : found) shortcuts += own;
    // The all-ones key, stored apart.
    const uint32_t* apart = map.lookup(detail::kEmptyPairKey);
    return shortcuts + (apart != nullptr && *apart != INVALID_NODE);
}

// The ids of the original pairs, checked first. The keys come in random slot
// order: they are placed by the range of slots their probe starts in (a stable
// counting sort, by blocks of keys on a team of threads on a large index) and
// inserted range by range, each range by one thread of a team, which also writes
// the range's empty slots first and keeps it in cache while filling it. A key
// whose probe would leave its range goes in afterwards on the calling thread. A
// key met twice, in a range or afterwards, is refused.
void fill_original_ids(FlatHashMap<uint32_t>& ids, const std::vector<uint64_t>& keys, uint32_t n) {
    const std::size_t count = keys.size();
    const int threads = threads_for_work(block_count(count, kCheckBlock), static_cast<double>(count), kSearchWorkFork);
    for_each_block(count, kCheckBlock, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t o = begin; o < end; ++o)
            if (!pair_in_range(keys[o], n)) invalid("original pair out of range");
    });
    if (count == 0) {
        ids.reserve(0);
        return;
    }
    ids.reserve_unset(count);
    const unsigned bits = ids.cached_part_bits();
    const std::size_t parts = std::size_t{1} << bits;
    // Not value-initialised: every place is written before it is read.
    std::unique_ptr<uint32_t[]> by_part(new uint32_t[count]);
    prefer_huge_pages(by_part.get(), count * sizeof(uint32_t));
    const std::vector<std::size_t> part_start = place_by_bucket(
        kCheckBlock, count, parts, threads, [&](std::size_t o) { return ids.part_of(keys[o], bits); },
        [&](std::size_t o, std::size_t to) { by_part[to] = static_cast<uint32_t>(o); });
    std::vector<std::size_t> placed(parts, 0);
    std::vector<uint8_t> left_over(count, 0);
    const int fill_threads = threads_for_work(parts, static_cast<double>(count), kSearchWorkFork);
    for_each_block(parts, 1, fill_threads, [&](std::size_t part, std::size_t, std::size_t) {
        ids.clear_part(part, bits);
        std::size_t own_placed = 0;  // counted here: neighbouring parts' counts share lines
        for (std::size_t i = part_start[part]; i < part_start[part + 1]; ++i) {
            const uint32_t o = by_part[i];
            const int how = ids.assign_in_part(keys[o], o, part, bits);
            if (how == 0) invalid("an original pair is listed twice");
            if (how < 0)
                left_over[i] = 1;
            else
                ++own_placed;
        }
        placed[part] = own_placed;
    });
    for (std::size_t p : placed) ids.add_placed(p);
    for (std::size_t i = 0; i < count; ++i)
        if (left_over[i] && !ids.insert(keys[by_part[i]], by_part[i])) invalid("an original pair is listed twice");
}

}  // namespace

uint64_t shortcut_index_size(const ShortcutIndex& index) {
    const uint64_t fixed = sizeof(uint64_t) + 6 * sizeof(uint64_t) + kChecksumBytes;  // fingerprint, counts, sum
    return fixed + (index.shortcut_keys_.size() + index.original_keys_.size() + index.covering_offsets_.size()) *
                        sizeof(uint64_t) +
           (index.up_pieces_.size() + index.down_pieces_.size() + index.covering_.size()) * sizeof(uint32_t);
}

void write_shortcut_index(std::ostream& out, const ShortcutIndex& index) {
    ChecksummedWriter w(out);
    w.u64(index.hierarchy().graph_fingerprint);
    w.vector(index.shortcut_keys_);
    w.vector(index.original_keys_);
    w.vector(index.up_pieces_);
    w.vector(index.down_pieces_);
    w.vector(index.covering_offsets_);
    w.vector(index.covering_);
    w.finish();
}

ShortcutIndex read_shortcut_index(std::istream& stream, const ContractionResult& ch, ShortcutIndexLayout layout) {
    ChecksummedReader in(stream);
    const bool checked = layout == ShortcutIndexLayout::checked;
    const uint64_t fingerprint = checked ? in.u64() : kUnknownFingerprint;
    ShortcutIndex index(ch, ShortcutIndex::Unfilled{});
    index.shortcut_keys_ = in.vector<uint64_t>();
    index.original_keys_ = in.vector<uint64_t>();
    index.up_pieces_ = in.vector<uint32_t>();
    index.down_pieces_ = in.vector<uint32_t>();
    index.covering_offsets_ = in.vector<uint64_t>();
    index.covering_ = in.vector<uint32_t>();
    if (checked) {
        in.verify("shortcut index: ");
        if (fingerprint != kUnknownFingerprint && ch.graph_fingerprint != kUnknownFingerprint &&
            fingerprint != ch.graph_fingerprint)
            invalid("it was made for a hierarchy of another graph");
    }

    const uint32_t n = ch.num_nodes;
    const std::vector<uint64_t>& shortcut_keys = index.shortcut_keys_;
    const std::vector<uint64_t>& original_keys = index.original_keys_;

    // Shortcuts: the pairs of the middle map that have a middle node, each once.
    if (shortcut_keys.size() > ShortcutIndex::kMaxIds) invalid("too many shortcuts");
    const std::size_t shortcuts = count_shortcuts(ch.middle_map);
    if (shortcut_keys.size() != shortcuts)
        invalid(std::to_string(shortcut_keys.size()) + " shortcuts, but the hierarchy has " +
                std::to_string(shortcuts));
    check_shortcut_keys(ch.middle_map, shortcut_keys);

    // Original pairs: distinct pairs of nodes, each with its id.
    if (original_keys.size() > ShortcutIndex::kMaxIds) invalid("too many original pairs");
    fill_original_ids(index.original_ids_, original_keys, n);

    // Pieces of the overlay edges: upward edges i -> j, downward edges j -> i stored at i.
    check_pieces("upward", n, index.up_pieces_, ch.up_offsets, ch.up_middle, shortcut_keys, original_keys,
                 [&](uint32_t i, uint32_t e) { return std::pair<uint32_t, uint32_t>(i, ch.up_targets[e]); });
    check_pieces("downward", n, index.down_pieces_, ch.down_offsets, ch.down_middle, shortcut_keys, original_keys,
                 [&](uint32_t i, uint32_t e) { return std::pair<uint32_t, uint32_t>(ch.down_targets[e], i); });

    // Covering lists: one range per original pair into the shortcut ids.
    const std::vector<uint64_t>& offsets = index.covering_offsets_;
    if (offsets.size() != original_keys.size() + 1 || offsets.front() != 0)
        invalid("covering offsets must hold one entry per original pair and one more, starting at 0");
    for (std::size_t o = 0; o < original_keys.size(); ++o) {
        if (offsets[o] > offsets[o + 1]) invalid("covering offsets must not decrease");
        index.covered_pairs_ += offsets[o] != offsets[o + 1];
    }
    if (offsets.back() != index.covering_.size())
        invalid("the last covering offset is " + std::to_string(offsets.back()) + ", but " +
                std::to_string(index.covering_.size()) + " covering ids follow");
    for (uint32_t s : index.covering_)
        if (s >= shortcut_keys.size()) invalid("a covering id is no shortcut id");
    return index;
}

}  // namespace nubrix
