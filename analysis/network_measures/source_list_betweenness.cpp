/*
 * Sums betweenness dependencies over a list of sources, by node or by edge slot. For each source
 * an Accumulator searches forward, recording path counts, predecessor lists and the settle order,
 * then walks that order backwards to share out the dependencies, and finally resets just the nodes
 * it touched. Small jobs use one Accumulator straight through; larger ones split the sources into
 * blocks whose partial sums are added in block order.
 */
#include "analysis/network_measures/source_list_betweenness.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/length_check.h"
#include "core/node_check.h"
#include "core/parallel.h"
#include "core/push_order_heap.h"

namespace nubrix {

namespace {

constexpr const char* kOperation = "source_list_betweenness";
// Blocks of the parallel sums: one per source up to kMaxBlocks, then consecutive
// runs of sources. Adding a block costs one pass over the n (or slot) sums, less
// than one search from one source, so blocks of one source are cheap and keep
// every thread busy when few sources are asked for (a sample of 16 on a city).
constexpr std::size_t kMaxBlocks = 64;

// The search and accumulation state of one thread, reused source after source.
class Accumulator {
public:
    Accumulator(const ArrayGraph& graph, const SourceListBetweennessConfig& config)
        : graph_(graph),
          config_(config),
          n_(graph.node_count()),
          sigma_(n_, 0.0),
          delta_(n_, 0.0),
          seen_(n_, 0.0),
          state_(n_, kUnseen),
          level_(n_, 0),
          head_(n_, kNone) {}

    // Adds the dependencies of one source to `scores` (node or edge slots).
    void add_source(uint32_t s, std::vector<double>& scores) {
        if (config_.weighted)
            search_weighted(s);
        else
            search_hops(s);
        accumulate(s, scores);
        // Costs only what this source reached rather than n. seen_ and level_ may keep old values,
        // because they are read for a node only after the current search has set them.
        for (uint32_t v : touched_) {
            state_[v] = kUnseen;
            head_[v] = kNone;
            sigma_[v] = 0.0;
            delta_[v] = 0.0;
        }
        touched_.clear();
        order_.clear();
        links_.clear();
    }

private:
    static constexpr uint8_t kUnseen = 0, kSeen = 1, kSettled = 2;
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    // All lists share the links_ vector and chain by index, kNone ending a list, so one clear()
    // drops them all before the next source.
    struct Link {  // one entry of a node's predecessor list: P[w] in networkx
        uint32_t predecessor;
        uint32_t edge;
        uint32_t next;
    };

    // Must run before state_[v] changes; otherwise the node is missing from touched_ and its state
    // leaks into the next source.
    void touch(uint32_t v) {
        if (state_[v] == kUnseen) touched_.push_back(v);
    }
    // Starts w's list afresh with one link; the old links stay in links_, unreachable, until the
    // source is done.
    void reset_predecessors(uint32_t w, uint32_t v, uint32_t e) {
        links_.push_back(Link{v, e, kNone});
        head_[w] = static_cast<uint32_t>(links_.size() - 1);
    }
    void add_predecessor(uint32_t w, uint32_t v, uint32_t e) {
        links_.push_back(Link{v, e, head_[w]});
        head_[w] = static_cast<uint32_t>(links_.size() - 1);
    }

    // _single_source_dijkstra_path_basic, line by line.
    void search_weighted(uint32_t s) {
        const uint32_t* offsets = graph_.offsets().data();
        const uint32_t* targets = graph_.targets().data();
        const double* weights = graph_.weights().data();
        touch(s);
        sigma_[s] = 1.0;
        seen_[s] = 0.0;
        state_[s] = kSeen;
        heap_.clear();
        // The source is its own predecessor, so its first pop raises sigma_[s] from 1 to 2. With
        // positive weights this doubles every path count, and accumulate uses only ratios of
        // counts, so the factor cancels.
        heap_.push(0.0, {s, s});
        while (!heap_.empty()) {
            const auto top = heap_.pop();
            const uint32_t pred = top.payload.first, v = top.payload.second;
            // A node is pushed again whenever a shorter path turns up, and its outdated entries
            // are skipped here.
            if (state_[v] == kSettled) continue;
            // The predecessor that pushed v is counted only now, while ties were added during
            // relaxation. If s reaches t through a and b, all weights 1, and a settles first, t
            // starts at 0, gains 2 from b's tie and 2 from a here: 4, twice the true 2.
            sigma_[v] += sigma_[pred];
            order_.push_back(v);
            state_[v] = kSettled;
            const double dist = top.distance();
            for (uint32_t e = offsets[v]; e < offsets[v + 1]; ++e) {
                const uint32_t w = targets[e];
                const double vw_dist = dist + weights[e];
                if (state_[w] != kSettled && (state_[w] == kUnseen || vw_dist < seen_[w])) {
                    touch(w);
                    state_[w] = kSeen;
                    seen_[w] = vw_dist;
                    heap_.push(vw_dist, {v, w});
                    sigma_[w] = 0.0;
                    reset_predecessors(w, v, e);
                } else if (vw_dist == seen_[w]) {
                    // Ties need exactly equal doubles: 0.1 + 0.2 does not tie with 0.3.
                    sigma_[w] += sigma_[v];
                    add_predecessor(w, v, e);
                }
            }
        }
    }

