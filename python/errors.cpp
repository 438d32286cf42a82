// The module's translation of native exceptions into Python exceptions.
#include "python/binding.h"

#include <cstring>
#include <exception>
#include <new>

namespace nubrix::python {

namespace {

// Sets `type` with `message` as the pending Python exception. Messages quote text
// from outside (a field of a Latin-1 feed, a raw JSON token, a path), which need
// not be UTF-8: strict decoding would replace the whole error by a
// UnicodeDecodeError that names neither the file nor the line, so bytes that are
// not UTF-8 show as \xNN escapes instead. An exception already pending becomes the
// cause of the new one, as in pybind11's own translation.
void set_python_error(PyObject* type, const char* message) {
    PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "backslashreplace");
    if (text == nullptr) return;  // the decoder's own error (out of memory) stays pending
    if (!PyErr_Occurred()) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
        return;
    }
    PyObject *cause_type = nullptr, *cause = nullptr, *cause_traceback = nullptr;
    PyErr_Fetch(&cause_type, &cause, &cause_traceback);
    PyErr_NormalizeException(&cause_type, &cause, &cause_traceback);
    if (cause_traceback != nullptr) {
        PyException_SetTraceback(cause, cause_traceback);
        Py_DECREF(cause_traceback);
    }
    Py_DECREF(cause_type);
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    PyObject *error_type = nullptr, *error = nullptr, *error_traceback = nullptr;
    PyErr_Fetch(&error_type, &error, &error_traceback);
    PyErr_NormalizeException(&error_type, &error, &error_traceback);
    Py_INCREF(cause);
    PyException_SetCause(error, cause);  // steals one reference
    PyException_SetContext(error, cause);  // steals the other
    PyErr_Restore(error_type, error, error_traceback);
}

// The Python type of each exception pybind11 defines to raise a given one.
PyObject* builtin_exception_type(const py::builtin_exception& e) {
    if (dynamic_cast<const py::value_error*>(&e) != nullptr) return PyExc_ValueError;
    if (dynamic_cast<const py::index_error*>(&e) != nullptr) return PyExc_IndexError;
    if (dynamic_cast<const py::key_error*>(&e) != nullptr) return PyExc_KeyError;
    if (dynamic_cast<const py::type_error*>(&e) != nullptr) return PyExc_TypeError;
    if (dynamic_cast<const py::stop_iteration*>(&e) != nullptr) return PyExc_StopIteration;
    if (dynamic_cast<const py::buffer_error*>(&e) != nullptr) return PyExc_BufferError;
    if (dynamic_cast<const py::import_error*>(&e) != nullptr) return PyExc_ImportError;
    if (dynamic_cast<const py::attribute_error*>(&e) != nullptr) return PyExc_AttributeError;
    if (dynamic_cast<const py::cast_error*>(&e) != nullptr) return PyExc_RuntimeError;
    if (dynamic_cast<const py::reference_cast_error*>(&e) != nullptr) return PyExc_RuntimeError;
    return nullptr;  // a kind added later: pybind11 sets it itself
}

}  // namespace

void install_error_translation() {
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const py::error_already_set&) {
            throw;  // a Python exception already: pybind11 restores it
        } catch (const std::exception& e) {
            // Chains of nested exceptions are left to pybind11, which raises each link.
            if (dynamic_cast<const std::nested_exception*>(&e) != nullptr) throw;
            PyObject* type = PyExc_RuntimeError;
            if (const auto* builtin = dynamic_cast<const py::builtin_exception*>(&e)) {
                type = builtin_exception_type(*builtin);
                if (type == nullptr) throw;
            } else if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
                type = PyExc_MemoryError;
            } else if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr ||
                       dynamic_cast<const std::domain_error*>(&e) != nullptr ||
                       dynamic_cast<const std::length_error*>(&e) != nullptr ||
                       dynamic_cast<const std::range_error*>(&e) != nullptr) {
                type = PyExc_ValueError;
            } else if (dynamic_cast<const std::out_of_range*>(&e) != nullptr) {
                type = PyExc_IndexError;
            } else if (dynamic_cast<const std::overflow_error*>(&e) != nullptr) {
                type = PyExc_OverflowError;
            }
            set_python_error(type, e.what());
        }
    });
}

}  // namespace nubrix::python
