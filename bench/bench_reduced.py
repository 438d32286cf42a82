"""The reduced geography graph and inter-region fragility on the New York DIMACS
graph (USA-road-t.NY with the coordinates of USA-road-d.NY.co, parsed by
common.new_york), split into a grid of box regions over its bounding box.

Timed, best of --runs each, at 1 and --threads threads (set_max_threads):
    build        build_reduced_geography_graph (the hierarchy of the full graph is
                 built once beforehand and timed apart)
    fragility    inter_region_fragility with the default config (k_max 20,
                 10 Monte Carlo runs per pair of adjacent regions)
    naive        the same measurement the plain way, on one core: for every pair,
                 run and level, drop the closed border edges from the reduced
                 graph and rerun scipy's Dijkstra from the source central. The
                 shuffled orders (reference MT19937-64 of tests/reference_rng.py)
                 and the crossing edges per pair are prepared outside the timing.
Every run value of the naive method must equal ours (relative 1e-9).

    PYTHONPATH=build/dev python bench/bench_reduced.py [--grid 6] [--runs 3] [--threads 8] [--quick]

--quick: a 5 x 5 grid, 3 Monte Carlo runs per pair, one timing run.
"""

import argparse
import time

import numpy as np
import scipy.sparse as sp
from scipy.sparse.csgraph import dijkstra

import _nubrix as nb
from common import Mt19937_64, best_of, grid_regions, new_york_with_hierarchy, shuffled


def pair_tasks(graph, assignment, reduced, k_max, runs, seed):
    """Per measurable pair (ascending region indices): source and target central,
    and per run the closed reduced-id keys of every level (k descending)."""
    s, t, _ = graph.to_coo()
    ri = np.asarray(assignment.region_index, dtype=np.int64)
    a, b = ri[s.astype(np.int64)], ri[t.astype(np.int64)]
    cross = np.flatnonzero((a >= 0) & (b >= 0) & (a != b))
    lo, hi = np.minimum(a, b)[cross], np.maximum(a, b)[cross]
    order = np.lexsort((cross, hi, lo))
    cross, lo, hi = cross[order], lo[order], hi[order]
    starts = np.flatnonzero(np.r_[True, (lo[1:] != lo[:-1]) | (hi[1:] != hi[:-1])])
    to_reduced = np.full(graph.node_count, -1, np.int64)
    to_reduced[np.asarray(reduced.reduced_to_original)] = np.arange(len(reduced.reduced_to_original))
    tasks = []
    for i, start in enumerate(starts):
        end = starts[i + 1] if i + 1 < len(starts) else len(cross)
        edges = [(int(to_reduced[s[e]]), int(to_reduced[t[e]])) for e in cross[start:end]]
        src, dst = reduced.node_region[edges[0][0]], reduced.node_region[edges[0][1]]
        if src not in reduced.central_of or dst not in reduced.central_of:
            continue
        count = min(k_max, len(edges))
        levels_per_run = []
        for r in range(runs):
            perm = shuffled(len(edges), Mt19937_64(seed + r))
            keys = [min(u, v) << 32 | max(u, v) for u, v in (edges[p] for p in perm[:count])]
            # Level i has exactly the pairs of the first count - i entries closed.
            levels_per_run.append([np.array(sorted(set(keys[:count - i])), np.int64) for i in range(count + 1)])
        tasks.append((reduced.central_of[src], reduced.central_of[dst], levels_per_run))
    return tasks


