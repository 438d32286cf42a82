#include "core/ch/ch_query.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/parallel.h"

namespace nubrix {

CHQuery::CHQuery(const ContractionResult& ch) : ch_(&ch), node_count_(ch.num_nodes) {}

void CHQuery::check_node(uint32_t node, const char* what) const {
    if (node >= node_count_)
        throw std::out_of_range(std::string("CHQuery: ") + what + " " + std::to_string(node) +
                                " out of range for " + std::to_string(node_count_) + " nodes");
}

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
    check_node(source, "source");
    check_node(target, "target");
    return bidirectional_search(source, target).first;
}

RouteResult CHQuery::route(uint32_t source, uint32_t target) {
    check_node(source, "source");
    check_node(target, "target");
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
        const uint32_t* m = middle_map.lookup((static_cast<uint64_t>(x) << 32) | y);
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

namespace {

// A full upward search: settles every node reachable from `source` over one
// overlay (the upward one for a forward search, the downward one for a backward
// search) and calls visit(node, distance) once per node with its final label.
class UpwardSearch {
public:
    template <typename Visit>
    void run(const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& targets,
             const std::vector<double>& weights, uint32_t node_count, uint32_t source, Visit&& visit) {
        ws_.start_query(node_count);
        SearchLabel* label = ws_.forward.data();
        const uint32_t gen = ws_.generation;
        heap_.clear();
        label[source] = SearchLabel{0.0, INVALID_NODE, gen};
        heap_.push(source, 0.0);
        while (!heap_.empty()) {
            const QuadHeap::Entry e = heap_.pop();
            const uint32_t x = e.node;
            const double d = e.key;
            if (d > label[x].distance) continue;  // stale; every pushed node carries the current stamp
            visit(x, d);
            for (uint32_t k = offsets[x]; k < offsets[x + 1]; ++k) {
                const uint32_t y = targets[k];
                const double nd = d + weights[k];
                if ((label[y].stamp == gen ? label[y].distance : INF) > nd) {
                    label[y] = SearchLabel{nd, x, gen};
                    heap_.push(y, nd);
                }
            }
        }
    }

private:
    SearchWorkspace ws_;
    QuadHeap heap_;
};

// Stored backward labels per round of the many-to-many computation (16 bytes
// each, held twice while the buckets are filled): bounds its memory to about
// 512 MiB whatever the number of destinations.
constexpr std::size_t kBucketEntriesPerRound = std::size_t{1} << 24;

// Origins whose forward searches share one pass over the buckets.
constexpr std::size_t kOriginsPerBatch = 16;

}  // namespace

// Every entry equals distance(origin, destination) bit for bit. The point query
// returns the smallest sum forward label + backward label over the nodes both of
// its searches settle, and it settles every node whose sum can be the smallest;
// the labels of settled nodes are the final labels of full upward searches. So
// the entry is min over common nodes x of F_o(x) + B_d(x) with full upward
// searches F_o from the origin and B_d from the destination: one search per
// origin and per destination instead of one query per entry. Backward labels are
// kept in per-node buckets; origins' searches scan the buckets of the nodes they
// settle (Knopp, Sanders, Schultes, Schulz, Wagner 2007).
//
// The top of a hierarchy lies in almost every search space, so its buckets are
// long and read by every origin. A thread therefore runs the searches of a batch
// of origins first, threads their labels into per-node lists, and then reads
// each settled node's bucket once for the whole batch, while it is in cache.
// The minimum does not depend on the order of the sums, so neither the batching
// nor the rounds change an entry.
std::vector<double> CHQuery::distance_matrix(const std::vector<uint32_t>& origins,
                                             const std::vector<uint32_t>& destinations) const {
    for (uint32_t o : origins) check_node(o, "origin");
    for (uint32_t d : destinations) check_node(d, "destination");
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
    many_to_many_distances(*ch_, origins, destinations, kBucketEntriesPerRound, result.data());
    return result;
}

void many_to_many_distances(const ContractionResult& ch, const std::vector<uint32_t>& origins,
                            const std::vector<uint32_t>& destinations, std::size_t bucket_entries_per_round,
                            double* result) {
    const std::size_t rows = origins.size();
    const std::size_t cols = destinations.size();
    const uint32_t n = ch.num_nodes;
    for (uint32_t o : origins)
        if (o >= n) throw std::out_of_range("many_to_many_distances: origin out of range");
    for (uint32_t d : destinations)
        if (d >= n) throw std::out_of_range("many_to_many_distances: destination out of range");
    std::fill(result, result + rows * cols, INF);
    if (rows == 0 || cols == 0) return;
    const int threads = max_threads();
    ParallelErrors errors;

    struct BucketEntry {
        uint32_t column;  // destination index within the round
        double distance;  // backward label
    };
    // One forward label of a batch, on the list of its node.
    struct BatchEntry {
        uint32_t row;   // origin index within the batch
        uint32_t next;  // next entry of the same node; INVALID_NODE ends the list
        double distance;
    };
    std::vector<std::vector<std::pair<uint32_t, double>>> spaces;
    std::vector<uint64_t> bucket_offsets;
    std::vector<BucketEntry> buckets;
    // Destinations searched per parallel region while a round fills up.
    const std::size_t chunk = 4 * static_cast<std::size_t>(threads);
    // A batch's labels are numbered in u32: at most n per origin.
    const std::size_t batch = std::max<std::size_t>(
        1, std::min({kOriginsPerBatch, rows / (4 * static_cast<std::size_t>(threads)),
                     (std::size_t{INVALID_NODE} - 1) / std::max<std::size_t>(n, 1)}));
    const auto batch_count = static_cast<int64_t>((rows + batch - 1) / batch);

    std::size_t first = 0;
    while (first < cols) {
        // Backward searches until the round's labels reach the budget.
        spaces.clear();
        std::size_t entries = 0;
        std::size_t count = 0;
        while (first + count < cols && (count == 0 || entries < bucket_entries_per_round)) {
            const std::size_t add = std::min(chunk, cols - first - count);
            spaces.resize(count + add);
            const auto add_count = static_cast<int64_t>(add);
#pragma omp parallel num_threads(threads)
            {
                UpwardSearch search;
#pragma omp for schedule(dynamic, 1)
                for (int64_t j = 0; j < add_count; ++j) {
                    errors.run([&] {
                        const std::size_t column = count + static_cast<std::size_t>(j);
                        auto& space = spaces[column];
                        search.run(ch.down_offsets, ch.down_targets, ch.down_weights, n, destinations[first + column],
                                   [&space](uint32_t x, double d) { space.emplace_back(x, d); });
                    });
                }
            }
            errors.rethrow();
            for (std::size_t j = count; j < count + add; ++j) entries += spaces[j].size();
            count += add;
        }

        bucket_offsets.assign(static_cast<std::size_t>(n) + 1, 0);
        for (const auto& space : spaces)
            for (const auto& [x, d] : space) ++bucket_offsets[static_cast<std::size_t>(x) + 1];
        for (std::size_t x = 0; x < n; ++x) bucket_offsets[x + 1] += bucket_offsets[x];
        buckets.resize(bucket_offsets.back());
        {
            std::vector<uint64_t> cursor(bucket_offsets.begin(), bucket_offsets.end() - 1);
            for (std::size_t j = 0; j < count; ++j) {
                for (const auto& [x, d] : spaces[j]) buckets[cursor[x]++] = BucketEntry{static_cast<uint32_t>(j), d};
                std::vector<std::pair<uint32_t, double>>().swap(spaces[j]);
            }
        }

#pragma omp parallel num_threads(threads)
        {
            UpwardSearch search;
            std::vector<uint32_t> head;  // node -> first entry of its list, INVALID_NODE if none
            std::vector<uint32_t> nodes;  // nodes with a list in this batch
            std::vector<BatchEntry> labels;
#pragma omp for schedule(dynamic, 1)
            for (int64_t b = 0; b < batch_count; ++b) {
                errors.run([&] {
                    if (head.empty()) head.assign(n, INVALID_NODE);
                    const std::size_t begin = static_cast<std::size_t>(b) * batch;
                    const std::size_t end = std::min(rows, begin + batch);
                    nodes.clear();
                    labels.clear();
                    for (std::size_t i = begin; i < end; ++i) {
                        const auto row = static_cast<uint32_t>(i - begin);
                        search.run(ch.up_offsets, ch.up_targets, ch.up_weights, n, origins[i],
                                   [&](uint32_t x, double d) {
                                       if (head[x] == INVALID_NODE) nodes.push_back(x);
                                       labels.push_back(BatchEntry{row, head[x], d});
                                       head[x] = static_cast<uint32_t>(labels.size() - 1);
                                   });
                    }
                    double* block = result + begin * cols + first;
                    for (const uint32_t x : nodes) {
                        const BucketEntry* bucket = buckets.data() + bucket_offsets[x];
                        const BucketEntry* bucket_end = buckets.data() + bucket_offsets[x + 1];
                        for (uint32_t e = head[x]; e != INVALID_NODE; e = labels[e].next) {
                            double* row = block + static_cast<std::size_t>(labels[e].row) * cols;
                            const double d = labels[e].distance;
                            for (const BucketEntry* p = bucket; p != bucket_end; ++p) {
                                const double sum = p->distance + d;
                                if (sum < row[p->column]) row[p->column] = sum;
                            }
                        }
                        head[x] = INVALID_NODE;
                    }
                });
            }
        }
        errors.rethrow();
        first += count;
    }
}

}  // namespace nubrix
