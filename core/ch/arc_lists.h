// The working lists of one direction of a hierarchy build (every node's
// out-arcs, or every node's in-arcs), kept in a few large blocks.
//
// A build starts with a list per node, lets some grow (shortcuts), shrinks some
// (arcs to contracted nodes are dropped) and releases every list when its node is
// contracted, in an order that scatters over the ids. Lists allocated one by one
// would leave the freed ones scattered among the live ones in the C library's
// heap, whose pages then stay with the process: on a 16-times tiled New York the
// working graph held its largest size to the end, beside the growing hierarchy.
// Here the lists live in blocks; a list that outgrows its room moves to the end
// of the newest block, and once the room no live list uses (released and moved
// lists, the room lists gave up) exceeds half the room they use, compact() moves
// the lists of the emptiest blocks into new blocks and frees each block as it is
// emptied, so the lists never take much more than what they hold.
//
// A node's list is read through a view (begin, end, size, operator[]). Appending
// to a list may move that list, and compact() moves any list: views are valid
// until either happens to their list. Not thread-safe, except that lists of
// different nodes may be read and changed at once (push_back only where there is
// room, after reserve_more) while nothing allocates or compacts.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/cache_line.h"
#include "core/ch/task_runner.h"

namespace nubrix {

// One direction of an arc in the working lists. An arc u -> w is held twice, in
// the out-list of u with neighbor w and in the in-list of w with neighbor u, with
// the same weight and middle. (Weight first keeps the record at 16 bytes.)
struct WorkingArc {
    double weight;
    uint32_t neighbor;
    uint32_t middle;  // INVALID_NODE for an original edge
};

// A view of one list.
template <typename Arc>
class ArcSpan {
public:
    ArcSpan(Arc* data, uint32_t size) : data_(data), size_(size) {}
    // A view of changeable arcs reads as a view of constant ones.
    template <typename Other, typename = std::enable_if_t<std::is_convertible_v<Other*, Arc*>>>
    ArcSpan(const ArcSpan<Other>& other) : data_(other.data()), size_(other.size()) {}
    Arc* begin() const { return data_; }
    Arc* end() const { return data_ + size_; }
    Arc* data() const { return data_; }
    uint32_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Arc& operator[](std::size_t i) const { return data_[i]; }

private:
    Arc* data_;
    uint32_t size_;
};

class ArcLists {
public:
    ArcLists() = default;
    // n empty lists; list v has room for capacity[v] arcs without moving. The
    // lists are laid out in node order.
    ArcLists(uint32_t n, const std::vector<uint32_t>& capacity);

    uint32_t node_count() const { return static_cast<uint32_t>(lists_.size()); }
    ArcSpan<WorkingArc> operator[](uint32_t v) { return {data(lists_[v]), lists_[v].size}; }
    ArcSpan<const WorkingArc> operator[](uint32_t v) const { return {data(lists_[v]), lists_[v].size}; }
    uint32_t capacity(uint32_t v) const { return lists_[v].capacity; }
    // For prefetching: where the view of v is read from.
    const void* header_address(uint32_t v) const { return lists_.data() + v; }

    // Appends an arc to the list of v, moving the list when it is full (by half
    // again its size, at least 4, so that n appends cost O(n)).
    void push_back(uint32_t v, const WorkingArc& arc) {
        List& l = lists_[v];
        if (l.size == l.capacity) grow(v, 1);
        data(l)[l.size++] = arc;
    }
    // Makes room for `extra` more arcs in the list of v without moving it later.
    void reserve_more(uint32_t v, uint32_t extra) {
        const List& l = lists_[v];
        if (uint64_t{l.capacity} - l.size < extra) grow(v, extra);
    }
    // reserve_more for many lists at once, given in groups: each (node, extra) of
    // every group (nodes distinct over all groups) gets room for `extra` more
    // arcs. The moved lists go to one stretch of room, group after group, each
    // group's in its order; each group is one task run by `run` (twice: its
    // room is summed, then its lists move), and the room they leave is given
    // back to the blocks after.
    using Needs = std::vector<std::pair<uint32_t, uint32_t>>;
    void reserve_more_all(const std::vector<OwnLines<Needs>>& groups, const TaskRunner& run);
    // Keeps the arcs of v's list for which keep(arc) holds, in their order.
    template <typename Keep>
    void keep_if(uint32_t v, const Keep& keep) {
        List& l = lists_[v];
        WorkingArc* arcs = data(l);
        uint32_t kept = 0;
        for (uint32_t i = 0; i < l.size; ++i)
            if (keep(arcs[i])) arcs[kept++] = arcs[i];
        l.size = kept;
    }
    // Frees v's list for good.
    void release(uint32_t v);
    // release() for each of `nodes` (distinct), in pieces run by `run`: each
    // piece frees its lists and counts the room they held per block, and the
    // blocks left empty are freed after.
    void release_all(const std::vector<uint32_t>& nodes, const TaskRunner& run);

