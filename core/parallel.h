// Thread cap and exception transport for the parallel kernels.
//
// OpenMP keeps its thread-count setting per thread, so a cap set from Python's
// main thread would not reach a kernel started from another Python thread. The
// cap therefore lives in one process-wide value that every parallel region passes
// as its num_threads clause.
//
// No exception may leave an OpenMP region (the runtime would terminate the
// process), so each region body runs under ParallelErrors::run, which keeps the
// first exception and skips the iterations after it; rethrow() raises it on the
// calling thread after the region.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>

#include "core/interrupt.h"

namespace nubrix {

// Threads a parallel region may use: the cap when set, otherwise the OpenMP default
// (OMP_NUM_THREADS) clamped to [1, number of processors available to the process].
// In a process made by fork after a parallel region may have run, the thread that
// called fork gets 1 (the OpenMP workers do not survive fork and a team started
// from that thread would wait for them forever); other threads of the child get
// the cap as usual.
int max_threads();
// Sets the process-wide cap to n clamped to [1, number of processors available to
// the process] and returns the cap set.
int set_max_threads(int n);
// Processors this process may run on (its CPU affinity), at least 1.
int available_processors();
// True on a thread that runs inside an active parallel region; kernels called from
// one run their loops on the calling thread instead of nesting a team.
bool in_parallel_region();
// Number of the calling thread within its parallel region's team (0 to the team
// size - 1); 0 outside any region.
int thread_index();

// A hint to the CPU that the thread is waiting in a loop (x86's pause), which
// spares the core's other thread and the memory bus while it spins.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

class ParallelErrors {
public:
    // Runs one iteration's body unless an earlier one failed; polls for an
    // interrupt first (core/interrupt.h), so a long loop ends soon after Ctrl-C.
    template <typename F>
    void run(F&& body) noexcept {
        if (failed_flag_.load(std::memory_order_relaxed)) return;
        try {
            poll_interrupt();
            body();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!first_) first_ = std::current_exception();
            failed_flag_.store(true, std::memory_order_relaxed);
        }
    }
    bool failed() const { return failed_flag_.load(std::memory_order_relaxed); }
    // For iteration bodies that run long, called inside run: polls for an
    // interrupt, and throws once another iteration has failed, so that every
    // thread leaves its iteration soon after the first failure instead of
    // finishing it (only the first exception is kept; the later throw is dropped).
    // Only threads of the interpreter see an interrupt, the others see it here.
    void checkpoint() {
        poll_interrupt();
        if (failed()) throw Interrupted();
    }
    void rethrow() {
        if (first_) std::rethrow_exception(first_);
    }

private:
    std::mutex mutex_;
    std::atomic<bool> failed_flag_{false};
    std::exception_ptr first_;
};

// When a loop of iterations whose cost is not known in advance (searches that
// settle a handful of nodes on a small graph and a million on a large one) is
// worth a thread team. Work is counted in the kernel's own unit (settled nodes
// plus edges looked at, for the searches), a count that does not depend on the
// machine or its load, so the same input forks the same way everywhere.
struct ForkRule {
    // A team starts only when the iterations left are expected to cost more
    // than this.
    uint64_t fork_above_work = 0;
    // ... and gets at most one thread per this much of that expected work.
    uint64_t work_per_thread = 1;
};

// The unit most kernels count work in: one node settled or one edge looked at by
// a search, so that a whole Dijkstra search costs n + m units. Measured on this
// machine (one thread, a grid of random travel times): 4 ns per unit on a
// 400-node graph that stays in cache, 11 ns at 3,600 nodes, 14 ns at 40,000, 24 ns
// on New York's 264,000 nodes. Starting a team of threads costs some 20 us on an
// idle machine, but 1 to 10 ms when other programs keep the cores busy (the
// team's threads wait for a core, and the region waits for the last of them): a
// 400-node location analysis of 10 Monte Carlo runs took 0.5 ms on one thread and
// 12 ms on four with the load at 45 on 8 cores. So a team starts only for some 2
// to 5 ms of work (200,000 units), and each of its threads gets at least half of
// that; below it the work stays on the calling thread, where it cannot be slower
// than on one thread.
inline constexpr ForkRule kSearchWorkFork{200000, 100000};

// The process-wide factor on every kernel's ForkRule (both of its figures),
// 1.0 unless set: 0 starts a team for any loop of two or more iterations that
// does any work (tests use it to run the parallel paths on small inputs), 2.0
// asks twice the work of each team. set_parallel_threshold_scale throws
// std::invalid_argument unless `scale` is a finite number >= 0, and returns it.
double parallel_threshold_scale();
double set_parallel_threshold_scale(double scale);

