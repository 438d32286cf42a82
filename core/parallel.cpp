#include "core/parallel.h"

#include <algorithm>
#include <atomic>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace nubrix {

namespace {
std::atomic<int> g_thread_cap{0};  // 0: no cap set
}  // namespace

int max_threads() {
    const int cap = g_thread_cap.load(std::memory_order_relaxed);
    if (cap > 0) return cap;
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}

void set_max_threads(int n) {
    const int cap = std::max(1, n);
    g_thread_cap.store(cap, std::memory_order_relaxed);
#ifdef _OPENMP
    omp_set_num_threads(cap);
#endif
}

bool in_parallel_region() {
#ifdef _OPENMP
    return omp_in_parallel() != 0;
#else
    return false;
#endif
}

}  // namespace nubrix
