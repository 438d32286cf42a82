/*
 * Runs one shortest-path search per source and folds each result into per-source sums, in blocks
 * of sources shared out over threads. Each thread owns a Searcher, which hides whether weights or
 * hops drive the search and hands back a Settled view of its own buffers. Sums that cross sources
 * depend on order, so a block's results are copied into slots and replayed serially before the
 * next block starts. The local efficiency terms need no replay: each node's small searches write
 * only that node's own term.
 */
#include "analysis/network_measures/nx_distance_sweep.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/level_bfs.h"
#include "core/parallel.h"
#include "core/push_order_dijkstra.h"
#include "core/python_sum.h"

namespace nubrix {

namespace {

// Searches per block: enough to keep every thread busy, few enough that a
// block's results (O(n) each) stay small.
constexpr std::size_t kBlockPerThread = 8;

// One source's settled nodes as (node, distance, mark) in settle order.
struct Settled {
    // The pointers are parallel arrays indexed by settle position, not by node number. They are
    // borrowed from the Searcher that filled them, and its next run overwrites them.
    const uint32_t* node;
    const double* distance;
    const uint8_t* mark;  // per node, its distance's mark (core/python_sum.h); nullptr: all ints
    std::size_t count;
};

// Holds the search state of one thread, so that its buffers are reused from source to source. It
// keeps references to the graph and config, which must outlive it, and one instance must not run
// on two threads at once.
class Searcher {
public:
    Searcher(const ArrayGraph& graph, const DistanceSweepConfig& config)
        : graph_(graph), config_(config) {
        if (config.weighted) {
            dijkstra_ = std::make_unique<PushOrderDijkstra>(graph.node_count());
            search_config_.float_edges = config.float_edges;
        } else {
            bfs_ = std::make_unique<LevelBfs>(graph.node_count());
        }
    }

