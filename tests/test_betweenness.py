"""Edge and node betweenness: exact and sampled sources, ties, range limits,
capacities, thread counts and path counts beyond the double range."""
import heapq
import math
import random
import re
import subprocess
import sys
import textwrap
from fractions import Fraction
from pathlib import Path

import networkx as nx
import numpy as np
import pytest

import _nubrix as nb
from graph_helpers import both_ways, graph, weighted_graph
from reference_rng import Mt19937_64, shuffled


def exact_distances(n, edges, s):
    """Dijkstra over (u, v, w) edges with exact (integer or Fraction) lengths."""
    out = [[] for _ in range(n)]
    for u, v, w in edges:
        out[u].append((v, w))
    d = [math.inf] * n
    d[s] = 0
    heap = [(0, s)]
    while heap:
        du, u = heapq.heappop(heap)
        if du > d[u]:
            continue
        for v, w in out[u]:
            if du + w < d[v]:
                d[v] = du + w
                heapq.heappush(heap, (d[v], v))
    return d


def csr_edges(g):
    s, t, w = g.to_coo()
    return list(zip(s.tolist(), t.tolist(), w.tolist()))


def brute_betweenness(n, edges, sources=None, limit=None):
    """Scores from all-pairs distances and path counts, in exact arithmetic.

    edges are (u, v, w) in CSR order with integer weights >= 1, so equal lengths
    are exact. An s-t pair counts when t is reachable and, with a limit, at most
    that far; edge (u, v, w) gets sigma(s, u) * sigma(v, t) / sigma(s, t) of the
    pair when it lies on a shortest s-t path (parallel edges are paths of their
    own), node x gets sigma(s, x) * sigma(x, t) / sigma(s, t) for s != x != t.
    """
    dist, sigma = [], []
    for s in range(n):
        d = exact_distances(n, edges, s)
        count = [0] * n
        count[s] = 1
        for x in sorted((x for x in range(n) if d[x] < math.inf), key=lambda x: d[x]):
            for u, v, w in edges:
                if v == x and u != x and d[u] + w == d[x]:
                    count[x] += count[u]
        dist.append(d)
        sigma.append(count)
    sources = range(n) if sources is None else sources
    edge_scores = [Fraction(0)] * len(edges)
    node_scores = [Fraction(0)] * n
    for s in sources:
        for t in range(n):
            dst = dist[s][t]
            if t == s or dst == math.inf or (limit is not None and dst > limit):
                continue
            for i, (u, v, w) in enumerate(edges):
                if dist[s][u] + w + dist[v][t] == dst:
                    edge_scores[i] += Fraction(sigma[s][u] * sigma[v][t], sigma[s][t])
            for x in range(n):
                if x not in (s, t) and dist[s][x] + dist[x][t] == dst:
                    node_scores[x] += Fraction(sigma[s][x] * sigma[x][t], sigma[s][t])
    return [float(x) for x in edge_scores], [float(x) for x in node_scores]


def literal_brandes(n, edges, sources, limit=0.0):
    """The accumulation step by step as specified: a (distance, node) heap,
    equal lengths within 1e-10, predecessor lists in relaxation order, doubles."""
    out = [[] for _ in range(n)]
    for e, (u, v, w) in enumerate(edges):
        out[u].append((v, w, e))
    edge_scores, node_scores = [0.0] * len(edges), [0.0] * n
    for s in sources:
        dist, sigma, delta = [math.inf] * n, [0.0] * n, [0.0] * n
        preds = [[] for _ in range(n)]
        dist[s], sigma[s] = 0.0, 1.0
        heap, stack = [(0.0, s)], []
        while heap:
            d, u = heapq.heappop(heap)
            if d > dist[u] or (limit > 0 and d > limit):
                continue
            stack.append(u)
            for v, w, e in out[u]:
                nd = dist[u] + w
                if dist[v] > nd:
                    dist[v], sigma[v], preds[v] = nd, sigma[u], [(u, e)]
                    heapq.heappush(heap, (nd, v))
                elif abs(nd - dist[v]) < 1e-10:
                    sigma[v] += sigma[u]
                    preds[v].append((u, e))
        while stack:
            w = stack.pop()
            for v, e in preds[w]:
                c = sigma[v] / sigma[w] * (1 + delta[w])
                delta[v] += c
                edge_scores[e] += c
            if w != s:
                node_scores[w] += delta[w]
    return edge_scores, node_scores


