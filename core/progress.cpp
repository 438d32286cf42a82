#include "core/progress.h"

namespace nubrix {

namespace {
thread_local ProgressCounter* t_counter = nullptr;
}  // namespace

ProgressCounter* current_progress() { return t_counter; }

ProgressScope::ProgressScope(ProgressCounter* counter) : previous_(t_counter) { t_counter = counter; }

ProgressScope::~ProgressScope() { t_counter = previous_; }

ProgressWork::ProgressWork(uint64_t total) {
    ProgressCounter* counter = t_counter;
    if (counter == nullptr) return;
    bool unclaimed = false;
    if (!counter->claimed.compare_exchange_strong(unclaimed, true)) return;
    counter->total.store(total, std::memory_order_relaxed);
    counter_ = counter;
}

}  // namespace nubrix
