"""Edge fragility per directed edge against per undirected pair, on the same graphs in one run.

`directed_edge_fragility` (what `Network.edge_fragility` gives) makes one blocked search
per distinct directed pair u -> v (none for bridges and for edges that are the only way out
of u or into v); `edge_fragility` makes one blocked and one plain search per undirected
pair. The script prints both times (best of --runs, at one thread and at every thread) and
their ratio, directed / undirected, on the Monaco OSM extract and DIMACS Rome (and a two-way
grid, where the directed rating pays two blocked searches per road).

    PYTHONPATH=build/dev python bench/bench_directed_edge_fragility.py [--runs 3]
"""
import argparse
import os

import numpy as np

import _nubrix as nb
import nubrix
from common import DATA, best_of, dimacs_graph


def road_grid(rows, seed=1):
    rng = np.random.default_rng(seed)
    ids = np.arange(rows * rows).reshape(rows, rows)
    pairs = np.concatenate([np.stack([ids[:, :-1].ravel(), ids[:, 1:].ravel()]),
                            np.stack([ids[:-1, :].ravel(), ids[1:, :].ravel()])], axis=1)
    w = rng.uniform(5.0, 60.0, pairs.shape[1])
    return nb.Graph.from_coo(rows * rows, np.concatenate([pairs[0], pairs[1]]).astype(np.uint32),
                             np.concatenate([pairs[1], pairs[0]]).astype(np.uint32), np.concatenate([w, w]))


def graphs():
    monaco = DATA / "osm" / "monaco.osm.pbf"
    if monaco.exists():
        yield "Monaco (OSM)", nubrix.Network.from_osm(str(monaco)).graph
    rome = DATA / "dimacs" / "rome99.gr"
    if rome.exists():
        yield "Rome (DIMACS)", dimacs_graph(rome)
    yield "grid 60x60", road_grid(60)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cpus")
    all_threads = nb.max_threads()
    print(f"{'graph':16} {'nodes':>7} {'edges':>7} {'threads':>7} {'directed s':>11} {'undirected s':>13} {'ratio':>6}")
    for name, graph in graphs():
        ch = nb.build_ch(graph)
        index = nb.ShortcutIndex(ch)
        for threads in sorted({1, all_threads}):
            nb.set_max_threads(threads)
            directed, d = best_of(args.runs, lambda: nb.directed_edge_fragility(ch, index, graph))
            undirected, u = best_of(args.runs, lambda: nb.edge_fragility(ch, index, graph))
            print(f"{name:16} {graph.node_count:7} {graph.edge_count:7} {threads:7} {directed:11.3f} "
                  f"{undirected:13.3f} {directed / undirected:6.2f}")
        nb.set_max_threads(all_threads)
        print(f"{'':16} edges cut off: directed {int(np.isinf(d.fragility_ratio).sum())}, "
              f"undirected {int(np.isinf(u.fragility_ratio).sum())}")


if __name__ == "__main__":
    main()
