// Location fragility: how easily a place is cut off from its surroundings.
//
// Around the place (a latitude/longitude point) the analysis cuts out a disc of
// network (1.1 x radius_meters, as an octagon), samples reachable destinations and
// puts each into one of `angular_bins` compass sectors by its bearing from the
// place. It then removes edges that carry shortest paths away from the place, one
// node pair at a time (closing {u, v} closes every edge between u and v in both
// directions), and records an isolation risk after each removal:
//
//   risk = clamp(0.3 x inflation + 0.5 x disconnected + 0.2 x empty sectors, 0, 1)
//
// over the samples that the place reaches with nothing removed: `disconnected` is
// the share of them no longer reached, `inflation` is min(1, (mean ratio - 1) / 5)
// for the mean of min(6, distance / max(intact distance, 1)) over those still
// reached (1 when none is), and `empty sectors` the share of sectors in which no
// sample is reached any more. The removal order is chosen by SelectionStrategy:
//
// - MONTE_CARLO: in each run r the shortest-path edges are shuffled (Fisher-Yates
//   over MT19937-64 seeded with seed + r, core/random.h), the first K are removed
//   and put back one at a time in reverse order; the curve holds, for k = K down
//   to 0, the statistics of the runs' risks.
// - GREEDY_BETWEENNESS: the shortest-path edges ordered by the edge betweenness of
//   the working graph (sampled sources, analysis/network_measures/betweenness.h),
//   highest first, ties by (tail, head) node id then list order; the first K are
//   removed and put back in reverse; one risk per k = K down to 0.
// - GREEDY_FRAGILITY: K steps; each removes the remaining candidate whose removal
//   gives the highest risk (the earliest in the shortest-path edge list on ties);
//   the curve runs from k = 0 (risk 0.0, not evaluated) up to k = K.
//
// K = min(E, ceil(E x removal_fraction)) for E shortest-path edges, the product
// and ceiling in single precision, at least 1; a removal_fraction that is NaN or
// negative counts as 0 (K = 1).
//
// Every removal level is exact: the level with k removals has closed exactly the
// node pairs of the first k edges of the order. Two edges of one pair (identical
// parallel edges, or both directions between nodes at equal distance) close it
// once each, and the pair stays closed until the last of them is put back.
// Putting a pair back repairs the distances incrementally
// (core/incremental_sssp.h), bringing back only the directions the working graph
// has, each with its lightest weight, so each level equals a fresh search of the
// same removed set, bit for bit. The greedy-fragility step evaluates
// only the candidates whose removal can change a sample's distance (edges of the
// current shortest-path tree above a reached sample) and searches again only the
// part of the tree below the candidate; every other candidate leaves every
// distance, hence the risk, as it is.
//
// Results do not depend on the thread count: Monte Carlo runs write their own
// slots (run_values in run order), the greedy choice is made after all risks of a
// step are known, and the betweenness is computed in its deterministic mode.
//
// Thread safety: only reads the graph, the hierarchy and the config. The Monte
// Carlo runs and the candidate evaluations of a greedy-fragility step run in
// parallel (up to max_threads(), core/parallel.h) when there are more than 2 runs
// or more than 8 candidates and their work (about two searches of the working
// graph per run, the candidates' subtrees) is worth a team (kSearchWorkFork), on
// the calling thread otherwise and when called from inside a parallel region
// (the tiled analysis). The input graph lends the call its search arrays and
// keeps its node index and latitude index (core/nearest_node_index.h,
// core/latitude_index.h), so that after the first call on a graph a call's cost
// follows the disc, not the whole graph.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "analysis/location/isolation_measure.h"
#include "analysis/location/selection_strategy.h"
#include "core/adjacency_graph.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/coord.h"
#include "core/geometry.h"
#include "core/graph.h"
#include "core/graph_fingerprint.h"
#include "core/subgraph.h"

