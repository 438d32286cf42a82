// Sorting an edge list into the CSR arrays of a graph.
//
// Builders and loaders collect edges as parallel arrays (sources, targets,
// weights) in the order they meet them; csr_from_edge_arrays groups them by
// source with a stable counting sort, so the out-edges of each node keep their
// input order. O(n + m) time, O(n + m) extra memory.
#pragma once

#include <cstdint>
#include <vector>

namespace nubrix {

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
