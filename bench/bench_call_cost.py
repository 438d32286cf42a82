"""What a call costs against its work: no set-up the size of the graph per call, and small work
kept on the calling thread.

1. New York (DIMACS travel times, 264,346 nodes, 733,846 arcs), on one thread:
   - route_fragility on --pairs routes of one edge against one blocked search of the same
     trip with that edge blocked (BlockedCHQuery.distance_blocking, the query object kept).
     Goal: a one-edge route within 10x one blocked search.
   - route_fragility called once per pair against batch_fragility's time per pair, on the same
     one-edge pairs and on --routes random reachable pairs (median route of some 300 edges).
     Goal: single calls within 1.5x of batch per pair.
   Times are the calling thread's CPU time (best of --repeats), which the load of other
   programs on a shared machine disturbs far less than the wall clock; the answers of the
   single calls, the batch and the blocked searches are checked equal.
2. A small graph (a 20 x 20 street grid of random travel times, 400 nodes): route_fragility
   corner to corner, and a few other analyses, at 1 and 4 threads (set_max_threads), wall
   time, best of --repeats; then again while --load busy processes (default two per
   processor) keep every core busy. Goal: 4 threads within 1.5x of 1 thread, both times.
3. With --baseline DIR: every audited call on New York, this build against another build of
   _nubrix (the one before the change), each in a child process of its own on one thread,
   CPU time per call, best of --repeats, children alternating --rounds times.

    PYTHONPATH=build/dev python bench/bench_call_cost.py [--baseline DIR] [--pairs 200]
        [--routes 20] [--repeats 5] [--load N] [--cache DIR]
"""
import argparse
import hashlib
import json
import math
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import _nubrix as nb

HERE = Path(__file__).resolve().parent


def cpu_best(repeats, fn):
    """The smallest CPU time of the calling thread over `repeats` runs of fn(), and fn's last result."""
    best, out = math.inf, None
    for _ in range(max(1, repeats)):
        start = time.thread_time()
        out = fn()
        best = min(best, time.thread_time() - start)
    return best, out


def wall_best(repeats, fn):
    best, out = math.inf, None
    for _ in range(max(1, repeats)):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def answers(result):
    return (result.primary_distance, list(result.primary_path),
            [(e.source, e.target, e.replacement_distance) for e in result.edge_fragilities])


def hierarchy_of(graph, cache):
    tag = hashlib.sha1(str(Path(nb.__file__).resolve()).encode()).hexdigest()[:12]
    path = Path(cache) / f"nubrix-bench-call-cost-{tag}.nbch"
    if path.exists():
        ch = nb.CH.load(str(path))
        if ch.num_nodes == graph.node_count:
            return ch, path
    start = time.perf_counter()
    ch = nb.build_ch(graph)
    ch.save(str(path))
    print(f"# hierarchy of New York built in {time.perf_counter() - start:.1f} s, saved to {path}", flush=True)
    return ch, path


def one_edge_pairs(graph, ch, index, count, rng):
    """(s, t) pairs joined by an edge whose shortest route is that one edge."""
    s, t, _ = graph.to_coo()
    query = nb.CHQuery(ch)
    pairs = []
    while len(pairs) < count:
        e = int(rng.integers(len(s)))
        a, b = int(s[e]), int(t[e])
        if a != b and len(query.route(a, b).path) == 2:
            pairs.append((a, b))
    return pairs


def random_pairs(graph, ch, count, rng):
    query = nb.CHQuery(ch)
    pairs = []
    while len(pairs) < count:
        a, b = (int(x) for x in rng.integers(0, graph.node_count, 2))
        if a != b and math.isfinite(query.distance(a, b)):
            pairs.append((a, b))
    return pairs


