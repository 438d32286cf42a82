#include "analysis/progressive/greedy_fragility_steps.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "analysis/route_fragility/fragility_result.h"
#include "core/adjacency_graph.h"
#include "core/four_ary_heap.h"
#include "core/generation_stamp.h"
#include "core/pair_key.h"
#include "core/parallel.h"

namespace nubrix {

namespace {

// At most this many origins, or links to score, go on the calling thread.
constexpr std::size_t kForkAbove = 8;

}  // namespace

// What one thread needs to search one origin and its subtrees.
struct GreedyFragilitySteps::Workspace {
    QuadHeap heap;
    std::vector<double> dist;      // current state from the origin
    std::vector<uint32_t> parent;  // its shortest-path tree
    // The tree in depth-first preorder: x's subtree is the nodes whose entry lies
    // in [entry[x], exit[x]); INVALID_NODE for unreached nodes.
    std::vector<uint32_t> child_offsets;
    std::vector<uint32_t> children;
    std::vector<uint32_t> preorder;
    std::vector<uint32_t> entry;
    std::vector<uint32_t> exit;
    std::vector<uint32_t> stack;
    // Subtree distances with one more link closed, valid where repaired_mark
    // holds the current search; destinations still to settle; tree nodes above
    // a destination.
    std::vector<double> repaired;
    std::vector<uint32_t> repaired_mark;
    std::vector<uint32_t> wanted;
    std::vector<uint32_t> on_route;
    uint32_t search_generation = 0;
    uint32_t route_generation = 0;
    std::vector<uint32_t> roots;

    explicit Workspace(uint32_t n)
        : dist(n), parent(n), child_offsets(static_cast<std::size_t>(n) + 1), children(n),
          entry(n), exit(n), repaired(n), repaired_mark(n, 0), wanted(n, 0), on_route(n, 0) {}

