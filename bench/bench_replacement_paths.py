"""Replacement paths: hershberger_suri against one scipy Dijkstra per route edge.

The graph is the 1000 x 1000 grid with random weights, equal in both directions,
so hershberger_suri is exact and must match the brute force to the last bit of
tolerance. The brute force removes one route edge at a time (its weight set to
infinity in a copy of the matrix) and runs scipy.sparse.csgraph.dijkstra from the
source. Routes of more than 150 edges get it on an evenly spread sample of 40
route edges; the scipy figure is then the sampled time scaled to the whole route
(marked "est.").

The goal for hershberger_suri is under 3 one-to-all Dijkstra searches whatever
the route length; the last column gives its time in units of one of our own
one-to-all searches on the same graph. Run from the project root with the built
module on PYTHONPATH:

    PYTHONPATH=build/dev python bench/bench_replacement_paths.py
"""
import sys

import numpy as np
import scipy.sparse as sp
from scipy.sparse.csgraph import dijkstra as scipy_dijkstra

import _nubrix as nb
from common import best_of

REPEATS = 5
SIDE = 1000
FULL_BRUTE_MAX_EDGES = 150  # longer routes: brute force on a sample of route edges
BRUTE_SAMPLE = 40


def two_way_random_grid(side, seed):
    """The grid with one random weight in [1, 10) per street, used both ways."""
    s, t, _ = nb.make_grid_graph(side, side).to_coo()
    one_way = s < t
    s, t = s[one_way], t[one_way]
    w = np.random.default_rng(seed).uniform(1.0, 10.0, len(s))
    return nb.Graph.from_coo(side * side, np.concatenate([s, t]), np.concatenate([t, s]),
                             np.concatenate([w, w]))


def to_scipy(graph):
    """CSR matrix with one entry per edge (the grid has no parallel edges)."""
    s, t, w = graph.to_coo()
    n = graph.node_count
    indptr = np.zeros(n + 1, np.int64)
    np.cumsum(np.bincount(s.astype(np.int64), minlength=n), out=indptr[1:])
    return sp.csr_matrix((w, t.astype(np.int32), indptr), shape=(n, n))


def brute_force(matrix, source, target, path, positions):
    """Replacement distance of each route edge at `positions`, one search each."""
    out = []
    for i in positions:
        u, v = path[i], path[i + 1]
        data = matrix.data.copy()
        row = slice(matrix.indptr[u], matrix.indptr[u + 1])
        data[row][matrix.indices[row] == v] = np.inf
        cut = sp.csr_matrix((data, matrix.indices, matrix.indptr), shape=matrix.shape)
        out.append(scipy_dijkstra(cut, directed=True, indices=source)[target])
    return np.array(out)


def run_case(graph, matrix, one_search, source, target):
    t_ours, result = best_of(REPEATS, lambda: nb.hershberger_suri(graph, source, target))
    path = result.primary_path
    edges = len(path) - 1
    if edges <= FULL_BRUTE_MAX_EDGES:
        positions, label = list(range(edges)), ""
    else:
        positions = np.unique(np.linspace(0, edges - 1, BRUTE_SAMPLE).astype(int)).tolist()
        label = " est."
    t_brute, expected = best_of(1, lambda: brute_force(matrix, source, target, path, positions))
    t_brute *= edges / len(positions)
    ours = np.array([result.edge_fragilities[i].replacement_distance for i in positions])
    if not np.allclose(ours, expected, rtol=1e-12, atol=0.0):
        bad = np.flatnonzero(~np.isclose(ours, expected, rtol=1e-12, atol=0.0))
        sys.exit(f"route of {edges} edges: replacement distances differ at {bad[:5]}: "
                 f"ours {ours[bad[:5]]} scipy {expected[bad[:5]]}")
    print(f"hershberger_suri  grid-{SIDE}x{SIDE} route-{edges}-edges  ours {t_ours * 1e3:.0f} ms  "
          f"scipy{label} {t_brute * 1e3:.0f} ms  ratio {t_ours / t_brute:.4f}  "
          f"= {t_ours / one_search:.2f} one-to-all searches")


def main():
    graph = two_way_random_grid(SIDE, 7)
    matrix = to_scipy(graph)
    centre = (SIDE // 2) * SIDE + SIDE // 2
    one_search, _ = best_of(REPEATS, lambda: nb.dijkstra(graph, centre))
    print(f"dijkstra  grid-{SIDE}x{SIDE}  ours {one_search * 1e3:.0f} ms (one one-to-all search)")
    # Targets at growing distance from the centre, then corner to corner.
    for source, target in [(centre, centre + 50 * SIDE + 50), (centre, centre + 200 * SIDE + 250),
                           (centre, SIDE * SIDE - 1), (0, SIDE * SIDE - 1)]:
        run_case(graph, matrix, one_search, source, target)


if __name__ == "__main__":
    main()