def new_york_part(graph, ch, index, args, rng):
    nb.set_max_threads(1)
    one = one_edge_pairs(graph, ch, index, args.pairs, rng)
    routes = random_pairs(graph, ch, args.routes, rng)
    blocked = nb.BlockedCHQuery(ch, index, graph)
    for a, b in one[:5] + routes[:2]:  # first calls build what the graph and hierarchy keep
        nb.route_fragility(ch, index, graph, a, b)
        blocked.distance_blocking(a, b, [(a, b)])

    t_route, singles = cpu_best(args.repeats, lambda: [nb.route_fragility(ch, index, graph, a, b) for a, b in one])
    t_blocked, distances = cpu_best(args.repeats, lambda: [blocked.distance_blocking(a, b, [(a, b)]) for a, b in one])
    for r, d in zip(singles, distances):
        assert r.edge_fragilities[0].replacement_distance == d or math.isclose(
            r.edge_fragilities[0].replacement_distance, d, rel_tol=1e-12), (answers(r), d)
    t_batch, batch = cpu_best(args.repeats, lambda: nb.batch_fragility(ch, index, graph, one))
    assert [answers(r) for r in batch] == [answers(r) for r in singles]
    per = len(one)
    print(f"route_fragility  new-york  one-edge route  ours {t_route / per * 1e6:.1f} us  "
          f"one blocked search {t_blocked / per * 1e6:.1f} us  ratio {t_route / t_blocked:.2f}  (goal <= 10)")
    print(f"route_fragility  new-york  one-edge route  single calls {t_route / per * 1e6:.1f} us/pair  "
          f"batch_fragility {t_batch / per * 1e6:.1f} us/pair  ratio {t_route / t_batch:.2f}  (goal <= 1.5)")

    repeats = max(1, args.repeats // 2)
    t_route, singles = cpu_best(repeats, lambda: [nb.route_fragility(ch, index, graph, a, b) for a, b in routes])
    t_batch, batch = cpu_best(repeats, lambda: nb.batch_fragility(ch, index, graph, routes))
    assert [answers(r) for r in batch] == [answers(r) for r in singles]
    edges = sorted(len(r.edge_fragilities) for r in singles)
    per = len(routes)
    print(f"route_fragility  new-york  random routes (median {edges[len(edges) // 2]} edges)  "
          f"single calls {t_route / per * 1e3:.2f} ms/pair  batch_fragility {t_batch / per * 1e3:.2f} ms/pair  "
          f"ratio {t_route / t_batch:.2f}  (goal <= 1.5)", flush=True)


def street_grid(side, seed=3):
    """A side x side two-way grid, travel times uniform in [5, 60) s, 200 m apart around New York."""
    rng = np.random.default_rng(seed)
    ids = np.arange(side * side).reshape(side, side)
    pairs = np.concatenate([np.stack([ids[:, :-1].ravel(), ids[:, 1:].ravel()]),
                            np.stack([ids[:-1, :].ravel(), ids[1:, :].ravel()])], axis=1)
    w = rng.uniform(5.0, 60.0, pairs.shape[1])
    s = np.concatenate([pairs[0], pairs[1]]).astype(np.uint32)
    t = np.concatenate([pairs[1], pairs[0]]).astype(np.uint32)
    r, c = np.divmod(np.arange(side * side), side)
    coords = np.stack([40.7 + r * 0.0018, -74.0 + c * 0.0024], axis=1)
    return nb.Graph.from_coo(side * side, s, t, np.concatenate([w, w]), coords)


def small_cases(side):
    graph = street_grid(side)
    ch = nb.build_ch(graph)
    index = nb.ShortcutIndex(ch)
    n = graph.node_count
    lat, lon = graph.node_coordinates()[n // 2 + side // 2]
    location = nb.LocationFragilityConfig()
    location.center, location.radius_meters, location.monte_carlo_runs = nb.Coord(lat, lon), 1500.0, 10
    stochastic = nb.StochasticFragilityConfig()
    stochastic.monte_carlo_runs, stochastic.od_sample_count = 20, 10
    probabilities = np.full(graph.edge_count, 0.02)
    pairs = [(i, n - 1 - i) for i in range(0, 2 * side, 2)]
    return graph, [
        ("route_fragility corner to corner", lambda: answers(nb.route_fragility(ch, index, graph, 0, n - 1))),
        ("batch_fragility 10 pairs", lambda: [answers(r) for r in nb.batch_fragility(ch, index, graph, pairs[:10])]),
        ("edge_fragility", lambda: nb.edge_fragility(ch, index, graph).replacement_distance.tolist()),
        ("location_fragility 10 runs", lambda: [lv.run_values for lv in nb.location_fragility(graph, ch, location).curve]),
        ("stochastic_fragility 20 runs",
         lambda: nb.stochastic_fragility(graph, ch, index, probabilities, stochastic).run_values),
        ("edge_betweenness", lambda: list(nb.edge_betweenness(graph).edge_scores)),
    ]


def process_threads():
    with open("/proc/self/status") as f:
        return int(next(line.split()[1] for line in f if line.startswith("Threads:")))


def small_part(args, label, rounds=2, repeats=None):
    graph, cases = small_cases(20)
    print(f"# small graph: {graph}; {label}; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cpus",
          flush=True)
    threads_before = process_threads()
    for name, fn in cases:
        best, reference = {}, None
        for threads in (1, 4) * rounds:  # alternated, so that a change in the load hits both
            nb.set_max_threads(threads)
            seconds, out = wall_best(repeats or args.repeats, fn)
            reference = out if reference is None else reference
            assert out == reference, name  # the same answers on any thread count
            best[threads] = min(best.get(threads, math.inf), seconds)
        goal = "  (goal <= 1.5)" if name.startswith("route_fragility") else ""
        print(f"{name}  grid-20x20  {label}  1 thread {best[1] * 1e3:.3f} ms  4 threads {best[4] * 1e3:.3f} ms  "
              f"ratio {best[4] / best[1]:.2f}{goal}", flush=True)
    # OpenMP makes its worker threads with the first team and keeps them.
    print(f"# threads of this process before {threads_before}, after {process_threads()} "
          f"(more after: some call started a team)", flush=True)


def start_load(count):
    """`count` processes that spin until killed."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def stop_load(processes):
    for p in processes:
        p.kill()
    for p in processes:
        p.wait()


# --- 3. every audited call against another build ----------------------------------------------

def disc(lat, lon, radius_m, vertices=16):
    p = nb.Polygon()
    pts = [nb.Coord(lat + math.cos(2 * math.pi * i / vertices) * radius_m / 111320,
                    lon + math.sin(2 * math.pi * i / vertices) * radius_m / (111320 * math.cos(math.radians(lat))))
           for i in range(vertices)]
    p.vertices = pts + [pts[0]]
    return p


def child(cache, repeats):
    """Times every audited call with the _nubrix this process imports; prints seconds per call as JSON.
    Reads New York from the arrays the parent saved (an older build need not read this build's
    files, nor import this tree's package), and builds the hierarchy once per build, cached."""
    nb.set_max_threads(1)
    arrays = np.load(Path(cache) / "nubrix-bench-ny-arrays.npz")
    graph = nb.Graph.from_coo(int(arrays["n"]), arrays["s"], arrays["t"], arrays["w"], arrays["coords"])
    tag = hashlib.sha1(str(Path(nb.__file__).resolve()).encode()).hexdigest()[:12]
    ch_path = Path(cache) / f"nubrix-bench-call-cost-{tag}.nbch"
    if ch_path.exists():
        ch = nb.CH.load(str(ch_path))
    else:
        ch = nb.build_ch(graph)
        ch.save(str(ch_path))
    index = nb.ShortcutIndex(ch)
    rng = np.random.default_rng(5)
    s, t, _ = graph.to_coo()
    one = []
    while len(one) < 30:
        e = int(rng.integers(len(s)))
        if s[e] != t[e]:
            one.append((int(s[e]), int(t[e])))
    near = []  # a few hops apart
    for a, b in one:
        u = b
        for _ in range(5):
            lo, hi = np.searchsorted(s, u), np.searchsorted(s, u, side="right")
            if hi > lo:
                u = int(t[int(rng.integers(lo, hi))])
        near.append((a, u))
    far = [tuple(int(x) for x in rng.integers(0, graph.node_count, 2)) for _ in range(6)]
    landmarks = nb.precompute_landmarks(graph, 4, 1)
    kept = nb.BlockedCHQuery(ch, index, graph)
    query = nb.CHQuery(ch)
    lat, lon = graph.node_coordinates()[one[0][0]]
    location = nb.LocationFragilityConfig()
    location.center, location.radius_meters, location.monte_carlo_runs = nb.Coord(lat, lon), 1000.0, 4
    progressive = nb.ProgressiveFragilityConfig()
    progressive.base_config.boundary = disc(lat, lon, 800)
    progressive.selection_strategy = nb.SelectionStrategy.MONTE_CARLO
    progressive.monte_carlo_runs, progressive.k_max = 4, 5
    county = nb.CountyFragilityConfig()
    county.boundary, county.od_sample_count = disc(lat, lon, 800), 20
    scenario = nb.ScenarioConfig()
    scenario.baseline, scenario.blocked_edges = county, [one[0]]
    probabilities = np.zeros(len(s))
    probabilities[::5000] = 0.3
    stochastic = nb.StochasticFragilityConfig()
    stochastic.monte_carlo_runs, stochastic.od_sample_count = 4, 5
    sampling = nb.SamplingConfig()
    sampling.total_samples = 10
    cases = [
        ("route_fragility, one-edge trip", one, lambda p: nb.route_fragility(ch, index, graph, *p)),
        ("route_fragility, random trip", far, lambda p: nb.route_fragility(ch, index, graph, *p)),
        ("batch_fragility of one pair", one, lambda p: nb.batch_fragility(ch, index, graph, [p])),
        ("filtered_route_fragility, one-edge trip", one,
         lambda p: nb.filtered_route_fragility(ch, index, graph, landmarks, *p)),
        ("find_alternative_routes, nearby", near[:10], lambda p: nb.find_alternative_routes(ch, *p)),
        ("BlockedCHQuery made per call + 1 search", one[:10],
         lambda p: nb.BlockedCHQuery(ch, index, graph).distance_blocking(p[0], p[1], [p])),
        ("BlockedCHQuery kept, 1 search", one, lambda p: kept.distance_blocking(p[0], p[1], [p])),
        ("dijkstra_pair, nearby", near, lambda p: nb.dijkstra_pair(graph, *p)),
        ("distance_matrix 1 x 1", near, lambda p: query.distance_matrix([p[0]], [p[1]])),
        ("distance_matrix 20 x 20", [None],
         lambda _: query.distance_matrix([p[0] for p in near[:20]], [p[1] for p in near[:20]])),
        ("hershberger_suri, nearby", near[:3], lambda p: nb.hershberger_suri(graph, *p)),
        ("extract_subgraph, 1 km disc", [None], lambda _: nb.extract_subgraph(graph, disc(lat, lon, 1000))),
        ("edges_in_polygon, 1 km disc", [None], lambda _: nb.edges_in_polygon(graph, disc(lat, lon, 1000))),
        ("location_fragility, 1 km, 4 runs", [None], lambda _: nb.location_fragility(graph, ch, location)),
        ("progressive_fragility, 800 m, 4 runs", [None],
         lambda _: nb.progressive_fragility(graph, ch, index, progressive)),
        ("county_fragility_index, 800 m", [None], lambda _: nb.county_fragility_index(graph, ch, index, county)),
        ("scenario_fragility, 800 m", [None], lambda _: nb.scenario_fragility(graph, ch, index, scenario)),
        ("stochastic_fragility, 5 probes, 4 runs", [None],
         lambda _: nb.stochastic_fragility(graph, ch, index, probabilities, stochastic)),
        ("stratified_sample, 10 pairs", [None], lambda _: nb.stratified_sample(graph, ch, sampling)),
    ]
    out = {}
    for name, items, call in cases:
        for p in items:  # first calls: what a graph keeps is built once, outside the timing
            call(p)
        seconds, _ = cpu_best(repeats, lambda: [call(p) for p in items])
        out[name] = seconds / len(items)
    print(json.dumps(out))


def run_child(build, cache, repeats):
    env = dict(os.environ, PYTHONPATH=str(build), OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, __file__, "--child", cache, "--repeats", str(repeats)],
                          env=env, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"child with {build} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def baseline_part(graph, args):
    s, t, w = graph.to_coo()
    np.savez(Path(args.cache) / "nubrix-bench-ny-arrays.npz", n=graph.node_count, s=s, t=t, w=w,
             coords=graph.node_coordinates())
    ours = Path(nb.__file__).resolve().parent
    baseline = Path(args.baseline).resolve()
    print(f"# per call, one thread, CPU time: ours {ours}, baseline {baseline}; "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)
    best = {"ours": {}, "baseline": {}}
    for _ in range(args.rounds):
        for name, build in (("ours", ours), ("baseline", baseline)):
            for case, seconds in run_child(build, args.cache, args.repeats).items():
                best[name][case] = min(best[name].get(case, math.inf), seconds)
    for case, b in best["baseline"].items():
        a = best["ours"][case]
        print(f"{case}  new-york  ours {a * 1e6:.1f} us  baseline {b * 1e6:.1f} us  ratio {a / b:.3f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pairs", type=int, default=200, help="one-edge routes")
    parser.add_argument("--routes", type=int, default=20, help="random routes")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=2, help="children per build with --baseline")
    parser.add_argument("--load", type=int, default=2 * (os.cpu_count() or 1),
                        help="busy processes for the loaded small-graph run (0: skip it)")
    parser.add_argument("--baseline", help="folder holding another build of _nubrix, for part 3")
    parser.add_argument("--cache", default=tempfile.gettempdir())
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args.child, args.repeats)
    from common import NY_ARCS, new_york
    before = nb.max_threads()
    try:
        graph = None
        if NY_ARCS.exists():
            print(f"# load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cpus", flush=True)
            graph = new_york()
            ch, _ = hierarchy_of(graph, args.cache)
            new_york_part(graph, ch, nb.ShortcutIndex(ch), args, np.random.default_rng(7))
        else:
            print(f"New York's DIMACS files are absent ({NY_ARCS}): parts 1 and 3 skipped")
        small_part(args, "as the machine is")
        if args.load > 0:
            load = start_load(args.load)
            try:
                time.sleep(1.0)
                # Busy processes share the cores with this one: its times vary more, so more
                # rounds and repeats.
                small_part(args, f"with {args.load} busy processes", rounds=3, repeats=3 * args.repeats)
            finally:
                stop_load(load)
        if args.baseline and graph is not None:
            baseline_part(graph, args)
    finally:
        nb.set_max_threads(before)


if __name__ == "__main__":
    main()