    // Whether the room of released and moved lists (not the newest block's room
    // yet to be handed out) is more than half the room the lists use, and more
    // than a sixteenth of what the lists had at the start: then compact() is
    // worth its copying. (Below that floor, near the end of a build, what a
    // compaction would free does not matter, and each costs a pass over the
    // lists.)
    bool compaction_due() const { return unused() > std::max(live_ / 2, floor_); }
    // Moves the lists out of the blocks with the most unused room, block by
    // block, into new blocks with room for just what each list holds, and frees
    // each old block once empty; stops when the unused room is below an eighth of
    // the room used, so that the next compaction is due only after many more
    // releases. O(lists + blocks + arcs moved), cut into tasks run by `run`.
    void compact(const TaskRunner& run = run_in_turn);
    // Frees every list and block.
    void clear();

    // Arcs the lists have room for, and arcs the blocks have room for.
    uint64_t live_arcs() const { return live_; }
    uint64_t allocated_arcs() const { return allocated_; }

private:
    // A list is its block and place in it: 16 bytes per list, as a pointer and
    // two counts would take, and its block is known at once when it moves or is
    // released.
    struct List {
        uint32_t block = 0;  // 0: no room
        uint32_t offset = 0;
        uint32_t size = 0;
        uint32_t capacity = 0;
    };
    struct Block {
        std::unique_ptr<WorkingArc[]> arcs;
        uint64_t capacity = 0;
        uint64_t used = 0;  // arcs handed out from the start
        uint64_t live = 0;  // room of the lists it holds
    };
    static constexpr uint64_t kMinBlockArcs = uint64_t{1} << 16;

    WorkingArc* data(const List& l) const { return base_[l.block] + l.offset; }
    // Room in the blocks that no list has: released and moved lists.
    uint64_t unused() const {
        return allocated_ - live_ - (blocks_[newest_].capacity - blocks_[newest_].used);
    }
    // Room for `capacity` arcs at the end of the newest block (a new block when
    // it has too little): the block and offset.
    std::pair<uint32_t, uint32_t> allocate(uint32_t capacity);
    void grow(uint32_t v, uint32_t extra);
    static uint32_t grown_capacity(uint32_t size, uint32_t extra);
    void drop_from_block(const List& l);
    // Gives back room counted per (piece, block) (`pieces` rows of `blocks`
    // entries) by pieces that dropped lists without touching the blocks, and
    // frees the blocks left empty, by ascending id.
    void give_back(const std::vector<uint64_t>& room, std::size_t pieces, std::size_t blocks);
    uint32_t start_block(uint64_t capacity);
    void free_block(uint32_t b);

    std::vector<List> lists_;
    // Per block id (0 is no block, and ids of freed blocks are taken again): its
    // storage, apart for the fastest reading of a list.
    std::vector<WorkingArc*> base_{nullptr};
    std::vector<Block> blocks_ = std::vector<Block>(1);
    std::vector<uint32_t> free_ids_;
    uint32_t newest_ = 0;  // the block allocate() hands room out of
    uint64_t live_ = 0;
    uint64_t allocated_ = 0;
    uint64_t block_arcs_ = kMinBlockArcs;
    uint64_t floor_ = kMinBlockArcs;
};

}  // namespace nubrix
