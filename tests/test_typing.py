"""The type stubs (stubs/_nubrix-stubs): complete, current, true to the module, and
strict enough that mypy catches wrong calls.

The checks run on the committed stub file (copied where MYPYPATH finds it), against
the module this interpreter imports, so the sanitized build is checked as well as the
installed one; the last test checks the stub package that `pip install .` put beside
the installed module.
"""
import ast
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest

import _nubrix as nb

ROOT = Path(__file__).resolve().parents[1]
STUB = ROOT / "stubs" / "_nubrix-stubs" / "__init__.pyi"
ALLOWLIST = ROOT / "tests" / "stubtest_allowlist.txt"
USAGE = ROOT / "tests" / "typing_usage.py"
MISTAKES = ROOT / "tests" / "typing_errors.py"
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))
REGENERATE = (".venv/bin/python scripts/make_stubs.py (with the module built from this tree installed, "
              "or PYTHONPATH=<its build folder>)")

needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                                reason="mypy is not installed (requirements-dev.txt installs it)")
needs_stubgen = pytest.mark.skipif(importlib.util.find_spec("pybind11_stubgen") is None,
                                   reason="pybind11-stubgen is not installed (requirements-dev.txt installs it)")


@pytest.fixture(scope="module")
def mypy_env(tmp_path_factory):
    """Environment and cache for mypy: MYPYPATH holds the committed stubs as _nubrix.pyi,
    ahead of any installed stub package."""
    folder = tmp_path_factory.mktemp("stubs")
    shutil.copyfile(STUB, folder / "_nubrix.pyi")
    return dict(subprocess_env(), MYPYPATH=str(folder)), tmp_path_factory.mktemp("mypy-cache")


def subprocess_env():
    """This environment with PYTHONPATH made absolute, so that a child started in another
    folder imports the module this process imported."""
    paths = [str(Path(p).resolve()) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths))


def run_mypy(mypy_env, *files, extra=()):
    env, cache = mypy_env
    command = [sys.executable, "-m", "mypy", "--strict", "--config-file", str(ROOT / "pyproject.toml"),
               "--cache-dir", str(cache), "--no-color-output", "--no-error-summary", *extra, *map(str, files)]
    return subprocess.run(command, cwd=ROOT, env=env, capture_output=True, text=True)


ERROR = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: (?P<text>.*?)  \[(?P<code>[a-z-]+)\]$")


def mypy_errors(output):
    return [ERROR.match(line) for line in output.splitlines() if ERROR.match(line)]


@needs_mypy
def test_stubtest_finds_the_stubs_true_to_the_module(mypy_env, tmp_path):
    env, _ = mypy_env
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_nubrix", "--allowlist", str(ALLOWLIST)],
                         cwd=tmp_path, env=env, capture_output=True, text=True)
    assert run.returncode == 0, f"stubtest against {nb.__file__}:\n{run.stdout}{run.stderr}\nFix the " \
                                f"generator or regenerate the stubs: {REGENERATE}"


def test_every_allowlist_entry_is_explained():
    lines = ALLOWLIST.read_text(encoding="utf-8").splitlines()
    for i, line in enumerate(lines):
        if line.strip() and not line.lstrip().startswith("#"):
            assert i > 0 and lines[i - 1].lstrip().startswith("#"), \
                f"{ALLOWLIST.name}:{i + 1}: entry {line!r} has no comment above it saying why"


@needs_mypy
@pytest.mark.parametrize("path", [STUB, USAGE, ROOT / "nubrix", *EXAMPLES], ids=lambda p: p.relative_to(ROOT).as_posix())
def test_strict_mypy_passes(mypy_env, path):
    target = mypy_env[0]["MYPYPATH"] + "/_nubrix.pyi" if path == STUB else path
    run = run_mypy(mypy_env, target)
    assert run.returncode == 0 and not run.stdout.strip(), f"mypy --strict {path.relative_to(ROOT)}:\n" \
                                                            f"{run.stdout}{run.stderr}"


@needs_mypy
def test_strict_mypy_catches_wrong_usage(mypy_env):
    """Each line of typing_errors.py marked `# error: CODE` gives exactly that error, and no
    other line gives any."""
    expected = set()
    for number, line in enumerate(MISTAKES.read_text(encoding="utf-8").splitlines(), start=1):
        mark = re.search(r"# error: ([a-z-]+)$", line)
        if mark:
            expected.add((number, mark.group(1)))
    assert len(expected) >= 10
    run = run_mypy(mypy_env, MISTAKES)
    assert run.returncode == 1, run.stdout + run.stderr
    found = {(int(m.group("line")), m.group("code")) for m in mypy_errors(run.stdout)}
    assert sorted(found - expected) == [] and sorted(expected - found) == [], \
        f"unexpected (line, code): {sorted(found - expected)}; missed: {sorted(expected - found)}\n{run.stdout}"


