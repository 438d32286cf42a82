"""Route and batch fragility: ours against brute force with scipy and networkx.

The graph is a road-like two-way grid with random travel times (1000 x 1000 by
default, a million nodes). For long routes, `route_fragility` (every route edge
blocked in turn, each trip measured again on the hierarchy) is compared with the
brute force a user would write: remove the edge, run one scipy Dijkstra from the
origin, restore it. scipy's figure is timed on a few route edges and scaled to the
whole route; the answers of those edges must agree with ours. networkx does the
same on a smaller grid (remove edge, shortest path length, restore). Then
`batch_fragility` throughput in pairs per second at 1, 2, 4 and 8 threads.

Building the hierarchy of a million-node grid takes minutes, so the hierarchy is
cached as a CH file in the cache folder (default: the system temp folder) and
reused when the graph parameters match.

    PYTHONPATH=build/dev python bench/bench_fragility.py [--rows 1000] [--cache DIR]
"""
import argparse
import math
import os
import tempfile
import time
from pathlib import Path

import networkx as nx
import numpy as np
import scipy.sparse as sp
from scipy.sparse.csgraph import dijkstra as scipy_dijkstra

import _nubrix as nb
from common import best_of


def road_grid(rows, cols, seed=1):
    """Two-way 4-neighbour grid, travel times uniform in [5, 60) seconds."""
    rng = np.random.default_rng(seed)
    ids = np.arange(rows * cols).reshape(rows, cols)
    right = np.stack([ids[:, :-1].ravel(), ids[:, 1:].ravel()])
    down = np.stack([ids[:-1, :].ravel(), ids[1:, :].ravel()])
    pairs = np.concatenate([right, down], axis=1)
    w = rng.uniform(5.0, 60.0, pairs.shape[1])
    s = np.concatenate([pairs[0], pairs[1]]).astype(np.uint32)
    t = np.concatenate([pairs[1], pairs[0]]).astype(np.uint32)
    return nb.Graph.from_coo(rows * cols, s, t, np.concatenate([w, w]))


def hierarchy(graph, rows, cache):
    path = Path(cache) / f"nubrix-bench-grid{rows}-seed1.nbch"
    if path.exists():
        ch = nb.CH.load(str(path))
        if ch.num_nodes == graph.node_count:
            return ch, None
    t0 = time.perf_counter()
    ch = nb.build_ch(graph)
    seconds = time.perf_counter() - t0
    ch.save(str(path))
    return ch, seconds


def scipy_matrix(graph):
    s, t, w = graph.to_coo()  # the grid has no parallel edges or self loops
    n = graph.node_count
    return sp.csr_matrix((w, (s.astype(np.int64), t.astype(np.int64))), shape=(n, n))


def scipy_blocked_distance(matrix, s, t, u, v):
    """Remove u -> v, one Dijkstra from s, restore: what a user would write."""
    row = slice(matrix.indptr[u], matrix.indptr[u + 1])
    k = matrix.indptr[u] + int(np.nonzero(matrix.indices[row] == v)[0][0])
    saved = matrix.data[k]
    matrix.data[k] = np.inf  # an infinite entry is never relaxed
    try:
        return float(scipy_dijkstra(matrix, directed=True, indices=s)[t])
    finally:
        matrix.data[k] = saved


def close(a, b):
    return a == b or math.isclose(a, b, rel_tol=1e-9)


def far_pairs(rows, cols, count, min_steps, max_steps, rng):
    """Pairs min_steps to max_steps grid steps apart (a route has at least as many
    edges): trips across a district, not across the whole country."""
    out = []
    while len(out) < count:
        r1, c1, r2, c2 = (int(x) for x in rng.integers(0, [rows, cols, rows, cols]))
        if min_steps <= abs(r1 - r2) + abs(c1 - c2) <= max_steps:
            out.append((r1 * cols + c1, r2 * cols + c2))
    return out


