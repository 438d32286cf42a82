// The scores of one greedy-fragility step: the county composite index of a
// prepared area with the links removed so far closed, plus one more link, for
// many candidate links at once.
//
// Only the sampled O-D term of the county index reacts to closed links, through
// the distances of the sampled trips; everything else is taken from one index of
// the intact area. Closing one more link changes a trip's distance only when the
// trip's route in a shortest-path tree of its origin (current state) crosses
// that link, so per step each origin is searched once with a tree, and for every
// tree edge on the way to one of its destinations only the subtree below that
// edge is searched again: from the open edges that enter it from the rest of the
// tree (whose distances stand), stopping once the origin's destinations inside it
// are settled. Every other link leaves every distance, hence the index, as it is.
// The distances found are those of a fresh search of the same state (the least
// solution of the same equations, with sums rounded alike), and the composite is
// formed from them by county_fragility_terms and county_composite exactly as
// county_fragility_index forms it, so the scores equal the plain evaluation bit
// for bit.
//
// Internal to analysis/progressive/.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/county/county_index.h"
#include "core/incoming_edges.h"

namespace nubrix {

class GreedyFragilitySteps {
public:
    // `area` must be usable and outlive the object; `intact` is
    // county_fragility_on_area(area, config) with no blocked edges, and `weights`
    // those of that config.
    GreedyFragilitySteps(const CountyArea& area, CountyFragilityResult intact, const CountyFragilityWeights& weights);

    // The area id of an input-graph node; INVALID_NODE outside the area.
    uint32_t area_id(uint32_t original) const;

    // Closes the link {a, b} (area ids) for the following steps.
    void close_link(uint32_t a, uint32_t b);

    // The composite with the closed links plus links[i] (an undirected_pair_key of
    // area ids) closed, for each i. Parallel over the sampled origins and the
    // links (up to max_threads(), not inside a parallel region, and only when
    // their work is worth a team, core/parallel.h); the result does not depend on
    // the thread count.
    std::vector<double> scores(const std::vector<uint64_t>& links) const;

private:
    struct Pair {
        uint32_t origin = 0;   // area ids
        uint32_t target = 0;
        uint32_t result_index = 0;  // index into sampled_fragilities
        double intact = 0.0;
    };
    struct Change {
        uint64_t link = 0;
        uint32_t pair = 0;
        double distance = 0.0;  // NOT_REACHED when cut off
    };
    struct Workspace;

    void origin_changes(uint32_t slot, Workspace& ws, std::vector<double>& current, std::vector<Change>& out) const;
    void set_pair_distance(CountyFragilityResult& result, const Pair& pair, double distance) const;

    const CountyArea& area_;
    const ArrayGraph& graph_;
    IncomingEdges incoming_;
    CountyFragilityResult base_;  // the terms' inputs; sampled_fragilities as intact
    CountyFragilityWeights weights_;
    std::vector<Pair> pairs_;           // reached sampled pairs, grouped by origin, pair order within
    std::vector<uint32_t> origin_begin_;  // per origin slot, its first entry in pairs_ (+ end)
    // Closed links as flags on the CSR edges and on the incoming entries.
    std::vector<uint8_t> closed_out_;
    std::vector<uint8_t> closed_in_;
};

}  // namespace nubrix
