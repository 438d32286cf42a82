#include "core/ch/parallel_contraction.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/bucket_starts.h"
#include "core/cache_line.h"
#include "core/ch/batch_selection.h"
#include "core/ch/build_crew.h"
#include "core/ch/contraction_assembly.h"
#include "core/ch/contraction_state.h"
#include "core/ch/final_edges.h"
#include "core/ch/lazy_refresh.h"
#include "core/ch/witness_search.h"
#include "core/interrupt.h"
#include "core/parallel.h"

namespace nubrix {

namespace {

// When a build is worth a crew, in nodes plus edges of the input graph (a
// build's cost grows faster than that count, so larger graphs are only more
// worth it). Measured on this machine, random-weight grids built in parallel:
// 100 nodes and 360 edges took 1.5 ms on one thread and 2.1 ms on eight (the
// workers' start and their workspaces cost more than they save), 400 nodes and
// 1,520 edges 15.6 ms on one and 11.5 ms on eight, 1,600 nodes 106 ms and 36 ms.
// So a crew starts from some 1,000 nodes plus edges, with a thread per 250 of
// them (eight threads from 2,000). While other programs keep the cores busy,
// threads_for_work asks sixteen times as much.
constexpr ForkRule kBuildFork{1000, 250};

// Slots per thread below which a phase of list edits (a few arcs each) stays on
// the calling thread.
constexpr std::size_t kListGrain = 512;
// Arcs from which a phase of list edits over nodes is spread over the workers
// however few its nodes: the few nodes of the last iterations have hundreds of
// arcs each, and a phase over them took as long on eight threads as on one.
constexpr uint64_t kHeavyPhaseArcs = 16384;
// Pieces a long loop of cheap steps is cut into, so that every thread gets some.
constexpr std::size_t kPieces = 64;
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

// The grain of a phase of list edits over these nodes: by their arcs (both
// lists, counted by lengths), stopping once the phase is known to be heavy.
template <typename NodeOf>
std::size_t list_grain(const ContractionState& state, std::size_t count, const NodeOf& node_of) {
    uint64_t arcs = 0;
    for (std::size_t i = 0; i < count && arcs < kHeavyPhaseArcs; ++i) {
        const uint32_t v = node_of(i);
        arcs += uint64_t{state.out_arcs[v].size()} + state.in_arcs[v].size();
    }
    return arcs >= kHeavyPhaseArcs ? 0 : kListGrain;
}

// The shortcuts through v that the in-arc `in_arc` of v needs, appended to
// `found`, computed from the current state, which is only read. The other batch nodes are marked
// (contracted == 2), so the witness searches avoid them; v's own neighbours are
// never batch nodes. The shortcuts of v are those of its live in-arcs in list
// order; each in-arc is one task of the computing phase, so that a batch of a few
// high-degree nodes still spreads over every worker. A dense v (decided on the
// state before the iteration) uses reach_witness_search.
void shortcuts_through(const ContractionState& state, WitnessWorkspace& ws, uint32_t v, bool dense,
                       const WorkingArc& in_arc, const CHBuildConfig& config, std::vector<OverlayEdge>& found) {
    const uint32_t u = in_arc.neighbor;
    pairs_through(state, v, in_arc, ws.targets);
    if (dense) reach_witness_search(state, ws, u, ws.targets, v, config.contraction_settle_limit, true, ws.found);
    else witness_search_many(state, ws, u, ws.targets, v, config.contraction_settle_limit, ws.found);
    for (std::size_t k = 0; k < ws.found.size(); ++k)
        if (ws.found[k] == 0) found.push_back(OverlayEdge{u, ws.targets[k].node, ws.targets[k].max_distance, v});
}

// Where the shortcuts of one search task are: `count` records from `begin` in
// the buffer of thread `thread`.
struct TaskShortcuts {
    uint32_t thread;
    uint32_t count;
    std::size_t begin;
};

// Inserts the shortcuts of a batch (in task order) as insert_shortcut would one
// after another, with the lists spread over the threads: first every source's
// out-list takes its shortcuts in order (place_shortcut) and notes what each
// did, then every target's in-list repeats that in the same order
// (mirror_shortcut); both passes together do what the one-by-one insertion
// does. Each pass is cut by node id into ranges: a task takes the records whose
// node lies in its range, in record order, so every list sees its own records in
// order and no two tasks touch one list. The records are first grouped by range
// (a stable counting sort in pieces), so that a task reads only its own records
// rather than all of them: with sixteen ranges, every task scanning every record
// made the passes slower on eight threads than on one for the batches of the
// top, few nodes with thousands of shortcuts each. Before each pass the lists that lack
// room for what the pass may append get it, in phases of their own (a list cannot
// move while other threads append to the lists): the ranges find them, then move
// them range by range into one stretch of room.
class ShortcutApplier {
public:
    explicit ShortcutApplier(uint32_t n) : pending_(n, 0) {}

