"""How the hierarchy build scales: the parallel build's speed-up over the sequential one at
2, 4 and 8 threads on New York, and the build's peak memory per edge on New York tiled 1, 4
and 16 times.

    lazy      NY  threads 8  lazy        2.060 s  sequential   13.018 s  ratio  6.32  over 1 thread  6.97  load 2.43  (goal >= 5.5x: met)
    speedup   NY  threads 8  parallel    2.443 s  sequential   13.018 s  ratio  5.33  over 1 thread  6.46  load 2.43  (goal >= 5.5x at 8: NOT met)
    memory    NY x16  parallel   8 threads  ...  144.5 bytes/edge  (goal <= 150 at x16: met)

(the figures of one run on an 8-core machine under KVM; the 5.5x goal is the lazy build's,
which Network.hierarchy uses, and the eager line keeps the same goal for comparison)

    work      NY  50000 random  eager      6654 per query  sequential's     4393  ratio  1.51
    work      NY  50000 random  lazy       4476 per query  sequential's     4393  ratio  1.02  (goal <= 1.1: met)

(counted, so the same on any machine; from a run with the machine loaded 17-23)

Where the 8-thread build's time goes (New York, counted per phase): after every batch the
priority of each live neighbour of the batch is computed again, and those searches are about
as much work as the whole sequential build, whose queue re-examines a node only when it
comes to the top; on one thread the parallel build takes 1.1 to 1.5 times the sequential
one. The refresh scales 7.2x at 8 threads, the shortcut searches 6.3x, and the steps between
phases (selection, shortcut insertion, final edges, the order's mending, assembly) take
about 0.45 s. Were all of those perfectly parallel, 8 threads would reach at most about
5.4x. Refreshing lazily instead (a neighbour's searched term computed again only when a
batch takes it, at the top of the hierarchy with smaller batches) gave 6.5x and queries that
look at 29% fewer nodes and arcs, but another contraction order, and so other routes among
routes of equal length.

- lazy: the parallel build with the lazy refresh (`CHBuildConfig.lazy_refresh`) at the same
  caps, its hierarchy checked identical at every cap; then the time of --queries random
  point-to-point queries on the sequential, eager-parallel and lazy-parallel hierarchies.
- query work: settled nodes plus arcs looked at by the same --queries random queries on the
  sequential, eager-parallel and lazy-parallel hierarchies, counted by the library's own query
  (CHQuery::last_work) in bench/native/ch_query_work.cpp, which also times them in native
  code (best of 3; the "native" lines), a program built next to the module
  only when configured with -DNUBRIX_BENCH_QUERY_WORK=ON (or given with --query-work-tool);
  without it the lines say so.
- speedup: the sequential build (`build_ch`) against the parallel one
  (`CHBuildConfig.parallel`, automatic batch size) with the thread cap (`set_max_threads`)
  at 1, 2, 4 and 8; best of --runs each, the builds timed in rounds (each round every
  build once, the sequential one first), so that the host's speed drifting during the
  run reaches every build alike. Every parallel build must give the same
  hierarchy (the same saved file) whatever the cap, and sampled distances are checked
  against scipy. The machine's load average is printed with each line: on a machine where
  other programs keep cores busy, the 8-thread figure says little.
- memory: each case runs in a fresh process (this script with --case), which reads New
  York, lays out the given number of copies on a square grid and joins every pair of
  neighbouring copies with a few edges each way (--joins, both directions), drops
  everything but the Graph, then builds. The peak is the process's peak resident memory
  (VmHWM) during the build, everything in the process included (interpreter, graph,
  build, the finished hierarchy), divided by the graph's edge count. The peak of reading
  the file and tiling is reset before the build (/proc/self/clear_refs) and printed apart.

Usage: bench_ch_build.py [--runs 3] [--threads 1,2,4,8] [--queries 50000] [--tiles 1,4,16] [--builds parallel,sequential]
                         [--joins 4] [--query-work-tool PATH] [--no-speedup] [--no-memory]
The 16-times graph (4.2 million nodes, 11.7 million edges) takes a few minutes per build and
up to 2 GB; --tiles 1,4 leaves it out.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from scipy.sparse.csgraph import dijkstra

import _nubrix as nb

from common import NY_ARCS, NY_COORDS, dimacs_arcs, dimacs_rows, parallel_build, scipy_graph, trim_heap

SPEEDUP_GOAL = 5.5   # at 8 threads, on a quiet machine
MEMORY_GOAL = 150.0  # bytes per edge at 16 tiles
QUERY_GOAL = 1.1     # the lazy hierarchy's query work and query time over the sequential one's


def load_average():
    return os.getloadavg()[0]


def tiled_arrays(copies, joins):
    """(node count, sources, targets, weights) of New York laid out `copies` times on a square
    grid (copies must be a square), each pair of neighbouring copies joined by `joins` edges
    each way: the grid line between them is cut into `joins` equal stretches and each stretch
    joins the node of the one copy closest to it with the node of the other copy closest to
    it. A joining edge weighs the median edge weight of New York times 4."""
    side = int(round(copies ** 0.5))
    if side * side != copies:
        raise SystemExit(f"--tiles: {copies} is not a square")
    n, src, dst, w = dimacs_arcs(NY_ARCS)
    nodes = dimacs_rows(NY_COORDS, "v")
    lon = np.zeros(n)
    lat = np.zeros(n)
    lon[nodes[:, 0] - 1] = nodes[:, 1] / 1e6
    lat[nodes[:, 0] - 1] = nodes[:, 2] / 1e6
    del nodes
    west, east, south, north = lon.min(), lon.max(), lat.min(), lat.max()
    join_weight = float(np.median(w)) * 4.0

    def ends(side_name):
        """For each stretch of one side of a copy, the node nearest to the stretch's middle."""
        picks = []
        for k in range(joins):
            f = (k + 0.5) / joins
            if side_name in ("east", "west"):
                x, y = (east if side_name == "east" else west), south + f * (north - south)
            else:
                x, y = west + f * (east - west), (north if side_name == "north" else south)
            picks.append(int(np.argmin((lon - x) ** 2 + (lat - y) ** 2)))
        return np.array(picks, dtype=np.int64)

    east_ends, west_ends, north_ends, south_ends = ends("east"), ends("west"), ends("north"), ends("south")
    offsets = np.arange(copies, dtype=np.int64) * n
    parts_src = [(src[None, :].astype(np.int64) + offsets[:, None]).ravel()]
    parts_dst = [(dst[None, :].astype(np.int64) + offsets[:, None]).ravel()]
    parts_w = [np.tile(w, copies)]
    for r in range(side):
        for c in range(side):
            here = (r * side + c) * n
            for neighbour, a, b in (((r, c + 1), east_ends, west_ends), ((r + 1, c), north_ends, south_ends)):
                if neighbour[0] >= side or neighbour[1] >= side:
                    continue
                there = (neighbour[0] * side + neighbour[1]) * n
                parts_src += [here + a, there + b]
                parts_dst += [there + b, here + a]
                parts_w += [np.full(joins, join_weight)] * 2
    total = n * copies
    return (total, np.concatenate(parts_src).astype(np.uint32), np.concatenate(parts_dst).astype(np.uint32),
            np.concatenate(parts_w))


