// Helpers of the record classes: text of outside strings, short reprs, value
// comparison, state errors and the registry of record layouts.
#include "python/records.h"

#include <charconv>
#include <cmath>
#include <string>

namespace nubrix::python {

py::str lossy_str(const std::string& text) {
    PyObject* out = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(out);
}

py::typing::List<py::str> lossy_str_list(const std::vector<std::string>& texts) {
    py::typing::List<py::str> out(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) out[i] = lossy_str(texts[i]);
    return out;
}

namespace {

// Lists longer than this show their first kShownItems items and their length.
constexpr std::size_t kMaxFullItems = 6;
constexpr std::size_t kShownItems = 3;

bool is_enum_member(py::handle value) {
    // pybind11 enums carry __members__ on their type
    return py::hasattr(py::type::handle_of(value), "__members__") && py::hasattr(value, "name") &&
           !PyType_Check(value.ptr());
}

}  // namespace

std::string short_repr(py::handle value) {
    if (is_enum_member(value)) return py::str(value).cast<std::string>();  // SelectionStrategy.MONTE_CARLO
    const bool list = PyList_Check(value.ptr());
    const bool tuple = PyTuple_Check(value.ptr());
    if (list || tuple) {
        const auto items = py::reinterpret_borrow<py::sequence>(value);
        const std::size_t n = items.size();
        std::string out = list ? "[" : "(";
        const std::size_t shown = n > kMaxFullItems ? kShownItems : n;
        for (std::size_t i = 0; i < shown; ++i) {
            if (i > 0) out += ", ";
            out += short_repr(items[i]);
        }
        if (n > kMaxFullItems) out += ", ... (" + std::to_string(n) + " items)";
        if (tuple && n == 1) out += ",";
        return out + (list ? "]" : ")");
    }
    if (py::isinstance<py::array>(value)) {
        const auto array = py::reinterpret_borrow<py::array>(value);
        if (array.ndim() == 1 && static_cast<std::size_t>(array.size()) > kMaxFullItems) {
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

bool values_equal(py::handle a, py::handle b) {
    if (py::isinstance<py::array>(a) || py::isinstance<py::array>(b)) {
        if (!py::isinstance<py::array>(a) || !py::isinstance<py::array>(b)) return false;
        return py::module_::import("numpy").attr("array_equal")(a, b).cast<bool>();
    }
    const int equal = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

std::string float32_repr(float value) {
    if (!std::isfinite(value)) return py::repr(py::float_(static_cast<double>(value))).cast<std::string>();
    char text[64];
    const std::to_chars_result written = std::to_chars(text, text + sizeof(text), value);  // shortest, no locale
    *written.ptr = '\0';
    // The shortest float text read as a double, in Python's own spelling (1.0, 1e-05).
    return py::repr(py::float_(PyOS_string_to_double(text, nullptr, nullptr))).cast<std::string>();
}

void bad_state(const std::string& class_name, const std::string& what) {
    throw py::value_error(class_name + " pickle state: " + what);
}

void install_pickle_fallbacks(const py::module_& m) {
    const std::string module_name = py::str(m.attr("__name__"));
    for (auto& entry : py::detail::get_internals().registered_types_py) {
        const py::handle type(reinterpret_cast<PyObject*>(entry.first));
        if (!py::hasattr(type, "__module__") || py::str(type.attr("__module__")).cast<std::string>() != module_name)
            continue;
        const auto own = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dict);
        if (own.contains("__reduce_ex__")) continue;
        if (own.contains("__members__")) {
            py::setattr(type, "__reduce_ex__",
                        py::cpp_function(
                            [](py::handle self, py::handle) -> py::tuple {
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

std::unordered_map<std::type_index, std::shared_ptr<void>>& layouts() {
    static auto* registry = new std::unordered_map<std::type_index, std::shared_ptr<void>>();
    return *registry;
}

}  // namespace record_detail

}  // namespace nubrix::python
