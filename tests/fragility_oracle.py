"""Graphs and brute-force oracles for the fragility tests.

A blocked directed pair (u, v) removes every parallel edge u -> v and leaves
v -> u in place; the oracle deletes exactly those edges from the COO arrays and
asks scipy's Dijkstra, which shares no code with the library's searches.
"""
import math

import numpy as np
from scipy.sparse.csgraph import dijkstra

import _nubrix as nb
from graph_helpers import coo_graph
from scipy_oracle import scipy_matrix

INF = math.inf


def csr_graph(n, edges, coords=None):
    """A graph whose CSR order is the listed order of each node's edges."""
    return coo_graph(n, edges, coords=coords)


def hierarchy(graph):
    ch = nb.build_ch(graph)
    return ch, nb.ShortcutIndex(ch)


def random_graph(seed, n, kind, integer_weights=True, extra=None):
    """Random test graphs of three kinds, all with isolated-free spanning trees so
    that most pairs are reachable, plus a few dead ends so that some are not:
    "two-way" (every road both ways, same weight), "one-way" (directed edges only)
    and "parallel" (two-way roads with parallel copies, some of equal weight)."""
    rng = np.random.default_rng(seed)
    extra = n if extra is None else extra

    def weights(k):
        if integer_weights:
            return rng.integers(1, 10, k).astype(np.float64)
        return rng.random(k) * 10.0 + 0.01

    parent = np.array([rng.integers(0, i) for i in range(1, n)], np.int64)
    s = np.concatenate([np.arange(1, n), rng.integers(0, n, extra)])
    t = np.concatenate([parent, rng.integers(0, n, extra)])
    w = weights(len(s))
    if kind == "one-way":
        flip = rng.random(len(s)) < 0.5
        s, t = np.where(flip, t, s), np.where(flip, s, t)
        # A few extra edges back so that cycles exist in both directions.
        back = rng.integers(0, len(s), n // 2)
        s, t, w = np.concatenate([s, t[back]]), np.concatenate([t, s[back]]), np.concatenate([w, weights(len(back))])
    else:
        s, t, w = np.concatenate([s, t]), np.concatenate([t, s]), np.concatenate([w, w])
        if kind == "parallel":
            dup = rng.integers(0, len(s), len(s) // 4)
            same = rng.random(len(dup)) < 0.5
            s = np.concatenate([s, s[dup]])
            t = np.concatenate([t, t[dup]])
            w = np.concatenate([w, np.where(same, w[dup], w[dup] + weights(len(dup)))])
    order = rng.permutation(len(s))
    return nb.Graph.from_coo(n, s[order].astype(np.uint32), t[order].astype(np.uint32), w[order])


class _Coo:
    def __init__(self, n, s, t, w):
        self.node_count, self._coo = n, (s, t, w)

    def to_coo(self):
        return self._coo


def distances_without(graph, blocked, source):
    """scipy distances from `source` on the graph without every edge of the
    listed directed pairs."""
    s, t, w = graph.to_coo()
    keep = np.ones(len(s), bool)
    for a, b in blocked:
        keep &= ~((s == a) & (t == b))
    matrix = scipy_matrix(_Coo(graph.node_count, s[keep], t[keep], w[keep]))
    return dijkstra(matrix, directed=True, indices=source)


def distance_without(graph, blocked, source, target):
    return float(distances_without(graph, blocked, source)[target])


def min_weights(graph):
    s, t, w = graph.to_coo()
    best = {}
    for a, b, c in zip(s.tolist(), t.tolist(), w.tolist()):
        best[(a, b)] = min(c, best.get((a, b), INF))
    return best


def same_distance(a, b):
    if math.isinf(a) or math.isinf(b):
        return a == b
    return math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-9)


def result_tuple(r):
    """Every field of a FragilityResult, NaN made comparable."""
    def key(x):
        return "nan" if isinstance(x, float) and math.isnan(x) else x
    return (key(r.primary_distance), tuple(r.primary_path),
            tuple((e.source, e.target, key(e.replacement_distance), key(e.fragility_ratio))
                  for e in r.edge_fragilities))
