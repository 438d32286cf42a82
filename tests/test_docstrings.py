"""Every public name explains itself: each class, function, method, property, config
field and enum member of `_nubrix`, and each public class and function of the `nubrix`
package, has a docstring with text beyond the signature pybind11 writes, and the type
stubs carry them.

`help()`, editors and the API reference all read these texts, so a name added without
one fails here with the full list of names that lack it.
"""
import ast
import importlib
import inspect
import pkgutil
import re
from pathlib import Path

import pytest

import _nubrix as nb

# pybind11 prepends the signature of each overload: "name(args) -> result" for
# functions and methods, "(self: Class) -> type" for property getters.
SIGNATURE = re.compile(r"^\s*(?:\d+\.\s+)?[\w.]*\(.*\)(?:\s*->\s*.+)?\s*$")
OVERLOAD = re.compile(r"^\d+\.\s+[\w.]*\(")


def own_text(doc):
    """The docstring without pybind11's signature lines, stripped; "" when nothing is left."""
    if not doc:
        return ""
    lines = [line for line in doc.splitlines() if not SIGNATURE.match(line) and line.strip() != "Overloaded function."]
    return "\n".join(lines).strip()


def overloads_documented(doc):
    """For an overloaded function, whether every overload has text of its own."""
    lines = (doc or "").splitlines()
    starts = [i for i, line in enumerate(lines) if OVERLOAD.match(line)]
    if not starts:
        return bool(own_text(doc))
    bounds = starts + [len(lines)]
    return all(own_text("\n".join(lines[a + 1:b])) for a, b in zip(bounds, bounds[1:]))


def enum_member_texts(enum):
    """Member name -> its text, read from the "Members:" section pybind11 writes."""
    doc = enum.__doc__ or ""
    section = doc.split("Members:", 1)[1] if "Members:" in doc else ""
    texts = {}
    for line in section.splitlines():
        found = re.match(r"^  (\w+)(?: : (.*))?$", line)
        if found:
            texts[found.group(1)] = (found.group(2) or "").strip()
    return texts


def class_text(cls):
    doc = cls.__doc__ or ""
    if hasattr(cls, "__members__"):
        doc = doc.split("Members:", 1)[0]
    return doc.strip()


def native_names():
    """(name, kind, documented, text) of every public name of _nubrix; text is the
    docstring without pybind11's signature lines."""
    names = []
    for name, obj in vars(nb).items():
        if name.startswith("_"):
            continue
        if isinstance(obj, type):
            names += class_names(obj, name)
        elif callable(obj):
            names.append((name, "function", overloads_documented(obj.__doc__), own_text(obj.__doc__)))
    return names


def class_names(cls, where):
    names = [(where, "class", bool(class_text(cls)), class_text(cls))]
    members = getattr(cls, "__members__", {})
    if members:
        texts = enum_member_texts(cls)
        names += [(f"{where}.{member}", "enum member", bool(texts.get(member)), texts.get(member, ""))
                  for member in members]
    for attr, value in vars(cls).items():
        if attr.startswith("_") or attr in members:
            continue
        if members and attr in ("name", "value"):
            continue  # pybind11's own enum properties
        if isinstance(value, type):
            names += class_names(value, f"{where}.{attr}")
        elif isinstance(value, property):
            text = own_text(value.__doc__)
            names.append((f"{where}.{attr}", "property", bool(text), text))
        elif isinstance(value, (staticmethod, classmethod)) or callable(value):
            doc = value.__func__.__doc__ if isinstance(value, (staticmethod, classmethod)) else value.__doc__
            names.append((f"{where}.{attr}", "method", overloads_documented(doc), own_text(doc)))
    return names


def native_undocumented():
    return [(name, kind) for name, kind, documented, _ in native_names() if not documented]


def package_undocumented():
    """(name, kind) of every public class, function, method and property defined in
    the modules of the nubrix package (the native names it re-exports are checked above)."""
    package = pytest.importorskip("nubrix")
    modules = [package]
    for info in pkgutil.iter_modules(package.__path__):
        if not info.name.startswith("_"):
            modules.append(importlib.import_module(f"nubrix.{info.name}"))
    missing = []
    for module in modules:
        for name, obj in vars(module).items():
            if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__:
                continue
            where = f"{module.__name__}.{name}"
            if inspect.isclass(obj):
                if not inspect.getdoc(obj):
                    missing.append((where, "class"))
                for attr, value in vars(obj).items():
                    if attr.startswith("_"):
                        continue
                    func = value.__func__ if isinstance(value, (staticmethod, classmethod)) else value
                    if isinstance(func, property) or inspect.isfunction(func):
                        if not (func.__doc__ or "").strip():
                            missing.append((f"{where}.{attr}", "property" if isinstance(func, property) else "method"))
            elif inspect.isfunction(obj) and not (obj.__doc__ or "").strip():
                missing.append((where, "function"))
    return missing


