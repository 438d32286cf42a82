// Progress of a long native call reported to a Python callable.
//
// A binding that takes `progress` makes a ProgressReport before the native call
// and calls finish() after it. The report installs a counter on the calling
// thread (core/progress.h) that the kernel advances without the interpreter
// lock; the interrupt check (python/interrupts.cpp), which runs on this thread at
// most every 100 ms, takes the lock and hands the callable the new fraction. An
// exception the callable raises ends the call as Ctrl-C does and is raised once
// the call has unwound.
#pragma once

#include "python/binding.h"

#include <pybind11/typing.h>

#include <optional>

#include "core/progress.h"

namespace nubrix::python {

// The type of a `progress` argument: a callable taking the fraction done, or None
// (False, as the Python package's calls take it, also reports nothing).
using ProgressIn = py::typing::Optional<py::typing::Callable<void(double)>>;

class ProgressReport {
public:
    // `operation` names the call in the TypeError for a `progress` that is not
    // callable. With None or False the report does nothing. Otherwise it hands the
    // callable 0.0 now (the lock held).
    ProgressReport(const py::object& progress, const char* operation);
    ~ProgressReport();
    ProgressReport(const ProgressReport&) = delete;
    ProgressReport& operator=(const ProgressReport&) = delete;

    // Called by the interrupt check with the lock held, on the thread that made the
    // report: hands the callable the fraction when it grew. False when the callable
    // raised (its exception is then the pending one).
    bool report(double fraction);
    // After the call, the lock held: hands the callable 1.0 (once).
    void finish();

private:
    py::object callable_;
    ProgressCounter counter_;
    double last_ = -1.0;
    std::optional<ProgressScope> scope_;
    ProgressReport* previous_ = nullptr;
    bool active_ = false;
};

// Runs `call` (which releases the lock itself when it should) with progress
// reported to `progress`, then reports 1.0.
template <typename F>
auto with_progress(const py::object& progress, const char* operation, F&& call) -> decltype(call()) {
    ProgressReport report(progress, operation);
    auto result = call();
    report.finish();
    return result;
}

}  // namespace nubrix::python
