"""Replacement paths from two shortest-path trees: hershberger_suri and bernstein_approx."""
import math

import numpy as np
import pytest

import _nubrix as nb
from scipy.sparse.csgraph import dijkstra
from graph_helpers import random_graph as random_coo_graph
from graph_helpers import weighted_graph as csr_graph
from scipy_oracle import scipy_distances, scipy_matrix

INF = math.inf


def random_graph(seed, n, m, two_way, zero_fraction=0.0, integer_weights=True):
    """Multigraph with parallel edges, self loops and many equal-length paths
    (small integer weights); with two_way every edge has a reverse of equal weight."""
    def weight(rng, k):
        w = rng.integers(1, 6, k).astype(float) if integer_weights else rng.uniform(0.5, 5.0, k)
        w[rng.random(k) < zero_fraction] = 0.0
        return w
    return random_coo_graph(np.random.default_rng(seed), n, m, weight, two_way)


def bernstein(graph, source, target, epsilon):
    config = nb.BernsteinConfig()
    config.epsilon = epsilon
    return nb.bernstein_approx(graph, source, target, config)


def replacements(result):
    return np.array([e.replacement_distance for e in result.edge_fragilities])


def brute_force(graph, source, target, path):
    """Distance source -> target with every edge path[i] -> path[i+1] removed, per i."""
    s, t, w = graph.to_coo()
    out = []
    for u, v in zip(path, path[1:]):
        keep = ~((s == u) & (t == v))
        without = nb.Graph.from_coo(graph.node_count, s[keep], t[keep], w[keep])
        out.append(scipy_distances(without, [source])[0][target])
    return np.array(out)


def with_a_route(graph, pairs):
    """The given (source, target) pairs and one more that surely has a route: from
    the node that reaches the most others to the farthest of them. Random graphs
    can leave every given pair without one."""
    d = scipy_distances(graph)
    np.fill_diagonal(d, INF)
    reached = np.isfinite(d).sum(axis=1)
    source = int(np.argmax(reached))
    assert reached[source] > 0, "the graph has no edge between two nodes"
    target = int(np.argmax(np.where(np.isfinite(d[source]), d[source], -1.0)))
    return list(pairs) + [(source, target)]


def check_entries(result, graph, source, target):
    """The fields every result shares: the primary route and the entry pairing."""
    expected = scipy_distances(graph, [source])[0][target]
    assert result.primary_distance == pytest.approx(expected, rel=1e-12)
    path = result.primary_path
    assert path[0] == source and path[-1] == target
    assert [(e.source, e.target) for e in result.edge_fragilities] == list(zip(path, path[1:]))
    with np.errstate(divide="ignore", invalid="ignore"):  # IEEE division, as for a zero-length route
        for e in result.edge_fragilities:
            ratio = INF if e.replacement_distance == INF else \
                np.float64(e.replacement_distance) / np.float64(result.primary_distance)
            assert e.fragility_ratio == ratio or (math.isnan(ratio) and math.isnan(e.fragility_ratio))


BOTH = [nb.hershberger_suri, nb.bernstein_approx]


# --- degenerate routes and errors ---------------------------------------------------------


@pytest.mark.parametrize("solve", BOTH)
def test_source_equal_to_target(solve):
    r = solve(csr_graph(3, [(0, 1, 1.0), (1, 2, 1.0)], two_way=True), 1, 1)
    assert (r.primary_distance, r.primary_path, r.edge_fragilities) == (0.0, [1], [])
    assert r.valid() and r.bottleneck() is None


@pytest.mark.parametrize("solve", BOTH)
def test_unreachable_target(solve):
    r = solve(csr_graph(3, [(0, 1, 1.0)]), 1, 0)
    assert (r.primary_distance, r.primary_path, r.edge_fragilities) == (INF, [], [])
    assert not r.valid()
    assert repr(r) == "FragilityResult(no path)"


@pytest.mark.parametrize("solve", BOTH)
@pytest.mark.parametrize("source, target", [(4, 0), (0, 4), (2**32 - 2, 0)])
def test_node_ids_out_of_range(solve, source, target):
    with pytest.raises(IndexError):
        solve(csr_graph(4, [(0, 1, 1.0)]), source, target)


@pytest.mark.parametrize("solve", BOTH)
def test_graph_without_nodes_rejects_every_id(solve):
    with pytest.raises(IndexError):
        solve(nb.Graph.from_edges(0, []), 0, 0)


@pytest.mark.parametrize("args", [(None, 0, 1), (0, 0, 1), ("graph", -1, 0), ("graph", 0, 1.5)])
def test_wrong_argument_types(args):
    graph = csr_graph(2, [(0, 1, 1.0)])
    args = tuple(graph if a == "graph" else a for a in args)
    for solve in BOTH:
        with pytest.raises(TypeError):
            solve(*args)


# --- hershberger_suri ---------------------------------------------------------------------


# The worked examples (bridges, rings, parallel twins, detours that bypass only
# some route edges, and the one-way detour it misses) run through every route-level
# algorithm in tests/test_fragility_examples.py.


