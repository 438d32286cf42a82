#include "python/checked_input.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace nubrix::python {

namespace {

constexpr uint64_t kMaxId = 0xFFFFFFFFull;

// NumPy's scalar types, looked up once; never released (the module outlives no
// interpreter that would free them).
struct NumpyTypes {
    py::handle integer;
    py::handle floating;
};
const NumpyTypes& numpy_types() {
    static const NumpyTypes types = [] {
        py::module_ numpy = py::module_::import("numpy");
        return NumpyTypes{py::object(numpy.attr("integer")).release(), py::object(numpy.attr("floating")).release()};
    }();
    return types;
}

std::string position(const ArgName& arg, py::ssize_t i) { return arg.name + "[" + std::to_string(i) + "]"; }
std::string position(const ArgName& arg, py::ssize_t i, py::ssize_t j, bool two_dimensional) {
    return two_dimensional ? position(arg, i) + "[" + std::to_string(j) + "]" : position(arg, i);
}

const char* holds(IdKind kind) { return kind == IdKind::node ? "integer node ids" : "integers"; }
const char* noun(IdKind kind) { return kind == IdKind::node ? "a node id" : "an edge offset"; }

[[noreturn]] void wrong_type(const ArgName& arg, const char* must_hold, const std::string& got) {
    throw py::type_error(std::string(arg.operation) + ": " + arg.name + " must hold " + must_hold + ", got " + got);
}

[[noreturn]] void bad_id(const ArgName& arg, const std::string& where, const std::string& value, IdKind kind) {
    throw std::invalid_argument(std::string(arg.operation) + ": " + where + " = " + value + " is not " + noun(kind) +
                                " (must be >= 0 and < 2^32)");
}

// pybind11's own text for an array of another number of dimensions.
void require_dimensions(const py::array& a, py::ssize_t expected) {
    if (a.ndim() != expected)
        throw std::domain_error("array has incorrect number of dimensions: " + std::to_string(a.ndim()) +
                                "; expected " + std::to_string(expected));
}

// The array itself, or what NumPy makes of a value that is none (a buffer, a
// pandas Series, a scalar), without forcing a dtype. Non-native byte order is
// turned native (a copy; such arrays come only from files written elsewhere).
py::array as_array(py::handle value) {
    py::array a = py::isinstance<py::array>(value) ? py::reinterpret_borrow<py::array>(value)
                                                   : py::module_::import("numpy").attr("asarray")(value);
    if (!a.dtype().attr("isnative").cast<bool>()) a = a.attr("astype")(a.dtype().attr("newbyteorder")("="));
    return a;
}

// Reads element (i, j) of an array of element type T for each position of a
// one- or two-dimensional array, in row-major order. A C-contiguous, aligned
// array (what NumPy makes by default) is read through a typed pointer, so the
// loop vectorizes; any other layout through memcpy, which keeps unaligned views
// (a field of a record array) safe.
template <typename T, typename Put>
void for_each_element(const py::array& a, Put&& put) {
    const auto* base = static_cast<const char*>(a.data());
    const py::ssize_t rows = a.shape(0);
    const py::ssize_t columns = a.ndim() == 2 ? a.shape(1) : 1;
    const py::ssize_t row_stride = a.strides(0);
    const py::ssize_t column_stride = a.ndim() == 2 ? a.strides(1) : 0;
    const bool packed = (columns == 1 || column_stride == static_cast<py::ssize_t>(sizeof(T))) &&
                        (rows <= 1 || row_stride == columns * static_cast<py::ssize_t>(sizeof(T))) &&
                        reinterpret_cast<std::uintptr_t>(base) % alignof(T) == 0;
    if (packed) {
        const T* at = reinterpret_cast<const T*>(base);
        if (columns == 1) {
            for (py::ssize_t i = 0; i < rows; ++i) put(i, py::ssize_t{0}, at[i]);
        } else {
            for (py::ssize_t i = 0; i < rows; ++i)
                for (py::ssize_t j = 0; j < columns; ++j) put(i, j, at[i * columns + j]);
        }
        return;
    }
    for (py::ssize_t i = 0; i < rows; ++i)
        for (py::ssize_t j = 0; j < columns; ++j) {
            T v;
            std::memcpy(&v, base + i * row_stride + j * column_stride, sizeof(T));
            put(i, j, v);
        }
}

// Calls for_each_element with the C type of an integer dtype; false for any other.
template <typename Put>
bool for_each_integer(const py::array& a, Put&& put) {
    const char kind = a.dtype().kind();
    const py::ssize_t size = a.dtype().itemsize();
    if (kind == 'i') {
        if (size == 1) return for_each_element<int8_t>(a, put), true;
        if (size == 2) return for_each_element<int16_t>(a, put), true;
        if (size == 4) return for_each_element<int32_t>(a, put), true;
        if (size == 8) return for_each_element<int64_t>(a, put), true;
    } else if (kind == 'u') {
        if (size == 1) return for_each_element<uint8_t>(a, put), true;
        if (size == 2) return for_each_element<uint16_t>(a, put), true;
        if (size == 4) return for_each_element<uint32_t>(a, put), true;
        if (size == 8) return for_each_element<uint64_t>(a, put), true;
    }
    return false;
}

bool integer_dtype(const py::array& a) {
    const char kind = a.dtype().kind();
    return kind == 'i' || kind == 'u';
}

template <typename T>
bool id_fits(T v) {
    bool fits = true;
    if constexpr (std::is_signed<T>::value) fits = v >= 0;
    if constexpr (sizeof(T) > 4) fits = fits && static_cast<uint64_t>(v) <= kMaxId;
    return fits;
}

// The integer dtypes as u32 ids: only values that change are checked for. The
// copy notes a bad value without a branch; only then is the array read again
// for the first bad position.
template <typename Store>
void read_id_array(const py::array& a, const ArgName& arg, IdKind kind, Store&& store) {
    const bool two_dimensional = a.ndim() == 2;
    bool bad = false;
    const bool integer = for_each_integer(a, [&](py::ssize_t i, py::ssize_t j, auto v) {
        bad |= !id_fits(v);
        store(i, j, static_cast<uint32_t>(v));
    });
    if (!integer) wrong_type(arg, holds(kind), py::str(a.dtype()));
    if (bad)
        for_each_integer(a, [&](py::ssize_t i, py::ssize_t j, auto v) {
            if (!id_fits(v)) bad_id(arg, position(arg, i, j, two_dimensional), std::to_string(v), kind);
        });
}

// One item of a sequence as an id: an int (or a NumPy integer), never a bool.
uint32_t id_item(py::handle item, const ArgName& arg, const std::string& where, IdKind kind) {
    PyObject* p = item.ptr();
    if (PyBool_Check(p)) wrong_type(arg, holds(kind), "bool");
    py::object number;
    if (PyLong_Check(p)) {
        number = py::reinterpret_borrow<py::object>(item);
    } else if (PyObject_IsInstance(p, numpy_types().integer.ptr()) == 1) {
        number = py::reinterpret_steal<py::object>(PyNumber_Index(p));
        if (!number) throw py::error_already_set();
    } else {
        if (PyErr_Occurred()) throw py::error_already_set();
        wrong_type(arg, holds(kind), Py_TYPE(p)->tp_name);
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow != 0 || v < 0 || static_cast<unsigned long long>(v) > kMaxId)
        bad_id(arg, where, py::str(number).cast<std::string>(), kind);
    return static_cast<uint32_t>(v);
}

// One item of a sequence as a real value: an int or a float (or a NumPy integer
// or floating scalar), never a bool, a string or a complex number.
double real_item(py::handle item, const ArgName& arg) {
    PyObject* p = item.ptr();
    if (PyFloat_Check(p)) return PyFloat_AS_DOUBLE(p);
    if (PyBool_Check(p)) wrong_type(arg, "numbers", "bool");
    if (PyLong_Check(p) || PyObject_IsInstance(p, numpy_types().integer.ptr()) == 1 ||
        PyObject_IsInstance(p, numpy_types().floating.ptr()) == 1) {
        const double v = PyFloat_AsDouble(p);
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();  // an int past the double range
        return v;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    wrong_type(arg, "numbers", Py_TYPE(p)->tp_name);
}

// An item that is itself a sequence: the value has more dimensions than one.
bool nested(PyObject* item) {
    return !PyUnicode_Check(item) && !PyBytes_Check(item) && PySequence_Check(item);
}

// The items of a list or tuple in place, of any other sequence as a list.
py::object fast_sequence(py::handle value) {
    PyObject* fast = PySequence_Fast(value.ptr(), "expected a sequence");
    if (fast == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fast);
}

// Walks a list or tuple (by PySequence_Fast) and an array of any other origin.
bool is_plain_sequence(py::handle value) {
    return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) ||
           (!py::isinstance<py::array>(value) && PySequence_Check(value.ptr()) &&
            !PyObject_CheckBuffer(value.ptr()) && !py::hasattr(value, "__array__"));
}

// Copies the items of a plain sequence, each read by read(item, index); false
// for a value with an item that is itself a sequence, which NumPy's array of the
// value then reports (or, for a flat argument, flattens).
template <typename T, typename Read>
bool walk_items(py::handle value, std::vector<T>& out, Read&& read) {
    const py::object items = fast_sequence(value);
    const py::ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject** at = PySequence_Fast_ITEMS(items.ptr());
    out.resize(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        if (nested(at[i])) return false;
        out[static_cast<std::size_t>(i)] = read(at[i], i);
    }
    return true;
}

}  // namespace

