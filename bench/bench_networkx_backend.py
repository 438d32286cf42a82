"""networkx with and without the Nubrix backend, on the same networkx graphs, in one run.

    python bench/bench_networkx_backend.py [--runs N] [--sources K]

Needs the package installed (networkx finds the backend by its entry points). Each line
times the same networkx call run by networkx itself and with ``backend="nubrix"``, checks
that both answered the same (values, types and order; betweenness to rounding), and
prints the ratio ours / networkx and how many times faster the backend is, against the
goal:

- new-york (the DIMACS road graph of the sample data, a DiGraph with integer travel times):
  single-source lengths with the converted graph cached (goal 10x) and with the
  conversion included (networkx's cache cleared before each run; goal 1.5x); node and
  edge betweenness from a sample of K sources (goal 40x); all-pairs lengths from the
  first sources the generator yields (goal 3x); dijkstra_predecessor_and_distance (every
  tied predecessor) and voronoi_cells from 50 centers, cached (goal 5x; these alone with
  ``--part predecessors``); ego_graph by distance around one node, balls of 1,000 and
  20,000 nodes, the copy included (goal 2x; alone with ``--part ego``);
- monaco (osmnx's MultiDiGraph of the car roads of the bundled extract, travel_time):
  the same four, betweenness over every node, all-pairs lengths over all pairs, and
  osmnx's ox.routing.shortest_path between random pairs with
  ``nx.config.backend_priority = ["nubrix"]`` (the same routes, faster), called once per
  pair (osmnx's own check of every edge's weight, in Python, takes most of such a call)
  and once for all pairs.

- spanning trees (``--part spanning``): minimum_spanning_tree and the edges of
  minimum_spanning_edges (Kruskal's and Prim's) on New York as an undirected graph,
  converted graph cached (the same edges in the same order, the graph's own data dicts);
- what switching the backend on costs what it does not run (``--part overhead``): the
  time of can_run and should_run per decision (against binding the call's signature, as
  they once did), and 2,000 calls of shortest_path_length and of
  single_source_shortest_path_length on path_graph(20), and local_efficiency on the New
  England power grid, with ``backend_priority = ["nubrix"]`` against networkx alone, the
  two alternating (goal: within 1.1x), and where one declined call's time goes;
- what seeing edits costs (``--part edits``): on a 50,000-node part of New York, the check
  of the kept weights that every weighted call makes (reading every edge's weight again
  and comparing), against a warm single-source call and a warm route, and those warm
  calls against networkx (goal >= 5x), and a route right after an edit made in place.

- shortest_simple_paths (osmnx's k_shortest_paths; ``--part simple-paths``): the first 10
  paths between far-apart pairs (a random source, the target at the 90th percentile of its
  travel times; fixed seed) on a 25,000-node part of New York, weighted and by hops, the
  conversion cached (goal 10x).

The machine's load is printed first: the backend runs its searches on every core.
"""
from __future__ import annotations

import argparse
import itertools
import json
import os
import random
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from common import best_of, monaco_osmnx_graph, new_york_networkx

import networkx as nx



def same(a, b, exact=True):
    if exact:
        return a == b and list(a) == list(b) and [type(x) for x in a.values()] == [type(x) for x in b.values()]
    return list(a) == list(b) and np.allclose(list(a.values()), list(b.values()), rtol=1e-9, atol=1e-15)


def line(case, graph, ours, theirs, goal, agreed):
    ratio = ours / theirs
    verdict = "meets" if theirs / ours >= goal else "MISSES"
    print(f"{case:34} {graph:9} ours {ours * 1e3:9.1f} ms  networkx {theirs * 1e3:10.1f} ms  ratio {ratio:.3f}"
          f"  ({theirs / ours:6.1f}x faster; goal {goal:g}x: {verdict})  same answer: {agreed}", flush=True)


def single_source(G, name, source, weight, runs):
    call = lambda **kw: nx.single_source_dijkstra_path_length(G, source, weight=weight, **kw)  # noqa: E731
    t_nx, expected = best_of(runs, call)
    G.__networkx_cache__.clear()
    call(backend="nubrix")  # converts and caches
    t_cached, cached = best_of(runs, lambda: call(backend="nubrix"))
    line("single-source lengths, cached", name, t_cached, t_nx, 10, same(cached, expected))

    def fresh():
        G.__networkx_cache__.clear()
        return call(backend="nubrix")

    t_fresh, converted = best_of(runs, fresh)
    line("single-source lengths, converting", name, t_fresh, t_nx, 1.5, same(converted, expected))


