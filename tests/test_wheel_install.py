"""The wheel as a user installs it. scripts/test.sh installs the repaired 3.13 wheel into a
fresh environment and runs the suite there from a folder outside the tree, with no compiler
on PATH, setting NUBRIX_WHEEL_TEST; these tests check that the suite really runs on the
wheel's files and that the module loads only what the wheel carries besides glibc."""
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import _nubrix
import nubrix

ROOT = Path(__file__).resolve().parents[1]

pytestmark = pytest.mark.skipif(not os.environ.get("NUBRIX_WHEEL_TEST"),
                                reason="runs in the wheel leg of scripts/test.sh")


def site_packages():
    return Path(sysconfig.get_paths()["platlib"]).resolve()


def test_both_modules_come_from_the_environment_not_the_tree():
    for module in (_nubrix, nubrix):
        path = Path(module.__file__).resolve()
        assert site_packages() in path.parents, f"{module.__name__} is imported from {path}"
    assert not Path.cwd().resolve().is_relative_to(ROOT), "the suite runs inside the tree"
    assert str(ROOT) not in sys.path and "" not in sys.path[1:]


def test_the_sample_data_comes_with_the_wheel():
    path = nubrix.datasets.monaco()
    assert site_packages() in path.parents and path.stat().st_size > 1_000_000
    assert (path.parent / "README.md").is_file()  # its licence and attribution travel with it


def test_the_environment_is_fresh_and_sees_no_system_packages():
    assert sys.prefix != sys.base_prefix, "not a virtual environment"
    config = (Path(sys.prefix) / "pyvenv.cfg").read_text()
    assert "include-system-site-packages = false" in config
    assert all(not p.startswith(sys.base_prefix) or "site-packages" not in p for p in sys.path)


@pytest.mark.parametrize("compiler", ["cc", "c++", "gcc", "g++", "clang", "clang++", "x86_64-linux-gnu-g++"])
def test_no_compiler_on_path(compiler):
    assert shutil.which(compiler) is None


def test_the_module_loads_the_libraries_the_wheel_carries():
    # A fresh interpreter that imports the module: OpenMP and bzip2 are mapped from
    # nubrix.libs, and no compression or XML library comes from the system.
    code = "import _nubrix; print(open('/proc/self/maps').read())"
    maps = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    loaded = {fields[5] for fields in map(str.split, maps.splitlines()) if len(fields) > 5 and ".so" in fields[5]}
    carried = {Path(p).name.split("-")[0] for p in loaded if Path(p).parent.name == "nubrix.libs"}
    assert carried >= {"libgomp", "libbz2"}
    from_system = [p for p in loaded if Path(p).parent.name != "nubrix.libs"
                   and Path(p).name.split(".so")[0] in ("libgomp", "libexpat", "libz", "libbz2")]
    assert from_system == []


def test_the_cxx_runtime_is_inside_the_module():
    # libstdc++ is linked in: the module asks the system for no symbol of it (NumPy may
    # still load the system's copy for itself).
    undefined = subprocess.run(["nm", "-D", "--undefined-only", _nubrix.__file__],
                               capture_output=True, text=True, check=True).stdout
    assert "@GLIBCXX_" not in undefined and "@CXXABI_" not in undefined
    assert "@GLIBC_2.2.5" in undefined, "nm printed no symbol versions"
