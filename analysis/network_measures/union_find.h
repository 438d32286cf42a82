// Disjoint sets over node ids 0 .. n-1 with union by size, full path
// compression, a flag per set and a running sum of squared set sizes.
//
// The sum of squares is what a disruption curve needs: 1 - sum / n^2 is the
// share of ordered node pairs (a node with itself included) that lie in
// different sets. The flag marks the sets that hold a chosen node: uniting ORs
// the two flags. Not thread-safe (find compresses paths); O(n) memory;
// near-constant amortised time per operation.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace nubrix {

class UnionFind {
public:
    explicit UnionFind(uint32_t n)
        : parent_(n), size_(n, 1), flag_(n, 0), sum_of_squares_(static_cast<double>(n)) {
        for (uint32_t i = 0; i < n; ++i) parent_[i] = i;
    }

    // Root of x's set; every node on the way is relinked to the root.
    uint32_t find(uint32_t x) {
        uint32_t root = x;
        while (parent_[root] != root) root = parent_[root];
        while (parent_[x] != root) {
            const uint32_t next = parent_[x];
            parent_[x] = root;
            x = next;
        }
        return root;
    }

    // Merges the sets of x and y; the larger set's root stays root (x's on equal
    // sizes). Returns the root of the merged set.
    uint32_t unite(uint32_t x, uint32_t y) {
        uint32_t a = find(x);
        uint32_t b = find(y);
        if (a == b) return a;
        const double size_a = static_cast<double>(size_[a]);
        const double size_b = static_cast<double>(size_[b]);
        sum_of_squares_ -= size_a * size_a;
        sum_of_squares_ -= size_b * size_b;
        if (size_[a] < size_[b]) std::swap(a, b);
        parent_[b] = a;
        size_[a] += size_[b];
        flag_[a] = static_cast<uint8_t>(flag_[a] | flag_[b]);
        const double merged = static_cast<double>(size_[a]);
        sum_of_squares_ += merged * merged;
        return a;
    }

    uint32_t set_size(uint32_t root) const { return size_[root]; }
    bool flagged(uint32_t root) const { return flag_[root] != 0; }
    void set_flag(uint32_t root) { flag_[root] = 1; }
    double sum_of_squares() const { return sum_of_squares_; }

private:
    std::vector<uint32_t> parent_;
    std::vector<uint32_t> size_;
    std::vector<uint8_t> flag_;
    double sum_of_squares_;
};

}  // namespace nubrix
