// A spatial index of node coordinates that answers "which node is nearest to this
// place by great-circle distance" exactly, in time that does not grow with the
// number of nodes around the place.
//
// A k-d tree over the nodes' unit vectors on the sphere (x, y, z), split at the
// median of the widest coordinate down to leaves of at most 16 nodes. The chord
// between two points of the sphere grows with the arc between them, so the
// distance from a place's unit vector to a subtree's box bounds the great-circle
// distance to every node in it from below; a search keeps the best node found and
// skips every subtree whose bound, loosened by far more than the rounding of both
// computations, exceeds it. The nodes it does look at are compared by
// haversine_m itself, so the answer is the node the plain scan of every node
// would give: the least haversine_m distance, of equal distances the lowest node.
// Unit vectors need no special case at the antimeridian or the poles. Nodes at one
// coordinate (a node per lane, a station's platforms) are one entry of the tree, the
// lowest of them, which wins every tie among them: a query's work does not grow with
// the nodes stacked at a place.
//
// Build O(n log n) time, about 52 bytes per node. A query visits O(log n) boxes and a
// few leaves and allocates nothing; an index is immutable, so any number of
// threads may query it at once.
#pragma once

#include <cstdint>
#include <vector>

#include "core/coord.h"
#include "core/graph.h"
#include "core/nearest_node.h"

namespace nubrix {

struct NearestNodeIndex {
    // A box of the tree: the nodes [begin, end) of the arrays below lie in it. An
    // inner box has its two halves at `left` and `left + 1`; a leaf has left == 0
    // (the root, never a child).
    struct Box {
        double low[3] = {0, 0, 0};
        double high[3] = {0, 0, 0};
        uint32_t begin = 0;
        uint32_t end = 0;
        uint32_t left = 0;
    };
    std::vector<Box> boxes;     // boxes[0] is the root; empty for an index of no node
    // Per distinct coordinate, in tree order: its unit vector, the coordinate and the
    // lowest node number at it.
    std::vector<double> xyz;    // 3 per coordinate
    std::vector<Coord> coords;
    std::vector<uint32_t> nodes;
    std::vector<uint32_t> members;  // every indexed node, ascending
    // The box of the indexed nodes' coordinates in degrees (all 0 without nodes).
    double min_lat = 0, max_lat = 0, min_lon = 0, max_lon = 0;

    std::size_t size() const { return members.size(); }
    std::size_t distinct_coordinates() const { return nodes.size(); }
};

// The index of the nodes `members` (node numbers of `graph`, any order; those
// without a coordinate or with a NaN one are left out). std::invalid_argument
// "<operation>: ..." for a member that is not a node of the graph.
NearestNodeIndex build_nearest_node_index(const ArrayGraph& graph, const std::vector<uint32_t>& members,
                                          const char* operation = "NearestNodeIndex");

// Which nodes of a graph an index holds: all of them, or those of its largest strongly
// connected component (largest_strong_component: of several as large, the one holding
// the lowest node), so that routes between snapped places exist.
enum class IndexedNodes { all, largest_strong_component };
NearestNodeIndex build_nearest_node_index(const ArrayGraph& graph, IndexedNodes which,
                                          const char* operation = "NearestNodeIndex");

// The indexed node numbers, ascending.
std::vector<uint32_t> indexed_nodes(const NearestNodeIndex& index);

// The indexed node nearest to `place` (a valid coordinate), as nearest_node would
// give it over the indexed nodes; INVALID_NODE and INF for an empty index.
NearestNode nearest_node(const NearestNodeIndex& index, const Coord& place);

// nearest_node for each place, into nodes[i] and metres[i] (resized to fit). Runs
// in parallel on max_threads() threads from kParallelNearestPlaces places on; the
// answers do not depend on the thread count. A query takes about 0.6 microseconds
// on a road network (Monaco's 16,000 nodes); below 4,096 places the whole batch
// takes a few milliseconds at most, less than starting a team costs on a machine
// whose cores are busy (bench/bench_network.py measures both sides).
inline constexpr std::size_t kParallelNearestPlaces = 4096;
void nearest_nodes(const NearestNodeIndex& index, const std::vector<Coord>& places, std::vector<uint32_t>& nodes,
                   std::vector<double>& metres);

}  // namespace nubrix
