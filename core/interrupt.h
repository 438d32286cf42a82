// Cooperative interruption of long native calls (Ctrl-C from Python).
//
// The host installs a check that says whether the user asked to stop; long loops
// call poll_interrupt(), which runs that check at most every 100 ms per thread and
// throws Interrupted when it says yes. The exception unwinds like any other: what
// was being built is dropped, never returned half-built. Parallel loops poll in
// ParallelErrors::run, so the first thread that sees the interrupt ends the region
// (the other iterations are skipped). The check decides itself on which threads
// it can look (the Python one looks only on threads that belong to the interpreter).
// Without an installed check polling costs a relaxed load.
#pragma once

#include <exception>

namespace nubrix {

struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

// True when the call should stop. Any polling thread may call it, several at once.
using InterruptCheck = bool (*)();

// Installs the process-wide check (nullptr removes it).
void set_interrupt_check(InterruptCheck check);

// Throws Interrupted when the installed check, run at most every 100 ms on this
// thread, reports an interrupt.
void poll_interrupt();

}  // namespace nubrix
