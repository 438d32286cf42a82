#include "core/ch/many_to_many.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/ch/ch_query.h"
#include "core/generation_stamp.h"
#include "core/node_check.h"
#include "core/parallel.h"

namespace nubrix {

namespace {

// A full upward search over one ranked overlay (the upward one for a forward
// search, the downward one for a backward search): every node reachable from
// `source` (a rank), visit(rank, distance) called once per node with its final
// label.
//
// Every arc of an overlay leads up in rank, so the reachable part is a DAG whose
// ranks are a topological order. The search therefore takes the reached nodes in
// ascending rank instead of by distance: when a node is taken, every arc into it
// from a reachable node has been relaxed, so its label is final, and it is the
// same minimum over the same sums that a Dijkstra search would reach (each label
// is the smallest of label(tail) + weight over the arcs into it). No heap is
// needed: the reached ranks are marked in a two-level bit set and taken in order.
//
// The labels carry generation stamps. They come zeroed from calloc, so only the
// pages that searches touch are ever mapped: a matrix call on a large graph does
// not fill a label array per thread before its first search.
class UpwardSearch {
public:
    template <typename Visit>
    void run(const std::vector<uint32_t>& offsets, const std::vector<RankedArc>& arcs, uint32_t node_count,
             uint32_t source, Visit&& visit) {
        if (!labels_) {
            labels_.reset(static_cast<Label*>(std::calloc(std::max<uint32_t>(node_count, 1), sizeof(Label))));
            if (!labels_) throw std::bad_alloc();
            node_count_ = node_count;
            words_.assign((static_cast<std::size_t>(node_count) + 63) / 64, 0);
            summary_.assign((words_.size() + 63) / 64, 0);
        }
        Label* label = labels_.get();
        const uint32_t gen = advance_generation(generation_, [&] {
            for (uint32_t i = 0; i < node_count_; ++i) label[i].stamp = 0;
        });
        const uint32_t* offset = offsets.data();
        const RankedArc* arc = arcs.data();
        label[source] = Label{0.0, gen};
        mark(source);
        for (std::size_t word = source / 64; word != kNone; word = next_word(word)) {
            while (words_[word] != 0) {
                const auto x = static_cast<uint32_t>(word * 64 + static_cast<std::size_t>(__builtin_ctzll(words_[word])));
                words_[word] &= words_[word] - 1;
                const double d = label[x].distance;
                visit(x, d);
                const RankedArc* end = arc + offset[x + 1];
                for (const RankedArc* a = arc + offset[x]; a != end; ++a) {
                    const uint32_t y = a->head;  // y > x
                    const double nd = d + a->weight;
                    if (label[y].stamp != gen) {
                        label[y] = Label{nd, gen};
                        mark(y);
                    } else if (label[y].distance > nd) {
                        label[y].distance = nd;
                    }
                }
            }
            summary_[word / 64] &= ~(uint64_t{1} << (word % 64));
        }
    }

private:
    static constexpr std::size_t kNone = ~std::size_t{0};

    void mark(uint32_t x) {
        words_[x / 64] |= uint64_t{1} << (x % 64);
        summary_[x / 4096] |= uint64_t{1} << ((x / 64) % 64);
    }
    // The next word after `word` holding a mark, or kNone.
    std::size_t next_word(std::size_t word) const {
        std::size_t s = word / 64;
        uint64_t bits = (word % 64 == 63) ? 0 : summary_[s] & (~uint64_t{0} << (word % 64 + 1));
        while (bits == 0) {
            if (++s == summary_.size()) return kNone;
            bits = summary_[s];
        }
        return s * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
    }

