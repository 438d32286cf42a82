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

void ArcLists::reserve_more_all(const std::vector<OwnLines<Needs>>& groups, const TaskRunner& run) {
    const std::size_t count = groups.size();
    std::size_t lists = 0;
    for (const OwnLines<Needs>& group : groups) lists += group.value.size();
    if (lists == 0) return;
    // A few lists move on the calling thread: two phases of tasks would cost more.
    constexpr std::size_t kParallelLists = 1024;
    const auto go = [&](std::size_t tasks, const std::function<void(std::size_t)>& task) {
        if (lists < kParallelLists) run_in_turn(tasks, task);
        else run(tasks, task);
    };
    // Each group's room, one group after another in one stretch.
    std::vector<uint64_t> start(count + 1, 0);
    go(count, [&](std::size_t g) {
        uint64_t room = 0;
        for (const auto& [v, extra] : groups[g].value) room += grown_capacity(lists_[v].size, extra);
        start[g + 1] = room;
    });
    for (std::size_t g = 0; g < count; ++g) start[g + 1] += start[g];
    const uint64_t total = start[count];
    if (total > 0xFFFFFFFFull) {
        // Beyond what one block may hold: one by one.
        for (const OwnLines<Needs>& group : groups)
            for (const auto& [v, extra] : group.value) reserve_more(v, extra);
        return;
    }
    uint32_t block;
    if (newest_ != 0 && blocks_[newest_].capacity - blocks_[newest_].used >= total) {
        block = newest_;
    } else {
        newest_ = block = start_block(std::max<uint64_t>(block_arcs_, total));
    }
    const uint64_t first = blocks_[block].used;
    blocks_[block].used += total;
    blocks_[block].live += total;
    live_ += total;
    // The room the moved lists leave, per (group, block): given back after.
    const std::size_t blocks = blocks_.size();
    std::vector<uint64_t> left(count * blocks, 0);
    go(count, [&](std::size_t g) {
        std::vector<uint64_t> room(blocks, 0);
        uint64_t at = first + start[g];
        for (const auto& [v, extra] : groups[g].value) {
            List& l = lists_[v];
            const uint32_t capacity = grown_capacity(l.size, extra);
            std::copy(data(l), data(l) + l.size, base_[block] + at);
            room[l.block] += l.capacity;
            l = List{block, static_cast<uint32_t>(at), l.size, capacity};
            at += capacity;
        }
        std::copy(room.begin(), room.end(), left.begin() + static_cast<std::ptrdiff_t>(g * blocks));
    });
    give_back(left, count, blocks);
}

void ArcLists::give_back(const std::vector<uint64_t>& room, std::size_t pieces, std::size_t blocks) {
    for (std::size_t b = 1; b < blocks; ++b) {
        uint64_t sum = 0;
        for (std::size_t p = 0; p < pieces; ++p) sum += room[p * blocks + b];
        if (sum == 0) continue;
        Block& block = blocks_[b];
        block.live -= sum;
        live_ -= sum;
        if (block.live == 0 && b != newest_) free_block(static_cast<uint32_t>(b));  // the newest block is still being filled
    }
}

void ArcLists::release(uint32_t v) {
    drop_from_block(lists_[v]);
    lists_[v] = List{};
}

void ArcLists::release_all(const std::vector<uint32_t>& nodes, const TaskRunner& run) {
    // A release mostly waits for the node's list record, last written by
    // whichever thread changed the list: pieces of some thousand nodes wait
    // side by side.
    constexpr std::size_t kPieceNodes = 1024;
    constexpr std::size_t kMostPieces = 64;
    const std::size_t pieces = std::min(kMostPieces, nodes.size() / kPieceNodes);
    if (pieces < 2) {
        for (const uint32_t v : nodes) release(v);
        return;
    }
    const std::size_t blocks = blocks_.size();
    std::vector<uint64_t> held(pieces * blocks, 0);
    run(pieces, [&](std::size_t p) {
        std::vector<uint64_t> room(blocks, 0);
        for (std::size_t i = nodes.size() * p / pieces; i < nodes.size() * (p + 1) / pieces; ++i) {
            List& l = lists_[nodes[i]];
            room[l.block] += l.capacity;
            l = List{};
        }
        std::copy(room.begin(), room.end(), held.begin() + static_cast<std::ptrdiff_t>(p * blocks));
    });
    give_back(held, pieces, blocks);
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
        // Counted here, then written once: the pieces' entries of one block lie
        // side by side.
        std::vector<uint32_t> count(blocks, 0);
        for (uint32_t v = piece_begin(p); v < piece_begin(p + 1); ++v)
            if (lists_[v].capacity != 0) ++count[lists_[v].block];
        for (std::size_t b = 0; b < blocks; ++b) at[b * pieces + p + 1] = count[b];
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
        // parts of the members sum their sizes, then copy. A block of few
        // lists may still hold many arcs (a few lists of many shortcuts each).
        constexpr uint64_t kPartArcs = 4096;
        const std::size_t parts = static_cast<std::size_t>(
            std::min<uint64_t>({kPieces, count / 16 + 1, blocks_[b].live / kPartArcs + 1}));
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
