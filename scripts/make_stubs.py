#!/usr/bin/env python3
"""Writes the type stubs of _nubrix from the module as it is built.

    .venv/bin/python scripts/make_stubs.py           # rewrites stubs/_nubrix-stubs/__init__.pyi
    .venv/bin/python scripts/make_stubs.py --check   # exits 1 when the committed stubs are stale
    python scripts/make_stubs.py --output FILE       # writes elsewhere (the tests compare)

The module is the one the interpreter imports: the installed one, or a build folder
given by PYTHONPATH (PYTHONPATH=build/py3.11). Generate with the default interpreter
(CPython 3.11): the stubs describe every version the module is built for.

pybind11-stubgen (the version pinned in requirements-dev.txt) reads the signatures
that pybind11 writes into every docstring. They are precise for most of the module,
but the module names each C++ type alike for arguments and results (pybind11 2's
names, which python/signature_texts.h keeps under pybind11 3), and
some bindings take or return plain Python objects; the rules below turn those into
the types Python code passes and gets:

- an array argument is converted by NumPy (forcecast), so it takes any array-like:
  numpy.typing.ArrayLike; an array result is numpy.typing.NDArray of its dtype;
- a std::vector argument takes any sequence (not only a list): Sequence[...];
- an argument whose default is None also takes None;
- a setter that takes any object and checks it itself (integer fields) takes the
  type its getter returns;
- an unnamed argument (no py::arg) is positional-only;
- the keyword constructor of a config or plain value (**kwargs) names its fields,
  keyword-only, with their attribute types;
- the methods every record shares (pickling, copying, equality) get the signatures
  of object's own methods;
- a C++ name in a signature (a class registered after the function that uses it)
  becomes the Python class;
- every docstring is kept, so editors show it: a plain field's text goes below its
  attribute (an attribute docstring), and the name and value properties that
  pybind11 gives every enum get texts of their own;
- what is left (a py::tuple, py::list or py::object whose contents the binding
  knows) comes from the TYPES table, keyed by where it is.

Anything still imprecise afterwards (typing.Any, a bare tuple/list/dict, object, a
C++ name) stops the script with the places to add to TYPES, so a new binding cannot
silently weaken the stubs. The output depends only on the module and the pinned
pybind11-stubgen: members are sorted, classes keep the module's order.
"""

from __future__ import annotations

import argparse
import builtins
import difflib
import importlib
import importlib.metadata
import logging
import re
import sys
import types
from dataclasses import dataclass, field
from pathlib import Path

try:
    from pybind11_stubgen import CLIArgs, arg_parser, stub_parser_from_args
    from pybind11_stubgen.printer import Printer
    from pybind11_stubgen.structs import (
        Argument,
        Attribute,
        Docstring,
        Field,
        Function,
        Identifier,
        Import,
        Method,
        QualifiedName,
        ResolvedType,
        Value,
    )
except ImportError:
    sys.exit("make_stubs: pybind11-stubgen is not installed: pip install -r requirements-dev.txt")

ROOT = Path(__file__).resolve().parents[1]
STUB_FILE = ROOT / "stubs" / "_nubrix-stubs" / "__init__.pyi"
MODULE = "_nubrix"
STUBGEN_REQUIREMENT = re.compile(r"^pybind11-stubgen==(\S+)", re.MULTILINE)
REGENERATE = ".venv/bin/python scripts/make_stubs.py (the rebuilt module installed, or PYTHONPATH=<its build folder>)"

NDARRAY = "numpy.typing.NDArray"
ARRAY_LIKE = "numpy.typing.ArrayLike"
SEQUENCE = "collections.abc.Sequence"

# C++ class names that are not the Python name (nested classes, renamed classes).
# A C++ name equal to a module attribute needs no entry.
CPP_NAMES: dict[str, str] = {}

