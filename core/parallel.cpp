#include "core/parallel.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "core/number_parse.h"

namespace nubrix {

namespace {

std::atomic<int> g_thread_cap{0};  // 0: no cap set
std::atomic<double> g_threshold_scale{1.0};

// Fork safety. The OpenMP runtime keeps the worker threads of a thread's teams in
// a pool owned by that thread; fork copies the pool but not its threads, so a team
// started in the child from the thread that forked waits forever for workers that
// do not exist. Once a team of more than one thread may have run, the child's
// forking thread runs every region on itself; any other thread of the child starts
// with an empty pool and gets its own workers.
std::atomic<bool> g_team_may_have_run{false};
std::atomic<bool> g_forked_after_team{false};
pthread_t g_forking_thread;
std::once_flag g_fork_handler_once;

void on_fork_child() {
    if (g_team_may_have_run.load(std::memory_order_relaxed)) {
        g_forking_thread = pthread_self();
        g_forked_after_team.store(true, std::memory_order_release);
    }
}

void install_fork_handler() {
    std::call_once(g_fork_handler_once, [] { pthread_atfork(nullptr, nullptr, on_fork_child); });
}

bool on_forking_thread_of_child() {
    return g_forked_after_team.load(std::memory_order_acquire) && pthread_equal(pthread_self(), g_forking_thread);
}

int processor_count() {
#ifdef _OPENMP
    return std::max(1, omp_get_num_procs());
#else
    return 1;
#endif
}

}  // namespace

int max_threads() {
    install_fork_handler();
    if (on_forking_thread_of_child()) return 1;
    const int cap = g_thread_cap.load(std::memory_order_relaxed);
#ifdef _OPENMP
    // The OpenMP default comes from OMP_NUM_THREADS, which may ask for any count;
    // it gets the same clamp as a cap set through set_max_threads.
    const int n = cap > 0 ? cap : std::clamp(omp_get_max_threads(), 1, processor_count());
#else
    const int n = cap > 0 ? cap : 1;
#endif
    if (n > 1) g_team_may_have_run.store(true, std::memory_order_relaxed);
    return n;
}

int set_max_threads(int n) {
    install_fork_handler();
    const int cap = std::clamp(n, 1, processor_count());
    g_thread_cap.store(cap, std::memory_order_relaxed);
    return cap;
}

int available_processors() { return processor_count(); }

bool in_parallel_region() {
#ifdef _OPENMP
    return omp_in_parallel() != 0;
#else
    return false;
#endif
}

int thread_index() {
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

double parallel_threshold_scale() { return g_threshold_scale.load(std::memory_order_relaxed); }

double set_parallel_threshold_scale(double scale) {
    if (!(scale >= 0.0) || !std::isfinite(scale))
        throw std::invalid_argument("set_parallel_threshold_scale: scale must be a finite number >= 0, got " +
                                    format_shortest(scale));
    g_threshold_scale.store(scale, std::memory_order_relaxed);
    return scale;
}

namespace {

// How much more work a team needs while the machine is oversubscribed. Then a
// team's threads wait for cores, and the region for the last of them: about one
// scheduling period, 5 to 20 ms, whatever the work (measured: a region that
// costs 20 us on an idle machine cost 6 to 11 ms with 23 to 45 runnable tasks on
// 8 cores). A team pays off there only for work of some 50 ms and more.
constexpr double kBusyMachineFactor = 16.0;
// The machine's load is read at most this often.
constexpr int64_t kLoadReadIntervalNs = 100'000'000;

std::atomic<int64_t> g_load_read_at{INT64_MIN};
std::atomic<bool> g_machine_busy{false};

// True when more tasks are runnable on the whole machine than it has processors,
// not counting a team of this process (its threads may still be spinning after
// the last region): the fourth field of /proc/loadavg, "runnable/total", taken
// at most every 100 ms. False when it cannot be read.
bool machine_busy() {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const int64_t last = g_load_read_at.load(std::memory_order_relaxed);
    if (last != INT64_MIN && now - last < kLoadReadIntervalNs) return g_machine_busy.load(std::memory_order_relaxed);
    g_load_read_at.store(now, std::memory_order_relaxed);
    bool busy = false;
    char text[128] = {};
    std::size_t length = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        length = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
    }
    // "0.52 0.58 0.59 3/245 12345": the fourth field's first number, read
    // without the locale.
    const char* p = text;
    const char* end = text + length;
    for (int field = 0; field < 3 && p < end; ++field) {
        while (p < end && *p != ' ') ++p;
        while (p < end && *p == ' ') ++p;
    }
    long runnable = 0;
    if (std::from_chars(p, end, runnable).ec == std::errc()) {
        const long processors = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
        busy = runnable - max_threads() > processors;
    }
    g_machine_busy.store(busy, std::memory_order_relaxed);
    return busy;
}

}  // namespace

int threads_for_work(uint64_t iterations, double work, const ForkRule& rule) {
    const double scale = parallel_threshold_scale();
    if (iterations < 2 || !(work > scale * static_cast<double>(rule.fork_above_work)) || in_parallel_region())
        return 1;
    const int cap = max_threads();
    if (cap < 2) return 1;
    if (scale > 0.0 && machine_busy() && !(work > kBusyMachineFactor * scale * static_cast<double>(rule.fork_above_work)))
        return 1;
    const double per_thread = std::max(1.0, scale * static_cast<double>(rule.work_per_thread));
    const double wanted = std::min(work / per_thread, static_cast<double>(iterations));
    return static_cast<int>(std::max(1.0, std::min(wanted, static_cast<double>(cap))));
}

}  // namespace nubrix
