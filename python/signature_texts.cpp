// Signature texts and enum operators in the module's own names.
#include "python/signature_texts.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace nubrix::python {

namespace {

// pybind11 3's names, and the module's. The array entries keep their closing bracket:
// "typing.Annotated[numpy.typing.ArrayLike, numpy.float64]" becomes
// "numpy.ndarray[numpy.float64]".
constexpr std::pair<const char*, const char*> kKeptNames[] = {
    {"typing.SupportsInt | typing.SupportsIndex", "int"},
    {"typing.SupportsFloat | typing.SupportsIndex", "float"},
    {"collections.abc.Sequence[", "list["},
    {"collections.abc.Mapping[", "dict["},
    {"collections.abc.Set[", "set["},
    {"typing.Annotated[numpy.typing.ArrayLike, ", "numpy.ndarray["},
    {"numpy.typing.NDArray[", "numpy.ndarray["},
    {", /", ""},
};

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

char* copy_text(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));  // pybind11 frees these with std::free
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The pybind11 function inside an attribute of a module or class (a builtin function,
// an instance method, a static method), or a null handle.
py::handle bound_function(py::handle attribute) {
    if (PyInstanceMethod_Check(attribute.ptr())) attribute = PyInstanceMethod_GET_FUNCTION(attribute.ptr());
    if (Py_IS_TYPE(attribute.ptr(), &PyStaticMethod_Type)) attribute = attribute.attr("__func__");
    if (!PyCFunction_Check(attribute.ptr())) return {};
    return attribute;
}

// The function's overload records get the kept signatures, and so does its
// docstring, which names each record as `name + signature + "\n"`, in record order.
void keep_function_text(py::handle function) {
    PyObject* self = PyCFunction_GET_SELF(function.ptr());
    if (self == nullptr) return;
    py::detail::function_record* chain = py::detail::function_record_ptr_from_PyObject(self);
    if (chain == nullptr) return;
    auto* object = reinterpret_cast<PyCFunctionObject*>(function.ptr());
    std::string doc = object->m_ml->ml_doc != nullptr ? object->m_ml->ml_doc : "";
    std::size_t cursor = 0;
    bool doc_changed = false;
    for (py::detail::function_record* rec = chain; rec != nullptr; rec = rec->next) {
        if (rec->signature == nullptr) continue;
        const std::string signature = rec->signature;
        const std::string kept = kept_signature(signature);
        if (kept == signature) continue;
        const std::string line = std::string(rec->name) + signature + "\n";
        const std::size_t at = doc.find(line, cursor);
        if (at != std::string::npos) {
            const std::string kept_line = std::string(rec->name) + kept + "\n";
            doc.replace(at, line.size(), kept_line);
            cursor = at + kept_line.size();
            doc_changed = true;
        }
        char* replacement = copy_text(kept);
        std::free(rec->signature);
        rec->signature = replacement;
    }
    if (!doc_changed) return;
    char* replacement = copy_text(doc);
    std::free(const_cast<char*>(object->m_ml->ml_doc));
    object->m_ml->ml_doc = replacement;
}

// A property built from pybind11 functions: its accessors, and its own docstring
// where it is the getter's.
void keep_property_text(py::handle property) {
    const py::object getter = property.attr("fget");
    const py::object doc_before = getter.is_none() ? py::object(py::none()) : py::object(getter.attr("__doc__"));
    for (const char* part : {"fget", "fset"}) {
        const py::handle function = bound_function(property.attr(part));
        if (function) keep_function_text(function);
    }
    if (!doc_before.is_none() && py::object(property.attr("__doc__")).equal(doc_before))
        property.attr("__doc__") = py::object(getter.attr("__doc__"));
}

void keep_texts_in(const py::dict& attributes) {
    for (auto item : attributes) {
        const py::handle value = item.second;
        if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
            keep_property_text(value);
        } else if (const py::handle function = bound_function(value)) {
            keep_function_text(function);
        }
    }
}

// -1, 0 or 1 as enum `a` orders before, with or after `b`, which must be of its type.
int compare_same_type(const py::object& a, const py::object& b) {
    if (!py::type::handle_of(a).is(py::type::handle_of(b)))
        throw py::type_error("Expected an enumeration of matching type!");
    const py::int_ x(a);
    const py::int_ y(b);
    return x < y ? -1 : (y < x ? 1 : 0);
}

}  // namespace

std::string kept_signature(std::string signature) {
    for (const auto& [from, to] : kKeptNames) replace_all(signature, from, to);
    return signature;
}

std::string result_type_name(const char* caster_name) {
    std::string name;
    for (const char* c = caster_name; *c != '\0'; ++c) {
        if (*c == '%') {
            name += "object";
        } else if (*c == '!' && c[1] != '\0') {
            name += *++c;  // an escaped special character
        } else if (*c == '@') {
            if (c[1] == '^' || c[1] == '$' || c[1] == '~' || c[1] == '!') {
                ++c;  // the start or end of a forced argument or result context
                continue;
            }
            // "@argument@result@": skip the first part, keep the second
            ++c;
            while (*c != '\0' && *c != '@') ++c;
            if (*c == '\0') break;
            ++c;
            while (*c != '\0' && *c != '@') name += *c++;
            if (*c == '\0') break;
        } else {
            name += *c;
        }
    }
    return name;
}

void keep_signature_texts(const py::module_& m) {
    keep_texts_in(m.attr("__dict__"));
    const std::string module_name = py::str(m.attr("__name__"));
    for (auto& entry : py::detail::get_internals().registered_types_py) {
        const py::handle type(reinterpret_cast<PyObject*>(entry.first));
        if (!py::hasattr(type, "__module__") || py::str(type.attr("__module__")).cast<std::string>() != module_name)
            continue;
        keep_texts_in(py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dict));
    }
}

void keep_enum_operators(py::handle type, bool arithmetic, bool convertible) {
    const auto define = [type](const char* name, bool (*op)(const py::object&, const py::object&)) {
        py::setattr(type, name, py::cpp_function(op, py::name(name), py::is_method(type), py::arg("other")));
    };
    if (convertible) {
        define("__eq__", [](const py::object& a, const py::object& b) { return !b.is_none() && py::int_(a).equal(b); });
        define("__ne__", [](const py::object& a, const py::object& b) { return b.is_none() || !py::int_(a).equal(b); });
        return;
    }
    define("__eq__", [](const py::object& a, const py::object& b) {
        return py::type::handle_of(a).is(py::type::handle_of(b)) && py::int_(a).equal(py::int_(b));
    });
    define("__ne__", [](const py::object& a, const py::object& b) {
        return !py::type::handle_of(a).is(py::type::handle_of(b)) || !py::int_(a).equal(py::int_(b));
    });
    if (!arithmetic) return;
    define("__lt__", [](const py::object& a, const py::object& b) { return compare_same_type(a, b) < 0; });
    define("__gt__", [](const py::object& a, const py::object& b) { return compare_same_type(a, b) > 0; });
    define("__le__", [](const py::object& a, const py::object& b) { return compare_same_type(a, b) <= 0; });
    define("__ge__", [](const py::object& a, const py::object& b) { return compare_same_type(a, b) >= 0; });
}

}  // namespace nubrix::python
