// The texts pybind11 writes about the module's functions: their signatures (in the
// docstrings, in the "incompatible function arguments" TypeError, and so in the
// type stubs generated from the docstrings) and the operators of its enums.
//
// pybind11 3 names an argument's type by everything it accepts
// ("typing.SupportsInt | typing.SupportsIndex" for an int, "collections.abc.Sequence[...]"
// for a list, "typing.Annotated[numpy.typing.ArrayLike, ...]" for an array), marks
// positional-only arguments with "/", and gives enums typed comparison overloads. The
// module's signatures are part of its interface and keep the names they have always
// had: "int", "float", "list[...]", "dict[...]", "numpy.ndarray[...]", and enum
// operators taking any object.
#pragma once

#include "python/binding.h"

#include <string>
#include <type_traits>

namespace nubrix::python {

// A signature in the module's own names (see above).
std::string kept_signature(std::string signature);

// The name of a type as pybind11 would write it for a result, from the text of its
// caster's name: of a type named apart for arguments and results ("@argument@result@")
// the result's name ("float", "list[int]"), "object" where a registered class stands.
std::string result_type_name(const char* caster_name);

// Rewrites the signatures of every function of the module (module functions,
// methods, static methods, property accessors) with kept_signature, in their
// records (used by the TypeError of a failed call) and in their docstrings.
// define_module calls it once, after the last registration.
void keep_signature_texts(const py::module_& m);

// Replaces the comparison operators pybind11 3 gives an enum with the ones the
// module's enums have always had: __eq__ and __ne__ take any object (another type is
// unequal; an enum that converts to its integer, `convertible`, also compares equal
// to that integer), and for an `arithmetic` enum that does not convert, the order
// operators take an enum of the same type (another type is a TypeError "Expected an
// enumeration of matching type!"). An enum both arithmetic and convertible keeps
// pybind11's operators.
void keep_enum_operators(py::handle type, bool arithmetic, bool convertible);

// py::enum_ with the module's enum operators (keep_enum_operators).
template <typename E, typename... Extra>
py::enum_<E> bound_enum(py::handle scope, const char* name, const Extra&... extra) {
    constexpr bool arithmetic = (std::is_same<Extra, py::arithmetic>::value || ...);
    constexpr bool convertible = std::is_convertible<E, std::underlying_type_t<E>>::value;
    static_assert(!(arithmetic && convertible), "no operators kept for an arithmetic enum that converts");
    py::enum_<E> type(scope, name, extra...);
    keep_enum_operators(type, arithmetic, convertible);
    return type;
}

}  // namespace nubrix::python
