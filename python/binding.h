// Shared by every registration unit; include it first.
//
// A binding does four things: check, convert, call the native function, convert
// the result. The conversions here copy: no view of Python memory outlives a call
// and no view of native memory reaches Python, except the views of nested fields
// that keep their owner alive.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "core/number_parse.h"
#include "python/checked_input.h"

namespace py = pybind11;

namespace nubrix::python {

// NumPy's forced conversion of any array-like. Node ids, weights and coordinates
// never take it: they go through python/checked_input.h, which refuses what the
// forced conversion would change.
template <typename T>
using NumpyIn = py::array_t<T, py::array::forcecast>;

// The holder of the Python class Graph: the only class with a shared holder, so
// that results carrying a graph can share it.
using GraphPtr = std::shared_ptr<ArrayGraph>;

// The Graph object of a graph that a result owns exclusively (coarsening, reduced
// graphs): a shared owner whose deleter holds a reference to the result's Python
// object, so the graph lives while either is alive, and it goes wherever a Graph
// goes (also into objects that keep a shared owner). None for no graph.
inline py::object owned_graph(const ArrayGraph* graph, py::handle owner) {
    if (graph == nullptr) return py::none();
    auto* keep = new py::object(py::reinterpret_borrow<py::object>(owner));
    GraphPtr shared(const_cast<ArrayGraph*>(graph), [keep](ArrayGraph*) {
        py::gil_scoped_acquire gil;  // the last owner may go away where the lock is released
        delete keep;
    });
    return py::cast(std::move(shared));
}

// Copies a one-dimensional array (any strides) into a vector. A wrong number of
// dimensions raises ValueError "array has incorrect number of dimensions: N; expected 1".
template <typename T>
std::vector<T> array_to_vector(const NumpyIn<T>& a) {
    auto view = a.template unchecked<1>();
    const auto n = static_cast<std::size_t>(view.shape(0));
    // Contiguous elements are copied as one block into a vector made from them
    // (a vector sized first would be zeroed, then overwritten).
    if (n > 1 && a.strides(0) == static_cast<py::ssize_t>(sizeof(T))) return std::vector<T>(a.data(), a.data() + n);
    std::vector<T> out(n);
    for (py::ssize_t i = 0; i < view.shape(0); ++i) out[static_cast<std::size_t>(i)] = view(i);
    return out;
}

// A new one-dimensional array owning a copy of `v`.
template <typename T>
py::array_t<T> vector_to_array(const std::vector<T>& v) {
    py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// A file or folder name from Python: str, bytes or any os.PathLike (pathlib.Path),
// turned into bytes as os.fsencode does, so a name that is not UTF-8 (as
// os.listdir gives it) reaches the operating system unchanged.
struct FsPath {
    std::string value;
    operator const std::string&() const { return value; }
};

// "%f" formatting for __repr__ texts, independent of the process locale.
inline std::string repr_double(double v) { return format_fixed6(v); }
inline std::string repr_bool(bool v) { return v ? "True" : "False"; }

// Objects made by Class.__new__(Class) never ran __init__: pybind11 leaves their
// value pointer null and, on first use, allocates raw memory for it, so methods
// would read garbage. refuse_uninitialised_instances gives every class of the
// module an allocator that raises TypeError instead, and turns pybind11's error
// for such an object passed where a shared owner is expected into TypeError too.
// define_module calls it once, after the last registration.
inline constexpr const char* kUninitialisedMessage =
    "object was never initialised (made by __new__ without __init__); create it by calling its class";

[[noreturn]] inline void* refuse_uninitialised_allocation(std::size_t) { throw py::type_error(kUninitialisedMessage); }

inline void refuse_uninitialised_instances(const py::module_& m) {
    const std::string module_name = py::str(m.attr("__name__"));
    for (auto& entry : py::detail::get_internals().registered_types_py) {
        const py::handle type(reinterpret_cast<PyObject*>(entry.first));
        if (!py::hasattr(type, "__module__") || py::str(type.attr("__module__")).cast<std::string>() != module_name)
            continue;
        for (py::detail::type_info* info : entry.second) info->operator_new = &refuse_uninitialised_allocation;
    }
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const py::cast_error& e) {
            if (std::string(e.what()).rfind("Unable to cast from non-held to held instance", 0) != 0) throw;
            PyErr_SetString(PyExc_TypeError, kUninitialisedMessage);
        }
    });
}

// The translation of native exceptions: std::invalid_argument, std::domain_error,
// std::length_error and std::range_error become ValueError, std::out_of_range
// IndexError, std::bad_alloc MemoryError, std::overflow_error OverflowError, the
// exceptions pybind11 defines their Python type, every other std::exception
// RuntimeError, each with the exception's text. Bytes of the text that are not
// UTF-8 (a Latin-1 field quoted from a file) show as \xNN escapes rather than
// turning the error into a UnicodeDecodeError. define_module installs it before
// the more specific translators, which pybind11 therefore tries first.
void install_error_translation();

// Ctrl-C during a long native call. The native loops poll (core/interrupt.h); this
// check runs the interpreter's signal handlers on the threads that belong to the
// interpreter (OpenMP workers do not), keeps the exception a handler raised
// (KeyboardInterrupt for Ctrl-C) and tells the loop to stop; the translator
// raises that exception once the call has unwound. define_module installs both.
void install_interrupt_handling();

// Runs a native call with the interpreter lock released. Callers copy configs and
// other mutable inputs first, while the lock is still held.
template <typename F>
auto without_gil(F&& f) -> decltype(f()) {
    py::gil_scoped_release release;
    return f();
}

}  // namespace nubrix::python

namespace pybind11::detail {

template <>
struct type_caster<nubrix::python::FsPath> {
    PYBIND11_TYPE_CASTER(nubrix::python::FsPath, const_name("str | bytes | os.PathLike[str] | os.PathLike[bytes]"));

    bool load(handle source, bool) {
        PyObject* path = PyOS_FSPath(source.ptr());
        if (path == nullptr) {
            // A path-like object whose __fspath__ failed (or returned neither str
            // nor bytes): its own exception says why. Anything else is no path, and
            // pybind11 says which arguments the function takes.
            error_already_set failure;  // takes the exception, so the lookup below runs clean
            if (hasattr(type::handle_of(source), "__fspath__")) throw failure;
            return false;
        }
        object text = reinterpret_steal<object>(path);
        if (PyUnicode_Check(text.ptr())) {
            PyObject* encoded = PyUnicode_EncodeFSDefault(text.ptr());
            if (encoded == nullptr) throw error_already_set();  // a lone surrogate: UnicodeEncodeError
            text = reinterpret_steal<object>(encoded);
        }
        value.value.assign(PyBytes_AS_STRING(text.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(text.ptr())));
        return true;
    }

    static handle cast(const nubrix::python::FsPath& path, return_value_policy, handle) {
        return PyUnicode_DecodeFSDefaultAndSize(path.value.data(), static_cast<Py_ssize_t>(path.value.size()));
    }
};

}  // namespace pybind11::detail