def predecessors_and_cells(G, name, source, centers, weight, runs):
    """dijkstra_predecessor_and_distance and voronoi_cells on the cached conversion."""
    call = lambda **kw: nx.dijkstra_predecessor_and_distance(G, source, weight=weight, **kw)  # noqa: E731
    t_nx, (pred, dist) = best_of(runs, call)
    call(backend="nubrix")
    t_ours, (our_pred, our_dist) = best_of(runs, lambda: call(backend="nubrix"))
    agreed = our_pred == pred and list(our_pred) == list(pred) and same(our_dist, dist)
    line("predecessors and distances", name, t_ours, t_nx, 5, agreed)

    call = lambda **kw: nx.voronoi_cells(G, centers, weight=weight, **kw)  # noqa: E731
    t_nx, cells = best_of(runs, call)
    call(backend="nubrix")
    t_ours, ours = best_of(runs, lambda: call(backend="nubrix"))
    agreed = list(ours) == list(cells) and all(list(ours[k]) == list(cells[k]) for k in cells)
    line(f"voronoi cells, {len(centers)} centers", name, t_ours, t_nx, 5, agreed)


def spanning(G, name, runs):
    """minimum_spanning_tree and minimum_spanning_edges on the cached conversion."""
    def same_tree(T, U):
        return type(T) is type(U) and list(T.nodes(data=True)) == list(U.nodes(data=True)) \
            and [list(T._adj[n].items()) for n in T] == [list(U._adj[n].items()) for n in U]

    for algorithm in ("kruskal", "prim"):
        call = lambda **kw: nx.minimum_spanning_tree(G, algorithm=algorithm, **kw)  # noqa: E731
        t_nx, expected = best_of(runs, call)
        call(backend="nubrix")
        t_ours, ours = best_of(runs, lambda: call(backend="nubrix"))
        line(f"minimum_spanning_tree, {algorithm}", name, t_ours, t_nx, 1, same_tree(ours, expected))

        call = lambda **kw: list(nx.minimum_spanning_edges(G, algorithm=algorithm, **kw))  # noqa: E731
        t_nx, expected = best_of(runs, call)
        t_ours, ours = best_of(runs, lambda: call(backend="nubrix"))
        agreed = len(ours) == len(expected) and all(
            a[:2] == b[:2] and a[2] is b[2] for a, b in zip(ours, expected))
        line(f"minimum_spanning_edges, {algorithm}", name, t_ours, t_nx, 1, agreed)


def ego_graphs(G, name, source, weight, sizes, runs):
    """ego_graph by distance around `source`, the radius taken so the ball holds each of
    `sizes` nodes (the copy of the ball, in Python as networkx's, is part of both times)."""
    order = list(nx.single_source_dijkstra_path_length(G, source, weight=weight).values())
    for size in sizes:
        radius = order[min(size, len(order)) - 1]
        call = lambda **kw: nx.ego_graph(G, source, radius=radius, distance=weight, **kw)  # noqa: E731
        t_nx, expected = best_of(runs, call)
        call(backend="nubrix")
        t_ours, ours = best_of(runs, lambda: call(backend="nubrix"))
        agreed = (type(ours) is type(expected) and list(ours.nodes(data=True)) == list(expected.nodes(data=True))
                  and list(ours.edges(data=True)) == list(expected.edges(data=True)))
        line(f"ego_graph by distance, {len(expected)} nodes", name, t_ours, t_nx, 2, agreed)


def betweenness(G, name, weight, k, runs):
    for function in (nx.betweenness_centrality, nx.edge_betweenness_centrality):
        call = lambda **kw: function(G, k=k, weight=weight, seed=3, **kw)  # noqa: E731
        t_nx, expected = best_of(1, call)
        call(backend="nubrix")
        t_ours, ours = best_of(runs, lambda: call(backend="nubrix"))
        case = function.__name__.replace("_centrality", "") + (f", {k} sources" if k else ", all sources")
        line(case, name, t_ours, t_nx, 40, same(ours, expected, exact=False))