def naive(reduced, tasks):
    """Run values per task, run and level by a fresh scipy search per level."""
    rs, rt, rw = reduced.graph.to_coo()
    rs, rt = rs.astype(np.int64), rt.astype(np.int64)
    # scipy would add parallel edges up: keep the lightest of each (tail, head) (a
    # closed pair closes all of them alike). The CSR order is by tail already.
    order = np.lexsort((rw, rt, rs))
    rs, rt, rw = rs[order], rt[order], rw[order]
    first = np.r_[True, (rs[1:] != rs[:-1]) | (rt[1:] != rt[:-1])]
    rs, rt, rw = rs[first], rt[first], rw[first]
    n = reduced.graph.node_count
    keys = np.minimum(rs, rt) << 32 | np.maximum(rs, rt)

    def distance(source, target, closed=None):
        keep = np.ones(len(rs), bool) if closed is None else ~np.isin(keys, closed)
        indptr = np.zeros(n + 1, np.int64)
        np.cumsum(np.bincount(rs[keep], minlength=n), out=indptr[1:])
        m = sp.csr_matrix((rw[keep], rt[keep], indptr), shape=(n, n))
        return dijkstra(m, indices=source)[target]

    out = []
    for source, target, levels_per_run in tasks:
        if not np.isfinite(distance(source, target)):
            out.append(None)
            continue
        out.append([[distance(source, target, closed) for closed in levels] for levels in levels_per_run])
    return out


def check_same(result, tasks, naive_values):
    measured = [(task, values) for task, values in zip(tasks, naive_values) if values is not None]
    assert len(measured) == len(result.pairs), (len(measured), len(result.pairs))
    for pair, (_, values) in zip(result.pairs, measured):
        ours = np.array([lv.run_values for lv in pair.curve])  # levels x runs
        theirs = np.array(values).T
        np.testing.assert_allclose(ours, theirs, rtol=1e-9)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--grid", type=int, default=6, help="cells per side of the region grid (at least 5)")
    parser.add_argument("--runs", type=int, default=3, help="timing runs (best of)")
    parser.add_argument("--mc", type=int, default=10, help="Monte Carlo runs per pair")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--quick", action="store_true", help="5 x 5 grid, 3 Monte Carlo runs, one timing run")
    args = parser.parse_args()
    if args.quick:
        args.grid, args.runs, args.mc = 5, 1, 3

    loaded = new_york_with_hierarchy()
    if loaded is None:
        return
    graph, ch, _ = loaded
    regions = grid_regions(graph.node_coordinates(), args.grid)
    assignment = nb.assign_nodes_to_regions(graph, regions)
    border = nb.summarize_border_edges(graph, assignment)
    config = nb.InterRegionFragilityConfig()
    config.monte_carlo_runs = args.mc

    before = nb.max_threads()
    timings = {}
    for threads in (1, args.threads):
        nb.set_max_threads(threads)
        timings["build", threads], reduced = best_of(
            args.runs, lambda: nb.build_reduced_geography_graph(graph, ch, assignment, border))
        timings["fragility", threads], result = best_of(args.runs, lambda: nb.inter_region_fragility(reduced, config))
    nb.set_max_threads(before)
    print(f"grid {args.grid}x{args.grid}: {sum(1 for c in assignment.region_node_counts if c)} regions with nodes, "
          f"{border.connected_pairs} adjacent pairs, {border.total_border_edges} crossing edges")
    print(f"reduced graph  {reduced.graph.node_count} nodes  {reduced.graph.edge_count} edges  "
          f"{len(result.pairs)} pairs measured  k_max {config.k_max}  {config.monte_carlo_runs} runs per pair")

    tasks = pair_tasks(graph, assignment, reduced, config.k_max, config.monte_carlo_runs, config.seed)
    t = time.perf_counter()
    naive_values = naive(reduced, tasks)
    naive_s = time.perf_counter() - t
    check_same(result, tasks, naive_values)
    searches = sum(len(levels) for _, _, runs in tasks for levels in runs)

    for threads in (1, args.threads):
        print(f"build      threads {threads}  {timings['build', threads] * 1e3:8.1f} ms")
    for threads in (1, args.threads):
        ours = timings["fragility", threads]
        print(f"fragility  threads {threads}  ours {ours * 1e3:8.1f} ms  naive {naive_s * 1e3:9.1f} ms "
              f"({searches} scipy searches)  ratio {naive_s / ours:6.1f}x")


if __name__ == "__main__":
    main()
