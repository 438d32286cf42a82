"""Small graphs for the Python tests."""
import numpy as np

import _nubrix as nb


def graph(n, edges, weights=None):
    """Graph whose CSR order keeps the listed order within each source (unit weights
    unless given)."""
    src = np.array([e[0] for e in edges], dtype=np.uint32)
    dst = np.array([e[1] for e in edges], dtype=np.uint32)
    w = np.ones(len(edges)) if weights is None else np.asarray(weights, dtype=np.float64)
    return nb.Graph.from_coo(n, src, dst, w)


def both_ways(pairs):
    """Both directions of each (u, v), one after the other."""
    return [e for u, v in pairs for e in ((u, v), (v, u))]


def weighted_graph(n, edges, two_way=False):
    """Edges (u, v, w) in the listed CSR order; with two_way each also as v -> u."""
    if two_way:
        edges = list(edges) + [(v, u, w) for u, v, w in edges]
    s = np.array([e[0] for e in edges], np.uint32)
    t = np.array([e[1] for e in edges], np.uint32)
    w = np.array([e[2] for e in edges], np.float64)
    return nb.Graph.from_coo(n, s, t, w)