// The thread count for a loop of `iterations` expected to cost `work` units in
// all: 1 inside a parallel region, for fewer than 2 iterations, or when `work`
// is not above rule.fork_above_work (times the scale above); otherwise up to
// max_threads(), at most one per rule.work_per_thread units (likewise scaled,
// at least 1) and one per iteration.
int threads_for_work(uint64_t iterations, double work, const ForkRule& rule);

// Runs body(state, i) for every i in [0, count), body returning the work it did.
// The iterations run in order on the calling thread, with make_state()'s state,
// for as long as the work measured so far does not predict more than
// rule.fork_above_work for the rest (the mean work per iteration done, times
// the iterations left); the remaining iterations then go to a team (dynamic
// schedule, chunk 1; thread 0 goes on with the caller's state, every other
// thread makes its own). Inside a parallel region everything runs on the
// calling thread. Each iteration must write only its own slots, so the result
// does not depend on where the split fell or on the thread count. Exceptions,
// interrupts and the stop after a failure go through `errors` as in every
// parallel loop; the caller calls errors.rethrow() afterwards.
template <typename MakeState, typename Body>
void measured_parallel_for(int64_t count, const ForkRule& rule, ParallelErrors& errors, MakeState&& make_state,
                           Body&& body) {
    using State = decltype(make_state());
    if (count <= 0) return;
    std::optional<State> first;
    errors.run([&] { first.emplace(make_state()); });
    if (!first) return;
    const bool nested = in_parallel_region();
    uint64_t work = 0;
    int64_t i = 0;
    int threads = 1;
    while (i < count && !errors.failed()) {
        errors.run([&] { work += static_cast<uint64_t>(body(*first, i)); });
        ++i;
        const auto left = static_cast<uint64_t>(count - i);
        if (nested || left < 2) continue;
        // Mean work so far times the iterations left, in floating point: the
        // product of two large counts may not fit 64 bits.
        const double expected = static_cast<double>(work) / static_cast<double>(i) * static_cast<double>(left);
        threads = threads_for_work(left, expected, rule);
        if (threads > 1) break;
    }
    if (i >= count || errors.failed() || threads < 2) return;
    const int64_t start = i;
#pragma omp parallel num_threads(threads)
    {
        std::optional<State> own;
        State* state = nullptr;
        if (thread_index() == 0) {
            state = &*first;
        } else {
            errors.run([&] {
                own.emplace(make_state());
                state = &*own;
            });
        }
#pragma omp for schedule(dynamic, 1)
        for (int64_t j = start; j < count; ++j) {
            errors.run([&] {
                if (state != nullptr) body(*state, j);
            });
        }
    }
}

// The number of blocks of `block_size` that cover `count` items (the last one shorter).
inline std::size_t block_count(std::size_t count, std::size_t block_size) {
    return (count + block_size - 1) / block_size;
}

namespace detail {
// One block of for_each_block and for_each_block_in_turn.
template <typename Body>
void run_block(ParallelErrors& errors, std::size_t count, std::size_t block_size, std::size_t block, Body& body) {
    errors.run([&] {
        const std::size_t begin = block * block_size;
        body(begin, std::min(count, begin + block_size), block);
    });
}
}  // namespace detail

// Runs body(begin, end, block) for each block [begin, end) of block_count(count,
// block_size) blocks of [0, count), on a team of `threads` (static schedule;
// threads_for_work gives the count), then rethrows the first exception or
// interrupt, polled once per block. The blocks do not depend on the thread
// count: a body that writes only its own block's slots gives the same result on
// any.
template <typename Body>
void for_each_block(std::size_t count, std::size_t block_size, int threads, Body&& body) {
    const std::size_t blocks = block_count(count, block_size);
    ParallelErrors errors;
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int64_t block = 0; block < static_cast<int64_t>(blocks); ++block) {
        detail::run_block(errors, count, block_size, static_cast<std::size_t>(block), body);
    }
    errors.rethrow();
}

// As for_each_block, but each thread takes the next block left when it is done
// with one, so the team moves through the blocks together, in order (for a body
// whose blocks mostly use what earlier blocks wrote).
template <typename Body>
void for_each_block_in_turn(std::size_t count, std::size_t block_size, int threads, Body&& body) {
    const std::size_t blocks = block_count(count, block_size);
    ParallelErrors errors;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (int64_t block = 0; block < static_cast<int64_t>(blocks); ++block) {
        detail::run_block(errors, count, block_size, static_cast<std::size_t>(block), body);
    }
    errors.rethrow();
}

}  // namespace nubrix
