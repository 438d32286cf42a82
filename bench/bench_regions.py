"""Region assignment and boundary loading, beside geopandas and json.load.

Cases:
  load     load_tiger_counties on the 2023 county file (1:20M, 3,222 counties) against
           json.load of the same file (which only parses; ours also builds the regions).
  points   random points within the US (uniform over the contiguous states' box, kept
           when they fall in a state) assigned to the counties.
  ny       the 264,346 nodes of the New York DIMACS graph assigned to the counties.

Assignment is timed against geopandas.sjoin(points, counties, predicate="within") on
the same points and the same polygons (each county's ring as the library reads it:
the exterior ring of the first polygon; holes are ignored, so an enclave county lies
inside its neighbour's ring too, and both take the first in list order). The sjoin figure is the join call alone;
the points' GeoDataFrame is built beforehand and the counties' spatial index, which
geopandas caches on the frame, is warm after the first run, while every call of ours
rebuilds its grid. Assignments are compared point by point; a point that geopandas
puts in no county or in another one must lie within 1e-9 degrees of a
county boundary. Times are the best of the runs.

    PYTHONPATH=build/dev python bench/bench_regions.py [--points 1000000] [--runs 3] [--threads 8] [--quick]
"""

import argparse
import json
import os

import numpy as np

import _nubrix as nb
from common import DATA, NY_COORDS, best_of, dimacs_rows

COUNTIES = DATA / "boundaries" / "cb_2023_us_county_20m.geojson"
STATES = DATA / "boundaries" / "cb_2023_us_state_20m.geojson"


def graph_of(points):
    """A graph without edges whose nodes sit at the (lat, lon) rows of `points`."""
    empty = np.zeros(0, dtype=np.uint32)
    return nb.Graph.from_coo(len(points), empty, empty, np.zeros(0), coords=points)


def us_points(count, states, seed=7):
    """Uniform points over the contiguous states' box, kept when inside a state."""
    rng = np.random.default_rng(seed)
    kept = []
    have = 0
    while have < count:
        batch = np.column_stack([rng.uniform(24.4, 49.4, count), rng.uniform(-124.8, -66.9, count)])
        inside = np.asarray(nb.assign_nodes_to_regions(graph_of(batch), states).region_index) >= 0
        kept.append(batch[inside])
        have += int(inside.sum())
    return np.concatenate(kept)[:count]


def ny_points():
    """(lat, lon) of the New York DIMACS nodes, in the file's order."""
    nodes = dimacs_rows(NY_COORDS, "v")  # id, lon, lat in millionths of a degree
    return np.column_stack([nodes[:, 2] * 1e-6, nodes[:, 1] * 1e-6])


def compare_with_geopandas(name, points, counties, runs, threads):
    import geopandas
    import shapely

    graph = graph_of(points)
    nb.set_max_threads(threads)
    ours_t, assignment = best_of(runs, lambda: nb.assign_nodes_to_regions(graph, counties))
    nb.set_max_threads(1)
    ours_1t, _ = best_of(1, lambda: nb.assign_nodes_to_regions(graph, counties))
    nb.set_max_threads(threads)
    ours = np.asarray(assignment.region_index)

    rings = [np.array([(c.lon, c.lat) for c in r.boundary.vertices]) for r in counties]
    polygons = geopandas.GeoDataFrame(geometry=[shapely.Polygon(ring) for ring in rings])
    pts = geopandas.GeoDataFrame(geometry=geopandas.points_from_xy(points[:, 1], points[:, 0]))
    gp_t, joined = best_of(runs, lambda: geopandas.sjoin(pts, polygons, how="left", predicate="within"))

    right = joined["index_right"].to_numpy()
    left = joined.index.to_numpy()
    theirs = np.full(len(points), -1, dtype=np.int64)
    hits = np.zeros(len(points), dtype=np.int64)
    matched = ~np.isnan(right.astype(float))
    np.add.at(hits, left[matched], 1)
    # Several matches: the first in list order is what the library reports.
    order = np.lexsort((right[matched].astype(np.int64), left[matched]))
    first_left = left[matched][order]
    first_right = right[matched][order].astype(np.int64)
    keep = np.ones(len(first_left), dtype=bool)
    keep[1:] = first_left[1:] != first_left[:-1]
    theirs[first_left[keep]] = first_right[keep]

    differ = np.flatnonzero(ours != theirs)
    unexplained = 0
    if len(differ):
        borders = shapely.union_all([p.boundary for p in polygons.geometry])
        near = shapely.distance(shapely.points(points[differ, 1], points[differ, 0]), borders) <= 1e-9
        unexplained = int((~near).sum())
    print(f"{name}: {len(points):,} points, {int((ours >= 0).sum()):,} in a county")
    print(f"  assign_nodes_to_regions  {threads} threads {ours_t:8.3f} s   1 thread {ours_1t:8.3f} s")
    print(f"  geopandas.sjoin within            {gp_t:8.3f} s")
    print(f"  speed-up over geopandas: {gp_t / ours_t:6.1f}x on {threads} threads "
          f"(goal 2x: {'met' if gp_t / ours_t >= 2 else 'NOT met'}), {gp_t / ours_1t:5.1f}x on 1 thread")
    print(f"  points in two overlapping rings (first in list order taken by both): {int((hits > 1).sum())}")
    print(f"  assignments differing: {len(differ)} (all on a boundary: {unexplained == 0}, "
          f"{unexplained} elsewhere)")
    return unexplained


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--quick", action="store_true", help="100,000 points, one run, no New York case")
    args = parser.parse_args()
    if args.quick:
        args.points, args.runs = 100_000, 1
    if not COUNTIES.exists():
        raise SystemExit(f"sample data missing: {COUNTIES}")
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")

    ours_t, counties = best_of(args.runs, lambda: nb.load_tiger_counties(str(COUNTIES)))

    def parse():
        with open(COUNTIES) as f:
            return json.load(f)

    json_t, _ = best_of(args.runs, parse)
    print(f"county GeoJSON ({COUNTIES.stat().st_size / 2**20:.1f} MiB, {len(counties)} regions): "
          f"load_tiger_counties {ours_t * 1e3:.1f} ms, json.load {json_t * 1e3:.1f} ms "
          f"(ratio {json_t / ours_t:.2f})")

    states = nb.load_tiger_states(str(STATES))
    failures = compare_with_geopandas("random US points", us_points(args.points, states), counties, args.runs,
                                      args.threads)
    if not args.quick:
        failures += compare_with_geopandas("New York DIMACS nodes", ny_points(), counties, args.runs, args.threads)
    if failures:
        raise SystemExit("assignments differ away from boundaries")


if __name__ == "__main__":
    main()
