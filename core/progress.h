// How far a long native call has come, for a host that shows it (a progress bar).
//
// The host makes a ProgressCounter and installs it on the calling thread with a
// ProgressScope for the length of the call. The call's outermost long loop claims
// it, on that thread, with a ProgressWork of its item count (path edges, sources,
// tiles, runs) and advances it once per item from whichever thread of its team
// did the item. The host reads fraction() when it likes; the Python host reads
// it where it polls for Ctrl-C (core/interrupt.h), so reporting takes no lock
// and no interpreter per item. Only the first ProgressWork of a call claims the
// counter, so a kernel that calls other kernels counts its own loop only; without
// an installed counter a ProgressWork does nothing and an item costs one test of
// a null pointer.
#pragma once

#include <atomic>
#include <cstdint>

namespace nubrix {

struct ProgressCounter {
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> total{0};
    std::atomic<bool> claimed{false};

    // done / total, clamped to [0, 1]; 0 before a loop claimed the counter.
    double fraction() const {
        const uint64_t t = total.load(std::memory_order_relaxed);
        const uint64_t d = done.load(std::memory_order_relaxed);
        if (t == 0) return 0.0;
        return d >= t ? 1.0 : static_cast<double>(d) / static_cast<double>(t);
    }
};

// The calling thread's counter (nullptr when none is installed).
ProgressCounter* current_progress();

// Installs `counter` (nullptr for none) as the calling thread's counter until the
// scope ends, then puts back the one before.
class ProgressScope {
public:
    explicit ProgressScope(ProgressCounter* counter);
    ~ProgressScope();
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

private:
    ProgressCounter* previous_;
};

// A loop of `total` items. Made on the thread that called the kernel, before the
// loop; advance() may then be called from any thread.
class ProgressWork {
public:
    explicit ProgressWork(uint64_t total);
    void advance(uint64_t items = 1) const noexcept {
        if (counter_ != nullptr) counter_->done.fetch_add(items, std::memory_order_relaxed);
    }
    // For loops that count their own items (a build reporting percentages):
    // sets the items done so far; it must not decrease.
    void set_done(uint64_t items) const noexcept {
        if (counter_ != nullptr) counter_->done.store(items, std::memory_order_relaxed);
    }

private:
    ProgressCounter* counter_ = nullptr;
};

}  // namespace nubrix
