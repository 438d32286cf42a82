#include "core/ch/arc_lists.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace nubrix {

ArcLists::ArcLists(uint32_t n, const std::vector<uint32_t>& capacity) : lists_(n) {
    uint64_t total = 0;
    for (uint32_t c : capacity) total += c;
    // Sixteen blocks or so, so that compaction frees memory block by block.
    block_arcs_ = std::max(kMinBlockArcs, total / 16);
    for (uint32_t v = 0; v < n; ++v) {
        if (capacity[v] == 0) continue;
        lists_[v].data = allocate(capacity[v]);
        lists_[v].capacity = capacity[v];
    }
}

void ArcLists::start_block(uint64_t capacity) {
    Block block;
    block.arcs.reset(new WorkingArc[capacity]);  // left uninitialised: pages are touched as lists fill them
    block.capacity = capacity;
    blocks_.push_back(std::move(block));
    allocated_ += capacity;
    const WorkingArc* start = blocks_.back().arcs.get();
    const auto at = std::upper_bound(by_address_.begin(), by_address_.end(), start,
                                     [this](const WorkingArc* p, std::size_t b) {
                                         return std::less<const WorkingArc*>()(p, blocks_[b].arcs.get());
                                     });
    by_address_.insert(at, blocks_.size() - 1);
}

WorkingArc* ArcLists::allocate(uint32_t capacity) {
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < capacity)
        start_block(std::max<uint64_t>(block_arcs_, capacity));
    Block& b = blocks_.back();
    WorkingArc* p = b.arcs.get() + b.used;
    b.used += capacity;
    b.live += capacity;
    live_ += capacity;
    return p;
}

std::size_t ArcLists::block_of(const WorkingArc* p) const {
    // The last block that starts at or before p.
    const auto at = std::upper_bound(by_address_.begin(), by_address_.end(), p,
                                     [this](const WorkingArc* q, std::size_t b) {
                                         return std::less<const WorkingArc*>()(q, blocks_[b].arcs.get());
                                     });
    return *(at - 1);
}

void ArcLists::drop_from_block(const List& l) {
    if (l.capacity == 0) return;
    const std::size_t b = block_of(l.data);
    Block& block = blocks_[b];
    block.live -= l.capacity;
    live_ -= l.capacity;
    if (block.live == 0 && b + 1 != blocks_.size()) free_block(b);  // the newest block is still being filled
}

void ArcLists::free_block(std::size_t b) {
    Block& block = blocks_[b];
    allocated_ -= block.capacity;
    by_address_.erase(std::find(by_address_.begin(), by_address_.end(), b));
    block.arcs.reset();
    block.capacity = block.used = 0;
}

void ArcLists::grow(uint32_t v, uint32_t extra) {
    List& l = lists_[v];
    const uint64_t need = uint64_t{l.size} + extra;
    if (need > 0xFFFFFFFFull) throw std::length_error("build_ch: a node must have fewer than 2^32 arcs");
    const uint64_t wanted = std::max<uint64_t>({need, uint64_t{4}, uint64_t{l.size} + l.size / 2});
    const auto capacity = static_cast<uint32_t>(std::min<uint64_t>(wanted, 0xFFFFFFFFull));
    WorkingArc* moved = allocate(capacity);
    std::copy(l.data, l.data + l.size, moved);
    drop_from_block(l);
    l.data = moved;
    l.capacity = capacity;
}

void ArcLists::release(uint32_t v) {
    drop_from_block(lists_[v]);
    lists_[v] = List{};
}

void ArcLists::compact() {
    const std::size_t old_blocks = blocks_.size();
    // The lists of each block, by counting.
    std::vector<uint32_t> start(old_blocks + 1, 0);
    for (const List& l : lists_)
        if (l.capacity != 0) ++start[block_of(l.data) + 1];
    for (std::size_t b = 0; b < old_blocks; ++b) start[b + 1] += start[b];
    std::vector<uint32_t> members(start.back());
    {
        std::vector<uint32_t> cursor(start.begin(), start.end() - 1);
        for (uint32_t v = 0; v < lists_.size(); ++v)
            if (lists_[v].capacity != 0) members[cursor[block_of(lists_[v].data)]++] = v;
    }
    // The emptiest blocks first.
    std::vector<std::size_t> order;
    for (std::size_t b = 0; b < old_blocks; ++b)
        if (blocks_[b].arcs) order.push_back(b);
    std::sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
        const uint64_t unused_a = blocks_[a].capacity - blocks_[a].live;
        const uint64_t unused_b = blocks_[b].capacity - blocks_[b].live;
        return unused_a > unused_b || (unused_a == unused_b && a < b);
    });
    // Moved lists go to new blocks, never into one being emptied.
    start_block(block_arcs_);
    for (std::size_t b : order) {
        if (allocated_ - live_ <= live_ / 4) break;
        for (uint32_t k = start[b]; k < start[b + 1]; ++k) {
            List& l = lists_[members[k]];
            const List old = l;
            if (old.size == 0) {
                l = List{};
            } else {
                l.data = allocate(old.size);
                l.capacity = old.size;
                std::copy(old.data, old.data + old.size, l.data);
            }
            drop_from_block(old);  // frees block b with its last list
        }
        if (blocks_[b].arcs && blocks_[b].live == 0) free_block(b);  // it held no list
    }
    // Forget the freed blocks.
    std::vector<Block> kept;
    for (Block& block : blocks_)
        if (block.arcs) kept.push_back(std::move(block));
    blocks_.swap(kept);
    by_address_.resize(blocks_.size());
    for (std::size_t b = 0; b < blocks_.size(); ++b) by_address_[b] = b;
    std::sort(by_address_.begin(), by_address_.end(), [this](std::size_t a, std::size_t b) {
        return std::less<const WorkingArc*>()(blocks_[a].arcs.get(), blocks_[b].arcs.get());
    });
}

void ArcLists::clear() {
    std::vector<List>().swap(lists_);
    std::vector<Block>().swap(blocks_);
    std::vector<std::size_t>().swap(by_address_);
    live_ = allocated_ = 0;
}

}  // namespace nubrix