# Precise types that pybind11 cannot know: "where" -> {argument name or "return": type}.
# "where" is a module function, "Class.method" or "Class.property". An entry that
# matches nothing is an error, so the table cannot go stale.
TYPES: dict[str, dict[str, str]] = {
    "Graph.from_coo": {"coords": f"{ARRAY_LIKE} | None"},
    "Graph.from_edges": {"edges": "list[tuple[int, int, float]]"},
    "Graph.to_coo": {
        "return": f"tuple[{NDARRAY}[numpy.uint32], {NDARRAY}[numpy.uint32], {NDARRAY}[numpy.float64]]"
    },
    # SnapResult has no Python class: only an empty sequence converts.
    "snap_quality": {"results": f"{SEQUENCE}[typing.NoReturn]"},
    # A pointer: None when the route has no edge.
    "FragilityResult.bottleneck": {"return": "EdgeFragility | None"},
    "outgoing_edges": {"return": "list[tuple[int, float]]"},
    "load_caida_itdk": {"return": "tuple[Graph, list[float]]"},
    "load_gridsfm_network": {"return": "tuple[Graph, list[float]]"},
    "load_gtfs_network": {"return": "tuple[Graph, list[float]]"},
    "load_openflights_network": {"return": "tuple[Graph, list[float]]"},
    "load_openflights_network_ex": {"return": "tuple[Graph, list[float], list[str]]"},
    "load_opfdata_graph": {"return": "tuple[Graph, list[float]]"},
    "load_osm_graph_with_metadata": {"return": "tuple[Graph, EdgeMetadata]"},
    # The graph a result owns; None for a result made without one.
    "ReducedGraph.graph": {"return": "Graph | None"},
    "CoarseningResult.graph": {"return": "Graph | None"},
    "ReducedGraph.central_of": {"return": "dict[str, int]"},
    # Offsets of any integer dtype; the result holds a bool array (inside) beside the float64 ones.
    "raster_line_exposure": {
        "part_offsets": ARRAY_LIKE,
        "line_offsets": f"{ARRAY_LIKE} | None",
        "nodata": f"float | {SEQUENCE}[float | None] | None",
        "return": f"dict[str, {NDARRAY}[numpy.float64 | numpy.bool_]]",
    },
    # A scalar for scalars, else an array of the arguments' broadcast shape.
    "haversine_m": {"lat1": ARRAY_LIKE, "lon1": ARRAY_LIKE, "lat2": ARRAY_LIKE, "lon2": ARRAY_LIKE,
                    "return": f"float | {NDARRAY}[numpy.float64]"},
    "NearestNodeIndex.query": {"return": f"tuple[{NDARRAY}[numpy.uint32], {NDARRAY}[numpy.float64]]"},
    # None when the tags were not read.
    "OSMNetwork.metadata": {"return": "EdgeMetadata | None"},
    # The networkx backend's kernels: the caller's node objects in, networkx's dicts, lists and
    # sets out (python/register_networkx.cpp).
    **{name: {"nodes": "list[typing.Any]", "sources": ARRAY_LIKE, "float_edges": f"{ARRAY_LIKE} | None"}
       for name in ("_nx_dijkstra_lengths", "_nx_dijkstra_paths", "_nx_dijkstra_to", "_nx_dijkstra_from_each",
                    "_nx_dijkstra_predecessors", "_nx_voronoi_cells")},
    **{name: {"nodes": "list[typing.Any]", "sources": ARRAY_LIKE}
       for name in ("_nx_bfs_lengths", "_nx_bfs_paths", "_nx_bfs_from_each")},
}
_NX_LENGTHS = "dict[typing.Any, int | float]"
_NX_PATHS = "dict[typing.Any, list[typing.Any]]"
TYPES["_nx_dijkstra_lengths"]["return"] = _NX_LENGTHS
TYPES["_nx_dijkstra_paths"]["return"] = f"tuple[{_NX_LENGTHS}, {_NX_PATHS}]"
TYPES["_nx_dijkstra_to"]["return"] = "tuple[int | float, list[typing.Any]] | None"
TYPES["_nx_dijkstra_from_each"]["return"] = f"list[{_NX_LENGTHS}] | list[tuple[{_NX_LENGTHS}, {_NX_PATHS}]]"
TYPES["_nx_dijkstra_predecessors"]["return"] = f"tuple[dict[typing.Any, list[typing.Any]], {_NX_LENGTHS}]"
TYPES["_nx_voronoi_cells"]["return"] = "tuple[dict[typing.Any, set[typing.Any]], int]"
TYPES["_nx_bfs_lengths"]["return"] = "dict[typing.Any, int]"
TYPES["_nx_bfs_paths"]["return"] = _NX_PATHS
TYPES["_nx_bfs_from_each"]["return"] = f"list[dict[typing.Any, int]] | list[{_NX_PATHS}]"
TYPES.update({
    "_nx_bidirectional_dijkstra": {"nodes": "list[typing.Any]", "forward_float": f"{ARRAY_LIKE} | None",
                                   "backward_float": f"{ARRAY_LIKE} | None",
                                   "return": "tuple[int | float, list[typing.Any]] | None"},
    "_nx_bidirectional_bfs": {"nodes": "list[typing.Any]", "return": "list[typing.Any] | None"},
    "_nx_simple_paths": {"nodes": "list[typing.Any]"},
    "_NxSimplePaths.next": {"return": "list[typing.Any] | typing.Literal[False] | None"},
    "_nx_components": {"nodes": "list[typing.Any]", "return": "list[set[typing.Any]]"},
    "_nx_betweenness": {"sources": ARRAY_LIKE, "edge_slot": f"{ARRAY_LIKE} | None"},
    "_nx_distance_sweep": {"sources": ARRAY_LIKE, "float_edges": f"{ARRAY_LIKE} | None",
                           "return": "dict[str, typing.Any]"},
    "_nx_local_efficiency_terms": {"offsets": ARRAY_LIKE, "neighbours": ARRAY_LIKE},
    "_nx_spanning_edges": {"offsets": ARRAY_LIKE, "targets": ARRAY_LIKE, "key_offsets": f"{ARRAY_LIKE} | None",
                           "weights": ARRAY_LIKE, "roots": f"{ARRAY_LIKE} | None"},
    "_nx_fiedler_value": {"first": ARRAY_LIKE, "second": ARRAY_LIKE, "weights": ARRAY_LIKE},
    "_nx_adjacency": {"rows": "list[dict[typing.Any, typing.Any]]", "index": "dict[typing.Any, int]",
                      "return": "tuple[numpy.typing.NDArray[numpy.int64], numpy.typing.NDArray[numpy.uint32], "
                                "list[typing.Any], numpy.typing.NDArray[numpy.int64] | None] | None"},
    "_nx_edge_values": {"data": "list[typing.Any]", "attr": "typing.Hashable", "default": "typing.Any",
                        "return": "tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.uint8]]"
                                  " | None"},
})

