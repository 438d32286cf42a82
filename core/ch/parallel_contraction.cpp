#include "core/ch/parallel_contraction.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "core/ch/contraction_assembly.h"
#include "core/ch/contraction_state.h"
#include "core/ch/witness_search.h"
#include "core/generation_stamp.h"
#include "core/interrupt.h"

namespace nubrix {

namespace {

// Runs body(slot, workspace) for slots 0..len-1 and returns when all are done.
// With more than one thread and more slots than threads, worker threads take the
// slots in small chunks from a shared counter, each with its own workspace (the
// cost of a slot varies a lot with the degree of its node, so fixed slices would
// leave most workers idle at the end of a phase); otherwise the calling thread
// runs every slot with its own workspace. Each slot writes only its own result,
// so which thread runs it changes nothing. Nothing escapes a worker: its first
// exception is kept and, after every started worker has been joined, the
// exception of the lowest-numbered failing worker is raised (a worker that cannot
// be started raises std::system_error the same way).
template <typename Body>
void run_slots(std::size_t len, uint32_t threads, std::vector<WitnessWorkspace>& worker_ws,
               WitnessWorkspace& own_ws, const Body& body) {
    if (threads <= 1 || len <= threads) {
        for (std::size_t p = 0; p < len; ++p) body(p, own_ws);
        return;
    }
    const std::size_t chunk = std::max<std::size_t>(1, len / (static_cast<std::size_t>(threads) * 16));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::vector<std::exception_ptr> errors(threads);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    std::exception_ptr start_error;
    try {
        for (uint32_t i = 0; i < threads; ++i) {
            workers.emplace_back([&, i]() noexcept {
                try {
                    while (!stop.load(std::memory_order_relaxed)) {
                        const std::size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
                        if (begin >= len) break;
                        const std::size_t end = std::min(begin + chunk, len);
                        for (std::size_t p = begin; p < end; ++p) body(p, worker_ws[i]);
                    }
                } catch (...) {
                    errors[i] = std::current_exception();
                    stop.store(true, std::memory_order_relaxed);
                }
            });
        }
    } catch (...) {
        start_error = std::current_exception();
        stop.store(true, std::memory_order_relaxed);
    }
    for (std::thread& t : workers) t.join();
    if (start_error) std::rethrow_exception(start_error);
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

// The shortcuts through v that the in-arc `in_arc` of v needs, computed from the
// current state, which is only read. The other batch nodes are marked
// (contracted == 2), so the witness searches avoid them; v's own neighbours are
// never batch nodes. The shortcuts of v are those of its live in-arcs in list
// order; each in-arc is one task of the computing phase, so that a batch of a few
// high-degree nodes still spreads over every worker. A dense v (decided on the
// state before the iteration) uses reach_witness_search.
std::vector<OverlayEdge> shortcuts_through(const ContractionState& state, WitnessWorkspace& ws, uint32_t v,
                                           bool dense, const WorkingArc& in_arc, const CHBuildConfig& config) {
    std::vector<OverlayEdge> found;
    const uint32_t u = in_arc.neighbor;
    pairs_through(state, v, in_arc, ws.targets);
    if (dense) reach_witness_search(state, ws, u, ws.targets, v, config.contraction_settle_limit, true, ws.found);
    else witness_search_many(state, ws, u, ws.targets, v, config.contraction_settle_limit, ws.found);
    for (std::size_t k = 0; k < ws.found.size(); ++k)
        if (ws.found[k] == 0) found.push_back(OverlayEdge{u, ws.targets[k].node, ws.targets[k].max_distance, v});
    return found;
}

// Picks the batch: live nodes by ascending priority (ties by ascending id, so the
// batch is fully determined by the state), skipping every node adjacent to one
// already taken, until `batch_size` nodes are taken. Only as much of the order is
// sorted as the walk needs.
class BatchSelector {
public:
    explicit BatchSelector(uint32_t n) : mark_(n, 0) {
        live_.reserve(n);
        for (uint32_t i = 0; i < n; ++i) live_.push_back(i);
    }

    std::vector<uint32_t> select(const ContractionState& state, const std::vector<double>& priority,
                                 uint32_t batch_size) {
        advance_generation(stamp_, [this] { std::fill(mark_.begin(), mark_.end(), 0); });
        std::vector<uint32_t> batch;
        candidates_ = live_;
        const auto before = [&priority](uint32_t a, uint32_t b) {
            return priority[a] < priority[b] || (priority[a] == priority[b] && a < b);
        };
        const std::size_t chunk = std::max<std::size_t>(std::size_t{4} * batch_size, 1024);
        std::size_t done = 0;
        while (batch.size() < batch_size && done < candidates_.size()) {
            const std::size_t end = std::min(candidates_.size(), done + chunk);
            auto first = candidates_.begin() + static_cast<std::ptrdiff_t>(done);
            auto last = candidates_.begin() + static_cast<std::ptrdiff_t>(end);
            if (last != candidates_.end()) std::nth_element(first, last, candidates_.end(), before);
            std::sort(first, last, before);
            for (std::size_t p = done; p < end && batch.size() < batch_size; ++p) {
                const uint32_t v = candidates_[p];
                if (mark_[v] == stamp_) continue;
                batch.push_back(v);
                for (const WorkingArc& a : state.out_arcs[v])
                    if (state.contracted[a.neighbor] == 0) mark_[a.neighbor] = stamp_;
                for (const WorkingArc& a : state.in_arcs[v])
                    if (state.contracted[a.neighbor] == 0) mark_[a.neighbor] = stamp_;
            }
            done = end;
        }
        return batch;
    }

    // Drops the nodes contracted since the last call.
    void drop_contracted(const ContractionState& state) {
        live_.erase(std::remove_if(live_.begin(), live_.end(),
                                   [&state](uint32_t v) { return state.contracted[v] != 0; }),
                    live_.end());
    }

private:
    std::vector<uint32_t> live_;  // ascending ids
    std::vector<uint32_t> candidates_;
    std::vector<uint32_t> mark_;
    uint32_t stamp_ = 0;
};

// Inserts the shortcuts of a batch (the task results, in task order) as
// insert_shortcut would one after another, with the lists spread over the
// workers: first every source's out-list takes its shortcuts in order
// (place_shortcut) and notes what each did, then every target's in-list repeats
// that in the same order (mirror_shortcut); both passes together do what the
// one-by-one insertion does.
class ShortcutApplier {
public:
    explicit ShortcutApplier(uint32_t n) : group_of_(n, INVALID_NODE) {}

    void apply(ContractionState& state, const std::vector<std::vector<OverlayEdge>>& results, uint32_t threads,
               std::vector<WitnessWorkspace>& worker_ws, WitnessWorkspace& own_ws) {
        records_.clear();
        for (const auto& list : results) records_.insert(records_.end(), list.begin(), list.end());
        effect_.assign(records_.size(), ShortcutEffect::kNothing);

        group(true);
        run_slots(group_nodes_.size(), threads, worker_ws, own_ws, [&](std::size_t g, WitnessWorkspace&) {
            auto& out = state.out_arcs[group_nodes_[g]];
            for (uint32_t i = group_start_[g]; i < group_start_[g + 1]; ++i) {
                const OverlayEdge& s = records_[members_[i]];
                effect_[members_[i]] = place_shortcut(out, s.target, s.weight, s.middle);
            }
        });
        group(false);
        run_slots(group_nodes_.size(), threads, worker_ws, own_ws, [&](std::size_t g, WitnessWorkspace&) {
            auto& in = state.in_arcs[group_nodes_[g]];
            for (uint32_t i = group_start_[g]; i < group_start_[g + 1]; ++i) {
                const OverlayEdge& s = records_[members_[i]];
                mirror_shortcut(in, s.source, s.weight, s.middle, effect_[members_[i]]);
            }
        });
    }

private:
    // Groups the records by source (or target), keeping their order in a group;
    // groups in order of first appearance.
    void group(bool by_source) {
        const auto node_of = [by_source](const OverlayEdge& s) { return by_source ? s.source : s.target; };
        group_nodes_.clear();
        group_start_.clear();
        for (const OverlayEdge& s : records_) {
            const uint32_t x = node_of(s);
            if (group_of_[x] == INVALID_NODE) {
                group_of_[x] = static_cast<uint32_t>(group_nodes_.size());
                group_nodes_.push_back(x);
                group_start_.push_back(0);
            }
            ++group_start_[group_of_[x]];
        }
        uint32_t sum = 0;  // counts to starts
        for (uint32_t& c : group_start_) {
            const uint32_t count = c;
            c = sum;
            sum += count;
        }
        group_start_.push_back(sum);
        members_.resize(records_.size());
        std::vector<uint32_t>& fill = cursor_;
        fill.assign(group_start_.begin(), group_start_.end() - 1);
        for (uint32_t i = 0; i < records_.size(); ++i) members_[fill[group_of_[node_of(records_[i])]]++] = i;
        for (uint32_t x : group_nodes_) group_of_[x] = INVALID_NODE;
    }

    std::vector<uint32_t> group_of_;  // group of a node during group(), else INVALID_NODE
    std::vector<OverlayEdge> records_;
    std::vector<ShortcutEffect> effect_;
    std::vector<uint32_t> group_nodes_;
    std::vector<uint32_t> group_start_;  // group g holds members_[group_start_[g] .. group_start_[g + 1])
    std::vector<uint32_t> members_;
    std::vector<uint32_t> cursor_;
};

}  // namespace

ContractionResult build_ch_parallel(const ArrayGraph& graph, const CHBuildConfig& config,
                                    const ProgressCallback& progress) {
    return build_ch_parallel(graph, config, progress, std::thread::hardware_concurrency());
}

ContractionResult build_ch_parallel(const ArrayGraph& graph, const CHBuildConfig& config,
                                    const ProgressCallback& progress, uint32_t thread_count) {
    ContractionState state(graph);
    const uint32_t n = state.node_count;
    const uint32_t threads = thread_count > 1 ? thread_count : 1;
    uint32_t batch_size = config.batch_size;
    if (batch_size == 0) batch_size = std::max<uint32_t>(1, n / (4 * threads));

    WitnessWorkspace own_ws(n);
    std::vector<WitnessWorkspace> worker_ws;
    if (threads > 1) {
        worker_ws.reserve(threads);
        for (uint32_t i = 0; i < threads; ++i) worker_ws.emplace_back(n);
    }
    std::vector<uint32_t> contracted_neighbors(n, 0);
    std::vector<uint32_t> level(n, 0);
    std::vector<uint32_t> order;
    order.reserve(n);
    uint32_t k = 0;

    // Priorities only read the state, so computing them on the workers gives the
    // same values as computing them one after another on this thread.
    std::vector<double> priority(n, 0.0);
    run_slots(n, threads, worker_ws, own_ws, [&](std::size_t p, WitnessWorkspace& ws) {
        const auto v = static_cast<uint32_t>(p);
        priority[v] = contraction_priority(state, ws, v, 0, 0, config);
    });

    BatchSelector selector(n);
    ShortcutApplier applier(n);
    std::vector<uint32_t> affected_mark(n, 0);
    std::vector<uint32_t> affected;
    std::vector<std::pair<uint32_t, uint32_t>> tasks;  // (batch slot, in-arc index)
    std::vector<uint8_t> dense;                         // per batch slot: a dense node?
    uint32_t iteration = 0;
    while (n > 0) {
        poll_interrupt();
        const std::vector<uint32_t> batch = selector.select(state, priority, batch_size);
        if (batch.empty()) break;
        ++iteration;

        // Tasks: the live in-arcs of each batch node, slot by slot in list order.
        tasks.clear();
        dense.assign(batch.size(), 0);
        for (std::size_t p = 0; p < batch.size(); ++p) {
            dense[p] = is_dense(state, live_arc_count(state, batch[p]));
            const auto& in = state.in_arcs[batch[p]];
            for (std::size_t a = 0; a < in.size(); ++a)
                if (state.contracted[in[a].neighbor] == 0) tasks.emplace_back(static_cast<uint32_t>(p), static_cast<uint32_t>(a));
        }
        std::vector<std::vector<OverlayEdge>> shortcuts(tasks.size());
        for (uint32_t v : batch) state.contracted[v] = 2;
        run_slots(tasks.size(), threads, worker_ws, own_ws, [&](std::size_t i, WitnessWorkspace& ws) {
            const uint32_t v = batch[tasks[i].first];
            shortcuts[i] =
                shortcuts_through(state, ws, v, dense[tasks[i].first] != 0, state.in_arcs[v][tasks[i].second], config);
        });
        for (uint32_t v : batch) state.contracted[v] = 0;

        // Apply the batch. Its nodes are ranked in batch order. A shortcut's ends
        // are neighbours of its batch node, so never batch nodes themselves: the
        // shortcuts change only lists of live nodes, and the lists of the batch
        // nodes that update_neighbors reads stay as they were. So all shortcuts
        // can go in first, then the neighbour counts, then the dropping of arcs
        // to the batch, with the same result as node after node; and each list
        // sees its own changes in batch order, so the lists can be worked on in
        // parallel, each by one worker.
        for (uint32_t v : batch) {
            state.contracted[v] = 1;
            level[v] = k;
            order.push_back(v);
            ++k;
        }
        applier.apply(state, shortcuts, threads, worker_ws, own_ws);
        shortcuts.clear();
        for (uint32_t v : batch) update_neighbors(state, v, contracted_neighbors, level);
        selector.drop_contracted(state);

        affected.clear();
        for (uint32_t v : batch) {
            auto collect = [&](const std::vector<WorkingArc>& arcs) {
                for (const WorkingArc& a : arcs) {
                    const uint32_t x = a.neighbor;
                    if (state.contracted[x] != 0 || affected_mark[x] == iteration) continue;
                    affected_mark[x] = iteration;
                    affected.push_back(x);
                }
            };
            collect(state.out_arcs[v]);
            collect(state.in_arcs[v]);
        }
        // The live neighbours of the batch drop their arcs to it.
        run_slots(affected.size(), threads, worker_ws, own_ws, [&](std::size_t p, WitnessWorkspace&) {
            const auto gone = [&state](const WorkingArc& a) { return state.contracted[a.neighbor] != 0; };
            auto& out = state.out_arcs[affected[p]];
            out.erase(std::remove_if(out.begin(), out.end(), gone), out.end());
            auto& in = state.in_arcs[affected[p]];
            in.erase(std::remove_if(in.begin(), in.end(), gone), in.end());
        });
        std::sort(affected.begin(), affected.end());
        run_slots(affected.size(), threads, worker_ws, own_ws, [&](std::size_t p, WitnessWorkspace& ws) {
            const uint32_t x = affected[p];
            priority[x] = contraction_priority(state, ws, x, contracted_neighbors[x], level[x], config);
        });

        if (progress) progress(static_cast<int>(static_cast<uint64_t>(k) * 100 / n));
        if (k >= n) break;
    }
    return assemble_contraction_result(state, n, level, order);
}

}  // namespace nubrix
