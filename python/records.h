// Plain records as Python values: pickling (and with it copy and deepcopy) for
// every record class, and a readable __repr__ and value equality for configs and
// other plain values.
//
// A record class is registered through record_class (results) or config_class
// (configs, weights and plain values such as Coord). Every field registered with
// def_readwrite or def_readonly becomes part of the pickled state; fields that
// Python reads through a computed property, or does not see at all, are added
// with state(name, &T::member). The state is a tuple
//     (class name, revision, (value of each field in registration order))
// whose values are plain Python objects: numbers, bools, enums, bytes for native
// strings (so bytes that are not UTF-8 survive exactly), NumPy arrays for vectors
// of numbers (protocol 5 sends them out of band) and nested records, lists and
// dicts for the rest. Loading checks the class name, the revision, the number of
// values and the exact type of each value before anything is built, and a class
// with invariants between its fields (an index into another field) checks them
// with check_state: a forged or damaged state is a ValueError naming the class
// and what is wrong, never an object that later reads out of bounds. Fields added
// to a class later go after the others (added_state); states written before,
// which end without them, keep loading and leave them at their defaults.
//
// Strings read from outside files (road names, stop names, labels) need not be
// UTF-8; their attributes decode with U+FFFD in place of each invalid byte instead
// of raising UnicodeDecodeError (the pickled state keeps the bytes).
#pragma once

#include "python/binding.h"
#include "python/signature_texts.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nubrix::python {

// An enum field of a record as Python reads it: the enum object refers to the
// field itself and keeps its record alive, so an object read before an assignment
// shows the value assigned (pybind11 3 would return a copy of the value).
template <typename E>
struct EnumMember {
    const E* field;
};

}  // namespace nubrix::python

namespace pybind11::detail {

template <typename E>
struct type_caster<nubrix::python::EnumMember<E>> {
    static constexpr auto name = make_caster<E>::name;
    static handle cast(const nubrix::python::EnumMember<E>& member, return_value_policy, handle parent) {
        return type_caster_base<E>::cast(member.field, return_value_policy::reference_internal, parent);
    }
};

}  // namespace pybind11::detail

