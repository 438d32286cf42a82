"""How many pairs get 0, 1, 2, 3 alternative routes: the via-node search of
`find_alternative_routes` against its admissible form `find_admissible_routes` (what
`Network.alternative_routes` gives: no node twice, locally optimal), on the same random
reachable pairs in one run, with the time of each and their ratio.

Graphs: DIMACS New York (travel times), DIMACS Rome and the Monaco OSM extract. Default
settings (3 alternatives, stretch 1.25, sharing 0.8, local optimality 0.25).

    PYTHONPATH=build/dev python bench/bench_alternatives.py [--pairs 400] [--seed 7]
"""
import argparse
import os
import time

import numpy as np

import _nubrix as nb
import nubrix
from common import DATA, dimacs_graph, new_york


def graphs():
    ny = new_york(coordinates=False)
    if ny is not None:
        yield "New York", ny
    rome = DATA / "dimacs" / "rome99.gr"
    if rome.exists():
        yield "Rome", dimacs_graph(rome)
    monaco = DATA / "osm" / "monaco.osm.pbf"
    if monaco.exists():
        yield "Monaco (OSM)", nubrix.Network.from_osm(str(monaco)).graph


def reachable_pairs(graph, ch, count, seed):
    rng = np.random.default_rng(seed)
    query = nb.CHQuery(ch)
    pairs = []
    while len(pairs) < count:
        s, t = (int(x) for x in rng.integers(0, graph.node_count, 2))
        if s != t and query.distance(s, t) < float("inf"):
            pairs.append((s, t))
    return pairs


def share(counts, total):
    return " / ".join(f"{100 * c / total:3.0f}%" for c in counts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=400)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cpus; {args.pairs} random reachable pairs")
    print(f"{'graph':14} {'search':11} {'pairs with 0 / 1 / 2 / 3 alternatives':>40} {'looping':>8} {'seconds':>8}")
    for name, graph in graphs():
        ch = nb.build_ch(graph)
        pairs = reachable_pairs(graph, ch, args.pairs, args.seed)
        times = {}
        for search, run in (("via-node", lambda s, t: nb.find_alternative_routes(ch, s, t)),
                            ("admissible", lambda s, t: nb.find_admissible_routes(ch, graph, s, t))):
            counts = [0, 0, 0, 0]
            looping = 0
            start = time.perf_counter()
            found = [run(s, t) for s, t in pairs]
            times[search] = time.perf_counter() - start
            for routes in found:
                counts[len(routes)] += 1
                looping += sum(len(set(r.path)) < len(r.path) for r in routes)
            print(f"{name:14} {search:11} {share(counts, len(pairs)):>40} {looping:8} {times[search]:8.2f}")
        print(f"{'':14} admissible / via-node time: {times['admissible'] / times['via-node']:.2f}")


if __name__ == "__main__":
    main()
