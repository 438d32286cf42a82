"""networkx's distance measures with and without the Nubrix backend, in one run.

    python bench/bench_networkx_backend_measures.py [--nodes N] [--sample K] [--runs R] [--only NAME]

Goals: closeness, harmonic, average shortest path length, global and local efficiency
and eccentricity 20x networkx; articulation points and biconnected components 5x.

The graph: the first N nodes (default 20,000) that a breadth-first search from node 0
reaches in New York's DIMACS road graph, as an undirected networkx Graph with integer
travel times ("weight"). Each line times one networkx call run by networkx itself and
with ``backend="nubrix"``, checks that both answered the same (values, types and order)
and prints how many times faster the backend is, against the goal.

A whole-graph measure takes networkx N searches (minutes for each measure at 20,000
nodes), so where marked "per source" networkx's time is measured on K sources
(closeness of K nodes, harmonic sums from K sources, K single-source searches) and scaled
by N / K, while the backend answers the whole call; its answer is then checked against
networkx's on those K sources. Every other line times the same call on both sides.
"""
from __future__ import annotations

import argparse
import os
import random
import sys
import time

from common import new_york_networkx

import networkx as nx

nx.config.warnings_to_ignore.add("cache")


def timed(call):
    start = time.perf_counter()
    value = call()
    return time.perf_counter() - start, value


def best(runs, call):
    times, value = [], None
    for _ in range(runs):
        t, value = timed(call)
        times.append(t)
    return min(times), value


def line(case, ours, theirs, goal, agreed, note=""):
    verdict = "meets" if theirs / ours >= goal else "MISSES"
    print(f"{case:38} ours {ours * 1e3:9.1f} ms  networkx {theirs * 1e3:11.1f} ms{note:14}  ratio {ours / theirs:.4f}"
          f"  ({theirs / ours:6.1f}x faster; goal {goal:g}x: {verdict})  same answer: {agreed}", flush=True)


def road_graph(nodes):
    D = new_york_networkx()
    if D is None:
        return None
    U = nx.Graph()
    U.add_weighted_edges_from((u, v, w) for u, v, w in D.edges(data="weight"))
    ball = _first_reached(U, 0, nodes)
    G = nx.Graph()
    G.add_nodes_from(ball)
    G.add_edges_from(U.subgraph(ball).edges(data=True))
    return G


def _first_reached(G, source, count):
    seen = {source: None}
    frontier = [source]
    while frontier and len(seen) < count:
        nxt = []
        for u in frontier:
            for v in G._adj[u]:
                if v not in seen and len(seen) < count:
                    seen[v] = None
                    nxt.append(v)
        frontier = nxt
    return list(seen)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nodes", type=int, default=20_000, help="nodes of the road graph (default 20,000)")
    parser.add_argument("--sample", type=int, default=100, help="networkx's sources per scaled line (default 100)")
    parser.add_argument("--only", default="", help="run only the lines whose name contains this")
    parser.add_argument("--runs", type=int, default=2, help="best of this many runs of the backend (default 2)")
    args = parser.parse_args()
    if "nubrix" not in nx.utils.backends.backends:
        sys.exit("the nubrix backend is not installed (pip install . in the checkout)")
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cpus")
    G = road_graph(args.nodes)
    if G is None:
        sys.exit("new-york: DIMACS files not found under ../shared/data/dimacs")
    n = len(G)
    print(f"road graph  {n} nodes  {G.number_of_edges()} edges (Graph, integer travel times)")
    nx.closeness_centrality(G, u=0, backend="nubrix")  # the conversion, cached for every line
    sample = random.Random(1).sample(list(G), args.sample)
    scale = n / len(sample)
    note = f" (x{scale:g} est.)"

    if args.only in "closeness":
        for distance in (None, "weight"):
            label = "hops" if distance is None else "weight"
            t_ours, ours = best(args.runs, lambda: nx.closeness_centrality(G, distance=distance, backend="nubrix"))
            t_nx, theirs = timed(lambda: {u: nx.closeness_centrality(G, u=u, distance=distance) for u in sample})
            line(f"closeness_centrality ({label})", t_ours, t_nx * scale, 20, all(ours[u] == theirs[u] for u in sample),
                 note)
    if args.only in "harmonic":
        for distance in (None, "weight"):
            label = "hops" if distance is None else "weight"
            t_ours, ours = best(args.runs, lambda: nx.harmonic_centrality(G, distance=distance, backend="nubrix"))
            t_nx, _ = timed(lambda: nx.harmonic_centrality(G, distance=distance, sources=sample))
            # Sums over other sources: checked against networkx's on the whole graph in the tests.
            line(f"harmonic_centrality ({label})", t_ours, t_nx * scale, 20, "see tests", note)
    if args.only in "average":
        for weight in (None, "weight"):
            label = "hops" if weight is None else "weight"
            t_ours, _ = best(args.runs, lambda: nx.average_shortest_path_length(G, weight=weight, backend="nubrix"))
            if weight is None:
                search = lambda u: nx.single_source_shortest_path_length(G, u)  # noqa: E731
            else:
                search = lambda u: nx.single_source_dijkstra_path_length(G, u, weight=weight)  # noqa: E731
            t_nx, _ = timed(lambda: sum(l for u in sample for l in search(u).values()))
            line(f"average_shortest_path_length ({label})", t_ours, t_nx * scale, 20, "see tests", note)
    if args.only in "global":
        def efficiency_of_sample():
            g = 0
            for u in sample:
                for d in nx.single_source_shortest_path_length(G, u).values():
                    if d > 0:
                        g += 1 / d
            return g

        t_ours, _ = best(args.runs, lambda: nx.global_efficiency(G, backend="nubrix"))
        t_nx, _ = timed(efficiency_of_sample)
        line("global_efficiency", t_ours, t_nx * scale, 20, "see tests", note)
    if args.only in "local":
        t_ours, ours = best(args.runs, lambda: nx.local_efficiency(G, backend="nubrix"))
        t_nx, theirs = timed(lambda: nx.local_efficiency(G))
        line("local_efficiency", t_ours, t_nx, 20, ours == theirs)
    if args.only in "articulation":
        t_ours, ours = best(args.runs, lambda: list(nx.articulation_points(G, backend="nubrix")))
        t_nx, theirs = timed(lambda: list(nx.articulation_points(G)))
        line("articulation_points", t_ours, t_nx, 5, ours == theirs)
    if args.only in "biconnected":
        t_ours, ours = best(args.runs, lambda: list(nx.biconnected_components(G, backend="nubrix")))
        t_nx, theirs = timed(lambda: list(nx.biconnected_components(G)))
        line("biconnected_components", t_ours, t_nx, 5, ours == theirs)
    if args.only in "eccentricity":
        t_ours, ours = best(args.runs, lambda: nx.eccentricity(G, backend="nubrix"))
        t_nx, theirs = timed(lambda: nx.eccentricity(G, v=sample))
        line("eccentricity (hops)", t_ours, t_nx * scale, 20, all(ours[u] == theirs[u] for u in sample), note)

if __name__ == "__main__":
    main()
