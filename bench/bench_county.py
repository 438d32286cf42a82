"""The county fragility index on the New York DIMACS graph (USA-road-t.NY with the
coordinates of USA-road-d.NY.co, parsed by common.new_york), split into a
grid of boxes over its bounding box as stand-in counties.

Config of every index: the defaults (100 O-D draws, seed 42) with
betweenness_samples = --samples (0: every node a source).

Timed, best of --runs each (the hierarchy of the full graph is built once
beforehand and timed apart):
    context     per box of at least --min-nodes nodes: county_fragility_index
                (extracts the box, finds bridges and entry points, rates entry
                pairs by route fragility up to 5000 nodes) against
                county_fragility_with_context on a context built beforehand
                (build time printed apart); totals per size class and overall.
                The two differ by design (a context rates entry accessibility
                0.5 and measures the degree-2 contraction of the box), so their
                results are not compared; tests/test_county.py checks both.
    ensemble    ensemble_fragility with --ensemble runs on the box with the most
                nodes (or --box), at 1 and --threads threads (set_max_threads);
                the composites of both must be equal. Beside it, the same runs as
                separate county_fragility_index calls at --threads threads (what
                the ensemble saves by preparing the box once).

    PYTHONPATH=build/dev python bench/bench_county.py [--grid 8] [--samples 100] [--runs 3] [--threads 8] [--quick]

--quick: the first 12 boxes of at least --min-nodes nodes, one timing run, 8 ensemble runs.
"""

import argparse
import os

import numpy as np

import _nubrix as nb
from common import best_of, grid_regions, new_york_with_hierarchy

ROUTE_FRAGILITY_MAX_NODES = 5000


def grid_boxes(coords, cells):
    """(row, col, Polygon) of a cells x cells grid of boxes over the coordinates' bounding box."""
    return [(int(spec.region_id[1:3]), int(spec.region_id[3:5]), spec.boundary)
            for spec in grid_regions(coords, cells)]


def county_config(polygon, samples):
    config = nb.CountyFragilityConfig()
    config.boundary = polygon
    config.betweenness_samples = samples
    return config


def context_rows(graph, ch, index, boxes, args):
    """(nodes, working nodes, entry points, without, build, with) per measured box."""
    rows = []
    for a, b, polygon in boxes:
        config = county_config(polygon, args.samples)
        without, result = best_of(args.runs, lambda: nb.county_fragility_index(graph, ch, index, config))
        if result.subgraph_nodes < args.min_nodes:
            continue
        context_config = nb.AnalysisContextConfig()
        context_config.boundary = polygon
        build, context = best_of(1, lambda: nb.build_analysis_context(graph, ch, index, context_config))
        with_context, on_context = best_of(
            args.runs, lambda: nb.county_fragility_with_context(graph, ch, index, config, context))
        rows.append((result.subgraph_nodes, on_context.subgraph_nodes, result.entry_point_count, without, build,
                     with_context))
        if args.verbose:
            print(f"  box {a},{b}  {result.subgraph_nodes:6d} nodes ({on_context.subgraph_nodes:6d} working)  "
                  f"{result.entry_point_count:4d} entry points  without {without * 1e3:8.1f} ms  "
                  f"build {build * 1e3:6.1f} ms  with {with_context * 1e3:8.1f} ms  ratio {without / with_context:5.1f}x")
        if args.limit and len(rows) >= args.limit:
            break
    return rows


def print_context_summary(rows):
    classes = [("up to 5000 nodes", lambda r: r[0] <= ROUTE_FRAGILITY_MAX_NODES),
               ("over 5000 nodes", lambda r: r[0] > ROUTE_FRAGILITY_MAX_NODES), ("all boxes", lambda r: True)]
    for label, keep in classes:
        chosen = [r for r in rows if keep(r)]
        if not chosen:
            continue
        without = sum(r[3] for r in chosen)
        build = sum(r[4] for r in chosen)
        with_context = sum(r[5] for r in chosen)
        nodes = sum(r[0] for r in chosen) / len(chosen)
        working = sum(r[1] for r in chosen) / sum(r[0] for r in chosen)
        print(f"context  {label:17s} {len(chosen):3d} boxes  mean {nodes:7.0f} nodes  working/area {working:.2f}  "
              f"index without {without * 1e3:8.1f} ms  with context {with_context * 1e3:8.1f} ms  "
              f"ratio {without / with_context:5.1f}x  (context builds {build * 1e3:6.1f} ms)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--grid", type=int, default=8, help="cells per side of the box grid")
    parser.add_argument("--samples", type=int, default=100, help="betweenness_samples of every index (0: all nodes)")
    parser.add_argument("--runs", type=int, default=3, help="timing runs (best of)")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--ensemble", type=int, default=20, help="runs of the ensemble")
    parser.add_argument("--box", type=str, default=None, help="ensemble box as ROW,COL (default: the largest)")
    parser.add_argument("--min-nodes", type=int, default=100, help="smallest box measured in the context part")
    parser.add_argument("--limit", type=int, default=0, help="measure at most this many boxes (0: all)")
    parser.add_argument("--verbose", action="store_true", help="one line per box")
    parser.add_argument("--quick", action="store_true", help="12 boxes, one timing run, 8 ensemble runs")
    args = parser.parse_args()
    if args.quick:
        args.limit, args.runs, args.ensemble = 12, 1, 8

    loaded = new_york_with_hierarchy(shortcut_index=True)
    if loaded is None:
        return
    graph, ch, index = loaded
    print(f"grid {args.grid}x{args.grid}  betweenness_samples {args.samples}")
    boxes = grid_boxes(np.asarray(graph.node_coordinates()), args.grid)

    before = nb.max_threads()
    nb.set_max_threads(args.threads)
    rows = context_rows(graph, ch, index, boxes, args)
    print_context_summary(rows)

    if args.box:
        row, col = (int(x) for x in args.box.split(","))
        polygon = next(p for a, b, p in boxes if (a, b) == (row, col))
    else:
        sizes = [(nb.extract_subgraph(graph, p).graph.node_count, p) for _, _, p in boxes]
        polygon = max(sizes, key=lambda s: s[0])[1]
    config = nb.EnsembleConfig()
    config.base_config = county_config(polygon, args.samples)
    config.num_runs = args.ensemble
    timings, composites = {}, {}
    for threads in (1, args.threads):
        nb.set_max_threads(threads)
        timings[threads], result = best_of(args.runs, lambda: nb.ensemble_fragility(graph, ch, index, config))
        composites[threads] = [r.composite_index for r in result.ensemble]
    assert composites[1] == composites[args.threads], "ensemble composites depend on the thread count"

    def separate_calls():
        out = []
        for i in range(config.num_runs):
            run = county_config(polygon, args.samples)
            run.seed = config.base_seed + i
            out.append(nb.county_fragility_index(graph, ch, index, run).composite_index)
        return out

    separate, values = best_of(args.runs, separate_calls)
    assert values == composites[args.threads]
    nb.set_max_threads(before)
    nodes = result.ensemble[0].subgraph_nodes
    print(f"ensemble  {config.num_runs} runs  box of {nodes} nodes  1 thread {timings[1] * 1e3:8.1f} ms  "
          f"{args.threads} threads {timings[args.threads] * 1e3:8.1f} ms  "
          f"ratio {timings[1] / timings[args.threads]:4.1f}x")
    print(f"ensemble  {args.threads} threads {timings[args.threads] * 1e3:8.1f} ms  "
          f"{config.num_runs} separate county_fragility_index calls {separate * 1e3:8.1f} ms  "
          f"ratio {separate / timings[args.threads]:4.1f}x")
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