    void apply(ContractionState& state, const std::vector<OwnLines<std::vector<OverlayEdge>>>& by_thread,
               const std::vector<TaskShortcuts>& tasks, BuildCrew& crew) {
        // The records in task order: pieces of the tasks copy their records
        // after those of the pieces before them.
        const std::size_t pieces = tasks.size() < kListGrain ? 1 : kPieces;
        const auto task_begin = [&](std::size_t p) { return tasks.size() * p / pieces; };
        std::vector<std::size_t> start(pieces + 1, 0);
        crew.run(pieces, [&](std::size_t p, WitnessWorkspace&) {
            std::size_t count = 0;
            for (std::size_t t = task_begin(p); t < task_begin(p + 1); ++t) count += tasks[t].count;
            start[p + 1] = count;
        }, 0);
        for (std::size_t p = 0; p < pieces; ++p) start[p + 1] += start[p];
        records_.resize(start[pieces]);
        crew.run(pieces, [&](std::size_t p, WitnessWorkspace&) {
            OverlayEdge* to = records_.data() + start[p];
            for (std::size_t t = task_begin(p); t < task_begin(p + 1); ++t) {
                const OverlayEdge* from = by_thread[tasks[t].thread].value.data() + tasks[t].begin;
                to = std::copy(from, from + tasks[t].count, to);
            }
        }, 0);
        if (records_.empty()) return;
        effect_.assign(records_.size(), ShortcutEffect::kNothing);
        const uint32_t n = state.node_count;
        ranges_ = records_.size() < kListGrain ? 1 : 2 * std::size_t{crew.size()};
        if (room_.size() < ranges_) room_.resize(ranges_);
        for (std::size_t r = ranges_; r < room_.size(); ++r) room_[r].value.clear();  // left from larger batches
        const auto range_of = [&](uint32_t x) { return static_cast<std::size_t>(uint64_t{x} * ranges_ / n); };

        // Out-lists: room for every record (an upper bound of what they append).
        group_by_range([](const OverlayEdge& e) { return e.source; }, range_of, crew);
        make_room(state.out_arcs, [](const OverlayEdge& e) { return e.source; }, [](std::size_t) { return true; },
                  crew);
        crew.run(ranges_, [&](std::size_t r, WitnessWorkspace&) {
            for (std::size_t k = group_start_[r]; k < group_start_[r + 1]; ++k) {
                const std::size_t i = grouped_[k];
                const OverlayEdge& e = records_[i];
                effect_[i] = place_shortcut(state.out_arcs, e.source, e.target, e.weight, e.middle);
            }
        }, 0);
        // In-lists: room for the appended ones.
        group_by_range([](const OverlayEdge& e) { return e.target; }, range_of, crew);
        make_room(state.in_arcs, [](const OverlayEdge& e) { return e.target; },
                  [&](std::size_t i) { return effect_[i] == ShortcutEffect::kAppended; }, crew);
        crew.run(ranges_, [&](std::size_t r, WitnessWorkspace&) {
            for (std::size_t k = group_start_[r]; k < group_start_[r + 1]; ++k) {
                const std::size_t i = grouped_[k];
                const OverlayEdge& e = records_[i];
                mirror_shortcut(state.in_arcs, e.target, e.source, e.weight, e.middle, effect_[i]);
            }
        }, 0);
    }

private:
    // grouped_: the record indices range by range (range_of(node_of(record))),
    // each range's in record order, range r from group_start_[r]. Pieces of the
    // records count their records per range, then write them after those of the
    // ranges before and of the pieces before in the same range.
    template <typename NodeOf, typename RangeOf>
    void group_by_range(const NodeOf& node_of, const RangeOf& range_of, BuildCrew& crew) {
        const std::size_t count = records_.size();
        const std::size_t pieces = ranges_ == 1 ? 1 : kPieces;
        const auto piece_begin = [&](std::size_t p) { return count * p / pieces; };
        // (piece, range) -> its first place, after the sums.
        piece_at_.assign(pieces * ranges_, 0);
        crew.run(pieces, [&](std::size_t p, WitnessWorkspace&) {
            std::size_t* at = piece_at_.data() + p * ranges_;
            for (std::size_t i = piece_begin(p); i < piece_begin(p + 1); ++i) ++at[range_of(node_of(records_[i]))];
        }, 0);
        group_start_ = bucket_starts(piece_at_, pieces, ranges_);
        grouped_.resize(count);
        crew.run(pieces, [&](std::size_t p, WitnessWorkspace&) {
            std::size_t* at = piece_at_.data() + p * ranges_;
            for (std::size_t i = piece_begin(p); i < piece_begin(p + 1); ++i)
                grouped_[at[range_of(node_of(records_[i]))]++] = i;
        }, 0);
    }

