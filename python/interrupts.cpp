// Ctrl-C during long native calls: the interrupt check and its translator.
#include "python/binding.h"

#include "core/interrupt.h"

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

bool python_interrupt_pending() {
    if (PyGILState_GetThisThreadState() == nullptr) return false;  // not an interpreter thread
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    if (raised) {
        Py_XDECREF(t_pending.type);
        Py_XDECREF(t_pending.value);
        Py_XDECREF(t_pending.traceback);
        PyErr_Fetch(&t_pending.type, &t_pending.value, &t_pending.traceback);
    }
    PyGILState_Release(state);
    return raised;
}

}  // namespace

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
