"""Small work stays on one thread: location_fragility on a 5 km place of New York at 1 and
at 4 threads (set_max_threads), for each selection strategy, best of --runs in one run, the
two thread counts alternating run by run; the ratio 4-thread / 1-thread time should not
exceed 1 (a team that costs more than it saves).

Usage: bench_small_work.py [--runs 5] [--radius-km 5] [--places 3]
The machine's load average is printed: while other programs keep the cores busy, starting
a thread team costs milliseconds, which is what the kernels' fork rules guard against.
"""

import argparse
import os

import numpy as np

import _nubrix as nb

from common import NY_ARCS, NY_COORDS, best_of, dimacs_graph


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
                # The two thread counts alternate, run by run, so that a change of the
                # machine's load during the measurement reaches both alike.
                best = {1: float("inf"), 4: float("inf")}
                for _ in range(max(1, args.runs)):
                    for threads in (1, 4):
                        nb.set_max_threads(threads)
                        t, _ = best_of(1, lambda: nb.location_fragility(graph, ch, c))
                        best[threads] = min(best[threads], t)
                for threads in best:
                    times[threads] += best[threads]
            print(f"location  {strategy.name:<20} 1 thread {times[1] * 1e3:8.1f} ms  4 threads {times[4] * 1e3:8.1f} ms  "
                  f"ratio 4/1 {times[4] / times[1]:5.2f}  (goal <= 1: {'met' if times[4] <= times[1] else 'NOT met'})  "
                  f"load {os.getloadavg()[0]:.2f}", flush=True)
    finally:
        nb.set_max_threads(before)


if __name__ == "__main__":
    main()
