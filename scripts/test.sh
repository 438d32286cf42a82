#!/usr/bin/env bash
# Sets up everything on a fresh machine, then runs the whole test suite:
#   0. the layout check: includes follow the layering, every header compiles alone;
#   1. native unit tests, built with AddressSanitizer and UBSan;
#   2. the Python suite on the installed (release) module;
#   3. the documentation site, built (scripts/build_docs.sh) and opened page by page in Chromium;
#   4. the Python suite again on a module built with the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
# 3.13 is tested on its wheel (below), so the set-up builds no module of its own for it.
NUBRIX_FROM_WHEEL=3.13 scripts/setup.sh

PY="$PWD/.venv/bin/python"
# The main job's map is tested too, so its drawing library is installed as the demo does.
"$PY" -m pip install -q -r requirements-demo.txt
JOBS="$(nproc)"
TEST_BUILD=build/testing
cmake -S . -B "$TEST_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DNUBRIX_TESTING=ON -DNUBRIX_SANITIZE=ON \
  -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null

echo "== layout (includes, self-contained headers)"
"$PY" scripts/check_layout.py --build-dir "$TEST_BUILD" --jobs "$JOBS"

cmake --build "$TEST_BUILD" -j "$JOBS"

# libstdc++ is preloaded too: Python itself does not link it, and ASan must find the real
# __cxa_throw when it starts.
ASAN_RUNTIME="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== native unit tests (ASan+UBSan)"
"$TEST_BUILD/tests/native/nubrix_native_tests" --gtest_brief=1

echo "== Python suite, release module"
NUBRIX_PROBE_DIR="$PWD/$TEST_BUILD/probes" "$PY" -m pytest -q -p no:cacheprovider tests

echo "== documentation site (built with the gallery on the Monaco extract, then checked in Chromium)"
DOCS_OUT="$PWD/build/docs/html"
scripts/build_docs.sh --out "$DOCS_OUT"
NUBRIX_DOCS_DIR="$DOCS_OUT" "$PY" -m pytest -q -p no:cacheprovider tests/test_docs_site.py

echo "== Python suite, sanitized module"
LD_PRELOAD="$ASAN_RUNTIME" PYTHONPATH="$PWD/$TEST_BUILD" NUBRIX_PROBE_DIR="$PWD/$TEST_BUILD/probes" \
  "$PY" -m pytest -q -p no:cacheprovider tests

# suite_header PYTHON: the leg's heading, naming the interpreter and the NumPy it runs with.
suite_header() {
  echo "== Python suite, $("$1" -c 'import sys, numpy; print("CPython %d.%d" % sys.version_info[:2], "NumPy", numpy.__version__)')$2"
}

if [ -x .venv-3.10/bin/python ]; then
  suite_header .venv-3.10/bin/python ""
  .venv-3.10/bin/python -m pytest -q -p no:cacheprovider tests
else
  echo "== .venv-3.10 is absent (no such interpreter on this machine): that leg is skipped"
fi

# CPython 3.13 runs on the wheel: scripts/build_wheels.sh builds it with the native library of
# the default build (the same compile flags; only the binding layer is compiled) and repairs
# it; it must be what `auditwheel show` reports as WHEEL_PLAT. It goes into a fresh
# .venv-3.13 without system site packages, and the suite runs from a folder outside the tree
# with no compiler on PATH (tests/test_wheel_install.py checks all three).
WHEEL_PLAT=manylinux_2_34_x86_64
source scripts/find_python.sh
if PYTHON_313="$(find_python 3.13)"; then
  echo "== wheel and sdist (scripts/build_wheels.sh)"
  DEFAULT_MINOR="$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  rm -rf build/wheelhouse
  NUBRIX_NATIVE_LIBRARY="$PWD/build/py$DEFAULT_MINOR/libnubrix_native.a" \
    scripts/build_wheels.sh --out build/wheelhouse "$PYTHON_313"
  WHEEL=(build/wheelhouse/nubrix-*-cp313-cp313-"$WHEEL_PLAT".whl)
  build/wheel-tools/bin/python scripts/check_dist.py --plat "$WHEEL_PLAT" \
    --auditwheel build/wheel-tools/bin/auditwheel "${WHEEL[@]}"
  rm -rf .venv-3.13
  "$PYTHON_313" -m venv .venv-3.13
  .venv-3.13/bin/python -m pip install -q --upgrade pip
  .venv-3.13/bin/python -m pip install -q "${WHEEL[@]}" -r requirements-dev.txt -r requirements-dask.txt \
    -r requirements-pydata.txt -r requirements-raster.txt
  RUN_DIR="$(mktemp -d)"
  # The tools the tests call, and nothing else: no compiler.
  mkdir "$RUN_DIR/tools"
  for tool in osmium nm; do ln -s "$(command -v "$tool")" "$RUN_DIR/tools/"; done
  suite_header .venv-3.13/bin/python ", the installed wheel"
  (cd "$RUN_DIR" && env -u PYTHONPATH PATH="$OLDPWD/.venv-3.13/bin:$RUN_DIR/tools" NUBRIX_WHEEL_TEST=1 \
    "$OLDPWD/.venv-3.13/bin/python" -m pytest -q -p no:cacheprovider --rootdir "$OLDPWD" "$OLDPWD/tests")
  rm -rf "$RUN_DIR"
else
  echo "== no CPython 3.13 on this machine: the wheel leg is skipped"
fi
