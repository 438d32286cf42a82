"""The configure step, where a dependency is missing: it names the Debian package of each
missing one (and the PyPI package where there is one), all in one message."""
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


@pytest.mark.skipif(shutil.which("cmake") is None or shutil.which("c++") is None,
                    reason="needs cmake and a C++ compiler (the wheel leg runs without them)")
def test_missing_dependencies_name_their_packages(tmp_path):
    pybind11_dir = subprocess.run([sys.executable, "-m", "pybind11", "--cmakedir"],
                                  capture_output=True, text=True, check=True).stdout.strip()
    # /usr/include ignored: every header-only find fails as on a machine without the -dev
    # packages; pybind11 is refused outright, as if it were not installed.
    run = subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(tmp_path), f"-DPython_EXECUTABLE={sys.executable}",
         f"-Dpybind11_DIR={pybind11_dir}", "-DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON",
         "-DCMAKE_IGNORE_PATH=/usr/include"],
        capture_output=True, text=True)
    assert run.returncode != 0
    text = " ".join(run.stderr.split())
    assert "Nubrix cannot be built: these dependencies were not found:" in text, run.stderr
    for what, package in [("ZLIB", "zlib1g-dev"), ("BZip2", "libbz2-dev"), ("EXPAT", "libexpat1-dev"),
                          ("header osmium/osm.hpp", "libosmium2-dev"),
                          ("header protozero/pbf_reader.hpp", "libprotozero-dev"),
                          ("header Spectra/SymEigsSolver.h", "libspectra-dev")]:
        assert f"{what}: apt-get install {package}" in text
    assert "pybind11: from PyPI: pip install 'pybind11>=3.1,<3.2'" in text
    assert ("On Debian or Ubuntu, install them all with: apt-get install libbz2-dev zlib1g-dev libexpat1-dev "
            "libosmium2-dev libprotozero-dev libspectra-dev") in text
    # What is found is not named.
    assert "libeigen3-dev" not in text and "nlohmann-json3-dev" not in text