    // Gives every list of `lists` room for its records that `counts` selects
    // (grouped_ by the range of node_of): the ranges count them per node and
    // keep the lists short of room with what they lack, which then move range
    // by range (ArcLists::reserve_more_all).
    template <typename NodeOf, typename Counts>
    void make_room(ArcLists& lists, const NodeOf& node_of, const Counts& counts, BuildCrew& crew) {
        crew.run(ranges_, [&](std::size_t r, WitnessWorkspace&) {
            ArcLists::Needs& needs = room_[r].value;
            needs.clear();
            for (std::size_t k = group_start_[r]; k < group_start_[r + 1]; ++k) {
                const std::size_t i = grouped_[k];
                const uint32_t x = node_of(records_[i]);
                if (!counts(i)) continue;
                if (pending_[x]++ == 0) needs.emplace_back(x, 0);
            }
            // Keep only the lists that must grow, with what they need.
            std::size_t kept = 0;
            for (const auto& need : needs) {
                const uint32_t x = need.first;
                if (uint64_t{lists.capacity(x)} - lists[x].size() < pending_[x]) needs[kept++] = {x, pending_[x]};
                pending_[x] = 0;
            }
            needs.resize(kept);
        }, 0);
        lists.reserve_more_all(room_, crew.runner());
    }

