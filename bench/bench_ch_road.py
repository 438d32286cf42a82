"""Contraction hierarchies on a real road network: every ratio on the New York
DIMACS graph (USA-road-t.NY, 264,346 nodes, travel times) in one run.

Each line names the case, our figure, the peer's and the ratio, and the goal:

    query   NY  ours 0.040 ms  scipy 40.1 ms  ratio 1003  (goal >= 1000: met)

- query: median `CHQuery.distance` over random pairs, the Python call included,
  against scipy.sparse.csgraph.dijkstra one-to-all from the same sources (a
  sample of them; every sampled answer is checked against scipy);
- matrix: a 1000 x 1000 `distance_matrix` against scipy's one-to-all rows,
  extrapolated from a sample of rows (checked against them);
- build-seq: the sequential build against one scipy one-to-all search;
- build-par: the parallel build's speed-up over the sequential one;
- memory: the hierarchy record (as loaded from its file; the same arrays and
  middle map as before the query layout existed) and the overlays numbered by
  rank that the first query adds and keeps with it (C heap bytes in use);
- hubs: a star of 200,000 leaves (both directions), both builds;
- monaco: the Monaco OpenStreetMap extract (car profile), both builds;
- load: with --load K busy processes in the background, distance_matrix and the
  parallel build at thread caps 1, 2, 4 and 8, and the 8-thread time against the
  best (goal: at most about 1.5x).

Usage: bench_ch_road.py [--pairs 10000] [--matrix 1000] [--sources 10] [--load 4] [--quick]
(--quick: fewer pairs and samples, a 100,000-leaf star, no background load.)
bench_ch.py runs this benchmark after its own graphs; it also runs alone.
"""

import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from scipy.sparse.csgraph import dijkstra

import _nubrix as nb

from common import (DATA, NY_ARCS, best_of, build_with_peak, dimacs_graph, mib, parallel_build, scipy_graph,
                    star_graph, trim_heap)

MONACO = DATA / "osm" / "monaco.osm.pbf"


def say(case, ours, unit, peer=None, ratio=None, goal=None, extra=""):
    text = f"{case:<12}{'NY' if case in ('query', 'matrix', 'build-seq', 'build-par', 'memory') else '':<4}"
    text += f"ours {ours:10.4f} {unit}"
    if peer is not None:
        text += f"  peer {peer:10.4f} {unit}"
    if ratio is not None:
        text += f"  ratio {ratio:8.2f}"
    if goal is not None:
        text += f"  (goal {goal[0]}: {'met' if goal[1] else 'NOT met'})"
    print(text + extra, flush=True)


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_bytes():
    """Bytes the C heap has handed out (glibc's mallinfo2): what native objects hold."""
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def seconds(runs, fn):
    return best_of(runs, fn)[0]


class BackgroundLoad:
    """K processes that keep one core each busy until stopped."""

    def __init__(self, count):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
        time.sleep(0.5)

    def stop(self):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def road(args):
    rng = np.random.default_rng(7)
    g = dimacs_graph(NY_ARCS)
    n = g.node_count
    src, dst, w = g.to_coo()
    csr = scipy_graph(n, src, dst, w)
    sources = [int(s) for s in rng.integers(0, n, args.sources)]
    scipy_rows, scipy_times = [], []
    for s in sources:
        start = time.perf_counter()
        scipy_rows.append(dijkstra(csr, indices=s))
        scipy_times.append(time.perf_counter() - start)
    one_to_all = statistics.median(scipy_times)
    print(f"# New York: {n} nodes, {g.edge_count} edges; scipy one-to-all {one_to_all * 1e3:.1f} ms "
          f"(median of {len(sources)}); {os.cpu_count()} hardware threads, max_threads {nb.max_threads()}, "
          f"load average {os.getloadavg()[0]:.2f}", flush=True)

    t_seq, ch, peak = build_with_peak(lambda: nb.build_ch(g))
    say("build-seq", t_seq, "s ", one_to_all, t_seq / one_to_all, ("< 150x scipy", t_seq / one_to_all < 150),
        f"  build peak +{mib(peak):.0f} MiB")
    t_par, ch_par, peak = build_with_peak(lambda: parallel_build(g))
    say("build-par", t_par, "s ", t_seq, t_seq / t_par, (">= 5.5x sequential", t_seq / t_par >= 5.5),
        f"  build peak +{mib(peak):.0f} MiB")
    del ch_par

    # Memory: the record as loaded from its file, then what the first query adds
    # (the ranked overlays, kept with the record, and the query's own labels).
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "ny.nbch"
        ch.save(str(path))
        del ch
        trim_heap()
        base = heap_bytes()
        ch = nb.CH.load(str(path))
        record = heap_bytes() - base
    q = nb.CHQuery(ch)
    q.distance(0, 1)
    workspace = 2 * n * 16
    ranked = heap_bytes() - base - record - workspace
    say("memory", mib(record + ranked), "MiB", mib(record), (record + ranked) / record,
        ("<= 1.3x the record's", (record + ranked) / record <= 1.3),
        f"  record {mib(record):.0f} MiB + ranked overlays {mib(ranked):.0f} MiB; query labels "
        f"{mib(workspace):.0f} MiB")

    pairs = rng.integers(0, n, (args.pairs, 2)).tolist()
    for s, t in pairs[:200]:
        q.distance(s, t)  # warm
    times = []
    for s, t in pairs:
        start = time.perf_counter()
        q.distance(s, t)
        times.append(time.perf_counter() - start)
    query = statistics.median(times)
    for s, row in zip(sources, scipy_rows):
        for t in rng.integers(0, n, 20):
            assert q.distance(s, int(t)) == row[t], (s, t)
    say("query", query * 1e3, "ms", one_to_all * 1e3, one_to_all / query, (">= 1000x", one_to_all / query >= 1000),
        f"  (median of {len(pairs)} pairs, Python call included)")

    origins = sources + [int(x) for x in rng.integers(0, n, args.matrix - len(sources))]
    destinations = [int(x) for x in rng.integers(0, n, args.matrix)]
    q.distance_matrix(origins[:50], destinations)  # the pages of the first call
    matrix_time = seconds(3, lambda: q.distance_matrix(origins, destinations))
    matrix = q.distance_matrix(origins, destinations)
    for i, row in enumerate(scipy_rows):
        np.testing.assert_array_equal(matrix[i], row[destinations])
    peer = one_to_all * len(origins)
    say("matrix", matrix_time, "s ", peer, peer / matrix_time, (">= 1500x", peer / matrix_time >= 1500),
        f"  ({len(origins)}x{len(destinations)}, {nb.max_threads()} threads, best of 3; scipy from "
        f"{len(sources)} rows)")
    return g, q, origins, destinations