# Signatures of the methods that pickling, copying and equality add to classes,
# as object declares them (typeshed), so that every checker accepts them as
# overrides. Applied where pybind11 says typing.Any or object.
OBJECT_METHODS: dict[str, tuple[list[str], str]] = {
    "__eq__": (["object"], "bool"),
    "__ne__": (["object"], "bool"),
    "__reduce_ex__": (["typing.SupportsIndex"], "str | tuple[typing.Any, ...]"),
    "__getstate__": ([], "object"),
    "__setstate__": (["object"], "None"),
    "__copy__": ([], "{cls}"),
    "__deepcopy__": (["dict[int, typing.Any]"], "{cls}"),
    # pybind11's arithmetic enums compare through int(other).
    "__lt__": (["typing.SupportsInt"], "bool"),
    "__le__": (["typing.SupportsInt"], "bool"),
    "__gt__": (["typing.SupportsInt"], "bool"),
    "__ge__": (["typing.SupportsInt"], "bool"),
}

# Texts of the properties pybind11 gives every enum.
ENUM_PROPERTIES: dict[str, str] = {
    "name": "The member's name.",
    "value": "The member's integer value.",
}

IMPRECISE = re.compile(r"\btyping\.Any\b|(?<![\w.])(tuple|list|dict|object)(?![\w\[])|::|\.\.\.")


def pinned_stubgen_version() -> str:
    found = STUBGEN_REQUIREMENT.search((ROOT / "requirements-dev.txt").read_text(encoding="utf-8"))
    if not found:
        sys.exit("make_stubs: requirements-dev.txt pins no pybind11-stubgen version (pybind11-stubgen==X)")
    return found.group(1)


@dataclass
class Problems:
    errors: list[str] = field(default_factory=list)

    def add(self, text: str) -> None:
        if text not in self.errors:
            self.errors.append(text)


class Reviewed(ResolvedType):
    """A type written by the rules or the table: printed as it stands and exempt
    from the imprecision check."""


def exact(text: str) -> Reviewed:
    return Reviewed(name=QualifiedName((Identifier(text),)))


