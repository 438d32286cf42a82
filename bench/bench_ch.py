"""Contraction hierarchy benchmark against scipy.sparse.csgraph.dijkstra.

For each graph: sequential and parallel build time, shortcut count, the
hierarchy's size (its file) and the growth of resident memory during the build;
the median point-to-point `distance` over random pairs against scipy's one-to-all
search from the same sources (a sample of them); `BlockedCHQuery` with one route
edge blocked against scipy and against our `dijkstra_pair`, both on the graph
without that edge; and a many-to-many `distance_matrix` against scipy from a
sample of its origins. Answers are checked against scipy on every sampled
source. One line per case, for instance:

    query  grid-300x300  ours 1.404 ms  scipy 14.071 ms  ratio 10.0

Usage: bench_ch.py [--size 1000] [--pairs 10000] [--matrix 1000] [--skip-sequential]
                   [--road-only | --no-road] [--quick]
Graphs: a size x size 4-neighbour grid (both directions) with unit weights and
with random weights, and the DIMACS road graph of Rome from ../shared/data;
then the New York road benchmark (bench_ch_road.py, run as its own process: every ratio of the
hierarchy's goals on USA-road-t.NY, hubs, Monaco, and a run under background
load). --road-only runs that part alone; --quick makes both parts short (a
300 x 300 grid, fewer samples, no background load).

The build costs grow faster than the node count (the upper levels of a grid's
hierarchy hold nodes with dozens of arcs): 300 x 300 builds sequentially in
about 12 s, 1000 x 1000 in about 4 to 5 minutes sequentially and about one
minute in parallel on 8 cores. Use --size 300 for a run of a few minutes.
"""

import argparse
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from scipy.sparse.csgraph import dijkstra

import _nubrix as nb
from common import DATA, best_of, build_with_peak, dimacs_arcs, mib, scipy_graph

INVALID = 0xFFFFFFFF


def grid(size, rng=None):
    idx = np.arange(size * size, dtype=np.uint32).reshape(size, size)
    a = np.concatenate([idx[:, :-1].ravel(), idx[:-1, :].ravel()])
    b = np.concatenate([idx[:, 1:].ravel(), idx[1:, :].ravel()])
    src, dst = np.concatenate([a, b]), np.concatenate([b, a])
    w = np.ones(len(src)) if rng is None else np.tile(rng.uniform(1.0, 10.0, len(a)), 2)
    return size * size, src, dst, w


def shortcut_count(ch):
    """(overlay edges with a middle node, file size in bytes), read from the saved file."""
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "h.nbch"
        ch.save(str(path))
        data = path.read_bytes()
    pos, count = 12, 0
    # up: offsets, targets, weights, middle; then the same for down
    for i, size in enumerate((4, 4, 8, 4, 4, 4, 8, 4)):
        (k,) = struct.unpack_from("<Q", data, pos)
        pos += 8
        if i in (3, 7):
            count += int(np.count_nonzero(np.frombuffer(data, np.uint32, k, pos) != INVALID))
        pos += k * size
    return count, len(data)


def line(case, graph, ours, peer=None, unit="ms", extra=""):
    text = f"{case:<16}{graph:<24}ours {ours:9.3f} {unit}"
    if peer is not None:
        text += f"  scipy {peer:9.3f} {unit}  ratio {peer / ours:8.1f}"
    print(text + extra, flush=True)


