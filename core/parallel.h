// Thread cap and exception transport for the parallel kernels.
//
// OpenMP keeps its thread-count setting per thread, so a cap set from Python's
// main thread would not reach a kernel started from another Python thread. The
// cap therefore lives in one process-wide value that every parallel region passes
// as its num_threads clause.
//
// No exception may leave an OpenMP region (the runtime would terminate the
// process), so each region body runs under ParallelErrors::run, which keeps the
// first exception; rethrow() raises it on the calling thread after the region.
#pragma once

#include <exception>
#include <mutex>

namespace nubrix {

// Threads a parallel region may use: the cap when set, otherwise the OpenMP default.
int max_threads();
// Sets the process-wide cap to max(1, n).
void set_max_threads(int n);
// True on a thread that runs inside an active parallel region; kernels called from
// one run their loops on the calling thread instead of nesting a team.
bool in_parallel_region();

class ParallelErrors {
public:
    template <typename F>
    void run(F&& body) noexcept {
        try {
            body();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!first_) first_ = std::current_exception();
        }
    }
    bool failed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<bool>(first_);
    }
    void rethrow() {
        if (first_) std::rethrow_exception(first_);
    }

private:
    mutable std::mutex mutex_;
    std::exception_ptr first_;
};

}  // namespace nubrix
