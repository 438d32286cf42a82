// Sorting an edge list into the CSR arrays of a graph.
//
// Builders and loaders collect edges as parallel arrays (sources, targets,
// weights) in the order they meet them; csr_from_edge_arrays groups them by
// source with a stable counting sort, so the out-edges of each node keep their
// input order. O(n + m) time, O(n + m) extra memory. Callers whose edges are
// records, or are computed by a walk, run the sort's two passes themselves with
// CsrPlacement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace nubrix {

// The two passes of a stable counting sort by source:
//
//   CsrPlacement csr(node_count);
//   for each edge:                              csr.count(source);
//   const uint32_t m = csr.start_placing();     // the edge count
//   for each edge again, in the same order:     write the edge at csr.place(source);
//   std::vector<uint32_t> offsets = csr.finish();
//
// The edges of one source keep their order. Needs no memory beyond the offsets:
// while placing, offsets[s] is row s's write cursor, and finish() shifts the array
// back by one. count and place touch only their source's entries, so threads
// that handle disjoint sets of sources may call them at once. Preconditions
// (unchecked): every source below node_count, at most 2^32 - 1 edges.
class CsrPlacement {
public:
    explicit CsrPlacement(uint32_t node_count) : offsets_(static_cast<std::size_t>(node_count) + 1, 0) {}

    void count(uint32_t source) { ++offsets_[static_cast<std::size_t>(source) + 1]; }

    // Ends the counting pass; returns the edge count.
    uint32_t start_placing() {
        for (std::size_t i = 1; i < offsets_.size(); ++i) offsets_[i] += offsets_[i - 1];
        return offsets_.back();
    }

    // CSR position of the next edge of `source`.
    uint32_t place(uint32_t source) { return offsets_[source]++; }

    // The offsets (node_count + 1 entries) once every edge is placed.
    std::vector<uint32_t> finish() {
        for (std::size_t i = offsets_.size() - 1; i > 0; --i) offsets_[i] = offsets_[i - 1];
        offsets_[0] = 0;
        return std::move(offsets_);
    }

private:
    std::vector<uint32_t> offsets_;
};

struct CsrArrays {
    std::vector<uint32_t> offsets;  // node_count + 1 entries
    std::vector<uint32_t> targets;
    std::vector<double> weights;
};

// Groups edge i (sources[i] -> targets[i], weights[i]) under its source, keeping
// input order within a source. The three arrays must have equal length, at most
// 2^32 - 1 entries, and every source must be below node_count: std::invalid_argument
// "<operation>: ..." otherwise, checked before anything is allocated. Targets are not
// checked (the graph constructor does).
CsrArrays csr_from_edge_arrays(const char* operation, uint32_t node_count, const std::vector<uint32_t>& sources,
                               const std::vector<uint32_t>& targets, const std::vector<double>& weights);

// The same, with a permutation: out_order[p] is the input index of the edge placed
// at CSR position p. Loaders that carry further per-edge columns (capacities,
// labels) reorder them with it.
CsrArrays csr_from_edge_arrays(const char* operation, uint32_t node_count, const std::vector<uint32_t>& sources,
                               const std::vector<uint32_t>& targets, const std::vector<double>& weights,
                               std::vector<uint32_t>& out_order);

}  // namespace nubrix