def hubs(args):
    leaves = 100_000 if args.quick else 200_000
    g = star_graph(leaves)
    t_seq = seconds(1, lambda: nb.build_ch(g))
    t_par = seconds(1, lambda: parallel_build(g))
    say("hubs", t_seq, "s ", t_par, None, ("seconds, both builds", max(t_seq, t_par) < 10),
        f"  (star of {leaves} leaves: sequential {t_seq:.3f} s, parallel {t_par:.3f} s)")


def monaco(args):
    if not MONACO.exists():
        print(f"monaco: sample data not found at {MONACO}")
        return None
    g = nb.load_osm_graph(str(MONACO), nb.SpeedProfile.car())
    runs = 3 if args.quick else 7
    t_seq = statistics.median([seconds(1, lambda: nb.build_ch(g)) for _ in range(runs)])
    t_par = statistics.median([seconds(1, lambda: parallel_build(g)) for _ in range(runs)])
    say("monaco", t_par, "s ", t_seq, t_seq / t_par, ("parallel never slower", t_par <= t_seq),
        f"  ({g.node_count} nodes: parallel build against sequential, medians of {runs})")
    return g


def under_load(args, q, origins, destinations, monaco_graph):
    load = BackgroundLoad(args.load)
    try:
        print(f"# background load: {args.load} busy processes; load average {os.getloadavg()[0]:.2f}", flush=True)
        before = nb.max_threads()
        times = {}
        try:
            for cap in (1, 2, 4, 8):
                nb.set_max_threads(cap)
                times[cap] = seconds(3, lambda: q.distance_matrix(origins, destinations))
        finally:
            nb.set_max_threads(before)
        best = min(times.values())
        say("load-matrix", times[8], "s ", best, times[8] / best, ("<= 1.5x the best cap", times[8] / best <= 1.5),
            "  (" + ", ".join(f"{c} threads {t:.3f} s" for c, t in times.items()) + ")")
        if monaco_graph is not None:
            runs = 5
            t_seq = statistics.median([seconds(1, lambda: nb.build_ch(monaco_graph)) for _ in range(runs)])
            t_par = statistics.median(
                [seconds(1, lambda: parallel_build(monaco_graph)) for _ in range(runs)])
            say("load-monaco", t_par, "s ", t_seq, t_seq / t_par, ("parallel never slower", t_par <= t_seq),
                "  (parallel build against sequential under the same load)")
    finally:
        load.stop()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pairs", type=int, default=10000)
    parser.add_argument("--matrix", type=int, default=1000)
    parser.add_argument("--sources", type=int, default=10, help="sampled scipy sources")
    parser.add_argument("--load", type=int, default=4, help="background busy processes (0: none)")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args(argv)
    if args.quick:
        args.pairs, args.sources, args.load = min(args.pairs, 2000), min(args.sources, 5), 0
    if not NY_ARCS.exists():
        print(f"New York: sample data not found at {NY_ARCS}")
        return
    _, q, origins, destinations = road(args)
    hubs(args)
    monaco_graph = monaco(args)
    if args.load > 0:
        under_load(args, q, origins, destinations, monaco_graph)


if __name__ == "__main__":
    main()
