/*
 * Turns a graph in CSR form into forest edges, either by sorting all candidate edges and joining
 * disjoint sets, or by growing trees from given roots with a heap. Both functions validate the
 * graph first, drop NaN weights and wrap each item in a Candidate. Its comparison breaks equal
 * keys by creation order, which settles which of several equally good forests comes out.
 */
#include "analysis/network_measures/nx_spanning_edges.h"

#include <algorithm>
#include <cmath>
#include <queue>
#include <string>
#include <stdexcept>
#include <utility>

#include "analysis/network_measures/union_find.h"

namespace nubrix {

namespace {

uint32_t node_count_of(const SpanningGraph& graph) {
    return graph.offsets.empty() ? 0 : static_cast<uint32_t>(graph.offsets.size() - 1);
}

bool keyed(const SpanningGraph& graph) { return !graph.key_offsets.empty(); }

// The items of entry e: [first, last).
std::pair<uint64_t, uint64_t> items_of(const SpanningGraph& graph, uint64_t e) {
    // A simple graph has one item per entry, numbered as the entry: entry 7 gives [7, 8).
    if (!keyed(graph)) return {e, e + 1};
    return {static_cast<uint64_t>(graph.key_offsets[e]), static_cast<uint64_t>(graph.key_offsets[e + 1])};
}

void check(const SpanningGraph& graph, const char* op) {
    const uint64_t entries = graph.targets.size();
    // Emptiness is tested first, as back() on an empty vector is undefined.
    if (graph.offsets.empty() || static_cast<uint64_t>(graph.offsets.back()) != entries)
        throw std::invalid_argument(std::string(op) + ": offsets must end at the number of targets");
    const uint64_t items = keyed(graph) ? static_cast<uint64_t>(graph.key_offsets.back()) : entries;
    if (keyed(graph) && graph.key_offsets.size() != entries + 1)
        throw std::invalid_argument(std::string(op) + ": key_offsets must hold one more value than targets");
    if (graph.weights.size() != items)
        throw std::invalid_argument(std::string(op) + ": weights must hold one value per edge item");
    const uint32_t n = node_count_of(graph);
    for (uint32_t t : graph.targets)
        if (t >= n) throw std::invalid_argument(std::string(op) + ": a target is not a node");
}

struct Candidate {
    double key;
    uint64_t order;  // position among the candidates (Kruskal) or push count (Prim): the tie rule
    uint64_t item;
    uint32_t from;
    uint32_t to;
};

// Needs keys free of NaN, which both callers drop beforehand; with one it would not be a valid
// ordering for the sort or the heap.
bool before(const Candidate& a, const Candidate& b) {
    return a.key < b.key || (!(b.key < a.key) && a.order < b.order);
}

}  // namespace

std::vector<uint64_t> nx_kruskal_edges(const SpanningGraph& graph, bool maximum) {
    check(graph, "_nx_spanning_edges");
    const uint32_t n = node_count_of(graph);
    std::vector<Candidate> candidates;
    for (uint32_t u = 0; u < n; ++u) {
        for (int64_t e = graph.offsets[u]; e < graph.offsets[u + 1]; ++e) {
            const uint32_t v = graph.targets[static_cast<uint64_t>(e)];
            // A self loop (v == u) passes here and is turned down later, as both its ends are in
            // one set.
            if (v < u) continue;  // networkx lists each edge once, from the earlier node
            const auto [first, last] = items_of(graph, static_cast<uint64_t>(e));
            for (uint64_t item = first; item < last; ++item) {
                const double w = graph.weights[item];
                if (std::isnan(w)) continue;
                // Negating the key lets one ascending order serve both cases: weights 3 and 5
                // become -3 and -5 for a maximum, so 5 comes first, and ties still keep their
                // listing order.
                candidates.push_back({maximum ? -w : w, candidates.size(), item, u, v});
            }
        }
    }
    // (key, position) are distinct, so this unstable sort orders as a stable one by key.
    std::sort(candidates.begin(), candidates.end(), before);
    UnionFind sets(n);
    std::vector<uint64_t> picked;
    for (const Candidate& c : candidates) {
        // Comparing size + 1 with n avoids the unsigned wrap of n - 1 at zero. For a single node
        // it holds at once, so its self loops are not even tried.
        if (n != 0 && picked.size() + 1 == n) break;  // a tree already: nothing more joins
        if (sets.find(c.from) == sets.find(c.to)) continue;
        sets.unite(c.from, c.to);
        picked.push_back(c.item);
    }
    return picked;
}

std::vector<uint64_t> nx_prim_edges(const SpanningGraph& graph, const std::vector<uint32_t>& roots, bool maximum) {
    check(graph, "_nx_spanning_edges");
    const uint32_t n = node_count_of(graph);
    for (uint32_t r : roots)
        if (r >= n) throw std::invalid_argument("_nx_spanning_edges: a root is not a node");
    std::vector<uint8_t> reached(n, 0);
    // priority_queue keeps its largest element on top, so the order is reversed to bring up the
    // smallest key.
    auto later = [](const Candidate& a, const Candidate& b) { return before(b, a); };
    std::priority_queue<Candidate, std::vector<Candidate>, decltype(later)> frontier(later);
    uint64_t pushes = 0;
    auto push_from = [&](uint32_t u) {
        for (int64_t e = graph.offsets[u]; e < graph.offsets[u + 1]; ++e) {
            const uint32_t v = graph.targets[static_cast<uint64_t>(e)];
            // networkx pushes a root's self loop too, and pops it unused: leaving it out
            // keeps the order of every other push.
            if (reached[v]) continue;
            const auto [first, last] = items_of(graph, static_cast<uint64_t>(e));
            for (uint64_t item = first; item < last; ++item) {
                const double w = graph.weights[item];
                if (std::isnan(w)) continue;
                frontier.push({maximum ? -w : w, pushes++, item, u, v});
            }
        }
    };
    std::vector<uint64_t> picked;
    for (uint32_t root : roots) {
        // Skips repeated roots and roots already inside an earlier tree. A component with no root
        // in the list yields no edges.
        if (reached[root]) continue;
        reached[root] = 1;
        push_from(root);
        while (!frontier.empty()) {
            const Candidate c = frontier.top();
            frontier.pop();
            // Entries are not removed when their target joins by a better edge; they are discarded
            // here when popped.
            if (reached[c.to]) continue;
            reached[c.to] = 1;
            picked.push_back(c.item);
            push_from(c.to);
        }
    }
    return picked;
}

}  // namespace nubrix
