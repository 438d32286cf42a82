"""Progressive fragility on an area of about --nodes nodes (a square box around the
middle of Manhattan's longitude band, grown until it holds that many) of the New
York DIMACS graph (USA-road-t.NY with the coordinates of USA-road-d.NY.co, parsed
by common.new_york). Every edge of the area is a candidate.

1. Each strategy at 1 and --threads threads (set_max_threads); the results must be
   equal field for field (run values in run order included). Settings:
     MONTE_CARLO         --runs runs, k = --mc-k, 100 O-D pairs
     GREEDY_BETWEENNESS  k = --gb-k, --samples betweenness sources
     GREEDY_FRAGILITY    k = --gf-k, FULL_RECOMPUTE, --samples betweenness sources
   Goal: MONTE_CARLO at least 5x faster on 8 threads than on 1.
2. MONTE_CARLO against recomputing every level from scratch (goal: at least 10x
   slower than ours on one thread):
     scipy    one scipy Dijkstra call per level from the sample's sources on the
              area without the removed links (progressive_oracle.Progressive.level,
              the tests' brute force); --scipy-levels levels of run 0 are measured
              and checked equal to our run values, and their mean time is
              multiplied by runs x k.
     native   our own search from scratch per level: a run with k = 1 measures one
              level from scratch, so (time of --runs runs - time of 1 run) / (runs
              - 1) is the cost of one level, times runs x k, plus the one-off O-D
              sample (the time of 1 run).

    PYTHONPATH=build/dev python bench/bench_progressive.py [--quick] [--nodes 20000] [--threads 8]
        [--runs 50] [--mc-k 50] [--gb-k 50] [--gf-k 5] [--samples 100] [--scipy-levels 3]

--quick: 10 runs, k 20 for MONTE_CARLO and GREEDY_BETWEENNESS, 2 for
GREEDY_FRAGILITY, 50 betweenness sources, 2 scipy levels. (10 runs on 8 threads
leave most threads one run each and two of them a second one, so the quick
speed-up stays below what 50 runs show.)
"""

import argparse
import os
import time

import numpy as np

import _nubrix as nb
from common import OD_SEED_OFFSET, Mt19937_64, Progressive, best_of, new_york_with_hierarchy, od_key, shuffled

S = nb.SelectionStrategy
CENTER = (40.75, -73.98)  # midtown Manhattan


def square_ring(coords, nodes):
    """The smallest square box (in degrees, by bisection) around CENTER holding at least `nodes` nodes."""
    lo, hi = 0.001, 1.0
    for _ in range(40):
        half = (lo + hi) / 2
        inside = np.sum((np.abs(coords[:, 0] - CENTER[0]) < half) & (np.abs(coords[:, 1] - CENTER[1]) < half))
        lo, hi = (half, hi) if inside < nodes else (lo, half)
    a, b, c, d = CENTER[0] - hi, CENTER[1] - hi, CENTER[0] + hi, CENTER[1] + hi
    return [(a, b), (a, d), (c, d), (c, b)]


def polygon(ring):
    p = nb.Polygon()
    p.vertices = [nb.Coord(lat, lon) for lat, lon in ring]
    return p


def config(ring, strategy, k, samples, runs=50):
    c = nb.ProgressiveFragilityConfig()
    c.base_config.boundary = polygon(ring)
    c.base_config.betweenness_samples = samples
    c.selection_strategy = strategy
    c.k_max = k
    c.monte_carlo_runs = runs
    return c


def fields(r):
    return (r.auc_raw, r.critical_k, r.jump_at_k, r.jump_magnitude, list(r.removal_sequence), r.k_max_used,
            [(lv.k, lv.mean_composite, lv.std_composite, lv.p25, lv.p50, lv.p75, lv.p90, lv.fraction_disconnected,
              list(lv.run_values), lv.removed_edge) for lv in r.curve])


