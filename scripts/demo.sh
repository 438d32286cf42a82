#!/usr/bin/env bash
# Sets up everything on a fresh machine, then runs the main job: the fragility of a route
# across the bundled Monaco road network (or the OSM file given as argument), reported by
# road and drawn on a map. Arguments go to examples/road_fragility.py, run from the current
# folder, so relative paths (the OSM file, --out, --png) are taken from where you call it:
#   scripts/demo.sh [area.osm.pbf] [--from LAT,LON --to LAT,LON] [--out route.geojson] [--png route.png]
# Places are decimal degrees, south and west negative, for instance
#   scripts/demo.sh sao-paulo.osm.pbf --from -23.5614,-46.6559 --to -23.5874,-46.6576
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
(
  cd "$ROOT"
  scripts/setup.sh
  .venv/bin/python -m pip install -q -r requirements-demo.txt
)
exec "$ROOT/.venv/bin/python" "$ROOT/examples/road_fragility.py" "$@"