    struct Label {
        double distance;
        uint32_t stamp;  // valid when equal to the generation
    };
    struct Free {
        void operator()(Label* p) const { std::free(p); }
    };
    std::unique_ptr<Label, Free> labels_;
    uint32_t node_count_ = 0;
    uint32_t generation_ = 0;
    std::vector<uint64_t> words_;    // bit x: rank x reached and not yet taken
    std::vector<uint64_t> summary_;  // bit w: word w is not zero
};

// Origins whose forward searches share one pass over the buckets.
constexpr std::size_t kOriginsPerBatch = 16;

// A backward label of a round, as the searching thread stores it.
struct SpaceEntry {
    uint32_t column;  // destination index within the round
    uint32_t node;    // rank
    double distance;
};

// One forward label of a batch, on the list of its node.
struct BatchEntry {
    uint32_t row;   // origin index within the batch
    uint32_t next;  // next entry of the same node; INVALID_NODE ends the list
    double distance;
};

struct BucketEntry {
    uint32_t column;
    double distance;
};

// A dense term of a row: the forward label d of the row's origin at a node of the
// top, and that node's dense row of backward labels (INF where the destination
// does not reach the node).
struct DenseTerm {
    const double* labels;
    double distance;
};

// row[j] = min(row[j], t.distance + t.labels[j]) for each of the `terms` terms in
// turn and every j < count. A sum that merely equals the entry leaves it, as in
// the sparse scan. Four terms share one pass over the row; every cell sees its
// sums in the same order as term after term. Compiled twice, for AVX2 and for the
// baseline instruction set; the processor decides once which one runs.
#define NUBRIX_MIN_PLUS_BODY                                                                   \
    std::size_t t = 0;                                                                         \
    for (; t + 4 <= terms; t += 4) {                                                           \
        const double* __restrict a = term[t].labels;                                           \
        const double* __restrict b = term[t + 1].labels;                                       \
        const double* __restrict c = term[t + 2].labels;                                       \
        const double* __restrict e = term[t + 3].labels;                                       \
        const double da = term[t].distance, db = term[t + 1].distance;                         \
        const double dc = term[t + 2].distance, de = term[t + 3].distance;                     \
        for (std::size_t j = 0; j < count; ++j) {                                              \
            double m = row[j];                                                                 \
            const double sa = da + a[j];                                                       \
            m = sa < m ? sa : m;                                                               \
            const double sb = db + b[j];                                                       \
            m = sb < m ? sb : m;                                                               \
            const double sc = dc + c[j];                                                       \
            m = sc < m ? sc : m;                                                               \
            const double se = de + e[j];                                                       \
            row[j] = se < m ? se : m;                                                          \
        }                                                                                      \
    }                                                                                          \
    for (; t < terms; ++t) {                                                                   \
        const double* __restrict a = term[t].labels;                                           \
        const double da = term[t].distance;                                                    \
        for (std::size_t j = 0; j < count; ++j) {                                              \
            const double sa = da + a[j];                                                       \
            row[j] = sa < row[j] ? sa : row[j];                                                \
        }                                                                                      \
    }

__attribute__((target("avx2"))) void min_plus_avx2(double* __restrict row, const DenseTerm* term, std::size_t terms,
                                                    std::size_t count) {
    NUBRIX_MIN_PLUS_BODY
}

void min_plus_baseline(double* __restrict row, const DenseTerm* term, std::size_t terms, std::size_t count) {
    NUBRIX_MIN_PLUS_BODY
}
#undef NUBRIX_MIN_PLUS_BODY

using MinPlus = void (*)(double*, const DenseTerm*, std::size_t, std::size_t);

MinPlus pick_min_plus() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? min_plus_avx2 : min_plus_baseline;
}

// The backward labels of one round, for one range of ranks: its buckets, and the
// dense rows of its nodes whose buckets hold at least half of the round's
// destinations (a dense row then takes no more room than the entries would).
struct RangeBuckets {
    std::vector<BucketEntry> entries;
    std::vector<double> dense;
};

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
// each settled node's bucket once for the whole batch, while it is in cache. The
// buckets of the top, which hold most destinations, are dense rows scanned by a
// vectorised loop without indirection. The minimum of a cell does not depend on
// the order of its sums, so neither batches, rounds nor dense rows change an
// entry.
//
// One parallel region serves the whole call: work is handed out from shared
// counters, and the phases of a round (backward searches, buckets by ranges of
// ranks, forward searches) meet at barriers. Regions opened and closed per slice
// of work made the threads wait for each other many times per call, which on a
// machine busy with other programs cost far more than the work itself.
void many_to_many_distances(const ContractionResult& ch, const std::vector<uint32_t>& origins,
                            const std::vector<uint32_t>& destinations, std::size_t bucket_entries_per_round,
                            double* result) {
    const std::size_t rows = origins.size();
    const std::size_t cols = destinations.size();
    const uint32_t n = ch.num_nodes;
    for (uint32_t o : origins) require_node("many_to_many_distances", "origin", o, n);
    for (uint32_t d : destinations) require_node("many_to_many_distances", "destination", d, n);
    std::fill(result, result + rows * cols, INF);
    if (rows == 0 || cols == 0) return;
    const RankedOverlays& ranked = ch.ranked();
    const uint32_t* rank = ch.rank.data();
    // A team only for enough work (core/parallel.h): an upward search per origin
    // and per destination, each about half of a point query's work (measured on
    // the first pair, unless there is no team to decide on), the min-plus of every
    // entry and the sweep of the ranks.
    int threads = 1;
    if (max_threads() > 1 && !in_parallel_region()) {
        const DerivedCache::Lease<CHQuery> probe = borrow_query(ch);
        probe->bidirectional_search(origins[0], destinations[0]);
        const double work = static_cast<double>(rows + cols) * static_cast<double>(probe->last_work()) +
                            static_cast<double>(rows * cols) + static_cast<double>(n);
        threads = threads_for_work(rows + cols, work, kSearchWorkFork);
    }
    // Ranges of ranks for the bucket tasks, narrower towards the top, where
    // nearly every search leaves a label: range k holds the ranks whose distance
    // from the top, n - rank, lies in [n^(1 - (k + 1) / R), n^(1 - k / R)).
    const auto range_count = static_cast<uint32_t>(4 * threads);
    std::vector<uint32_t> range_start(range_count + 1, 0);
    std::vector<uint32_t> range_of_rank(n);
    {
        const double log_n = std::log2(static_cast<double>(n) + 1.0);
        for (uint32_t k = 1; k < range_count; ++k) {
            const double from_top = std::exp2(log_n * (1.0 - static_cast<double>(k) / range_count));
            range_start[k] = std::max(range_start[k - 1], n - std::min<uint32_t>(n, static_cast<uint32_t>(from_top)));
        }
        range_start[range_count] = n;
        for (uint32_t k = 0; k < range_count; ++k)
            for (uint32_t x = range_start[k]; x < range_start[k + 1]; ++x) range_of_rank[x] = k;
    }
    const auto range_of = [&range_of_rank](uint32_t x) { return range_of_rank[x]; };
    const auto range_begin = [&range_start](uint32_t k) { return range_start[k]; };
    static const MinPlus min_plus = pick_min_plus();
    ParallelErrors errors;

    // A batch's labels are numbered in u32: at most n per origin.
    const std::size_t batch = std::max<std::size_t>(
        1, std::min({kOriginsPerBatch, rows / (4 * static_cast<std::size_t>(threads)),
                     (std::size_t{INVALID_NODE} - 1) / std::max<std::size_t>(n, 1)}));
    const std::size_t batch_count = (rows + batch - 1) / batch;

    // spaces[thread][range]: the backward labels a thread found in a round, by
    // range of ranks. Per rank: where its bucket starts in its range's entries,
    // how long it is, and its dense row (INVALID_NODE when sparse).
    std::vector<std::vector<std::vector<SpaceEntry>>> spaces(
        static_cast<std::size_t>(threads), std::vector<std::vector<SpaceEntry>>(range_count));
    std::vector<RangeBuckets> ranges(range_count);
    std::vector<uint32_t> bucket_begin(n, 0);
    std::vector<uint32_t> bucket_size(n, 0);
    std::vector<uint32_t> dense_slot(n, INVALID_NODE);
    std::size_t first = 0;  // first destination of the round
    std::atomic<std::size_t> next_destination{0};
    std::atomic<std::size_t> stored_entries{0};
    std::atomic<std::size_t> next_batch{0};
    bool finished = false;

#pragma omp parallel num_threads(threads)
    {
        auto& own_spaces = spaces[static_cast<std::size_t>(thread_index())];
        UpwardSearch search;
        std::vector<uint32_t> head;   // rank -> first entry of its list, INVALID_NODE if none
        std::vector<uint32_t> nodes;  // ranks with a list in this batch
        std::vector<BatchEntry> labels;
        std::vector<std::vector<DenseTerm>> dense_terms(batch);  // per row of the batch
        for (;;) {
            // Backward searches until the round's labels reach the budget (at
            // least one destination per round).
            for (;;) {
                if (stored_entries.load(std::memory_order_relaxed) >= bucket_entries_per_round &&
                    next_destination.load(std::memory_order_relaxed) > first)
                    break;
                const std::size_t j = next_destination.fetch_add(1, std::memory_order_relaxed);
                if (j >= cols) break;
                errors.run([&] {
                    const auto column = static_cast<uint32_t>(j - first);
                    std::size_t found = 0;
                    search.run(ranked.down_offsets, ranked.down_arcs, n, rank[destinations[j]],
                               [&](uint32_t x, double d) {
                                   own_spaces[range_of(x)].push_back(SpaceEntry{column, x, d});
                                   ++found;
                               });
                    stored_entries.fetch_add(found, std::memory_order_relaxed);
                });
            }
#pragma omp barrier
            const std::size_t count = std::min(next_destination.load(), cols) - first;
            // Buckets, one range of ranks per task.
#pragma omp for schedule(dynamic, 1)
            for (int64_t k = 0; k < static_cast<int64_t>(range_count); ++k) {
                errors.run([&] {
                    const auto range = static_cast<uint32_t>(k);
                    const uint32_t lo = range_begin(range);
                    const uint32_t hi = range_begin(range + 1);
                    for (uint32_t x = lo; x < hi; ++x) bucket_size[x] = 0;
                    for (const auto& parts : spaces)
                        for (const SpaceEntry& e : parts[range]) ++bucket_size[e.node];
                    uint32_t entries = 0;
                    uint32_t dense_rows = 0;
                    for (uint32_t x = lo; x < hi; ++x) {
                        bucket_begin[x] = entries;
                        if (8 * std::size_t{bucket_size[x]} >= count) {
                            dense_slot[x] = dense_rows++;
                        } else {
                            dense_slot[x] = INVALID_NODE;
                            entries += bucket_size[x];
                        }
                    }
                    RangeBuckets& out = ranges[range];
                    out.entries.resize(entries);
                    out.dense.assign(std::size_t{dense_rows} * count, INF);
                    for (auto& parts : spaces) {
                        for (const SpaceEntry& e : parts[range]) {
                            if (dense_slot[e.node] != INVALID_NODE)
                                out.dense[std::size_t{dense_slot[e.node]} * count + e.column] = e.distance;
                            else
                                out.entries[bucket_begin[e.node]++] = BucketEntry{e.column, e.distance};
                        }
                        parts[range].clear();
                    }
                    for (uint32_t x = lo; x < hi; ++x)  // back to the starts
                        if (dense_slot[x] == INVALID_NODE) bucket_begin[x] -= bucket_size[x];
                });
            }
            // Forward searches, a batch of origins at a time.
            for (;;) {
                const std::size_t b = next_batch.fetch_add(1, std::memory_order_relaxed);
                if (b >= batch_count) break;
                errors.run([&] {
                    if (head.empty()) head.assign(n, INVALID_NODE);
                    const std::size_t begin = b * batch;
                    const std::size_t end = std::min(rows, begin + batch);
                    nodes.clear();
                    labels.clear();
                    for (std::size_t i = begin; i < end; ++i) {
                        const auto row = static_cast<uint32_t>(i - begin);
                        search.run(ranked.up_offsets, ranked.up_arcs, n, rank[origins[i]], [&](uint32_t x, double d) {
                            if (head[x] == INVALID_NODE) nodes.push_back(x);
                            labels.push_back(BatchEntry{row, head[x], d});
                            head[x] = static_cast<uint32_t>(labels.size() - 1);
                        });
                    }
                    double* block = result + begin * cols + first;
                    for (const uint32_t x : nodes) {
                        const RangeBuckets& range = ranges[range_of(x)];
                        if (dense_slot[x] != INVALID_NODE) {
                            const double* row_labels = range.dense.data() + std::size_t{dense_slot[x]} * count;
                            for (uint32_t e = head[x]; e != INVALID_NODE; e = labels[e].next)
                                dense_terms[labels[e].row].push_back(DenseTerm{row_labels, labels[e].distance});
                        } else {
                            const BucketEntry* bucket = range.entries.data() + bucket_begin[x];
                            const BucketEntry* bucket_end = bucket + bucket_size[x];
                            for (uint32_t e = head[x]; e != INVALID_NODE; e = labels[e].next) {
                                double* row = block + static_cast<std::size_t>(labels[e].row) * cols;
                                const double d = labels[e].distance;
                                for (const BucketEntry* p = bucket; p != bucket_end; ++p) {
                                    const double sum = p->distance + d;
                                    if (sum < row[p->column]) row[p->column] = sum;
                                }
                            }
                        }
                        head[x] = INVALID_NODE;
                    }
                    for (std::size_t r = 0; r < end - begin; ++r) {
                        min_plus(block + r * cols, dense_terms[r].data(), dense_terms[r].size(), count);
                        dense_terms[r].clear();
                    }
                });
            }
#pragma omp barrier
#pragma omp single
            {
                first += count;
                finished = first >= cols || errors.failed();
                stored_entries.store(0, std::memory_order_relaxed);
                next_batch.store(0, std::memory_order_relaxed);
            }
            if (finished) break;
        }
    }
    errors.rethrow();
}

}  // namespace nubrix
