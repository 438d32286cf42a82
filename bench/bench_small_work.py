"""Small work stays on one thread: location_fragility on a 5 km place of New York at 1 and
at 4 threads (set_max_threads), for each selection strategy, and the networkx backend's
searches from every node within a small cutoff on the place's roads; best of --runs in one
run, the two thread counts alternating run by run. The ratio 4-thread / 1-thread time
should not exceed 1 (a team that costs more than it saves).

Usage: bench_small_work.py [--runs 5] [--radius-km 5] [--places 3]
The machine's load average is printed: while other programs keep the cores busy, starting
a thread team costs milliseconds, which is what the kernels' fork rules guard against.
"""

import argparse
import os
import time

import numpy as np

import _nubrix as nb

from common import NY_ARCS, NY_COORDS, dimacs_arcs, dimacs_graph


# A call that starts no team runs the same code at both thread counts; on a machine
# shared with other programs its best times still differ by up to a tenth
# (measured at a load of 18 to 22 on 8 cores: 0.92 to 1.09 over 7 runs, 0.99 to 1.09
# over 15).
NOISE = 0.10


def best_at_1_and_4_threads(call, runs):
    """{threads: the shortest time of call() in seconds}, the thread counts alternating."""
    best = {1: float("inf"), 4: float("inf")}
    for _ in range(max(1, runs)):
        for threads in best:
            nb.set_max_threads(threads)
            start = time.perf_counter()
            call()
            best[threads] = min(best[threads], time.perf_counter() - start)
    return best


def report(label, times):
    ratio = times[4] / times[1]
    verdict = "met" if ratio <= 1.0 else f"within {NOISE:.0%} (the noise of one code path)" if ratio <= 1.0 + NOISE \
        else "NOT met"
    print(f"{label:<50} 1 thread {times[1] * 1e3:8.1f} ms  4 threads {times[4] * 1e3:8.1f} ms  "
          f"ratio 4/1 {ratio:5.2f}  (goal <= 1: {verdict})  load {os.getloadavg()[0]:.2f}", flush=True)


def place_roads(coords, center, radius_km):
    """New York's arcs with both ends within radius_km (north-south and east-west) of center,
    as a networkx DiGraph of travel times."""
    import networkx as nx

    _, src, dst, w = dimacs_arcs(NY_ARCS)
    half = np.array([radius_km / 111.2, radius_km / (111.2 * np.cos(np.radians(center[0])))])
    inside = np.all(np.abs(coords - center) <= half, axis=1)
    keep = inside[src] & inside[dst]
    G = nx.DiGraph()
    G.add_weighted_edges_from(zip(src[keep].tolist(), dst[keep].tolist(), w[keep].tolist()))
    return G


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--radius-km", type=float, default=5.0)
    parser.add_argument("--places", type=int, default=3)
    args = parser.parse_args()
    if not (NY_ARCS.exists() and NY_COORDS.exists()):
        print(f"New York: sample data not found at {NY_ARCS.parent}")
        return
    graph = dimacs_graph(NY_ARCS, NY_COORDS)
    ch = nb.build_ch_with_config(graph, nb.CHBuildConfig(parallel=True, lazy_refresh=True))
    coords = graph.node_coordinates()
    lo, hi = coords.min(axis=0), coords.max(axis=0)
    rng = np.random.default_rng(7)
    places = [lo + (hi - lo) * (0.2 + 0.6 * rng.random(2)) for _ in range(args.places)]
    before = nb.max_threads()
    print(f"# location_fragility, New York, radius {args.radius_km} km, {args.places} places, best of {args.runs}, "
          f"{os.cpu_count()} hardware threads, load average {os.getloadavg()[0]:.2f}")
    try:
        for strategy in (nb.SelectionStrategy.MONTE_CARLO, nb.SelectionStrategy.GREEDY_BETWEENNESS,
                         nb.SelectionStrategy.GREEDY_FRAGILITY):
            times = {1: 0.0, 4: 0.0}
            for lat, lon in places:
                c = nb.LocationFragilityConfig()
                c.center = nb.Coord(float(lat), float(lon))
                c.radius_meters = args.radius_km * 1000.0
                c.strategy = strategy
                best = best_at_1_and_4_threads(lambda: nb.location_fragility(graph, ch, c), args.runs)
                for threads in times:
                    times[threads] += best[threads]
            report(f"location  {strategy.name}", times)

        from nubrix.nx_backend import backend_interface as B
        from nubrix.nx_backend import convert_from_nx

        G = place_roads(coords, places[0], args.radius_km)
        H = convert_from_nx(G, edge_attrs={"weight": 1})
        seconds = float(np.median([w for _, _, w in G.edges(data="weight")]))
        print(f"# networkx backend, the first place's roads: {G.number_of_nodes()} nodes, {G.number_of_edges()} edges",
              flush=True)
        for label, call in (
                ("nx  all_pairs_shortest_path_length cutoff 2",
                 lambda: sum(1 for _ in B.all_pairs_shortest_path_length(H, cutoff=2))),
                ("nx  all_pairs_dijkstra_path_length cutoff 3 edges",
                 lambda: sum(1 for _ in B.all_pairs_dijkstra_path_length(H, cutoff=3 * seconds))),
                ("nx  all_pairs_shortest_path cutoff 2",
                 lambda: sum(1 for _ in B.all_pairs_shortest_path(H, cutoff=2)))):
            report(label, best_at_1_and_4_threads(call, args.runs))
    finally:
        nb.set_max_threads(before)


if __name__ == "__main__":
    main()
