// The binary min-heap of the hierarchy build: the witness searches and the
// sequential build's node queue.
//
// Not thread-safe; one heap per search. push and pop are O(log n) and allocate
// only when the heap outgrows its capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>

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
    void reserve(std::size_t n) {
        if (n > capacity_) grow(n);
    }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }
    const HeapPair& top() const { return a_[0]; }

    void push(double key, uint32_t node) {
        if (size_ == capacity_) grow(capacity_ < 64 ? 64 : 2 * capacity_);
        sift_up(size_++, HeapPair{key, node});
    }

    HeapPair pop() {
        HeapPair* a = a_.get();
        const HeapPair result = a[0];
        const std::size_t n = --size_;
        if (n == 0) return result;
        const HeapPair moved = a[n];
        std::size_t hole = 0;
        std::size_t right = 2;
        while (right < n) {
            const std::size_t child = right - static_cast<std::size_t>(a[right].key > a[right - 1].key);
            a[hole] = a[child];
            hole = child;
            right = 2 * hole + 2;
        }
        if (right - 1 < n) {
            a[hole] = a[right - 1];
            hole = right - 1;
        }
        sift_up(hole, moved);
        return result;
    }

private:
    void sift_up(std::size_t hole, HeapPair value) {
        HeapPair* a = a_.get();
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / 2;
            if (!(a[parent].key > value.key)) break;
            a[hole] = a[parent];
            hole = parent;
        }
        a[hole] = value;
    }

    void grow(std::size_t capacity) {
        std::unique_ptr<HeapPair[]> bigger(new HeapPair[capacity]);
        std::copy(a_.get(), a_.get() + size_, bigger.get());
        a_ = std::move(bigger);
        capacity_ = capacity;
    }

    // Storage of its own rather than a vector: the heap grows rarely, and the
    // push needs no more than a size test.
    std::unique_ptr<HeapPair[]> a_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace nubrix