def bench(name, n, src, dst, w, args, rng):
    g = nb.Graph.from_coo(n, src, dst, w)
    csr = scipy_graph(n, src, dst, w)

    if not args.skip_sequential:
        t, ch, peak = build_with_peak(lambda: nb.build_ch(g))
        count, size = shortcut_count(ch)
        line("build-seq", name, t, unit="s",
             extra=f"  shortcuts {count}  hierarchy {mib(size):.0f} MiB  build peak +{mib(peak):.0f} MiB")
        t_seq = t
    config = nb.CHBuildConfig()
    config.parallel = True
    t, ch_par, peak = build_with_peak(lambda: nb.build_ch_with_config(g, config))
    count, size = shortcut_count(ch_par)
    extra = f"  shortcuts {count}  hierarchy {mib(size):.0f} MiB  build peak +{mib(peak):.0f} MiB"
    if not args.skip_sequential:
        extra += f"  speedup over sequential {t_seq / t:.2f}"
    line("build-par", name, t, unit="s", extra=extra)
    if args.skip_sequential:
        ch = ch_par

    q = nb.CHQuery(ch)
    pairs = rng.integers(0, n, (args.pairs, 2))
    times = []
    for s, tt in pairs:
        start = time.perf_counter_ns()
        q.distance(int(s), int(tt))
        times.append(time.perf_counter_ns() - start)
    ours = statistics.median(times) / 1e6
    sample = pairs[: args.sources]
    scipy_times = []
    for s, tt in sample:
        start = time.perf_counter()
        row = dijkstra(csr, indices=int(s))
        scipy_times.append(time.perf_counter() - start)
        assert np.isclose(q.distance(int(s), int(tt)), row[tt], rtol=1e-9), (s, tt)
    line("query", name, ours, statistics.median(scipy_times) * 1e3)

    idx = nb.ShortcutIndex(ch)
    bq = nb.BlockedCHQuery(ch, idx, g)
    ours_t, peer_t, pair_t = [], [], []
    for s, tt in sample:
        path = q.route(int(s), int(tt)).path
        if len(path) < 2:
            continue
        k = int(rng.integers(0, len(path) - 1))
        edge = (path[k], path[k + 1])
        start = time.perf_counter()
        got = bq.distance_blocking(int(s), int(tt), [edge])
        ours_t.append(time.perf_counter() - start)
        cut = scipy_graph(n, src, dst, w, drop=edge)
        start = time.perf_counter()
        row = dijkstra(cut, indices=int(s))
        peer_t.append(time.perf_counter() - start)
        assert np.isclose(got, row[tt], rtol=1e-9) or (np.isinf(got) and np.isinf(row[tt])), (s, tt, edge)
        keep = ~((src == edge[0]) & (dst == edge[1]))
        cut_graph = nb.Graph.from_coo(n, src[keep], dst[keep], w[keep])
        start = time.perf_counter()
        plain = nb.dijkstra_pair(cut_graph, int(s), int(tt))
        pair_t.append(time.perf_counter() - start)
        assert plain == got or np.isclose(plain, got, rtol=1e-12), (s, tt, edge, plain, got)
    ours = statistics.median(ours_t) * 1e3
    pair = statistics.median(pair_t) * 1e3
    line("blocked", name, ours, statistics.median(peer_t) * 1e3,
         extra=f"  dijkstra_pair without the edge {pair:.3f} ms  ratio {pair / ours:.1f}")

    origins = [int(x) for x in rng.integers(0, n, args.matrix)]
    destinations = [int(x) for x in rng.integers(0, n, args.matrix)]
    t, matrix = best_of(1, lambda: q.distance_matrix(origins, destinations))
    rows = origins[: args.sources]
    start = time.perf_counter()
    reference = dijkstra(csr, indices=rows)
    per_row = (time.perf_counter() - start) / len(rows)
    np.testing.assert_allclose(matrix[: len(rows)], reference[:, destinations], rtol=1e-9)
    line("matrix", name, t, per_row * len(origins), unit="s",
         extra=f"  ({args.matrix}x{args.matrix}, {nb.max_threads()} threads; scipy from {len(rows)} rows)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=1000)
    parser.add_argument("--pairs", type=int, default=10000)
    parser.add_argument("--matrix", type=int, default=1000)
    parser.add_argument("--sources", type=int, default=10, help="sampled scipy sources per case")
    parser.add_argument("--skip-sequential", action="store_true")
    parser.add_argument("--data", type=Path, default=DATA)
    parser.add_argument("--road-only", action="store_true", help="only the New York road benchmark")
    parser.add_argument("--no-road", action="store_true", help="leave the New York road benchmark out")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if args.quick:
        args.size, args.pairs = min(args.size, 300), min(args.pairs, 2000)
    if not args.road_only:
        grids_and_rome(args)
    if not args.no_road:
        road_args = ["--pairs", str(args.pairs), "--matrix", str(args.matrix), "--sources", str(args.sources)]
        road = Path(__file__).resolve().parent / "bench_ch_road.py"
        sys.exit(subprocess.run([sys.executable, str(road), *road_args, *(["--quick"] if args.quick else [])]).returncode)


def grids_and_rome(args):
    rng = np.random.default_rng(42)
    tag = f"grid-{args.size}x{args.size}"
    bench(tag, *grid(args.size), args, rng)
    bench(tag + "-random", *grid(args.size, np.random.default_rng(1)), args, rng)
    rome_path = args.data / "dimacs" / "rome99.gr"
    if rome_path.exists():
        bench("rome99", *dimacs_arcs(rome_path), args, rng)
    else:
        print(f"rome99: sample data not found at {rome_path}")


if __name__ == "__main__":
    main()