def make_parser(problems: Problems, module):
    args = arg_parser().parse_args([MODULE], namespace=CLIArgs())
    base = type(stub_parser_from_args(args))
    cpp_name = re.compile(r"\b(?:[A-Za-z_]\w*::)+([A-Za-z_]\w*)")

    def python_name(match: re.Match) -> str:
        name = match.group(1)
        if name in CPP_NAMES:
            return CPP_NAMES[name]
        if isinstance(getattr(module, name, None), type):
            return name
        return match.group(0)  # left for the check to report

    class Parser(base):  # type: ignore[misc, valid-type]
        def parse_annotation_str(self, annotation_str):
            return super().parse_annotation_str(cpp_name.sub(python_name, annotation_str))

    return Parser()


class _Collect(logging.Handler):
    """Takes pybind11-stubgen's error log (what its own filters let through)."""

    def __init__(self, problems: Problems) -> None:
        super().__init__(level=logging.ERROR)
        self.problems = problems

    def emit(self, record: logging.LogRecord) -> None:
        message = record.getMessage()
        # An annotation that is no Python expression stays in the stub as written,
        # where the imprecision check reports it unless TYPES replaced it.
        if "Invalid expression" not in message:
            self.problems.add(message)


METACLASS = "_Pybind11Type"


def is_exception_class(class_) -> bool:
    """A warning or exception class of the module (FarFromNetworkWarning): a plain
    Python class over a built-in exception, not one of pybind11's."""
    for base in class_.bases:
        builtin = getattr(builtins, str(base), None)
        if isinstance(builtin, type) and issubclass(builtin, BaseException):
            return True
    return False


class StubPrinter(Printer):
    def print_class(self, class_):
        # Every class of the module is made by pybind11's metaclass, which
        # stubtest compares; the stub-only name stands for it. Exception classes
        # are plain Python classes.
        lines = super().print_class(class_)
        if is_exception_class(class_):
            return lines
        head = lines[0]
        assert head.startswith(f"class {class_.name}") and head.endswith(":")
        if head.endswith("):"):
            lines[0] = f"{head[:-2]}, metaclass={METACLASS}):"
        else:
            lines[0] = f"{head[:-1]}(metaclass={METACLASS}):"
        return lines

    def print_module(self, module):
        lines = super().print_module(module)
        first_class = next(i for i, line in enumerate(lines) if line.startswith("class "))
        return lines[:first_class] + [
            f"class {METACLASS}(type):",
            '    """pybind11_builtins.pybind11_type, the metaclass of every class of the module (stubs only)."""',
        ] + lines[first_class:]

    def print_attribute(self, attr):
        if attr.name == "__hash__" and attr.value is not None and attr.value.repr == "None":
            # Value classes compare by value and so are unhashable, as typeshed
            # writes it for list and dict.
            return ["__hash__: typing.ClassVar[None]  # type: ignore[assignment]"]
        return super().print_attribute(attr)

    def print_function(self, func):
        lines = super().print_function(func)
        # pybind11-stubgen writes the "/" only before a later argument that is not
        # positional-only; when every argument is, it belongs at the end.
        if func.args and all(arg.pos_only for arg in func.args):
            for i, line in enumerate(lines):
                if line.startswith(f"def {func.name}("):
                    head, tail = line.split(") -> ", 1) if ") -> " in line else (line[:-2], "")
                    lines[i] = f"{head}, /) -> {tail}" if tail else f"{head}, /):"
                    break
        return lines


def annotation_text(printer, annotation) -> str:
    return printer.print_annotation(annotation) if annotation is not None else ""


def walk(module):
    """(where, function, kind) for every function of the module: kind is
    "function", "method", "getter" or "setter"."""
    for func in module.functions:
        yield func.name, func, "function"
    for cls in module.classes:
        yield from walk_class(cls, cls.name)


def walk_class(cls, prefix):
    for method in cls.methods:
        yield f"{prefix}.{method.function.name}", method.function, "method"
    for prop in cls.properties:
        if prop.getter is not None:
            yield f"{prefix}.{prop.name}", prop.getter, "getter"
        if prop.setter is not None:
            yield f"{prefix}.{prop.name}", prop.setter, "setter"
    for inner in cls.classes:
        yield from walk_class(inner, f"{prefix}.{inner.name}")


