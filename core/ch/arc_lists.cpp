#include "core/ch/arc_lists.h"

#include <algorithm>
#include <stdexcept>

namespace nubrix {

ArcLists::ArcLists(uint32_t n, const std::vector<uint32_t>& capacity) : lists_(n) {
    uint64_t total = 0;
    for (uint32_t c : capacity) total += c;
    // Sixteen blocks or so, so that compaction frees memory block by block.
    block_arcs_ = std::max(kMinBlockArcs, total / 16);
    floor_ = std::max(kMinBlockArcs, total / 16);
    for (uint32_t v = 0; v < n; ++v) {
        if (capacity[v] == 0) continue;
        const auto [block, offset] = allocate(capacity[v]);
        lists_[v] = List{block, offset, 0, capacity[v]};
    }
}

uint32_t ArcLists::start_block(uint64_t capacity) {
    uint32_t b;
    if (free_ids_.empty()) {
        b = static_cast<uint32_t>(blocks_.size());
        blocks_.emplace_back();
        base_.push_back(nullptr);
    } else {
        b = free_ids_.back();
        free_ids_.pop_back();
    }
    Block& block = blocks_[b];
    block.arcs.reset(new WorkingArc[capacity]);  // left uninitialised: pages are touched as lists fill them
    block.capacity = capacity;
    block.used = block.live = 0;
    base_[b] = block.arcs.get();
    allocated_ += capacity;
    return b;
}

void ArcLists::free_block(uint32_t b) {
    Block& block = blocks_[b];
    allocated_ -= block.capacity;
    block.arcs.reset();
    block.capacity = block.used = block.live = 0;
    base_[b] = nullptr;
    free_ids_.push_back(b);
    if (newest_ == b) newest_ = 0;
}

std::pair<uint32_t, uint32_t> ArcLists::allocate(uint32_t capacity) {
    if (newest_ == 0 || blocks_[newest_].capacity - blocks_[newest_].used < capacity)
        newest_ = start_block(std::max<uint64_t>(block_arcs_, capacity));
    Block& b = blocks_[newest_];
    const auto offset = static_cast<uint32_t>(b.used);
    b.used += capacity;
    b.live += capacity;
    live_ += capacity;
    return {newest_, offset};
}

void ArcLists::drop_from_block(const List& l) {
    if (l.capacity == 0) return;
    Block& block = blocks_[l.block];
    block.live -= l.capacity;
    live_ -= l.capacity;
    if (block.live == 0 && l.block != newest_) free_block(l.block);  // the newest block is still being filled
}

uint32_t ArcLists::grown_capacity(uint32_t size, uint32_t extra) {
    const uint64_t need = uint64_t{size} + extra;
    if (need > 0xFFFFFFFFull) throw std::length_error("build_ch: a node must have fewer than 2^32 arcs");
    const uint64_t wanted = std::max<uint64_t>({need, uint64_t{4}, uint64_t{size} + size / 2});
    return static_cast<uint32_t>(std::min<uint64_t>(wanted, 0xFFFFFFFFull));
}

void ArcLists::grow(uint32_t v, uint32_t extra) {
    List& l = lists_[v];
    const uint32_t capacity = grown_capacity(l.size, extra);
    const auto [block, offset] = allocate(capacity);
    const List old = l;
    std::copy(data(old), data(old) + old.size, base_[block] + offset);
    l = List{block, offset, old.size, capacity};
    drop_from_block(old);
}

void ArcLists::reserve_more_all(const std::vector<std::pair<uint32_t, uint32_t>>& needs, const TaskRunner& run) {
    if (needs.empty()) return;
    // The new rooms, one after another in one stretch.
    std::vector<List> moved(needs.size());
    uint64_t total = 0;
    for (std::size_t i = 0; i < needs.size(); ++i) {
        const List& l = lists_[needs[i].first];
        const uint32_t capacity = grown_capacity(l.size, needs[i].second);
        moved[i] = List{0, static_cast<uint32_t>(total), l.size, capacity};
        total += capacity;
    }
    uint32_t block;
    uint64_t start;
    if (total > 0xFFFFFFFFull) {
        // Beyond what one block may hold: one by one.
        for (const auto& [v, extra] : needs) reserve_more(v, extra);
        return;
    }
    if (newest_ != 0 && blocks_[newest_].capacity - blocks_[newest_].used >= total) {
        block = newest_;
    } else {
        newest_ = block = start_block(std::max<uint64_t>(block_arcs_, total));
    }
    start = blocks_[block].used;
    blocks_[block].used += total;
    blocks_[block].live += total;
    live_ += total;
    constexpr std::size_t kPieces = 64;
    const std::size_t pieces = needs.size() < 1024 ? 1 : kPieces;
    run(pieces, [&](std::size_t p) {
        for (std::size_t i = needs.size() * p / pieces; i < needs.size() * (p + 1) / pieces; ++i) {
            List& l = lists_[needs[i].first];
            moved[i].block = block;
            moved[i].offset = static_cast<uint32_t>(start + moved[i].offset);
            std::copy(data(l), data(l) + l.size, base_[block] + moved[i].offset);
            std::swap(l, moved[i]);  // moved[i] now holds the old room
        }
    });
    for (const List& old : moved) drop_from_block(old);
}

void ArcLists::release(uint32_t v) {
    drop_from_block(lists_[v]);
    lists_[v] = List{};
}

void ArcLists::compact(const TaskRunner& run) {
    const std::size_t blocks = blocks_.size();
    const auto n = static_cast<uint32_t>(lists_.size());
    // The lists of each block, in node order: each piece of the nodes counts its
    // lists per block, then writes them after the pieces before it.
    constexpr std::size_t kPieces = 64;
    const std::size_t pieces = n < 4096 ? 1 : kPieces;
    const auto piece_begin = [&](std::size_t p) { return static_cast<uint32_t>(uint64_t{n} * p / pieces); };
    std::vector<uint32_t> at(pieces * blocks + 1, 0);  // (block, piece) -> its first member, after the sums
    run(pieces, [&](std::size_t p) {
        for (uint32_t v = piece_begin(p); v < piece_begin(p + 1); ++v)
            if (lists_[v].capacity != 0) ++at[lists_[v].block * pieces + p + 1];
    });
    for (std::size_t i = 1; i < at.size(); ++i) at[i] += at[i - 1];
    std::vector<uint32_t> members(at.back());
    run(pieces, [&](std::size_t p) {
        std::vector<uint32_t> cursor(blocks);
        for (std::size_t b = 0; b < blocks; ++b) cursor[b] = at[b * pieces + p];
        for (uint32_t v = piece_begin(p); v < piece_begin(p + 1); ++v)
            if (lists_[v].capacity != 0) members[cursor[lists_[v].block]++] = v;
    });
    // The emptiest blocks first.
    std::vector<uint32_t> order;
    for (uint32_t b = 1; b < blocks; ++b)
        if (blocks_[b].arcs) order.push_back(b);
    std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) {
        const uint64_t unused_a = blocks_[a].capacity - blocks_[a].live;
        const uint64_t unused_b = blocks_[b].capacity - blocks_[b].live;
        return unused_a > unused_b || (unused_a == unused_b && a < b);
    });
    std::vector<uint64_t> part_start(kPieces + 1);
    for (const uint32_t b : order) {
        if (unused() <= live_ / 8) break;
        const uint32_t first = at[b * pieces];
        const uint32_t count = at[(b + 1) * pieces] - first;
        // Each moved list gets room for what it holds, all in one new block:
        // parts of the members sum their sizes, then copy.
        const std::size_t parts = count < 4096 ? 1 : kPieces;
        const auto part_begin = [&](std::size_t p) { return first + static_cast<uint32_t>(uint64_t{count} * p / parts); };
        run(parts, [&](std::size_t p) {
            uint64_t sum = 0;
            for (uint32_t k = part_begin(p); k < part_begin(p + 1); ++k) sum += lists_[members[k]].size;
            part_start[p + 1] = sum;
        });
        part_start[0] = 0;
        for (std::size_t p = 0; p < parts; ++p) part_start[p + 1] += part_start[p];
        const uint64_t total = part_start[parts];
        uint32_t fresh = 0;
        if (total > 0) {
            fresh = start_block(total);
            blocks_[fresh].used = blocks_[fresh].live = total;
            live_ += total;
        }
        run(parts, [&](std::size_t p) {
            uint64_t pos = part_start[p];
            for (uint32_t k = part_begin(p); k < part_begin(p + 1); ++k) {
                List& l = lists_[members[k]];
                if (l.size == 0) {
                    l = List{};
                    continue;
                }
                std::copy(data(l), data(l) + l.size, base_[fresh] + pos);
                l = List{fresh, static_cast<uint32_t>(pos), l.size, l.size};
                pos += l.size;
            }
        });
        // Every list of block b has left it.
        live_ -= blocks_[b].live;
        blocks_[b].live = 0;
        free_block(b);
    }
}

void ArcLists::clear() {
    std::vector<List>().swap(lists_);
    blocks_.clear();
    blocks_.resize(1);
    base_.assign(1, nullptr);
    std::vector<uint32_t>().swap(free_ids_);
    newest_ = 0;
    live_ = allocated_ = 0;
}

}  // namespace nubrix