std::vector<uint32_t> checked_ids(py::handle value, const ArgName& arg, IdKind kind) {
    std::vector<uint32_t> out;
    const auto read = [&](PyObject* p, py::ssize_t i) {
        // The common case first, without building the position's name.
        if (PyLong_CheckExact(p)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
            if (overflow == 0 && v >= 0 && static_cast<unsigned long long>(v) <= kMaxId) return static_cast<uint32_t>(v);
        }
        return id_item(p, arg, position(arg, i), kind);
    };
    if (is_plain_sequence(value) && walk_items(value, out, read)) return out;
    const py::array a = as_array(value);
    if (!integer_dtype(a)) wrong_type(arg, holds(kind), py::str(a.dtype()));  // the dtype first, as the casters did
    require_dimensions(a, 1);
    out.resize(static_cast<std::size_t>(a.shape(0)));
    read_id_array(a, arg, kind, [&](py::ssize_t i, py::ssize_t, uint32_t v) { out[static_cast<std::size_t>(i)] = v; });
    return out;
}

std::vector<std::pair<uint32_t, uint32_t>> checked_node_pairs(py::handle value, const ArgName& arg) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    if (is_plain_sequence(value)) {
        const py::object items = fast_sequence(value);
        const py::ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
        out.resize(static_cast<std::size_t>(n));
        for (py::ssize_t i = 0; i < n; ++i) {
            py::handle item = PySequence_Fast_GET_ITEM(items.ptr(), i);
            const bool pair_like = !PyUnicode_Check(item.ptr()) && !PyBytes_Check(item.ptr()) &&
                                   PySequence_Check(item.ptr()) && PySequence_Size(item.ptr()) == 2;
            if (!pair_like) {
                PyErr_Clear();
                throw py::type_error(std::string(arg.operation) + ": " + position(arg, i) +
                                     " must be a (u, v) pair of node ids, got " + Py_TYPE(item.ptr())->tp_name);
            }
            const py::object ends = fast_sequence(item);
            out[static_cast<std::size_t>(i)] = {
                id_item(PySequence_Fast_GET_ITEM(ends.ptr(), 0), arg, position(arg, i, 0, true), IdKind::node),
                id_item(PySequence_Fast_GET_ITEM(ends.ptr(), 1), arg, position(arg, i, 1, true), IdKind::node)};
        }
        return out;
    }
    const py::array a = as_array(value);
    if (!integer_dtype(a)) wrong_type(arg, holds(IdKind::node), py::str(a.dtype()));
    if (a.size() == 0) return out;  // an empty array of any shape: no pairs
    require_dimensions(a, 2);
    if (a.shape(1) != 2)
        throw std::invalid_argument(std::string(arg.operation) + ": " + arg.name +
                                    " must have two columns (u, v), got " + std::to_string(a.shape(1)));
    out.resize(static_cast<std::size_t>(a.shape(0)));
    read_id_array(a, arg, IdKind::node, [&](py::ssize_t i, py::ssize_t j, uint32_t v) {
        auto& pair = out[static_cast<std::size_t>(i)];
        (j == 0 ? pair.first : pair.second) = v;
    });
    return out;
}