namespace nubrix {

struct LocationFragilityConfig {
    Coord center;                    // the place, degrees; its nearest node is the place's node
    double radius_meters = 80467.0;  // the disc cut out has 1.1 times this radius; >= 0, inf for every node
    uint32_t angular_bins = 8;       // equal compass sectors; must be >= 1
    float removal_fraction = 0.1f;   // share of the shortest-path edges removed (K, see above)
    uint32_t sample_count = 200;     // most destinations sampled
    SelectionStrategy strategy = SelectionStrategy::MONTE_CARLO;
    uint32_t monte_carlo_runs = 20;       // runs of MONTE_CARLO
    uint32_t betweenness_samples = 100;   // betweenness sources of GREEDY_BETWEENNESS
    uint64_t seed = 42;                   // every random choice of the analysis
};

// One point of the isolation curve.
struct LocationKLevel {
    uint32_t k = 0;                       // removed edges at this point
    double mean_isolation_risk = 0.0;     // mean of run_values (the single value for the greedy strategies)
    double std_isolation_risk = 0.0;      // sample standard deviation (n - 1; 0 with fewer than 2 runs); MONTE_CARLO
    double p50 = 0.0;                     // sorted run values at n / 2; MONTE_CARLO
    double p90 = 0.0;                     // sorted run values at min(9n / 10, n - 1); MONTE_CARLO
    double mean_disconnected_frac = 0.0;  // not filled by any strategy
    double mean_distance_inflation = 0.0; // not filled by any strategy
    std::vector<double> run_values;       // one risk per run, in run order (one value for the greedy strategies)
};

struct LocationFragilityResult {
    double isolation_risk = 0.0;           // mean risk of the level with k = K
    std::vector<LocationKLevel> curve;     // K + 1 levels (order per strategy, see above)
    double auc_normalized = 0.0;           // mean of mean_isolation_risk over the levels
    double baseline_isolation_risk = 0.0;  // mean risk of the level with k = 0 (0.0 for GREEDY_FRAGILITY)
    double directional_coverage = 0.0;     // 1 - share of empty sectors with the K edges removed
    std::vector<double> directional_fragility;  // per sector: mean capped ratio - 1 with the K edges removed
    double directional_asymmetry = 0.0;    // sum of (x_i / sum x)^2 over directional_fragility when sum x > 0
    // Removed edges as (tail, head) ids of the input graph, in removal order;
    // empty for MONTE_CARLO.
    std::vector<std::pair<uint32_t, uint32_t>> removal_sequence;
    SelectionStrategy strategy_used = SelectionStrategy::MONTE_CARLO;  // the config's strategy
    uint32_t reachable_nodes = 0;   // working nodes the place's node reaches in the input graph
    uint32_t sp_edges_total = 0;    // shortest-path edges E
    uint32_t sp_edges_removed = 0;  // K
    uint32_t subgraph_nodes = 0;    // nodes of the working graph
    uint32_t subgraph_edges = 0;    // edges of the working graph
    uint64_t graph_fingerprint = kUnknownFingerprint;  // of the graph it was computed on
};

// The analysis. The steps, each of which may end it early with the result filled
// so far (no error):
//  1. the place's node v: the node with a coordinate nearest to `center` by
//     haversine (the lowest id among equals); none -> return;
//  2. the disc: location_disc(center, 1.1 x radius_meters), the nodes inside
//     location_ring_polygon with longitudes taken within 180 degrees of the
//     centre (a place at 179.99 reaches nodes at -179.99), every node once the
//     radius reaches across the earth (radius_meters inf among others); fewer than
//     3 nodes -> return;
//  3. the working graph: the disc itself up to 500 nodes, else its degree-2
//     contraction when that keeps at least 10 nodes (subgraph_nodes/edges);
//  4. the centre c: the working node of v, or when v was contracted away or lies
//     outside the disc, the working node nearest to v's coordinate;
//  5. d: the shortest distance in the input graph from v to every working node
//     (reachable_nodes counts the finite ones; fewer than 2 -> return);
//  6. samples: the working nodes with finite d other than c, ascending, shuffled
//     (MT19937-64 seeded with `seed`), the first sample_count;
//  7. shortest-path edges (shortest_path_dag_edges with d); none -> return;
//  8. the baseline distances from c in the working graph, then the strategy, the
//     summary and the final state (the K edges removed).
// d is found by one search in the input graph that stops once every working
// node is settled, rather than by one hierarchy query per working node: the same
// distances for a fraction of the work. `ch` must belong to `graph`.
//
// Throws std::invalid_argument when angular_bins is 0, when radius_meters is NaN
// or negative (require_location_radius), when angular_bins sectors
// of results could never be held (require_sector_results_fit) or when the
// hierarchy has another node count than the graph, before any work; when the
// Monte Carlo curve (K + 1 levels of monte_carlo_runs values) could never be held,
// once K is known and before it is allocated (core/memory_budget.h);
// std::bad_alloc.
// Cost: the disc's extraction and contraction, one search of the input graph
// around the disc, one search per Monte Carlo run plus incremental repairs for
// the K levels; for GREEDY_BETWEENNESS betweenness_samples searches of the working
// graph; for GREEDY_FRAGILITY per step one partial search per tree edge above a
// reached sample.
LocationFragilityResult location_fragility(const ArrayGraph& graph, const ContractionResult& ch,
                                           const LocationFragilityConfig& config);

// ---- Building blocks, exposed for the analyses built on this one and for tests.

// std::invalid_argument "<operation>: <field> = N needs ..." when the per-sector
// results of `angular_bins` sectors need more memory than this process can hold
// (core/memory_budget.h). Only sectors that hold a sample are worked on; the
// result still has one value per sector.
void require_sector_results_fit(const char* operation, const char* field, uint32_t angular_bins);

// Metres per degree of latitude of the local planar offsets; a degree of longitude
// is this times the cosine of the latitude.
inline constexpr double kMetresPerDegree = 111320.0;

// std::invalid_argument "<operation>: <field> must be a number >= 0 (got nan); inf
// takes in every node" for a radius that is NaN or negative.
void require_location_radius(const char* operation, const char* field, double radius_meters);

// Half the circumference of the sphere of haversine_m (diameter 12,742,000 m): no
// place on the earth is farther from another, so a disc of this radius holds them all.
inline constexpr double kAcrossTheEarthMetres = 3.141592653589793 * 6371000.0;

// The nodes around `center` as SubgraphResult gives them: those inside
// location_ring_polygon(center, radius_m), each node's longitude taken within 180
// degrees of the centre's (nodes_in_polygon_around), so that a place near the
// antimeridian has its neighbours on the other side of it; every node with a
// coordinate once radius_m reaches across the earth (kAcrossTheEarthMetres; the
// octagon in degrees means nothing at that size). O(n + m).
SubgraphResult location_disc(const ArrayGraph& graph, const Coord& center, double radius_m);

// The octagon of radius `radius_m` around `center`: vertex i (0..7) at angle
// a = (i x 2 pi) x 0.125 lies at lat + cos(a) x r / 111320 and lon + sin(a) x r /
// (cos(lat in radians) x 111320); the first vertex is repeated at the end (nine).
Polygon location_ring_polygon(const Coord& center, double radius_m);

// An edge of the working graph that lies on a shortest path from the place.
struct ShortestPathEdge {
    uint32_t tail = 0;        // working ids
    uint32_t head = 0;
    double weight = 0.0;
    uint32_t input_tail = 0;  // the ends' ids in the input graph
    uint32_t input_head = 0;
};

// The edges u -> v (every adjacency entry, u ascending, each u's entries in
// order) with both ends at a finite distance (below NOT_REACHED) and
// |w + d[u] - d[v]| < 1e-6 x max(1, d[u], d[v]). input_tail/input_head are taken
// from graph.node_labels. `distances` has one entry per node of `graph`.
std::vector<ShortestPathEdge> shortest_path_dag_edges(const AdjacencyGraph& graph,
                                                      const std::vector<double>& distances);

// The risks of one removal order: the undirected pairs of order[0 .. k) closed
// (value 0), then order[k-1], ..., order[0] put back one at a time with
// IncrementalSSSP::restore_edge (value i + 1 after i + 1 of them are back), so
// value i belongs to k - i removed edges; k + 1 values. Edges of the order that
// join the same two nodes share one pair, counted once per edge: the pair stays
// closed while any of them is still removed, so value i equals a fresh search
// with the pairs of order[0 .. k - i) closed.
// `baseline` holds the intact distances from `center`. Preconditions: k <=
// order.size(), every id < graph.node_count.
std::vector<double> restore_isolation_curve(const AdjacencyGraph& graph, uint32_t center,
                                            const std::vector<ShortestPathEdge>& order, uint32_t k,
                                            const IsolationSamples& samples, const std::vector<double>& baseline);

// Fills mean (sum of the ascending values over n), std_isolation_risk, p50 and
// p90 from run_values; leaves a level without run values as it is.
void summarize_location_level(LocationKLevel& level);

}  // namespace nubrix
