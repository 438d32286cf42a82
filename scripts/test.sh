#!/usr/bin/env bash
# Sets up everything on a fresh machine, then runs the whole test suite:
#   0. the layout check: includes follow the layering, every header compiles alone;
#   1. native unit tests, built with AddressSanitizer and UBSan;
#   2. the Python suite on the installed (release) module;
#   3. the documentation site, built (scripts/build_docs.sh) and opened page by page in Chromium;
#   4. networkx's own test suite on the networkx backend (scripts/test_networkx_suite.sh);
#   5. the Python suite again on a module built with the sanitizers (but the files of Python tools);
#   6. the Python suite on CPython 3.10 with NumPy 1.x, and on CPython 3.13 from the wheel.
# The release builds come first, on every core. The test legs (2 to 6) run in two lanes side
# by side: the Python suites are mostly one thread of Python, so two of them share two cores
# well. The sanitized build (with 0 and 1) runs beside the lanes' first legs, using the time
# their Python leaves the cores idle; the sanitized leg waits for it. Each leg's output goes
# to build/legs/<lane>.log, printed whole when its lane ends, with the time each leg took;
# the command fails when any leg or the sanitized build fails, after all have ended.
set -euo pipefail
cd "$(dirname "$0")/.."
START=$SECONDS
# 3.13 is tested on its wheel (below), so the set-up builds no module of its own for it.
NUBRIX_FROM_WHEEL=3.13 scripts/setup.sh
echo "== set-up: $((SECONDS - START)) s"

PY="$PWD/.venv/bin/python"
# The main job's map is tested too, so its drawing library is installed as the demo does.
"$PY" -m pip install -q -r requirements-demo.txt
JOBS="$(nproc)"
TEST_BUILD=build/testing
LAUNCHER=()
command -v ccache >/dev/null && LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$TEST_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DNUBRIX_TESTING=ON -DNUBRIX_SANITIZE=ON "${LAUNCHER[@]}" \
  -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null

# libstdc++ is preloaded too: Python itself does not link it, and ASan must find the real
# __cxa_throw when it starts.
ASAN_RUNTIME="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
# Allocation stacks of five frames: the full default (30) unwinds on every malloc of the
# interpreter too, a tenth of the leg's time; the stack of a bad access stays whole.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:malloc_context_size=5
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

LEG_DIR=build/legs
rm -rf "$LEG_DIR"
mkdir -p "$LEG_DIR"
# The import-entry probes are small, and the release leg uses them: built before the lanes.
cmake --build "$TEST_BUILD" -j "$JOBS" --target probe_current probe_mismatch >/dev/null

# sanitized_build: the layout check, the sanitized build and the native unit tests, in the
# background; its exit status goes to $LEG_DIR/sanitized_build.status when it ends.
sanitized_build() {
  set +e  # (this runs in a background shell of its own)
  (
    set -euo pipefail
    echo "== layout (includes, self-contained headers)"
    step=$SECONDS
    "$PY" scripts/check_layout.py --build-dir "$TEST_BUILD" --jobs "$JOBS"
    echo "== layout: $((SECONDS - step)) s"
    step=$SECONDS
    cmake --build "$TEST_BUILD" -j "$JOBS"
    echo "== sanitized build: $((SECONDS - step)) s"
    echo "== native unit tests (ASan+UBSan)"
    step=$SECONDS
    "$TEST_BUILD/tests/native/nubrix_native_tests" --gtest_brief=1
    echo "== native unit tests: $((SECONDS - step)) s"
  ) >"$LEG_DIR/sanitized_build.log" 2>&1
  echo "$?" >"$LEG_DIR/sanitized_build.status.tmp"
  mv "$LEG_DIR/sanitized_build.status.tmp" "$LEG_DIR/sanitized_build.status"
}
sanitized_build &
BUILD_PID=$!

# wait_for_sanitized_build: returns when the sanitized build has ended; fails if it failed.
wait_for_sanitized_build() {
  local start=$SECONDS status
  while [ ! -f "$LEG_DIR/sanitized_build.status" ]; do sleep 5; done
  echo "== waited $((SECONDS - start)) s for the sanitized build"
  status="$(cat "$LEG_DIR/sanitized_build.status")"
  if [ "$status" -ne 0 ]; then
    echo "== the sanitized build or the native unit tests failed (exit $status): its log is printed first"
    return 1
  fi
}

# suite_header PYTHON: the leg's heading, naming the interpreter and the NumPy it runs with.
suite_header() {
  echo "== Python suite, $("$1" -c 'import sys, numpy; print("CPython %d.%d" % sys.version_info[:2], "NumPy", numpy.__version__)')$2"
}

# The release leg runs the tests in a random order (pytest-randomly), so that no verdict can
# depend on the tests before it; the seed is printed, and NUBRIX_TEST_SEED=<seed> runs that
# order again. The other legs keep the files' order.
release_suite() {
  local seed="${NUBRIX_TEST_SEED:-$(( (RANDOM << 15) | RANDOM ))}"
  echo "== Python suite, release module, in a random order (seed $seed; NUBRIX_TEST_SEED=$seed scripts/test.sh repeats it)"
  NUBRIX_PROBE_DIR="$PWD/$TEST_BUILD/probes" "$PY" -m pytest -q -p no:cacheprovider -p randomly \
    --randomly-seed="$seed" tests
}

docs_site() {
  echo "== documentation site (built with the gallery on the Monaco extract, then checked in Chromium)"
  local out="$PWD/build/docs/html"
  scripts/build_docs.sh --out "$out"
  NUBRIX_DOCS_DIR="$out" "$PY" -m pytest -q -p no:cacheprovider -p no:randomly tests/test_docs_site.py
}

