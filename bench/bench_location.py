"""Location fragility and tiled fragility on the New York DIMACS graph
(USA-road-t.NY with the coordinates of USA-road-d.NY.co, parsed by
common.new_york).

1. Location fragility with each strategy around --places places (nodes drawn with
   a fixed seed from the middle of the graph's box) at the default radius
   (80,467 m, a disc of 88.5 km: nearly the whole graph) and otherwise default
   settings: time per location and strategy, on all threads (--threads).
   The naive way computes every level of the same curve with one fresh scipy
   Dijkstra from the place on the disc's subgraph without the removed pairs:
   runs x (K + 1) searches for MONTE_CARLO, K + 1 for the greedy strategies
   (choosing the greedy-fragility order naively would cost one search per
   remaining candidate and step on top). Those are hundreds of thousands of
   searches, so the naive time is the measured mean of --naive-levels such
   searches (edge filtering, matrix build and search, each level with K random
   pairs removed) times the number of levels. Goal: each strategy at least 20x
   faster than naive.
2. Tiled fragility over a box of Manhattan, Brooklyn and Queens, --tile-km tiles
   (70 of 4 km) with a --radius-km location radius and default settings
   otherwise: tiles per second at 1, 2, 4 and 8 threads (set_max_threads), the
   tile results checked equal across the thread counts. Goal: 8 threads at least
   5x faster than 1.

    PYTHONPATH=build/dev python bench/bench_location.py [--quick] [--places 10] [--threads 8]
        [--naive-levels 5] [--tile-km 4] [--radius-km 5]

--quick: 2 places, 5 Monte Carlo runs, a radius of 20 km for the locations, 3
naive levels, and the tiled part with a 2 km radius (the same 70 tiles).
"""

import argparse
import math
import os
import sys
import time

import numpy as np
import scipy.sparse as sp
from scipy.sparse.csgraph import dijkstra

import _nubrix as nb
from common import new_york_with_hierarchy

STRATEGIES = [nb.SelectionStrategy.MONTE_CARLO, nb.SelectionStrategy.GREEDY_BETWEENNESS,
              nb.SelectionStrategy.GREEDY_FRAGILITY]


def ring(lat, lon, radius_m):
    """The library's octagon of the disc (location_ring_polygon)."""
    poly = nb.Polygon()
    vertices = []
    for i in range(8):
        a = (i * 2 * math.pi) * 0.125
        vertices.append(nb.Coord(lat + math.cos(a) * (radius_m / 111320.0),
                                 lon + math.sin(a) * (radius_m / (math.cos(lat * math.pi / 180.0) * 111320.0))))
    poly.vertices = vertices + [vertices[0]]
    return poly


def nearest(coords, lat, lon):
    k = math.pi / 180.0
    s1 = np.sin((coords[:, 0] - lat) * k * 0.5)
    s2 = np.sin((coords[:, 1] - lon) * k * 0.5)
    h = np.cos(lat * k) * np.cos(coords[:, 0] * k) * s2 * s2 + s1 * s1
    return int(np.argmin(h))


def naive_search_seconds(graph, place, radius_m, k, levels, rng):
    """Mean time of one naive level on the disc's subgraph: drop the edges of k
    random node pairs, build the matrix, one scipy Dijkstra from the place."""
    c = graph.node_coordinates()[place]
    sub = nb.extract_subgraph(graph, ring(c[0], c[1], 1.1 * radius_m))
    g = sub.graph
    source = int(np.searchsorted(np.asarray(sub.new_to_original), place))
    s, t, w = (a.astype(np.int64) if a.dtype != np.float64 else a for a in g.to_coo())
    keys = np.minimum(s, t) << 32 | np.maximum(s, t)
    n = g.node_count
    times = []
    for _ in range(levels):
        closed = keys[rng.choice(len(keys), size=min(k, len(keys)), replace=False)]
        start = time.perf_counter()
        keep = ~np.isin(keys, closed)
        indptr = np.zeros(n + 1, np.int64)
        np.cumsum(np.bincount(s[keep], minlength=n), out=indptr[1:])
        matrix = sp.csr_matrix((w[keep], t[keep], indptr), shape=(n, n))
        dijkstra(matrix, indices=source)
        times.append(time.perf_counter() - start)
    return float(np.mean(times)), n