def report(missing):
    return f"{len(missing)} public names have no docstring:\n" + "\n".join(f"  {name} ({kind})" for name, kind in missing)


def test_every_native_name_has_a_docstring():
    missing = native_undocumented()
    assert missing == [], report(missing)


# numpydoc section headers: a docstring that starts with one has no summary line.
SECTIONS = ("Parameters", "Returns", "Raises", "Members:", "Examples", "Notes")


def test_every_docstring_opens_with_a_summary():
    """The first line of every text says what the name is or does, as help() and the
    API reference's summary tables show it; the sections come after it."""
    headless = [name for name, _, _, text in native_names() if text.splitlines()[:1] and
                text.splitlines()[0].strip() in SECTIONS]
    assert headless == [], f"{len(headless)} docstrings start with a section, not a summary: {headless}"


def test_every_package_name_has_a_docstring():
    missing = package_undocumented()
    assert missing == [], report(missing)


@pytest.mark.parametrize("doc, text", [
    ("f(x: int) -> int\n", ""),
    ("f(x: int) -> int\n\nAdds one.\n", "Adds one."),
    ("(self: _nubrix.Graph) -> int\n", ""),
    ("", ""),
    (None, ""),
])
def test_signature_lines_are_not_text(doc, text):
    assert own_text(doc) == text


def test_an_overload_without_text_counts_as_undocumented():
    documented = "f(*args, **kwargs)\nOverloaded function.\n\n1. f(x: int) -> int\n\nOne.\n\n2. f(x: str) -> str\n\nTwo.\n"
    half = "f(*args, **kwargs)\nOverloaded function.\n\n1. f(x: int) -> int\n\nOne.\n\n2. f(x: str) -> str\n"
    assert overloads_documented(documented)
    assert not overloads_documented(half)


def test_the_walk_sees_every_kind_of_name():
    """The check above is only as good as its walk: it must reach classes, functions,
    methods, static methods, properties, fields, enums, their members and nested enums."""
    seen = {(name, kind) for name, kind, _, _ in native_names()}
    for expected in [("Graph", "class"), ("dijkstra", "function"), ("Graph.from_edges", "method"),
                     ("Graph.node_count", "property"), ("LocationFragilityConfig.seed", "property"),
                     ("SelectionStrategy", "class"), ("SelectionStrategy.MONTE_CARLO", "enum member"),
                     ("ReducedGraphConfig.Centrality", "class"), ("CHQuery.route", "method")]:
        assert expected in seen, expected


STUB = Path(__file__).resolve().parents[1] / "stubs" / "_nubrix-stubs" / "__init__.pyi"


def stub_undocumented(text):
    """Names of a stub file's text without a docstring: editors show the stubs' texts,
    so a generator that drops them (property and field docstrings are easily lost)
    fails here. Enum members are documented in their class's docstring."""
    tree = ast.parse(text)
    missing = []

    def walk(body, prefix):
        for i, node in enumerate(body):
            if isinstance(node, ast.ClassDef):
                if node.name.startswith("_"):
                    continue  # stub-only helpers
                if not ast.get_docstring(node):
                    missing.append(f"{prefix}{node.name}")
                walk(node.body, f"{prefix}{node.name}.")
            elif isinstance(node, ast.FunctionDef):
                setter = any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in node.decorator_list)
                if not node.name.startswith("_") and not setter and not ast.get_docstring(node):
                    missing.append(f"{prefix}{node.name}")
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) and prefix:
                name = node.target.id
                if name.startswith("_") or "ClassVar" in ast.unparse(node.annotation):
                    continue
                following = body[i + 1] if i + 1 < len(body) else None
                documented = (isinstance(following, ast.Expr) and isinstance(following.value, ast.Constant)
                              and isinstance(following.value.value, str) and following.value.value.strip())
                if not documented:
                    missing.append(f"{prefix}{name}")

    walk(tree.body, "")
    return missing


def test_every_stub_name_has_a_docstring():
    missing = stub_undocumented(STUB.read_text(encoding="utf-8"))
    assert missing == [], f"{len(missing)} names of {STUB.name} have no docstring (regenerate the stubs with " \
                          f"scripts/make_stubs.py):\n" + "\n".join(f"  {name}" for name in missing)


STUB_SAMPLE = '''
class _Helper:
    pass
class Config:
    """Settings."""
    MEMBER: typing.ClassVar[Config]
    documented: int
    """Count of things."""
    bare: float
    def method(self) -> None:
        """Does it."""
    def silent(self) -> None:
        ...
    @property
    def shown(self) -> int:
        """Shown."""
    @shown.setter
    def shown(self, value: int) -> None:
        ...
    @property
    def hidden(self) -> int:
        ...
class Quiet:
    pass
def helper() -> None:
    ...
'''


def test_the_stub_check_finds_each_kind_of_missing_docstring():
    assert stub_undocumented(STUB_SAMPLE) == ["Config.bare", "Config.silent", "Config.hidden", "Quiet", "helper"]
