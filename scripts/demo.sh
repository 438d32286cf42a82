#!/usr/bin/env bash
# Sets up everything on a fresh machine, then runs the main job: the fragility of a long
# route across the bundled Monaco road network (or the OSM file given as argument).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec .venv/bin/python examples/road_fragility.py "$@"
