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
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/number_parse.h"

namespace py = pybind11;

namespace nubrix::python {

template <typename T>
using NumpyIn = py::array_t<T, py::array::forcecast>;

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

// "%f" formatting for __repr__ texts, independent of the process locale.
inline std::string repr_double(double v) { return format_fixed6(v); }
inline std::string repr_bool(bool v) { return v ? "True" : "False"; }

// Node ids from Python are checked before any search (IndexError).
inline void check_node(uint32_t node, uint32_t node_count, const char* what) {
    if (node >= node_count)
        throw std::out_of_range(std::string(what) + " " + std::to_string(node) +
                                " out of range for " + std::to_string(node_count) + " nodes");
}

// Runs a native call with the interpreter lock released. Callers copy configs and
// other mutable inputs first, while the lock is still held.
template <typename F>
auto without_gil(F&& f) -> decltype(f()) {
    py::gil_scoped_release release;
    return f();
}

}  // namespace nubrix::python