def route_cases(graph, ch, si, name, pairs, scipy_edges, repeats):
    matrix = scipy_matrix(graph)
    for s, t in pairs:
        t_ours, r = best_of(repeats, lambda: nb.route_fragility(ch, si, graph, s, t))
        k = len(r.edge_fragilities)
        picks = np.linspace(0, k - 1, scipy_edges).astype(int)
        t_scipy = 0.0
        for i in picks:
            e = r.edge_fragilities[i]
            t0 = time.perf_counter()
            d = scipy_blocked_distance(matrix, s, t, e.source, e.target)
            t_scipy += time.perf_counter() - t0
            assert close(d, e.replacement_distance), (s, t, i, d, e.replacement_distance)
        t_scipy_route = t_scipy / len(picks) * k
        print(f"route_fragility  {name}  {k} edges  ours {t_ours * 1e3:.0f} ms  "
              f"scipy {t_scipy_route * 1e3:.0f} ms (est. from {len(picks)} edges)  "
              f"ratio {t_ours / t_scipy_route:.3f}  (scipy/ours {t_scipy_route / t_ours:.1f})", flush=True)


def networkx_case(rows, min_edges, rng, repeats):
    graph = road_grid(rows, rows)
    ch = nb.build_ch(graph)
    si = nb.ShortcutIndex(ch)
    s_arr, t_arr, w_arr = graph.to_coo()
    g = nx.DiGraph()
    g.add_weighted_edges_from(zip(s_arr.tolist(), t_arr.tolist(), w_arr.tolist()))
    (s, t), = far_pairs(rows, rows, 1, min_edges, 2 * min_edges, rng)
    t_ours, r = best_of(repeats, lambda: nb.route_fragility(ch, si, graph, s, t))

    def brute():
        out = []
        for e in r.edge_fragilities:
            w = g[e.source][e.target]["weight"]
            g.remove_edge(e.source, e.target)
            try:
                out.append(nx.dijkstra_path_length(g, s, t))
            except nx.NetworkXNoPath:
                out.append(math.inf)
            g.add_edge(e.source, e.target, weight=w)
        return out

    t_nx, theirs = best_of(1, brute)
    assert all(close(a, e.replacement_distance) for a, e in zip(theirs, r.edge_fragilities))
    print(f"route_fragility  grid-{rows}x{rows}  {len(theirs)} edges  ours {t_ours * 1e3:.0f} ms  "
          f"networkx {t_nx * 1e3:.0f} ms  ratio {t_ours / t_nx:.3f}  (networkx/ours {t_nx / t_ours:.1f})", flush=True)


def batch_case(graph, ch, si, name, pairs):
    before = nb.max_threads()
    reference = None
    base = None
    try:
        for threads in (1, 2, 4, 8):
            nb.set_max_threads(threads)
            seconds, out = best_of(1, lambda: nb.batch_fragility(ch, si, graph, pairs))
            summary = [(r.primary_distance, [e.replacement_distance for e in r.edge_fragilities]) for r in out]
            if reference is None:
                reference, base = summary, seconds
            assert summary == reference  # the same answers whatever the thread count
            edges = sum(len(r.edge_fragilities) for r in out)
            print(f"batch_fragility  {name}  {len(pairs)} pairs ({edges} route edges)  threads {threads}  "
                  f"{seconds * 1e3:.0f} ms  {len(pairs) / seconds:.1f} pairs/s  speed-up {base / seconds:.2f}",
                  flush=True)
    finally:
        nb.set_max_threads(before)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1000)
    parser.add_argument("--cache", default=tempfile.gettempdir())
    parser.add_argument("--routes", type=int, default=3)
    parser.add_argument("--scipy-edges", type=int, default=4)
    parser.add_argument("--nx-rows", type=int, default=150)
    parser.add_argument("--batch-pairs", type=int, default=64)
    parser.add_argument("--repeats", type=int, default=3, help="timing runs of route_fragility (best of)")
    args = parser.parse_args()
    rng = np.random.default_rng(7)

    rows = args.rows
    name = f"grid-{rows}x{rows}"
    graph = road_grid(rows, rows)
    ch, build_seconds = hierarchy(graph, rows, args.cache)
    t0 = time.perf_counter()
    si = nb.ShortcutIndex(ch)
    index_seconds = time.perf_counter() - t0
    built = f"built in {build_seconds:.0f} s" if build_seconds is not None else "loaded from the cache"
    print(f"# {name}: {graph}, {ch} {built}; shortcut index {index_seconds:.1f} s; "
          f"{os.cpu_count()} CPUs", flush=True)

    route_cases(graph, ch, si, name, far_pairs(rows, rows, args.routes, 100, 150, rng), args.scipy_edges,
                args.repeats)
    networkx_case(args.nx_rows, 100, rng, args.repeats)
    batch_case(graph, ch, si, name, far_pairs(rows, rows, args.batch_pairs, 40, 80, rng))


if __name__ == "__main__":
    main()
