// The parallel hierarchy build's own machinery: the crew that runs its phases
// (every slot once, a slot's exception raised after the phase) and the batch
// selection with its mended order (against a selection from a fresh sort).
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

}  // namespace
}  // namespace nubrix
