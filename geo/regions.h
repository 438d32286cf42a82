// Regions: named polygons (counties, states, metropolitan areas, any boundary set)
// and the graph's nodes assigned to them, the nodes at region boundaries and the
// edges that cross from one region into another.
//
// A RegionAssignment made by assign_nodes_to_regions is the input of everything
// region-level: coarsening (geo/coarsening.h), the region file (geo/region_file.h)
// and the reduced geography graph. Every operation that takes an assignment checks
// first, with require_assignment_for, that it belongs to the graph it is given;
// after that check it reads nothing outside the assignment's arrays.
//
// Thread safety: pure functions of their inputs. assign_nodes_to_regions runs its
// point-in-polygon pass on up to max_threads() threads (core/parallel.h) with the
// same result for any thread count; the other operations run on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/geometry.h"
#include "core/graph.h"
#include "core/graph_fingerprint.h"
#include "core/pair_key.h"

namespace nubrix {

// One region: a key, a display name and its outer ring.
struct RegionSpec {
    std::string region_id;  // the region's key (a GEOID, say); need not be unique
    std::string label;      // a human-readable name
    Polygon boundary;       // (lat, lon) vertices in degrees; a region file leaves it empty
};

// Accepted for interface stability and not read: the assignment is deterministic.
struct AssignmentConfig {
    uint64_t seed = 42;
};

// The region of every node of one graph.
//
// Invariants of an assignment made for a graph of n nodes (require_assignment_for
// checks the first three):
//   region_index has n entries, each -1 (unassigned) or below regions.size();
//   region_node_counts has one entry per region;
//   region_node_counts[k] is the number of entries equal to k, and unassigned_count
//   the number equal to -1 (so the counts add up to n).
struct RegionAssignment {
    std::vector<int32_t> region_index;          // per node: position in `regions`, or -1
    std::vector<RegionSpec> regions;            // in the caller's order, boundaries included
    std::vector<uint32_t> region_node_counts;   // per region: nodes assigned to it
    uint32_t unassigned_count = 0;              // nodes with index -1
    // ArrayGraph::coordinate_fingerprint() of the graph assigned: the assignment
    // depends on where the nodes are, not on the edges. kUnknownFingerprint for an
    // assignment read from a region file of version 1, which does not store it.
    uint64_t coordinate_fingerprint = kUnknownFingerprint;

    // The region_id of the node's region; a reference to one process-wide empty
    // string for an unassigned node. std::out_of_range when `node` has no entry in
    // region_index or its entry names no region.
    const std::string& region_id_of(uint32_t node) const;
};

// Two region indices; as produced by summarize_border_edges, region_a < region_b.
struct RegionPair {
    int32_t region_a = 0;
    int32_t region_b = 0;

