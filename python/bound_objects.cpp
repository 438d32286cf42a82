// The fork generation of the objects that hold a mutex.
#include "python/bound_objects.h"

#include <pthread.h>

#include <atomic>

namespace nubrix::python {

namespace {

std::atomic<unsigned> g_fork_generation{0};

// Runs in the child, where only the thread that forked exists.
void count_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

unsigned fork_generation() {
    // Installed on first use, which comes before any object with a mutex exists.
    static const int installed = pthread_atfork(nullptr, nullptr, &count_fork_in_child);
    (void)installed;
    return g_fork_generation.load(std::memory_order_relaxed);
}

}  // namespace nubrix::python
