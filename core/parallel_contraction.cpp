#include "core/parallel_contraction.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "core/contraction_state.h"

namespace nubrix {

namespace {

// Runs body(slot, workspace) for slots 0..len-1. With more than one thread and
// more slots than threads, worker i takes the contiguous slice
// [i * t, min((i + 1) * t, len)) with t = ceil(len / T) and its own workspace;
// otherwise the calling thread runs every slot with its own workspace. Nothing
// escapes a worker: its first exception is kept and, after every started worker
// has been joined, the exception of the lowest-numbered failing worker is raised
// (a worker that cannot be started raises std::system_error the same way).
template <typename Body>
void run_slots(std::size_t len, uint32_t threads, std::vector<WitnessWorkspace>& worker_ws,
               WitnessWorkspace& own_ws, const Body& body) {
    if (threads <= 1 || len <= threads) {
        for (std::size_t p = 0; p < len; ++p) body(p, own_ws);
        return;
    }
    const std::size_t per_worker = (len + threads - 1) / threads;
    std::vector<std::exception_ptr> errors(threads);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    std::exception_ptr start_error;
    try {
        for (uint32_t i = 0; i < threads; ++i) {
            const std::size_t begin = static_cast<std::size_t>(i) * per_worker;
            if (begin >= len) break;
            const std::size_t end = std::min(begin + per_worker, len);
            workers.emplace_back([&, i, begin, end]() noexcept {
                try {
                    for (std::size_t p = begin; p < end; ++p) body(p, worker_ws[i]);
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            });
        }
    } catch (...) {
        start_error = std::current_exception();
    }
    for (std::thread& t : workers) t.join();
    if (start_error) std::rethrow_exception(start_error);
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

// The shortcuts that contracting v needs, from the current state, which is only
// read. The other batch nodes are marked (contracted == 2), so the witness
// searches avoid them; v's own neighbours are never batch nodes.
std::vector<OverlayEdge> find_shortcuts(const ContractionState& state, WitnessWorkspace& ws, uint32_t v,
                                        const CHBuildConfig& config) {
    std::vector<OverlayEdge> found;
    const auto& in = state.in_arcs[v];
    const auto& out = state.out_arcs[v];
    for (const WorkingArc& in_arc : in) {
        const uint32_t u = in_arc.neighbor;
        if (state.contracted[u] != 0) continue;
        for (const WorkingArc& out_arc : out) {
            const uint32_t w = out_arc.neighbor;
            if (state.contracted[w] != 0 || w == u) continue;
            const double through = out_arc.weight + in_arc.weight;
            if (!witness_search(state, ws, u, w, through, v, config.contraction_settle_limit))
                found.push_back(OverlayEdge{u, w, through, v});
        }
    }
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
    uint32_t iteration = 0;
    while (n > 0) {
        const std::vector<uint32_t> batch = selector.select(state, priority, batch_size);
        if (batch.empty()) break;
        ++iteration;

        std::vector<std::vector<OverlayEdge>> shortcuts(batch.size());
        for (uint32_t v : batch) state.contracted[v] = 2;
        run_slots(batch.size(), threads, worker_ws, own_ws, [&](std::size_t p, WitnessWorkspace& ws) {
            shortcuts[p] = find_shortcuts(state, ws, batch[p], config);
        });
        for (uint32_t v : batch) state.contracted[v] = 0;

        for (std::size_t p = 0; p < batch.size(); ++p) {
            const uint32_t v = batch[p];
            state.contracted[v] = 1;
            level[v] = k;
            order.push_back(v);
            ++k;
            for (const OverlayEdge& s : shortcuts[p]) insert_shortcut(state, s.source, s.target, s.weight, s.middle);
            update_neighbors(state, v, contracted_neighbors, level);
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