def random_multigraph(seed, n, m, max_w, two_way):
    rng = random.Random(seed)
    edges = [(rng.randrange(n), rng.randrange(n), float(rng.randint(1, max_w))) for _ in range(m)]
    return weighted_graph(n, edges, two_way=two_way)


def config(**fields):
    c = nb.BetweennessConfig()
    for k, v in fields.items():
        setattr(c, k, v)
    return c


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("n, m, max_w, two_way", [
    (12, 30, 3, False),  # weighted, directed, ties, parallel edges, self loops
    (14, 40, 1, False),  # unit weights: the level-by-level search
    (10, 14, 4, True),   # weighted two-way
    (9, 12, 1, True),    # unit two-way
])
def test_matches_brute_force_path_counts(seed, n, m, max_w, two_way):
    g = random_multigraph(seed, n, m, max_w, two_way)
    edges = csr_edges(g)
    r = nb.edge_betweenness(g)
    exp_e, exp_n = brute_betweenness(n, edges)
    np.testing.assert_allclose(r.edge_scores, exp_e, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(r.node_scores, exp_n, rtol=1e-12, atol=1e-12)
    assert r.sources_used == n
    assert r.criticality == []


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("kind", ["weighted", "unit", "two-way"])
def test_matches_networkx_on_simple_graphs(seed, kind):
    rng = random.Random(seed)
    n = 40
    G = nx.gnm_random_graph(n, 90, seed=seed, directed=kind != "two-way")
    if kind == "two-way":
        G = G.to_directed()
    for u, v in G.edges:
        G[u][v]["weight"] = rng.uniform(0.5, 3.0) if kind != "unit" else 1.0
    edges = [(u, v, d["weight"]) for u, v, d in G.edges(data=True)]
    g = weighted_graph(n, edges)
    r = nb.edge_betweenness(g)
    expected_edges = nx.edge_betweenness_centrality(G, normalized=False, weight="weight")
    expected_nodes = nx.betweenness_centrality(G, normalized=False, weight="weight")
    got = {(u, v): x for (u, v, _), x in zip(csr_edges(g), r.edge_scores)}
    for (u, v), x in expected_edges.items():
        assert got[(u, v)] == pytest.approx(x, rel=1e-9, abs=1e-9)
    np.testing.assert_allclose(r.node_scores, [expected_nodes[v] for v in range(n)], rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("k, seed", [(1, 42), (3, 5), (7, 123)])
def test_sampled_sources_are_the_seeded_shuffle_scaled(k, seed):
    n = 13
    g = random_multigraph(seed, n, 36, 3, False)
    r = nb.edge_betweenness(g, config(sample_sources=k, seed=seed))
    sources = shuffled(n, Mt19937_64(seed))[:k]
    exp_e, exp_n = brute_betweenness(n, csr_edges(g), sources=sources)
    scale = n / k
    assert r.sources_used == k
    np.testing.assert_allclose(r.edge_scores, np.array(exp_e) * scale, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(r.node_scores, np.array(exp_n) * scale, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("seed", range(6))
def test_ties_and_order_follow_the_specified_accumulation(seed):
    # Lengths within 1e-10 of each other, positive self loops and parallel edges:
    # the deterministic run equals the step-by-step accumulation bit for bit.
    rng = random.Random(seed)
    n = 16
    lengths = [1.0, 1.0 + 4e-11, 1.0 + 3e-10, 2.0, 0.5]
    edges = [(rng.randrange(n), rng.randrange(n), rng.choice(lengths)) for _ in range(45)]
    g = weighted_graph(n, edges, two_way=seed % 2 == 1)
    limit = 0.0 if seed < 4 else 2.0
    r = nb.edge_betweenness(g, config(deterministic=True, range_limit=limit))
    exp_e, exp_n = literal_brandes(n, csr_edges(g), range(n), limit)
    assert r.edge_scores == exp_e
    assert r.node_scores == exp_n


# ---------------------------------------------------------------------------------------------
# zero-length edges and self loops: scores count shortest paths


def simple_path_betweenness(n, edges, sources=None, limit=None):
    """Scores by listing every simple path (as CSR edges) from each source, integer lengths.

    The shortest s-t paths are the simple paths of least length; without cycles of
    zero length every shortest walk is one of them. Edge e gets the share of those
    paths that use it, node x the share that pass through it."""
    out = [[] for _ in range(n)]
    for e, (u, v, w) in enumerate(edges):
        out[u].append((v, int(w), e))
    edge_scores = [Fraction(0)] * len(edges)
    node_scores = [Fraction(0)] * n
    for s in (range(n) if sources is None else sources):
        best = {}  # t -> (length, [paths as (nodes, edges)])
        stack = [(s, 0, (s,), ())]
        while stack:
            u, length, nodes, path = stack.pop()
            if u != s:
                known = best.get(u)
                if known is None or length < known[0]:
                    best[u] = (length, [(nodes, path)])
                elif length == known[0]:
                    known[1].append((nodes, path))
            for v, w, e in out[u]:
                if v not in nodes:
                    stack.append((v, length + w, nodes + (v,), path + (e,)))
        for t, (length, paths) in best.items():
            if limit is not None and length > limit:
                continue
            share = Fraction(1, len(paths))
            for nodes, path in paths:
                for e in path:
                    edge_scores[e] += share
                for x in nodes[1:-1]:
                    node_scores[x] += share
    return [float(x) for x in edge_scores], [float(x) for x in node_scores]


def zero_dag_multigraph(seed, n, m):
    """Integer lengths 0..3 with parallel edges and self loops (zero-length ones too); the
    zero-length edges between distinct nodes run up a random ranking, so they form no cycle."""
    rng = random.Random(seed)
    rank = list(range(n))
    rng.shuffle(rank)
    edges = []
    for _ in range(m):
        u, v, w = rng.randrange(n), rng.randrange(n), rng.choice([0, 0, 1, 1, 2, 3])
        if w == 0 and u != v and rank[u] > rank[v]:
            u, v = v, u
        edges.append((u, v, float(w)))
        if rng.random() < 0.15:
            edges.append((u, v, float(w)))  # an equal parallel edge: a path of its own
    return weighted_graph(n, edges)


@pytest.mark.parametrize("edges, n, edge_scores, node_scores", [
    # A zero-length self loop on the way: it is on no path and doubles nothing.
    ([(0, 1, 1.0), (1, 1, 0.0), (1, 2, 1.0)], 3, [2.0, 0.0, 2.0], [0.0, 1.0, 0.0]),
    # A zero-length edge from a higher id to a lower one at the same distance:
    # 0-1 and 0-3 each have two shortest paths, one through 2.
    ([(0, 1, 1.0), (0, 2, 1.0), (1, 3, 1.0), (2, 1, 0.0)], 4, [1.0, 2.0, 3.0, 3.0], [0.0, 2.0, 1.0, 0.0]),
    # Within the tolerance of equal: node 1 is settled first, then reached again from 2.
    ([(0, 1, 1.0), (0, 2, 1.0 + 5e-11), (1, 3, 1.0), (2, 1, 0.0)], 4, [1.0, 2.0, 3.0, 3.0], [0.0, 2.0, 1.0, 0.0]),
    # The same with the ids the other way round: the order of ids changes nothing.
    ([(0, 1, 1.0), (0, 2, 1.0), (1, 2, 0.0), (2, 3, 1.0)], 4, [2.0, 1.0, 3.0, 3.0], [0.0, 1.0, 2.0, 0.0]),
    # A chain of zero-length edges back down the ids, and a self loop at the source.
    ([(0, 0, 0.0), (0, 3, 1.0), (3, 2, 0.0), (2, 1, 0.0)], 4, [0.0, 3.0, 3.0, 4.0], [0.0, 0.0, 2.0, 2.0]),
    # A zero-length cycle 1 <-> 2 whose members are both reached from 0 at distance 1: a
    # path from 0 enters the group where it is going, so 0-3 runs through 2 only (the
    # documented rule; the detour 0-1-2-3 is not counted). From 1, 2 is one edge deeper.
    ([(0, 1, 1.0), (0, 2, 1.0), (1, 2, 0.0), (2, 1, 0.0), (2, 3, 1.0)], 4, [1.0, 2.0, 2.0, 1.0, 3.0],
     [0.0, 0.0, 2.0, 0.0]),
])
def test_zero_length_edges_and_self_loops_count_shortest_paths(edges, n, edge_scores, node_scores):
    g = weighted_graph(n, edges)
    assert csr_edges(g) == sorted(edges, key=lambda e: e[0])
    for c in (config(), config(deterministic=True)):
        r = nb.edge_betweenness(g, c)
        assert r.edge_scores == edge_scores
        assert r.node_scores == node_scores


def assert_scores(result, edge_scores, node_scores):
    np.testing.assert_allclose(result.edge_scores, edge_scores, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(result.node_scores, node_scores, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("n, m", [(7, 16), (9, 20)])
def test_zero_lengths_loops_and_parallel_edges_match_simple_path_counts(seed, n, m):
    g = zero_dag_multigraph(seed, n, m)
    edges = csr_edges(g)
    exp_e, exp_n = simple_path_betweenness(n, edges)
    for c in (config(), config(deterministic=True)):
        assert_scores(nb.edge_betweenness(g, c), exp_e, exp_n)
    assert_scores(nb.edge_betweenness(g, config(range_limit=2.0)), *simple_path_betweenness(n, edges, limit=2))
    r = nb.edge_betweenness(g, config(sample_sources=3, seed=seed))
    exp_e, exp_n = simple_path_betweenness(n, edges, sources=shuffled(n, Mt19937_64(seed))[:3])
    np.testing.assert_allclose(r.edge_scores, np.array(exp_e) * n / 3, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(r.node_scores, np.array(exp_n) * n / 3, rtol=1e-12, atol=1e-12)


def test_zero_length_edges_on_a_larger_graph_match_exact_path_counts():
    # Lengths 1..3 with about every tenth edge of length zero, all running up the ids
    # (no zero-length cycles), and zero-length self loops: enough sources for the
    # parallel loop; every variant gives the exact path counts.
    rng = random.Random(5)
    n = 60
    edges = []
    for _ in range(200):
        u, v = sorted(rng.sample(range(n), 2))
        edges.append((u, v, 0.0 if rng.random() < 0.1 else float(rng.randint(1, 3))))
    edges += [(v, v, 0.0) for v in range(0, n, 7)]
    g = weighted_graph(n, edges)
    edges = csr_edges(g)
    exp_e, exp_n = dag_path_betweenness(n, edges, range(n))
    for c in (config(), config(deterministic=True)):
        assert_scores(nb.edge_betweenness(g, c), exp_e, exp_n)


def dag_path_betweenness(n, edges, sources, limit=None):
    """Path counts on each source's shortest-path graph (integer lengths), exactly.

    The tight edges (d[u] + w == d[v], no self loops, none into the source) form the
    shortest-path graph. Where zero-length edges make it cyclic, each strongly connected
    group keeps its edges from outside and, inside, only those that lead one edge
    farther from the group's nearest entry (a member with an edge from outside, or the
    source): the rule the library documents. Scores count the paths of what is kept:
    edge (u, v) gets sigma(s, u) back(v, t) / sigma(s, t) of each pair s-t."""
    edge_scores = [Fraction(0)] * len(edges)
    node_scores = [Fraction(0)] * n
    for s in sources:
        d = exact_distances(n, edges, s)
        ok = [d[x] < math.inf and (limit is None or d[x] <= limit) for x in range(n)]
        tight = [(e, u, v) for e, (u, v, w) in enumerate(edges)
                 if ok[u] and ok[v] and u != v and v != s and d[u] + w == d[v]]
        G = nx.DiGraph()
        G.add_nodes_from(x for x in range(n) if ok[x])
        G.add_edges_from((u, v) for _, u, v in tight)
        group = {}
        for i, members in enumerate(nx.strongly_connected_components(G)):
            for x in members:
                group[x] = i
        depth = {}
        for i in set(group.values()):
            members = [x for x in group if group[x] == i]
            inner = nx.DiGraph()
            inner.add_nodes_from(members)
            inner.add_edges_from((u, v) for _, u, v in tight if group[u] == group[v] == i)
            entries = [x for x in members if x == s or any(v == x and group[u] != i for _, u, v in tight)]
            lengths = nx.multi_source_dijkstra_path_length(inner, entries, weight=lambda *_: 1)
            depth.update(lengths)
        kept = [(e, u, v) for e, u, v in tight if group[u] != group[v] or depth[v] == depth[u] + 1]
        D = nx.MultiDiGraph()
        D.add_nodes_from(G.nodes)
        D.add_edges_from((u, v) for _, u, v in kept)
        order = list(nx.topological_sort(D))
        sigma = {x: 0 for x in order}
        sigma[s] = 1
        for x in order:
            for _, u, v in kept:
                if v == x:
                    sigma[x] += sigma[u]
        for t in order:
            if t == s:
                continue
            back = {x: 0 for x in order}
            back[t] = 1
            for x in reversed(order):
                for _, u, v in kept:
                    if u == x:
                        back[x] += back[v]
            for e, u, v in kept:
                edge_scores[e] += Fraction(sigma[u] * back[v], sigma[t])
            for x in order:
                if x not in (s, t):
                    node_scores[x] += Fraction(sigma[x] * back[x], sigma[t])
    return [float(x) for x in edge_scores], [float(x) for x in node_scores]


@pytest.mark.parametrize("seed", range(6))
def test_zero_length_cycles_count_the_documented_paths(seed):
    # Two-way zero-length edges (a junction drawn as several nodes) and zero-length
    # rings: nodes at one distance joined by cycles.
    rng = random.Random(seed)
    n = 14
    edges = [(rng.randrange(n), rng.randrange(n), float(rng.randint(1, 3))) for _ in range(30)]
    for _ in range(4):
        u, v = rng.sample(range(n), 2)
        edges += [(u, v, 0.0), (v, u, 0.0)]
    ring = rng.sample(range(n), 3)
    edges += [(ring[i], ring[(i + 1) % 3], 0.0) for i in range(3)]
    edges += [(v, v, 0.0) for v in rng.sample(range(n), 3)]
    g = weighted_graph(n, edges)
    edges = csr_edges(g)
    exp_e, exp_n = dag_path_betweenness(n, edges, range(n))
    for c in (config(), config(deterministic=True)):
        assert_scores(nb.edge_betweenness(g, c), exp_e, exp_n)
    assert_scores(nb.edge_betweenness(g, config(range_limit=2.0)), *dag_path_betweenness(n, edges, range(n), limit=2))


@pytest.mark.parametrize("seed", range(4))
def test_parallel_edges_and_loops_match_networkx_on_the_subdivided_graph(seed):
    # networkx merges parallel edges; splitting every edge at its middle keeps each a
    # path of its own, and the subset variants count the pairs of original nodes only.
    rng = random.Random(seed)
    n = 15
    edges = [(rng.randrange(n), rng.randrange(n), float(rng.randint(1, 3))) for _ in range(40)]
    edges += [e for e in edges[:8]]  # equal parallel edges
    g = weighted_graph(n, edges)
    edges = csr_edges(g)
    G = nx.DiGraph()
    G.add_nodes_from(range(n))
    for e, (u, v, w) in enumerate(edges):
        G.add_edge(u, ("mid", e), weight=w / 2)
        G.add_edge(("mid", e), v, weight=w / 2)
    nodes = list(range(n))
    exp_e = nx.edge_betweenness_centrality_subset(G, nodes, nodes, normalized=False, weight="weight")
    exp_n = nx.betweenness_centrality_subset(G, nodes, nodes, normalized=False, weight="weight")
    r = nb.edge_betweenness(g)
    np.testing.assert_allclose(r.edge_scores, [exp_e[(u, ("mid", e))] for e, (u, _, _) in enumerate(edges)],
                               rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(r.node_scores, [exp_n[x] for x in nodes], rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("limit", [1.0, 2.5, 4.0])
@pytest.mark.parametrize("max_w", [1, 3])
def test_range_limit_counts_only_pairs_within_it(limit, max_w):
    n = 12
    g = random_multigraph(17, n, 30, max_w, True)
    r = nb.edge_betweenness(g, config(range_limit=limit))
    exp_e, exp_n = brute_betweenness(n, csr_edges(g), limit=limit)
    np.testing.assert_allclose(r.edge_scores, exp_e, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(r.node_scores, exp_n, rtol=1e-12, atol=1e-12)


def test_small_cases():
    # Directed path 0->1->2.
    r = nb.edge_betweenness(graph(3, [(0, 1), (1, 2)]))
    assert r.edge_scores == [2.0, 2.0] and r.node_scores == [0.0, 1.0, 0.0]
    # Parallel edges of equal length share the pair; a longer one gets nothing.
    assert nb.edge_betweenness(weighted_graph(2, [(0, 1, 1.0), (0, 1, 1.0)])).edge_scores == [0.5, 0.5]
    assert nb.edge_betweenness(weighted_graph(2, [(0, 1, 1.0), (0, 1, 2.0)])).edge_scores == [1.0, 0.0]
    # Nodes without edges; no nodes at all.
    r = nb.edge_betweenness(graph(4, []))
    assert r.edge_scores == [] and r.node_scores == [0.0] * 4 and r.sources_used == 4
    r = nb.edge_betweenness(graph(0, []), config(edge_capacity=[]))
    assert (r.edge_scores, r.node_scores, r.sources_used, r.criticality) == ([], [], 0, [])
    # range_limit 1.5 on the unit path 0->1->2->3: each source reaches one step.
    r = nb.edge_betweenness(graph(4, [(0, 1), (1, 2), (2, 3)]), config(range_limit=1.5))
    assert r.edge_scores == [1.0, 1.0, 1.0] and r.node_scores == [0.0] * 4


@pytest.mark.parametrize("w13, w23, expected", [
    (2.0, 2.0 + 5e-11, [0.5, 0.5]),    # within the tolerance: two shortest paths
    (2.0, 2.0 + 2e-10, [1.0, 0.0]),    # beyond it: only the first
    (2.0 + 5e-11, 2.0, [0.0, 1.0]),    # the later, strictly shorter candidate replaces the first
])
def test_ties_follow_the_order_of_relaxation(w13, w23, expected):
    g = weighted_graph(4, [(0, 1, 1.0), (0, 2, 1.0), (1, 3, w13), (2, 3, w23)])
    r = nb.edge_betweenness(g)
    into_3 = [x for (_, v, _), x in zip(csr_edges(g), r.edge_scores) if v == 3]
    # Sources 1 and 2 give their own edge into 3 one pair each; source 0 splits
    # the pair 0-3 as the tie rule decides.
    assert into_3 == [1.0 + expected[0], 1.0 + expected[1]]


def test_sample_not_below_node_count_means_every_source():
    g = random_multigraph(3, 10, 25, 3, False)
    full = nb.edge_betweenness(g, config(deterministic=True))
    for k in (10, 11, 2**32 - 1):
        r = nb.edge_betweenness(g, config(sample_sources=k, deterministic=True))
        assert r.sources_used == 10
        assert r.edge_scores == full.edge_scores and r.node_scores == full.node_scores


def test_one_sampled_source_scales_by_node_count():
    g = graph(10, both_ways([(i, i + 1) for i in range(9)]))
    r = nb.edge_betweenness(g, config(sample_sources=1, seed=42))
    (s,) = shuffled(10, Mt19937_64(42))[:1]
    exp_e, exp_n = brute_betweenness(10, csr_edges(g), sources=[s])
    assert r.sources_used == 1
    assert r.edge_scores == [10.0 * x for x in exp_e]
    assert r.node_scores == [10.0 * x for x in exp_n]


def test_criticality_and_capacity_weighted_importance():
    g = graph(3, [(0, 1), (1, 2)])
    r = nb.edge_betweenness(g, config(edge_capacity=[4.0, 0.0]))
    assert r.criticality == [0.5, 0.0]
    assert nb.edge_betweenness(g, config(edge_capacity=[4.0, -1.0])).criticality == [0.5, 0.0]
    assert nb.edge_betweenness(g, config(edge_capacity=[])).criticality == []
    for wrong in ([4.0], [4.0, 1.0, 2.0]):
        with pytest.raises(ValueError, match=re.escape(
                f"edge_betweenness: edge_capacity must be empty or have one entry per edge (2), got {len(wrong)}")):
            nb.edge_betweenness(g, config(edge_capacity=wrong))
    assert nb.capacity_weighted_importance(r, [10, 0.5]) == [20.0, 1.0]
    with pytest.raises(ValueError, match="^capacity_weighted_importance: capacity length must equal edge_count$"):
        nb.capacity_weighted_importance(r, [1.0, 2.0, 3.0])


def test_sampled_criticality_uses_scaled_scores():
    g = graph(10, both_ways([(i, i + 1) for i in range(9)]))
    cap = [2.0] * 18
    r = nb.edge_betweenness(g, config(sample_sources=3, edge_capacity=cap))
    assert r.criticality == [x / 2.0 for x in r.edge_scores]


def test_deterministic_runs_are_identical_for_any_thread_count(thread_cap):
    g = nb.make_random_graph(600, 1500, 1.0, 10.0, 9)
    thread_cap(1)
    one = nb.edge_betweenness(g, config(deterministic=True))
    thread_cap(4)
    four = nb.edge_betweenness(g, config(deterministic=True))
    parallel = nb.edge_betweenness(g)
    assert one.edge_scores == four.edge_scores and one.node_scores == four.node_scores
    np.testing.assert_allclose(parallel.edge_scores, one.edge_scores, rtol=1e-12)
    np.testing.assert_allclose(parallel.node_scores, one.node_scores, rtol=1e-12)
    sampled = [nb.edge_betweenness(g, config(sample_sources=50, seed=3)) for _ in range(2)]
    thread_cap(1)
    sampled.append(nb.edge_betweenness(g, config(sample_sources=50, seed=3)))
    for r in sampled[1:]:
        np.testing.assert_allclose(r.edge_scores, sampled[0].edge_scores, rtol=1e-12)


@pytest.mark.parametrize("weights", [
    [1e308] * 3,                  # one length: the level-by-level search
    [1e308, 1.5e308, 1.7e308],   # the heap search
])
def test_path_lengths_that_overflow_are_unreachable(weights):
    # Along a two-way path every sum of two lengths overflows to infinity, which is not
    # reachable: each edge carries its own pair only. The level search once took the
    # infinite level for unreached nodes and wrote past its arrays, so run in a child.
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        import _nubrix as nb
        from graph_helpers import weighted_graph
        g = weighted_graph(4, [(0, 1, {weights[0]!r}), (1, 2, {weights[1]!r}), (2, 3, {weights[2]!r})], two_way=True)
        for fields in ({{}}, {{"deterministic": True}}, {{"sample_sources": 2}}, {{"range_limit": 1e309}}):
            c = nb.BetweennessConfig()
            for k, v in fields.items():
                setattr(c, k, v)
            r = nb.edge_betweenness(g, c)
            print(r.edge_scores, r.node_scores)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[:2] + lines[3:] == ["[1.0, 1.0, 1.0, 1.0, 1.0, 1.0] [0.0, 0.0, 0.0, 0.0]"] * 3
    assert lines[2].endswith("[0.0, 0.0, 0.0, 0.0]")  # two of four sources, scaled by 2


@pytest.mark.parametrize("kind", ["weighted", "unit", "zero lengths"])
def test_parallel_runs_are_identical_for_any_thread_count(thread_cap, kind):
    # More sources than the 64 blocks of the parallel loop, and fewer (a sample).
    rng = random.Random(11)
    n = 300
    lengths = {"weighted": lambda: rng.uniform(0.5, 3.0), "unit": lambda: 1.0,
               "zero lengths": lambda: rng.choice([0.0, 1.0, 1.0, 2.0])}[kind]
    edges = [(rng.randrange(n), rng.randrange(n), lengths()) for _ in range(900)]
    g = weighted_graph(n, edges, two_way=True)
    for c in (config(), config(sample_sources=40, seed=9)):
        runs = []
        for threads in (1, 2, 3, 8):
            thread_cap(threads)
            runs.append(nb.edge_betweenness(g, c))
        for r in runs[1:]:
            assert r.edge_scores == runs[0].edge_scores
            assert r.node_scores == runs[0].node_scores


def test_level_search_matches_heap_search_bit_for_bit():
    # The unit grid alone runs level by level; one extra edge of another length
    # (two extra nodes with the highest ids) makes every source use the heap.
    rows, cols = 9, 11
    g = nb.make_grid_graph(rows, cols)
    s, t, w = g.to_coo()
    n = rows * cols
    mixed = nb.Graph.from_coo(n + 2, np.append(s, n).astype(np.uint32), np.append(t, n + 1).astype(np.uint32),
                              np.append(w, 2.5))
    for limit in (0.0, 4.0):
        a = nb.edge_betweenness(g, config(deterministic=True, range_limit=limit))
        b = nb.edge_betweenness(mixed, config(deterministic=True, range_limit=limit))
        assert a.edge_scores == b.edge_scores[:-1]
        assert a.node_scores == b.node_scores[:-2]


def layered_graph(layers):
    """Two nodes per layer, each linked both ways to both nodes of the next layer:
    2^k shortest paths over k layers."""
    edges = []
    for i in range(layers - 1):
        for a in (2 * i, 2 * i + 1):
            for b in (2 * i + 2, 2 * i + 3):
                edges += [(a, b), (b, a)]
    return graph(2 * layers, edges)


def exact_unit_brandes(n, edges, sources):
    """Brandes' accumulation with integer path counts and exact fractions."""
    out = [[] for _ in range(n)]
    for e, (u, v, _) in enumerate(edges):
        out[u].append((v, e))
    edge_scores = [Fraction(0)] * len(edges)
    node_scores = [Fraction(0)] * n
    for s in sources:
        dist, sigma, preds = [-1] * n, [0] * n, [[] for _ in range(n)]
        dist[s], sigma[s], order = 0, 1, [s]
        for u in order:
            for v, e in out[u]:
                if dist[v] < 0:
                    dist[v] = dist[u] + 1
                    order.append(v)
                if dist[v] == dist[u] + 1:
                    sigma[v] += sigma[u]
                    preds[v].append((u, e))
        delta = [Fraction(0)] * n
        for w in reversed(order):
            for v, e in preds[w]:
                c = Fraction(sigma[v], sigma[w]) * (1 + delta[w])
                delta[v] += c
                edge_scores[e] += c
            if w != s:
                node_scores[w] += delta[w]
    return edge_scores, node_scores, max(sigma)


def test_path_counts_beyond_the_double_range_give_exact_finite_scores():
    # 2100 layers: from any source more than 2^1024 shortest paths reach the
    # farther end, so plain double counts would overflow to inf and NaN.
    g = layered_graph(2100)
    n = 4200
    r = nb.edge_betweenness(g, config(sample_sources=3, seed=7))
    sources = shuffled(n, Mt19937_64(7))[:3]
    exp_e, exp_n, largest = exact_unit_brandes(n, csr_edges(g), sources)
    assert largest > 2**1024
    scale = n / 3
    assert np.isfinite(r.edge_scores).all() and np.isfinite(r.node_scores).all()
    np.testing.assert_allclose(r.edge_scores, [float(x) * scale for x in exp_e], rtol=1e-13)
    np.testing.assert_allclose(r.node_scores, [float(x) * scale for x in exp_n], rtol=1e-13)


def test_binding_config_and_result_classes():
    c = nb.BetweennessConfig()
    assert (c.sample_sources, c.range_limit, c.seed, c.deterministic, c.edge_capacity) == (0, 0.0, 42, False, [])
    with pytest.raises(TypeError):
        nb.BetweennessConfig(3)
    c.edge_capacity.append(5.0)
    assert c.edge_capacity == []
    c.edge_capacity = [1, 2]
    assert c.edge_capacity == [1.0, 2.0]
    for field, value in (("sample_sources", -1), ("seed", 2**64), ("sample_sources", 1.5)):
        with pytest.raises(TypeError):
            setattr(c, field, value)
    assert c.sample_sources == 0 and c.seed == 42
    g = graph(4, [(0, 1), (1, 2), (2, 3), (3, 0)])
    assert nb.edge_betweenness(g).edge_scores == nb.edge_betweenness(g, nb.BetweennessConfig()).edge_scores
    c.edge_capacity = [1, 2, 3, 4]  # one per edge of g
    assert nb.edge_betweenness(graph=g, config=c).sources_used == 4
