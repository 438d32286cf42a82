// Helpers of the record classes: text of outside strings, short reprs, value
// comparison, state errors and the registry of record layouts.
#include "python/records.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace nubrix::python {

namespace {

// The length is passed along, so null bytes inside the text survive. `errors` names Python's
// handler for bytes that are not UTF-8; a null result means Python has set an error, which is
// rethrown.
py::str decoded_str(const std::string& text, const char* errors) {
    PyObject* out = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), errors);
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(out);
}

py::typing::List<py::str> decoded_str_list(const std::vector<std::string>& texts, const char* errors) {
    py::typing::List<py::str> out(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) out[i] = decoded_str(texts[i], errors);
    return out;
}

}  // namespace

py::str lossy_str(const std::string& text) { return decoded_str(text, "replace"); }

py::typing::List<py::str> lossy_str_list(const std::vector<std::string>& texts) {
    return decoded_str_list(texts, "replace");
}

// Invalid bytes stay readable and distinct: byte 0xff becomes the four characters \xff and 0xfe
// becomes \xfe, where lossy_str_list turns both into U+FFFD.
py::typing::List<py::str> escaped_str_list(const std::vector<std::string>& texts) {
    return decoded_str_list(texts, "backslashreplace");
}

namespace {

// Lists longer than the limit show their first kShownItems items and their length.
constexpr std::size_t kShownItems = 3;

// The last test keeps out enum classes themselves: the metaclass of a Python enum has __members__
// too, so a class could otherwise pass for a member.
bool is_enum_member(py::handle value) {
    // pybind11 enums carry __members__ on their type
    return py::hasattr(py::type::handle_of(value), "__members__") && py::hasattr(value, "name") &&
           !PyType_Check(value.ptr());
}

}  // namespace

// Recurses into lists and tuples with the same limit at each level. `full_items` must be at least
// 2, so that a sequence over the limit has the three items that are shown. With a limit of 5,
// eight numbers give "[1, 2, 3, ... (8 items)]".
std::string short_repr(py::handle value, std::size_t full_items) {
    // SelectionStrategy.MONTE_CARLO; a nested enum with its class's name too
    // (ReducedGraphConfig.Centrality.GEOMETRIC_CENTROID), so the text types back in.
    if (is_enum_member(value))
        return py::str(py::type::handle_of(value).attr("__qualname__")).cast<std::string>() + "." +
               py::str(value.attr("name")).cast<std::string>();
    const bool list = PyList_Check(value.ptr());
    const bool tuple = PyTuple_Check(value.ptr());
    if (list || tuple) {
        const auto items = py::reinterpret_borrow<py::sequence>(value);
        const std::size_t n = items.size();
        std::string out = list ? "[" : "(";
        const std::size_t shown = n > full_items ? kShownItems : n;
        for (std::size_t i = 0; i < shown; ++i) {
            if (i > 0) out += ", ";
            out += short_repr(items[i], full_items);
        }
        if (n > full_items) out += ", ... (" + std::to_string(n) + " items)";
        // Python writes a one-item tuple as (5,); without the comma the text would read back as a
        // plain number.
        if (tuple && n == 1) out += ",";
        return out + (list ? "]" : ")");
    }
    if (py::isinstance<py::array>(value)) {
        const auto array = py::reinterpret_borrow<py::array>(value);
        if (array.ndim() == 1 && static_cast<std::size_t>(array.size()) > full_items) {
            // tolist() gives plain Python numbers, so the items print as 1.5 whatever way NumPy
            // spells its own scalars. Arrays of other dimensions, and short ones, fall through to
            // their ordinary repr.
            py::list head = array[py::slice(0, static_cast<py::ssize_t>(kShownItems), 1)].attr("tolist")();
            std::string out = "array([";
            for (std::size_t i = 0; i < kShownItems; ++i) {
                if (i > 0) out += ", ";
                out += py::repr(head[i]).cast<std::string>();
            }
            return out + ", ... (" + std::to_string(array.size()) + " items)], dtype=" +
                   py::str(array.dtype()).cast<std::string>() + ")";
        }
    }
    return py::repr(value).cast<std::string>();
}