networkx_suite() {
  scripts/test_networkx_suite.sh "$PY"
}

# The sanitizers watch the native code: the files whose work is Python tools (mypy and
# stubtest, Sphinx, the pages' code blocks, Chromium, rasterstats, the osmnx example) run in
# the other three legs, not here.
SANITIZED_LEAVES=(test_typing test_docs_pages test_docs_docstrings test_docs_site test_getting_started
  test_interactive_map test_osmnx_example test_raster_peers test_wheel_install)

sanitized_suite() {
  wait_for_sanitized_build
  echo "== Python suite, sanitized module (without the files of Python tools: ${SANITIZED_LEAVES[*]})"
  local skip=()
  for name in "${SANITIZED_LEAVES[@]}"; do skip+=(--ignore "tests/$name.py"); done
  LD_PRELOAD="$ASAN_RUNTIME" PYTHONPATH="$PWD/$TEST_BUILD" NUBRIX_PROBE_DIR="$PWD/$TEST_BUILD/probes" \
    "$PY" -m pytest -q -p no:cacheprovider -p no:randomly "${skip[@]}" tests
}

suite_3_10() {
  if [ -x .venv-3.10/bin/python ]; then
    suite_header .venv-3.10/bin/python ""
    .venv-3.10/bin/python -m pytest -q -p no:cacheprovider -p no:randomly tests
  else
    echo "== .venv-3.10 is absent (no such interpreter on this machine): that leg is skipped"
  fi
}

# CPython 3.13 runs on the wheel: scripts/build_wheels.sh builds it with the native library of
# the default build (the same compile flags; only the binding layer is compiled) and repairs
# it; it must be what `auditwheel show` reports as WHEEL_PLAT. It goes into a fresh
# .venv-3.13 without system site packages, and the suite runs from a folder outside the tree
# with no compiler on PATH (tests/test_wheel_install.py checks all three).
wheel_3_13() {
  local plat=manylinux_2_34_x86_64 python_313 default_minor run_dir
  source scripts/find_python.sh
  if ! python_313="$(find_python 3.13)"; then
    echo "== no CPython 3.13 on this machine: the wheel leg is skipped"
    return 0
  fi
  echo "== wheel and sdist (scripts/build_wheels.sh)"
  default_minor="$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  rm -rf build/wheelhouse
  NUBRIX_NATIVE_LIBRARY="$PWD/build/py$default_minor/libnubrix_native.a" \
    scripts/build_wheels.sh --out build/wheelhouse "$python_313"
  local wheel=(build/wheelhouse/nubrix-*-cp313-cp313-"$plat".whl)
  build/wheel-tools/bin/python scripts/check_dist.py --plat "$plat" \
    --auditwheel build/wheel-tools/bin/auditwheel "${wheel[@]}"
  rm -rf .venv-3.13
  "$python_313" -m venv .venv-3.13
  .venv-3.13/bin/python -m pip install -q --upgrade pip
  .venv-3.13/bin/python -m pip install -q "${wheel[@]}" -r requirements-dev.txt -r requirements-dask.txt \
    -r requirements-pydata.txt -r requirements-raster.txt
  run_dir="$(mktemp -d)"
  # The tools the tests call, and nothing else: no compiler.
  mkdir "$run_dir/tools"
  for tool in osmium nm; do ln -s "$(command -v "$tool")" "$run_dir/tools/"; done
  suite_header .venv-3.13/bin/python ", the installed wheel"
  (cd "$run_dir" && env -u PYTHONPATH PATH="$OLDPWD/.venv-3.13/bin:$run_dir/tools" NUBRIX_WHEEL_TEST=1 \
    "$OLDPWD/.venv-3.13/bin/python" -m pytest -q -p no:cacheprovider -p no:randomly --rootdir "$OLDPWD" "$OLDPWD/tests")
  rm -rf "$run_dir"
}

# lane NAME LEG...: runs the legs in turn in the background, each timed, into build/legs/NAME.log;
# a failing leg fails the lane, and the legs after it still run. The lane's process id goes to
# LANE_PIDS.
LANES=()
LANE_PIDS=()
lane() {
  local name="$1"
  shift
  (
    set +e
    failed=0
    for leg in "$@"; do
      start=$SECONDS
      # Each leg in a subshell of its own with `set -e`: its first failing command ends it
      # (a test of its status with `if` or `||` would switch `set -e` off inside the leg).
      (set -euo pipefail; "$leg")
      status=$?
      if [ "$status" -eq 0 ]; then
        echo "== $leg: $((SECONDS - start)) s"
      else
        echo "== $leg FAILED (exit $status) after $((SECONDS - start)) s"
        failed=1
      fi
    done
    exit "$failed"
  ) >"$LEG_DIR/$name.log" 2>&1 &
  LANES+=("$name")
  LANE_PIDS+=($!)
}

lane suites release_suite docs_site sanitized_suite
lane others networkx_suite suite_3_10 wheel_3_13
failed=0
build_status=0
wait "$BUILD_PID" || build_status=$?
[ "$build_status" -eq 0 ] && build_status="$(cat "$LEG_DIR/sanitized_build.status")"
echo "== sanitized build and native unit tests (exit $build_status) ============================"
cat "$LEG_DIR/sanitized_build.log"
[ "$build_status" -eq 0 ] || failed=1
for i in "${!LANES[@]}"; do
  status=0
  wait "${LANE_PIDS[$i]}" || status=$?
  echo "== lane ${LANES[$i]} (exit $status) =============================================="
  cat "$LEG_DIR/${LANES[$i]}.log"
  [ "$status" -eq 0 ] || failed=1
done
echo "== scripts/test.sh: $((SECONDS - START)) s in all"
exit "$failed"
