"""Stratified O-D sampling and the edge sampler on the New York DIMACS road graph.

Cases, one line each:

- stratified_sample of 10,000 pairs against what a user would otherwise write:
  10,000 uniform node pairs whose distances come from one scipy Dijkstra per
  origin. The scipy side is timed on a sample of its origins and extrapolated to
  all of them (each origin costs one full one-to-all search); the hierarchy's
  build time is printed apart, since it is made once and serves every query.
- each edge-sampler strategy choosing 10,000 edges, against a NumPy version of the
  same idea (a uniform choice without replacement, a weighted one, a per-cell
  quota over a grid, and the plain farthest-point selection that updates every
  distance after every choice, timed on its first steps and extrapolated);
  STRATIFIED_BY_CLASS has no class labels from Python and runs as UNIFORM_RANDOM.
- the farthest-point strategy (CLUSTER_DISPERSED) on random subsets of the graph's
  edges from 100,000 to 700,000 edges, with the exponent of its growth.

Answers are checked: hierarchy distances against scipy on the timed origins, the
stratified pairs' distances, and the farthest-point selection against the NumPy
version over the steps that version ran.

Usage, from the project root with the built module on PYTHONPATH:

    PYTHONPATH=build/dev python bench/bench_sampling.py [--quick] [--pairs 10000]
        [--edges 10000] [--scipy-origins 100] [--peer-steps 200] [--repeats 3]

--quick: 2,000 pairs and edges, 20 scipy origins, 50 peer steps, one repeat and
three subset sizes (about a minute with the graph's parse and hierarchy build).
"""
import argparse
import os
import time
from pathlib import Path

import numpy as np
from scipy.sparse.csgraph import dijkstra

import _nubrix as nb
from common import DATA, best_of, new_york_parallel_hierarchy, scipy_matrix

S = nb.SamplingStrategy


def line(case, graph_name, ours, peer, peer_name, note=""):
    """Ratio = peer time / our time (above 1: ours is faster)."""
    ratio = peer / ours
    print(f"{case:<28} {graph_name}  ours {ours * 1e3:9.1f} ms  {peer_name} {peer * 1e3:11.1f} ms  "
          f"ratio {ratio:7.2f}{note}", flush=True)


# --- stratified O-D sampling -----------------------------------------------------

def stratified_case(graph, ch, matrix, args, rng):
    cfg = nb.SamplingConfig()
    cfg.total_samples = args.pairs
    seconds, pairs = best_of(args.repeats, lambda: nb.stratified_sample(graph, ch, cfg))

    # The peer: uniform pairs, one Dijkstra per distinct origin.
    n = graph.node_count
    origins = rng.integers(0, n, args.pairs)
    destinations = rng.integers(0, n, args.pairs)
    distinct = np.unique(origins)
    timed = rng.choice(distinct, min(args.scipy_origins, len(distinct)), replace=False)
    query = nb.CHQuery(ch)
    t0 = time.perf_counter()
    for o in timed:
        row = dijkstra(matrix, directed=True, indices=int(o))
        for d in destinations[origins == o]:  # the hierarchy agrees with scipy
            assert query.distance(int(o), int(d)) == row[d]
    per_origin = (time.perf_counter() - t0) / len(timed)
    scipy_seconds = per_origin * len(distinct)

    # The stratified pairs: distinct nodes, finite distances that grow stratum by
    # stratum (checked with scipy on a sample of them).
    assert all(d != f for d, f in pairs)
    picks = sorted(rng.choice(len(pairs), min(50, len(pairs)), replace=False))
    lengths = [dijkstra(matrix, directed=True, indices=pairs[i][0])[pairs[i][1]] for i in picks]
    assert all(np.isfinite(lengths)) and lengths == [query.distance(*pairs[i]) for i in picks]
    line(f"stratified_sample {len(pairs)}", "NY", seconds, scipy_seconds, "scipy",
         f"  (scipy: {len(distinct)} origins x {per_origin * 1e3:.1f} ms, timed on {len(timed)})")


# --- the edge sampler ------------------------------------------------------------

def midpoints(graph):
    s, t, _ = graph.to_coo()
    xy = graph.node_coordinates()
    return (xy[s] + xy[t]) / 2


def haversine_to(point, mids):
    k = 0.017453292519943295
    s1 = np.sin((mids[:, 0] - point[0]) * k * 0.5)
    s2 = np.sin((mids[:, 1] - point[1]) * k * 0.5)
    h = np.cos(point[0] * k) * np.cos(mids[:, 0] * k) * s2 * s2 + s1 * s1
    return np.arctan2(np.sqrt(h), np.sqrt(1 - h)) * 12742000.0