namespace {

// The real dtypes: integers and floating point of every size (float16 and long
// double through NumPy's conversion to float64, which keeps float16 exact).
template <typename Put>
void read_real_array(py::array a, const ArgName& arg, Put&& put) {
    const char kind = a.dtype().kind();
    if (kind == 'f') {
        const py::ssize_t size = a.dtype().itemsize();
        if (size == 4) return for_each_element<float>(a, [&](py::ssize_t i, py::ssize_t j, float v) { put(i, j, v); });
        if (size != 8) a = a.attr("astype")("float64");
        return for_each_element<double>(a, put);
    }
    if (!for_each_integer(a, [&](py::ssize_t i, py::ssize_t j, auto v) { put(i, j, static_cast<double>(v)); }))
        wrong_type(arg, "numbers", py::str(a.dtype()));
}

bool real_dtype(const py::array& a) {
    const char kind = a.dtype().kind();
    return kind == 'f' || kind == 'i' || kind == 'u';
}

}  // namespace

std::vector<double> checked_reals(py::handle value, const ArgName& arg, RealShape shape) {
    std::vector<double> out;
    if (is_plain_sequence(value) && walk_items(value, out, [&](PyObject* p, py::ssize_t) { return real_item(p, arg); }))
        return out;
    py::array a = as_array(value);
    if (!real_dtype(a)) wrong_type(arg, "numbers", py::str(a.dtype()));
    if (shape == RealShape::flat) a = a.attr("reshape")(-1);  // a view where the layout allows
    require_dimensions(a, 1);
    out.resize(static_cast<std::size_t>(a.shape(0)));
    read_real_array(a, arg, [&](py::ssize_t i, py::ssize_t, double v) { out[static_cast<std::size_t>(i)] = v; });
    return out;
}