CASES_TWO_WAY = [(seed, n, m) for seed, (n, m) in enumerate([(8, 10), (20, 30), (40, 60), (120, 200)] * 6)]


@pytest.mark.parametrize("seed, n, m", CASES_TWO_WAY)
def test_exact_on_two_way_graphs(seed, n, m):
    # Integer weights make many equal-length paths, so the trees break ties; the
    # result must still equal a search without each route edge, to the last bit.
    g = random_graph(seed, n, m, two_way=True)
    checked = 0
    for source, target in with_a_route(g, [(0, n - 1), (1, n // 2), (n // 3, 2)]):
        r = nb.hershberger_suri(g, source, target)
        if len(r.primary_path) < 2:
            continue
        check_entries(r, g, source, target)
        np.testing.assert_array_equal(replacements(r), brute_force(g, source, target, r.primary_path))
        checked += 1
    assert checked > 0


@pytest.mark.parametrize("seed", range(6))
def test_exact_on_two_way_graphs_with_real_weights(seed):
    g = random_graph(100 + seed, 60, 120, two_way=True, integer_weights=False)
    checked = 0
    for source, target in with_a_route(g, [(0, 59), (7, 30)]):
        r = nb.hershberger_suri(g, source, target)
        if len(r.primary_path) < 2:
            continue
        np.testing.assert_allclose(replacements(r), brute_force(g, source, target, r.primary_path),
                                   rtol=1e-12, atol=0.0)
        checked += 1
    assert checked > 0


@pytest.mark.parametrize("seed, two_way, zero_fraction",
                         [(s, False, 0.0) for s in range(10)] + [(s, False, 0.5) for s in range(10, 20)]
                         + [(s, True, 0.6) for s in range(20, 30)])
def test_never_below_the_true_replacement(seed, two_way, zero_fraction):
    # One-way edges, or zero weights in two-way graphs, can make a value an upper
    # bound; it is never below a search without the edge.
    g = random_graph(seed, 15, 24 if two_way else 45, two_way, zero_fraction)
    checked = 0
    for source, target in with_a_route(g, [(0, 14), (3, 9), (11, 2)]):
        r = nb.hershberger_suri(g, source, target)
        if len(r.primary_path) < 2:
            continue
        check_entries(r, g, source, target)
        assert np.all(replacements(r) >= brute_force(g, source, target, r.primary_path))
        checked += 1
    assert checked > 0


def test_long_route_on_a_ladder():
    # A route of 240,000 edges along one rail of a two-way ladder with random
    # weights: long enough that the minimum per route edge is collected in the
    # layout meant for very long routes. Checked against scipy on a sample.
    rails = 240_001
    rng = np.random.default_rng(5)
    a = np.arange(rails)
    s = np.concatenate([a[:-1], rails + a[:-1], a])
    t = np.concatenate([a[1:], rails + a[1:], rails + a])
    w = np.concatenate([rng.uniform(1.0, 2.0, rails - 1), rng.uniform(1.0, 2.0, rails - 1),
                        rng.uniform(0.1, 3.0, rails)])
    g = nb.Graph.from_coo(2 * rails, np.concatenate([s, t]).astype(np.uint32),
                          np.concatenate([t, s]).astype(np.uint32), np.concatenate([w, w]))
    r = nb.hershberger_suri(g, 0, rails - 1)
    edges = len(r.primary_path) - 1
    assert edges >= 240_000
    got = replacements(r)
    assert np.all(np.isfinite(got)) and np.all(got > r.primary_distance)
    sample = [0, 1, edges // 3, edges // 2, edges - 2, edges - 1]
    expected = brute_force_sample(g, 0, rails - 1, r.primary_path, sample)
    np.testing.assert_allclose(got[sample], expected, rtol=1e-12, atol=0.0)


def brute_force_sample(graph, source, target, path, positions):
    """brute_force on a few route edges of a graph without parallel edges: each
    removal is one matrix entry set to +inf, which scipy never relaxes."""
    matrix = scipy_matrix(graph)
    out = []
    for i in positions:
        cut = matrix.copy()
        u, v = path[i], path[i + 1]
        row = slice(cut.indptr[u], cut.indptr[u + 1])
        cut.data[row][cut.indices[row] == v] = INF
        out.append(dijkstra(cut, directed=True, indices=source)[target])
    return np.array(out)


# --- bernstein_approx ---------------------------------------------------------------------


# Breakpoints of a route of 10 edges of weight 1 (prefix distances 0, 1, ..., 10).
BREAKPOINTS = [
    (0.5, [0, 5, 7, 10]),
    (0.25, [0, 2, 3, 4, 6, 7, 9, 10]),
    (0.1, list(range(11))),
    (1.0, [0, 10]),
    (3.0, [0, 10]),
    (INF, [0, 10]),
]


@pytest.mark.parametrize("epsilon, points", BREAKPOINTS)
def test_spans_widen_to_the_breakpoints(epsilon, points):
    # One-way route 0 -> ... -> 10 and one detour a -> 11 -> b longer than the
    # route between a and b: it leaves at route node a and rejoins at b, so its
    # exact span is edges a .. b-1, widened to the nearest breakpoints outside.
    for a in range(10):
        for b in range(a + 1, 11):
            g = csr_graph(12, [(i, i + 1, 1.0) for i in range(10)] + [(a, 11, 1.0), (11, b, b - a + 0.5)])
            exact = nb.hershberger_suri(g, 0, 10)
            approx = bernstein(g, 0, 10, epsilon)
            assert exact.primary_path == approx.primary_path == list(range(11))
            lo = max(p for p in points if p <= a)
            hi = min(p for p in points if p >= b)
            assert replacements(exact).tolist() == [11.5 if a <= i < b else INF for i in range(10)]
            assert replacements(approx).tolist() == [11.5 if lo <= i < hi else INF for i in range(10)], (a, b)
            check_entries(approx, g, 0, 10)


def test_route_of_zero_length_has_only_its_end_breakpoints():
    # Zero-weight route edges: L = 0, the loop never runs, every span is the whole route.
    g = csr_graph(6, [(0, 1, 0.0), (1, 2, 0.0), (2, 3, 0.0), (3, 4, 0.0), (1, 5, 1.0), (5, 2, 1.0)])
    r = bernstein(g, 0, 4, 0.1)
    assert r.primary_distance == 0.0
    assert replacements(r).tolist() == [2.0] * 4
    assert all(e.fragility_ratio == INF for e in r.edge_fragilities)
    assert replacements(nb.hershberger_suri(g, 0, 4)).tolist() == [INF, 2.0, INF, INF]


@pytest.mark.parametrize("weight", [5e-324, 1e-310, 2.0**-1000])
def test_route_of_subnormal_length_ends(weight):
    # epsilon * L underflows below the normal range, where repeated products by
    # 1 + epsilon stop growing; the breakpoints are still those of a route of
    # unit-weight edges, whose length differs only by a power of two.
    edges = [(i, i + 1, weight) for i in range(10)] + [(6, 11, weight), (11, 8, 2.5 * weight)]
    unit = [(u, v, w / weight) for u, v, w in edges]
    for epsilon in [0.5, 0.25]:
        tiny = bernstein(csr_graph(12, edges), 0, 10, epsilon)
        scaled = bernstein(csr_graph(12, unit), 0, 10, epsilon)
        assert [r == INF for r in replacements(tiny)] == [r == INF for r in replacements(scaled)]


@pytest.mark.parametrize("seed, two_way", [(s, s % 2 == 0) for s in range(12)])
def test_never_above_hershberger_suri(seed, two_way):
    g = random_graph(200 + seed, 40, 60 if two_way else 120, two_way, zero_fraction=0.1)
    checked = 0
    for source, target in with_a_route(g, [(0, 39), (5, 20)]):
        exact = nb.hershberger_suri(g, source, target)
        for epsilon in [0.01, 0.1, 0.5, 2.0]:
            approx = bernstein(g, source, target, epsilon)
            assert approx.primary_path == exact.primary_path
            assert approx.primary_distance == exact.primary_distance
            assert np.all(replacements(approx) <= replacements(exact))
            if len(approx.primary_path) > 1:
                check_entries(approx, g, source, target)
                checked += 1
    assert checked > 0


def test_default_config_is_epsilon_one_tenth():
    assert nb.BernsteinConfig().epsilon == 0.1
    g = random_graph(3, 40, 60, two_way=True)
    assert [repr(e) for e in nb.bernstein_approx(g, 0, 39).edge_fragilities] == \
        [repr(e) for e in bernstein(g, 0, 39, 0.1).edge_fragilities]


@pytest.mark.parametrize("epsilon", [0.0, -0.1, -INF, math.nan, 1e-17, 2.0**-53, 1e-7, 1e-5])
def test_epsilon_that_is_not_positive_or_too_small_is_refused(epsilon):
    # 1e-17 and 2**-53 leave 1 + epsilon == 1; 1e-7 and 1e-5 would take more than a
    # million breakpoint steps (ln(1/epsilon) / ln(1 + epsilon)).
    g = csr_graph(3, [(0, 1, 1.0), (1, 2, 1.0)])
    with pytest.raises(ValueError, match="^bernstein_approx: epsilon must"):
        bernstein(g, 0, 2, epsilon)


def test_smallest_accepted_epsilon_runs():
    # About 944,000 breakpoint steps, just inside the bound.
    g = csr_graph(12, [(i, i + 1, 1.0) for i in range(10)] + [(6, 11, 1.0), (11, 8, 2.5)])
    r = bernstein(g, 0, 10, 1.2e-5)
    assert replacements(r).tolist() == replacements(nb.hershberger_suri(g, 0, 10)).tolist()


def test_epsilon_is_checked_before_the_node_ids():
    with pytest.raises(ValueError):
        bernstein(csr_graph(2, [(0, 1, 1.0)]), 5, 0, 0.0)
