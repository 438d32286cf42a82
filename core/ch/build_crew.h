// The worker threads of a parallel hierarchy build and how each phase of the
// build is shared among them.
//
// Internal to the parallel build, which runs on this pool of its own rather than
// on OpenMP; the build sizes the crew within the process-wide thread cap
// (core/parallel.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/cache_line.h"
#include "core/ch/task_runner.h"
#include "core/ch/witness_search.h"
#include "core/parallel.h"

namespace nubrix {

// The worker threads of one build: started once, when the build starts, and
// joined when it ends (also when it ends by an exception).
//
// run(len, body, grain) runs body(slot, workspace) for slots 0..len-1 and returns
// when all are done. Phases of fewer than `grain` slots per thread (at least 2)
// run on the calling thread alone, since waking the workers costs more than
// cheap slots; grain 0 spreads any two slots or more. The
// calling thread takes part, with its own workspace; the
// workers take slots in chunks from a shared counter, each with its own
// workspace (the cost of a slot varies a lot with the degree of its node, so
// fixed slices would leave most workers idle at the end of a phase). A take is a
// quarter of a thread's share of the slots left, so chunks shrink to single
// slots as the phase ends: few takes in all, and the last ones finish together
// (with fixed chunks of a hundred priorities, threads that ran out waited for
// the last chunk of another, milliseconds per phase). A phase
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
class BuildCrew {
public:
    BuildCrew(uint32_t workers, std::vector<WitnessWorkspace>& worker_ws, WitnessWorkspace& own_ws)
        : worker_ws_(worker_ws), own_ws_(own_ws), errors_(workers + 1), invited_(workers) {
        threads_.reserve(workers);
        try {
            for (uint32_t i = 0; i < workers; ++i) threads_.emplace_back([this, i] { work(i); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~BuildCrew() { stop(); }
    BuildCrew(const BuildCrew&) = delete;
    BuildCrew& operator=(const BuildCrew&) = delete;

    // Threads of the crew, the calling thread included.
    uint32_t size() const { return static_cast<uint32_t>(threads_.size()) + 1; }
    // The thread (0 to size() - 1) whose workspace `ws` is.
    uint32_t thread_of(const WitnessWorkspace& ws) const {
        return &ws == &own_ws_ ? static_cast<uint32_t>(threads_.size())
                               : static_cast<uint32_t>(&ws - worker_ws_.data());
    }
    // run() as a TaskRunner, spreading any two tasks or more.
    TaskRunner runner() {
        return [this](std::size_t count, const std::function<void(std::size_t)>& task) {
            run(count, [&task](std::size_t t, WitnessWorkspace&) { task(t); }, 0);
        };
    }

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
        const std::size_t share = (std::size_t{invited_} + 1) * 4;
        Job job{len, share, invited_, &body, [](const void* b, std::size_t p, WitnessWorkspace& ws) {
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
    // waited for longer than it worked on the phase itself, and for more than a
    // millisecond, halves the workers invited to the next phases; a run of phases
    // without such a wait invites one more again. (Waiting for the last slot of
    // another thread is no such sign: a slot, a priority of a node joined to many
    // others, can take a few hundred microseconds. With a bound of 50 us, on a
    // machine with nothing else to run, the crew kept shrinking and the phases
    // ran with four or five threads of eight on average.) Which thread runs
    // which slot changes no result.
    void adapt_crew(Clock::duration own, Clock::duration waited) {
        if (waited > own + std::chrono::milliseconds(1)) {
            invited_ /= 2;
            calm_phases_ = 0;
        } else if (invited_ < threads_.size() && ++calm_phases_ >= 8) {
            ++invited_;
            calm_phases_ = 0;
        }
    }

    struct Job {
        std::size_t len = 0;
        std::size_t share = 1;  // a take is this fraction of the slots left (at least one)
        uint32_t invited = 0;  // workers 0 .. invited - 1 take slots
        const void* body = nullptr;
        void (*call)(const void*, std::size_t, WitnessWorkspace&) = nullptr;
    };
    // The slot counter carries the phase in its high bits, so that a worker
    // still busy with an old phase cannot take slots of the next one.
    static constexpr unsigned kPhaseShift = 40;
    static constexpr uint64_t kPhaseMask = (uint64_t{1} << (64 - kPhaseShift)) - 1;
    static constexpr uint64_t kSlotMask = (uint64_t{1} << kPhaseShift) - 1;
    static constexpr std::chrono::microseconds kSpinTime{300};

    void take_chunks(const Job& job, uint64_t phase, uint32_t index, WitnessWorkspace& ws) {
        if (index < threads_.size() && index >= job.invited) return;
        const uint64_t tag = (phase & kPhaseMask) << kPhaseShift;
        uint64_t cur = next_.load(std::memory_order_relaxed);
        for (;;) {
            if ((cur & ~kSlotMask) != tag || (cur & kSlotMask) >= job.len) return;
            const std::size_t begin = cur & kSlotMask;
            const std::size_t size = std::max<std::size_t>(1, (job.len - begin) / job.share);
            if (!next_.compare_exchange_weak(cur, cur + size, std::memory_order_relaxed)) continue;
            const std::size_t end = begin + size;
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

    // Spins until ready() holds, for at most kSpinTime; whether it did. The
    // build's phases follow each other closely, most of them separated by a
    // few steps on the calling thread, so a worker that spins on finds the
    // next phase without going to sleep, and the calling thread sees the last
    // slot end without being woken. A sleeping thread takes tens of
    // microseconds to wake, during which the phase runs short of it. Measured
    // on New York (8 threads, 2,150 phases): spinning 12 us, the workers slept
    // before some 1,450 phases; spinning 300 us, before some 400, and the
    // build took 2.68 s against 2.76 s (mean of 14 runs each, alternated). The
    // bound is a time rather than a count of pauses, whose length differs
    // from one processor to another by ten times. OpenMP runtimes spin at
    // least as long by default.
    template <typename Ready>
    static bool spin_until(const Ready& ready) {
        const auto deadline = Clock::now() + kSpinTime;
        for (;;) {
            for (int i = 0; i < 32; ++i) {
                if (ready()) return true;
                spin_pause();
            }
            if (Clock::now() >= deadline) return ready();
        }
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
    // What the threads write during a phase (the slot counter, the count of slots
    // left) and what idle workers spin on (the phase) lie on separate cache lines,
    // so that a take does not invalidate the line every spinning worker reads.
    alignas(kCacheLineBytes) std::atomic<uint64_t> phase_{0};  // written under the mutex, after job_
    uint32_t sleepers_ = 0;                                    // workers waiting on wake_
    bool stopping_ = false;
    alignas(kCacheLineBytes) std::atomic<uint64_t> next_{0};
    std::atomic<bool> failed_{false};
    alignas(kCacheLineBytes) std::atomic<std::size_t> pending_{0};
    uint32_t invited_;             // calling thread only
    uint32_t calm_phases_ = 0;
};


}  // namespace nubrix