def all_pairs(G, name, weight, sources, runs):
    def call(**kw):
        return list(itertools.islice(nx.all_pairs_dijkstra_path_length(G, weight=weight, **kw), sources))

    t_nx, expected = best_of(1, call)
    call(backend="nubrix")
    t_ours, ours = best_of(runs, lambda: call(backend="nubrix"))
    agreed = [s for s, _ in ours] == [s for s, _ in expected] and all(same(a, b) for (_, a), (_, b) in
                                                                       zip(ours, expected))
    line(f"all-pairs lengths, {len(expected)} sources", name, t_ours, t_nx, 3, agreed)


def osmnx_routes(G, pairs, runs):
    """osmnx's shortest_path, one call per pair and one call for all pairs. osmnx checks the
    weight of every edge in Python at each call (about 25 ms on Monaco), which bounds what a
    backend can save per single-pair call; the list form checks once and routes them all."""
    import osmnx as ox

    origins, destinations = [a for a, _ in pairs], [b for _, b in pairs]
    forms = {
        f"osmnx routes, {len(pairs[:50])} calls": lambda: [ox.routing.shortest_path(G, a, b, weight="travel_time")
                                                           for a, b in pairs[:50]],
        f"osmnx routes, one call of {len(pairs)}": lambda: ox.routing.shortest_path(G, origins, destinations,
                                                                                   weight="travel_time"),
    }
    for case, routes in forms.items():
        t_nx, expected = best_of(runs, routes)
        G.__networkx_cache__.clear()
        nx.config.backend_priority = ["nubrix"]
        try:
            routes()  # the first route converts the graph; networkx caches it
            t_ours, ours = best_of(runs, routes)
        finally:
            nx.config.backend_priority = []
        used = "nubrix" in G.__networkx_cache__
        line(case, "monaco", t_ours, t_nx, 1, ours == expected and used)


def alternating(runs, *calls):
    """Best times of callables run in turns (a shared machine's load falls on all), and
    their last results."""
    best = [float("inf")] * len(calls)
    outs = [None] * len(calls)
    for _ in range(max(1, runs)):
        for i, fn in enumerate(calls):
            start = time.perf_counter()
            outs[i] = fn()
            best[i] = min(best[i], time.perf_counter() - start)
    return (*best, *outs)


def power_grid():
    """The New England power grid's buses joined by its lines and transformers (nx.Graph)."""
    path = Path(__file__).resolve().parents[1] / ".." / "shared" / "data" / "power" / "msr_new_england.pyg.json"
    if not path.exists():
        return None
    edges = json.loads(path.read_text())["grid"]["edges"]
    G = nx.Graph()
    for kind in ("ac_line", "transformer"):
        G.add_edges_from(zip(edges[kind]["senders"], edges[kind]["receivers"]))
    return G


