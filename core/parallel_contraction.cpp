#include "core/parallel_contraction.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "core/contraction_state.h"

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
    ws.targets.clear();
    for (const WorkingArc& out_arc : state.out_arcs[v]) {
        const uint32_t w = out_arc.neighbor;
        if (state.contracted[w] != 0 || w == u) continue;
        ws.targets.push_back(WitnessTarget{w, out_arc.weight + in_arc.weight});
    }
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
        ++stamp_;
        if (stamp_ == 0) {  // wrapped: old marks could look current
            std::fill(mark_.begin(), mark_.end(), 0);
            stamp_ = 1;
        }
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
    std::vector<uint32_t> affected_mark(n, 0);
    std::vector<uint32_t> affected;
    std::vector<std::pair<uint32_t, uint32_t>> tasks;  // (batch slot, in-arc index)
    std::vector<uint8_t> dense;                         // per batch slot: a dense node?
    uint32_t iteration = 0;
    while (n > 0) {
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

        std::size_t next_task = 0;
        for (std::size_t p = 0; p < batch.size(); ++p) {
            const uint32_t v = batch[p];
            state.contracted[v] = 1;
            level[v] = k;
            order.push_back(v);
            ++k;
            for (; next_task < tasks.size() && tasks[next_task].first == p; ++next_task)
                for (const OverlayEdge& s : shortcuts[next_task])
                    insert_shortcut(state, s.source, s.target, s.weight, s.middle);
            update_neighbors(state, v, contracted_neighbors, level);
            drop_arcs_to(state, v);
        }
        shortcuts.clear();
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
