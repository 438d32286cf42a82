#include "core/interrupt.h"

#include <atomic>
#include <chrono>

namespace nubrix {

namespace {

std::atomic<InterruptCheck> g_check{nullptr};

// A human notices a stop within about a second; a tenth of that keeps the check's
// own cost (the Python one takes the interpreter lock) out of every profile.
constexpr std::chrono::milliseconds kPollInterval{100};

thread_local std::chrono::steady_clock::time_point t_next_check{};

}  // namespace

void set_interrupt_check(InterruptCheck check) { g_check.store(check, std::memory_order_release); }

void poll_interrupt() {
    const InterruptCheck check = g_check.load(std::memory_order_acquire);
    if (check == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < t_next_check) return;
    t_next_check = now + kPollInterval;
    if (check()) throw Interrupted();
}

}  // namespace nubrix
