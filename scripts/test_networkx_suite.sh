#!/usr/bin/env bash
# networkx's own test suite, as installed with networkx, run twice with the Nubrix backend
# forced on every dispatchable call (NETWORKX_TEST_BACKEND=nubrix): once with
# NETWORKX_FALLBACK_TO_NX=True (networkx runs what the backend declines) and once without
# (networkx marks such a test an expected failure). Both must end with 0 failed. After each
# leg, scripts/networkx_call_report.py checks that every function the backend claims ran,
# answered by the backend, inside its own networkx test module (a call log kept by the
# plugin scripts/networkx_suite_plugin.py), in both legs, and sorts the expected failures
# by cause; without fallback it reports, for a function never answered, where the tests
# that reached it in the first leg stopped.
#
#   scripts/test_networkx_suite.sh [PYTHON]     (default .venv/bin/python, the package installed)
#
# Two pytest-xdist workers, as CI has two cores (NUBRIX_NX_WORKERS changes it). Needs the
# package installed (networkx finds backends by entry points) and requirements-networkx.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
PY="${1:-$ROOT/.venv/bin/python}"
[[ "$PY" = /* ]] || PY="$ROOT/$PY"  # the legs run from another folder
WORKERS="${NUBRIX_NX_WORKERS:-2}"
NX_DIR="$("$PY" -c 'import networkx, os; print(os.path.dirname(networkx.__file__))')"
"$PY" -c 'import networkx as nx; assert "nubrix" in nx.utils.backends.backends, "the nubrix backend is not installed"'
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

run_leg() {  # run_leg NAME FALLBACK [REPORT ARGUMENT...]
  local name="$1" fallback="$2" start
  shift 2
  mkdir -p "$WORK/$name"
  start=$SECONDS
  echo "== networkx's test suite on the nubrix backend, $name"
  # From a folder outside the tree, rooted at networkx's package, so test ids read
  # "algorithms/.../test_x.py::..." whatever the checkout.
  (cd "$WORK" && env NETWORKX_TEST_BACKEND=nubrix ${fallback:+NETWORKX_FALLBACK_TO_NX=True} \
    NUBRIX_NX_CALL_LOG="$WORK/$name" PYTHONPATH="$ROOT/scripts${PYTHONPATH:+:$PYTHONPATH}" \
    "$PY" -m pytest --pyargs networkx --rootdir "$NX_DIR" -n "$WORKERS" -q -p no:cacheprovider -p no:randomly \
    --import-mode=importlib -p networkx_suite_plugin -W ignore::pytest.PytestRemovedIn10Warning --junitxml "$WORK/$name.xml")
  "$PY" "$ROOT/scripts/networkx_call_report.py" "$WORK/$name" "$WORK/$name.xml" ${fallback:+--fallback} "$@"
  echo "== $name: $((SECONDS - start)) s"
}

run_leg "with fallback to networkx" 1
run_leg "without fallback" "" --fallback-log "$WORK/with fallback to networkx"
