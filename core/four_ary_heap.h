// A 4-ary min-heap of (node, key) entries, the priority queue of every
// Dijkstra-style search in the library.
//
// Four children per position keep the heap shallow (depth log4 n) and put the
// children of one position in one contiguous group, so a sift-down step reads a
// single cache line. There is no decrease-key: a search pushes a node again when
// its distance improves and skips the stale entry when it pops it (lazy
// deletion), which is cheaper than maintaining a position index per node.
//
// The pop order of equal keys is whatever the exact sift rules below give: an
// entry whose key equals its parent's stays below it, and among equal children
// the lowest position moves up. Searches are therefore deterministic for a given
// graph, and callers that compare tie-dependent results (predecessor trees) rely
// on these rules staying as they are.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nubrix {

class QuadHeap {
public:
    struct Entry {
        uint32_t node;
        double key;
    };

    // Reserves storage for n entries; changes no entry.
    void reserve(std::size_t n) { entries_.reserve(n); }

    // Forgets every entry but keeps the storage, so a search workspace can reuse it.
    void clear() { count_ = 0; }

    bool empty() const { return count_ == 0; }
    // The live entry at a heap position (0 is the next to pop); lets a search
    // prefetch the data of the nodes it is about to settle. Precondition:
    // position < size().
    const Entry& entry(std::size_t position) const { return entries_[position]; }
    uint64_t size() const { return count_; }

    void push(uint32_t node, double key) {
        // Storage past the live count is dead and reused before the array grows.
        if (count_ == entries_.size()) entries_.push_back(Entry{node, key});
        std::size_t e = count_;
        while (e > 0) {
            const std::size_t p = (e - 1) / 4;
            if (key >= entries_[p].key) break;
            entries_[e] = entries_[p];
            e = p;
        }
        entries_[e] = Entry{node, key};
        ++count_;
    }

    // Precondition: !empty().
    Entry pop() {
        assert(count_ > 0);
        Entry* a = entries_.data();
        const Entry top = a[0];
        --count_;
        if (count_ == 0) return top;
        const Entry moving = a[count_];
        const std::size_t n = count_;
        std::size_t i = 0;
        for (;;) {
            const std::size_t first = 4 * i + 1;
            if (first >= n) break;
            std::size_t best;
            double best_key;
            if (first + 3 < n) {
                // A full group: a two-round tournament without data-dependent
                // branches or loads. A later position wins a round only on a
                // strictly smaller key, so the result equals the scan in position
                // order.
                const Entry* c = a + first;
                const double k0 = c[0].key, k1 = c[1].key, k2 = c[2].key, k3 = c[3].key;
                const bool right01 = k1 < k0;
                const bool right23 = k3 < k2;
                const double m01 = right01 ? k1 : k0;
                const double m23 = right23 ? k3 : k2;
                const bool second = m23 < m01;
                best = first + (second ? 2 + static_cast<std::size_t>(right23) : static_cast<std::size_t>(right01));
                best_key = second ? m23 : m01;
            } else {
                best = first;
                for (std::size_t k = first + 1; k < n; ++k)
                    if (a[k].key < a[best].key) best = k;
                best_key = a[best].key;
            }
            if (moving.key <= best_key) break;
            a[i] = a[best];
            i = best;
        }
        a[i] = moving;
        return top;
    }

private:
    std::vector<Entry> entries_;
    std::size_t count_ = 0;
};

}  // namespace nubrix
