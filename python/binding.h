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

namespace py = pybind11;

namespace nubrix::python {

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
    std::vector<T> out(static_cast<std::size_t>(view.shape(0)));
    for (py::ssize_t i = 0; i < view.shape(0); ++i) out[static_cast<std::size_t>(i)] = view(i);
    return out;
}

// An array argument taken as NumPy's float64 (or other) conversion of any
// array-like, C order; every element, whatever the number of dimensions, is
// copied in row-major order by flat_array_to_vector.
template <typename T>
using NumpyFlatIn = py::array_t<T, py::array::c_style | py::array::forcecast>;

template <typename T>
std::vector<T> flat_array_to_vector(const NumpyFlatIn<T>& a) {
    const T* data = a.data();
    return std::vector<T>(data, data + a.size());
}

// A new one-dimensional array owning a copy of `v`.
template <typename T>
py::array_t<T> vector_to_array(const std::vector<T>& v) {
    py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

// The Python class of a config record (or any plain record with settable
// integer fields). pybind11 refuses an integer field value outside the field's
// type, or a value that is no integer, with a bare "incompatible function
// arguments" that names neither the class nor the field. Every def_readwrite of
// an integer field here makes a property whose setter says which: TypeError
// "<Class>.<field>: expected an integer from <min> to <max>, got <value>" (the
// field keeps its old value). Values are converted exactly as pybind11 converts
// them (an int, or an object with __index__; a float is refused), so what was
// accepted before still is. Other fields, and every other registration, are
// those of py::class_; the chained calls return this class, so a
// def_readwrite later in the chain is still checked.
template <typename T, typename... Options>
class config_class : public py::class_<T, Options...> {
    using base = py::class_<T, Options...>;

public:
    using base::base;

    template <typename... A>
    config_class& def(A&&... a) {
        base::def(std::forward<A>(a)...);
        return *this;
    }
    template <typename... A>
    config_class& def_static(A&&... a) {
        base::def_static(std::forward<A>(a)...);
        return *this;
    }
    template <typename... A>
    config_class& def_readonly(A&&... a) {
        base::def_readonly(std::forward<A>(a)...);
        return *this;
    }
    template <typename... A>
    config_class& def_property(A&&... a) {
        base::def_property(std::forward<A>(a)...);
        return *this;
    }
    template <typename... A>
    config_class& def_property_readonly(A&&... a) {
        base::def_property_readonly(std::forward<A>(a)...);
        return *this;
    }

    template <typename C, typename D, typename... Extra>
    config_class& def_readwrite(const char* name, D C::*member, const Extra&... extra) {
        static_assert(std::is_same<C, T>::value || std::is_base_of<C, T>::value,
                      "def_readwrite() requires a class member (or base class member)");
        if constexpr (std::is_integral<D>::value && !std::is_same<D, bool>::value) {
            const std::string field = py::str(this->attr("__name__")).cast<std::string>() + "." + name;
            base::def_property(
                name, [member](const T& self) { return self.*member; },
                [member, field](T& self, py::handle value) { self.*member = integer_field_value<D>(field, value); },
                extra...);
        } else {
            base::def_readwrite(name, member, extra...);
        }
        return *this;
    }

private:
    template <typename D>
    static D integer_field_value(const std::string& field, py::handle value) {
        py::detail::make_caster<D> caster;
        if (caster.load(value, true)) return py::detail::cast_op<D>(caster);
        const bool integer = PyIndex_Check(value.ptr()) && !PyFloat_Check(value.ptr());
        const std::string got = integer ? py::str(py::int_(py::reinterpret_borrow<py::object>(value))).cast<std::string>()
                                        : std::string(Py_TYPE(value.ptr())->tp_name);
        throw py::type_error(field + ": expected an integer from " + std::to_string(std::numeric_limits<D>::min()) +
                             " to " + std::to_string(std::numeric_limits<D>::max()) + ", got " + got);
    }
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
