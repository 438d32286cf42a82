"""Stochastic fragility on the New York DIMACS road graph, and a Motter-Lai cascade.

Cases, one line each:

- stochastic_fragility runs per second at 1, 2, 4 and 8 threads, for two sets of
  failure probabilities: hazard zones (a few flood-like discs, each edge inside
  failing with the zone's probability, made by hazard_edge_probabilities) and
  scattered failures (one small probability on every edge). The results must be
  identical for every thread count.
- the time of one run against what a user would otherwise write: the same failed
  edges (replayed in Python from the same draws with the reference MT19937-64)
  blocked in a scipy matrix and every probe measured again with one scipy
  Dijkstra per probe origin. The run values must agree.
- one cascade_fragility on a 100,000-node road-like grid against a Python
  Motter-Lai on networkx (edge betweenness from the same 32 sampled sources as
  load, the same capacity rule), ours with deterministic loads on one thread and
  with parallel loads on 8 threads. The failed edges and the iteration count must
  agree with networkx.

Usage, from the project root with the built module on PYTHONPATH:

    PYTHONPATH=build/dev python bench/bench_scenarios.py [--quick] [--runs 64]
        [--scipy-runs 3] [--repeats 2] [--scattered 0.0005] [--cascade-side 317]
        [--cascade-sources 32] [--cascade-iterations 10]

The full run takes about 5 minutes, 4 of them networkx's cascade. --quick: 16
runs, one scipy run, one repeat, a 150 x 150 cascade grid with 8 sources (about
a minute).
"""
import argparse
import math
import os
import time
from pathlib import Path

import networkx as nx
import numpy as np
from scipy.sparse.csgraph import dijkstra

import _nubrix as nb
from common import (DATA, MASK64, Mt19937_64, best_of, bounded, new_york_parallel_hierarchy, scipy_matrix,
                    shuffled, uniform01)

THREADS = (1, 2, 4, 8)
RESULT_FIELDS = ("mean", "std_dev", "p50", "p90", "p99", "mean_disconnected_fraction", "exceedance", "run_values",
                 "run_disconnected", "edge_failure_frequency", "runs", "probe_pairs")


# --- failure probabilities ---------------------------------------------------------

def disc(lat, lon, radius_m, vertices=32):
    p = nb.Polygon()
    dlat = radius_m / 111320.0
    dlon = dlat / math.cos(math.radians(lat))
    p.vertices = [nb.Coord(lat + dlat * math.sin(a), lon + dlon * math.cos(a))
                  for a in np.linspace(0, 2 * math.pi, vertices, endpoint=False)]
    return p


def hazard_probabilities(graph, rng, zones=8):
    """Flood-like discs of 1.5 to 3 km around random nodes, probability 0.1 to 0.5."""
    lat_lon = np.asarray(graph.node_coordinates())
    centres = rng.integers(0, graph.node_count, zones)
    out = []
    for c in centres:
        lat, lon = lat_lon[c]
        out.append((disc(lat, lon, rng.uniform(1500, 3000)), float(rng.uniform(0.1, 0.5))))
    t0 = time.perf_counter()
    probs = nb.hazard_edge_probabilities(graph, out)
    return probs, time.perf_counter() - t0


# --- the Python model of the draws ---------------------------------------------------

def model_probes(n, config):
    """OD_DISTANCE_INFLATION probes on a strongly connected graph: the kept
    (second draw, first draw) pairs with different ends."""
    rng = Mt19937_64(config.seed)
    probes = []
    while len(probes) < config.od_sample_count:
        first = bounded(rng, n)
        second = bounded(rng, n)
        if first != second:
            probes.append((second, first))
    return probes


def model_failed_pairs(sources, targets, candidates, probs, seed, r):
    rng = Mt19937_64((seed + r + 1) & MASK64)
    failed = set()
    for e in candidates:
        if probs[e] > uniform01(rng):
            failed.add((int(sources[e]), int(targets[e])))
    return failed


