"""One-to-all Dijkstra: ours against scipy.sparse.csgraph.dijkstra.

Both sides return distances and the predecessor tree, and the timed call of ours
includes reading both arrays back into NumPy, so the Python overhead of each side
is in its figure. Run from the project root with the built module on PYTHONPATH:

    PYTHONPATH=build/dev python bench/bench_dijkstra.py
"""
import sys
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp
from scipy.sparse.csgraph import dijkstra as scipy_dijkstra

import _nubrix as nb

# The shared data folder sits next to the project root (or next to the folder of
# worktrees that holds it).
DATA = next((p / "shared" / "data" for p in Path(__file__).resolve().parents[1].parents
             if (p / "shared" / "data").is_dir()), Path("shared") / "data")
REPEATS = 7


def read_dimacs_gr(path):
    """Arcs of a DIMACS shortest-path file: 'p sp n m' header, 'a u v w' lines, 1-based ids."""
    n = 0
    src, dst, wgt = [], [], []
    with open(path, encoding="ascii") as f:
        for line in f:
            if line.startswith("a "):
                _, u, v, w = line.split()
                src.append(int(u) - 1)
                dst.append(int(v) - 1)
                wgt.append(float(w))
            elif line.startswith("p "):
                n = int(line.split()[2])
    return n, np.array(src, np.uint32), np.array(dst, np.uint32), np.array(wgt, np.float64)


def to_scipy(graph):
    """The graph as a CSR matrix scipy can search: parallel edges collapsed to
    their minimum, self loops dropped (they never shorten a path)."""
    s, t, w = graph.to_coo()
    keep = s != t
    s, t, w = s[keep].astype(np.int64), t[keep].astype(np.int64), w[keep]
    n = graph.node_count
    order = np.lexsort((w, t, s))
    s, t, w = s[order], t[order], w[order]
    first = np.ones(len(s), bool)
    first[1:] = (s[1:] != s[:-1]) | (t[1:] != t[:-1])
    s, t, w = s[first], t[first], w[first]
    indptr = np.zeros(n + 1, np.int64)
    np.cumsum(np.bincount(s, minlength=n), out=indptr[1:])
    return sp.csr_matrix((w, t.astype(np.int32), indptr), shape=(n, n))


def best_of(fn):
    best = float("inf")
    out = None
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def ours(graph, source):
    r = nb.dijkstra(graph, source)
    return r.distances, r.predecessors


def theirs(matrix, source):
    return scipy_dijkstra(matrix, directed=True, indices=source, return_predecessors=True)


def run_case(name, graph, source):
    matrix = to_scipy(graph)
    t_ours, (d_ours, _) = best_of(lambda: ours(graph, source))
    t_scipy, (d_scipy, _) = best_of(lambda: theirs(matrix, source))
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
        n, s, t, w = read_dimacs_gr(rome)
        run_case("rome99", nb.Graph.from_coo(n, s, t, w), 0)
    else:
        print(f"dijkstra  rome99  skipped: {rome} not found")


if __name__ == "__main__":
    main()
