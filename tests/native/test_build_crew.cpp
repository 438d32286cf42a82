// The parallel hierarchy build's own machinery: the crew that runs its phases
// (every slot once, a slot's exception raised after the phase) and the batch
// selection with its mended order (against a selection from a fresh sort), and
// the working lists changed many at once (against one at a time).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cache_line.h"
#include "core/ch/arc_lists.h"
#include "core/ch/batch_selection.h"
#include "core/ch/build_crew.h"
#include "core/ch/contraction_state.h"
#include "core/random.h"
#include "test_graphs.h"

namespace nubrix {
namespace {

// A crew of `workers` threads besides the calling one, with their workspaces.
struct CrewFixture {
    explicit CrewFixture(uint32_t workers) : own(4) {
        for (uint32_t i = 0; i < workers; ++i) ws.emplace_back(4);
        crew = std::make_unique<BuildCrew>(workers, ws, own);
    }
    std::vector<WitnessWorkspace> ws;
    WitnessWorkspace own;
    std::unique_ptr<BuildCrew> crew;
};

// Every slot runs exactly once, on the calling thread or spread, whatever the
// length against the grain.
TEST(BuildCrew, EverySlotRunsOnce) {
    for (const uint32_t workers : {0u, 1u, 5u}) {
        CrewFixture f(workers);
        for (const std::size_t grain : {std::size_t{0}, std::size_t{1}, std::size_t{8}}) {
            for (const std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{47},
                                          std::size_t{48}, std::size_t{5000}}) {
                std::vector<std::atomic<uint32_t>> runs(len);
                for (auto& r : runs) r.store(0);
                f.crew->run(len, [&](std::size_t p, WitnessWorkspace&) { runs[p].fetch_add(1); }, grain);
                for (std::size_t p = 0; p < len; ++p)
                    ASSERT_EQ(runs[p].load(), 1u) << "workers " << workers << " grain " << grain << " len " << len
                                                  << " slot " << p;
            }
        }
    }
}

// A slot that throws: the phase ends, its exception is raised on the calling
// thread (whichever thread ran the slot), no slot runs twice, and the crew runs
// the next phase in full.
TEST(BuildCrew, SlotExceptionIsRaisedAfterThePhase) {
    for (const uint32_t workers : {0u, 3u, 7u}) {
        CrewFixture f(workers);
        for (const std::size_t failing : {std::size_t{0}, std::size_t{1234}, std::size_t{3999}}) {
            std::vector<std::atomic<uint32_t>> runs(4000);
            for (auto& r : runs) r.store(0);
            const auto body = [&](std::size_t p, WitnessWorkspace&) {
                runs[p].fetch_add(1);
                if (p == failing) throw std::out_of_range("slot " + std::to_string(p));
            };
            try {
                f.crew->run(runs.size(), body, 0);
                ADD_FAILURE() << "no exception, workers " << workers << " failing " << failing;
            } catch (const std::out_of_range& e) {
                EXPECT_EQ(std::string(e.what()), "slot " + std::to_string(failing));
            }
            EXPECT_EQ(runs[failing].load(), 1u);
            for (const auto& r : runs) ASSERT_LE(r.load(), 1u);

            std::atomic<uint64_t> sum{0};
            f.crew->run(4000, [&](std::size_t p, WitnessWorkspace&) { sum.fetch_add(p); }, 0);
            EXPECT_EQ(sum.load(), 3999u * 4000u / 2) << "workers " << workers << " failing " << failing;
        }
    }
}

// The batch a fresh sort of the live nodes by (priority, id) gives: the walk
// that BatchSelector::select promises.
Batch batch_from_a_sort(const ContractionState& state, const std::vector<double>& priority, uint32_t batch_size) {
    std::vector<uint32_t> live;
    for (uint32_t v = 0; v < state.node_count; ++v)
        if (state.contracted[v] == 0) live.push_back(v);
    std::sort(live.begin(), live.end(), [&](uint32_t a, uint32_t b) {
        return priority[a] < priority[b] || (priority[a] == priority[b] && a < b);
    });
    std::vector<uint8_t> blocked(state.node_count, 0);
    Batch batch;
    for (const uint32_t v : live) {
        if (batch.nodes.size() >= batch_size) break;
        if (blocked[v] != 0) continue;
        const auto slot = static_cast<uint32_t>(batch.nodes.size());
        batch.nodes.push_back(v);
        uint32_t live_arcs = 0;
        for (const WorkingArc& a : state.out_arcs[v]) {
            if (state.contracted[a.neighbor] != 0) continue;
            blocked[a.neighbor] = 1;
            ++live_arcs;
        }
        const auto in = state.in_arcs[v];
        for (uint32_t k = 0; k < in.size(); ++k) {
            if (state.contracted[in[k].neighbor] != 0) continue;
            blocked[in[k].neighbor] = 1;
            ++live_arcs;
            batch.tasks.emplace_back(slot, k);
        }
        batch.dense.push_back(is_dense(state, live_arcs) ? 1 : 0);
    }
    return batch;
}

// The selector mends its order after each round (the batch leaves, changed
// priorities move) instead of sorting again: round after round its batches must
// be those of a fresh sort. Priorities are small integers (many ties, so the id
// decides), the rounds change many nodes (past the sizes where sorts and merges
// are cut into pieces) or a few, and the pieces run in reverse order or on a
// crew of threads.
TEST(BatchSelector, MendedOrderSelectsLikeAFreshSort) {
    Rng rng(77);
    const uint32_t side = 110;  // 12,100 nodes: the first sort is cut into runs
    ContractionState state(testing::weighted_grid(rng, side));
    const uint32_t n = state.node_count;
    CrewFixture f(3);
    const TaskRunner reverse = [](std::size_t count, const std::function<void(std::size_t)>& task) {
        for (std::size_t t = count; t-- > 0;) task(t);
    };
    for (const TaskRunner& run : {reverse, f.crew->runner()}) {
        for (uint32_t v = 0; v < n; ++v) state.contracted[v] = 0;
        std::vector<double> priority(n);
        for (double& p : priority) p = static_cast<double>(bounded(rng, 40));
        BatchSelector selector(n, priority, run);
        Batch batch;
        for (uint32_t round = 0; round < 12; ++round) {
            const uint32_t batch_size = round % 3 == 0 ? 5 : 900;
            selector.select(state, batch_size, batch);
            const Batch expected = batch_from_a_sort(state, priority, batch_size);
            ASSERT_EQ(batch.nodes, expected.nodes) << "round " << round;
            ASSERT_EQ(batch.dense, expected.dense) << "round " << round;
            ASSERT_EQ(batch.tasks, expected.tasks) << "round " << round;
            for (const uint32_t v : batch.nodes) state.contracted[v] = 1;
            // Changed: every live node in even rounds (sorted in pieces), a
            // few dozen in odd ones; each once.
            std::vector<uint32_t> changed;
            for (uint32_t v = 0; v < n; ++v)
                if (state.contracted[v] == 0 && (round % 2 == 0 || bounded(rng, 300) == 0)) changed.push_back(v);
            for (const uint32_t v : changed) priority[v] = static_cast<double>(bounded(rng, 40));
            selector.refresh(state, priority, changed, run);
        }
    }
}

// The working lists' changes of many lists at once, on a crew, against the same
// lists changed by the calling thread one list at a time (release) or in turn
// (reserve_more_all): the same arcs in every list, and the same room held and
// allocated after every round, so the blocks emptied by a round are freed
// alike. Rounds grow thousands of lists (past the size where the moves are
// spread) in groups, append to them, release thousands (past the size where
// releases are cut into pieces) and compact when due.
TEST(ArcLists, ChangesOfManyListsAtOnceMatchOneAtATime) {
    Rng rng(2024);
    const uint32_t n = 20000;
    std::vector<uint32_t> capacity(n);
    for (uint32_t& c : capacity) c = static_cast<uint32_t>(bounded(rng, 7));
    ArcLists spread(n, capacity);
    ArcLists in_turn(n, capacity);
    std::vector<std::vector<WorkingArc>> expected(n);
    std::vector<uint8_t> released(n, 0);
    CrewFixture f(3);
    const TaskRunner crew = f.crew->runner();
    const auto same = [&](uint32_t round) {
        uint64_t room = 0;
        for (uint32_t v = 0; v < n; ++v) {
            const ArcSpan<const WorkingArc> list = static_cast<const ArcLists&>(spread)[v];
            ASSERT_EQ(list.size(), expected[v].size()) << "round " << round << " node " << v;
            for (uint32_t i = 0; i < list.size(); ++i) {
                ASSERT_EQ(list[i].neighbor, expected[v][i].neighbor) << "round " << round << " node " << v;
                ASSERT_EQ(list[i].weight, expected[v][i].weight);
            }
            ASSERT_EQ(spread.capacity(v), in_turn.capacity(v));
            room += spread.capacity(v);
        }
        ASSERT_EQ(spread.live_arcs(), room) << "round " << round;
        ASSERT_EQ(spread.live_arcs(), in_turn.live_arcs()) << "round " << round;
        ASSERT_EQ(spread.allocated_arcs(), in_turn.allocated_arcs()) << "round " << round;
    };
    uint32_t next_arc = 0;
    uint32_t compactions = 0;
    for (uint32_t round = 0; round < 8; ++round) {
        // Grow a third of the live lists, in groups of random sizes (some
        // empty), then fill each with what it asked for: no list moves.
        std::vector<OwnLines<ArcLists::Needs>> groups(1 + bounded(rng, 12));
        for (uint32_t v = 0; v < n; ++v) {
            if (released[v] != 0 || bounded(rng, 3) != 0) continue;
            const auto extra = static_cast<uint32_t>(1 + bounded(rng, round % 2 == 0 ? 4 : 300));
            groups[bounded(rng, groups.size())].value.emplace_back(v, extra);
        }
        spread.reserve_more_all(groups, crew);
        in_turn.reserve_more_all(groups, run_in_turn);
        for (const OwnLines<ArcLists::Needs>& group : groups) {
            for (const auto& [v, extra] : group.value) {
                ASSERT_GE(spread.capacity(v) - spread[v].size(), extra);
                const WorkingArc* before = spread[v].data();
                for (uint32_t i = 0; i < extra; ++i) {
                    const WorkingArc arc{static_cast<double>(next_arc), next_arc % n, INVALID_NODE};
                    ++next_arc;
                    spread.push_back(v, arc);
                    in_turn.push_back(v, arc);
                    expected[v].push_back(arc);
                }
                ASSERT_EQ(spread[v].data(), before) << "the room reserved was not there";
            }
        }
        same(round);
        // Release a sixth of the live lists, then half (enough to make a
        // compaction due), and all of them in the last round.
        std::vector<uint32_t> nodes;
        for (uint32_t v = 0; v < n; ++v)
            if (released[v] == 0 && (round == 7 || bounded(rng, round < 4 ? 6 : 2) == 0)) nodes.push_back(v);
        shuffle(nodes, rng);
        spread.release_all(nodes, crew);
        for (const uint32_t v : nodes) {
            in_turn.release(v);
            expected[v].clear();
            released[v] = 1;
        }
        same(round);
        if (spread.compaction_due()) {
            ++compactions;
            spread.compact(crew);
            in_turn.compact();
            same(round);
        }
    }
    EXPECT_EQ(spread.live_arcs(), 0u);
    EXPECT_GT(compactions, 0u);
}

// Lists released many at once give their blocks back: once every list of the
// older blocks is released, only the newest block, still being filled, stays.
TEST(ArcLists, ReleasingEveryListFreesTheOlderBlocks) {
    const uint32_t n = 4096;
    const std::vector<uint32_t> capacity(n, 100);  // 409,600 arcs: seven blocks
    ArcLists lists(n, capacity);
    const uint64_t before = lists.allocated_arcs();
    std::vector<uint32_t> nodes(n);
    for (uint32_t v = 0; v < n; ++v) nodes[v] = v;
    CrewFixture f(3);
    lists.release_all(nodes, f.crew->runner());
    EXPECT_EQ(lists.live_arcs(), 0u);
    EXPECT_GT(before, 400000u);
    EXPECT_LE(lists.allocated_arcs(), 65536u);
}

}  // namespace
}  // namespace nubrix
