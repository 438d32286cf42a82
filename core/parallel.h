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

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>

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
// Whether a loop of `work` units (nodes and edges visited, summed over its
// iterations) is worth a thread team. Starting and joining a team costs tens of
// microseconds, and far more while other processes hold the cores (the team's
// threads wait for one another); 2^18 units take about a millisecond on one core.
inline bool worth_a_team(uint64_t work) { return work >= (uint64_t{1} << 18); }
// Number of the calling thread within its parallel region's team (0 to the team
// size - 1); 0 outside any region.
int thread_index();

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

}  // namespace nubrix
