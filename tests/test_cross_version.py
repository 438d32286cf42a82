"""Each build accepts only the interpreter it was built for.

scripts/setup.sh builds one module per interpreter found (.venv, .venv-3.10), and
scripts/test.sh installs the 3.13 wheel into .venv-3.13.
Here every build is loaded into every other interpreter under the neutral file name
_nubrix.so, which any CPython will try to import.
"""
import itertools
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def builds():
    found = {}
    for venv in sorted(ROOT.glob(".venv*")):
        python = venv / "bin" / "python"
        modules = list(venv.glob("lib/python3.*/site-packages/_nubrix*.so"))
        if python.exists() and modules:
            minor = re.search(r"python(3\.\d+)", str(modules[0])).group(1)
            found[minor] = (python, modules[0])
    return found


BUILDS = builds()
PAIRS = [(a, b) for a, b in itertools.permutations(sorted(BUILDS), 2)]


def import_in(python, module_file, tmp_path, lazy):
    shutil.copy(module_file, tmp_path / "_nubrix.so")
    # A module installed from a wheel finds the libraries the wheel carries beside it.
    libs = module_file.parent / "nubrix.libs"
    if libs.is_dir() and not (tmp_path / libs.name).exists():
        shutil.copytree(libs, tmp_path / libs.name)
    code = (
        "import os, sys\n"
        + ("sys.setdlopenflags(os.RTLD_LAZY)\n" if lazy else "")
        + "try:\n    import _nubrix\nexcept ImportError as e:\n    print('ImportError:', e)\n"
        "else:\n    print('imported')\n"
        "print(sys.version)\n"
    )
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    r = subprocess.run([str(python), "-c", code], capture_output=True, text=True, cwd=tmp_path, env=env)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip().splitlines()


@pytest.mark.skipif(len(BUILDS) < 2, reason="fewer than two interpreter builds are installed")
@pytest.mark.parametrize("built_for, interpreter", PAIRS)
def test_build_refuses_other_interpreter(tmp_path, built_for, interpreter):
    python = BUILDS[interpreter][0]
    module_file = BUILDS[built_for][1]
    # Resolving symbols lazily lets the entry run whatever the interpreter lacks: it
    # must refuse with the version message.
    message, version = import_in(python, module_file, tmp_path, lazy=True)
    assert message == (
        f"ImportError: Python version mismatch: module was compiled for Python {built_for}, "
        f"but the interpreter version is incompatible: {version}."
    )
    # With the interpreter's default flags the loader may already refuse the file for a
    # C-API symbol that this interpreter does not have (3.10 and 3.13 removed and added
    # some); either way the user sees an ImportError and nothing is imported.
    message, _ = import_in(python, module_file, tmp_path, lazy=False)
    assert message.startswith("ImportError: ")
    assert "Python version mismatch" in message or "undefined symbol" in message


@pytest.mark.skipif(not BUILDS, reason="no installed build")
def test_each_build_imports_in_its_own_interpreter(tmp_path):
    for minor, (python, module_file) in BUILDS.items():
        message, version = import_in(python, module_file, tmp_path, lazy=False)
        assert message == "imported" and version.startswith(minor + ".")
