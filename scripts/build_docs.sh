#!/usr/bin/env bash
# Builds the documentation site with Sphinx, warnings as errors; the gallery's examples run on
# the bundled Monaco extract. Needs the module installed in .venv (scripts/setup.sh) and
# requirements-docs.txt (the test command's set-up installs it).
#   scripts/build_docs.sh [--out DIR]     (default build/docs/html)
# NUBRIX_PYTHON_FOR_DOCS names another interpreter (with _nubrix importable) to build with.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"

OUT="$ROOT/build/docs/html"
while [ $# -gt 0 ]; do
  case "$1" in
    --out) OUT="$2"; shift 2 ;;
    --out=*) OUT="${1#--out=}"; shift ;;
    -h|--help) sed -n 2,6p "$0"; exit 0 ;;
    *) echo "build_docs.sh: unknown argument $1 (usage: scripts/build_docs.sh [--out DIR])" >&2; exit 2 ;;
  esac
done
# A relative --out is taken from the calling folder.
case "$OUT" in /*) ;; *) OUT="$PWD/$OUT" ;; esac
cd "$ROOT"

PY="${NUBRIX_PYTHON_FOR_DOCS:-$PWD/.venv/bin/python}"
if ! "$PY" -c "import sphinx, pydata_sphinx_theme, sphinx_gallery, myst_parser, matplotlib" 2>/dev/null; then
  echo "build_docs.sh: the documentation tools are missing; run $PY -m pip install -r requirements-docs.txt" >&2
  exit 1
fi
"$PY" -c "import _nubrix" || { echo "build_docs.sh: _nubrix does not import; run scripts/setup.sh" >&2; exit 1; }

# The package nubrix of this checkout; the gallery draws with matplotlib off screen.
export PYTHONPATH="$PWD${PYTHONPATH:+:$PYTHONPATH}"
export MPLBACKEND=Agg
# A fresh build: the gallery's output and an earlier site here go first, so that no page of an
# older build stays behind (the output folder only if Sphinx wrote it).
rm -rf docs/auto_examples docs/sg_execution_times.rst
[ -f "$OUT/.buildinfo" ] && rm -rf "$OUT"
mkdir -p "$OUT"
start=$SECONDS
"$PY" -m sphinx -W --keep-going -E -q -b html -d "$ROOT/build/docs/doctrees" docs "$OUT"
echo "build_docs.sh: site built in $((SECONDS - start)) s: $(cd "$OUT" && pwd)/index.html"