def strategies(graph, ch, index, ring, args):
    print(f"\n1. strategies at 1 and {args.threads} threads")
    settings = [(S.MONTE_CARLO, args.mc_k), (S.GREEDY_BETWEENNESS, args.gb_k), (S.GREEDY_FRAGILITY, args.gf_k)]
    times, results = {}, {}
    for strategy, k in settings:
        c = config(ring, strategy, k, args.samples, args.runs)
        per = {}
        for threads in (1, args.threads):
            nb.set_max_threads(threads)
            per[threads], r = best_of(1, lambda: nb.progressive_fragility(graph, ch, index, c))
            if threads == 1:
                results[strategy] = r
                reference = fields(r)
            else:
                assert fields(r) == reference, f"{strategy.name} depends on the thread count"
        times[strategy] = per
        r = results[strategy]
        print(f"  {strategy.name:<18} k {r.k_max_used:3d}  final level {r.curve[-1].mean_composite:.4f}  "
              f"auc_normalized {r.auc_normalized:.4f}  1 thread {per[1]:7.2f} s  {args.threads} threads "
              f"{per[args.threads]:7.2f} s  speed-up {per[1] / per[args.threads]:4.1f}x")
    speedup = times[S.MONTE_CARLO][1] / times[S.MONTE_CARLO][args.threads]
    print(f"  MONTE_CARLO {args.threads} threads vs 1: {speedup:.1f}x "
          f"(goal 5x: {'met' if speedup >= 5 else 'NOT met'}); results equal on both thread counts")
    return speedup >= 5, times[S.MONTE_CARLO][1], results[S.MONTE_CARLO]


def from_scratch(graph, ch, index, ring, args, ours, mc):
    print(f"\n2. MONTE_CARLO against every level from scratch ({args.runs} runs x k {mc.k_max_used})")
    k, runs = mc.k_max_used, args.runs
    nb.set_max_threads(1)
    one_run, _ = best_of(1, lambda: nb.progressive_fragility(graph, ch, index, config(ring, S.MONTE_CARLO, 1,
                                                                                        args.samples, 1)))
    all_runs, _ = best_of(1, lambda: nb.progressive_fragility(graph, ch, index, config(ring, S.MONTE_CARLO, 1,
                                                                                         args.samples, runs)))
    per_level = (all_runs - one_run) / (runs - 1)
    native = one_run + per_level * runs * k

    o = Progressive(graph, ring)
    c = config(ring, S.MONTE_CARLO, args.mc_k, args.samples, runs)
    pairs = o.od_sample(c.base_config.od_sample_count, c.base_seed + OD_SEED_OFFSET)
    perm = shuffled(len(o.local), Mt19937_64(c.base_seed))
    order = [od_key(*o.local[p]) for p in perm[:k]]
    levels = sorted({max(1, round(k * (i + 1) / args.scipy_levels)) for i in range(args.scipy_levels)})
    spent = []
    for j in levels:
        start = time.perf_counter()
        value = o.level(pairs, order[:j])
        spent.append(time.perf_counter() - start)
        run_value = mc.curve[j].run_values[0]
        assert value == run_value, f"level {j} of run 0: scipy {value}, ours {run_value}"
    scipy = float(np.mean(spent)) * runs * k
    print(f"  area {o.n} nodes, {len(o.local)} candidate edges, {len(pairs)} O-D pairs from "
          f"{len({s for s, _, _ in pairs})} sources; levels {levels} of run 0 equal scipy's")
    print(f"  ours 1 thread {ours:7.2f} s   native from scratch ~{native:8.1f} s "
          f"({per_level * 1e3:.1f} ms per level)  ratio {native / ours:5.1f}x")
    print(f"  ours 1 thread {ours:7.2f} s   scipy from scratch  ~{scipy:8.1f} s "
          f"({np.mean(spent) * 1e3:.0f} ms per level)  ratio {scipy / ours:5.1f}x")
    ratio = min(native, scipy) / ours
    print(f"  goal 10x: {'met' if ratio >= 10 else 'NOT met'}")
    return ratio >= 10


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--nodes", type=int, default=20000)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--mc-k", type=int, default=50)
    parser.add_argument("--gb-k", type=int, default=50)
    parser.add_argument("--gf-k", type=int, default=5)
    parser.add_argument("--samples", type=int, default=100, help="betweenness sources (0: every node)")
    parser.add_argument("--scipy-levels", type=int, default=3)
    args = parser.parse_args()
    if args.quick:
        args.runs, args.mc_k, args.gb_k, args.gf_k, args.samples, args.scipy_levels = 10, 20, 20, 2, 50, 2

    loaded = new_york_with_hierarchy(shortcut_index=True)
    if loaded is None:
        return
    graph, ch, index = loaded
    ring = square_ring(np.asarray(graph.node_coordinates()), args.nodes)
    before = nb.max_threads()
    try:
        ok, ours, mc = strategies(graph, ch, index, ring, args)
        ok &= from_scratch(graph, ch, index, ring, args, ours, mc)
    finally:
        nb.set_max_threads(before)
    print(f"\nload average {os.getloadavg()[0]:.1f} at the end; goals {'met' if ok else 'NOT all met'}")


if __name__ == "__main__":
    main()
