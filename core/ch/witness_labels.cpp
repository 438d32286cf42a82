/*
 * Linear probing from a node's hashed slot finds its tag or claims the first empty slot; used_
 * records the claimed positions, so growing and ordinary clearing need not scan the table.
 */
#include "core/ch/witness_labels.h"

#include "core/flat_hash_map.h"

namespace nubrix {

namespace {

// 2^8 slots to start with; past 2^16 slots, clear() starts over small: only the
// priorities of nodes joined to very many others file that many tags.
constexpr unsigned kInitialBits = 8;
constexpr unsigned kKeptBits = 16;

}  // namespace

NodeTags::NodeTags()
    : slots_(std::size_t{1} << kInitialBits, Slot{INVALID_NODE, 0}),
      multiplier_(detail::next_table_salt() | 1),
      mask_((std::size_t{1} << kInitialBits) - 1),
      shift_(64 - kInitialBits) {}

uint32_t& NodeTags::at(uint32_t v) {
    for (std::size_t i = slot(v);; i = (i + 1) & mask_) {
        Slot& s = slots_[i];
        if (s.node == v) return s.tag;
        if (s.node != INVALID_NODE) continue;
        // Tested before claiming: of 256 slots, the 65th tag makes the table grow (4 * 65 > 256).
        // Growing moves every slot, so the probe restarts and references returned earlier dangle.
        if (4 * (used_.size() + 1) > slots_.size()) {
            grow();
            return at(v);
        }
        s = Slot{v, 0};
        used_.push_back(static_cast<uint32_t>(i));
        return s.tag;
    }
}

void NodeTags::grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{INVALID_NODE, 0});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    // The hash is the product's top bits; 512 slots need nine, so the shift drops from 56 to 55.
    --shift_;
    std::vector<uint32_t> filled;
    filled.swap(used_);
    for (uint32_t i : filled) {
        std::size_t j = slot(old[i].node);
        while (slots_[j].node != INVALID_NODE) j = (j + 1) & mask_;
        slots_[j] = old[i];
        used_.push_back(static_cast<uint32_t>(j));
    }
}

void NodeTags::clear() {
    if (slots_.size() > (std::size_t{1} << kKeptBits)) {
        *this = NodeTags();
        return;
    }
    // Old tags may stay: get() checks the node first, and at() rewrites the whole slot.
    for (uint32_t i : used_) slots_[i].node = INVALID_NODE;
    used_.clear();
}

}  // namespace nubrix
