// What a graph or hierarchy keeps between calls (core/derived_cache.h): derived
// data built once, also when many threads ask at once; workspaces lent to one
// thread at a time and found again by the next call; copies that start empty.
#include "core/derived_cache.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "core/incoming_edges.h"
#include "core/parallel.h"
#include "test_graphs.h"

namespace nubrix {
namespace {

struct Counted {
    int value = 0;
};

struct Scratch {
    std::vector<int> cells;
};

TEST(DerivedCache, ConcurrentFirstCallsBuildOnce) {
    const DerivedCache cache;
    std::atomic<int> builds{0};
    std::vector<const Counted*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            seen[i] = &cache.get<Counted>([&] {
                ++builds;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return Counted{42};
            });
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(builds.load(), 1);
    for (const Counted* c : seen) {
        EXPECT_EQ(c, seen[0]);
        EXPECT_EQ(c->value, 42);
    }
}

TEST(DerivedCache, AFailedBuildLeavesTheEntryToTheNextCall) {
    const DerivedCache cache;
    EXPECT_THROW(cache.get<Counted>([]() -> Counted { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_EQ(cache.get<Counted>([] { return Counted{7}; }).value, 7);
    EXPECT_EQ(cache.get<Counted>([] { return Counted{8}; }).value, 7);  // kept
}

TEST(DerivedCache, LeasesAreNeverSharedAndComeBackToThePool) {
    const DerivedCache cache;
    Scratch* first = nullptr;
    {
        DerivedCache::Lease<Scratch> a = cache.borrow<Scratch>();
        DerivedCache::Lease<Scratch> b = cache.borrow<Scratch>();
        EXPECT_NE(&*a, &*b);  // two at once: two workspaces
        a->cells.assign(5, 1);
        first = &*a;
    }
    EXPECT_EQ(cache.pooled_count(), 2u);
    std::set<Scratch*> again;
    {
        DerivedCache::Lease<Scratch> a = cache.borrow<Scratch>();
        DerivedCache::Lease<Scratch> b = cache.borrow<Scratch>();
        again = {&*a, &*b};
        EXPECT_EQ(cache.pooled_count(), 0u);
    }
    EXPECT_EQ(again.count(first), 1u);  // the same objects, arrays kept
    EXPECT_EQ(first->cells.size(), 5u);
}

TEST(DerivedCache, ManyThreadsEachHoldTheirOwnWorkspace) {
    const DerivedCache cache;
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 200; ++round) {
                DerivedCache::Lease<Scratch> lease = cache.borrow<Scratch>();
                lease->cells.assign(64, i);
                std::this_thread::yield();
                for (int c : lease->cells)
                    if (c != i) ++overlaps;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_LE(cache.pooled_count(), static_cast<std::size_t>(2 * available_processors()));
}

TEST(DerivedCache, ACopyOrAMoveOfTheOwnerStartsEmpty) {
    const ArrayGraph g = testing::graph_of(3, {{0, 1, 1.0}, {1, 2, 2.0}, {2, 0, 3.0}});
    const IncomingEdges& in = incoming_edges_of(g);
    EXPECT_EQ(&incoming_edges_of(g), &in);  // kept
    { DerivedCache::Lease<Scratch> lease = g.derived().borrow<Scratch>(); }
    const ArrayGraph copy = g;
    EXPECT_EQ(copy.derived().pooled_count(), 0u);
    EXPECT_NE(&incoming_edges_of(copy), &in);
    EXPECT_EQ(incoming_edges_of(copy).sources, in.sources);
    ArrayGraph moved = ArrayGraph(g);
    EXPECT_EQ(moved.derived().pooled_count(), 0u);
}

// Threads borrow and return workspaces in a tight loop while the main thread
// forks: each child borrows once from the same cache and finds it started over
// (its entry built again). Without the fork handlers a child would often find the
// cache's lock held by a thread that does not exist in it and wait forever (the
// alarm then ends it).
TEST(DerivedCache, AChildForkedWhileOtherThreadsBorrowCanBorrow) {
    const DerivedCache cache;
    (void)cache.get<Counted>([] { return Counted{1}; });
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                DerivedCache::Lease<Scratch> lease = cache.borrow<Scratch>();
                lease->cells.resize(1);
            }
        });
    int hung = 0;
    for (int round = 0; round < 50; ++round) {
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(5);
            { DerivedCache::Lease<Scratch> lease = cache.borrow<Scratch>(); }
            _exit(cache.get<Counted>([] { return Counted{2}; }).value == 2 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++hung;
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(hung, 0);
}

}  // namespace
}  // namespace nubrix