    std::vector<uint32_t> pending_;  // per node: records counted in make_room, 0 between calls
    std::vector<OverlayEdge> records_;
    std::vector<ShortcutEffect> effect_;
    std::vector<OwnLines<ArcLists::Needs>> room_;  // per range: the lists to grow, with what they lack
    std::vector<std::size_t> grouped_;      // record indices by range
    std::vector<std::size_t> group_start_;  // per range, its first place in grouped_; then the end
    std::vector<std::size_t> piece_at_;     // group_by_range: per (piece, range)
    std::size_t ranges_ = 1;
};

}  // namespace

ContractionResult build_ch_parallel(const ArrayGraph& graph, const CHBuildConfig& config,
                                    const ProgressCallback& progress) {
    return build_ch_parallel(graph, config, progress, std::thread::hardware_concurrency());
}

ContractionResult build_ch_parallel(const ArrayGraph& graph, const CHBuildConfig& config,
                                    const ProgressCallback& progress, uint32_t thread_count) {
    const uint32_t n = graph.node_count();
    const uint32_t threads = thread_count > 1 ? thread_count : 1;
    const bool lazy = config.lazy_refresh;
    uint32_t batch_size = config.batch_size;
    if (batch_size == 0) batch_size = lazy ? LazyRefresh::automatic_batch(n) : std::max<uint32_t>(1, n / (4 * threads));

    // The calling thread works too: crew - 1 workers. No more threads than the
    // process-wide cap (set_max_threads) and than the processors this process may
    // use (a CPU set, taskset): a thread more would wait for a core, holding
    // slots that the others then wait for. A small graph, or a build started
    // inside a parallel region, runs on the calling thread alone (kBuildFork).
    // The batch size still follows `threads`, so the hierarchy does not depend
    // on the crew.
    const uint64_t build_work = uint64_t{n} + graph.edge_count();
    const auto usable = static_cast<uint32_t>(
        std::min(threads_for_work(n, static_cast<double>(build_work), kBuildFork), available_processors()));
    const uint32_t crew = std::min(threads, usable);
    WitnessWorkspace own_ws(n);
    std::vector<WitnessWorkspace> worker_ws;
    worker_ws.reserve(crew - 1);
    for (uint32_t i = 0; i + 1 < crew; ++i) worker_ws.emplace_back(n);
    BuildCrew workers(crew - 1, worker_ws, own_ws);
    const TaskRunner crew_runner = workers.runner();
    // On one thread the fill by ranges would read every edge once per range.
    ContractionState state(graph, crew > 1 ? crew_runner : TaskRunner{});
    std::vector<uint32_t> contracted_neighbors(n, 0);
    std::vector<uint32_t> level(n, 0);
    std::vector<uint32_t> order;
    order.reserve(n);
    FinalEdges final_edges(n);
    uint32_t k = 0;

    // Priorities only read the state, so computing them on the workers gives the
    // same values as computing them one after another on this thread.
    std::vector<double> priority(n, 0.0);
    LazyRefresh lazy_refresh(lazy ? n : 0);
    if (lazy) {
        lazy_refresh.start(state, config, priority, workers);
    } else {
        workers.run(n, [&](std::size_t p, WitnessWorkspace& ws) {
            const auto v = static_cast<uint32_t>(p);
            priority[v] = contraction_priority(state, ws, v, 0, 0, config);
        });
    }

    BatchSelector selector(n, priority, crew_runner);
    ShortcutApplier applier(n);
    // Per node: the iteration that last took it as a neighbour of the batch.
    std::unique_ptr<std::atomic<uint32_t>[]> claimed(new std::atomic<uint32_t>[n]);
    for (uint32_t i = 0; i < n; ++i) claimed[i].store(0, std::memory_order_relaxed);
    Batch batch;
    std::vector<OwnLines<std::vector<OverlayEdge>>> found(crew);         // per thread, the shortcuts of its tasks
    std::vector<TaskShortcuts> task_shortcuts;
    std::vector<OwnLines<std::vector<uint32_t>>> neighbours(crew);      // per thread, the batch neighbours it took
    std::vector<uint32_t> affected;
    std::vector<uint8_t> has_loop;                            // per batch slot
    std::vector<uint64_t> up_at;                              // per batch slot: where its final edges go
    std::vector<uint64_t> down_at;
    std::vector<uint32_t> deferred;                           // lazy refresh: batch nodes sent back
    uint32_t iteration = 0;
    while (n > 0) {
        poll_interrupt();
        selector.select(state, lazy ? LazyRefresh::batch_limit(batch_size, n - k) : batch_size, batch);
        const std::vector<uint32_t>& nodes = batch.nodes;
        if (nodes.empty()) break;
        ++iteration;
        if (lazy) {
            deferred.clear();
            lazy_refresh.settle_batch(state, config, contracted_neighbors, level, priority, batch, deferred,
                                      workers);
            if (nodes.empty()) {
                selector.refresh(state, priority, deferred, crew_runner);
                continue;
            }
        }

        // The shortcut searches, one task per live in-arc of a batch node.
        for (uint32_t v : nodes) state.contracted[v] = 2;
        for (OwnLines<std::vector<OverlayEdge>>& f : found) f.value.clear();
        task_shortcuts.resize(batch.tasks.size());
        workers.run(batch.tasks.size(), [&](std::size_t i, WitnessWorkspace& ws) {
            const uint32_t slot = batch.tasks[i].first;
            const uint32_t v = nodes[slot];
            const uint32_t thread = workers.thread_of(ws);
            std::vector<OverlayEdge>& out = found[thread].value;
            const std::size_t begin = out.size();
            shortcuts_through(state, ws, v, batch.dense[slot] != 0, state.in_arcs[v][batch.tasks[i].second], config,
                              out);
            task_shortcuts[i] = TaskShortcuts{thread, static_cast<uint32_t>(out.size() - begin), begin};
        }, search_grain(pair_estimate(state, nodes.size(), [&nodes](std::size_t p) { return nodes[p]; })));

        // Apply the batch. Its nodes are ranked in batch order. A shortcut's ends
        // are neighbours of its batch node, so never batch nodes themselves: the
        // shortcuts change only lists of live nodes, and the lists of the batch
        // nodes stay as they were. So all shortcuts can go in first, then the
        // neighbour counts and the dropping of arcs to the batch, with the same
        // result as node after node; and each list sees its own changes in batch
        // order, so the lists can be worked on in parallel, each by one thread.
        const uint32_t first_rank = k;
        for (uint32_t v : nodes) {
            state.contracted[v] = 1;
            level[v] = k;
            order.push_back(v);
            ++k;
        }
        applier.apply(state, found, task_shortcuts, workers);
        // The batch's final edges, in batch order.
        has_loop.assign(nodes.size(), 0);
        const std::size_t batch_grain =
            list_grain(state, nodes.size(), [&nodes](std::size_t p) { return nodes[p]; });
        workers.run(nodes.size(), [&](std::size_t p, WitnessWorkspace&) {
            has_loop[p] = count_final_edges(state, nodes[p], final_edges);
        }, batch_grain);
        up_at.resize(nodes.size());
        down_at.resize(nodes.size());
        for (std::size_t p = 0; p < nodes.size(); ++p) {
            up_at[p] = final_edges.up.size;
            down_at[p] = final_edges.down.size;
            final_edges.up.size += final_edges.up_count[nodes[p]];
            final_edges.down.size += final_edges.down_count[nodes[p]];
            if (has_loop[p] != 0) final_edges.loops.push_back(nodes[p]);
        }
        final_edges.up.grow_to(final_edges.up.size);
        final_edges.down.grow_to(final_edges.down.size);
        // The live neighbours of the batch, each taken by one thread (in an order
        // that depends on timing; nothing below depends on it).
        workers.run(nodes.size(), [&](std::size_t p, WitnessWorkspace& ws) {
            const uint32_t v = nodes[p];
            write_final_edges(state, v, up_at[p], down_at[p], final_edges);
            std::vector<uint32_t>& taken = neighbours[workers.thread_of(ws)].value;
            const auto take = [&](ArcSpan<const WorkingArc> arcs) {
                for (const WorkingArc& a : arcs) {
                    const uint32_t x = a.neighbor;
                    if (state.contracted[x] == 0 && claimed[x].exchange(iteration, std::memory_order_relaxed) != iteration)
                        taken.push_back(x);
                }
            };
            take(state.out_arcs[v]);
            take(state.in_arcs[v]);
        }, batch_grain);
        affected.clear();
        for (OwnLines<std::vector<uint32_t>>& list : neighbours) {
            std::vector<uint32_t>& taken = list.value;
            affected.insert(affected.end(), taken.begin(), taken.end());
            taken.clear();
        }
        state.out_arcs.release_all(nodes, crew_runner);
        state.in_arcs.release_all(nodes, crew_runner);
        tidy_lists(state, crew_runner);
        // Each live neighbour of the batch counts its arcs to the batch (what
        // update_neighbors counts from the batch's side: every arc is in both
        // lists) and drops them.
        workers.run(affected.size(), [&](std::size_t p, WitnessWorkspace&) {
            const uint32_t x = affected[p];
            uint32_t arcs_to_batch = 0;
            uint32_t raised = level[x];
            const auto count = [&](ArcSpan<const WorkingArc> arcs) {
                for (const WorkingArc& a : arcs) {
                    const uint32_t y = a.neighbor;
                    if (state.contracted[y] == 0 || level[y] < first_rank) continue;
                    ++arcs_to_batch;
                    raised = std::max(raised, level[y] + 1);
                }
            };
            count(state.out_arcs[x]);
            count(state.in_arcs[x]);
            contracted_neighbors[x] += arcs_to_batch;
            level[x] = raised;
            const auto live = [&state](const WorkingArc& a) { return state.contracted[a.neighbor] == 0; };
            state.out_arcs.keep_if(x, live);
            state.in_arcs.keep_if(x, live);
        }, list_grain(state, affected.size(), [&affected](std::size_t p) { return affected[p]; }));
        if (lazy) {
            lazy_refresh.refresh(state, config, k, contracted_neighbors, level, affected, priority, workers);
            affected.insert(affected.end(), deferred.begin(), deferred.end());
        } else {
            workers.run(affected.size(), [&](std::size_t p, WitnessWorkspace& ws) {
                const uint32_t x = affected[p];
                priority[x] = contraction_priority(state, ws, x, contracted_neighbors[x], level[x], config);
            }, search_grain(pair_estimate(state, affected.size(), [&affected](std::size_t p) { return affected[p]; })));
        }
        selector.refresh(state, priority, affected, crew_runner);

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
    std::vector<OwnLines<std::vector<OverlayEdge>>>().swap(found);
    claimed.reset();
    selector = BatchSelector();
    lazy_refresh = LazyRefresh(0);
    applier = ShortcutApplier(0);
    return assemble_contraction_result(std::move(final_edges), set_aside, std::move(level), std::move(order),
                                       crew_runner);
}

}  // namespace nubrix
