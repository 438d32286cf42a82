"""Motter-Lai cascades against a slow Python Motter-Lai on networkx with the same
load and capacity rules (loads = edge betweenness of the graph without the failed
edges, capacity = (1 + alpha) x initial load, zero-load edges never overload)."""
import math
import subprocess
import sys
import textwrap
from pathlib import Path

import networkx as nx
import numpy as np
import pytest

import _nubrix as nb
from graph_helpers import weighted_graph
from reference_rng import Mt19937_64, shuffled


def edges_of(g):
    s, t, w = g.to_coo()
    return [(int(a), int(b), float(c)) for a, b, c in zip(s, t, w)]


def nx_loads(n, edges, failed, sources=None):
    """Edge betweenness of the surviving edges (raw sums, directed, weighted), per
    CSR edge; from a sample of sources scaled by n / len(sources)."""
    g = nx.DiGraph()
    g.add_nodes_from(range(n))
    g.add_weighted_edges_from((u, v, w) for e, (u, v, w) in enumerate(edges) if e not in failed)
    if sources is None:
        scores = nx.edge_betweenness_centrality(g, normalized=False, weight="weight")
    else:
        scores = nx.edge_betweenness_centrality_subset(g, sources, list(g), normalized=False, weight="weight")
        scores = {k: v * n / len(sources) for k, v in scores.items()}
    return [0.0 if e in failed else scores[(u, v)] for e, (u, v, _) in enumerate(edges)]


def nx_cascade(n, edges, alpha, triggers=(), max_iterations=50, sources=None):
    m = len(edges)
    initial = nx_loads(n, edges, set(), sources)
    capacity = [(1 + alpha) * x if x > 0 else math.inf for x in initial]
    failed = set()
    if not triggers:
        best, best_edge = -1.0, 0
        for e, x in enumerate(initial):
            if x > best:
                best, best_edge = x, e
        failed.add(best_edge)
    for u, v in triggers:
        hits = [e for e, (a, b, _) in enumerate(edges) if (a, b) == (u, v)]
        if hits:
            failed.add(hits[0])
    trigger_size = len(failed)
    iterations = 0
    while max_iterations > 0:
        loads = nx_loads(n, edges, failed, sources)
        over = [e for e in range(m) if e not in failed and loads[e] > capacity[e]]
        if not over:
            break
        failed.update(over)
        iterations += 1
        if iterations >= max_iterations:
            break
    survivors = nx.Graph()
    survivors.add_nodes_from(range(n))
    survivors.add_edges_from((u, v) for e, (u, v, _) in enumerate(edges) if e not in failed)
    largest = max(len(c) for c in nx.connected_components(survivors))
    return dict(failed_edges=[edges[e][:2] for e in sorted(failed)], iterations=iterations,
                trigger_size=trigger_size, cascade_size=len(failed), cascade_fraction=len(failed) / m,
                largest_component_fraction=largest / n)


def config(alpha=0.2, triggers=(), max_iterations=50, deterministic=True, sample_sources=0):
    c = nb.CascadeFragilityConfig()
    c.alpha = alpha
    c.trigger_edges = list(triggers)
    c.max_iterations = max_iterations
    c.betweenness_config.deterministic = deterministic
    c.betweenness_config.sample_sources = sample_sources
    return c


def observed(r):
    return dict(failed_edges=r.failed_edges, iterations=r.iterations, trigger_size=r.trigger_size,
                cascade_size=r.cascade_size, cascade_fraction=r.cascade_fraction,
                largest_component_fraction=r.largest_component_fraction)


def road_like(seed, n=24):
    """A random planar-ish road graph: grid neighbours with integer travel times,
    most two-way, some one-way, a few long links; no parallel edges or loops."""
    rng = np.random.default_rng(seed)
    side = int(math.ceil(math.sqrt(n)))
    pairs = set()
    for u in range(n):
        r, c = divmod(u, side)
        for v in (u + 1 if c + 1 < side else None, u + side):
            if v is not None and v < n and rng.random() < 0.85:
                pairs.add((u, v))
    for _ in range(3):
        u, v = (int(x) for x in rng.integers(0, n, 2))
        if u != v:
            pairs.add((min(u, v), max(u, v)))
    edges = []
    for u, v in sorted(pairs):
        w = float(rng.integers(1, 10))
        edges.append((u, v, w))
        if rng.random() < 0.85:
            edges.append((v, u, float(rng.integers(1, 10))))
    return n, edges


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("alpha", [0.05, 0.3])
def test_default_trigger_matches_networkx(seed, alpha):
    n, listed = road_like(seed)
    g = weighted_graph(n, listed)
    edges = edges_of(g)
    assert observed(nb.cascade_fragility(g, config(alpha))) == nx_cascade(n, edges, alpha)


@pytest.mark.parametrize("seed", range(4))
def test_given_triggers_and_iteration_limits_match_networkx(seed):
    n, listed = road_like(100 + seed, n=20)
    g = weighted_graph(n, listed)
    edges = edges_of(g)
    rng = np.random.default_rng(seed)
    triggers = [edges[int(i)][:2] for i in rng.choice(len(edges), 3, replace=False)] + [(n - 1, n - 1), (0, 0)]
    for limit in (0, 1, 2, 50):
        got = nb.cascade_fragility(g, config(0.1, triggers, limit))
        assert observed(got) == nx_cascade(n, edges, 0.1, triggers, limit)


