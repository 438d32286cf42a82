#include "core/ch/ch_query.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/ch/many_to_many.h"
#include "core/node_check.h"
#include "core/pair_key.h"
#include "core/parallel.h"

namespace nubrix {

CHQuery::CHQuery(const ContractionResult& ch) : ch_(&ch), node_count_(ch.num_nodes) {}

DerivedCache::Lease<CHQuery> borrow_query(const ContractionResult& ch) {
    return ch.derived.borrow<CHQuery>([&ch] { return std::make_unique<CHQuery>(ch); });
}

namespace {

// When the rows of a small matrix are worth a thread team, in units of query
// work (CHQuery::last_work: settled nodes plus arcs looked at). Twice the
// searches' rule of core/parallel.h: a query's work stays mostly in cache (the
// top of the hierarchy), so a unit costs less than a search's; a 1 x 1 matrix on
// New York (1 us) stays on the calling thread.
constexpr ForkRule kMatrixRowsFork{400000, 200000};

// One step of one side of the search, in rank numbering: pops the side's next
// entry and, unless it is stale, tests it as a meeting node against the other
// side's tentative label and relaxes its arcs in CSR order. Returns false when
// the side is done: its heap is empty or its smallest key exceeds the best sum
// (a key equal to the best sum is still processed).
inline bool search_step(QuadHeap& heap, SearchLabel* own, const SearchLabel* other, const uint32_t* offsets,
                        const RankedArc* arcs, uint32_t gen, double& best, uint32_t& meeting, uint64_t& work) {
    if (heap.empty()) return false;
    const QuadHeap::Entry e = heap.pop();
    const uint32_t x = e.node;
    const double d = e.key;
    if (d > best) return false;
    if (d > (own[x].stamp == gen ? own[x].distance : INF)) return true;  // stale
    const double o = other[x].stamp == gen ? other[x].distance : INF;
    if (o < INF && best > o + d) {  // only a strictly smaller sum moves the meeting node
        best = o + d;
        meeting = x;
    }
    const RankedArc* end = arcs + offsets[x + 1];
    work += 1 + (offsets[x + 1] - offsets[x]);
    if (!heap.empty()) {  // likely this side's next node
        const uint32_t next = heap.entry(0).node;
        __builtin_prefetch(arcs + offsets[next]);
        __builtin_prefetch(other + next);
    }
    for (const RankedArc* a = arcs + offsets[x]; a != end; ++a) {
        const uint32_t y = a->head;
        const double nd = d + a->weight;
        if ((own[y].stamp == gen ? own[y].distance : INF) > nd) {
            own[y] = SearchLabel{nd, x, gen};
            heap.push(y, nd);
        }
    }
    return true;
}

}  // namespace

// Strict alternation of one forward and one backward step. A side stops when its
// heap is empty or its smallest key exceeds the best sum; every settled node is a
// meeting candidate against the other side's tentative distance; among equal sums
// the first found is kept. No stall-on-demand. The search runs in rank numbering
// (RankedOverlays); the labels are indexed by rank.
std::pair<double, uint32_t> CHQuery::bidirectional_search(uint32_t s, uint32_t t) {
    work_ = 0;
    if (s == t) return {0.0, s};
    if (ranked_ == nullptr) ranked_ = &ch_->ranked();
    const RankedOverlays& ro = *ranked_;
    const uint32_t* rank = ch_->rank.data();
    SearchWorkspace& ws = workspace_;
    ws.start_query(node_count_);
    const uint32_t rs = rank[s];
    const uint32_t rt = rank[t];
    ws.set_forward(rs, 0.0, INVALID_NODE);
    ws.set_backward(rt, 0.0, INVALID_NODE);
    forward_heap_.clear();
    backward_heap_.clear();
    forward_heap_.push(rs, 0.0);
    backward_heap_.push(rt, 0.0);

    SearchLabel* fwd = ws.forward.data();
    SearchLabel* bwd = ws.backward.data();
    const uint32_t gen = ws.generation;
    double best = INF;
    uint32_t meeting = INVALID_NODE;
    bool forward_active = true;
    bool backward_active = true;
    while (forward_active || backward_active) {
        if (forward_active)
            forward_active = search_step(forward_heap_, fwd, bwd, ro.up_offsets.data(), ro.up_arcs.data(), gen, best,
                                         meeting, work_);
        if (backward_active)
            backward_active = search_step(backward_heap_, bwd, fwd, ro.down_offsets.data(), ro.down_arcs.data(), gen,
                                          best, meeting, work_);
    }
    return {best, meeting == INVALID_NODE ? INVALID_NODE : ch_->order[meeting]};
}

double CHQuery::distance(uint32_t source, uint32_t target) {
    require_node("distance", "source", source, node_count_);
    require_node("distance", "target", target, node_count_);
    return bidirectional_search(source, target).first;
}

RouteResult CHQuery::route(uint32_t source, uint32_t target) {
    require_node("route", "source", source, node_count_);
    require_node("route", "target", target, node_count_);
    const auto [d, meeting] = bidirectional_search(source, target);
    RouteResult r;
    r.distance = d;
    if (d < INF) r.path = build_path(source, meeting, target);
    return r;
}

// An explicit stack instead of recursion: a loaded hierarchy may nest shortcuts
// as deep as it has nodes. Pairs are split until they are original edges; the left
// half is always taken first, so nodes are appended in path order.
void CHQuery::unpack_edge(uint32_t u, uint32_t v, std::vector<uint32_t>& path) {
    const FlatHashMap<uint32_t>& middle_map = ch_->middle_map;
    unpack_stack_.clear();
    unpack_stack_.emplace_back(u, v);
    while (!unpack_stack_.empty()) {
        const auto [x, y] = unpack_stack_.back();
        unpack_stack_.pop_back();
        const uint32_t* m = middle_map.lookup(pair_key(x, y));
        if (m == nullptr || *m == INVALID_NODE) {
            path.push_back(y);
        } else {
            unpack_stack_.emplace_back(*m, y);
            unpack_stack_.emplace_back(x, *m);
        }
    }
}

std::vector<uint32_t> CHQuery::build_path(uint32_t s, uint32_t m, uint32_t t) {
    std::vector<uint32_t> path;
    if (m == INVALID_NODE) return path;
    path.push_back(s);
    if (s == t) return path;
    // The labels are indexed by rank; parents are ranks too.
    const SearchWorkspace& ws = workspace_;
    const uint32_t* rank = ch_->rank.data();
    const uint32_t* order = ch_->order.data();
    const uint32_t rs = rank[s];
    const uint32_t rt = rank[t];
    const uint32_t rm = rank[m];

    if (m != s) {
        std::vector<uint32_t> chain;  // m back to the node after s, by rank
        uint32_t x = rm;
        for (;;) {
            chain.push_back(x);
            if (!ws.forward_current(x)) break;
            x = ws.forward[x].parent;
            if (x == INVALID_NODE || x == rs) break;
        }
        uint32_t prev = s;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            unpack_edge(prev, order[*it], path);
            prev = order[*it];
        }
    }
    if (m != t) {
        uint32_t prev = m;
        uint32_t x = rm;
        for (;;) {
            if (!ws.backward_current(x)) break;
            x = ws.backward[x].parent;
            if (x == INVALID_NODE) break;
            unpack_edge(prev, order[x], path);
            prev = order[x];
            if (x == rt) break;
        }
    }
    return path;
}