def numpy_spatial(mids, rows, cols, target, rng):
    lo, hi = mids.min(axis=0), mids.max(axis=0)
    step = (hi - lo) / [rows, cols]
    cell = np.minimum(((mids - lo) / step).astype(np.int64), [rows - 1, cols - 1])
    cells = cell[:, 0] * cols + cell[:, 1]
    order = np.lexsort((rng.random(len(cells)), cells))
    sorted_cells = cells[order]
    starts = np.searchsorted(sorted_cells, sorted_cells, side="left")
    rank = np.arange(len(order)) - starts
    per = max(1, target // len(np.unique(cells)))
    chosen = order[rank < per]
    return chosen if len(chosen) <= target else rng.choice(chosen, target, replace=False)


def numpy_dispersed(mids, first, steps):
    """The plain farthest-point selection: `steps` choices after the first."""
    gap = haversine_to(mids[first], mids)
    chosen = [first]
    gap[first] = -np.inf
    for _ in range(steps):
        best = int(np.argmax(gap))
        chosen.append(best)
        np.minimum(gap, haversine_to(mids[best], mids), out=gap)
        gap[chosen] = -np.inf
    return chosen


def sampler_cases(graph, args, rng):
    sampler = nb.EdgeSampler(graph)
    m = graph.edge_count
    target = args.edges
    mids = midpoints(graph)
    weights = graph.to_coo()[2]

    def config(strategy, **fields):
        c = nb.SamplerConfig()
        c.strategy, c.target_count = strategy, target
        for name, value in fields.items():
            setattr(c, name, value)
        return c

    p = weights / weights.sum()
    peers = {
        S.UNIFORM_RANDOM: ("numpy", lambda: rng.choice(m, target, replace=False)),
        S.STRATIFIED_BY_CLASS: ("numpy", lambda: rng.choice(m, target, replace=False)),
        S.IMPORTANCE_WEIGHTED: ("numpy", lambda: rng.choice(m, target, replace=False, p=p)),
        S.SPATIALLY_STRATIFIED: ("numpy", lambda: numpy_spatial(mids, 10, 10, target, rng)),
    }
    configs = {
        S.UNIFORM_RANDOM: config(S.UNIFORM_RANDOM),
        S.STRATIFIED_BY_CLASS: config(S.STRATIFIED_BY_CLASS),
        S.IMPORTANCE_WEIGHTED: config(S.IMPORTANCE_WEIGHTED, weights=list(weights)),
        S.SPATIALLY_STRATIFIED: config(S.SPATIALLY_STRATIFIED),
        S.CLUSTER_DISPERSED: config(S.CLUSTER_DISPERSED),
    }
    for strategy, cfg in configs.items():
        seconds, edges = best_of(args.repeats, lambda: sampler.sample(cfg))
        assert len(set(edges)) == len(edges) and all(0 <= e < m for e in edges)
        if strategy == S.CLUSTER_DISPERSED:
            steps = min(args.peer_steps, len(edges) - 1)
            first = edges[0]
            t0 = time.perf_counter()
            plain = numpy_dispersed(mids, first, steps)
            per_step = (time.perf_counter() - t0) / max(1, steps)
            agree = plain == edges[: steps + 1]
            line(f"sample {strategy.name}", "NY", seconds, per_step * len(edges), "numpy-plain",
                 f"  ({len(edges)} edges; plain timed on {steps} steps, same choices: {'yes' if agree else 'NO'})")
            assert agree
        else:
            name, peer = peers[strategy]
            peer_seconds, _ = best_of(args.repeats, peer)
            line(f"sample {strategy.name}", "NY", seconds, peer_seconds, name, f"  ({len(edges)} edges)")


def dispersed_scaling(graph, args, rng):
    s, t, w = graph.to_coo()
    xy = graph.node_coordinates()
    m = graph.edge_count
    sizes = [k for k in args.sizes if k <= m]
    times = []
    for k in sizes:
        keep = np.sort(rng.choice(m, k, replace=False))
        sub = nb.Graph.from_coo(graph.node_count, s[keep], t[keep], w[keep], xy)
        cfg = nb.SamplerConfig()
        cfg.strategy, cfg.target_count, cfg.min_spacing_m = S.CLUSTER_DISPERSED, args.edges, 0.0
        sampler = nb.EdgeSampler(sub)
        seconds, edges = best_of(args.repeats, lambda: sampler.sample(cfg))
        assert len(edges) == min(args.edges, k)
        times.append(seconds)
        print(f"CLUSTER_DISPERSED scaling     {k:>7} edges  {len(edges)} chosen  {seconds * 1e3:8.1f} ms  "
              f"{seconds / k * 1e9:6.0f} ns per edge", flush=True)
    if len(sizes) >= 2:
        slope = np.polyfit(np.log(sizes), np.log(times), 1)[0]
        print(f"CLUSTER_DISPERSED scaling     {sizes[0]} -> {sizes[-1]} edges: time grows as edges^{slope:.2f} "
              f"(x{times[-1] / times[0]:.1f} for x{sizes[-1] / sizes[0]:.1f} edges)", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--pairs", type=int, default=10000)
    parser.add_argument("--edges", type=int, default=10000)
    parser.add_argument("--scipy-origins", type=int, default=100)
    parser.add_argument("--peer-steps", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--sizes", type=int, nargs="+",
                        default=[100000, 200000, 300000, 400000, 500000, 600000, 700000])
    parser.add_argument("--data", type=Path, default=DATA)
    args = parser.parse_args()
    if args.quick:
        args.pairs, args.edges, args.scipy_origins, args.peer_steps, args.repeats = 2000, 2000, 20, 50, 1
        args.sizes = [100000, 400000, 700000]

    graph, ch, _, parse_seconds, build_seconds = new_york_parallel_hierarchy(args.data)
    print(f"# NY: {graph} read in {parse_seconds:.1f} s; hierarchy built in {build_seconds:.1f} s (parallel, once); "
          f"{os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}; all sampling runs on one thread", flush=True)

    rng = np.random.default_rng(1)
    stratified_case(graph, ch, scipy_matrix(graph), args, rng)
    sampler_cases(graph, args, rng)
    dispersed_scaling(graph, args, rng)


if __name__ == "__main__":
    main()
