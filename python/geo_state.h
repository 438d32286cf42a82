// Pickle-state helpers shared by the geography and loader record classes: the
// members that no plain field carries (hash maps, coordinate lists, graphs a
// result owns) in a form that is both compact and canonical.
//
// Canonical matters because a hash map's iteration order depends on its history
// (bucket count, insertions), not on its contents: a map saved in that order and
// rebuilt would pickle to other bytes. Maps are therefore saved sorted by key, as
// parallel arrays (NumPy arrays go out of band under protocol 5). Loading is as
// strict as the record machinery's own (python/records.h): exact types and
// dtypes, no duplicate keys, ValueError "<Class> pickle state: ..." otherwise.
#pragma once

#include "python/records.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/coord.h"
#include "core/graph.h"

namespace nubrix::python::geo_state {

// A one-dimensional NumPy array of exactly dtype T, copied (any strides).
template <typename T>
std::vector<T> vector_from(py::handle value, const std::string& class_name, const char* field) {
    return record_detail::load_value<std::vector<T>>(value, class_name, field);
}

// A tuple of exactly `size` items.
inline py::tuple tuple_from(py::handle value, std::size_t size, const std::string& class_name, const char* field) {
    if (!PyTuple_Check(value.ptr()) || static_cast<std::size_t>(PyTuple_GET_SIZE(value.ptr())) != size)
        bad_state(class_name, std::string("field '") + field + "' must be a tuple of " + std::to_string(size) +
                                  " items, got " + Py_TYPE(value.ptr())->tp_name);
    return py::reinterpret_borrow<py::tuple>(value);
}

inline py::list list_from(py::handle value, const std::string& class_name, const char* field) {
    if (!PyList_Check(value.ptr()))
        bad_state(class_name,
                  std::string("field '") + field + "' must be a list, got " + Py_TYPE(value.ptr())->tp_name);
    return py::reinterpret_borrow<py::list>(value);
}

// Coordinates as a new (k, 2) float64 array of [lat, lon] rows.
inline py::array_t<double> coords_to_rows(const std::vector<Coord>& points) {
    py::array_t<double> out({static_cast<py::ssize_t>(points.size()), py::ssize_t{2}});
    auto rows = out.mutable_unchecked<2>();
    for (std::size_t i = 0; i < points.size(); ++i) {
        rows(static_cast<py::ssize_t>(i), 0) = points[i].lat;
        rows(static_cast<py::ssize_t>(i), 1) = points[i].lon;
    }
    return out;
}

inline std::vector<Coord> coords_from_rows(py::handle value, const std::string& class_name, const char* field) {
    const auto refuse = [&]() {
        bad_state(class_name, std::string("field '") + field + "' must be a (k, 2) NumPy array of float64, got " +
                                  std::string(py::repr(py::type::handle_of(value))));
    };
    if (!py::isinstance<py::array>(value)) refuse();
    const auto array = py::reinterpret_borrow<py::array>(value);
    if (array.ndim() != 2 || array.shape(1) != 2 || !array.dtype().equal(py::dtype::of<double>())) refuse();
    const std::string shared = shared_elements_fault(array);
    if (!shared.empty()) bad_state(class_name, std::string("field '") + field + "': " + shared);
    const auto typed = py::array_t<double>::ensure(array);
    if (!typed) refuse();
    const auto rows = typed.unchecked<2>();
    std::vector<Coord> out(static_cast<std::size_t>(rows.shape(0)));
    for (py::ssize_t i = 0; i < rows.shape(0); ++i) out[static_cast<std::size_t>(i)] = Coord{rows(i, 0), rows(i, 1)};
    return out;
}

// A node map as (keys ascending, values), two uint32 arrays.
template <typename Map>
py::tuple node_map_to_arrays(const Map& map) {
    std::vector<std::pair<uint32_t, uint32_t>> entries(map.begin(), map.end());
    std::sort(entries.begin(), entries.end());
    std::vector<uint32_t> keys(entries.size());
    std::vector<uint32_t> values(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        keys[i] = entries[i].first;
        values[i] = entries[i].second;
    }
    return py::make_tuple(vector_to_array(keys), vector_to_array(values));
}

inline std::unordered_map<uint32_t, uint32_t> node_map_from_arrays(py::handle value, const std::string& class_name,
                                                                  const char* field) {
    const py::tuple parts = tuple_from(value, 2, class_name, field);
    const std::vector<uint32_t> keys = vector_from<uint32_t>(parts[0], class_name, field);
    const std::vector<uint32_t> values = vector_from<uint32_t>(parts[1], class_name, field);
    if (keys.size() != values.size())
        bad_state(class_name, std::string("field '") + field + "' has " + std::to_string(keys.size()) + " keys and " +
                                  std::to_string(values.size()) + " values");
    std::unordered_map<uint32_t, uint32_t> out;
    out.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (!out.emplace(keys[i], values[i]).second)
            bad_state(class_name, std::string("field '") + field + "' holds key " + std::to_string(keys[i]) + " twice");
    return out;
}

// A map keyed by native strings as (keys as bytes in ascending byte order,
// values as an array of V).
template <typename V, typename Map>
py::tuple text_map_to_arrays(const Map& map) {
    std::vector<std::pair<std::string, V>> entries(map.begin(), map.end());
    std::sort(entries.begin(), entries.end());
    py::list keys(entries.size());
    std::vector<V> values(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        keys[i] = py::bytes(entries[i].first);
        values[i] = entries[i].second;
    }
    return py::make_tuple(std::move(keys), vector_to_array(values));
}

template <typename V, typename Map>
Map text_map_from_arrays(py::handle value, const std::string& class_name, const char* field) {
    const py::tuple parts = tuple_from(value, 2, class_name, field);
    const auto keys = record_detail::load_value<std::vector<std::string>>(parts[0], class_name, field);
    const std::vector<V> values = vector_from<V>(parts[1], class_name, field);
    if (keys.size() != values.size())
        bad_state(class_name, std::string("field '") + field + "' has " + std::to_string(keys.size()) + " keys and " +
                                  std::to_string(values.size()) + " values");
    Map out;
    out.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (!out.emplace(keys[i], values[i]).second)
            bad_state(class_name, std::string("field '") + field + "' holds key " +
                                      std::string(py::repr(lossy_str(keys[i]))) + " twice");
    return out;
}

// A map keyed by native strings as a list of (key bytes, value) pairs in
// ascending byte order. For config classes: their equality compares states, and a
// list of pairs compares by value where a tuple of arrays would not.
template <typename Map>
py::object text_map_to_pairs(const Map& map) {
    using V = typename Map::mapped_type;
    std::vector<std::pair<std::string, V>> entries(map.begin(), map.end());
    std::sort(entries.begin(), entries.end());
    py::list out(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        out[i] = py::make_tuple(py::bytes(entries[i].first), entries[i].second);
    return std::move(out);
}

template <typename Map>
Map text_map_from_pairs(py::handle value, const std::string& class_name, const char* field) {
    using V = typename Map::mapped_type;
    static_assert(std::is_integral<V>::value || std::is_floating_point<V>::value, "numbers only");
    const std::string what = std::string("field '") + field + "'";
    Map out;
    for (py::handle item : list_from(value, class_name, field)) {
        PyObject* key = PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2
                            ? PyTuple_GET_ITEM(item.ptr(), 0) : nullptr;
        PyObject* number = key != nullptr ? PyTuple_GET_ITEM(item.ptr(), 1) : nullptr;
        const bool integral = std::is_integral<V>::value;
        if (key == nullptr || !PyBytes_Check(key) ||
            !(integral ? PyLong_CheckExact(number) : PyFloat_CheckExact(number)))
            bad_state(class_name, what + " must hold (bytes, " + (integral ? "int" : "float") + ") pairs");
        V v{};
        if constexpr (std::is_integral<V>::value) {
            int overflow = 0;
            const long long x = PyLong_AsLongLongAndOverflow(number, &overflow);
            if (overflow != 0 || x < static_cast<long long>(std::numeric_limits<V>::min()) ||
                x > static_cast<long long>(std::numeric_limits<V>::max()))
                bad_state(class_name, what + " has a value outside " + std::to_string(std::numeric_limits<V>::min()) +
                                          " to " + std::to_string(std::numeric_limits<V>::max()));
            v = static_cast<V>(x);
        } else {
            v = static_cast<V>(PyFloat_AS_DOUBLE(number));
        }
        std::string text(PyBytes_AS_STRING(key), static_cast<std::size_t>(PyBytes_GET_SIZE(key)));
        if (!out.emplace(std::move(text), v).second)
            bad_state(class_name, what + " holds a key twice");
    }
    return out;
}

// The Graph object of a graph that a record owns through a unique_ptr: the
// Graph that the record's `graph` attribute gives (it keeps the record alive), so
// saving copies nothing. `self` is the record of a live Python object (pickling
// reaches the record only through one). None for no graph.
template <typename T>
py::object owned_graph_state(const T& self, const ArrayGraph* graph) {
    if (graph == nullptr) return py::none();
    py::object owner = py::cast(&self, py::return_value_policy::reference);
    return owned_graph(graph, owner);
}

// The graph of a state value: a Graph object, or None where `optional`.
inline GraphPtr graph_from(py::handle value, bool optional, const std::string& class_name, const char* field) {
    if (optional && value.is_none()) return nullptr;
    if (!py::isinstance<ArrayGraph>(value))
        bad_state(class_name, std::string("field '") + field + "' must be a Graph" + (optional ? " or None" : "") +
                                  ", got " + Py_TYPE(value.ptr())->tp_name);
    return value.cast<GraphPtr>();
}

// A copy of the graph of a state value for a record that owns its graph alone.
inline std::unique_ptr<ArrayGraph> owned_graph_from(py::handle value, const std::string& class_name,
                                                    const char* field) {
    const GraphPtr graph = graph_from(value, true, class_name, field);
    return graph ? std::make_unique<ArrayGraph>(*graph) : nullptr;
}

}  // namespace nubrix::python::geo_state
