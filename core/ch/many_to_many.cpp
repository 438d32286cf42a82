#include "core/ch/many_to_many.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/ch/search_workspace.h"
#include "core/four_ary_heap.h"
#include "core/node_check.h"
#include "core/parallel.h"

namespace nubrix {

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