def retype(annotation, argument: bool, sequences: bool = True):
    """The Python type of a pybind11 annotation: arrays and sequences as above
    (sequences=False keeps lists, for setters that read as attributes)."""
    if not isinstance(annotation, ResolvedType) or isinstance(annotation, Reviewed):
        return annotation
    name = str(annotation.name)
    if name == "numpy.ndarray":
        if argument:
            return exact(ARRAY_LIKE)
        dtype = annotation.parameters[0] if annotation.parameters else None
        dtype_text = str(dtype.name) if isinstance(dtype, ResolvedType) else "typing.Any"
        if dtype_text == "bool":
            dtype_text = "numpy.bool_"
        return exact(f"{NDARRAY}[{dtype_text}]")
    params = annotation.parameters
    if argument and sequences and name == "list" and params:
        return ResolvedType(name=_qualified(SEQUENCE), parameters=[retype(p, True) for p in params])
    if params and (name in ("tuple", "typing.Optional", "typing.Union", SEQUENCE) or not argument or not sequences):
        annotation.parameters = [retype(p, argument, sequences) for p in params]
    return annotation


def _qualified(text: str) -> QualifiedName:
    return QualifiedName.from_str(text)


def allows_none(annotation) -> bool:
    if isinstance(annotation, Reviewed):
        return bool(re.search(r"\bNone\b", str(annotation.name)))
    if not isinstance(annotation, ResolvedType):
        return False
    name = str(annotation.name)
    if name == "None" or name == "typing.Optional":
        return True
    if name == "typing.Union":
        return any(allows_none(p) for p in annotation.parameters or [])
    return False


SIMPLE_DEFAULT = re.compile(r"^(None|True|False|-?\d+(\.\d+)?(e-?\d+)?|'[^']*'|\"[^\"]*\"|\[\]|[A-Z]\w*(\.[A-Z]\w*)+)$")


def refine(module, runtime, problems: Problems, printer) -> None:
    used = {where: set() for where in TYPES}
    add_missing_constructors(module, runtime)
    for where, func, kind in walk(module):
        method_name = func.name
        owner = where.rsplit(".", 1)[0] if "." in where else None
        arguments = func.args[1:] if kind in ("method", "getter", "setter") and func.args and func.args[0].name == "self" else func.args

        # Arrays, sequences and defaults of None.
        for arg in arguments:
            arg.annotation = retype(arg.annotation, argument=True, sequences=kind != "setter")
            if isinstance(arg.default, Value) and arg.default.repr == "None" and not allows_none(arg.annotation):
                if arg.annotation is not None:
                    arg.annotation = exact(f"{annotation_text(printer, arg.annotation)} | None")
            if isinstance(arg.default, Value) and not SIMPLE_DEFAULT.match(arg.default.repr):
                arg.default.is_print_safe = False  # printed as ...
        func.returns = retype(func.returns, argument=False)

        # Unnamed arguments are positional-only (pybind11 takes no keyword for them).
        if any(re.fullmatch(r"arg\d+", str(a.name or "")) for a in arguments):
            for arg in func.args:
                if arg.name == "self" or re.fullmatch(r"arg\d+", str(arg.name or "")):
                    arg.pos_only = True

        # Methods that object declares too.
        if kind == "method" and method_name in OBJECT_METHODS and owner is not None:
            wanted_args, wanted_return = OBJECT_METHODS[method_name]
            cls = owner.rsplit(".", 1)[-1]
            if len(arguments) == len(wanted_args):
                for arg, wanted in zip(arguments, wanted_args):
                    # pybind11's int takes any object with __index__, as object's does.
                    loose = wanted == "typing.SupportsIndex" and annotation_text(printer, arg.annotation) == "int"
                    if arg.annotation is None or loose or IMPRECISE.search(annotation_text(printer, arg.annotation)):
                        arg.annotation = exact(wanted)
                if func.returns is None or IMPRECISE.search(annotation_text(printer, func.returns)):
                    func.returns = exact(wanted_return.format(cls=cls))

        # The table.
        if where in TYPES:
            for key, text in TYPES[where].items():
                if key == "return" and kind in ("function", "method", "getter"):
                    func.returns = exact(text)
                    used[where].add(key)
                for arg in arguments:
                    if arg.name == key:
                        arg.annotation = exact(text)
                        used[where].add(key)

    # pybind11's own properties of every enum, which it registers without a text.
    for cls, prefix in classes_with_prefix(module):
        if not hasattr(runtime_class(runtime, prefix), "__members__"):
            continue
        for prop in cls.properties:
            if prop.name in ENUM_PROPERTIES and prop.getter is not None and not (prop.doc or prop.getter.doc):
                prop.getter.doc = Docstring(ENUM_PROPERTIES[str(prop.name)])

    # Setters that check their value themselves take what their getter returns;
    # a plain pair then reads as an attribute, its docstring printed below it
    # (editors show such attribute docstrings on hover).
    for cls in all_classes(module):
        kept = []
        for prop in cls.properties:
            if prop.getter is not None and prop.setter is not None and len(prop.setter.args) == 2:
                value = prop.setter.args[1]
                if value.annotation is None or IMPRECISE.search(annotation_text(printer, value.annotation)):
                    value.annotation = prop.getter.returns
                if prop.setter.doc is None and annotation_text(printer, value.annotation) == annotation_text(
                    printer, prop.getter.returns
                ):
                    doc = prop.doc if prop.doc is not None else prop.getter.doc
                    cls.fields.append(
                        Field(
                            attribute=Attribute(name=prop.name, annotation=prop.getter.returns, value=None, doc=doc),
                            modifier=None,
                        )
                    )
                    continue
            kept.append(prop)
        cls.properties = kept

    keyword_constructors(module)

    # Module constants depend on the build (HAS_OPENMP): their type, not their
    # value. The module has no __all__, so neither have the stubs (every public
    # name of a stub is exported anyway).
    module.attributes = [attr for attr in module.attributes if attr.name != "__all__"]
    for attr in module.attributes:
        if attr.value is not None:
            attr.value.is_print_safe = False

    for where, keys in TYPES.items():
        for key in keys:
            if key not in used[where]:
                problems.add(f"TYPES['{where}']['{key}'] matches nothing in the module: remove or correct it")

    # What is still imprecise.
    for where, func, kind in walk(module):
        for arg in func.args:
            if arg.name in ("self", "cls") and arg.annotation is None:
                continue
            check(problems, printer, where, f"argument '{arg.name}'", arg.annotation)
        if kind != "setter":
            check(problems, printer, where, "return", func.returns)
    for cls, prefix in classes_with_prefix(module):
        for fld in cls.fields:
            if str(fld.attribute.name) in ("__hash__", "__members__"):
                continue
            check(problems, printer, f"{prefix}.{fld.attribute.name}", "type", fld.attribute.annotation)


