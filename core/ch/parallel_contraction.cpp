#include "core/ch/parallel_contraction.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "core/ch/contraction_assembly.h"
#include "core/ch/contraction_state.h"
#include "core/ch/final_edges.h"
#include "core/ch/witness_search.h"
#include "core/generation_stamp.h"
#include "core/interrupt.h"
#include "core/parallel.h"

namespace nubrix {

namespace {

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The worker threads of one build: started once, when the build starts, and
// joined when it ends (also when it ends by an exception).
//
// run(len, body, grain) runs body(slot, workspace) for slots 0..len-1 and returns
// when all are done. Phases of fewer than `grain` slots per thread (at least 2)
// run on the calling thread alone, since waking the workers costs more than
// cheap slots; grain 0 spreads any two slots or more. The
// calling thread takes part, with its own workspace; the
// workers take slots in small chunks from a shared counter, each with its own
// workspace (the cost of a slot varies a lot with the degree of its node, so
// fixed slices would leave most workers idle at the end of a phase). A phase
// ends when every slot is done: a worker that is slow to wake, or that another
// program keeps off its core, finds the slots taken and misses nothing, and
// nobody waits for it. Each slot writes only its own result, so which thread runs
// it changes nothing.
//
// Nothing escapes a worker: a slot's exception is kept, the remaining slots are
// skipped, and after the phase the exception of the lowest-numbered failing
// thread (the calling thread last) is raised. A worker that cannot be started
// raises std::system_error from the constructor, after the workers already
// started have been joined.
class Workers {
public:
    Workers(uint32_t workers, std::vector<WitnessWorkspace>& worker_ws, WitnessWorkspace& own_ws)
        : worker_ws_(worker_ws), own_ws_(own_ws), errors_(workers + 1), invited_(workers) {
        threads_.reserve(workers);
        try {
            for (uint32_t i = 0; i < workers; ++i) threads_.emplace_back([this, i] { work(i); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~Workers() { stop(); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    template <typename Body>
    void run(std::size_t len, const Body& body, std::size_t grain = 1) {
        const std::size_t crew = std::max<uint32_t>(invited_, 1);
        const std::size_t parallel_from = grain == 0 ? 2 : (crew + 1) * std::max<std::size_t>(grain, 2);
        if (threads_.empty() || len < parallel_from) {
            for (std::size_t p = 0; p < len; ++p) body(p, own_ws_);
            return;
        }
        if (invited_ == 0) {
            // No worker invited since phases kept waiting for them: this phase
            // runs here, and counts towards inviting one again.
            for (std::size_t p = 0; p < len; ++p) body(p, own_ws_);
            adapt_crew(Clock::duration::zero(), Clock::duration::zero());
            return;
        }
        const auto started = Clock::now();
        const std::size_t chunk = std::max<std::size_t>(1, len / ((std::size_t{invited_} + 1) * 16));
        Job job{len, chunk, invited_, &body, [](const void* b, std::size_t p, WitnessWorkspace& ws) {
                    (*static_cast<const Body*>(b))(p, ws);
                }};
        uint64_t phase;
        bool sleepers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = job;
            phase = phase_.load(std::memory_order_relaxed) + 1;
            next_.store((phase & kPhaseMask) << kPhaseShift, std::memory_order_relaxed);
            pending_.store(len, std::memory_order_relaxed);
            failed_.store(false, std::memory_order_relaxed);
            phase_.store(phase, std::memory_order_release);
            sleepers = sleepers_ > 0;
        }
        if (sleepers) wake_.notify_all();
        take_chunks(job, phase, static_cast<uint32_t>(threads_.size()), own_ws_);
        const auto own_done = Clock::now();
        if (!spin_until([this] { return pending_.load(std::memory_order_acquire) == 0; })) {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [this] { return pending_.load(std::memory_order_acquire) == 0; });
        }
        adapt_crew(own_done - started, Clock::now() - own_done);
        for (std::exception_ptr& e : errors_) {
            if (!e) continue;
            std::exception_ptr first = e;
            for (std::exception_ptr& other : errors_) other = nullptr;
            std::rethrow_exception(first);
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    // Other programs may keep some cores busy. A worker that the system then
    // takes off its core while it holds slots makes the whole phase wait for its
    // next turn, which takes milliseconds, while a phase's work takes
    // microseconds. So the crew shrinks: a phase whose end the calling thread
    // waited for longer than it worked on the phase itself halves the workers
    // invited to the next phases; a run of phases without such a wait invites
    // one more again. Which thread runs which slot changes no result.
    void adapt_crew(Clock::duration own, Clock::duration waited) {
        if (waited > own + std::chrono::microseconds(50)) {
            invited_ /= 2;
            calm_phases_ = 0;
        } else if (invited_ < threads_.size() && ++calm_phases_ >= 8) {
            ++invited_;
            calm_phases_ = 0;
        }
    }

    struct Job {
        std::size_t len = 0;
        std::size_t chunk = 1;
        uint32_t invited = 0;  // workers 0 .. invited - 1 take slots
        const void* body = nullptr;
        void (*call)(const void*, std::size_t, WitnessWorkspace&) = nullptr;
    };
    // The slot counter carries the phase in its high bits, so that a worker
    // still busy with an old phase cannot take slots of the next one.
    static constexpr unsigned kPhaseShift = 40;
    static constexpr uint64_t kPhaseMask = (uint64_t{1} << (64 - kPhaseShift)) - 1;
    static constexpr uint64_t kSlotMask = (uint64_t{1} << kPhaseShift) - 1;
    static constexpr int kSpins = 500;

    void take_chunks(const Job& job, uint64_t phase, uint32_t index, WitnessWorkspace& ws) {
        if (index < threads_.size() && index >= job.invited) return;
        const uint64_t tag = (phase & kPhaseMask) << kPhaseShift;
        uint64_t cur = next_.load(std::memory_order_relaxed);
        for (;;) {
            if ((cur & ~kSlotMask) != tag || (cur & kSlotMask) >= job.len) return;
            if (!next_.compare_exchange_weak(cur, cur + job.chunk, std::memory_order_relaxed)) continue;
            const std::size_t begin = cur & kSlotMask;
            const std::size_t end = std::min(begin + job.chunk, job.len);
            if (!failed_.load(std::memory_order_relaxed)) {
                try {
                    for (std::size_t p = begin; p < end; ++p) job.call(job.body, p, ws);
                } catch (...) {
                    if (!errors_[index]) errors_[index] = std::current_exception();
                    failed_.store(true, std::memory_order_relaxed);
                }
            }
            if (pending_.fetch_sub(end - begin, std::memory_order_acq_rel) == end - begin) {
                std::lock_guard<std::mutex> lock(mutex_);
                done_.notify_all();
            }
            cur = next_.load(std::memory_order_relaxed);
        }
    }

    // Spins a few microseconds until ready() holds; whether it did. Phases follow
    // each other closely, so a worker usually finds the next one without going
    // to sleep; the spin is short so that a busy machine loses little to it.
    template <typename Ready>
    static bool spin_until(const Ready& ready) {
        for (int i = 0; i < kSpins; ++i) {
            if (ready()) return true;
            spin_pause();
        }
        return ready();
    }

    void work(uint32_t index) noexcept {
        uint64_t seen = 0;
        for (;;) {
            spin_until([&] { return phase_.load(std::memory_order_acquire) != seen; });
            Job job;
            uint64_t phase;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!stopping_ && phase_.load(std::memory_order_relaxed) == seen) {
                    ++sleepers_;
                    wake_.wait(lock, [&] { return stopping_ || phase_.load(std::memory_order_relaxed) != seen; });
                    --sleepers_;
                }
                if (stopping_) return;
                seen = phase = phase_.load(std::memory_order_relaxed);
                job = job_;
            }
            take_chunks(job, phase, index, worker_ws_[index]);
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    std::vector<WitnessWorkspace>& worker_ws_;
    WitnessWorkspace& own_ws_;
    std::vector<std::thread> threads_;
    std::vector<std::exception_ptr> errors_;  // per worker, the calling thread last
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    Job job_;
    std::atomic<uint64_t> phase_{0};  // written under the mutex, after job_
    uint32_t sleepers_ = 0;           // workers waiting on wake_
    bool stopping_ = false;
    std::atomic<uint64_t> next_{0};
    std::atomic<std::size_t> pending_{0};
    std::atomic<bool> failed_{false};
    uint32_t invited_;             // calling thread only
    uint32_t calm_phases_ = 0;
};

// Slots per thread below which a phase of list edits (a few arcs each) stays on
// the calling thread.
constexpr std::size_t kListGrain = 512;
// The same for phases of witness searches (a few microseconds each on a sparse
// graph).
constexpr std::size_t kSearchGrain = 8;
// Node pairs (in-arc times out-arc of the nodes searched) from which a phase of
// witness searches is spread over the workers however few its slots: the few
// nodes of the last iterations have hundreds of pairs each.
constexpr uint64_t kHeavyPhasePairs = 4096;

// Pairs the searches through these nodes look at: live in-arcs times live
// out-arcs, counted by list lengths.
template <typename NodeOf>
uint64_t pair_estimate(const ContractionState& state, std::size_t count, const NodeOf& node_of) {
    uint64_t pairs = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const uint32_t v = node_of(i);
        pairs += uint64_t{state.in_arcs[v].size()} * state.out_arcs[v].size();
    }
    return pairs;
}

std::size_t search_grain(uint64_t pairs) { return pairs >= kHeavyPhasePairs ? 0 : kSearchGrain; }

// The shortcuts through v that the in-arc `in_arc` of v needs (into `found`), computed from the
// current state, which is only read. The other batch nodes are marked
// (contracted == 2), so the witness searches avoid them; v's own neighbours are
// never batch nodes. The shortcuts of v are those of its live in-arcs in list
// order; each in-arc is one task of the computing phase, so that a batch of a few
// high-degree nodes still spreads over every worker. A dense v (decided on the
// state before the iteration) uses reach_witness_search.
void shortcuts_through(const ContractionState& state, WitnessWorkspace& ws, uint32_t v, bool dense,
                       const WorkingArc& in_arc, const CHBuildConfig& config, std::vector<OverlayEdge>& found) {
    found.clear();
    const uint32_t u = in_arc.neighbor;
    pairs_through(state, v, in_arc, ws.targets);
    if (dense) reach_witness_search(state, ws, u, ws.targets, v, config.contraction_settle_limit, true, ws.found);
    else witness_search_many(state, ws, u, ws.targets, v, config.contraction_settle_limit, ws.found);
    for (std::size_t k = 0; k < ws.found.size(); ++k)
        if (ws.found[k] == 0) found.push_back(OverlayEdge{u, ws.targets[k].node, ws.targets[k].max_distance, v});
}

// Picks the batch: live nodes by ascending priority (ties by ascending id, so the
// batch is fully determined by the state), skipping every node adjacent to one
// already taken, until `batch_size` nodes are taken. The live nodes are kept in
// that order from one iteration to the next: after an iteration only the batch
// leaves and the nodes whose priority was refreshed move, so the order is
// mended by one merge instead of being sorted again.
class BatchSelector {
public:
    BatchSelector(uint32_t n, const std::vector<double>& priority) : mark_(n, 0), moved_(n, 0) {
        sorted_.resize(n);
        for (uint32_t i = 0; i < n; ++i) sorted_[i] = i;
        std::sort(sorted_.begin(), sorted_.end(), Before{priority});
    }

    std::vector<uint32_t> select(const ContractionState& state, uint32_t batch_size) {
        advance_generation(stamp_, [this] { std::fill(mark_.begin(), mark_.end(), 0); });
        std::vector<uint32_t> batch;
        const uint8_t* contracted = state.contracted.data();
        for (const uint32_t v : sorted_) {
            if (batch.size() >= batch_size) break;
            if (mark_[v] == stamp_) continue;
            batch.push_back(v);
            for (const WorkingArc& a : state.out_arcs[v])
                if (contracted[a.neighbor] == 0) mark_[a.neighbor] = stamp_;
            for (const WorkingArc& a : state.in_arcs[v])
                if (contracted[a.neighbor] == 0) mark_[a.neighbor] = stamp_;
        }
        return batch;
    }

    // After an iteration: drops the contracted nodes and puts the nodes whose
    // priority changed (`changed`, all live) in their new places.
    void refresh(const ContractionState& state, const std::vector<double>& priority,
                 const std::vector<uint32_t>& changed) {
        advance_generation(moved_stamp_, [this] { std::fill(moved_.begin(), moved_.end(), 0); });
        for (const uint32_t x : changed) moved_[x] = moved_stamp_;
        const uint8_t* contracted = state.contracted.data();
        sorted_.erase(std::remove_if(sorted_.begin(), sorted_.end(),
                                     [&](uint32_t v) { return contracted[v] != 0 || moved_[v] == moved_stamp_; }),
                      sorted_.end());
        moving_.assign(changed.begin(), changed.end());
        std::sort(moving_.begin(), moving_.end(), Before{priority});
        merged_.resize(sorted_.size() + moving_.size());
        std::merge(sorted_.begin(), sorted_.end(), moving_.begin(), moving_.end(), merged_.begin(), Before{priority});
        sorted_.swap(merged_);
    }

private:
    struct Before {
        const std::vector<double>& priority;
        bool operator()(uint32_t a, uint32_t b) const {
            return priority[a] < priority[b] || (priority[a] == priority[b] && a < b);
        }
    };
    std::vector<uint32_t> sorted_;  // live nodes by (priority, id)
    std::vector<uint32_t> merged_;
    std::vector<uint32_t> moving_;
    std::vector<uint32_t> mark_;
    std::vector<uint32_t> moved_;
    uint32_t stamp_ = 0;
    uint32_t moved_stamp_ = 0;
};

// Inserts the shortcuts of a batch (the task results, in task order) as
// insert_shortcut would one after another, with the lists spread over the
// workers: first every source's out-list takes its shortcuts in order
// (place_shortcut) and notes what each did, then every target's in-list repeats
// that in the same order (mirror_shortcut); both passes together do what the
// one-by-one insertion does. Before each pass, the lists get room for what the
// pass may append (a list cannot move while other threads work on the lists).
class ShortcutApplier {
public:
    explicit ShortcutApplier(uint32_t n) : group_of_(n, INVALID_NODE) {}

    void apply(ContractionState& state, const std::vector<std::vector<OverlayEdge>>& results, std::size_t count,
               Workers& workers) {
        records_.clear();
        for (std::size_t t = 0; t < count; ++t) records_.insert(records_.end(), results[t].begin(), results[t].end());
        effect_.assign(records_.size(), ShortcutEffect::kNothing);

        group(true);
        for (std::size_t g = 0; g < group_nodes_.size(); ++g)
            state.out_arcs.reserve_more(group_nodes_[g], group_start_[g + 1] - group_start_[g]);
        workers.run(group_nodes_.size(), [&](std::size_t g, WitnessWorkspace&) {
            const uint32_t u = group_nodes_[g];
            for (uint32_t i = group_start_[g]; i < group_start_[g + 1]; ++i) {
                const OverlayEdge& s = records_[members_[i]];
                effect_[members_[i]] = place_shortcut(state.out_arcs, u, s.target, s.weight, s.middle);
            }
        }, kListGrain);
        group(false);
        for (std::size_t g = 0; g < group_nodes_.size(); ++g) {
            uint32_t appended = 0;
            for (uint32_t i = group_start_[g]; i < group_start_[g + 1]; ++i)
                appended += effect_[members_[i]] == ShortcutEffect::kAppended;
            state.in_arcs.reserve_more(group_nodes_[g], appended);
        }
        workers.run(group_nodes_.size(), [&](std::size_t g, WitnessWorkspace&) {
            const uint32_t w = group_nodes_[g];
            for (uint32_t i = group_start_[g]; i < group_start_[g + 1]; ++i) {
                const OverlayEdge& s = records_[members_[i]];
                mirror_shortcut(state.in_arcs, w, s.source, s.weight, s.middle, effect_[members_[i]]);
            }
        }, kListGrain);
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

    // The calling thread works too: crew - 1 workers. No more threads than the
    // process-wide cap (set_max_threads) and than the processors this process may
    // use (a CPU set, taskset): a thread more would wait for a core,
    // holding slots that the others then wait for. The batch size still follows
    // `threads`, so the hierarchy does not depend on the crew.
    const auto usable = static_cast<uint32_t>(std::min(max_threads(), available_processors()));
    const uint32_t crew = std::min(threads, usable);
    WitnessWorkspace own_ws(n);
    std::vector<WitnessWorkspace> worker_ws;
    worker_ws.reserve(crew - 1);
    for (uint32_t i = 0; i + 1 < crew; ++i) worker_ws.emplace_back(n);
    Workers workers(crew - 1, worker_ws, own_ws);
    std::vector<uint32_t> contracted_neighbors(n, 0);
    std::vector<uint32_t> level(n, 0);
    std::vector<uint32_t> order;
    order.reserve(n);
    FinalEdges final_edges(n);
    uint32_t k = 0;

    // Priorities only read the state, so computing them on the workers gives the
    // same values as computing them one after another on this thread.
    std::vector<double> priority(n, 0.0);
    workers.run(n, [&](std::size_t p, WitnessWorkspace& ws) {
        const auto v = static_cast<uint32_t>(p);
        priority[v] = contraction_priority(state, ws, v, 0, 0, config);
    });

    BatchSelector selector(n, priority);
    ShortcutApplier applier(n);
    std::vector<uint32_t> affected_mark(n, 0);
    std::vector<uint32_t> affected;
    std::vector<std::pair<uint32_t, uint32_t>> tasks;  // (batch slot, in-arc index)
    std::vector<uint8_t> dense;                         // per batch slot: a dense node?
    std::vector<std::vector<OverlayEdge>> shortcuts;    // per task, kept from one iteration to the next
    std::vector<uint8_t> has_loop;                      // per batch slot
    std::vector<uint64_t> up_at;                        // per batch slot: where its final edges go
    std::vector<uint64_t> down_at;
    uint32_t iteration = 0;
    while (n > 0) {
        poll_interrupt();
        const std::vector<uint32_t> batch = selector.select(state, batch_size);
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
        if (shortcuts.size() < tasks.size()) shortcuts.resize(tasks.size());
        for (uint32_t v : batch) state.contracted[v] = 2;
        workers.run(tasks.size(), [&](std::size_t i, WitnessWorkspace& ws) {
            const uint32_t v = batch[tasks[i].first];
            shortcuts_through(state, ws, v, dense[tasks[i].first] != 0, state.in_arcs[v][tasks[i].second], config,
                              shortcuts[i]);
        }, search_grain(pair_estimate(state, batch.size(), [&batch](std::size_t p) { return batch[p]; })));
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
        applier.apply(state, shortcuts, tasks.size(), workers);
        // The batch's final edges, in batch order (its lists are as they were
        // before the shortcuts, which change only lists of live nodes).
        has_loop.assign(batch.size(), 0);
        workers.run(batch.size(), [&](std::size_t p, WitnessWorkspace&) {
            has_loop[p] = count_final_edges(state, batch[p], final_edges);
        }, kListGrain);
        up_at.resize(batch.size());
        down_at.resize(batch.size());
        for (std::size_t p = 0; p < batch.size(); ++p) {
            up_at[p] = final_edges.up.size;
            down_at[p] = final_edges.down.size;
            final_edges.up.size += final_edges.up_count[batch[p]];
            final_edges.down.size += final_edges.down_count[batch[p]];
            if (has_loop[p] != 0) final_edges.loops.push_back(batch[p]);
        }
        final_edges.up.grow_to(final_edges.up.size);
        final_edges.down.grow_to(final_edges.down.size);
        workers.run(batch.size(), [&](std::size_t p, WitnessWorkspace&) {
            write_final_edges(state, batch[p], up_at[p], down_at[p], final_edges);
        }, kListGrain);
        for (uint32_t v : batch) update_neighbors(state, v, contracted_neighbors, level);

        affected.clear();
        for (uint32_t v : batch) {
            auto collect = [&](ArcSpan<const WorkingArc> arcs) {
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
        for (uint32_t v : batch) release_lists(state, v);
        tidy_lists(state);
        // The live neighbours of the batch drop their arcs to it.
        workers.run(affected.size(), [&](std::size_t p, WitnessWorkspace&) {
            const auto live = [&state](const WorkingArc& a) { return state.contracted[a.neighbor] == 0; };
            state.out_arcs.keep_if(affected[p], live);
            state.in_arcs.keep_if(affected[p], live);
        }, kListGrain);
        std::sort(affected.begin(), affected.end());
        workers.run(affected.size(), [&](std::size_t p, WitnessWorkspace& ws) {
            const uint32_t x = affected[p];
            priority[x] = contraction_priority(state, ws, x, contracted_neighbors[x], level[x], config);
        }, search_grain(pair_estimate(state, affected.size(), [&affected](std::size_t p) { return affected[p]; })));
        selector.refresh(state, priority, affected);

        if (progress) progress(static_cast<int>(static_cast<uint64_t>(k) * 100 / n));
        if (k >= n) break;
    }
    // What the assembly does not need goes first, so that the record is built
    // in the room it leaves.
    const std::vector<OverlayEdge> set_aside = release_state(state);
    for (WitnessWorkspace& ws : worker_ws) ws = WitnessWorkspace(0);
    own_ws = WitnessWorkspace(0);
    std::vector<uint32_t>().swap(contracted_neighbors);
    std::vector<double>().swap(priority);
    std::vector<std::vector<OverlayEdge>>().swap(shortcuts);
    std::vector<uint32_t>().swap(affected_mark);
    selector = BatchSelector(0, priority);
    applier = ShortcutApplier(0);
    return assemble_contraction_result(
        std::move(final_edges), set_aside, std::move(level), std::move(order),
        [&workers](std::size_t count, const std::function<void(std::size_t)>& task) {
            workers.run(count, [&task](std::size_t t, WitnessWorkspace&) { task(t); }, 0);
        },
        crew);
}

}  // namespace nubrix