namespace nubrix::python {

// A native string as Python text, each byte that is not part of valid UTF-8
// replaced by U+FFFD. The list is a plain list whose type names its items, so
// signatures (and the stubs made from them) say list[str].
py::str lossy_str(const std::string& text);
py::typing::List<py::str> lossy_str_list(const std::vector<std::string>& texts);

// The record classes whose __repr__ is the generic summary of a result (not one the
// class defines itself).
std::unordered_set<PyObject*>& generic_repr_types();

// Native strings that identify things (airport codes) as Python text, each byte
// that is not part of valid UTF-8 written as \xNN (Python's "backslashreplace"):
// two codes that differ only in such bytes stay two different strings. Valid
// UTF-8 comes back unchanged.
py::typing::List<py::str> escaped_str_list(const std::vector<std::string>& texts);

// repr() of a field value for a record's __repr__: Python's repr, with enum
// members as Class.MEMBER and lists, tuples and arrays of more than `full_items`
// items shown by their first items and their length. A result's fields use the
// default, a few items; a config's use kFullItemsOfValues, so that its repr types
// back in as the constructor call that makes it.
std::string short_repr(py::handle value, std::size_t full_items = 6);

// Lists of configs and other values are shown whole up to this many items, as
// pandas prints sequences whole up to display.max_seq_items (100): enough for the
// lists a config is written with by hand (a hazard ring, a few blocked edges), while
// the repr of one holding a county's boundary or a capacity per edge of a road graph
// is summarised rather than filling the screen.
inline constexpr std::size_t kFullItemsOfValues = 100;

// True when two field values are equal under Python's rules; NumPy arrays are
// equal when their shapes and elements are.
bool values_equal(py::handle a, py::handle b);

// A single-precision field as Python would show the value typed in: the shortest
// text that reads back as the same float (0.1, not 0.10000000149011612, the
// double that Python's float holds).
std::string float32_repr(float value);

// Called once after the last registration: enum members pickle as their class
// and value under every protocol, and a class that defines no pickling of its
// own raises TypeError "cannot pickle '_nubrix.X' object: <why>" instead of
// reaching object's protocol 0 and 1 reduction, which calls pybind11's base type.
void install_pickle_fallbacks(const py::module_& m);

// ValueError "<Class> pickle state: <what>".
[[noreturn]] void bad_state(const std::string& class_name, const std::string& what);

// Why an enum value is none of its type's members ("the value 99 is no member of
// SelectionStrategy (GREEDY_FRAGILITY, ...)"), or for an arithmetic enum (a set of
// flags such as Feature) no union of them; empty when it is. pybind11's enum
// classes accept any integer (SelectionStrategy(99)), and the native code switches
// over the members only, so a record field holds members and nothing else.
std::string enum_value_fault(py::handle enum_type, long long value);

// Why an array of a pickled state stands for more bytes than its memory holds (a
// view made by broadcast_to or as_strided, whose elements share their bytes: 8
// bytes can stand for 2**33 elements); empty when its elements fit in the bytes
// they span. Copying such an array would allocate its full logical size from a
// pickle of a few hundred bytes, so every array of a state is checked first.
std::string shared_elements_fault(const py::array& array);

// The fields of one record class, shared by its pickle, repr and equality.
template <typename T>
struct RecordField {
    py::str name;
    std::function<py::object(const T&)> save;
    std::function<void(T&, py::handle, const std::string& class_name)> load;
    // The field's text in the generic __repr__ when Python's repr of the attribute
    // would mislead; empty for every other field.
    std::function<std::string(const T&)> repr;
    // The field's text in a result's summary: its size for containers, so a repr
    // never converts thousands of items; empty where the saved value's short repr serves.
    std::function<std::string(const T&)> summary;
    // Added to the class later: a state may end before it.
    bool added = false;
    // Taken from a base class's layout (see record_class::push_field).
    bool inherited = false;
    // Shown by the generic __repr__ (a field added to the state after the repr texts
    // were fixed is not, so that they read as before).
    bool in_repr = true;
};

template <typename T>
struct RecordLayout {
    std::string class_name;
    py::str class_name_text;  // one object for every state, so a pickle memoizes it
    int revision = 1;
    std::vector<RecordField<T>> fields;
    std::vector<std::function<void(const T&)>> checks;
};

namespace record_detail {

template <typename D>
struct is_vector : std::false_type {};
template <typename E, typename A>
struct is_vector<std::vector<E, A>> : std::true_type {
    using element = E;
};

template <typename D>
constexpr bool is_number_vector() {
    if constexpr (is_vector<D>::value) {
        using E = typename is_vector<D>::element;
        return std::is_arithmetic<E>::value && !std::is_same<E, bool>::value;
    } else {
        return false;
    }
}

template <typename D>
constexpr bool is_string_vector() {
    if constexpr (is_vector<D>::value) {
        return std::is_same<typename is_vector<D>::element, std::string>::value;
    } else {
        return false;
    }
}

template <typename D, typename = void>
struct has_size : std::false_type {};
template <typename D>
struct has_size<D, std::void_t<decltype(std::declval<const D&>().size()), decltype(std::declval<const D&>().begin())>>
    : std::true_type {};

// The text of a container field in a result's summary: up to six items as Python
// shows them, more as "[N items]" for sequences and "{N items}" for maps.
template <typename D, typename = void>
struct is_map : std::false_type {};
template <typename D>
struct is_map<D, std::void_t<typename D::key_type, typename D::mapped_type>> : std::true_type {};

template <typename D>
std::string container_summary(const D& value) {
    if constexpr (std::is_same<D, std::string>::value) {
        return py::repr(lossy_str(value)).template cast<std::string>();
    } else {
        // A few items are shown as they are; more only by their count.
        if (value.size() <= 6) return short_repr(py::cast(value, py::return_value_policy::copy));
        const std::string count = std::to_string(value.size()) + " items";
        return is_map<D>::value ? "{" + count + "}" : "[" + count + "]";
    }
}

// The value of a field as it goes into the pickled state.
template <typename D>
py::object save_value(const D& value) {
    if constexpr (std::is_same<D, std::string>::value) {
        return py::bytes(value);
    } else if constexpr (is_string_vector<D>()) {
        py::list out(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) out[i] = py::bytes(value[i]);
        return std::move(out);
    } else if constexpr (is_number_vector<D>()) {
        return vector_to_array(value);
    } else {
        return py::cast(value, py::return_value_policy::copy);
    }
}

// The Python class of a registered enum (pybind11 casts enums apart from classes,
// so py::type::of does not serve them).
template <typename E>
py::handle enum_type() {
    return py::detail::get_type_handle(typeid(E), true);
}

template <typename D>
std::string expected_name() {
    if constexpr (std::is_same<D, std::string>::value) return "bytes";
    if constexpr (is_string_vector<D>()) return "a list of bytes";
    if constexpr (is_number_vector<D>()) {
        using E = typename is_vector<D>::element;
        return "a one-dimensional NumPy array of " + std::string(py::str(py::dtype::of<E>())) + "";
    }
    if constexpr (std::is_enum<D>::value) {
        // pybind11 3 casts enums apart from classes, though py::enum_ registers them alike
        const py::handle type = py::detail::get_type_handle(typeid(D), true);
        return "a " + type.attr("__qualname__").template cast<std::string>();
    } else if constexpr (std::is_base_of<py::detail::type_caster_generic, py::detail::make_caster<D>>::value) {
        return "a " + py::type::of<D>().attr("__qualname__").template cast<std::string>();  // a record class
    } else {
        return result_type_name(py::detail::make_caster<D>::name.text);
    }
}

// The field value of the pickled state, converted without any implicit
// conversion (an int is no float here, a list no array): the state was written by
// save_value, so anything else was forged or damaged.
template <typename D>
D load_value(py::handle value, const std::string& class_name, const char* field) {
    const auto refuse = [&]() {
        if constexpr (std::is_integral<D>::value && !std::is_same<D, bool>::value) {
            // An integer of the wrong range: say so, not "must be int, got int".
            if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()))
                bad_state(class_name, std::string("field '") + field + "' must be an integer from " +
                                          std::to_string(std::numeric_limits<D>::min()) + " to " +
                                          std::to_string(std::numeric_limits<D>::max()) + ", got " +
                                          py::str(value).cast<std::string>());
        }
        bad_state(class_name, std::string("field '") + field + "' must be " + expected_name<D>() + ", got " +
                                  Py_TYPE(value.ptr())->tp_name);
    };
    if constexpr (std::is_same<D, std::string>::value) {
        if (!PyBytes_Check(value.ptr())) refuse();
        return value.cast<std::string>();
    } else if constexpr (is_string_vector<D>()) {
        if (!PyList_Check(value.ptr())) refuse();
        D out;
        out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(value.ptr())));
        for (py::handle item : py::reinterpret_borrow<py::list>(value)) {
            if (!PyBytes_Check(item.ptr())) refuse();
            out.push_back(item.cast<std::string>());
        }
        return out;
    } else if constexpr (is_number_vector<D>()) {
        using E = typename is_vector<D>::element;
        if (!py::isinstance<py::array>(value)) refuse();
        const auto array = py::reinterpret_borrow<py::array>(value);
        // dtypes are compared by value: an array that pickle rebuilt has a dtype
        // object of its own, not NumPy's shared instance.
        if (array.ndim() != 1 || !array.dtype().equal(py::dtype::of<E>())) refuse();
        const std::string shared = shared_elements_fault(array);
        if (!shared.empty()) bad_state(class_name, std::string("field '") + field + "': " + shared);
        const auto typed = py::array_t<E, py::array::forcecast>::ensure(array);  // any strides
        if (!typed) refuse();
        return array_to_vector<E>(typed);
    } else {
        // pybind11 3 takes an int for a float even without conversion; a state does not.
        if constexpr (std::is_floating_point<D>::value)
            if (!PyFloat_Check(value.ptr())) refuse();
        py::detail::make_caster<D> caster;
        if (!caster.load(value, false)) refuse();
        D out = py::detail::cast_op<D>(std::move(caster));
        if constexpr (std::is_enum<D>::value) {
            const std::string fault = enum_value_fault(enum_type<D>(), static_cast<long long>(out));
            if (!fault.empty()) bad_state(class_name, std::string("field '") + field + "': " + fault);
        } else if constexpr (is_vector<D>::value) {
            using E = typename is_vector<D>::element;
            if constexpr (std::is_enum<E>::value) {
                // Each distinct value once: a long list holds a few of them.
                std::vector<long long> values(out.size());
                for (std::size_t i = 0; i < out.size(); ++i) values[i] = static_cast<long long>(out[i]);
                std::sort(values.begin(), values.end());
                values.erase(std::unique(values.begin(), values.end()), values.end());
                for (const long long item : values) {
                    const std::string fault = enum_value_fault(enum_type<E>(), item);
                    if (!fault.empty()) bad_state(class_name, std::string("field '") + field + "': " + fault);
                }
            }
        }
        return out;
    }
}