def keyword_constructors(module) -> None:
    """Configs and plain values take their fields by keyword, Class(field=value, ...):
    pybind11 writes that constructor as (self, **kwargs); the stub names the fields,
    keyword-only, each with the type its attribute has (every field keeps its
    default, so each is optional)."""
    for cls in all_classes(module):
        settable = {str(f.attribute.name): f.attribute.annotation for f in cls.fields if not str(f.attribute.name).startswith("__")}
        for prop in cls.properties:
            if prop.getter is not None and prop.setter is not None:
                settable[str(prop.name)] = prop.getter.returns
        inits = [m for m in cls.methods if m.function.name == "__init__"]
        keyword = [m for m in inits if len(m.function.args) == 2 and m.function.args[1].kw_variadic]
        if not keyword:
            continue
        func = keyword[0].function
        func.args = [func.args[0]] + [
            Argument(name=Identifier(name), kw_only=True, annotation=settable[name], default=Value(repr="...", is_print_safe=True))
            for name in sorted(settable)
        ]
        # Every field has a default, so the keyword form covers the call without
        # arguments; it goes last, after the positional forms it must not shadow.
        others = [m for m in inits if m is not keyword[0] and len(m.function.args) > 1]
        kept = others + keyword
        if len(kept) == 1:
            func.decorators = [d for d in func.decorators if "overload" not in str(d)]
        cls.methods = [m for m in cls.methods if m.function.name != "__init__"] + kept


def add_missing_constructors(module, runtime) -> None:
    """Classes without a constructor of their own (results, made only by the
    library) inherit pybind11's, which takes anything and raises TypeError "No
    constructor defined!". The stub says so in a signature that accepts no
    argument, rather than object's __init__, which would claim the class can be
    made."""
    for cls, prefix in classes_with_prefix(module):
        target = runtime_class(runtime, prefix)
        if not isinstance(target.__init__, types.WrapperDescriptorType):  # a pybind11 py::init
            continue
        if isinstance(target, type) and issubclass(target, BaseException):  # takes what its base takes
            continue
        if any(method.function.name == "__init__" for method in cls.methods):
            continue
        cls.methods.append(
            Method(
                function=Function(
                    name=Identifier("__init__"),
                    args=[
                        Argument(name=Identifier("self"), pos_only=True),
                        Argument(name=Identifier("args"), variadic=True, annotation=exact("typing.NoReturn")),
                        Argument(name=Identifier("kwargs"), kw_variadic=True, annotation=exact("typing.NoReturn")),
                    ],
                    returns=exact("None"),
                    doc=Docstring("No constructor: objects of this class come from the library's functions."),
                ),
                modifier=None,
            )
        )