def locations(graph, ch, args):
    coords = graph.node_coordinates()
    lo, hi = coords.min(axis=0), coords.max(axis=0)
    rng = np.random.default_rng(7)
    places = []
    while len(places) < args.places:
        lat, lon = lo + (hi - lo) * (0.2 + 0.6 * rng.random(2))
        places.append(nearest(coords, lat, lon))
    nb.set_max_threads(args.threads)
    print(f"\n1. location fragility, radius {args.radius_m:.0f} m, {args.places} places, "
          f"{nb.max_threads()} threads")
    goal_met = True
    for strategy in STRATEGIES:
        ours_total, naive_total = 0.0, 0.0
        for i, place in enumerate(places):
            c = nb.LocationFragilityConfig()
            c.center = nb.Coord(*coords[place])
            c.radius_meters = args.radius_m
            c.strategy = strategy
            c.monte_carlo_runs = args.mc
            start = time.perf_counter()
            r = nb.location_fragility(graph, ch, c)
            ours = time.perf_counter() - start
            runs = args.mc if strategy == nb.SelectionStrategy.MONTE_CARLO else 1
            levels = runs * (r.sp_edges_removed + 1)
            per_search, disc_nodes = naive_search_seconds(graph, place, args.radius_m, r.sp_edges_removed,
                                                          args.naive_levels, rng)
            naive = levels * per_search
            ours_total += ours
            naive_total += naive
            print(f"  {strategy.name:<18} place {i}  disc {disc_nodes:6d} nodes  working {r.subgraph_nodes:6d}  "
                  f"K {r.sp_edges_removed:5d}  risk {r.isolation_risk:.4f}  ours {ours:7.2f} s  naive ~{naive:9.0f} s "
                  f"({levels} searches x {per_search * 1e3:.1f} ms)  ratio {naive / ours:7.0f}x")
        ratio = naive_total / ours_total
        goal_met &= ratio >= 20
        print(f"  {strategy.name:<18} mean per location  ours {ours_total / len(places):7.2f} s  "
              f"naive ~{naive_total / len(places):9.0f} s  ratio {ratio:7.0f}x  (goal 20x: "
              f"{'met' if ratio >= 20 else 'NOT met'})")
    return goal_met


def tiles(graph, ch, args):
    t = nb.TileConfig()
    t.min_lat, t.max_lat, t.min_lon, t.max_lon = 40.55, 40.88, -74.06, -73.77
    t.tile_size_meters = args.tile_km * 1000.0
    t.location_config.radius_meters = args.tile_radius_km * 1000.0
    t.location_config.monte_carlo_runs = args.mc
    print(f"\n2. tiled fragility, box {t.min_lat}..{t.max_lat} x {t.min_lon}..{t.max_lon}, "
          f"{args.tile_km} km tiles, radius {args.tile_radius_km} km")
    reference, seconds = None, {}
    for threads in (1, 2, 4, 8):
        nb.set_max_threads(threads)
        start = time.perf_counter()
        r = nb.tiled_fragility_analysis(graph, ch, t)
        seconds[threads] = time.perf_counter() - start
        tiles_done = len(r.tiles)
        key = [(x.fragility.isolation_risk, x.fragility.auc_normalized, list(x.fragility.removal_sequence),
                [list(lv.run_values) for lv in x.fragility.curve]) for x in r.tiles]
        if reference is None:
            reference = key
            nodes = [x.fragility.subgraph_nodes for x in r.tiles if x.fragility.subgraph_nodes]
            print(f"  {r.rows} x {r.cols} = {tiles_done} tiles, {len(nodes)} with network "
                  f"(working graphs of {min(nodes)} to {max(nodes)} nodes), mean risk {r.mean_isolation_risk:.4f}, "
                  f"max {r.max_isolation_risk:.4f} at ({r.max_risk_location.lat:.4f}, {r.max_risk_location.lon:.4f})")
        assert key == reference, f"tile results differ on {threads} threads"
        print(f"  threads {nb.max_threads()}  {seconds[threads]:7.2f} s  {tiles_done / seconds[threads]:7.2f} tiles/s  "
              f"speed-up {seconds[1] / seconds[threads]:5.2f}x")
    speedup = seconds[1] / seconds[8]
    print(f"  8 threads vs 1: {speedup:.2f}x (goal 5x: {'met' if speedup >= 5 else 'NOT met'}); "
          f"results equal on every thread count")
    return speedup >= 5


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--places", type=int, default=10)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--naive-levels", type=int, default=5)
    parser.add_argument("--tile-km", type=float, default=4.0)
    parser.add_argument("--radius-km", dest="tile_radius_km", type=float, default=5.0)
    args = parser.parse_args()
    args.radius_m, args.mc = 80467.0, 20
    if args.quick:
        args.places, args.naive_levels, args.mc, args.radius_m = 2, 3, 5, 20000.0
        args.tile_radius_km = 2.0

    loaded = new_york_with_hierarchy()
    if loaded is None:
        return
    graph, ch, _ = loaded
    before = nb.max_threads()
    try:
        ok = locations(graph, ch, args)
        ok &= tiles(graph, ch, args)
    finally:
        nb.set_max_threads(before)
    print(f"\nload average {os.getloadavg()[0]:.1f} at the end; goals {'met' if ok else 'NOT all met'}")
    sys.exit(0)


if __name__ == "__main__":
    main()
