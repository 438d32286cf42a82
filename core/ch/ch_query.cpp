#include "core/ch/ch_query.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/ch/many_to_many.h"
#include "core/node_check.h"
#include "core/pair_key.h"
#include "core/parallel.h"

namespace nubrix {

CHQuery::CHQuery(const ContractionResult& ch) : ch_(&ch), node_count_(ch.num_nodes) {}

// Strict alternation of one forward and one backward step. A side stops when its
// heap is empty or its smallest key exceeds the best sum; every settled node is a
// meeting candidate against the other side's tentative distance. No stall-on-demand:
// it would prune more but changes nothing in the answer's exactness.
std::pair<double, uint32_t> CHQuery::bidirectional_search(uint32_t s, uint32_t t) {
    if (s == t) return {0.0, s};
    SearchWorkspace& ws = workspace_;
    ws.start_query(node_count_);
    ws.set_forward(s, 0.0, INVALID_NODE);
    ws.set_backward(t, 0.0, INVALID_NODE);
    forward_heap_.clear();
    backward_heap_.clear();
    forward_heap_.push(s, 0.0);
    backward_heap_.push(t, 0.0);

    const ContractionResult& ch = *ch_;
    const uint32_t* up_offsets = ch.up_offsets.data();
    const uint32_t* up_targets = ch.up_targets.data();
    const double* up_weights = ch.up_weights.data();
    const uint32_t* down_offsets = ch.down_offsets.data();
    const uint32_t* down_targets = ch.down_targets.data();
    const double* down_weights = ch.down_weights.data();
    SearchLabel* fwd = ws.forward.data();
    SearchLabel* bwd = ws.backward.data();
    const uint32_t gen = ws.generation;
    auto valid = [gen](const SearchLabel& l) { return l.stamp == gen ? l.distance : INF; };

    double best = INF;
    uint32_t meeting = INVALID_NODE;
    bool forward_active = true;
    bool backward_active = true;
    while (forward_active || backward_active) {
        if (forward_active) {
            if (forward_heap_.empty()) {
                forward_active = false;
            } else {
                const QuadHeap::Entry e = forward_heap_.pop();
                const uint32_t x = e.node;
                const double d = e.key;
                if (d > best) {
                    forward_active = false;
                } else if (!(d > valid(fwd[x]))) {
                    const double b = valid(bwd[x]);
                    if (b < INF && best > b + d) {
                        best = b + d;
                        meeting = x;
                    }
                    for (uint32_t k = up_offsets[x]; k < up_offsets[x + 1]; ++k) {
                        const uint32_t y = up_targets[k];
                        const double nd = d + up_weights[k];
                        if (valid(fwd[y]) > nd) {
                            fwd[y] = SearchLabel{nd, x, gen};
                            forward_heap_.push(y, nd);
                        }
                    }
                }
            }
        }
        if (backward_active) {
            if (backward_heap_.empty()) {
                backward_active = false;
            } else {
                const QuadHeap::Entry e = backward_heap_.pop();
                const uint32_t x = e.node;
                const double d = e.key;
                if (d > best) {
                    backward_active = false;
                } else if (!(d > valid(bwd[x]))) {
                    const double f = valid(fwd[x]);
                    if (f < INF && best > f + d) {
                        best = f + d;
                        meeting = x;
                    }
                    for (uint32_t k = down_offsets[x]; k < down_offsets[x + 1]; ++k) {
                        const uint32_t y = down_targets[k];
                        const double nd = d + down_weights[k];
                        if (valid(bwd[y]) > nd) {
                            bwd[y] = SearchLabel{nd, x, gen};
                            backward_heap_.push(y, nd);
                        }
                    }
                }
            }
        }
    }
    return {best, meeting};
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
    const SearchWorkspace& ws = workspace_;

    if (m != s) {
        std::vector<uint32_t> chain;  // m back to the node after s
        uint32_t x = m;
        for (;;) {
            chain.push_back(x);
            if (!ws.forward_current(x)) break;
            x = ws.forward[x].parent;
            if (x == INVALID_NODE || x == s) break;
        }
        uint32_t prev = s;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            unpack_edge(prev, *it, path);
            prev = *it;
        }
    }
    if (m != t) {
        uint32_t prev = m;
        uint32_t x = m;
        for (;;) {
            if (!ws.backward_current(x)) break;
            x = ws.backward[x].parent;
            if (x == INVALID_NODE) break;
            unpack_edge(prev, x, path);
            prev = x;
            if (x == t) break;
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
        // Few entries: one point query each.
        const ContractionResult& ch = *ch_;
        ParallelErrors errors;
        const auto row_count = static_cast<int64_t>(rows);
#pragma omp parallel num_threads(max_threads())
        {
            CHQuery local(ch);  // one query object per thread, reused for every origin
#pragma omp for schedule(dynamic, 1)
            for (int64_t i = 0; i < row_count; ++i) {
                errors.run([&] {
                    double* row = result.data() + static_cast<std::size_t>(i) * cols;
                    const uint32_t o = origins[static_cast<std::size_t>(i)];
                    for (std::size_t j = 0; j < cols; ++j)
                        row[j] = local.bidirectional_search(o, destinations[j]).first;
                });
            }
        }
        errors.rethrow();
        return result;
    }
    many_to_many_distances(*ch_, origins, destinations, kManyToManyBucketEntries, result.data());
    return result;
}

}  // namespace nubrix
