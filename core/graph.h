// The CSR graph that every builder produces and every algorithm reads.
//
// A graph is an immutable, weighted, directed multigraph: the out-edges of node u
// occupy CSR positions offsets[u] .. offsets[u+1]-1, and every per-edge array of
// the library is indexed by that position. Parallel edges and self loops are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/coord.h"
#include "core/derived_cache.h"
#include "core/graph_fingerprint.h"

namespace nubrix {

// An unreachable distance and a blocked edge's weight.
inline constexpr double INF = std::numeric_limits<double>::infinity();
// No node, no predecessor. Never a node id, so a graph has at most 0xFFFFFFFE nodes.
inline constexpr uint32_t INVALID_NODE = 0xFFFFFFFFu;

// A read-only view of `count` consecutive elements; never owns its data.
template <typename T>
struct Span {
    const T* ptr = nullptr;
    std::size_t count = 0;

    const T* begin() const { return ptr; }
    const T* end() const { return ptr + count; }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const T& operator[](std::size_t i) const { return ptr[i]; }
};

// Read interface shared by all graph representations; the plain Dijkstra
// functions and the hierarchy validation read graphs only through it.
class NubrixGraph {
public:
    virtual ~NubrixGraph() = default;
    virtual uint32_t node_count() const = 0;
    virtual std::size_t edge_count() const = 0;
    // Precondition for the four node accessors: u < node_count() (unchecked).
    virtual Span<uint32_t> outgoing_targets(uint32_t u) const = 0;
    virtual Span<double> outgoing_weights(uint32_t u) const = 0;
    virtual uint32_t out_degree(uint32_t u) const = 0;
    virtual std::optional<Coord> node_coordinate(uint32_t u) const = 0;
    // Optional per-node annotations of other representations; nothing in the
    // library asks for them and the CSR graph has none.
    virtual std::optional<std::string> node_label(uint32_t u) const = 0;
    virtual std::optional<uint64_t> node_external_id(uint32_t u) const = 0;
};

// Input record of the edge-list constructor. `extra` and `label` are carried for
// producers that want them and ignored by the graph.
struct Edge {
    uint32_t source = 0;
    uint32_t target = 0;
    double weight = 0.0;
    double extra = 0.0;
    std::string label;
};

class ArrayGraph final : public NubrixGraph {
public:
    ArrayGraph() : offsets_(1, 0) {}

    // Moves the four arrays in and checks the CSR invariants in one pass
    // (std::invalid_argument on a broken one, std::length_error past 2^32-1 edges),
    // then the coordinates (std::invalid_argument "<operation>: coords[i].lat = ...
    // is not a latitude ..." for a latitude outside [-90, 90], a longitude outside
    // [-180, 180], NaN or infinity; core/coord_check.h). `operation` names the
    // caller that handed the coordinates in. Four empty arrays are the empty graph.
    ArrayGraph(std::vector<uint32_t> offsets, std::vector<uint32_t> targets,
               std::vector<double> weights, std::vector<Coord> coords, const char* operation = "ArrayGraph");

    // Arrays that their maker has checked against every invariant the constructor
    // above checks, with both fingerprints (kUnknownFingerprint: computed when
    // first asked): taken as they are, O(1). Only the graph file's reader makes
    // them (core/graph_file.cpp), checking while it reads.
    struct CheckedArrays {
        std::vector<uint32_t> offsets;
        std::vector<uint32_t> targets;
        std::vector<double> weights;
        std::vector<Coord> coords;
        uint64_t fingerprint = kUnknownFingerprint;
        uint64_t coordinate_fingerprint = kUnknownFingerprint;
    };
    explicit ArrayGraph(CheckedArrays arrays)
        : offsets_(std::move(arrays.offsets)),
          targets_(std::move(arrays.targets)),
          weights_(std::move(arrays.weights)),
          coords_(std::move(arrays.coords)),
          fingerprint_(arrays.fingerprint),
          coordinate_fingerprint_(arrays.coordinate_fingerprint) {}

    // Groups `edges` by source (unstable sort: the order within one node is not
    // fixed) and builds the CSR arrays; the graph has no coordinates. Rejects an
    // endpoint >= num_nodes or num_nodes == INVALID_NODE with std::out_of_range and
    // a negative or NaN weight with std::invalid_argument, before building anything.
    ArrayGraph(uint32_t num_nodes, std::vector<Edge> edges);

    ArrayGraph(const ArrayGraph&) = default;
    ArrayGraph(ArrayGraph&&) noexcept = default;
    ArrayGraph& operator=(const ArrayGraph&) = default;
    ArrayGraph& operator=(ArrayGraph&&) noexcept = default;
    ~ArrayGraph() override = default;

    uint32_t node_count() const override {
        return offsets_.empty() ? 0u : static_cast<uint32_t>(offsets_.size() - 1);
    }
    std::size_t edge_count() const override { return targets_.size(); }
    Span<uint32_t> outgoing_targets(uint32_t u) const override {
        return {targets_.data() + offsets_[u], static_cast<std::size_t>(offsets_[u + 1] - offsets_[u])};
    }
    Span<double> outgoing_weights(uint32_t u) const override {
        return {weights_.data() + offsets_[u], static_cast<std::size_t>(offsets_[u + 1] - offsets_[u])};
    }
    uint32_t out_degree(uint32_t u) const override { return offsets_[u + 1] - offsets_[u]; }
    std::optional<Coord> node_coordinate(uint32_t u) const override {
        if (u < coords_.size()) return coords_[u];
        return std::nullopt;
    }
    std::optional<std::string> node_label(uint32_t) const override { return std::nullopt; }
    std::optional<uint64_t> node_external_id(uint32_t) const override { return std::nullopt; }

    bool has_coordinates() const { return !coords_.empty(); }

    const std::vector<uint32_t>& offsets() const { return offsets_; }
    const std::vector<uint32_t>& targets() const { return targets_; }
    const std::vector<double>& weights() const { return weights_; }
    const std::vector<Coord>& coords() const { return coords_; }

    // The fingerprints of core/graph_fingerprint.h: computed on first call (O(n +
    // m), once per graph), then O(1); safe from many threads.
    uint64_t fingerprint() const {
        return fingerprint_.get([this] { return edge_fingerprint(offsets_, targets_, weights_); });
    }
    uint64_t coordinate_fingerprint() const {
        return coordinate_fingerprint_.get([this] { return nubrix::coordinate_fingerprint(node_count(), coords_); });
    }

    // What analyses derive from the graph alone (its incoming edges, bridges, ...)
    // and the search workspaces sized to it, kept with the graph from call to call
    // (core/derived_cache.h). The graph never changes, so neither goes stale.
    const DerivedCache& derived() const { return derived_; }

    // Graph file ("NBRX", core/graph_file.h): writes version 3, reads versions 1 to 3.
    void save(const std::string& path) const;
    static std::unique_ptr<ArrayGraph> load(const std::string& path);

private:
    std::vector<uint32_t> offsets_;
    std::vector<uint32_t> targets_;
    std::vector<double> weights_;
    std::vector<Coord> coords_;
    LazyFingerprint fingerprint_;
    LazyFingerprint coordinate_fingerprint_;
    DerivedCache derived_;
};

// The out-edges of a node id given from outside, in CSR order: views into the
// graph. std::out_of_range "outgoing_edges: node <node> must be < node count <n>"
// when the id is out of range.
struct OutEdgeSpans {
    Span<uint32_t> targets;
    Span<double> weights;
};
OutEdgeSpans outgoing_edges(const ArrayGraph& graph, uint32_t node);

}  // namespace nubrix