class ScipyPeer:
    """The probes measured again with scipy on the matrix without the failed pairs."""

    def __init__(self, graph, probes):
        self.matrix = scipy_matrix(graph)
        m = self.matrix
        rows = np.repeat(np.arange(m.shape[0]), np.diff(m.indptr))
        self.entry = {(int(u), int(v)): k for k, (u, v) in enumerate(zip(rows, m.indices))}
        self.probes = probes
        self.origins = sorted({s for s, _ in probes})
        intact = dijkstra(m, directed=True, indices=self.origins)
        row = {s: i for i, s in enumerate(self.origins)}
        self.baseline = [intact[row[s], t] for s, t in probes]

    def run(self, failed):
        blocked = self.matrix.copy()
        for pair in failed:
            k = self.entry.get(pair)
            if k is not None:
                blocked.data[k] = np.inf  # an infinite entry is never relaxed
        d = dijkstra(blocked, directed=True, indices=self.origins)
        row = {s: i for i, s in enumerate(self.origins)}
        ratios = [d[row[s], t] / b for (s, t), b in zip(self.probes, self.baseline) if np.isfinite(d[row[s], t])]
        return sum(ratios) / len(ratios) if ratios else 0.0, 1 - len(ratios) / len(self.probes)


# --- stochastic fragility -------------------------------------------------------------

def stochastic_case(name, graph, ch, si, probs, args):
    cfg = nb.StochasticFragilityConfig()
    cfg.monte_carlo_runs = args.runs
    probs_list = probs.tolist()
    positive = int((probs > 0).sum())
    before = nb.max_threads()
    reference, base, one_thread = None, None, None
    try:
        for threads in THREADS:
            nb.set_max_threads(threads)
            seconds, res = best_of(args.repeats, lambda: nb.stochastic_fragility(graph, ch, si, probs_list, cfg))
            summary = [getattr(res, f) for f in RESULT_FIELDS]
            if reference is None:
                reference, base, one_thread = summary, seconds, res
            assert summary == reference, "results differ between thread counts"
            per_run = seconds / cfg.monte_carlo_runs
            if threads == 8:
                eight = per_run
            print(f"stochastic_fragility  NY {name}  threads {threads}  {cfg.monte_carlo_runs} runs  "
                  f"{seconds * 1e3:8.0f} ms  {cfg.monte_carlo_runs / seconds:7.1f} runs/s  "
                  f"speed-up {base / seconds:5.2f}", flush=True)
    finally:
        nb.set_max_threads(before)
    res = one_thread
    failures = sum(res.edge_failure_frequency)
    print(f"#   {positive} edges can fail ({positive / graph.edge_count:.1%}), {failures:.0f} fail per run on "
          f"average; {res.probe_pairs} probes; mean stretch {res.mean:.4f}, "
          f"cut off {res.mean_disconnected_fraction:.2%}", flush=True)

    # The peer, on the first runs: the same failed edges from the same draws.
    sources, targets, _ = graph.to_coo()
    candidates = np.nonzero(np.minimum(probs, 1.0) > 0)[0].tolist()
    clamped = np.minimum(probs, 1.0).tolist()
    probes = model_probes(graph.node_count, cfg)
    peer = ScipyPeer(graph, probes)
    peer_seconds = 0.0
    for r in range(args.scipy_runs):
        failed = model_failed_pairs(sources, targets, candidates, clamped, cfg.seed, r)
        t0 = time.perf_counter()
        value, cut = peer.run(failed)
        peer_seconds += time.perf_counter() - t0
        assert math.isclose(value, res.run_values[r], rel_tol=1e-9), (r, value, res.run_values[r])
        assert math.isclose(cut, res.run_disconnected[r], abs_tol=1e-12), (r, cut, res.run_disconnected[r])
    peer_run = peer_seconds / args.scipy_runs
    ours_run = base / cfg.monte_carlo_runs
    print(f"stochastic run        NY {name}  ours {ours_run * 1e3:8.1f} ms (1 thread), {eight * 1e3:7.1f} ms "
          f"(8 threads)  scipy {peer_run * 1e3:8.1f} ms  ratio {peer_run / ours_run:6.1f} (1 thread), "
          f"{peer_run / eight:6.1f} (8 threads)  [scipy: {len(peer.origins)} Dijkstras per run, "
          f"timed on {args.scipy_runs} runs]", flush=True)


# --- cascades ------------------------------------------------------------------------

def road_grid(side, seed=3):
    """Two-way 4-neighbour grid of side x side nodes, whole travel times from 5 to 60
    (whole numbers keep equal-length paths exactly equal in both implementations)."""
    rng = np.random.default_rng(seed)
    ids = np.arange(side * side).reshape(side, side)
    pairs = np.concatenate([np.stack([ids[:, :-1].ravel(), ids[:, 1:].ravel()]),
                            np.stack([ids[:-1, :].ravel(), ids[1:, :].ravel()])], axis=1)
    w = rng.integers(5, 61, pairs.shape[1]).astype(np.float64)
    s = np.concatenate([pairs[0], pairs[1]]).astype(np.uint32)
    t = np.concatenate([pairs[1], pairs[0]]).astype(np.uint32)
    return nb.Graph.from_coo(side * side, s, t, np.concatenate([w, w]))


