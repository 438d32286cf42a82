// A min-heap of entries ordered by distance, equal distances by the order in
// which they were pushed: the order of a binary heap of (distance, counter, ...)
// tuples that takes a new counter value per push, as networkx's searches keep
// theirs.
//
// Every key is unique (the counter never repeats within one heap's life), so
// the pop order is fixed by the pushes alone, whatever the heap's internal
// shape: a search that relaxes edges in the same order as networkx settles its
// nodes in networkx's order, and among equally short paths keeps the one that
// networkx keeps. A key is one 128-bit integer, the distance's bits above the
// counter; distances are never negative, and the bit patterns of non-negative
// doubles order as their values do, so every comparison is one integer compare.
// Four children per position keep the heap shallow; there is no decrease-key
// (searches push again and skip stale entries). Not thread-safe; reuse one per
// thread: clear() keeps the storage.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nubrix {

template <typename Payload>
class PushOrderHeap {
public:
    struct Entry {
        unsigned __int128 key;
        Payload payload;

        double distance() const {
            const uint64_t bits = static_cast<uint64_t>(key >> 64);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
    };

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    // The entry at heap position i (< size()): 0 pops next, 1 to 4 are its children,
    // one of which usually pops after it. For prefetching.
    const Entry& entry(std::size_t i) const { return entries_[i]; }
    // Forgets every entry and restarts the counter; keeps the storage.
    void clear() {
        entries_.clear();
        counter_ = 0;
    }

    // Precondition: distance >= 0 and not NaN (+0.0, never -0.0).
    void push(double distance, const Payload& payload) {
        uint64_t bits = 0;
        std::memcpy(&bits, &distance, sizeof bits);
        const unsigned __int128 key = (static_cast<unsigned __int128>(bits) << 64) | counter_++;
        entries_.push_back(Entry{key, payload});
        std::size_t i = entries_.size() - 1;
        Entry* a = entries_.data();
        const Entry moving = a[i];
        while (i > 0) {
            const std::size_t parent = (i - 1) / 4;
            if (a[parent].key <= key) break;
            a[i] = a[parent];
            i = parent;
        }
        a[i] = moving;
    }

    // Precondition: !empty().
    Entry pop() {
        assert(!entries_.empty());
        Entry* a = entries_.data();
        const Entry top = a[0];
        const Entry moving = entries_.back();
        entries_.pop_back();
        const std::size_t n = entries_.size();
        if (n == 0) return top;
        std::size_t i = 0;
        for (;;) {
            const std::size_t first = 4 * i + 1;
            if (first >= n) break;
            std::size_t best = first;
            const std::size_t last = first + 4 < n ? first + 4 : n;
            for (std::size_t k = first + 1; k < last; ++k)
                if (a[k].key < a[best].key) best = k;
            if (moving.key <= a[best].key) break;
            a[i] = a[best];
            i = best;
        }
        a[i] = moving;
        return top;
    }

private:
    std::vector<Entry> entries_;
    uint64_t counter_ = 0;
};

}  // namespace nubrix
