// Node ids, real-valued arrays and coordinates from Python: the one checked
// conversion that every such argument and config field goes through.
//
// NumPy's forced conversion, which pybind11's array casters apply, turns 0.9 into
// node 0, 2^32 + 1 into node 1, "3" into 3.0 and True into 1, without a word.
// These conversions take what the value already is instead: integer dtypes (and
// Python ints) for ids, integer and floating dtypes (and Python numbers) for real
// values, and refuse the rest naming the operation, the argument and its dtype
// (TypeError), or the first bad position and its value (ValueError). Every value
// is checked while it is copied, in the one pass the copy takes anyway.
//
// An argument of type Input<Shown> is taken as the object given (any array, or
// any sequence but str and bytes; everything else is pybind11's TypeError for
// incompatible arguments) and converted in the binding's body, where its name is
// known. Shown only decides how signatures show it: as the NumPy array or the
// list it stands for.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/coord.h"
#include "core/coord_check.h"

namespace py = pybind11;

namespace nubrix::python {

template <typename Shown>
struct Input {
    py::object object;
};

// The arguments as signatures show them: arrays that NumPy used to convert, and
// lists that pybind11's list casters used to convert.
using IdArrayIn = Input<py::array_t<uint32_t, py::array::forcecast>>;
using RealArrayIn = Input<py::array_t<double, py::array::forcecast>>;
using IdListIn = Input<std::vector<uint32_t>>;
using PairListIn = Input<std::vector<std::pair<uint32_t, uint32_t>>>;
using RealListIn = Input<std::vector<double>>;

// What an argument holds in the sense of the ids it must be.
enum class IdKind {
    node,    // "must hold integer node ids", "is not a node id"
    offset,  // CSR offsets: "must hold integers", "is not an edge offset"
};

// The argument's place in messages: "<operation>: <name>..."; `name` may be a
// path such as "config.blocked_edges".
struct ArgName {
    const char* operation;
    std::string name;
};

// A one-dimensional sequence of u32 ids: an integer array of any integer dtype
// (any strides) or a sequence of ints. TypeError "<op>: <name> must hold integer
// node ids, got float64" (the dtype, or for a sequence the type of the first item
// that is no int); ValueError "<op>: <name>[3] = -1 is not a node id (must be >= 0
// and < 2^32)"; ValueError "array has incorrect number of dimensions: 2; expected 1"
// for an array of another shape.
std::vector<uint32_t> checked_ids(py::handle value, const ArgName& arg, IdKind kind = IdKind::node);

// (u, v) node pairs: a (k, 2) integer array or a sequence of two-item sequences;
// positions are named "<name>[i][j]". TypeError also for an item that is no pair.
std::vector<std::pair<uint32_t, uint32_t>> checked_node_pairs(py::handle value, const ArgName& arg);

// Real values (weights, probabilities, capacities): an array of an integer or
// floating dtype, or a sequence of ints and floats; bools, strings, complex
// numbers and objects are a TypeError "<op>: <name> must hold numbers, got bool".
// A flat argument takes an array of any number of dimensions, read in row-major
// order.
enum class RealShape { one_dimensional, flat };
std::vector<double> checked_reals(py::handle value, const ArgName& arg,
                                  RealShape shape = RealShape::one_dimensional);

// Real values of a two-dimensional array of `columns` columns (any other count is
// left to the caller, which knows the rule for it), as the array NumPy makes of
// `value` without forcing a dtype.
struct RealRows {
    py::array array;
    py::ssize_t rows() const { return array.shape(0); }
    py::ssize_t columns() const { return array.shape(1); }
};
RealRows real_rows(py::handle value, const ArgName& arg);

// (lat, lon) rows of a two-column RealRows, each checked as core/coord_check.h
// says, the position named "<name>[i].lat" or "<name>[i].lon".
std::vector<Coord> checked_coords(const RealRows& rows, const ArgName& arg);
// The same rows unchecked, for the coordinates of a graph: its constructor checks
// them (given the operation's name), and one pass over them is enough.
std::vector<Coord> copied_coords(const RealRows& rows, const ArgName& arg);

// Coordinates given as objects (the centre of a config, the vertices of a polygon):
// ValueError naming "<what>.lat" or "<what>.vertices[i].lon" and the operation.
inline void check_coord(const char* operation, const std::string& what, const Coord& c) {
    require_coord(operation, what, c);
}
template <typename Ring>
void check_ring(const char* operation, const std::string& what, const Ring& vertices) {
    require_coords(operation, what + ".vertices", vertices);
}

// A node id given as one value, taken as pybind11 takes a u32 argument (an int,
// or anything with __index__: a NumPy integer, a 0-d integer array; -1, 2^32, a
// float or text do not match the signature and stay pybind11's TypeError
// "incompatible function arguments"), except for a bool (Python's or NumPy's),
// which pybind11 would take as node 0 or 1: it is held aside, and checked()
// refuses it as checked_ids refuses one in a list: TypeError "<op>: <name> must be
// an integer node id, got bool". An argument of this type shows as `int` in
// signatures.
struct NodeIdIn {
    uint32_t value = 0;
    py::object refused;  // the bool given, or empty

    uint32_t checked(const char* operation, const char* name) const;
};

// Whether `value` is a bool: Python's, a NumPy bool scalar or a 0-d bool array.
bool is_any_bool(py::handle value);

// from_edges: the cast of one element as the binding layer's converting cast does
// it, except that a bool, and for ids anything that is not an integer, fails as a
// float does (RuntimeError "Unable to cast Python instance of type ...").
uint32_t strict_id_cast(py::handle item);
double strict_real_cast(py::handle item);

}  // namespace nubrix::python

namespace pybind11::detail {

template <typename Shown>
struct type_caster<nubrix::python::Input<Shown>> {
    PYBIND11_TYPE_CASTER(nubrix::python::Input<Shown>, make_caster<Shown>::name);

    // What the converting casters of the shown type would have taken at all: an
    // array of any dtype, or a sequence that is not text. An array-shown argument
    // also takes whatever NumPy makes an array of (a buffer, a scalar), as before.
    bool load(handle source, bool) {
        if (!source || source.is_none() || PyUnicode_Check(source.ptr()) || PyBytes_Check(source.ptr())) return false;
        if (!is_array_shown && !isinstance<array>(source) && !PySequence_Check(source.ptr())) return false;
        value.object = reinterpret_borrow<object>(source);
        return true;
    }

    static handle cast(const nubrix::python::Input<Shown>& input, return_value_policy, handle) {
        return input.object.inc_ref();
    }

private:
    static constexpr bool is_array_shown = std::is_base_of<array, Shown>::value;
};

template <>
struct type_caster<nubrix::python::NodeIdIn> {
    PYBIND11_TYPE_CASTER(nubrix::python::NodeIdIn, make_caster<uint32_t>::name);

    bool load(handle source, bool convert) {
        if (!source) return false;
        if (nubrix::python::is_any_bool(source)) {
            value.refused = reinterpret_borrow<object>(source);
            return true;
        }
        make_caster<uint32_t> id;
        if (!id.load(source, convert)) return false;
        value.value = cast_op<uint32_t>(id);
        value.refused = object();
        return true;
    }

    static handle cast(const nubrix::python::NodeIdIn& id, return_value_policy, handle) {
        return PyLong_FromUnsignedLong(id.value);
    }
};

}  // namespace pybind11::detail
