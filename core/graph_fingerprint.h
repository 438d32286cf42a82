// A 64-bit fingerprint of a graph, carried by what is built from the graph
// (hierarchies, landmarks, assignments, elevations, tag tables, contexts), so
// that an object of another graph of the same size is refused in O(1) instead of
// giving the other graph's answers.
//
// Two fingerprints, since the objects depend on different parts of a graph:
// - the edge fingerprint covers the node count, offsets, targets and weights: a
//   hierarchy, landmarks, tags and a context are answers about these;
// - the coordinate fingerprint covers the node count and the coordinates: a
//   region assignment and elevations are made from coordinates alone and stay
//   right for the same nodes with other edges (a car and a bicycle graph of one
//   area), while a hierarchy stays right for the same edges placed elsewhere.
//
// The hash is fixed (no per-process seed), so a fingerprint pickled in one
// process compares equal to the one computed in another. It is no defence
// against forgery, only against mistakes: two graphs that differ collide with
// probability about 2^-64. 0 means "unknown" (an object read from a file that
// carries no fingerprint) and is never the value of a graph.
//
// A graph computes each fingerprint once, when first asked (one pass over its
// arrays, about 3 ms for a road graph of 734,000 edges), never at construction;
// a graph read from its file has both already (the reader checks the stored ones
// as it reads: it computes them, or it runs the edge fingerprint from both ends,
// EdgeFingerprintRewind).
//
// Results go the other way: each result record whose rows name nodes or edges
// of a graph (route, edge, location, progressive fragility, betweenness, bridges,
// ...) keeps the edge fingerprint of the graph it was computed on in its field
// `graph_fingerprint`, set by the function that makes it, so that the tables
// made from it refuse another graph's ids and edges. A result computed on a graph
// derived from the caller's (a boundary's subgraph, a reduced graph) records the
// caller's graph where its rows are named in that graph's terms.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/coord.h"

namespace nubrix {

// No fingerprint: checks fall back to the counts.
inline constexpr uint64_t kUnknownFingerprint = 0;

// The fingerprint of the CSR arrays. Zero weights count the same whatever their
// sign. O(n + m).
uint64_t edge_fingerprint(const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& targets,
                          const std::vector<double>& weights);

// The fingerprint of `node_count` nodes at `coords` (empty: no coordinates). O(n).
uint64_t coordinate_fingerprint(uint64_t node_count, const std::vector<Coord>& coords);

// The same two fingerprints over arrays given piece by piece, in their order, for
// a reader that hashes the arrays as they arrive (each piece while it is in
// cache); the values are those of the functions above over the whole arrays.
// Edges: start(n, m), every offset, then every edge (target and weight) in CSR
// order. Coordinates: start(n, number of coordinates), then every coordinate.
class EdgeFingerprintStream {
public:
    EdgeFingerprintStream(uint64_t node_count, uint64_t edge_count);
    void offsets(const uint32_t* offsets, std::size_t count);
    void edges(const uint32_t* targets, const double* weights, std::size_t count);
    uint64_t finish() const;

private:
    friend class EdgeFingerprintRewind;
    uint64_t state_;
};

// The edge stream run backwards from a fingerprint: every step of the hash, and
// its finish, can be undone, so taking edges off the end of the arrays, the last
// first, gives the state the stream must be in before them to finish at that
// fingerprint. A reader that knows the fingerprint the arrays should have checks
// it from both ends at once, an EdgeFingerprintStream over the front and this over
// the back, and halves the chain of steps that no thread can share: the arrays
// have that fingerprint exactly when the two meet.
class EdgeFingerprintRewind {
public:
    // From the fingerprint the edges should have. Not possible() for 0, which no
    // graph has, nor for 1, which two states finish to: hash forward then.
    explicit EdgeFingerprintRewind(uint64_t fingerprint);
    bool possible() const { return possible_; }
    // Takes off `count` edges (targets and weights in CSR order) that end where the
    // edges taken off so far begin.
    void edges(const uint32_t* targets, const double* weights, std::size_t count);
    // Whether `front`, a stream over everything before the edges taken off (the
    // start, the offsets, the edges before them), arrived where this one did.
    bool meets(const EdgeFingerprintStream& front) const { return possible_ && front.state_ == state_; }

private:
    uint64_t state_ = 0;
    bool possible_ = false;
};

class CoordinateFingerprintStream {
public:
    CoordinateFingerprintStream(uint64_t node_count, uint64_t coordinate_count);
    void coords(const Coord* coords, std::size_t count);
    uint64_t finish() const;

private:
    uint64_t state_;
};

// A fingerprint computed on first use and kept. Threads may ask at once: each
// may compute it, all get the same value. A copy keeps the value (it copies the
// same arrays); a moved-from owner computes it again.
class LazyFingerprint {
public:
    LazyFingerprint() = default;
    // Already known (computed by whoever made the arrays).
    explicit LazyFingerprint(uint64_t value) noexcept : value_(value) {}
    LazyFingerprint(const LazyFingerprint& other) noexcept : value_(other.value_.load(std::memory_order_relaxed)) {}
    LazyFingerprint(LazyFingerprint&& other) noexcept : value_(other.value_.exchange(0, std::memory_order_relaxed)) {}
    LazyFingerprint& operator=(const LazyFingerprint& other) noexcept {
        value_.store(other.value_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    LazyFingerprint& operator=(LazyFingerprint&& other) noexcept {
        if (this != &other) value_.store(other.value_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }

    template <typename Compute>
    uint64_t get(Compute&& compute) const {
        uint64_t value = value_.load(std::memory_order_relaxed);
        if (value == kUnknownFingerprint) {
            value = compute();
            value_.store(value, std::memory_order_relaxed);
        }
        return value;
    }

private:
    mutable std::atomic<uint64_t> value_{kUnknownFingerprint};
};

// Which fingerprint of a graph an object was built from.
enum class FingerprintOf { edges, coordinates };

// The check of an object built from a graph (`what`: "hierarchy", "assignment",
// ...) against the graph it is given with, once the counts have been found
// equal: std::invalid_argument "<operation>: the <what> was built from another
// graph (same node count, different edges or weights)" (or "..., nodes at other
// coordinates)") when `built_from` is known and is not the graph's. The graph's
// fingerprint is asked for only then, so an object without one costs nothing.
// `Graph` is ArrayGraph (a template, as the graph's header includes this one).
template <typename Graph>
void require_built_from(const char* operation, const char* what, uint64_t built_from, const Graph& graph,
                        FingerprintOf kind) {
    if (built_from == kUnknownFingerprint) return;
    const bool edges = kind == FingerprintOf::edges;
    if (built_from != (edges ? graph.fingerprint() : graph.coordinate_fingerprint()))
        throw std::invalid_argument(std::string(operation) + ": the " + what +
                                    " was built from another graph (same node count, " +
                                    (edges ? "different edges or weights" : "nodes at other coordinates") + ")");
}

}  // namespace nubrix
