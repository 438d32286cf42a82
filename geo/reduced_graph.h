// The reduced geography graph: a graph whose nodes are assigned to regions,
// condensed to one central node per region and every border node (a node with an
// edge to a node of another region), for analyses between regions
// (geo/inter_region_fragility.h).
//
// Edges of the reduced graph:
//   central c -> border node b of c's region, weighted by the distance c -> b on the
//   full graph, and b -> c weighted by the distance b -> c (so one-way roads give
//   two different weights); a direction whose distance is infinite is left out;
//   every original edge between two different assigned regions, with its weight.
// Numbering: the centrals get ids 0 .. C-1 in region order (regions without a
// central are skipped), then the other border nodes follow in ascending original
// id, so the same inputs give the same reduced graph on every run. Out-edges of a
// reduced node are ordered by head, parallel edges by weight (lightest first). The
// reduced graph carries one coordinate per node: the original node's, or (0, 0)
// when the original graph has none.
//
// Inputs must belong together (checked before any work, std::invalid_argument):
// node_region (or the assignment) has one entry per node of the graph, every
// index is negative or below the number of regions, the assignment was made for
// a graph with the nodes where this one has them, and the hierarchy was built
// for the graph (require_matching_hierarchy). Every distance comes from the
// caller's hierarchy: one point-to-point query per direction and border node of a
// region with a central; no full search runs on the full graph.
//
// Thread safety: pure functions of their inputs. The hierarchy queries run on up
// to max_threads() threads once those made predict enough work for the rest
// (core/parallel.h), each writing its own slot, so the
// result is the same for any thread count; everything else runs on the calling
// thread. Cost: O(n + m) passes, 2·B hierarchy queries for B border nodes, and a
// sort of the reduced edges.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/ch/contraction_hierarchy.h"
#include "core/geometry.h"
#include "core/graph.h"
#include "core/seeded_hash.h"
#include "geo/regions.h"

namespace nubrix {

struct ReducedGraphConfig {
    // How the central node of each region is chosen. A value other than 0 and 1
    // counts as PROVIDED.
    enum Centrality : uint32_t {
        GEOMETRIC_CENTROID = 0,  // the member nearest (haversine) to the mean of the boundary vertices
        HIGHEST_DEGREE = 1,      // the member of highest out-degree (lowest id on a tie; none when all are 0)
        PROVIDED = 2,            // precomputed_centrals[i] for region i
    };

    Centrality method = GEOMETRIC_CENTROID;
    // With PROVIDED: one original node id per region, INVALID_NODE for none. An id
    // of a node in another region leaves the region without central; an id not
    // below the node count is refused.
    std::vector<uint32_t> precomputed_centrals;
    uint64_t seed = 42;  // accepted and stored; the build is deterministic and does not read it
};

// The per-region input of build_reduced_graph; region i of the list is region index i.
struct RegionBoundary {
    std::string region_id;
    Polygon boundary;
};

// Crossing edges per pair of adjacent regions (smaller region index first), as
// (tail, head) reduced ids in the order found: ascending original tail, then CSR order.
using RegionPairEdges =
    std::unordered_map<RegionPair, std::vector<std::pair<uint32_t, uint32_t>>, RegionPairHash>;

// The reduced graph and the maps between it and the full graph. Invariants: reduced
// ids are dense (0 .. K-1); node_region, is_central and reduced_to_original have K
// entries; reduced_to_original and original_to_reduced are inverse to each other;
// the graph has K nodes and K coordinates.
struct ReducedGraph {
    std::unique_ptr<ArrayGraph> graph;                       // null when there were no regions
    std::vector<std::string> node_region;                    // per reduced node: its region's region_id
    std::vector<bool> is_central;                            // per reduced node: the central_of value of a region
    SeededMap<std::string, uint32_t> central_of;             // region_id -> reduced id of its central (a later
                                                             // region with the same id overwrites an earlier one)
    std::vector<uint32_t> reduced_to_original;               // per reduced node: its original id
    std::unordered_map<uint32_t, uint32_t> original_to_reduced;  // original id -> reduced id, kept nodes only
    RegionPairEdges pair_border_edges;                       // read by inter_region_fragility
    // The edge fingerprint of the graph it was reduced from, which the results of
    // inter_region_fragility record (their rows name regions of that graph).
    uint64_t original_fingerprint = kUnknownFingerprint;

    // True when there is a graph with at least one node.
    bool valid() const { return graph != nullptr && graph->node_count() != 0; }
};

// The first fault of a reduced graph that was not made by build_reduced_graph (a
// record read back from a pickle, or changed by native code), "" when it keeps the
// invariants above: without a graph every member is empty; with one, node_region,
// is_central and reduced_to_original have an entry per node, the maps are inverse
// to each other, and every central and every crossing edge names nodes of the
// graph. The text has no operation prefix ("central 7 of region \"L\" must be <
// node count 4"). O(K + crossing edges) expected.
std::string reduced_graph_fault(const ReducedGraph& reduced);

// One entry per region: the original id of its central, or INVALID_NODE (a region
// without members, with an empty boundary or no member with a coordinate under
// GEOMETRIC_CENTROID, whose members all have out-degree 0 under HIGHEST_DEGREE, or
// whose provided id is unusable). Nodes whose index is negative or not below
// regions.size() belong to no region here. std::invalid_argument
// "node_region size must equal graph.node_count()" and, under PROVIDED,
// "ReducedGraphConfig::PROVIDED requires precomputed_centrals of length == regions.size()"
// or "ReducedGraphConfig::PROVIDED: precomputed_centrals[i] = c names a node
// outside the graph ...", before any work.
std::vector<uint32_t> select_central_nodes(const ArrayGraph& graph, const std::vector<int32_t>& node_region,
                                           const std::vector<RegionBoundary>& regions,
                                           const ReducedGraphConfig& config);

// The border nodes: both ends of every edge between two nodes of different,
// assigned regions (an edge with an unassigned end makes no border node). O(n + m).
// std::invalid_argument "node_region size must equal graph.node_count()".
std::unordered_set<uint32_t> region_border_nodes(const ArrayGraph& graph, const std::vector<int32_t>& node_region);

// The reduced graph of `graph` for the region index per node `node_region`
// (negative = unassigned) over `regions`, with distances from `ch`, the hierarchy
// of `graph`. With no regions: an empty result (no graph) before any check.
// std::invalid_argument for inputs that do not belong together (see the top of this
// header) and for the PROVIDED rules of select_central_nodes.
ReducedGraph build_reduced_graph(const ArrayGraph& graph, const ContractionResult& ch,
                                 const std::vector<int32_t>& node_region, const std::vector<RegionBoundary>& regions,
                                 const ReducedGraphConfig& config = ReducedGraphConfig());

// build_reduced_graph over an assignment: its region_index and, per RegionSpec in
// order, the region_id and a copy of the boundary (the label is not carried).
// `border` is not read beyond checking that it is the summary of this graph and
// assignment (require_border_edges_of of geo/regions.h). The assignment is
// checked against the graph (its own arrays must agree,
// require_consistent_assignment), then the hierarchy and the border edges against
// the graph, before anything else, even when the assignment has no regions.
ReducedGraph build_reduced_geography_graph(const ArrayGraph& graph, const ContractionResult& ch,
                                           const RegionAssignment& assignment, const BorderEdgeResult& border,
                                           const ReducedGraphConfig& config = ReducedGraphConfig());

}  // namespace nubrix