def test_sampled_loads_keep_one_source_set_in_every_iteration():
    n, listed = road_like(7, n=30)
    g = weighted_graph(n, listed)
    sources = shuffled(n, Mt19937_64(42))[:10]
    got = nb.cascade_fragility(g, config(0.05, sample_sources=10))
    expected = nx_cascade(n, edges_of(g), 0.05, sources=sources)
    assert got.failed_edges == expected["failed_edges"] and got.iterations == expected["iterations"]
    assert got.largest_component_fraction == expected["largest_component_fraction"]


PATH4 = [(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0)]


@pytest.mark.parametrize("triggers, limit, expected", [
    ([(1, 2), (2, 1)], 50, dict(failed_edges=[(1, 2), (2, 1)], iterations=0, trigger_size=2, cascade_size=2,
                                cascade_fraction=2 / 6, largest_component_fraction=0.5)),
    ([(1, 2)], 0, dict(failed_edges=[(1, 2)], iterations=0, trigger_size=1, cascade_size=1,
                       cascade_fraction=1 / 6, largest_component_fraction=1.0)),
    ([(3, 0)], 50, dict(failed_edges=[], iterations=0, trigger_size=0, cascade_size=0, cascade_fraction=0.0,
                        largest_component_fraction=1.0)),
])
def test_two_way_path(triggers, limit, expected):
    g = weighted_graph(4, PATH4, two_way=True)
    assert observed(nb.cascade_fragility(g, config(0.2, triggers, limit))) == expected


def test_path_lengths_that_overflow_are_unreachable():
    # Weights of 1e308 along the two-way path: every sum of two overflows to infinity,
    # which is not reachable, so each edge carries its own pair only (load 1) and losing
    # 1 -> 2 overloads nothing. Once a crash: run in a child.
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        import _nubrix as nb
        from graph_helpers import weighted_graph
        g = weighted_graph(4, [(u, v, 1e308) for u, v, _ in {PATH4!r}], two_way=True)
        c = nb.CascadeFragilityConfig()
        c.alpha, c.trigger_edges = 0.2, [(1, 2)]
        r = nb.cascade_fragility(g, c)
        print(r.cascade_size, r.failed_edges, [p.cascade_fraction for p in nb.cascade_vs_alpha(g, c, [0.1, 0.5])])
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1", "[(1,", "2)]", f"[{1 / 6},", f"{1 / 6}]"]


def test_a_pair_given_twice_fails_its_first_parallel_edge_once():
    g = weighted_graph(3, [(0, 1, 1.0), (0, 1, 1.0), (1, 2, 1.0), (2, 0, 1.0)])
    r = nb.cascade_fragility(g, config(10.0, [(0, 1), (0, 1)]))
    assert (r.trigger_size, r.cascade_size, r.failed_edges) == (1, 1, [(0, 1)])


def test_large_alpha_stops_at_once_and_max_iterations_zero_keeps_only_triggers():
    n, listed = road_like(3)
    g = weighted_graph(n, listed)
    huge = nb.cascade_fragility(g, config(1e9))
    assert (huge.iterations, huge.cascade_size, huge.trigger_size) == (0, 1, 1)
    none = nb.cascade_fragility(g, config(-0.9, max_iterations=0))  # would overload everything
    assert (none.iterations, none.cascade_size, none.trigger_size) == (0, 1, 1)


def test_graph_without_edges():
    g = weighted_graph(5, [])
    r = nb.cascade_fragility(g, config(0.2, [(0, 1)]))
    assert observed(r) == dict(failed_edges=[], iterations=0, trigger_size=0, cascade_size=0, cascade_fraction=0.0,
                               largest_component_fraction=1.0)
    assert [(p.alpha, p.cascade_fraction, p.iterations) for p in nb.cascade_vs_alpha(g, config(), [0.1])] == [
        (0.1, 0.0, 0)]


def test_cascade_vs_alpha_runs_one_cascade_per_alpha_and_leaves_the_config():
    n, listed = road_like(5)
    g = weighted_graph(n, listed)
    c = config(0.2)
    points = nb.cascade_vs_alpha(g, c, [0.5, 0.0, 10.0])
    assert [p.alpha for p in points] == [0.5, 0.0, 10.0]
    for p in points:
        single = nb.cascade_fragility(g, config(p.alpha))
        assert (p.cascade_fraction, p.iterations) == (single.cascade_fraction, single.iterations)
    assert c.alpha == 0.2
    assert nb.cascade_vs_alpha(g, c, []) == []
    with pytest.raises(TypeError):
        nb.cascade_vs_alpha(g, c)


def test_config_defaults_views_and_copies():
    c = nb.CascadeFragilityConfig()
    assert (c.alpha, c.trigger_edges, c.max_iterations) == (0.2, [], 50)
    b = c.betweenness_config
    assert (b.sample_sources, b.range_limit, b.seed, b.deterministic, b.edge_capacity) == (0, 0.0, 42, False, [])
    b.seed = 7  # a view of the member
    assert c.betweenness_config.seed == 7
    other = nb.BetweennessConfig()
    other.edge_capacity = [1.0, 2.0]
    c.betweenness_config = other  # copies all five members
    other.seed = 99
    assert c.betweenness_config.seed == 42 and c.betweenness_config.edge_capacity == [1.0, 2.0]
    for cls in (nb.CascadeFragilityResult, nb.CascadeAlphaPoint):
        with pytest.raises(TypeError):
            cls()


def test_omitted_config_equals_a_default_one():
    n, listed = road_like(2)
    g = weighted_graph(n, listed)
    a = nb.cascade_fragility(g)
    b = nb.cascade_fragility(g, nb.CascadeFragilityConfig())
    assert a.trigger_size == 1 and a.failed_edges == b.failed_edges
