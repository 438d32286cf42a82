// Contraction hierarchy of a graph (Geisberger, Sanders, Schultes, Delling 2008):
// the finished record and the build.
//
// The build removes the nodes one at a time in an order chosen by a priority (edge
// difference, contracted neighbours, level) and adds a shortcut u -> w of weight
// c(u, v) + c(v, w) with middle node v whenever removing v would lengthen the
// shortest path u -> v -> w and no witness path of at most that length avoids v.
// Every final edge is then stored once, at its lower-ranked end: the edges that
// lead up in rank form the upward overlay, those that come down the downward one,
// and a query searches upward from both ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/ch/ranked_overlays.h"
#include "core/derived_cache.h"
#include "core/flat_hash_map.h"
#include "core/graph.h"

namespace nubrix {

// The finished hierarchy. Independent of the graph it was built from; read-only
// in use, so any number of queries may read it at once.
struct ContractionResult {
    uint32_t num_nodes = 0;
    // Upward overlay: the final edges i -> j with rank[i] < rank[j], stored at i.
    std::vector<uint32_t> up_offsets;
    std::vector<uint32_t> up_targets;
    std::vector<double> up_weights;
    std::vector<uint32_t> up_middle;  // INVALID_NODE for an original edge
    // Downward overlay: the final edges j -> i with rank[i] < rank[j], stored at i
    // with target j (the tail).
    std::vector<uint32_t> down_offsets;
    std::vector<uint32_t> down_targets;
    std::vector<double> down_weights;
    std::vector<uint32_t> down_middle;
    std::vector<uint32_t> rank;   // position of each node in the contraction order
    std::vector<uint32_t> order;  // order[rank[v]] == v
    // (u << 32) | v -> middle node of the lightest final edge u -> v (INVALID_NODE
    // for an original edge), for every ordered pair joined by a final edge,
    // self loops included. Unpacks shortcuts into original edges.
    FlatHashMap<uint32_t> middle_map;
    // ArrayGraph::fingerprint() of the graph it was built from; kUnknownFingerprint
    // for a hierarchy read from a file of version 4 or older, which does not store it.
    uint64_t graph_fingerprint = kUnknownFingerprint;

    // The overlays numbered by rank, the form the queries search: built from the
    // fields above on first use and kept with the record (shared by every query
    // on it). The fields must not change once the record is queried.
    const RankedOverlays& ranked() const { return ranked_cache.get(*this); }
    RankedOverlaysCache ranked_cache;
    // What analyses derive from the hierarchy alone and the query workspaces
    // sized to it, kept from call to call (core/derived_cache.h); like the ranked
    // overlays, valid only while the fields above stay as they are.
    DerivedCache derived;

    // Hierarchy file "NBCH" (core/ch/ch_file.h): writes version 5; reads versions
    // 1 to 5 and checks the structure before returning (std::runtime_error on any fault).
    void save(const std::string& path) const;
    static ContractionResult load(const std::string& path);
};

// Build options. Only `parallel`, `batch_size` and `lazy_refresh` are reachable
// from Python.
struct CHBuildConfig {
    double edge_difference_weight = 190.0;
    double contracted_neighbors_weight = 120.0;
    double level_weight = 1.0;
    uint32_t contraction_settle_limit = 500;  // witness searches while contracting
    uint32_t priority_settle_limit = 50;      // witness searches while estimating
    bool parallel = false;                    // batched parallel build
    uint32_t batch_size = 0;                  // nodes per batch; 0 = automatic
    // Parallel build only: refresh a batch neighbour's searched priority term
    // when a batch takes it rather than after every iteration
    // (core/ch/lazy_refresh.h). Beyond the build's defined scheme; the hierarchy
    // is the same for every thread count, and the automatic batch size does not
    // follow the thread count.
    bool lazy_refresh = false;
};

// Called with the percentage of contracted nodes.
using ProgressCallback = std::function<void(int)>;

// Builds the hierarchy of `graph`: sequentially, or with the batched parallel
// scheme when config.parallel is set; the result carries the graph's
// fingerprint. Trusts the graph's invariants (weights
// non-negative, not NaN). An exception thrown by `progress` ends the build.
ContractionResult build_ch(const ArrayGraph& graph, const CHBuildConfig& config = CHBuildConfig{},
                           ProgressCallback progress = {});

}  // namespace nubrix
