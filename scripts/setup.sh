#!/usr/bin/env bash
# Installs everything the build, the tests, the benchmarks and the demo need on a fresh
# Debian machine, then builds and installs the extension module into the project's
# virtual environment (.venv). Safe to run again: installed pieces are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(
  build-essential cmake ninja-build
  libosmium2-dev libprotozero-dev zlib1g-dev libbz2-dev libexpat1-dev
  libeigen3-dev libspectra-dev nlohmann-json3-dev
  osmium-tool unzip libgtest-dev locales
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A decimal-comma locale, so the tests can show that parsing ignores the locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE.utf'; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  $SUDO locale-gen >/dev/null
fi

PYTHON="${NUBRIX_PYTHON:-python3}"
VENV="${NUBRIX_VENV:-.venv}"
if [ ! -x "$VENV/bin/python" ]; then
  "$PYTHON" -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install -q --upgrade pip
"$VENV/bin/python" -m pip install -q -r requirements-dev.txt

# Build and install the module. The build directory is kept so that a second run
# recompiles only what changed.
"$VENV/bin/python" -m pip install -q --no-build-isolation \
  -Cbuild-dir="build/{wheel_tag}" ${NUBRIX_PIP_ARGS:-} .
