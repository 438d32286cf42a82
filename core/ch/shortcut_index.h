// Which shortcuts of a hierarchy pass through each original edge.
//
// A shortcut here is a pair of the middle map whose lightest final edge is a
// shortcut; unpacking it through the middle map gives a route of original pairs.
// The index maps every original pair met that way to the shortcuts whose route
// contains it, once per occurrence.
//
// Unpacking is done once, over a table in which every shortcut knows the ids of
// its two halves, so the work after the table is built is array walks instead of
// hash lookups. The same table gives every overlay edge of the hierarchy the ids
// of its two halves, which lets a blocked query decide "does this shortcut contain
// a blocked edge" with two array reads (see BlockedCHQuery). The lists are stored
// flat (one range per original pair into one array of 4-byte shortcut ids): on a
// large graph they hold hundreds of millions of entries.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

#include "core/ch/contraction_hierarchy.h"
#include "core/flat_hash_map.h"
#include "core/graph.h"

namespace nubrix {

enum class ShortcutIndexLayout;  // core/ch/shortcut_index_format.h

class ShortcutIndex {
public:
    // A piece is a shortcut (its id) or an original pair (kOriginalPiece | its id).
    static constexpr uint32_t kOriginalPiece = 0x80000000u;
    static constexpr uint32_t kNoPiece = 0xFFFFFFFFu;
    // Most shortcuts, and most original pairs, an index holds: ids leave the top bit free.
    static constexpr uint32_t kMaxIds = 0x7FFFFFFFu;

    // Builds the table and the lists; the hierarchy must outlive the index.
    // Throws std::length_error past 2^31 - 1 shortcuts or original pairs.
    explicit ShortcutIndex(const ContractionResult& ch);

    // Number of distinct original pairs that lie on at least one shortcut.
    uint64_t size() const { return covered_pairs_; }

    // Id of the original pair (u << 32) | v, or kNoPiece when it is no piece of
    // any shortcut or overlay edge.
    uint32_t original_id(uint64_t pair_key) const {
        const uint32_t* id = original_ids_.lookup(pair_key);
        return id != nullptr ? *id : kNoPiece;
    }
    uint32_t original_count() const { return static_cast<uint32_t>(original_keys_.size()); }
    uint32_t shortcut_count() const { return static_cast<uint32_t>(shortcut_keys_.size()); }
    uint64_t shortcut_key(uint32_t shortcut_id) const { return shortcut_keys_[shortcut_id]; }

    // Ids of the shortcuts whose unpacking contains original pair `original`, once
    // per occurrence, in no particular order.
    Span<uint32_t> covering(uint32_t original) const {
        return {covering_.data() + covering_offsets_[original],
                static_cast<std::size_t>(covering_offsets_[original + 1] - covering_offsets_[original])};
    }

    // For overlay edge e with a middle node: its halves at 2e and 2e + 1 (split by
    // the edge's own middle, as unpacking splits it); kNoPiece for original edges.
    const std::vector<uint32_t>& up_pieces() const { return up_pieces_; }
    const std::vector<uint32_t>& down_pieces() const { return down_pieces_; }

    const ContractionResult& hierarchy() const { return *ch_; }

private:
    // The index as bytes (core/ch/shortcut_index_format.h).
    friend uint64_t shortcut_index_size(const ShortcutIndex& index);
    friend void write_shortcut_index(std::ostream& out, const ShortcutIndex& index);
    friend ShortcutIndex read_shortcut_index(std::istream& in, const ContractionResult& ch,
                                             ShortcutIndexLayout layout);

    // An empty index of `ch`, which read_shortcut_index fills.
    struct Unfilled {};
    ShortcutIndex(const ContractionResult& ch, Unfilled) : ch_(&ch) {}

    const ContractionResult* ch_;
    FlatHashMap<uint32_t> original_ids_;  // original pair -> id
    std::vector<uint64_t> shortcut_keys_;
    std::vector<uint64_t> original_keys_;
    std::vector<uint32_t> up_pieces_;
    std::vector<uint32_t> down_pieces_;
    std::vector<uint64_t> covering_offsets_;  // per original id
    std::vector<uint32_t> covering_;
    uint64_t covered_pairs_ = 0;
};

}  // namespace nubrix