def test_typed_usage_runs_and_returns_what_the_stubs_say(thread_cap):
    import typing_usage

    values = typing_usage.run()
    sources, targets, weights = values["coo"]
    assert (sources.dtype, targets.dtype, weights.dtype) == (np.uint32, np.uint32, np.float64)
    assert values["coordinates"].dtype == np.float64 and values["coordinates"].shape == (4, 2)
    assert values["matrix"].dtype == np.float64 and values["matrix"].shape == (2, 2)
    assert isinstance(values["route"].path, list) and all(isinstance(v, int) for v in values["route"].path)
    assert values["route"].path == [0, 1, 2, 3]
    assert values["distance"] == values["nearest"] == 4.5
    assert isinstance(values["worst_ratio"], float)
    assert values["same"] is True and values["restored"] == values["location"]
    assert isinstance(values["scores"].criticality, list)


def stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def body_names(body):
    names = set()
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
    return names


def public(name):
    return not name.startswith("_") or (name.startswith("__") and name.endswith("__"))


# What every class carries at run time and no stub declares.
# __slotnames__: copyreg caches it on a plain Python class (the warning class) once an
# instance has been copied or pickled.
IMPLICIT = {"__doc__", "__module__", "__dict__", "__weakref__", "__qualname__", "__slotnames__"}


def runtime_members(cls):
    return {name for name in vars(cls) if public(name) and name not in IMPLICIT}


def test_stubs_name_exactly_what_the_module_has():
    """A name added to the module without its stub, or a stub for a name the module lacks,
    fails here (stubtest reports the same, but only where mypy is installed)."""
    tree = stub_tree()
    module_names = {n for n in vars(nb) if not n.startswith("_")}
    stub_names = {n for n in body_names(tree.body) if not n.startswith("_")}
    faults = [f"_nubrix.{n}: no stub" for n in sorted(module_names - stub_names)]
    faults += [f"_nubrix.{n}: in the stubs, not in the module" for n in sorted(stub_names - module_names)]

    stack = [(node, getattr(nb, node.name, None), node.name) for node in tree.body
             if isinstance(node, ast.ClassDef) and not node.name.startswith("_")]
    runtime_classes = {n for n, v in vars(nb).items() if isinstance(v, type)}
    assert {node.name for node, _, _ in stack} >= runtime_classes & stub_names
    while stack:
        node, cls, where = stack.pop()
        if not isinstance(cls, type):
            continue
        in_stub = {n for n in body_names(node.body) if public(n)}
        in_module = runtime_members(cls)
        faults += [f"_nubrix.{where}.{n}: no stub" for n in sorted(in_module - in_stub)]
        faults += [f"_nubrix.{where}.{n}: in the stubs, not in the module" for n in sorted(in_stub - in_module)]
        stack += [(inner, getattr(cls, inner.name, None), f"{where}.{inner.name}") for inner in node.body
                  if isinstance(inner, ast.ClassDef)]
    assert faults == [], "\n".join(faults) + f"\nRegenerate the stubs: {REGENERATE}"


@needs_stubgen
def test_committed_stubs_are_what_the_generator_writes():
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "make_stubs.py"), "--check"],
                         cwd=ROOT, env=subprocess_env(), capture_output=True, text=True)
    assert run.returncode == 0, f"{STUB.relative_to(ROOT)} is not what the module {nb.__file__} gives:\n" \
                                f"{run.stderr[-6000:]}\nRegenerate the stubs: {REGENERATE}"


def installed_from_site_packages():
    module = Path(nb.__file__).resolve().parent
    sites = {Path(sysconfig.get_paths()[key]).resolve() for key in ("purelib", "platlib")}
    return module in sites


@needs_mypy
def test_installed_stub_package_is_found_by_mypy(tmp_path):
    """`pip install .` puts _nubrix-stubs beside the module; mypy finds it there with no
    MYPYPATH, and it is the committed file."""
    if not installed_from_site_packages():
        pytest.skip(f"_nubrix is imported from {Path(nb.__file__).parent}, not from an installation")
    installed = Path(nb.__file__).resolve().parent / "_nubrix-stubs" / "__init__.pyi"
    assert installed.is_file(), f"{installed} is missing: the package installs no stubs"
    assert installed.read_text(encoding="utf-8") == STUB.read_text(encoding="utf-8"), \
        f"{installed} differs from {STUB.relative_to(ROOT)}: install the package again"
    probe = tmp_path / "probe.py"
    probe.write_text("import _nubrix\n\ncount: int = _nubrix.max_threads()\nname: str = _nubrix.max_threads()\n")
    env = {k: v for k, v in subprocess_env().items() if k != "MYPYPATH"}
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--no-error-summary",
                          "--no-color-output", str(probe)], cwd=tmp_path, env=env, capture_output=True, text=True)
    found = [(int(m.group("line")), m.group("code")) for m in mypy_errors(run.stdout)]
    assert found == [(4, "assignment")], run.stdout + run.stderr
