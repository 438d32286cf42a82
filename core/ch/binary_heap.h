// The binary min-heap of the hierarchy build: the witness searches and the
// sequential build's node queue.
//
// Not thread-safe; one heap per search. push and pop are O(log n) and allocate
// only when the heap outgrows its capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nubrix {

// A (distance, node) pair of the witness heap and the node queue.
struct HeapPair {
    double key;
    uint32_t node;
};

// Binary min-heap ordered by key alone, with the exact sift rules of the standard
// library heap under a greater-than comparison: push sifts up while the parent is
// strictly greater; pop walks the hole to a leaf taking the smaller child (the
// right one on a tie, the left one when it is the only child), then sifts the
// last pair up from there. These rules fix which of several equal keys comes out
// first, and with it the contraction order.
class BinaryHeap {
public:
    void reserve(std::size_t n) { a_.reserve(n); }
    bool empty() const { return a_.empty(); }
    void clear() { a_.clear(); }
    const HeapPair& top() const { return a_.front(); }

    void push(double key, uint32_t node) {
        a_.push_back(HeapPair{key, node});
        sift_up(a_.size() - 1, a_.back());
    }

    HeapPair pop() {
        const HeapPair result = a_.front();
        const HeapPair moved = a_.back();
        a_.pop_back();
        const std::size_t n = a_.size();
        if (n == 0) return result;
        std::size_t hole = 0;
        for (;;) {
            const std::size_t right = 2 * hole + 2;
            std::size_t child;
            if (right < n) {
                child = a_[right].key > a_[right - 1].key ? right - 1 : right;
            } else if (right - 1 < n) {
                child = right - 1;
            } else {
                break;
            }
            a_[hole] = a_[child];
            hole = child;
        }
        sift_up(hole, moved);
        return result;
    }

private:
    void sift_up(std::size_t hole, HeapPair value) {
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / 2;
            if (!(a_[parent].key > value.key)) break;
            a_[hole] = a_[parent];
            hole = parent;
        }
        a_[hole] = value;
    }

    std::vector<HeapPair> a_;
};

}  // namespace nubrix
