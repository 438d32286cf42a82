"""Shortest distances from scipy.sparse.csgraph on a library graph."""
import numpy as np
import scipy.sparse as sp
from scipy.sparse.csgraph import dijkstra


def scipy_matrix(graph, reverse=False):
    """The graph as a CSR matrix: parallel edges collapsed to their minimum, self
    loops and infinite edges dropped (neither ever shortens a path). The matrix is
    built from its CSR arrays directly, so zero-weight edges stay explicit entries,
    which scipy searches as edges of weight 0."""
    s, t, w = graph.to_coo()
    if reverse:
        s, t = t, s
    n = graph.node_count
    keep = (s != t) & np.isfinite(w)
    s, t, w = s[keep].astype(np.int64), t[keep].astype(np.int64), w[keep]
    order = np.lexsort((w, t, s))
    s, t, w = s[order], t[order], w[order]
    first = np.ones(len(s), bool)
    first[1:] = (s[1:] != s[:-1]) | (t[1:] != t[:-1])
    s, t, w = s[first], t[first], w[first]
    indptr = np.zeros(n + 1, np.int64)
    np.cumsum(np.bincount(s, minlength=n), out=indptr[1:])
    matrix = sp.csr_matrix((w, t, indptr), shape=(n, n))
    assert matrix.nnz == len(w)  # no entry, zero or not, was dropped
    return matrix


def scipy_distances(graph, sources=None, reverse=False):
    """Rows of distances from `sources` (all nodes when None); with reverse=True,
    distances towards them."""
    return dijkstra(scipy_matrix(graph, reverse), directed=True, indices=sources)