// One layout per registered record type, so that a derived record starts from
// the fields of its base.
std::unordered_map<std::type_index, std::shared_ptr<void>>& layouts();

}  // namespace record_detail

enum class RecordKind {
    result,  // pickled; equality by identity; the __repr__ the class defines, if any
    value,   // also a __repr__ of every field, and == / != by value (and so no hash)
};

// A py::class_ whose fields also make up its pickled state (see above). Chained
// calls return this class, so fields registered later in the chain are recorded
// too. Integer fields of value classes set from Python are checked as
// config_class documents.
template <typename T, typename... Options>
class record_class : public py::class_<T, Options...> {
    using base = py::class_<T, Options...>;

public:
    template <typename... Extra>
    record_class(py::handle scope, const char* name, RecordKind kind, const Extra&... extra)
        : base(scope, name, extra...), layout_(std::make_shared<RecordLayout<T>>()), kind_(kind) {
        layout_->class_name = name;
        layout_->class_name_text = py::str(name);
        inherit_base_fields<Options...>();
        record_detail::layouts()[std::type_index(typeid(T))] = layout_;
        install_pickle();
        if (kind_ == RecordKind::value) {
            install_value_methods();
            install_keyword_constructor();
        } else {
            install_summary_repr();
        }
    }

    template <typename First, typename... A>
    record_class& def(First&& first, A&&... a) {
        if constexpr (std::is_convertible<First, const char*>::value) {
            // A class's own __repr__ or __eq__ replaces the generic one rather than
            // becoming an overload behind it.
            const char* name = first;
            const std::string method(name);
            // Only the class's own entry: a result class inherits object's __repr__,
            // which cannot be deleted from it.
            const auto own = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(this->ptr())->tp_dict);
            if ((method == "__repr__" || method == "__eq__" || method == "__ne__") && own.contains(name))
                py::delattr(*this, name);
            if (method == "__repr__") generic_repr_types().erase(this->ptr());
        }
        base::def(std::forward<First>(first), std::forward<A>(a)...);
        return *this;
    }
    template <typename... A>
    record_class& def_static(A&&... a) {
        base::def_static(std::forward<A>(a)...);
        return *this;
    }
    template <typename... A>
    record_class& def_property(A&&... a) {
        base::def_property(std::forward<A>(a)...);
        return *this;
    }
    template <typename... A>
    record_class& def_property_readonly(A&&... a) {
        base::def_property_readonly(std::forward<A>(a)...);
        return *this;
    }

    template <typename C, typename D, typename... Extra>
    record_class& def_readwrite(const char* name, D C::*member, const Extra&... extra) {
        static_assert(std::is_same<C, T>::value || std::is_base_of<C, T>::value,
                      "def_readwrite() requires a class member (or base class member)");
        if constexpr (std::is_integral<D>::value && !std::is_same<D, bool>::value) {
            const std::string field = layout_->class_name + "." + name;
            base::def_property(
                name, [member](const T& self) { return self.*member; },
                [member, field](T& self, py::handle value) { self.*member = integer_field_value<D>(field, value); },
                extra...);
        } else if constexpr (std::is_same<D, std::string>::value) {
            base::def_property(
                name, [member](const T& self) { return lossy_str(self.*member); },
                [member](T& self, std::string value) { self.*member = std::move(value); }, extra...);
        } else if constexpr (std::is_enum<D>::value) {
            // The getter returns a view of the field, as def_readwrite's does; methods
            // from the start, as pybind11's own accessors are: their first argument is "self".
            const std::string field = layout_->class_name + "." + name;
            base::def_property(
                name,
                py::cpp_function([member](const T& self) { return EnumMember<D>{&(self.*member)}; }, py::is_method(*this)),
                py::cpp_function(
                    [member, field](T& self, const D& value) {
                        const std::string fault = enum_value_fault(record_detail::enum_type<D>(), static_cast<long long>(value));
                        if (!fault.empty()) throw py::value_error(field + ": " + fault);
                        self.*member = value;
                    },
                    py::is_method(*this)),
                extra...);
        } else if constexpr (is_checked_list<D>()) {
            // Node ids and real values go through the checked conversions
            // (python/checked_input.h), named "<Class>: <field>[i] ...".
            std::shared_ptr<RecordLayout<T>> layout = layout_;
            base::def_property(
                name, [member](const T& self) { return self.*member; },
                [member, layout, name](T& self, const Input<D>& value) {
                    const ArgName arg{layout->class_name.c_str(), name};
                    if constexpr (std::is_same<D, std::vector<uint32_t>>::value)
                        self.*member = checked_ids(value.object, arg);
                    else if constexpr (std::is_same<D, std::vector<double>>::value)
                        self.*member = checked_reals(value.object, arg);
                    else
                        self.*member = checked_node_pairs(value.object, arg);
                },
                extra...);
        } else {
            base::def_readwrite(name, member, extra...);
        }
        if constexpr (record_detail::is_vector<D>::value) note_copy(name);
        return state(name, member);
    }

    // A list field is read as a copy: the docstring says so, since changing the list
    // read (append, item assignment) changes nothing in the record.
    void note_copy(const char* name) {
        py::object property = base::attr(name);
        const py::object doc = property.attr("__doc__");
        std::string text = doc.is_none() ? std::string() : doc.cast<std::string>();
        text += std::string(text.empty() ? "" : "\n\n") + "Reading gives a copy of the list: changing it (append, item "
                "assignment) leaves the field as it was; assign a whole new list to change the field (obj." + name +
                " = [...]).";
        property.attr("__doc__") = text;
    }

    template <typename C, typename D, typename... Extra>
    record_class& def_readonly(const char* name, const D C::*member, const Extra&... extra) {
        static_assert(std::is_same<C, T>::value || std::is_base_of<C, T>::value,
                      "def_readonly() requires a class member (or base class member)");
        if constexpr (std::is_same<D, std::string>::value) {
            base::def_property_readonly(name, [member](const T& self) { return lossy_str(self.*member); }, extra...);
        } else if constexpr (record_detail::is_string_vector<D>()) {
            base::def_property_readonly(name, [member](const T& self) { return lossy_str_list(self.*member); },
                                        extra...);
        } else if constexpr (std::is_enum<D>::value) {
            base::def_property_readonly(
                name,
                py::cpp_function([member](const T& self) { return EnumMember<D>{&(self.*member)}; }, py::is_method(*this)),
                extra...);
        } else {
            base::def_readonly(name, member, extra...);
        }
        if constexpr (record_detail::is_number_vector<D>()) {
            if (kind_ == RecordKind::result) array_view(name, member);
        }
        // Read-only for Python; loading a state writes it into the fresh object it builds.
        return state(name, const_cast<D C::*>(member));
    }

    // A member that is part of the pickled state but has no plain attribute of its
    // own (Python reads it through a computed property, or not at all).
    template <typename C, typename D>
    record_class& state(const char* name, D C::*member) {
        RecordField<T> field;
        field.name = py::str(name);
        const char* field_name = name;
        field.save = [member](const T& self) { return record_detail::save_value<D>(self.*member); };
        field.load = [member, field_name](T& self, py::handle value, const std::string& class_name) {
            self.*member = record_detail::load_value<D>(value, class_name, field_name);
        };
        if constexpr (std::is_same<D, float>::value)
            field.repr = [member](const T& self) { return float32_repr(self.*member); };
        if constexpr (record_detail::has_size<D>::value)
            field.summary = [member](const T& self) { return record_detail::container_summary(self.*member); };
        push_field(std::move(field));
        return *this;
    }

    // A field saved and loaded by the class's own functions (a graph that a result
    // owns, a state that no member holds directly).
    record_class& state(const char* name, std::function<py::object(const T&)> save,
                        std::function<void(T&, py::handle)> load) {
        RecordField<T> field;
        field.name = py::str(name);
        field.save = std::move(save);
        field.load = [load = std::move(load)](T& self, py::handle value, const std::string&) { load(self, value); };
        push_field(std::move(field));
        return *this;
    }

    // An invariant between fields that a loaded state must meet; `check` throws
    // std::invalid_argument saying what does not hold.
    record_class& check_state(std::function<void(const T&)> check) {
        layout_->checks.push_back(std::move(check));
        return *this;
    }

    // A member added to the state after the class's states were first written,
    // after every field registered so far: states that end before it still load
    // (the member keeps its default), so the revision stays. Only fields added
    // this way may follow it.
    template <typename C, typename D>
    record_class& added_state(const char* name, D C::*member) {
        state(name, member);
        layout_->fields.back().added = true;
        return *this;
    }

    // The edge fingerprint of the graph a result was computed on
    // (core/graph_fingerprint.h): the read-only attribute `graph_fingerprint`, and a
    // value added to the end of the pickled state (a state written before it loads
    // as 0, unknown). The generic __repr__ leaves it out, so reprs read as before.
    template <typename C>
    record_class& graph_fingerprint_field(uint64_t C::*member) {
        base::def_property_readonly(
            "graph_fingerprint", [member](const T& self) { return self.*member; },
            "The fingerprint (a 64-bit hash of the node count, offsets, targets and weights) of the graph this "
            "result was computed on, or 0 where it is not known (a result pickled before results recorded it). "
            "nubrix.to_frame, to_geodataframe and explore compare it with the network's Graph.fingerprint and "
            "refuse another graph's network.");
        added_state("graph_fingerprint", member);
        layout_->fields.back().in_repr = false;
        return *this;
    }

    // Bumped when the fields of a class change otherwise, so that an old state is
    // refused by name instead of being read into the wrong fields.
    record_class& state_revision(int revision) {
        layout_->revision = revision;
        return *this;
    }

