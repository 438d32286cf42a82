#!/usr/bin/env bash
# Installs everything the build, the tests, the benchmarks and the demo need on a fresh
# Debian machine, then builds and installs the extension module:
#   .venv        the default python3, NumPy 2.x; this is the environment the README uses;
#   .venv-3.10   CPython 3.10 with NumPy 1.x, when a 3.10 interpreter is on the machine;
#   .venv-3.13   CPython 3.13 with NumPy 2.x, when a 3.13 interpreter is on the machine.
# The builds for 3.10 and 3.13 link the native library of the default build, so only
# their binding layer is compiled again. Safe to run again: only what changed is rebuilt.
# NUBRIX_FROM_WHEEL="3.13" leaves out the environments of those versions: scripts/test.sh
# makes its 3.13 environment from the wheel instead.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

DEB_PACKAGES=(
  build-essential cmake ninja-build
  libosmium2-dev libprotozero-dev zlib1g-dev libbz2-dev libexpat1-dev
  libeigen3-dev libspectra-dev nlohmann-json3-dev libdeflate-dev
  osmium-tool unzip libgtest-dev locales
  chromium chromium-driver libjs-leaflet
  graphviz ccache
)
missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A decimal-comma locale, so the tests can show that parsing ignores the locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE.utf'; then
  $SUDO sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  $SUDO locale-gen >/dev/null
fi

source scripts/find_python.sh

# make_venv DIR PYTHON [extra pip requirement...]
make_venv() {
  local dir="$1" python="$2"
  shift 2
  [ -x "$dir/bin/python" ] || "$python" -m venv "$dir"
  "$dir/bin/python" -m pip install -q --upgrade pip
  # requirements-dask.txt: the Dask scale-out's tests run in every environment; so do the
  # nubrix package's converters, its results as frames and the osmnx example, with the
  # libraries of requirements-pydata.txt, and the hazard rasters with requirements-raster.txt.
  "$dir/bin/python" -m pip install -q -r requirements-dev.txt -r requirements-dask.txt \
    -r requirements-pydata.txt -r requirements-raster.txt "$@"
}

# build_module VENV [pip argument...]: builds in build/pyX.Y and installs into VENV.
build_module() {
  local venv="$1"
  shift
  local minor
  minor="$("$venv/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  # ccache keeps the objects of earlier builds (another checkout, an earlier run).
  local launcher=()
  command -v ccache >/dev/null && launcher=(-Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache)
  "$venv/bin/python" -m pip install -q --no-build-isolation --force-reinstall --no-deps \
    -Cbuild-dir="build/py$minor" "${launcher[@]}" "$@" ${NUBRIX_PIP_ARGS:-} .
}

DEFAULT_PYTHON="${NUBRIX_PYTHON:-python3}"
make_venv .venv "$DEFAULT_PYTHON"
# The documentation site (scripts/build_docs.sh) is built with the default environment.
.venv/bin/python -m pip install -q -r requirements-docs.txt
# networkx's own test suite, run on the networkx backend (scripts/test_networkx_suite.sh).
.venv/bin/python -m pip install -q -r requirements-networkx.txt
build_module .venv
DEFAULT_MINOR="$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
NATIVE_LIBRARY="$PWD/build/py$DEFAULT_MINOR/libnubrix_native.a"

if [ -z "${NUBRIX_SKIP_OTHER_PYTHONS:-}" ]; then
  for minor in 3.10 3.13; do
    [ "$minor" = "$DEFAULT_MINOR" ] && continue
    case " ${NUBRIX_FROM_WHEEL:-} " in *" $minor "*) continue ;; esac
    if ! python="$(find_python "$minor")"; then
      echo "setup: no CPython $minor on this machine; its build is skipped"
      continue
    fi
    extra=()
    [ "$minor" = "3.10" ] && extra=("numpy<2")  # NumPy 1.x has no build for 3.13
    make_venv ".venv-$minor" "$python" "${extra[@]}"
    build_module ".venv-$minor" -Ccmake.define.NUBRIX_NATIVE_LIBRARY="$NATIVE_LIBRARY"
  done
fi
