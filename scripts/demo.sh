#!/usr/bin/env bash
# Sets up everything on a fresh machine, then runs the demo in examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec .venv/bin/python examples/demo.py "$@"