// An array equals only another array. array_equal reduces the comparison to one bool, where ==
// would give an array with no single truth value; it is false for different shapes and for NaN
// elements, and it does not compare dtypes.
bool values_equal(py::handle a, py::handle b) {
    if (py::isinstance<py::array>(a) || py::isinstance<py::array>(b)) {
        if (!py::isinstance<py::array>(a) || !py::isinstance<py::array>(b)) return false;
        return py::module_::import("numpy").attr("array_equal")(a, b).cast<bool>();
    }
    // Identity counts as equality here, so one NaN object equals itself. A comparison that raises
    // gives -1, which must not be read as a result.
    const int equal = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

// Widening 0.1f straight to double would print 0.10000000149011612. The shortest text that
// identifies the float is "0.1", and reading that as a double prints 0.1. Infinities and NaN skip
// the detour.
std::string float32_repr(float value) {
    if (!std::isfinite(value)) return py::repr(py::float_(static_cast<double>(value))).cast<std::string>();
    char text[64];
    const std::to_chars_result written = std::to_chars(text, text + sizeof(text), value);  // shortest, no locale
    *written.ptr = '\0';
    // The shortest float text read as a double, in Python's own spelling (1.0, 1e-05).
    return py::repr(py::float_(PyOS_string_to_double(text, nullptr, nullptr))).cast<std::string>();
}

// Allocated once and never freed, so no destructor runs at process exit and the reference stays
// valid throughout.
std::unordered_set<PyObject*>& generic_repr_types() {
    static auto* types = new std::unordered_set<PyObject*>();
    return *types;
}

// Never returns. Callers rely on that: the code after their checks assumes the state value has
// passed.
void bad_state(const std::string& class_name, const std::string& what) {
    throw py::value_error(class_name + " pickle state: " + what);
}

// Returns an empty string for an acceptable value, otherwise the text of the fault. An exact
// member is accepted for both kinds of enum, before flags are considered.
std::string enum_value_fault(py::handle enum_type, long long value) {
    // An arithmetic enum is a set of flags: any union of its members. pybind11 gives
    // only arithmetic enums the ordering comparisons (in the class's own dict; a
    // lookup through the type would also find the metaclass's).
    const auto own = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(enum_type.ptr())->tp_dict);
    const bool flags = own.contains("__lt__");
    std::string names;
    unsigned long long all_bits = 0;
    for (const auto& item : py::reinterpret_borrow<py::dict>(enum_type.attr("__members__"))) {
        const auto member = py::int_(py::reinterpret_borrow<py::object>(item.second)).cast<long long>();
        if (member == value) return {};
        all_bits |= static_cast<unsigned long long>(member);
        names += (names.empty() ? "" : ", ") + py::str(item.first).cast<std::string>();
    }
    const std::string type_name = py::str(enum_type.attr("__qualname__")).cast<std::string>();
    if (!flags) return "the value " + std::to_string(value) + " is no member of " + type_name + " (" + names + ")";
    // With members 1, 2 and 4, all_bits is 7: the value 5 leaves no bits over and passes, while 8
    // does not. Zero passes even without a member for it; negative values are refused.
    if (value >= 0 && (static_cast<unsigned long long>(value) & ~all_bits) == 0) return {};
    return "the value " + std::to_string(value) + " is no combination of the members of " + type_name + " (" +
           names + ")";
}

// Compares the memory the elements span with the memory they need, from shape and strides alone.
// One float64 broadcast to 1000 elements needs 8000 bytes but has stride 0, so the span stays 8
// and the fault is reported. A contiguous 2 by 3 float64 array grows from 8 to 32 to 48, exactly
// what it needs.
std::string shared_elements_fault(const py::array& array) {
    const auto size = static_cast<uint64_t>(array.size());
    if (size <= 1) return {};
    const auto item = static_cast<uint64_t>(array.itemsize());
    const uint64_t needed = size * item;  // NumPy keeps an array's byte count within its index type
    // Bytes from the first element to the end of the last, saturating once they
    // reach what the elements need.
    uint64_t span = item;
    for (py::ssize_t d = 0; d < array.ndim() && span < needed; ++d) {
        // More than one element means no dimension is zero, so the subtraction cannot wrap.
        const auto steps = static_cast<uint64_t>(array.shape(d)) - 1;
        const py::ssize_t stride = array.strides(d);
        const uint64_t stride_bytes = stride < 0 ? 0 - static_cast<uint64_t>(stride) : static_cast<uint64_t>(stride);
        // Dividing instead of multiplying avoids overflow: if this dimension alone reaches past
        // `needed`, the answer is known and the product is never formed.
        if (stride_bytes != 0 && steps > (needed - span) / stride_bytes) return {};
        span += steps * stride_bytes;
    }
    if (span >= needed) return {};
    return "an array of " + std::to_string(size) + " elements in " + std::to_string(span) +
           " bytes (a view whose elements share their memory, as broadcast_to or as_strided make); a state holds "
           "arrays whose elements have bytes of their own";
}

// Reaches only types registered so far, so it must run after the last registration. The pybind11
// registry can also hold types of other extension modules, which the name test skips.
void install_pickle_fallbacks(const py::module_& m) {
    const std::string module_name = py::str(m.attr("__name__"));
    for (auto& entry : py::detail::get_internals().registered_types_py) {
        const py::handle type(reinterpret_cast<PyObject*>(entry.first));
        if (!py::hasattr(type, "__module__") || py::str(type.attr("__module__")).cast<std::string>() != module_name)
            continue;
        // Looks in the class's own dict, because every class inherits a __reduce_ex__ from object
        // and a normal lookup would always succeed.
        const auto own = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dict);
        if (own.contains("__reduce_ex__")) continue;
        if (own.contains("__members__")) {
            py::setattr(type, "__reduce_ex__",
                        py::cpp_function(
                            [](py::handle self, py::handle) -> py::tuple {
                                // An enum member pickles as its type called with its integer
                                // value, so loading goes through the enum's constructor.
                                return py::make_tuple(py::type::handle_of(self), py::make_tuple(py::int_(py::reinterpret_borrow<py::object>(self))));
                            },
                            py::name("__reduce_ex__"), py::is_method(type), py::arg("protocol")));
            continue;
        }
        const std::string name = module_name + "." + py::str(type.attr("__qualname__")).cast<std::string>();
        py::setattr(type, "__reduce_ex__",
                    py::cpp_function(
                        [name](py::handle, py::handle) -> py::object {
                            throw py::type_error("cannot pickle '" + name + "' object");
                        },
                        py::name("__reduce_ex__"), py::is_method(type), py::arg("protocol")));
    }
}

namespace record_detail {

// Each entry is a shared_ptr<void>, which remembers how to delete the real type; the registry
// itself is never freed, so entries left in it are not destroyed at exit.
std::unordered_map<std::type_index, std::shared_ptr<void>>& layouts() {
    static auto* registry = new std::unordered_map<std::type_index, std::shared_ptr<void>>();
    return *registry;
}

}  // namespace record_detail

}  // namespace nubrix::python
