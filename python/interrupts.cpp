// Ctrl-C during long native calls: the interrupt check and its translator.
#include "python/binding.h"

#include "core/interrupt.h"
#include "python/progress_report.h"

namespace nubrix::python {

namespace {

// The exception a signal handler raised on this thread, held until the call that
// polled has unwound to its binding.
struct PendingError {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};
thread_local PendingError t_pending;

// The progress report of the call running on this thread, if it takes one.
thread_local ProgressReport* t_report = nullptr;

// Keeps the exception now set as the one to raise when the call has unwound.
void keep_pending_error() {
    Py_XDECREF(t_pending.type);
    Py_XDECREF(t_pending.value);
    Py_XDECREF(t_pending.traceback);
    PyErr_Fetch(&t_pending.type, &t_pending.value, &t_pending.traceback);
}

bool python_interrupt_pending() {
    if (PyGILState_GetThisThreadState() == nullptr) return false;  // not an interpreter thread
    const PyGILState_STATE state = PyGILState_Ensure();
    bool raised = PyErr_CheckSignals() != 0;
    if (raised) {
        keep_pending_error();
    } else if (t_report != nullptr) {
        // A kernel may hold the lock the whole call (those run by tiled_fragility_analysis),
        // so the report may come from here too.
        raised = !t_report->report(-1.0);
    }
    PyGILState_Release(state);
    return raised;
}

}  // namespace

ProgressReport::ProgressReport(const py::object& progress, const char* operation) {
    if (progress.is_none() || progress.ptr() == Py_False) return;
    if (!PyCallable_Check(progress.ptr()))
        throw py::type_error(std::string(operation) + ": progress must be a callable taking the fraction done, None "
                             "or False, got " + py::str(py::type::handle_of(progress).attr("__name__")).cast<std::string>());
    callable_ = progress;
    callable_(0.0);
    last_ = 0.0;
    previous_ = t_report;
    t_report = this;
    scope_.emplace(&counter_);
    active_ = true;
}

ProgressReport::~ProgressReport() {
    if (active_) t_report = previous_;
}

bool ProgressReport::report(double fraction) {
    if (fraction < 0.0) fraction = counter_.fraction();
    if (!(fraction > last_)) return true;
    last_ = fraction;
    PyObject* result = PyObject_CallFunction(callable_.ptr(), "d", fraction);
    if (result == nullptr) {
        keep_pending_error();
        return false;
    }
    Py_DECREF(result);
    return true;
}

void ProgressReport::finish() {
    if (!active_) return;
    t_report = previous_;
    scope_.reset();
    active_ = false;
    if (!(last_ < 1.0)) return;
    last_ = 1.0;
    py::object result = callable_(1.0);
}

void install_interrupt_handling() {
    set_interrupt_check(&python_interrupt_pending);
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Interrupted&) {
            if (t_pending.type != nullptr) {
                PyErr_Restore(t_pending.type, t_pending.value, t_pending.traceback);
                t_pending = PendingError{};
            } else {
                PyErr_SetNone(PyExc_KeyboardInterrupt);
            }
        }
    });
}

}  // namespace nubrix::python
