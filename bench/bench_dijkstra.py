"""One-to-all Dijkstra: ours against scipy.sparse.csgraph.dijkstra.

Both sides return distances and the predecessor tree, and the timed call of ours
includes reading both arrays back into NumPy, so the Python overhead of each side
is in its figure. Run from the project root with the built module on PYTHONPATH:

    PYTHONPATH=build/dev python bench/bench_dijkstra.py
"""
import sys

import numpy as np
from scipy.sparse.csgraph import dijkstra as scipy_dijkstra

import _nubrix as nb
from common import DATA, best_of, dimacs_arcs, scipy_matrix

REPEATS = 7


def ours(graph, source):
    r = nb.dijkstra(graph, source)
    return r.distances, r.predecessors


def theirs(matrix, source):
    return scipy_dijkstra(matrix, directed=True, indices=source, return_predecessors=True)


def run_case(name, graph, source):
    matrix = scipy_matrix(graph)
    t_ours, (d_ours, _) = best_of(REPEATS, lambda: ours(graph, source))
    t_scipy, (d_scipy, _) = best_of(REPEATS, lambda: theirs(matrix, source))
    if not np.allclose(d_ours, d_scipy, rtol=1e-12, atol=0.0, equal_nan=False):
        bad = np.flatnonzero(~np.isclose(d_ours, d_scipy, rtol=1e-12, atol=0.0))
        sys.exit(f"{name}: distances differ at {bad[:5]}: "
                 f"ours {d_ours[bad[:5]]} scipy {d_scipy[bad[:5]]}")
    print(f"dijkstra  {name}  ours {t_ours * 1e3:.1f} ms  scipy {t_scipy * 1e3:.1f} ms  "
          f"ratio {t_ours / t_scipy:.2f}")


def main():
    run_case("grid-1000x1000", nb.make_grid_graph(1000, 1000), 0)
    rome = DATA / "dimacs" / "rome99.gr"
    if rome.exists():
        n, s, t, w = dimacs_arcs(rome)
        run_case("rome99", nb.Graph.from_coo(n, s, t, w), 0)
    else:
        print(f"dijkstra  rome99  skipped: {rome} not found")


if __name__ == "__main__":
    main()