    void run(uint32_t source, Settled& out) {
        if (dijkstra_) {
            dijkstra_->run(graph_, Span<uint32_t>{&source, 1}, search_config_, weighted_);
            // Without float_edges every weight is an int, so the view carries no marks and readers
            // take a null pointer as mark 0.
            out = {weighted_.settled.data(), weighted_.distance.data(),
                   config_.float_edges.size() ? weighted_.float_distance.data() : nullptr, weighted_.settled.size()};
            return;
        }
        bfs_->run(graph_, Span<uint32_t>{&source, 1}, INF, levels_);
        hops_.assign(levels_.level.begin(), levels_.level.end());
        out = {levels_.visited.data(), hops_.data(), nullptr, levels_.visited.size()};
    }

private:
    const ArrayGraph& graph_;
    const DistanceSweepConfig& config_;
    std::unique_ptr<PushOrderDijkstra> dijkstra_;
    std::unique_ptr<LevelBfs> bfs_;
    PushOrderSearchConfig search_config_;
    PushOrderSearch weighted_;
    LevelSearch levels_;
    std::vector<double> hops_;
};

void check_sources(const ArrayGraph& graph, const std::vector<uint32_t>& sources, const char* operation) {
    for (const uint32_t s : sources)
        if (s >= graph.node_count())
            throw std::out_of_range(std::string(operation) + ": source " + std::to_string(s) +
                                    " must be < node count " + std::to_string(graph.node_count()));
}

}  // namespace

DistanceSweep nx_distance_sweep(const ArrayGraph& graph, const std::vector<uint32_t>& sources,
                                const DistanceSweepConfig& config, const char* operation) {
    check_sources(graph, sources, operation);
    if (config.weighted && !config.float_edges.empty() && config.float_edges.size() != graph.edge_count())
        throw std::invalid_argument(std::string(operation) + ": float_edges must be empty or have one entry per edge (" +
                                    std::to_string(graph.edge_count()) + "), got " +
                                    std::to_string(config.float_edges.size()));
    const std::size_t count = sources.size();
    const uint32_t n = graph.node_count();
    DistanceSweep out;
    out.reached.assign(count, 0);
    out.total.assign(count, 0.0);
    out.total_mark.assign(count, 0);
    out.farthest.assign(count, 0.0);
    out.farthest_mark.assign(count, 0);
    if (config.harmonic) {
        out.harmonic.assign(n, 0.0);
        out.harmonic_mark.assign(n, 0);
    }
    const uint64_t work_per_source = uint64_t{n} + graph.edge_count();
    // Every search covers what the source reaches: at most n + m units each
    // (core/parallel.h).
    const int threads = threads_for_work(count, static_cast<double>(count * work_per_source), kSearchWorkFork);
    const bool fork = threads > 1;
    // With 4 threads a block is 32 searches; the lower bound of 1 keeps the block loop advancing.
    const std::size_t block = std::max<std::size_t>(1, kBlockPerThread * static_cast<std::size_t>(threads));
    const bool replay = config.harmonic || config.chained;
    // Filled by the threads themselves and kept from block to block, so each search state is
    // allocated once per thread.
    std::vector<std::unique_ptr<Searcher>> searchers(static_cast<std::size_t>(threads));
    // Per slot of a block: its own copy of the settled arrays, read by the replay.
    std::vector<std::vector<uint32_t>> kept_nodes(replay ? block : 0);
    std::vector<std::vector<double>> kept_distance(replay ? block : 0);
    std::vector<std::vector<uint8_t>> kept_mark(replay ? block : 0);
    PythonSum chained;
    ParallelErrors errors;
    for (std::size_t first = 0; first < count; first += block) {
        const std::size_t last = std::min(count, first + block);
        const int64_t span = static_cast<int64_t>(last - first);
#pragma omp parallel num_threads(threads) if (fork)
        {
            const std::size_t t = static_cast<std::size_t>(fork ? thread_index() : 0);
            // An exception must not leave an OpenMP region, so throwing work goes through
            // errors.run and surfaces at errors.rethrow() once the threads have joined.
            errors.run([&] {
                if (!searchers[t]) searchers[t] = std::make_unique<Searcher>(graph, config);
            });
#pragma omp for schedule(dynamic, 1)
            for (int64_t i = 0; i < span; ++i) {
                errors.run([&] {
                    const std::size_t k = first + static_cast<std::size_t>(i);
                    Settled s{};
                    searchers[t]->run(sources[k], s);
                    PythonSum total;
                    double far = 0.0;
                    uint8_t far_mark = 0;
                    for (std::size_t p = 0; p < s.count; ++p) {
                        const double d = s.distance[p];
                        const uint8_t mark = s.mark != nullptr ? s.mark[p] : uint8_t{0};
                        total.add(d, mark, config.compensated);
                        // The strict comparison keeps the first of equal maxima and its mark:
                        // distances 0, 2 (int), 2.0 (float) give 2 with mark 0.
                        if (p == 0 || d > far) {
                            far = d;
                            far_mark = mark;
                        }
                    }
                    out.reached[k] = static_cast<uint32_t>(s.count);
                    out.total[k] = total.result(config.compensated);
                    out.total_mark[k] = total.mark;
                    out.farthest[k] = far;
                    out.farthest_mark[k] = far_mark;
                    if (replay) {
                        const std::size_t slot = static_cast<std::size_t>(i);
                        // s points into the Searcher, which this thread may reuse for another
                        // source before the replay, so the slot needs its own copy.
                        kept_nodes[slot].assign(s.node, s.node + s.count);
                        kept_distance[slot].assign(s.distance, s.distance + s.count);
                        if (s.mark != nullptr) kept_mark[slot].assign(s.mark, s.mark + s.count);
                        else kept_mark[slot].clear();
                    }
                });
            }
        }
        // Must come before the replay, so that a block with a failed search adds nothing to the
        // shared sums.
        errors.rethrow();
        if (!replay) continue;
        // Slots follow source order whichever thread filled them. The bound is span, not block:
        // with 70 sources in blocks of 32 the last block uses slots 0 to 5, and the others still
        // hold sources of the block before.
        for (std::size_t slot = 0; slot < static_cast<std::size_t>(span); ++slot) {
            const std::vector<uint32_t>& nodes = kept_nodes[slot];
            const std::vector<double>& distance = kept_distance[slot];
            if (config.chained) {
                const std::vector<uint8_t>& marks = kept_mark[slot];
                double inverse = out.chained_inverse;
                for (std::size_t p = 0; p < distance.size(); ++p) {
                    const double d = distance[p];
                    chained.add(d, marks.empty() ? uint8_t{0} : marks[p], config.compensated);
                    // Skips the source itself and other nodes at distance zero, which would divide
                    // by zero; the same terms drop out of the harmonic sums below.
                    if (d > 0.0) inverse += 1.0 / d;
                }
                out.chained_inverse = inverse;
            }
            if (config.harmonic) {
                const std::vector<uint8_t>& marks = kept_mark[slot];
                for (std::size_t p = 0; p < nodes.size(); ++p) {
                    const double d = distance[p];
                    if (d == 0.0) continue;
                    // 1 / d is a float, NumPy's float64 where d is a NumPy scalar.
                    out.harmonic[nodes[p]] += 1.0 / d;
                    // Bit 1 of the distance's mark carries over into the sum's mark and sticks
                    // once set: a distance marked 3 turns a node's mark 0 into 3, one marked 0 or
                    // 1 turns it into 1.
                    const uint8_t numpy = marks.empty() ? uint8_t{0} : static_cast<uint8_t>(marks[p] & 2);
                    out.harmonic_mark[nodes[p]] = static_cast<uint8_t>(out.harmonic_mark[nodes[p]] | 1 | numpy);
                }
            }
        }
    }
    out.chained_total = chained.result(config.compensated);
    out.chained_mark = chained.mark;
    return out;
}

// For a node with k neighbours, runs one breadth-first search from each neighbour, stepping only
// onto other neighbours, adds 1/depth per node found and divides by the k(k-1) ordered pairs.
// Three neighbours joined as a path a-b-c give 1.5 + 2 + 1.5 = 5, and 5/6 as the term. Pairs with
// no path add nothing.
std::vector<double> nx_local_efficiency_terms(const ArrayGraph& graph, const std::vector<uint64_t>& offsets,
                                              const std::vector<uint32_t>& neighbours, const char* operation) {
    const uint32_t n = graph.node_count();
    if (offsets.size() != std::size_t{n} + 1 || offsets.front() != 0 || offsets.back() != neighbours.size())
        throw std::invalid_argument(std::string(operation) + ": offsets must have one entry per node plus one, from 0 "
                                                             "to the number of neighbours");
    // Together with the two end values this keeps every slice inside neighbours.
    for (std::size_t v = 0; v < n; ++v)
        if (offsets[v] > offsets[v + 1])
            throw std::invalid_argument(std::string(operation) + ": offsets must not decrease");
    for (const uint32_t u : neighbours)
        if (u >= n)
            throw std::out_of_range(std::string(operation) + ": neighbour " + std::to_string(u) +
                                    " must be < node count " + std::to_string(n));
    std::vector<double> terms(n, 0.0);
    const uint64_t work = neighbours.size() * uint64_t{16};
    const int threads = threads_for_work(n, static_cast<double>(work), kSearchWorkFork);
    ParallelErrors errors;
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        // Per node of the graph: its place in the current subgraph + 1 (0: outside),
        // and the BFS marks; both reset by the nodes of each subgraph alone.
        std::vector<uint32_t> place(n, 0);
        std::vector<uint32_t> seen;
        std::vector<uint32_t> level_nodes, next_nodes;
#pragma omp for schedule(dynamic, 16)
        for (int64_t vi = 0; vi < static_cast<int64_t>(n); ++vi) {
            errors.run([&] {
                const std::size_t v = static_cast<std::size_t>(vi);
                const uint32_t* members = neighbours.data() + offsets[v];
                const std::size_t k = static_cast<std::size_t>(offsets[v + 1] - offsets[v]);
                // Leaves the term at 0 and avoids dividing by k(k-1) = 0; the return ends only
                // this node's lambda.
                if (k < 2) return;
                for (std::size_t i = 0; i < k; ++i) place[members[i]] = static_cast<uint32_t>(i + 1);
                seen.assign(k, 0);
                uint32_t stamp = 0;
                double efficiency = 0.0;
                for (std::size_t i = 0; i < k; ++i) {
                    // A fresh stamp makes all marks of the previous start stale at once, so seen
                    // needs no clearing between the k searches.
                    ++stamp;
                    seen[i] = stamp;
                    level_nodes.assign(1, members[i]);
                    uint32_t depth = 0;
                    while (!level_nodes.empty()) {
                        ++depth;
                        next_nodes.clear();
                        for (const uint32_t u : level_nodes) {
                            for (const uint32_t w : graph.outgoing_targets(u)) {
                                const uint32_t at = place[w];
                                // A place of 0 means w is outside the neighbour list; the stamp
                                // stops a second visit, including one through a parallel edge.
                                if (at == 0 || seen[at - 1] == stamp) continue;
                                seen[at - 1] = stamp;
                                next_nodes.push_back(w);
                            }
                        }
                        const double inverse = 1.0 / static_cast<double>(depth);
                        // Added one at a time because repeated addition can round differently from
                        // one product with the node count.
                        for (std::size_t c = 0; c < next_nodes.size(); ++c) efficiency += inverse;
                        level_nodes.swap(next_nodes);
                    }
                }
                terms[v] = efficiency / (static_cast<double>(k) * static_cast<double>(k - 1));
                // Undoes just the k entries set above, which is cheaper than clearing all n. place
                // must be all zero before this thread's next node.
                for (std::size_t i = 0; i < k; ++i) place[members[i]] = 0;
            });
        }
    }
    errors.rethrow();
    return terms;
}

}  // namespace nubrix