def status_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"{field} not in /proc/self/status")


def reset_peak():
    """Starts the peak resident memory (VmHWM) afresh from the current resident memory."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def memory_case(copies, build, threads, joins):
    """Runs in its own process: one build of the tiled graph; prints its figures as JSON."""
    n, src, dst, w = tiled_arrays(copies, joins)
    graph = nb.Graph.from_coo(n, src, dst, w)
    del src, dst, w
    trim_heap()
    before = status_bytes("VmHWM")
    resident = status_bytes("VmRSS")
    reset_peak()
    nb.set_max_threads(threads)
    start = time.perf_counter()
    ch = parallel_build(graph) if build == "parallel" else nb.build_ch(graph)
    seconds = time.perf_counter() - start
    peak = status_bytes("VmHWM")
    print(json.dumps({"nodes": graph.node_count, "edges": graph.edge_count, "peak": peak, "resident": resident,
                      "setup_peak": before, "seconds": seconds}))
    del ch


def memory(args):
    print(f"# memory: {os.cpu_count()} hardware threads, load average {load_average():.2f}", flush=True)
    for copies in args.tiles:
        for build in args.builds:
            threads = 1 if build == "sequential" else max(args.threads)
            out = subprocess.run([sys.executable, __file__, "--case", str(copies), build, str(threads),
                                  "--joins", str(args.joins)], capture_output=True, text=True)
            if out.returncode != 0:
                print(f"memory    NY x{copies}  {build}: the case failed\n{out.stderr}", flush=True)
                continue
            r = json.loads(out.stdout.strip().splitlines()[-1])
            per_edge = r["peak"] / r["edges"]
            goal = ""
            if copies == 16:
                goal = f"  (goal <= {MEMORY_GOAL:.0f} at x16: {'met' if per_edge <= MEMORY_GOAL else 'NOT met'})"
            print(f"memory    NY x{copies:<3} {build:<10} {threads} threads  {r['nodes']} nodes  {r['edges']} edges  "
                  f"peak {r['peak'] / 2**30:.2f} GiB  {per_edge:6.1f} bytes/edge  (before the build "
                  f"{r['resident'] / r['edges']:.1f} resident, {r['setup_peak'] / r['edges']:.1f} peak while "
                  f"reading and tiling)  build {r['seconds']:.1f} s  load {load_average():.2f}{goal}", flush=True)


def saved(ch):
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "h.nbch"
        ch.save(str(path))
        return path.read_bytes()


def lazy_build(graph):
    return nb.build_ch_with_config(graph, nb.CHBuildConfig(parallel=True, lazy_refresh=True))


def query_seconds(ch, pairs):
    """Seconds for point-to-point distances of `pairs` on one CHQuery."""
    q = nb.CHQuery(ch)
    start = time.perf_counter()
    for s, t in pairs:
        q.distance(s, t)
    return time.perf_counter() - start


def query_work_tool(args):
    """The ch_query_work program: --query-work-tool, or the one built next to the module."""
    if args.query_work_tool:
        return Path(args.query_work_tool)
    built = Path(nb.__file__).parent / "ch_query_work"
    return built if built.exists() else None


def query_work(args, pairs, hierarchies):
    """Per hierarchy (name -> ContractionHierarchy): (the settled nodes plus arcs looked at per
    query, the seconds of all `pairs` in native code, best of 3), by ch_query_work; None without
    the program."""
    tool = query_work_tool(args)
    if tool is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        pairs_file = Path(tmp) / "pairs.bin"
        np.asarray(pairs, dtype="<u4").tofile(pairs_file)
        files = []
        for name, ch in hierarchies.items():
            files.append(Path(tmp) / f"{name}.nbch")
            ch.save(str(files[-1]))
        out = subprocess.run([str(tool), str(pairs_file)] + [str(f) for f in files], capture_output=True,
                             text=True, check=True)
    rows = [json.loads(line) for line in out.stdout.splitlines()]
    return {name: (row["work"] / row["queries"], row["seconds"]) for name, row in zip(hierarchies, rows)}


def speedup(args):
    n, src, dst, w = dimacs_arcs(NY_ARCS)
    graph = nb.Graph.from_coo(n, src, dst, w)
    print(f"# speedup: New York {n} nodes, {graph.edge_count} edges; {os.cpu_count()} hardware threads; "
          f"best of {args.runs}; load average {load_average():.2f}", flush=True)
    before = nb.max_threads()
    # The builds are timed in rounds, each round every build once (sequential, then lazy and
    # eager at each cap), best of --runs rounds each: the host's speed drifts over the minutes
    # of a run, and timing each build's runs one after another set a build measured in a slow
    # stretch against one measured in a fast one.
    t_seq, lazy_times, times = float("inf"), {}, {}
    references = {}  # per kind of build: its saved hierarchy, the same at every cap
    hierarchies = {}

    def timed(kind, build, threads, best):
        """One timed build at this cap into `best`; its hierarchy kept, checked against the others."""
        nb.set_max_threads(threads)
        hierarchies[kind] = None
        start = time.perf_counter()
        hierarchies[kind] = build(graph)
        best[threads] = min(best.get(threads, float("inf")), time.perf_counter() - start)
        data = saved(hierarchies[kind])
        references.setdefault(kind, data)
        assert data == references[kind], f"the {kind} build at {threads} threads gave another hierarchy"

    try:
        for _ in range(max(1, args.runs)):
            nb.set_max_threads(1)
            start = time.perf_counter()
            seq = nb.build_ch(graph)
            t_seq = min(t_seq, time.perf_counter() - start)
            # The lazy refresh (CHBuildConfig.lazy_refresh): its own hierarchy, the same at every cap.
            for threads in args.threads:
                timed("lazy", lazy_build, threads, lazy_times)
            for threads in args.threads:
                timed("parallel", parallel_build, threads, times)
    finally:
        nb.set_max_threads(before)
    lazy, par = hierarchies["lazy"], hierarchies["parallel"]
    print(f"sequential NY  {t_seq:8.3f} s  load {load_average():.2f}", flush=True)
    for threads in args.threads:
        ratio = t_seq / lazy_times[threads]
        goal = {8: 5.5, 4: 3.2}.get(threads)
        goal = f"  (goal >= {goal}x: {'met' if ratio >= goal else 'NOT met'})" if goal else ""
        self_ratio = f"  over 1 thread {lazy_times[1] / lazy_times[threads]:5.2f}" if 1 in lazy_times else ""
        print(f"lazy      NY  threads {threads}  lazy     {lazy_times[threads]:8.3f} s  sequential {t_seq:8.3f} s  "
              f"ratio {ratio:5.2f}{self_ratio}  load {load_average():.2f}{goal}", flush=True)
    for threads in args.threads:
        ratio = t_seq / times[threads]
        goal = ""
        if threads == 8:
            goal = f"  (goal >= {SPEEDUP_GOAL}x at 8: {'met' if ratio >= SPEEDUP_GOAL else 'NOT met'})"
        self_ratio = f"  over 1 thread {times[1] / times[threads]:5.2f}" if 1 in times else ""
        print(f"speedup   NY  threads {threads}  parallel {times[threads]:8.3f} s  sequential {t_seq:8.3f} s  "
              f"ratio {ratio:5.2f}{self_ratio}  load {load_average():.2f}{goal}", flush=True)
    # Query time of each hierarchy on the same random pairs, in one run.
    rng = np.random.default_rng(9)
    pairs = [(int(a), int(b)) for a, b in rng.integers(0, n, (args.queries, 2))]
    q_seq = min(query_seconds(seq, pairs) for _ in range(args.runs))
    for name, ch in (("eager", par), ("lazy", lazy)):
        q = min(query_seconds(ch, pairs) for _ in range(args.runs))
        goal = f"  (goal <= {QUERY_GOAL}: {'met' if q / q_seq <= QUERY_GOAL else 'NOT met'})" if name == "lazy" else ""
        print(f"queries   NY  {args.queries} random  {name:<6} {q:7.3f} s  sequential's {q_seq:7.3f} s  "
              f"ratio {q / q_seq:5.2f}  load {load_average():.2f}{goal}", flush=True)
    # Query work of each hierarchy on the same pairs.
    work = query_work(args, pairs, {"sequential": seq, "eager": par, "lazy": lazy})
    if work is None:
        print("work      NY  ch_query_work not built (configure with -DNUBRIX_BENCH_QUERY_WORK=ON, or "
              "give --query-work-tool)", flush=True)
    else:
        for name in ("eager", "lazy"):
            ratio = work[name][0] / work["sequential"][0]
            goal = f"  (goal <= {QUERY_GOAL}: {'met' if ratio <= QUERY_GOAL else 'NOT met'})" if name == "lazy" else ""
            print(f"work      NY  {args.queries} random  {name:<6} {work[name][0]:8.0f} per query  sequential's "
                  f"{work['sequential'][0]:8.0f}  ratio {ratio:5.2f}{goal}", flush=True)
        for name in ("eager", "lazy"):
            ratio = work[name][1] / work["sequential"][1]
            print(f"native    NY  {args.queries} random  {name:<6} {work[name][1]:7.3f} s  sequential's "
                  f"{work['sequential'][1]:7.3f} s  ratio {ratio:5.2f}  (the same queries in native code, no "
                  f"interpreter)  load {load_average():.2f}", flush=True)
    # Every hierarchy answers exactly: distances from a few sources against scipy.
    csr = scipy_graph(n, src, dst, w)
    rng = np.random.default_rng(5)
    for ch in (seq, par, lazy):
        q = nb.CHQuery(ch)
        for s in rng.integers(0, n, 3):
            row = dijkstra(csr, indices=int(s))
            targets = rng.integers(0, n, 200)
            got = q.distance_matrix([int(s)], [int(t) for t in targets])[0]
            np.testing.assert_array_equal(got, row[targets])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--tiles", default="1,4,16")
    parser.add_argument("--builds", default="parallel,sequential")
    parser.add_argument("--joins", type=int, default=4, help="edges each way between neighbouring copies")
    parser.add_argument("--queries", type=int, default=50000, help="random queries timed on each hierarchy")
    parser.add_argument("--query-work-tool", help="the ch_query_work program (default: the one next to the module)")
    parser.add_argument("--no-speedup", action="store_true")
    parser.add_argument("--no-memory", action="store_true")
    parser.add_argument("--case", nargs=3, metavar=("COPIES", "BUILD", "THREADS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case:
        memory_case(int(args.case[0]), args.case[1], int(args.case[2]), args.joins)
        return
    args.threads = [int(x) for x in args.threads.split(",")]
    args.tiles = [int(x) for x in args.tiles.split(",")]
    args.builds = args.builds.split(",")
    if not (NY_ARCS.exists() and NY_COORDS.exists()):
        print(f"New York: sample data not found at {NY_ARCS.parent}")
        return
    if not args.no_speedup:
        speedup(args)
    if not args.no_memory:
        memory(args)


if __name__ == "__main__":
    main()