def overhead(runs):
    import inspect

    from nubrix.nx_backend import backend_interface as B

    P = nx.path_graph(20)
    calls = 100_000
    decisions = {
        "can_run": lambda: B.can_run("shortest_path_length", (P, 0, 19), {}),
        "should_run": lambda: B.should_run("shortest_path_length", (P, 0, 19), {}),
    }
    signature = inspect.signature(nx.shortest_path_length.orig_func)
    bind = lambda: signature.bind(P, 0, 19).arguments  # noqa: E731 (what each decision once did)
    for name, decide in decisions.items():
        t_ours, t_bind, _, _ = alternating(runs, lambda: [decide() for _ in range(calls)],
                                           lambda: [bind() for _ in range(calls)])
        print(f"{name:34} {t_ours / calls * 1e6:6.2f} us per call  binding the signature {t_bind / calls * 1e6:6.2f} us"
              f"  ratio {t_ours / t_bind:.3f}", flush=True)

    def with_priority(fn):
        def run():
            nx.config.backend_priority = ["nubrix"]
            try:
                return fn()
            finally:
                nx.config.backend_priority = []
        return run

    cases = [("2,000 shortest_path_length", "path_graph(20)",
              lambda: [nx.shortest_path_length(P, 0, 19) for _ in range(2000)]),
             ("2,000 single_source_sp_length", "path_graph(20)",
              lambda: [nx.single_source_shortest_path_length(P, 0) for _ in range(2000)])]
    grid = power_grid()
    if grid is None:
        print("power grid: ../shared/data/power/msr_new_england.pyg.json not found: skipped")
    else:
        cases.append(("local_efficiency", f"power grid of {len(grid)} buses", lambda: nx.local_efficiency(grid)))

    def with_free_decisions(fn):
        """networkx's own dispatch through the backend list: the backend's decisions made
        free (constants: yes it can, no it should not), the floor of what priority costs."""
        run = with_priority(fn)

        def free():
            kind = type(B)
            saved = kind.__dict__["can_run"], kind.__dict__["should_run"]
            kind.can_run = staticmethod(lambda name, args, kwargs: True)
            kind.should_run = staticmethod(lambda name, args, kwargs: "free")
            try:
                return run()
            finally:
                kind.can_run, kind.should_run = saved
        return free

    # Where a declined call's time goes, per call of single_source_shortest_path_length
    # (one dispatch): networkx's own function, networkx's dispatch without a backend list,
    # its dispatch through the list (the backend's decisions made free), the decisions.
    Q = nx.path_graph(20)
    per = 2000
    steps = [lambda: [nx.single_source_shortest_path_length.orig_func(Q, 0) for _ in range(per)],
             lambda: [nx.single_source_shortest_path_length(Q, 0) for _ in range(per)],
             with_free_decisions(lambda: [nx.single_source_shortest_path_length(Q, 0) for _ in range(per)]),
             with_priority(lambda: [nx.single_source_shortest_path_length(Q, 0) for _ in range(per)]),
             lambda: [(B.can_run("single_source_shortest_path_length", (Q, 0), {}),
                       B.should_run("single_source_shortest_path_length", (Q, 0), {})) for _ in range(per)]]
    t_orig, t_alone, t_free, t_on, t_decide = (t / per * 1e6 for t in alternating(max(runs, 5), *steps)[:5])
    print(f"one declined call, us: networkx's function {t_orig:.2f}, its dispatch without a backend list "
          f"{t_alone - t_orig:+.2f}, through the list {t_free - t_alone:+.2f} (networkx's wrappers and "
          f"bookkeeping), the backend's decisions {t_on - t_free:+.2f} (called alone: {t_decide:.2f})", flush=True)

    for case, graph, fn in cases:
        t_ours, t_nx, t_free, ours, theirs, _ = alternating(max(runs, 5), with_priority(fn), fn,
                                                            with_free_decisions(fn))
        verdict = "meets" if t_ours <= 1.1 * t_nx else "MISSES"
        print(f"{case:34} {graph:24} priority on {t_ours * 1e3:8.1f} ms  networkx alone {t_nx * 1e3:8.1f} ms  "
              f"ratio {t_ours / t_nx:.3f} (goal <= 1.1: {verdict}; networkx's dispatch alone with priority "
              f"{t_free / t_nx:.3f})  same answer: {ours == theirs}", flush=True)


def new_york_part(size, case):
    """A `size`-node part of New York and its nodes nearest node 0 by hops first, one piece
    (None, said, without the sample data)."""
    G = new_york_networkx()
    if G is None:
        print(f"{case}: DIMACS files not found under ../shared/data/dimacs: skipped")
        return None, []
    part = list(itertools.islice(nx.bfs_tree(G.to_undirected(as_view=True), 0), size))
    G = G.subgraph(part).copy()
    print(f"new-york part  {len(G)} nodes  {G.number_of_edges()} edges (DiGraph, integer travel times)")
    return G, part


def edits(runs):
    G, part = new_york_part(50_000, "edits")
    if G is None:
        return
    far = part[-1]
    lengths = lambda **kw: nx.single_source_dijkstra_path_length(G, 0, weight="weight", **kw)  # noqa: E731
    route = lambda **kw: nx.dijkstra_path_length(G, 0, far, weight="weight", **kw)  # noqa: E731
    lengths(backend="nubrix")  # converts; the topology is kept with G
    from nubrix.nx_backend.graph import cached_topology

    forward = cached_topology(G).forward
    check = lambda: [forward.column("weight") for _ in range(10)]  # noqa: E731
    t_check, _ = best_of(runs, check)
    t_check /= 10
    for case, call, goal in (("single-source lengths, warm", lengths, 5), ("one route, warm", route, 5)):
        t_ours, t_nx, ours, theirs = alternating(runs, lambda: call(backend="nubrix"), call)
        line(case, "ny-50k", t_ours, t_nx, goal, ours == theirs)
        print(f"{'  of it the weight check':34} {'':9} {t_check * 1e3:9.2f} ms  ({t_check / t_ours:.0%} of the call)")
    u, v = next(iter(G.edges(far)), None) or next(iter(G.in_edges(far)))
    data = G[u][v]

    def edited():
        data["weight"] = data["weight"] * 1000 if data["weight"] < 10 ** 9 else 1  # in place, as a closure is made
        return route(backend="nubrix")

    t_edit, _, after, theirs = alternating(runs, edited, lambda: route())
    line("one route right after an edit", "ny-50k", t_edit, t_nx, 1, after == theirs)


