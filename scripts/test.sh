#!/usr/bin/env bash
# Sets up everything on a fresh machine, then runs the whole test suite:
#   0. the layout check: includes follow the layering, every header compiles alone;
#   1. native unit tests, built with AddressSanitizer and UBSan;
#   2. the Python suite on the installed (release) module;
#   3. the documentation site, built (scripts/build_docs.sh) and opened page by page in Chromium;
#   4. the Python suite again on a module built with the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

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

for venv in .venv-3.10 .venv-3.13; do
  if [ -x "$venv/bin/python" ]; then
    echo "== Python suite, $("$venv/bin/python" -c 'import sys, numpy; print("CPython %d.%d" % sys.version_info[:2], "NumPy", numpy.__version__)')"
    "$venv/bin/python" -m pytest -q -p no:cacheprovider tests
  else
    echo "== $venv is absent (no such interpreter on this machine): that leg is skipped"
  fi
done