    double repaired_at(uint32_t x) const { return repaired_mark[x] == search_generation ? repaired[x] : NOT_REACHED; }
};

GreedyFragilitySteps::GreedyFragilitySteps(const CountyArea& area, CountyFragilityResult intact,
                                           const CountyFragilityWeights& weights)
    : area_(area),
      graph_(*area.graph),
      incoming_(incoming_edges(*area.graph)),
      base_(std::move(intact)),
      weights_(weights),
      closed_out_(area.graph->edge_count(), 0),
      closed_in_(area.graph->edge_count(), 0) {
    // Only what county_fragility_terms reads is kept (and copied per thread).
    base_.betweenness = BetweennessResult{};
    base_.entry_points.clear();
    base_.entry_pair_fragilities.clear();

    // The pairs that can change: reached in the intact area (the others have no
    // ratio whatever is closed), grouped by origin in pair order.
    for (std::size_t p = 0; p < base_.sampled_fragilities.size(); ++p) {
        const FragilityResult& r = base_.sampled_fragilities[p];
        if (!r.valid() || r.primary_path.size() != 2 || r.edge_fragilities.size() != 1) continue;
        const uint32_t origin = area_id(r.primary_path[0]);
        const uint32_t target = area_id(r.primary_path[1]);
        if (origin == INVALID_NODE || target == INVALID_NODE) continue;
        pairs_.push_back(Pair{origin, target, static_cast<uint32_t>(p), r.primary_distance});
    }
    std::stable_sort(pairs_.begin(), pairs_.end(), [](const Pair& x, const Pair& y) { return x.origin < y.origin; });
    for (uint32_t i = 0; i < pairs_.size(); ++i)
        if (i == 0 || pairs_[i].origin != pairs_[i - 1].origin) origin_begin_.push_back(i);
    origin_begin_.push_back(static_cast<uint32_t>(pairs_.size()));
}

uint32_t GreedyFragilitySteps::area_id(uint32_t original) const {
    const auto& from = area_.from_original;
    const auto it = std::lower_bound(from.begin(), from.end(), std::make_pair(original, uint32_t{0}));
    return it != from.end() && it->first == original ? it->second : INVALID_NODE;
}

void GreedyFragilitySteps::close_link(uint32_t a, uint32_t b) {
    const std::vector<uint32_t>& offsets = graph_.offsets();
    const std::vector<uint32_t>& targets = graph_.targets();
    for (int side = 0; side < 2; ++side) {
        const uint32_t x = side == 0 ? a : b;
        const uint32_t y = side == 0 ? b : a;
        for (uint32_t e = offsets[x]; e < offsets[x + 1]; ++e)
            if (targets[e] == y) closed_out_[e] = 1;
        for (uint32_t i = incoming_.offsets[y]; i < incoming_.offsets[y + 1]; ++i)
            if (incoming_.sources[i] == x) closed_in_[i] = 1;
    }
}

void GreedyFragilitySteps::set_pair_distance(CountyFragilityResult& result, const Pair& pair, double distance) const {
    EdgeFragility& entry = result.sampled_fragilities[pair.result_index].edge_fragilities[0];
    entry.replacement_distance = distance >= NOT_REACHED ? INF : distance;
    entry.fragility_ratio = fragility_ratio_of(entry.replacement_distance, pair.intact);
}

// Searches the origin of `slot` in the current state, writes its pairs'
// distances into `current`, and appends, for every tree edge above one of its
// destinations, the destinations' distances with that edge's link closed too.
void GreedyFragilitySteps::origin_changes(uint32_t slot, Workspace& ws, std::vector<double>& current,
                                          std::vector<Change>& out) const {
    const uint32_t n = graph_.node_count();
    const std::vector<uint32_t>& offsets = graph_.offsets();
    const std::vector<uint32_t>& targets = graph_.targets();
    const std::vector<double>& weights = graph_.weights();
    const uint32_t first = origin_begin_[slot];
    const uint32_t last = origin_begin_[slot + 1];
    const uint32_t origin = pairs_[first].origin;

    // The current state, with a tree.
    std::fill(ws.dist.begin(), ws.dist.end(), NOT_REACHED);
    std::fill(ws.parent.begin(), ws.parent.end(), INVALID_NODE);
    ws.heap.clear();
    ws.dist[origin] = 0.0;
    ws.heap.push(origin, 0.0);
    while (!ws.heap.empty()) {
        const QuadHeap::Entry top = ws.heap.pop();
        const uint32_t x = top.node;
        if (top.key > ws.dist[x]) continue;
        for (uint32_t e = offsets[x]; e < offsets[x + 1]; ++e) {
            if (closed_out_[e]) continue;
            const uint32_t y = targets[e];
            const double c = ws.dist[x] + weights[e];
            if (c < ws.dist[y]) {
                ws.dist[y] = c;
                ws.parent[y] = x;
                ws.heap.push(y, c);
            }
        }
    }
    for (uint32_t i = first; i < last; ++i) current[i] = ws.dist[pairs_[i].target];

    // Tree nodes above a destination, each the lower end of a tree edge whose
    // link can matter; the walk up stops at a node an earlier walk passed.
    const uint32_t route = advance_generation(ws.route_generation,
                                              [&] { std::fill(ws.on_route.begin(), ws.on_route.end(), 0); });
    ws.roots.clear();
    for (uint32_t i = first; i < last; ++i) {
        uint32_t x = pairs_[i].target;
        if (!(ws.dist[x] < NOT_REACHED)) continue;
        while (x != origin && ws.on_route[x] != route) {
            ws.on_route[x] = route;
            ws.roots.push_back(x);
            x = ws.parent[x];
        }
    }
    if (ws.roots.empty()) return;

    // Depth-first preorder of the tree (children by a counting sort on parents).
    std::fill(ws.child_offsets.begin(), ws.child_offsets.end(), 0);
    for (uint32_t y = 0; y < n; ++y)
        if (ws.parent[y] != INVALID_NODE) ++ws.child_offsets[ws.parent[y] + 1];
    for (uint32_t x = 0; x < n; ++x) ws.child_offsets[x + 1] += ws.child_offsets[x];
    ws.stack.assign(ws.child_offsets.begin(), ws.child_offsets.end() - 1);  // insertion cursors
    for (uint32_t y = 0; y < n; ++y)
        if (ws.parent[y] != INVALID_NODE) ws.children[ws.stack[ws.parent[y]]++] = y;
    std::fill(ws.entry.begin(), ws.entry.end(), INVALID_NODE);
    ws.preorder.clear();
    ws.stack.clear();
    ws.stack.push_back(origin);
    while (!ws.stack.empty()) {
        const uint32_t x = ws.stack.back();
        ws.stack.pop_back();
        ws.entry[x] = static_cast<uint32_t>(ws.preorder.size());
        ws.preorder.push_back(x);
        for (uint32_t c = ws.child_offsets[x]; c < ws.child_offsets[x + 1]; ++c) ws.stack.push_back(ws.children[c]);
    }
    // exit[x] = entry[x] + subtree size, accumulated bottom-up in reverse preorder.
    for (const uint32_t x : ws.preorder) ws.exit[x] = 1;
    for (std::size_t i = ws.preorder.size(); i-- > 1;) {
        const uint32_t x = ws.preorder[i];
        ws.exit[ws.parent[x]] += ws.exit[x];
    }
    for (const uint32_t x : ws.preorder) ws.exit[x] += ws.entry[x];

    for (const uint32_t root : ws.roots) {
        const uint32_t above = ws.parent[root];
        const uint32_t begin = ws.entry[root];
        const uint32_t size = ws.exit[root] - begin;
        // In root's subtree (false for unreached nodes, whose entry is INVALID_NODE).
        auto inside = [&](uint32_t x) { return ws.entry[x] - begin < size; };
        const uint32_t search = advance_generation(ws.search_generation, [&] {
            std::fill(ws.repaired_mark.begin(), ws.repaired_mark.end(), 0);
            std::fill(ws.wanted.begin(), ws.wanted.end(), 0);
        });
        std::size_t remaining = 0;
        for (uint32_t i = first; i < last; ++i) {
            const uint32_t t = pairs_[i].target;
            if (inside(t) && ws.wanted[t] != search) {
                ws.wanted[t] = search;
                ++remaining;
            }
        }
        auto lower = [&](uint32_t y, double c) {
            if (c < ws.repaired_at(y)) {
                ws.repaired[y] = c;
                ws.repaired_mark[y] = search;
                ws.heap.push(y, c);
            }
        };
        // A search of the subtree without the edges of the link into it, from the
        // edges that enter it from the rest of the tree (whose distances stand),
        // until the subtree's destinations are settled. (Entering the nodes lazily
        // in settling order, once the search reaches their old distance, scans
        // fewer incoming edges but walks the settling order past every node of
        // the rest of the tree; on road graphs that costs more than it saves.)
        ws.heap.clear();
        for (uint32_t p = begin; p < begin + size; ++p) {
            const uint32_t y = ws.preorder[p];
            double best = NOT_REACHED;
            for (uint32_t i = incoming_.offsets[y]; i < incoming_.offsets[y + 1]; ++i) {
                const uint32_t x = incoming_.sources[i];
                if (closed_in_[i] || inside(x) || (x == above && y == root)) continue;
                const double c = ws.dist[x] + incoming_.weights[i];
                if (c < best) best = c;
            }
            if (best < NOT_REACHED) lower(y, best);
        }
        while (remaining > 0 && !ws.heap.empty()) {
            const QuadHeap::Entry top = ws.heap.pop();
            const uint32_t x = top.node;
            if (top.key > ws.repaired_at(x)) continue;
            if (ws.wanted[x] == search) {
                ws.wanted[x] = 0;
                --remaining;
            }
            for (uint32_t e = offsets[x]; e < offsets[x + 1]; ++e)
                if (!closed_out_[e] && inside(targets[e])) lower(targets[e], ws.repaired[x] + weights[e]);
        }
        const uint64_t link = undirected_pair_key(above, root);
        for (uint32_t i = first; i < last; ++i) {
            const uint32_t t = pairs_[i].target;
            if (inside(t)) out.push_back(Change{link, i, ws.repaired_at(t)});
        }
    }
}

std::vector<double> GreedyFragilitySteps::scores(const std::vector<uint64_t>& links) const {
    const uint32_t n = graph_.node_count();
    const std::size_t origins = origin_begin_.size() - 1;
    std::vector<double> current(pairs_.size(), NOT_REACHED);
    std::vector<std::vector<Change>> per_origin(origins);
    const bool nested = in_parallel_region();
    {
        // An origin costs a search of the area, its tree and the repairs of its
        // subtrees: some three searches.
        const double origin_work = 3.0 * (static_cast<double>(n) + static_cast<double>(graph_.edge_count()));
        const int threads = origins > kForkAbove && !nested
                                ? threads_for_work(origins, origin_work * static_cast<double>(origins), kSearchWorkFork)
                                : 1;
        ParallelErrors errors;
#pragma omp parallel num_threads(threads) if (threads > 1)
        {
            std::optional<Workspace> ws;
#pragma omp for schedule(dynamic, 1)
            for (int64_t o = 0; o < static_cast<int64_t>(origins); ++o) {
                errors.run([&] {
                    if (!ws) ws.emplace(n);
                    origin_changes(static_cast<uint32_t>(o), *ws, current, per_origin[static_cast<std::size_t>(o)]);
                });
            }
        }
        errors.rethrow();
    }

    // The current state and its composite.
    CountyFragilityResult state = base_;
    for (std::size_t i = 0; i < pairs_.size(); ++i) set_pair_distance(state, pairs_[i], current[i]);
    const double current_score = county_composite(weights_, county_fragility_terms(state));

    std::vector<Change> changes;
    for (const std::vector<Change>& c : per_origin) changes.insert(changes.end(), c.begin(), c.end());
    per_origin.clear();
    std::sort(changes.begin(), changes.end(), [](const Change& x, const Change& y) {
        return x.link != y.link ? x.link < y.link : x.pair < y.pair;
    });

    std::vector<double> out(links.size(), current_score);
    // The requested links that change some distance, each with its range of changes.
    std::vector<std::pair<std::size_t, std::pair<std::size_t, std::size_t>>> work;
    for (std::size_t j = 0; j < links.size(); ++j) {
        const auto lo = std::lower_bound(changes.begin(), changes.end(), links[j],
                                         [](const Change& c, uint64_t key) { return c.link < key; });
        auto hi = lo;
        while (hi != changes.end() && hi->link == links[j]) ++hi;
        if (lo != hi)
            work.push_back({j, {static_cast<std::size_t>(lo - changes.begin()),
                                static_cast<std::size_t>(hi - changes.begin())}});
    }
    // A link's score sets its pairs' distances and scores the area again (a sort
    // of the sampled pairs' ratios): a few units per pair.
    const double score_work = 4.0 * static_cast<double>(pairs_.size()) * static_cast<double>(work.size());
    const int threads = work.size() > kForkAbove && !nested ? threads_for_work(work.size(), score_work, kSearchWorkFork) : 1;
    ParallelErrors errors;
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        std::optional<CountyFragilityResult> local;
#pragma omp for schedule(dynamic, 16)
        for (int64_t w = 0; w < static_cast<int64_t>(work.size()); ++w) {
            errors.run([&] {
                if (!local) local.emplace(state);
                const auto& [j, range] = work[static_cast<std::size_t>(w)];
                for (std::size_t c = range.first; c < range.second; ++c)
                    set_pair_distance(*local, pairs_[changes[c].pair], changes[c].distance);
                out[j] = county_composite(weights_, county_fragility_terms(*local));
                for (std::size_t c = range.first; c < range.second; ++c)
                    set_pair_distance(*local, pairs_[changes[c].pair], current[changes[c].pair]);
            });
        }
    }
    errors.rethrow();
    return out;
}

}  // namespace nubrix