    bool operator==(const RegionPair& other) const {
        return region_a == other.region_a && region_b == other.region_b;
    }
    bool operator!=(const RegionPair& other) const { return !(*this == other); }
};

// Hash of a RegionPair: the splitmix64 finaliser of both indices packed in 64 bits.
struct RegionPairHash {
    std::size_t operator()(const RegionPair& p) const noexcept {
        uint64_t z = pair_key(static_cast<uint32_t>(p.region_a), static_cast<uint32_t>(p.region_b));
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<std::size_t>(z ^ (z >> 31));
    }
};

// The directed edges between one pair of regions, both directions together.
struct BorderEdgeSummary {
    RegionPair regions;             // smaller index first
    uint32_t edge_count = 0;        // crossing edges
    double total_weight = 0.0;      // sum of their weights
    double min_weight = 0.0;        // lightest
    double max_weight = 0.0;        // heaviest
    double alternate_weight = 0.0;  // 0.0 here; coarsen_graph's edge_weight_mode 1 uses it when > 0
};

using BorderEdgeMap = std::unordered_map<RegionPair, BorderEdgeSummary, RegionPairHash>;

struct BorderEdgeResult {
    BorderEdgeMap summaries;          // one entry per pair joined by at least one edge; order unspecified
    uint32_t total_border_edges = 0;  // sum of edge_count over summaries
    uint32_t connected_pairs = 0;     // summaries.size()
    uint32_t unassigned_edges = 0;    // directed edges with exactly one unassigned end
};

// Puts each node into the first region, in list order, whose boundary contains
// its coordinate (point_in_polygon of core/geometry.h); a node without coordinate
// or outside every region is unassigned (-1). Overlaps are thus resolved by list
// order, and a boundary of fewer than 3 vertices receives nothing. `config` is not
// read. The regions are copied into the result.
//
// Complexity: a grid over the regions' bounding boxes (geo/region_locator.h)
// restricts the tests to the regions whose box holds the point, in list order, so
// the answer is the same as testing every region in turn; the cost per node is a
// few box checks plus one ring walk per candidate. std::invalid_argument for more
// than 2^31 - 1 regions (indices are i32); otherwise only std::bad_alloc.
RegionAssignment assign_nodes_to_regions(const ArrayGraph& graph, const std::vector<RegionSpec>& regions,
                                         const AssignmentConfig& config = AssignmentConfig());

// The nodes at region boundaries: every unassigned node, and for an assigned node u
// the first out-neighbour v in CSR order whose region differs (another region or
// none), together with u itself. Later out-neighbours of u are not examined. O(n + m).
// std::invalid_argument when the assignment does not belong to the graph.
std::unordered_set<uint32_t> boundary_nodes(const ArrayGraph& graph, const RegionAssignment& assignment);

// Counts and weighs, per pair of regions, the directed edges between them (a two-way
// road counts twice in one summary); edges with exactly one unassigned end count in
// unassigned_edges; edges inside one region or between two unassigned nodes count
// nowhere. O(n + m) expected. std::invalid_argument when the assignment does not
// belong to the graph.
BorderEdgeResult summarize_border_edges(const ArrayGraph& graph, const RegionAssignment& assignment);

// The check every operation on an assignment makes before any work: region_index
// has one entry per node of `graph`, region_node_counts one per region, every
// index is -1 or below the number of regions, and an assignment that knows the
// graph it was made for was made for one with the nodes where `graph` has them.
// std::invalid_argument "<operation>: ..." naming the first fault otherwise. O(n).
void require_assignment_for(const char* operation, const ArrayGraph& graph, const RegionAssignment& assignment);

// The same check without a graph: the assignment's own arrays agree with each
// other (as required of any assignment that is saved or handed on).
void require_consistent_assignment(const char* operation, const RegionAssignment& assignment);

// The first fault of an assignment that is read back (from the region file or a
// pickle) rather than made here, "" when there is none: more than 2^31 - 1
// regions, a region count per region missing or extra, an index other than -1
// or a region's, a region count or unassigned_count that does not count the
// indices. The text names the node or region ("region 0 counts 2 nodes but 1
// nodes name it"); callers add where the assignment came from. O(n + R).
std::string assignment_record_fault(const RegionAssignment& assignment);

// The check of border edges handed in beside their graph and assignment (`what`
// is the argument's name), after require_assignment_for has passed. Border edges
// of another graph or assignment would join the wrong regions, or none, with no
// error, so they must be those summarize_border_edges gives for this graph and
// assignment: every pair 0 <= region_a < region_b < R stored under its own key,
// and the same pairs, crossing counts, unassigned count and lightest and
// heaviest weights as a fresh summary. Weight totals are not compared (their
// rounding depends on the order of summation), nor alternate_weight (native
// callers may set it). std::invalid_argument "<operation>: <what> ..." otherwise.
// O(n + m) expected.
void require_border_edges_of(const char* operation, const char* what, const ArrayGraph& graph,
                             const RegionAssignment& assignment, const BorderEdgeResult& border_edges);

}  // namespace nubrix