// Small matrices take one point query per entry; larger ones the many-to-many
// computation (core/ch/many_to_many.h), whose entries equal the point queries'
// bit for bit.
std::vector<double> CHQuery::distance_matrix(const std::vector<uint32_t>& origins,
                                             const std::vector<uint32_t>& destinations) const {
    for (uint32_t o : origins) require_node("distance_matrix", "origin", o, node_count_);
    for (uint32_t d : destinations) require_node("distance_matrix", "destination", d, node_count_);
    const std::size_t rows = origins.size();
    const std::size_t cols = destinations.size();
    std::vector<double> result(rows * cols, INF);
    if (result.empty()) return result;
    if (rows * cols <= 8 * (rows + cols)) {
        // Few entries: one point query each, the rows shared by a team only when
        // their searches add up to enough work (kMatrixRowsFork).
        const ContractionResult& ch = *ch_;
        ParallelErrors errors;
        measured_parallel_for(
            static_cast<int64_t>(rows), kMatrixRowsFork, errors, [&ch] { return borrow_query(ch); },
            [&](DerivedCache::Lease<CHQuery>& local, int64_t i) {
                double* row = result.data() + static_cast<std::size_t>(i) * cols;
                const uint32_t o = origins[static_cast<std::size_t>(i)];
                uint64_t work = 0;
                for (std::size_t j = 0; j < cols; ++j) {
                    row[j] = local->bidirectional_search(o, destinations[j]).first;
                    work += local->last_work();
                }
                return work;
            });
        errors.rethrow();
        return result;
    }
    many_to_many_distances(*ch_, origins, destinations, kManyToManyBucketEntries, result.data());
    return result;
}

}  // namespace nubrix