def simple_paths(runs, pairs=2, k=10):
    G, _ = new_york_part(25_000, "simple paths")
    if G is None:
        return
    r = random.Random(3)
    nodes = list(G)
    for _ in range(pairs):
        source = r.choice(nodes)
        times = nx.single_source_dijkstra_path_length(G, source)
        target = sorted(times, key=times.get)[int(0.9 * len(times))]
        for weight in ("weight", None):
            def call(**kw):
                return list(itertools.islice(nx.shortest_simple_paths(G, source, target, weight=weight, **kw), k))

            t_nx, expected = best_of(1, call)  # networkx: about a minute weighted
            call(backend="nubrix")
            t_ours, ours = best_of(runs, lambda: call(backend="nubrix"))
            hops = len(expected[0]) - 1
            line(f"{k} simple paths, {'weighted' if weight else 'hops'}, {hops} edges", "ny-25k", t_ours, t_nx, 10,
                 ours == expected)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3, help="best of this many runs of the backend (default 3)")
    parser.add_argument("--sources", type=int, default=16, help="betweenness sample on New York (default 16)")
    parser.add_argument("--part", choices=["all", "speed", "overhead", "edits", "predecessors", "spanning", "ego", "simple-paths"], default="all",
                        help="what to run (default all)")
    args = parser.parse_args()
    if "nubrix" not in nx.utils.backends.backends:
        sys.exit("the nubrix backend is not installed (pip install . in the checkout)")
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cpus")
    if args.part in ("all", "overhead"):
        overhead(args.runs)
    if args.part in ("all", "edits"):
        edits(args.runs)
    if args.part in ("all", "simple-paths"):
        simple_paths(args.runs)
    if args.part == "spanning":
        G = new_york_networkx()
        if G is None:
            print("new-york: DIMACS files not found under ../shared/data/dimacs: skipped")
            return
        U = nx.Graph(G)
        print(f"new-york  {len(U)} nodes  {U.number_of_edges()} edges (undirected Graph, integer travel times)")
        spanning(U, "new-york", args.runs)
        return
    if args.part == "ego":
        G = new_york_networkx()
        if G is not None:
            ego_graphs(G, "new-york", 0, "weight", (1000, 20000), args.runs)
        return
    if args.part not in ("all", "speed", "predecessors"):
        return
    only_predecessors = args.part == "predecessors"

    with tempfile.TemporaryDirectory() as folder:
        monaco = monaco_osmnx_graph(Path(folder))
    if monaco is None:
        print("monaco: the extract or osmnx is missing: skipped")
    else:
        print(f"monaco    {len(monaco)} nodes  {monaco.number_of_edges()} edges (osmnx MultiDiGraph)")
        r = random.Random(1)
        nodes = list(monaco)
        single_source(monaco, "monaco", nodes[0], "travel_time", args.runs)
        predecessors_and_cells(monaco, "monaco", nodes[0], random.Random(2).sample(nodes, 50), "travel_time",
                               args.runs)
        if not only_predecessors:
            betweenness(monaco, "monaco", "travel_time", None, args.runs)
            all_pairs(monaco, "monaco", "travel_time", len(monaco), args.runs)
            osmnx_routes(monaco, [(r.choice(nodes), r.choice(nodes)) for _ in range(200)], args.runs)

    G = new_york_networkx()
    if G is None:
        print("new-york: DIMACS files not found under ../shared/data/dimacs: skipped")
        return
    print(f"new-york  {len(G)} nodes  {G.number_of_edges()} edges (DiGraph, integer travel times)")
    if not only_predecessors:
        single_source(G, "new-york", 0, "weight", args.runs)
    predecessors_and_cells(G, "new-york", 0, random.Random(2).sample(range(len(G)), 50), "weight", args.runs)
    if only_predecessors:
        return
    ego_graphs(G, "new-york", 0, "weight", (1000, 20000), args.runs)
    betweenness(G, "new-york", "weight", args.sources, args.runs)  # networkx runs once: it takes about a minute
    all_pairs(G, "new-york", "weight", 16, args.runs)
    spanning(nx.Graph(G), "new-york", args.runs)


if __name__ == "__main__":
    main()
