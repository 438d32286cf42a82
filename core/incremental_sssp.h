// Distances from a few sources with a set of node pairs closed, repaired in
// place when one pair is reopened instead of searching again.
//
// Holds, per source, the distances of the intact graph (`baseline`) and of the
// graph with `blocked` closed (`current`), both with NOT_REACHED for unreached
// nodes; callers read them as current[source index][node]. Reopening a pair can
// only shorten routes, so `restore_edge` starts a search at the two ends of the
// pair and follows only nodes that actually improve, for the sources where the
// pair can matter at all. To close a further pair, build a new object (passing the
// baseline in saves its computation).
//
// The closed pairs are counted by the entries that close them (BlockedLinks): a
// removal order may hold several entries of one pair (the two directions of a
// road, parallel edges), and the pair stays closed until the last of them is put
// back. So after any number of restore_edge calls, `current` equals a fresh
// search with exactly the pairs of the entries still removed closed.
//
// Node ids are the library's own (sampled from or derived from the working graph)
// and are not checked: every id must be < graph.node_count.
#pragma once

#include <cstdint>
#include <vector>

#include "core/adjacency_graph.h"

namespace nubrix {

// The repair step of IncrementalSSSP::restore_edge as a free function, for
// callers that keep the distances and the closed pairs themselves: `blocked`
// must no longer hold {u, v}, and current[i] must be exact for `blocked` plus
// {u, v}. Brings back the edges the lists hold between u and v, each direction
// with its lightest weight, and lowers every current[i] to the distances with
// `blocked` closed, skipping the sources whose two ends are at their intact
// distances (baseline[i]) or where the pair cannot shorten either end. `heap`
// is scratch.
void repair_reopened_pair(const AdjacencyGraph& graph, const BlockedPairs& blocked, uint32_t u, uint32_t v,
                          const std::vector<std::vector<double>>& baseline,
                          std::vector<std::vector<double>>& current, std::vector<DistanceNode>& heap);

struct IncrementalSSSP {
    AdjacencyGraph graph;
    std::vector<uint32_t> sources;
    BlockedLinks blocked;
    std::vector<std::vector<double>> current;
    std::vector<std::vector<double>> baseline;

    // Two searches per source: the intact baseline, then the blocked distances.
    // A BlockedPairs converts to a BlockedLinks with each pair closed by one entry.
    IncrementalSSSP(AdjacencyGraph graph, std::vector<uint32_t> sources, BlockedLinks blocked);
    // Takes `baseline` as given (one vector per source: the intact distances of the
    // same sources on the same graph) and searches only the blocked distances.
    IncrementalSSSP(AdjacencyGraph graph, std::vector<uint32_t> sources, BlockedLinks blocked,
                    std::vector<std::vector<double>> baseline);
    // Takes both as given and searches nothing: `current` must hold, per source, the
    // exact distances with `blocked` closed (NOT_REACHED where unreached), as a
    // caller's own faster search for the same state yields them.
    IncrementalSSSP(AdjacencyGraph graph, std::vector<uint32_t> sources, BlockedLinks blocked,
                    std::vector<std::vector<double>> baseline, std::vector<std::vector<double>> current);

    // Puts back one entry closing the pair {u, v}. While another entry still
    // closes the pair nothing changes; when this was the last, the pair reopens
    // and `current` is lowered to the distances with the remaining pairs closed.
    // The edges that come back are those the adjacency lists hold between u and
    // v, each direction with its lightest weight; `w` is the caller's weight for
    // the pair and is not used, so a one-way street stays one-way and parallel
    // edges keep their own weights. Putting back a pair that was not closed
    // changes nothing.
    void restore_edge(uint32_t u, uint32_t v, double w);

    // Repairs one source's distances `dist` (exact for `blocked` plus the pair
    // {u, v}) after the pair is reopened: relaxes v from u with `w_uv`, then u from
    // v with `w_vu` (INF where the direction has no edge), then propagates every
    // improvement along the open edges.
    void relax_restored_edge(const BlockedPairs& blocked, std::vector<double>& dist, uint32_t u,
                             uint32_t v, double w_uv, double w_vu);

private:
    std::vector<DistanceNode> heap_;  // reused by every repair
};

}  // namespace nubrix
