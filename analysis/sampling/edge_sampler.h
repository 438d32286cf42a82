// Picks a subset of a graph's edges, by CSR edge index, under one of five
// strategies: uniformly, with quotas per edge category, in proportion to per-edge
// weights, with quotas per cell of a latitude-longitude grid over the edges'
// midpoints, or dispersed by farthest-point selection on those midpoints.
// Progressive fragility draws its candidate edges from it.
//
// Randomness: each strategy step seeds one MT19937-64 engine with `seed` and draws
// through core/random.h only (bounded draws, uniform01, front-to-back Fisher-Yates
// shuffles), so equal configs give equal lists on every platform and for any
// thread count. Missing inputs are never errors: a strategy without what it needs
// (labels, a positive weight, coordinates, a non-zero grid dimension) returns
// exactly what `sample_uniform` returns with the same seed.
//
// Thread safety: everything here only reads the graph and the config; the edge
// filter is called on the calling thread only. Concurrent calls, on one sampler or
// on several, are safe.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/coord.h"
#include "core/edge_categories.h"
#include "core/graph.h"

namespace nubrix {

enum class SamplingStrategy : uint32_t {
    UNIFORM_RANDOM = 0,        // random subset
    STRATIFIED_BY_CLASS = 1,   // quotas per edge category
    IMPORTANCE_WEIGHTED = 2,   // draws in proportion to per-edge weights
    SPATIALLY_STRATIFIED = 3,  // quotas per cell of a lat-lon grid over the edge midpoints
    CLUSTER_DISPERSED = 4,     // farthest-point selection on the edge midpoints
};

struct SamplerConfig {
    // Any value other than 1 .. 4 acts as UNIFORM_RANDOM.
    SamplingStrategy strategy = SamplingStrategy::UNIFORM_RANDOM;
    uint32_t target_count = 100;  // edges wanted
    // IMPORTANCE_WEIGHTED: weight of each edge by CSR index, empty (every edge
    // weighs the same) or one per edge (any other length is refused); negative
    // and NaN weights weigh 0.
    std::vector<double> weights;
    // STRATIFIED_BY_CLASS: the category byte of each edge (edges past the end of
    // the labels are class 255). Not owned; must outlive the call.
    const EdgeCategoryLabels* category_labels = nullptr;
    // STRATIFIED_BY_CLASS: quotas in proportion to class sizes, else equal quotas.
    bool proportional = true;
    // SPATIALLY_STRATIFIED: latitude bands and longitude bands; their product
    // must be below 2^32.
    uint32_t grid_rows = 10;
    uint32_t grid_cols = 10;
    // CLUSTER_DISPERSED: selection stops once the farthest remaining midpoint is
    // closer than this to every chosen one, in metres.
    double min_spacing_m = 500.0;
    // Only the edges it accepts take part; empty: every edge.
    EdgeFilter edge_filter;
    uint64_t seed = 42;
};

// Tail of CSR edge `edge`: the last node whose offset is not greater than it (so
// nodes without out-edges are skipped). Precondition: edge < edge_count.
uint32_t edge_tail(const ArrayGraph& graph, uint32_t edge);

// ((lat(tail) + lat(head)) / 2, (lon(tail) + lon(head)) / 2) in degrees; (0, 0)
// when the graph has no coordinates. Precondition: edge < edge_count.
Coord edge_midpoint(const ArrayGraph& graph, uint32_t edge);

// The strategy steps. Each takes the candidate edges (distinct CSR edge indices,
// in the caller's order; a candidate not below the edge count throws
// std::out_of_range before any draw) and returns the chosen ones. With
// n = min(target_count, candidate count):
//
// Copies the candidates, shuffles the copy, keeps its first n entries. O(C).
std::vector<uint32_t> sample_uniform(const ArrayGraph& graph, const SamplerConfig& config,
                                     const std::vector<uint32_t>& candidates);

// Groups the candidates by category byte (candidate order kept within a group)
// and visits the groups in ascending category, most important first. Proportional:
// shuffles each group of g members and keeps its first min(g, trunc(g / C * n +
// 0.5)); equal: keeps min(g, n / groups) of each shuffled group. A shorter list is
// then topped up to n from one shuffle of all candidates, skipping those already
// chosen. The proportional rounding can overshoot, so the list may hold MORE
// than n edges (three classes of 4 and n = 11 give 12); it is never cut.
// O(C + m) with m the edge count.
std::vector<uint32_t> sample_stratified(const ArrayGraph& graph, const SamplerConfig& config,
                                        const std::vector<uint32_t>& candidates);

// At most 10 n draws of U * total against the cumulative weights over the
// candidates (binary search), stopping at n distinct edges; keeps draw order and
// may hold fewer than n. O(C + n log C).
std::vector<uint32_t> sample_importance(const ArrayGraph& graph, const SamplerConfig& config,
                                        const std::vector<uint32_t>& candidates);

// Assigns each candidate's midpoint to a cell of a grid_rows x grid_cols grid over
// the midpoints' bounding box (row 0 the lowest latitudes, column 0 the lowest
// longitudes; a NaN coordinate falls in row or column 0), then visits the
// non-empty cells in number order (row x grid_cols + column), shuffles each and
// keeps max(1, target_count / non-empty cells) of it; a list longer than
// target_count is shuffled and cut. No top-up: it may hold fewer. Memory O(C)
// whatever the grid size. Throws std::invalid_argument when grid_rows x grid_cols
// is 2^32 or more. O(C log C).
std::vector<uint32_t> sample_spatial(const ArrayGraph& graph, const SamplerConfig& config,
                                     const std::vector<uint32_t>& candidates);

// Farthest-point selection (Gonzalez 1985) on the midpoints by haversine_m: a
// uniformly drawn first candidate, then repeatedly the candidate farthest from
// every chosen one (the first in candidate order among equal distances) until n
// are chosen, the farthest is closer than min_spacing_m, or no candidate has a
// comparable distance left (all NaN: midpoints of NaN coordinates are never
// chosen). Between 1 and n entries, in selection order.
//
// The result equals the plain algorithm's, which updates every candidate's
// distance after every choice (n x C haversine evaluations). Here candidates are
// grouped by their nearest chosen midpoint, and a new choice skips every group
// that the triangle inequality shows it cannot come closer to (its centre is at
// least twice the group's radius away, with a margin for rounding), so each
// choice touches only the groups around it: about O(C log n + n^2) cheap
// comparisons in place of n x C haversines.
std::vector<uint32_t> sample_dispersed(const ArrayGraph& graph, const SamplerConfig& config,
                                       const std::vector<uint32_t>& candidates);

// A sampler bound to one graph. It shares ownership of the graph, so the graph
// lives at least as long as the sampler; it keeps no state between calls.
class EdgeSampler {
public:
    // Throws std::invalid_argument for a null graph.
    explicit EdgeSampler(std::shared_ptr<const ArrayGraph> graph);

    // The candidates are the edges that `edge_filter` accepts (every edge when it
    // is empty), in CSR order; dispatches to the step of `strategy`. An empty
    // candidate set or target_count 0 gives an empty list. Lengths: UNIFORM_RANDOM
    // n; STRATIFIED_BY_CLASS at least n (more when proportional rounding
    // overshoots); IMPORTANCE_WEIGHTED at most n; SPATIALLY_STRATIFIED at most
    // target_count; CLUSTER_DISPERSED 1 to n. Throws std::invalid_argument for a
    // SPATIALLY_STRATIFIED grid of 2^32 cells or more, and for weights that are
    // neither empty nor one per edge, before any other work.
    std::vector<uint32_t> sample(const SamplerConfig& config) const;

    // The edges of sample(config), in the same order, as (tail, head) pairs.
    std::vector<std::pair<uint32_t, uint32_t>> sample_pairs(const SamplerConfig& config) const;

    const ArrayGraph& graph() const { return *graph_; }

private:
    std::shared_ptr<const ArrayGraph> graph_;
};

}  // namespace nubrix
