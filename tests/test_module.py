"""The module frame: import check, docstring, registration order, thread cap."""
import os
import subprocess
import sys
import types

import pytest

import _nubrix as nb
from golden_names import NAMES, NESTED_ENUMS

KIND_OF = {name: kind for name, kind in NAMES}


def registered_names():
    return [k for k in vars(nb) if not k.startswith("__")]


def kind_of(obj):
    if isinstance(obj, bool):
        return "a"
    if isinstance(obj, type):
        return "e" if hasattr(obj, "__members__") else "c"
    if callable(obj):
        return "f"
    return "?"


def test_golden_list_counts():
    kinds = [k for _, k in NAMES]
    assert kinds.count("c") == 97
    assert kinds.count("e") + len(NESTED_ENUMS) == 15
    assert kinds.count("f") == 118
    assert len({n for n, _ in NAMES}) == len(NAMES)


def test_registered_names_follow_the_golden_order_and_kinds():
    names = registered_names()
    unknown = [n for n in names if n not in KIND_OF]
    assert unknown == []
    expected_order = [n for n, _ in NAMES if n in set(names)]
    assert names == expected_order
    for n in names:
        assert kind_of(getattr(nb, n)) == KIND_OF[n], n


def test_complete_module_has_every_name():
    names = set(registered_names())
    if len(names) < len(NAMES):
        pytest.skip(f"{len(NAMES) - len(names)} names are not built yet")
    assert names == {n for n, _ in NAMES}
    for enum_name, owner in NESTED_ENUMS.items():
        assert hasattr(getattr(nb, owner), enum_name)


# Result and output classes: made only by the library, never from Python.
NO_CONSTRUCTOR = [
    "RouteResult", "ValidationReport", "CH", "DijkstraResult", "EdgeFragility", "FragilityResult",
    "AlternateRouteResult", "FragilityValidationReport", "EdgeFragilityResult", "SubgraphResult",
    "BridgeResult", "EdgeBridgeInfo", "LandmarkData", "FilteredFragilityResult", "EdgeFilter",
    "BridgeClassification", "SpeedProfile", "EdgeMetadata", "EdgeConfidence", "DatasetInfo",
    "RegionAssignment", "BorderEdgeSummary", "BorderEdgeResult", "CoarseningResult", "SimplificationResult",
    "DegradationReport", "StageReport", "EdgeGeometry", "SnapQualityReport", "ReducedGraph", "InterRegionLevel",
    "InterRegionPairResult", "InterRegionFragilityResult", "BetweennessResult", "NetworkDisruption",
    "CountyFragilityResult", "AnalysisContext", "UncertaintyResult", "WeightSensitivityResult",
    "LocationKLevel", "LocationFragilityResult", "TileResult", "TiledFragilityResult", "OSMNetwork",
    "_NxSimplePaths",
]


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_output_classes_have_no_constructor(name):
    if not hasattr(nb, name):
        pytest.skip(f"{name} is not built yet")
    with pytest.raises(TypeError, match=rf"^_nubrix\.{name}: No constructor defined!$"):
        getattr(nb, name)()


def test_module_identity():
    assert nb.__name__ == "_nubrix"
    assert nb.__doc__.startswith("Nubrix: ")
    assert nb.HAS_ARROW is False
    assert nb.HAS_OPENMP is True
    assert isinstance(nb, types.ModuleType)


def test_module_exports_only_its_entry_point():
    nm = subprocess.run(["nm", "-D", "--defined-only", nb.__file__], capture_output=True, text=True)
    if nm.returncode != 0:
        pytest.skip("nm is not available")
    symbols = [line.split()[-1] for line in nm.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__nubrix"]


@pytest.mark.parametrize("n, expected", [(0, 1), (-5, 1), (3, 3), (1, 1)])
def test_set_max_threads(thread_cap, n, expected):
    nb.set_max_threads(n)
    assert nb.max_threads() == min(expected, len(os.sched_getaffinity(0)))  # clamped to the processors


@pytest.mark.parametrize("bad", [2.0, 2**31, "2", None])
def test_set_max_threads_rejects_non_int32(thread_cap, bad):
    nb.set_max_threads(1)
    with pytest.raises(TypeError):
        nb.set_max_threads(bad)
    assert nb.max_threads() == 1


def test_thread_cap_is_process_wide(thread_cap):
    import threading

    nb.set_max_threads(2)
    seen = []
    t = threading.Thread(target=lambda: seen.append(nb.max_threads()))
    t.start()
    t.join()
    assert seen == [2]


def test_bound_objects_take_no_new_attributes():
    graph = nb.Graph([0], [], [])
    with pytest.raises(AttributeError):
        graph.something = 1


# --- the import entry, exercised through probe modules in fresh interpreters ---

def run_probe(probe_dir, which, code, body=None):
    env = dict(os.environ)
    env.pop("NUBRIX_PROBE_BODY", None)
    if body:
        env["NUBRIX_PROBE_BODY"] = body
    env["PYTHONPATH"] = str(probe_dir / which)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)


def test_probe_for_another_version_is_refused(probe_dir):
    code = (
        "import sys\n"
        "try:\n    import _nubrix\nexcept ImportError as e:\n    print(e)\n"
        "else:\n    print('imported')\n"
        "print('cached' if '_nubrix' in sys.modules else 'not cached')\n"
    )
    r = run_probe(probe_dir, "mismatch", code)
    assert r.returncode == 0, r.stderr
    message, cached = r.stdout.strip().splitlines()
    other = "3.13" if sys.version_info[:2] == (3, 10) else "3.10"
    assert message == (
        f"Python version mismatch: module was compiled for Python {other}, but the interpreter "
        f"version is incompatible: {sys.version}."
    )
    assert cached == "not cached"


@pytest.mark.parametrize(
    "built_for, version, ok",
    [
        ("3.13", "3.13.0 (main, Oct  7 2024) [GCC 12.2.0]", True),
        ("3.13", "3.13.12", True),
        ("3.13", "3.13", True),
        ("3.13", "3.12.4 (main)", False),
        ("3.13", "3.130", False),
        ("3.13", "3.1", False),
        ("3.10", "3.13.0", False),
        ("3.10", "3.10.13+ (heads/3.10)", True),
    ],
)
def test_version_check(probe_dir, built_for, version, ok):
    code = f"import _nubrix; print(_nubrix.version_matches({built_for!r}, {version!r}))"
    r = run_probe(probe_dir, "current", code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(ok)


def test_probe_for_this_version_imports(probe_dir):
    r = run_probe(probe_dir, "current", "import _nubrix, sys; print(_nubrix.BUILT_FOR, _nubrix.__name__)")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [f"{sys.version_info[0]}.{sys.version_info[1]}", "_nubrix"]


def test_python_error_in_body_becomes_import_error_with_cause(probe_dir):
    code = (
        "import sys\n"
        "try:\n    import _nubrix\nexcept ImportError as e:\n"
        "    print(e)\n    print(type(e.__cause__).__name__, e.__cause__)\n"
        "    print(e.__context__ is e.__cause__)\n"
        "print('_nubrix' in sys.modules)\n"
        "try:\n    import _nubrix\nexcept ImportError as e:\n    print('again:', e)\n"
    )
    r = run_probe(probe_dir, "current", code, body="pyerr")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "initialization failed",
        "ValueError body failed on purpose",
        "True",
        "False",
        "again: initialization failed",
    ]


def test_standard_exception_in_body_becomes_import_error(probe_dir):
    code = "try:\n    import _nubrix\nexcept ImportError as e:\n    print(e)\n"
    r = run_probe(probe_dir, "current", code, body="stdexc")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "registration failed on purpose"