private:
    template <typename... O>
    void inherit_base_fields() {
        (inherit_from<O>(), ...);
    }
    template <typename O>
    void inherit_from() {
        if constexpr (std::is_base_of<O, T>::value && !std::is_same<O, T>::value) {
            auto found = record_detail::layouts().find(std::type_index(typeid(O)));
            if (found == record_detail::layouts().end()) return;
            const auto& parent = *std::static_pointer_cast<RecordLayout<O>>(found->second);
            for (const RecordField<O>& f : parent.fields) {
                RecordField<T> field;
                field.name = f.name;
                field.added = f.added;
                field.inherited = true;
                field.in_repr = f.in_repr;
                field.save = [save = f.save](const T& self) { return save(static_cast<const O&>(self)); };
                field.load = [load = f.load](T& self, py::handle value, const std::string& class_name) {
                    load(static_cast<O&>(self), value, class_name);
                };
                if (f.repr)
                    field.repr = [repr = f.repr](const T& self) { return repr(static_cast<const O&>(self)); };
                if (f.summary)
                    field.summary = [summary = f.summary](const T& self) {
                        return summary(static_cast<const O&>(self));
                    };
                layout_->fields.push_back(std::move(field));
            }
            for (const auto& check : parent.checks)
                layout_->checks.push_back([check](const T& self) { check(static_cast<const O&>(self)); });
        }
    }

    // A field goes after those registered before it, but before the base class's
    // added fields at the end of the layout: those end the base's states, so they end
    // the derived class's states too (a state written before they were added ends
    // with the derived class's own fields, which must not be read into them).
    void push_field(RecordField<T> field) {
        auto at = layout_->fields.end();
        if (!field.added)
            while (at != layout_->fields.begin() && std::prev(at)->added && std::prev(at)->inherited) --at;
        layout_->fields.insert(at, std::move(field));
    }

    void install_pickle() {
        std::shared_ptr<RecordLayout<T>> layout = layout_;
        // Every protocol rebuilds through cls.__new__ and __setstate__: object's own
        // __reduce_ex__ for protocols 0 and 1 would call pybind11's base type.
        base::def("__reduce_ex__", [](py::handle self, py::handle /*protocol*/) -> py::tuple {
            return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                                  py::make_tuple(py::type::handle_of(self)), self.attr("__getstate__")());
        }, py::arg("protocol"));
        base::def(py::pickle(
            [layout](const T& self) -> py::object {
                py::tuple values(layout->fields.size());
                for (std::size_t i = 0; i < layout->fields.size(); ++i) values[i] = layout->fields[i].save(self);
                return py::make_tuple(layout->class_name_text, layout->revision, values);
            },
            [layout](const py::object& state) {
                const std::string& name = layout->class_name;
                if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 3)
                    bad_state(name, "expected a tuple (class name, revision, values)");
                const auto parts = py::reinterpret_borrow<py::tuple>(state);
                // Compared as Python text: a forged name need not encode as UTF-8.
                if (!PyUnicode_Check(parts[0].ptr()) || !layout->class_name_text.equal(parts[0]))
                    bad_state(name, "it is the state of " + std::string(py::repr(parts[0])) + ", not of " + name);
                if (!PyLong_Check(parts[1].ptr()) || !py::int_(layout->revision).equal(parts[1]))
                    bad_state(name, "revision " + std::string(py::repr(parts[1])) + " is not the revision " +
                                        std::to_string(layout->revision) + " this module reads");
                if (!PyTuple_Check(parts[2].ptr())) bad_state(name, "the values must be a tuple");
                const auto values = py::reinterpret_borrow<py::tuple>(parts[2]);
                std::size_t required = layout->fields.size();  // the fields before the first added one
                while (required > 0 && layout->fields[required - 1].added) --required;
                if (values.size() < required || values.size() > layout->fields.size())
                    bad_state(name, std::to_string(values.size()) + " values, expected " +
                                        std::to_string(layout->fields.size()));
                T out{};
                for (std::size_t i = 0; i < values.size(); ++i) layout->fields[i].load(out, values[i], name);
                for (const auto& check : layout->checks) {
                    try {
                        check(out);
                    } catch (const std::exception& e) {
                        bad_state(name, e.what());
                    }
                }
                return out;
            }));
    }

    void install_value_methods() {
        std::shared_ptr<RecordLayout<T>> layout = layout_;
        base::def("__repr__", [layout](py::handle self) {
            std::string out = layout->class_name + "(";
            bool first = true;
            for (const RecordField<T>& field : layout->fields) {
                // Fields without an attribute of their own, or added after the repr texts were fixed.
                if (!field.in_repr || !py::hasattr(py::type::handle_of(self), field.name)) continue;
                if (!first) out += ", ";
                first = false;
                out += std::string(field.name) + "=" +
                       (field.repr ? field.repr(self.cast<const T&>())
                                   : short_repr(self.attr(field.name), kFullItemsOfValues));
            }
            return out + ")";
        });
        base::def(
            "__eq__",
            [layout](const T& self, py::handle other) -> py::object {
                if (!py::isinstance(other, py::type::of<T>())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                const T& that = other.cast<const T&>();
                for (const RecordField<T>& field : layout->fields)
                    if (!values_equal(field.save(self), field.save(that))) return py::bool_(false);
                return py::bool_(true);
            });
        base::def(
            "__ne__",
            [](py::handle self, py::handle other) -> py::object {
                py::object equal = self.attr("__eq__")(other);
                if (equal.is(py::reinterpret_borrow<py::object>(Py_NotImplemented))) return equal;
                return py::bool_(!equal.cast<bool>());
            });
    }

    // Beside a result's list of numbers `name` (a new list on every read), the same
    // numbers as a read-only NumPy array `name_array` that views the result's own
    // storage: no copy, so a loop over it stays linear, and the array keeps the
    // result alive. Results never change, so the view stays valid.
    template <typename C, typename D>
    void array_view(const char* name, const D C::*member) {
        using E = typename record_detail::is_vector<D>::element;
        const std::string array_name = std::string(name) + "_array";
        const std::string doc = "The items of " + std::string(name) +
                                " as a read-only NumPy array of " + std::string(py::str(py::dtype::of<E>())) +
                                " viewing the result's own storage (no copy; it keeps the result alive).";
        base::def_property_readonly(
            array_name.c_str(),
            [member](py::handle self) {
                const D& values = self.cast<const T&>().*member;
                py::array_t<E> view(static_cast<py::ssize_t>(values.size()), values.data(), self);
                py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
                return view;
            },
            doc.c_str());
    }

    // A result's __repr__ unless the class defines its own: each field with an
    // attribute, containers by their size, nested records by their own repr.
    void install_summary_repr() {
        // A derived result keeps a __repr__ its base defines for itself (a
        // FilteredFragilityResult shows as the FragilityResult it is).
        const auto mro = py::reinterpret_borrow<py::tuple>(reinterpret_cast<PyTypeObject*>(this->ptr())->tp_mro);
        for (py::handle base : mro) {
            if (base.is(*this)) continue;
            if (base.ptr() == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) break;
            const auto own = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(base.ptr())->tp_dict);
            if (own.contains("__repr__")) {
                if (!generic_repr_types().count(base.ptr())) return;
                break;
            }
        }
        generic_repr_types().insert(this->ptr());
        std::shared_ptr<RecordLayout<T>> layout = layout_;
        base::def("__repr__", [layout](py::handle self) {
            const T& value = self.cast<const T&>();
            std::string out = layout->class_name + "(";
            bool first = true;
            for (const RecordField<T>& field : layout->fields) {
                if (!field.in_repr || !py::hasattr(py::type::handle_of(self), field.name)) continue;
                if (!first) out += ", ";
                first = false;
                out += std::string(field.name) + "=";
                if (field.repr) {
                    out += field.repr(value);
                } else if (field.summary) {
                    out += field.summary(value);
                } else {
                    out += short_repr(self.attr(field.name));
                }
            }
            return out + ")";
        });
    }

    // Class(field=value, ...): every field with an attribute of its own may be given
    // by keyword, and is set through that attribute (so with its checks); an unknown
    // keyword is a TypeError naming it. Registered first, so a class's own
    // positional constructors still come before it for positional calls.
    void install_keyword_constructor() {
        if constexpr (std::is_default_constructible<T>::value && std::is_copy_constructible<T>::value) {
            std::shared_ptr<RecordLayout<T>> layout = layout_;
            base::def(py::init([layout](const py::kwargs& kwargs) {
                          py::object scratch = py::cast(T{}, py::return_value_policy::move);
                          const py::handle type = py::type::handle_of(scratch);
                          for (const auto& item : kwargs) {
                              const py::str key = py::reinterpret_borrow<py::str>(item.first);
                              bool known = false;
                              for (const RecordField<T>& field : layout->fields)
                                  if (field.name.equal(key) && py::hasattr(type, field.name)) known = true;
                              if (!known)
                                  throw py::type_error(layout->class_name + "() got an unexpected keyword argument " +
                                                       py::repr(key).template cast<std::string>());
                              try {
                                  scratch.attr(key) = item.second;
                              } catch (py::error_already_set& e) {
                                  // A value of the wrong type: say which keyword it was given for.
                                  if (!e.matches(PyExc_TypeError)) throw;
                                  throw py::type_error(layout->class_name + "() argument " +
                                                       py::repr(key).template cast<std::string>() + ": " +
                                                       std::string(py::str(e.value())));
                              }
                          }
                          return scratch.cast<T>();
                      }));
        }
    }

    template <typename D>
    static constexpr bool is_checked_list() {
        return std::is_same<D, std::vector<uint32_t>>::value || std::is_same<D, std::vector<double>>::value ||
               std::is_same<D, std::vector<std::pair<uint32_t, uint32_t>>>::value;
    }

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

    std::shared_ptr<RecordLayout<T>> layout_;
    RecordKind kind_;
};

// The class of a config, weights or other plain value: a record_class of kind value.
template <typename T, typename... Options>
class config_class : public record_class<T, Options...> {
public:
    template <typename... Extra>
    config_class(py::handle scope, const char* name, const Extra&... extra)
        : record_class<T, Options...>(scope, name, RecordKind::value, extra...) {}
};

// The class of a result: a record_class of kind result.
template <typename T, typename... Options>
class result_class : public record_class<T, Options...> {
public:
    template <typename... Extra>
    result_class(py::handle scope, const char* name, const Extra&... extra)
        : record_class<T, Options...>(scope, name, RecordKind::result, extra...) {}
};

}  // namespace nubrix::python