    // _single_source_shortest_path_basic, line by line.
    void search_hops(uint32_t s) {
        const uint32_t* offsets = graph_.offsets().data();
        const uint32_t* targets = graph_.targets().data();
        touch(s);
        sigma_[s] = 1.0;
        level_[s] = 0;
        state_[s] = kSettled;
        order_.push_back(s);
        // order_ is both the queue and the settle order; it grows inside the loop, so it is walked
        // by index, as push_back may invalidate iterators.
        for (std::size_t next = 0; next < order_.size(); ++next) {
            const uint32_t v = order_[next];
            const uint32_t dv = level_[v];
            const double sigma_v = sigma_[v];
            for (uint32_t e = offsets[v]; e < offsets[v + 1]; ++e) {
                const uint32_t w = targets[e];
                if (state_[w] == kUnseen) {
                    touch(w);
                    state_[w] = kSettled;
                    order_.push_back(w);
                    level_[w] = dv + 1;
                }
                // Not an else: a node found just above also takes its first predecessor here.
                // Parallel edges each count as a path of their own.
                if (level_[w] == dv + 1) {
                    sigma_[w] += sigma_v;
                    add_predecessor(w, v, e);
                }
            }
        }
    }

    // _accumulate_basic, _accumulate_endpoints or _accumulate_edges.
    void accumulate(uint32_t s, std::vector<double>& scores) {
        const bool edges = config_.edge_scores;
        const bool endpoints = !edges && config_.endpoints;
        // order_ holds s itself, so the subtraction cannot wrap; with 5 nodes reached, s included,
        // the source gains 4.
        if (endpoints) scores[s] += static_cast<double>(order_.size() - 1);
        // With positive weights or hops, the reverse order completes delta_[w] before it is passed
        // to the predecessors. A last node with path count 2, reached through two nodes of count
        // 1, gives each of them 0.5.
        for (std::size_t i = order_.size(); i-- > 0;) {
            const uint32_t w = order_[i];
            const double coeff = (1.0 + delta_[w]) / sigma_[w];
            for (uint32_t l = head_[w]; l != kNone; l = links_[l].next) {
                const uint32_t v = links_[l].predecessor;
                const double c = sigma_[v] * coeff;
                if (edges) scores[config_.edge_slot[links_[l].edge]] += c;
                delta_[v] += c;
            }
            if (!edges && w != s) scores[w] += endpoints ? delta_[w] + 1.0 : delta_[w];
        }
    }

    const ArrayGraph& graph_;
    const SourceListBetweennessConfig& config_;
    const uint32_t n_;
    std::vector<double> sigma_, delta_, seen_;
    std::vector<uint8_t> state_;
    std::vector<uint32_t> level_, head_, order_, touched_;
    std::vector<Link> links_;
    PushOrderHeap<std::pair<uint32_t, uint32_t>> heap_;  // (predecessor, node)
};

}  // namespace

SourceListBetweennessResult source_list_betweenness(const ArrayGraph& graph, const std::vector<uint32_t>& sources,
                                                    const SourceListBetweennessConfig& config) {
    const uint32_t n = graph.node_count();
    for (uint32_t s : sources) require_node(kOperation, "source", s, n);
    if (config.edge_scores) {
        require_length(kOperation, "edge_slot", config.edge_slot.size(), graph.edge_count(), "edge", false);
        for (std::size_t e = 0; e < config.edge_slot.size(); ++e)
            if (config.edge_slot[e] >= config.slot_count)
                throw std::invalid_argument(std::string(kOperation) + ": edge_slot[" + std::to_string(e) +
                                            "] = " + std::to_string(config.edge_slot[e]) + " must be < slot_count " +
                                            std::to_string(config.slot_count));
    }
    SourceListBetweennessResult result;
    std::vector<double>& scores = config.edge_scores ? result.edge_scores : result.node_scores;
    const std::size_t width = config.edge_scores ? config.slot_count : n;
    scores.assign(width, 0.0);
    const std::size_t count = sources.size();
    if (count == 0) return result;

    const uint64_t work = static_cast<uint64_t>(count) * (static_cast<uint64_t>(n) + graph.edge_count());
    // The choice rests on the size of the input, not on the thread count, since the two paths
    // group their additions differently and could differ in the last bits.
    if (work <= kSequentialBetweennessWork) {
        Accumulator acc(graph, config);
        for (uint32_t s : sources) {
            poll_interrupt();
            acc.add_source(s, scores);
        }
        return result;
    }

    // Consecutive blocks of sources, their number a function of the count alone;
    // each is summed from zero in list order, then added into the scores in block
    // order (the ordered section), so no bit depends on threads or timing.
    const std::size_t blocks = std::min(kMaxBlocks, count);
    const bool fork = !in_parallel_region();
    ParallelErrors errors;
#pragma omp parallel num_threads(fork ? max_threads() : 1) if (fork)
    {
        std::unique_ptr<Accumulator> acc;
        std::vector<double> partial;
        errors.run([&] {
            acc = std::make_unique<Accumulator>(graph, config);
            partial.assign(width, 0.0);
        });
#pragma omp for ordered schedule(dynamic, 1)
        for (int64_t b = 0; b < static_cast<int64_t>(blocks); ++b) {
            // 100 sources in 64 blocks give ranges 0 to 1, 1 to 3 and so on, end excluded: one or
            // two sources each, with no gap and the last ending at count.
            const std::size_t begin = count * static_cast<std::size_t>(b) / blocks;
            const std::size_t end = count * (static_cast<std::size_t>(b) + 1) / blocks;
            errors.run([&] {
                for (std::size_t i = begin; i < end; ++i) {
                    errors.checkpoint();
                    acc->add_source(sources[i], partial);
                }
            });
#pragma omp ordered
            {
                errors.run([&] {
                    for (std::size_t k = 0; k < width; ++k) scores[k] += partial[k];
                });
                // partial serves this thread's next block too, and anything left in it would be
                // counted twice.
                if (!partial.empty()) std::fill(partial.begin(), partial.end(), 0.0);
            }
        }
    }
    errors.rethrow();
    return result;
}

}  // namespace nubrix