def nx_motter_lai(graph, config):
    """The cascade in Python on networkx: loads are the edge betweenness from the
    same sampled sources (scaled by n / k), capacity (1 + alpha) x initial load."""
    n = graph.node_count
    s, t, w = graph.to_coo()
    edges = list(zip(s.tolist(), t.tolist()))
    bc = config.betweenness_config
    sources = shuffled(n, Mt19937_64(bc.seed))[:bc.sample_sources]
    g = nx.DiGraph()
    g.add_nodes_from(range(n))
    g.add_weighted_edges_from(zip(s.tolist(), t.tolist(), w.tolist()))

    def loads():
        scores = nx.edge_betweenness_centrality_subset(g, sources, list(g), normalized=False, weight="weight")
        return [scores.get(e, 0.0) * n / len(sources) for e in edges]

    initial = loads()
    capacity = [(1 + config.alpha) * x if x > 0 else math.inf for x in initial]
    best = max(range(len(edges)), key=lambda e: (initial[e], -e))
    failed = {best}
    g.remove_edge(*edges[best])
    iterations = 0
    while iterations < config.max_iterations:
        current = loads()
        over = [e for e in range(len(edges)) if e not in failed and current[e] > capacity[e]]
        if not over:
            break
        failed.update(over)
        g.remove_edges_from(edges[e] for e in over)
        iterations += 1
    return sorted(edges[e] for e in failed), iterations


def cascade_case(args):
    graph = road_grid(args.cascade_side)
    config = nb.CascadeFragilityConfig()
    config.max_iterations = args.cascade_iterations
    config.betweenness_config.sample_sources = args.cascade_sources
    config.betweenness_config.deterministic = True
    name = f"grid-{args.cascade_side}x{args.cascade_side}"
    ours, res = best_of(args.repeats, lambda: nb.cascade_fragility(graph, config))
    config.betweenness_config.deterministic = False
    before = nb.max_threads()
    try:
        nb.set_max_threads(8)
        ours8, res8 = best_of(args.repeats, lambda: nb.cascade_fragility(graph, config))
    finally:
        nb.set_max_threads(before)
    config.betweenness_config.deterministic = True
    t0 = time.perf_counter()
    failed, iterations = nx_motter_lai(graph, config)
    peer = time.perf_counter() - t0
    assert (failed, iterations) == (sorted(res.failed_edges), res.iterations), (len(failed), iterations)
    print(f"cascade_fragility     {name}  {graph.node_count} nodes, {args.cascade_sources} sampled sources, "
          f"{res.iterations} iterations, {res.cascade_size} edges failed  ours {ours * 1e3:8.0f} ms (1 thread), "
          f"{ours8 * 1e3:7.0f} ms (8 threads)  networkx {peer * 1e3:9.0f} ms  ratio {peer / ours:6.1f} "
          f"(1 thread), {peer / ours8:6.1f} (8 threads)", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--runs", type=int, default=64)
    parser.add_argument("--scipy-runs", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--scattered", type=float, default=0.0005,
                        help="failure probability of every edge in the scattered case")
    parser.add_argument("--cascade-side", type=int, default=317, help="grid side of the cascade graph")
    parser.add_argument("--cascade-sources", type=int, default=32, help="sampled betweenness sources")
    parser.add_argument("--cascade-iterations", type=int, default=10)
    parser.add_argument("--data", type=Path, default=DATA)
    args = parser.parse_args()
    if args.quick:
        args.runs, args.scipy_runs, args.repeats = 16, 1, 1
        args.cascade_side, args.cascade_sources = 150, 8

    graph, ch, si, parse_seconds, build_seconds = new_york_parallel_hierarchy(args.data, shortcut_index=True)
    print(f"# NY: {graph} read in {parse_seconds:.1f} s; hierarchy and shortcut index in {build_seconds:.1f} s "
          f"(once); {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}", flush=True)

    rng = np.random.default_rng(5)
    probs, hazard_seconds = hazard_probabilities(graph, rng)
    print(f"# hazard_edge_probabilities: 8 zones of 32 vertices in {hazard_seconds * 1e3:.1f} ms", flush=True)
    stochastic_case("hazard-zones", graph, ch, si, probs, args)
    stochastic_case(f"scattered-p{args.scattered:g}", graph, ch, si, np.full(graph.edge_count, args.scattered), args)
    cascade_case(args)


if __name__ == "__main__":
    main()
