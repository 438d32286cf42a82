// The steps of the GREEDY_FRAGILITY strategy of location fragility: each step
// removes, among the remaining candidates (shortest-path edges, in their list
// order), the one whose removal, on top of those already removed, gives the
// highest isolation risk, the earliest in the list on ties.
//
// Evaluating every candidate with a fresh search would cost one search of the
// working graph per candidate and step. Only the sample distances enter the risk,
// and closing a pair changes a distance only where every shortest path to that
// node used the pair, so the engine keeps the distances of the current state with
// a shortest-path tree T and:
// - a candidate whose pair is not an edge of T, or is one with no reached sample
//   below it, leaves every sample's distance as it is: its risk is the current
//   risk, exactly, and it needs no search;
// - for a tree edge a -> r with reached samples below r, only r's subtree can
//   change: its nodes are searched again from the open edges that enter it from
//   the rest of the tree (whose distances stand), and the search stops once every
//   sample of the subtree is settled;
// - a large subtree is first bounded: the tree path to a, a detour from a to r
//   and the tree path on to each sample are walks of the new state, and the risk
//   only grows with the distances of reached samples, so these walks' lengths
//   bound the candidate's risk from above; candidates are evaluated by falling
//   bound until no bound can beat the best risk found (a bound below it, or equal
//   with a later candidate, cannot win).
// The distances found are those of a fresh search (the least solution of the same
// equations, with sums rounded alike), so the risks, and therefore the choices,
// are the ones evaluating every candidate from scratch gives. Once no sample is
// reached any more, no further removal can change a risk and the remaining steps
// take the candidates in list order.
//
// The evaluations of one step run in parallel (up to max_threads(),
// core/parallel.h) when there are more than 8, their subtrees are large enough to
// pay for a team, and the caller is not inside a parallel region; each writes its
// own slot and the choice is made afterwards, so it does not depend on the thread
// count.
//
// Internal to analysis/location/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "analysis/location/isolation_measure.h"
#include "analysis/location/location_fragility.h"
#include "analysis/location/working_search.h"
#include "core/adjacency_graph.h"
#include "core/seeded_hash.h"

namespace nubrix {

// Work limits; they change the cost, never the choices.
struct GreedyFragilityLimits {
    // Subtrees up to this many nodes are evaluated exactly at once; larger ones
    // are first bounded, which on road graphs costs a detour search of a few
    // hundred nodes and spares most of them the search of their subtree.
    uint32_t small_subtree = 256;
    // A detour search that settles this many nodes without reaching the far
    // end of the edge gives up; the candidate is then evaluated exactly.
    uint32_t detour_budget = 4096;
};

class GreedyFragility {
public:
    struct Choice {
        uint32_t candidate = 0;  // index into the shortest-path edge list
        double risk = 0.0;       // the risk with it removed
    };

    // `baseline` and `baseline_parent` are the intact distances from `center` and a
    // shortest-path tree of them (WorkingSearch::distances); all inputs must
    // outlive the object.
    GreedyFragility(const WorkingGraphIndex& index, const IsolationScorer& scorer, uint32_t center,
                    const std::vector<double>& baseline, const std::vector<uint32_t>& baseline_parent,
                    const std::vector<ShortestPathEdge>& candidates, GreedyFragilityLimits limits = {});
    ~GreedyFragility();

    // Removes the next edge. Precondition: a candidate remains.
    Choice step();

private:
    struct Workspace;
    struct Contender {
        uint32_t root;       // the tree node below the candidate's pair
        uint32_t candidate;  // the earliest remaining candidate of that pair
        double value;        // its risk when exact, else an upper bound of it
        bool exact;
    };

    template <typename Body>
    void for_each_in_parallel(std::size_t count, uint64_t work, Body&& body);

    double risk_bound(uint32_t root, Workspace& ws) const;
    void rebuild_tree();
    uint32_t subtree_root(uint32_t u, uint32_t v) const;
    // Searches root's subtree again without the edges from its parent into it,
    // from the open edges that enter it from outside, into ws.dist (valid on the
    // subtree); stops once `samples_wanted` samples are settled. With `parents`,
    // records the new parents of the subtree's nodes there.
    void search_subtree(uint32_t root, std::size_t samples_wanted, std::vector<uint32_t>* parents,
                        Workspace& ws) const;
    double evaluate(uint32_t root, Workspace& ws) const;
    void research_subtree(uint32_t root, Workspace& ws);
    void remove_candidate(uint32_t i);
    std::unique_ptr<Workspace> acquire_workspace();
    void release_workspace(std::unique_ptr<Workspace> ws);

    const WorkingGraphIndex& index_;
    const IsolationScorer& scorer_;
    const std::vector<ShortestPathEdge>& candidates_;
    GreedyFragilityLimits limits_;
    uint32_t center_;
    WorkingSearch closed_;                 // the pairs removed so far
    std::vector<double> dist_;             // distances of the current state
    std::vector<uint32_t> parent_;         // its shortest-path tree
    // The tree in depth-first preorder: node x's subtree is preorder_[entry_[x] ..
    // exit_[x]); entry_ is INVALID_NODE for unreached nodes.
    std::vector<uint32_t> preorder_;
    std::vector<uint32_t> entry_;
    std::vector<uint32_t> exit_;
    std::vector<uint32_t> sample_of_;      // node -> sample index, INVALID_NODE for other nodes
    // Reached samples by preorder position: (entry_, sample index), ascending.
    std::vector<std::pair<uint32_t, uint32_t>> reached_;
    std::vector<double> current_at_samples_;
    double current_risk_ = 0.0;
    bool frozen_ = false;                  // no sample is reached any more

    // Remaining candidates as a doubly linked list in their original order.
    std::vector<uint32_t> next_;
    std::vector<uint32_t> prev_;
    uint32_t head_ = 0;
    std::vector<uint8_t> removed_;
    SeededMap<uint64_t, std::vector<uint32_t>> by_pair_;  // undirected key -> candidates, ascending
    std::vector<uint32_t> stamp_;          // per node, marks the tree nodes above reached samples
    std::vector<uint32_t> candidate_stamp_;
    uint32_t step_ = 0;

    std::mutex pool_mutex_;
    std::vector<std::unique_ptr<Workspace>> pool_;
};

}  // namespace nubrix