RealRows real_rows(py::handle value, const ArgName& arg) {
    py::array a = as_array(value);
    if (!real_dtype(a)) {
        // Text that NumPy cannot read as numbers at all gets NumPy's own error, as
        // the forced conversion gave it; text it could read is refused all the same.
        const char kind = a.dtype().kind();
        if (!py::isinstance<py::array>(value) && (kind == 'U' || kind == 'S' || kind == 'O'))
            py::module_::import("numpy").attr("asarray")(value, "float64");
        wrong_type(arg, "numbers", py::str(a.dtype()));
    }
    require_dimensions(a, 2);
    return RealRows{std::move(a)};
}

std::vector<Coord> copied_coords(const RealRows& rows, const ArgName& arg) {
    std::vector<Coord> out(static_cast<std::size_t>(rows.rows()));
    const py::array& a = rows.array;
    static_assert(sizeof(Coord) == 2 * sizeof(double), "a Coord is a [lat, lon] row of two doubles");
    if (a.dtype().kind() == 'f' && a.dtype().itemsize() == 8 && rows.columns() == 2 &&
        (a.flags() & py::array::c_style) != 0) {
        if (!out.empty()) std::memcpy(out.data(), a.data(), out.size() * sizeof(Coord));  // NumPy's usual layout
    } else {
        read_real_array(a, arg, [&](py::ssize_t i, py::ssize_t j, double v) {
            Coord& c = out[static_cast<std::size_t>(i)];
            (j == 0 ? c.lat : c.lon) = v;
        });
    }
    return out;
}

std::vector<Coord> checked_coords(const RealRows& rows, const ArgName& arg) {
    std::vector<Coord> out = copied_coords(rows, arg);
    require_coords(arg.operation, arg.name, out);
    return out;
}

bool is_any_bool(py::handle value) {
    PyObject* p = value.ptr();
    if (PyBool_Check(p)) return true;
    if (PyLong_Check(p) || PyFloat_Check(p)) return false;  // the usual cases, without importing NumPy
    static const py::handle numpy_bool = py::object(py::module_::import("numpy").attr("bool_")).release();
    const int scalar = PyObject_IsInstance(p, numpy_bool.ptr());
    if (scalar < 0) throw py::error_already_set();
    if (scalar == 1) return true;
    return py::isinstance<py::array>(value) && py::reinterpret_borrow<py::array>(value).ndim() == 0 &&
           py::reinterpret_borrow<py::array>(value).dtype().kind() == 'b';
}

uint32_t NodeIdIn::checked(const char* operation, const char* name) const {
    if (refused)
        throw py::type_error(std::string(operation) + ": " + name + " must be an integer node id, got " +
                             Py_TYPE(refused.ptr())->tp_name + " (" + std::string(py::repr(refused)) + ")");
    return value;
}

namespace {

[[noreturn]] void cast_failure(py::handle item, const char* type) {
    throw py::cast_error("Unable to cast Python instance of type " + std::string(py::str(py::type::handle_of(item))) +
                         " to C++ type '" + type + "'");
}

}  // namespace

uint32_t strict_id_cast(py::handle item) {
    PyObject* p = item.ptr();
    if (PyBool_Check(p) || PyFloat_Check(p) || !PyIndex_Check(p)) cast_failure(item, "unsigned int");
    return py::cast<uint32_t>(item);
}

double strict_real_cast(py::handle item) {
    PyObject* p = item.ptr();
    const bool number = PyFloat_Check(p) || PyLong_Check(p) ||
                        PyObject_IsInstance(p, numpy_types().integer.ptr()) == 1 ||
                        PyObject_IsInstance(p, numpy_types().floating.ptr()) == 1;
    if (PyErr_Occurred()) throw py::error_already_set();
    if (!number || PyBool_Check(p)) cast_failure(item, "double");
    return py::cast<double>(item);
}

}  // namespace nubrix::python
