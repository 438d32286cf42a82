// The final edges of a hierarchy build, taken from each node as it is contracted.
//
// When a node is contracted, its arcs to the nodes still live are final edges
// stored at it: they lead up in rank, and nothing changes a contracted node's
// lists afterwards. Taking them out at that moment lets the build release the
// node's working lists at once, so the working graph shrinks as the hierarchy
// grows instead of holding every final edge twice (out- and in-list) until the
// end. The edges are kept in contraction order, one column per field in chunks,
// so that they grow without moving and the assembly can move each column into
// the overlays (ordered by node id) and release it before the next.
//
// Internal to the build (sequential and parallel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ch/contraction_state.h"

namespace nubrix {

// Values stored by position in chunks of kChunk entries: growing never moves or
// copies what is held (no doubled capacity while a vector reallocates), and the
// untouched end of the last chunk costs address space only. Positions written by
// different threads may be written at once.
template <typename T>
class ChunkedColumn {
public:
    static constexpr unsigned kShift = 16;
    static constexpr std::size_t kChunk = std::size_t{1} << kShift;

    // Makes positions below `size` writable.
    void grow_to(uint64_t size) {
        while (uint64_t{chunks_.size()} * kChunk < size) chunks_.emplace_back(new T[kChunk]);
    }
    T& operator[](uint64_t i) { return chunks_[i >> kShift][i & (kChunk - 1)]; }
    const T& operator[](uint64_t i) const { return chunks_[i >> kShift][i & (kChunk - 1)]; }
    void release() {
        chunks_.clear();
        chunks_.shrink_to_fit();
    }

private:
    std::vector<std::unique_ptr<T[]>> chunks_;
};

// One direction's final edges in contraction order: for an upward edge i -> j
// stored at i the head j, for a downward edge j -> i stored at i the tail j; with
// the weight and the middle node (INVALID_NODE for an original edge).
struct FinalEdgeColumns {
    ChunkedColumn<uint32_t> targets;
    ChunkedColumn<double> weights;
    ChunkedColumn<uint32_t> middles;
    uint64_t size = 0;

    void grow_to(uint64_t count) {
        targets.grow_to(count);
        weights.grow_to(count);
        middles.grow_to(count);
        size = count;
    }
    void put(uint64_t at, const WorkingArc& arc) {
        targets[at] = arc.neighbor;
        weights[at] = arc.weight;
        middles[at] = arc.middle;
    }
    void release() {
        targets.release();
        weights.release();
        middles.release();
        size = 0;
    }
};

struct FinalEdges {
    explicit FinalEdges(uint32_t n) : up_count(n, 0), down_count(n, 0) {}

    // Per node: how many upward (from its out-list) and downward (from its
    // in-list) final edges it holds.
    std::vector<uint32_t> up_count;
    std::vector<uint32_t> down_count;
    FinalEdgeColumns up;
    FinalEdgeColumns down;
    // The nodes with a self loop, in contraction order: a loop is no overlay
    // edge, but its pair has a middle_map entry.
    std::vector<uint32_t> loops;
};

// The final edges of v, which is marked contracted and whose neighbours are
// marked as they are at its contraction: counts them into edges.up_count[v] and
// edges.down_count[v] and returns whether v has a self loop. Reads v's lists only.
bool count_final_edges(const ContractionState& state, uint32_t v, FinalEdges& edges);

// Writes the final edges of v counted by count_final_edges, in list order, from
// position up_at of edges.up and down_at of edges.down (both grown to hold them).
// Touches only those positions, so nodes with disjoint positions may be written
// at once.
void write_final_edges(const ContractionState& state, uint32_t v, uint64_t up_at, uint64_t down_at,
                       FinalEdges& edges);

// count_final_edges, then write_final_edges behind the edges taken so far; the
// sequential build's step after each contraction.
void take_final_edges(const ContractionState& state, uint32_t v, FinalEdges& edges);

}  // namespace nubrix
