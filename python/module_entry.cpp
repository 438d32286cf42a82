/*
 * Checks the running interpreter against the version built for, then creates the module and lets
 * the given body fill it. The check comes before any pybind11 state is touched. A later failure,
 * thrown or returned, ends as null with a Python error set, so no C++ exception crosses the C
 * import entry.
 */
#include "python/module_entry.h"

#include <cstring>
#include <exception>

namespace nubrix::python {

bool interpreter_version_matches(const char* built_for, const char* interpreter_version) {
    const std::size_t n = std::strlen(built_for);
    if (std::strncmp(interpreter_version, built_for, n) != 0) return false;
    // The first n characters are equal, so index n is at worst the terminating null. "3.1" against
    // "3.13.1" finds '3' here and is refused.
    const char next = interpreter_version[n];
    return !(next >= '0' && next <= '9');
}

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_nubrix",  // name
    nullptr,    // docstring: set by the body
    -1,         // no per-module state; initialised once per process
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyObject* init_module(const char* built_for, ModuleBody body) {
    const char* version = Py_GetVersion();
    if (!interpreter_version_matches(built_for, version)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the "
                     "interpreter version is incompatible: %s.",
                     built_for, version);
        return nullptr;
    }
    try {
        py::detail::get_internals();
        PyObject* raw = PyModule_Create2(&g_module_def, PYTHON_API_VERSION);
        if (raw == nullptr) {
            if (PyErr_Occurred()) return nullptr;
            PyErr_SetString(PyExc_ImportError, "Internal error in module_::create_extension_module()");
            return nullptr;
        }
        // Owns the new reference, so a body that throws drops the half-filled module; release()
        // hands it to the importer.
        auto module = py::reinterpret_steal<py::module_>(raw);
        body(module);
        return module.release().ptr();
    } catch (py::error_already_set& e) {
        // Keeps the body's own exception as the cause of the ImportError.
        py::raise_from(e, PyExc_ImportError, "initialization failed");
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "initialization failed");
        return nullptr;
    }
}

}  // namespace nubrix::python