def check(problems: Problems, printer, where: str, what: str, annotation) -> None:
    if isinstance(annotation, Reviewed):
        return
    text = annotation_text(printer, annotation)
    if annotation is None or IMPRECISE.search(text):
        problems.add(f"{where}: {what} is '{text or 'missing'}': add its type to TYPES in scripts/make_stubs.py")


def runtime_class(runtime, prefix: str):
    """The class of the imported module at a dotted place ("ReducedGraphConfig.Centrality")."""
    target = runtime
    for part in prefix.split("."):
        target = getattr(target, part)
    return target


def all_classes(module):
    return [cls for cls, _ in classes_with_prefix(module)]


def classes_with_prefix(module):
    stack = [(cls, cls.name) for cls in module.classes]
    while stack:
        cls, prefix = stack.pop(0)
        yield cls, prefix
        stack.extend((inner, f"{prefix}.{inner.name}") for inner in cls.classes)


HEADER = (
    "# Generated by scripts/make_stubs.py from the built module: do not edit by hand.\n"
    "# Regenerate with: .venv/bin/python scripts/make_stubs.py\n"
)


def render() -> tuple[str, list[str]]:
    """The stub text and the problems found (empty when the stubs are complete)."""
    wanted = pinned_stubgen_version()
    try:
        found = importlib.metadata.version("pybind11-stubgen")
    except importlib.metadata.PackageNotFoundError:
        sys.exit(f"make_stubs: pybind11-stubgen is not installed (pip install pybind11-stubgen=={wanted})")
    if found != wanted:
        sys.exit(f"make_stubs: pybind11-stubgen {found} is installed, requirements-dev.txt pins {wanted}")

    problems = Problems()
    log = logging.getLogger("pybind11_stubgen")
    log.propagate = False  # its warnings repeat what the problems list says
    log.addHandler(_Collect(problems))
    module = importlib.import_module(MODULE)
    parser = make_parser(problems, module)
    parsed = parser.handle_module(QualifiedName.from_str(MODULE), module)
    parser.finalize()
    if parsed is None:
        sys.exit(f"make_stubs: pybind11-stubgen could not read {MODULE}")
    printer = StubPrinter(invalid_expr_as_ellipses=False)
    refine(parsed, module, problems, printer)

    # Imports from what the text uses; the typing modules only.
    body = "\n".join(printer.print_module(parsed))
    parsed.imports = {imp for imp in parsed.imports if imp.name is not None}  # from __future__ import annotations
    for name in ("collections.abc", "numpy", "numpy.typing", "os", "typing"):
        if re.search(rf"(?<![\w.]){re.escape(name)}\.\w", body):
            parsed.imports.add(Import(name=None, origin=QualifiedName.from_str(name)))
    text = HEADER + "\n".join(printer.print_module(parsed)) + "\n"
    return text, problems.errors


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", type=Path, default=STUB_FILE, help=f"where to write (default {STUB_FILE.relative_to(ROOT)})")
    parser.add_argument("--check", action="store_true", help="compare with the file instead of writing it")
    args = parser.parse_args()

    text, errors = render()
    if errors:
        print(f"make_stubs: the stubs of {MODULE} are incomplete:", file=sys.stderr)
        for error in errors:
            print(f"  {error}", file=sys.stderr)
        return 1
    if args.check:
        current = args.output.read_text(encoding="utf-8") if args.output.is_file() else ""
        if current != text:
            diff = difflib.unified_diff(current.splitlines(), text.splitlines(), str(args.output), "generated", lineterm="")
            print("\n".join(list(diff)[:200]), file=sys.stderr)
            print(f"make_stubs: {args.output} is stale; regenerate: {REGENERATE}", file=sys.stderr)
            return 1
        return 0
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text(text, encoding="utf-8")
    print(f"make_stubs: wrote {args.output} from {importlib.import_module(MODULE).__file__}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
