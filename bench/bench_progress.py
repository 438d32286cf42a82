"""What reporting progress costs a kernel: each call timed with a progress callable and
without, interleaved, best of several runs, printed as the ratio with / without in one run.

The kernels advance a shared counter once per item (a source, a pair of an edge, a route pair,
a percent of the build) and the calling thread hands the fraction to Python at most every
100 ms, where it already polls for Ctrl-C; the ratio should stay within the noise of 1.00.

    PYTHONPATH=build/dev python bench/bench_progress.py [--rows 150] [--runs 5] [--threads 4]
"""
import argparse

import _nubrix as nb
from common import best_of


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=150, help="side of the grid graph")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    nb.set_max_threads(args.threads)
    g = nb.make_grid_graph(args.rows, args.rows)
    ch = nb.build_ch(g)
    index = nb.ShortcutIndex(ch)
    n = g.node_count
    pairs = [(i, n - 1 - i) for i in range(0, n // 2, 7)]
    sampled = nb.BetweennessConfig(sample_sources=200)
    calls = {
        "build_ch": lambda progress: nb.build_ch(g, progress=progress),
        "edge_fragility": lambda progress: nb.edge_fragility(ch, index, g, progress=progress),
        "batch_fragility": lambda progress: nb.batch_fragility(ch, index, g, pairs, progress=progress),
        "edge_betweenness (200 sources)": lambda progress: nb.edge_betweenness(g, sampled, progress=progress),
    }
    reports = []
    print(f"grid {args.rows} x {args.rows} ({n} nodes, {g.edge_count} edges), {nb.max_threads()} threads, "
          f"best of {args.runs}")
    print(f"{'call':32s} {'without s':>10s} {'with s':>10s} {'with / without':>15s}")
    for name, call in calls.items():
        without, with_ = float("inf"), float("inf")
        for _ in range(args.runs):  # interleaved, so that a change of machine load hits both
            without = min(without, best_of(1, lambda: call(None))[0])
            with_ = min(with_, best_of(1, lambda: call(reports.append))[0])
        print(f"{name:32s} {without:10.3f} {with_:10.3f} {with_ / without:15.3f}")


if __name__ == "__main__":
    main()
