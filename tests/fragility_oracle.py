"""Graphs, brute-force oracles and worked examples for the fragility tests.

A blocked directed pair (u, v) removes every parallel edge u -> v and leaves
v -> u in place; the oracle deletes exactly those edges from the COO arrays and
asks scipy's Dijkstra, which shares no code with the library's searches.
"""
import math

import numpy as np
from scipy.sparse.csgraph import dijkstra

import _nubrix as nb
from graph_helpers import coo_graph
from graph_helpers import lightest_weights as min_weights
from scipy_oracle import scipy_distances, scipy_matrix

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


def same_distance(a, b):
    if math.isinf(a) or math.isinf(b):
        return a == b
    return math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-9)


def check_route_entries(graph, result, s, t):
    """The route is a shortest path of the graph, and every entry's replacement is
    the scipy distance with all parallel edges of that direction removed; the ratio
    is replacement / primary (inf without a replacement)."""
    expected = float(scipy_distances(graph, [s])[0][t])
    assert same_distance(result.primary_distance, expected)
    if math.isinf(expected):
        assert result.primary_path == [] and result.edge_fragilities == []
        return
    path = result.primary_path
    assert path[0] == s and path[-1] == t
    best = min_weights(graph)
    assert same_distance(sum(best[(a, b)] for a, b in zip(path, path[1:])), expected)
    assert len(result.edge_fragilities) == len(path) - 1
    for i, e in enumerate(result.edge_fragilities):
        assert (e.source, e.target) == (path[i], path[i + 1])
        replacement = distance_without(graph, [(e.source, e.target)], s, t)
        assert same_distance(e.replacement_distance, replacement), (i, e, replacement)
        if math.isinf(replacement):
            assert e.fragility_ratio == INF
        else:
            assert e.fragility_ratio == e.replacement_distance / result.primary_distance


def result_tuple(r):
    """Every field of a FragilityResult, NaN made comparable."""
    def key(x):
        return "nan" if isinstance(x, float) and math.isnan(x) else x
    return (key(r.primary_distance), tuple(r.primary_path),
            tuple((e.source, e.target, key(e.replacement_distance), key(e.fragility_ratio))
                  for e in r.edge_fragilities))


# --- worked examples ------------------------------------------------------------------
# Small graphs whose route and replacement distances are known by hand. Every exact
# route-level algorithm must give these values (tests/test_fragility_examples.py).
# A `hershberger` entry gives that algorithm's own values where they differ: on
# one-way graphs its values are upper bounds.


def _two_way(edges):
    return edges + [(b, a, w) for a, b, w in edges]


WORKED_EXAMPLES = {
    # Route 0-1-2-3 of unit edges (primary 3) with detours 0-4-1 (2.5), 1-5-2 (7) and
    # 2-6-3 (7): ratios 1.5, 3.0, 3.0; the first of the tied largest is the bottleneck.
    "tied detours": dict(
        n=7, edges=[(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0), (0, 4, 1.25), (4, 1, 1.25),
                    (1, 5, 3.5), (5, 2, 3.5), (2, 6, 3.5), (6, 3, 3.5)],
        source=0, target=3, path=[0, 1, 2, 3], replacements=[4.5, 9.0, 9.0], bottleneck=1),
    # A route of one edge, a bridge: no replacement.
    "single edge": dict(n=8, edges=[(3, 7, 2.0)], source=3, target=7, path=[3, 7],
                        replacements=[INF], bottleneck=0),
    # 0-1 and 2-3 are one-way bridges; 1-2 has a detour over 4. The first bridge on
    # the route is the bottleneck.
    "one-way bridges around a detour": dict(
        n=5, edges=[(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0), (1, 4, 5.0), (4, 2, 5.0)],
        source=0, target=3, path=[0, 1, 2, 3], replacements=[INF, 12.0, INF], bottleneck=0),
    # Two parallel edges 0 -> 1 of weight 1; blocking the pair removes both, and the
    # only other way costs 5.
    "parallel twin": dict(n=3, edges=[(0, 1, 1.0), (0, 1, 1.0), (0, 2, 2.0), (2, 1, 3.0)],
                          source=0, target=1, path=[0, 1], replacements=[5.0], bottleneck=0),
    # Two-way: the parallel edges 1 -> 2 go together; their reverses never help forward.
    "two-way parallel twin": dict(
        n=4, edges=_two_way([(0, 1, 1.0), (1, 2, 1.0), (1, 2, 1.0), (2, 3, 1.0), (0, 3, 10.0)]),
        source=0, target=3, path=[0, 1, 2, 3], replacements=[10.0, 10.0, 10.0], bottleneck=0),
    # Two-way triangles 0-1-2 and 3-4-5 joined by the bridge 2-3.
    "two-way bridge between triangles": dict(
        n=6, edges=_two_way([(0, 1, 1.0), (1, 2, 1.0), (0, 2, 1.5), (2, 3, 1.0), (3, 4, 1.0),
                             (4, 5, 1.0), (3, 5, 1.5)]),
        source=0, target=5, path=[0, 2, 3, 5], replacements=[4.5, INF, 4.5], bottleneck=1),
    # Two-way ring of 12: each edge's replacement is the other way round.
    "two-way ring": dict(n=12, edges=_two_way([(i, (i + 1) % 12, 1.0) for i in range(12)]),
                         source=0, target=4, path=[0, 1, 2, 3, 4], replacements=[8.0] * 4, bottleneck=0),
    # The bridge pair (1, 2) is listed as 1 -> 2; the route 3 -> 0 crosses it as 2 -> 1.
    "bridge crossed against its listing": dict(
        n=6, edges=[(0, 1, 1.0), (1, 0, 1.0), (1, 2, 1.0), (2, 1, 1.0), (2, 3, 1.0), (3, 2, 1.0),
                    (0, 4, 1.0), (4, 1, 1.0), (1, 4, 1.0), (4, 0, 1.0), (2, 5, 1.0), (5, 3, 1.0),
                    (3, 5, 1.0), (5, 2, 1.0)],
        source=3, target=0, path=[3, 2, 1, 0], replacements=[4.0, INF, 4.0], bottleneck=1),
    # One-way route 0 -> ... -> 7. Node 8 hangs below route node 2; 8 -> 9 leads to
    # node 9, which rejoins the route at 5 (and is itself reached from route node 4,
    # so 8 -> 9 is no tree edge). Edges 2 and 3 get 8 -> 9 (3 + 5 + 3); edge 4 the
    # shorter 4 -> 9 (4 + 1 + 3).
    "detour bypasses only some edges": dict(
        n=10, edges=[(i, i + 1, 1.0) for i in range(7)] + [(2, 8, 1.0), (8, 9, 5.0), (4, 9, 1.0), (9, 5, 1.0)],
        source=0, target=7, path=list(range(8)), replacements=[INF, INF, 11.0, 11.0, 8.0, INF, INF],
        bottleneck=0),
    # Route 0 -> 1 -> 2 -> 3. Without 1 -> 2 the trip is 0 -> 1 -> 4 -> 5 -> 3 (9), but
    # node 5's forward and backward tree paths both run over 1 -> 2 and no single
    # non-tree edge joins the two sides: hershberger_suri finds no replacement.
    "detour rejoins behind the failed edge": dict(
        n=6, edges=[(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0), (2, 5, 1.0), (5, 1, 1.0), (5, 3, 5.0),
                    (1, 4, 1.0), (4, 5, 2.0)],
        source=0, target=3, path=[0, 1, 2, 3], replacements=[INF, 9.0, 8.0], bottleneck=0,
        hershberger=[INF, INF, 8.0]),
}

