"""Landmark selection and ALT lower bounds."""
import math

import numpy as np
import pytest

import _nubrix as nb
from graph_helpers import coo_graph as graph_of
from graph_helpers import random_graph
from reference_rng import Mt19937_64, bounded
from scipy_oracle import scipy_distances

INF = math.inf


def two_way(n, edges):
    return graph_of(n, edges + [(v, u, w) for u, v, w in edges])


def seed_with_first(n, first):
    """A seed whose first landmark draw in [0, n) gives `first`."""
    return next(seed for seed in range(1000) if bounded(Mt19937_64(seed), n) == first)


def reference_landmarks(graph, requested, seed):
    """Farthest-first selection over scipy's distance tables: (ids, from, to)."""
    n = graph.node_count
    if n == 0 or requested == 0:
        return [], np.zeros((0, n)), np.zeros((0, n))
    ids = [bounded(Mt19937_64(seed), n)]
    best = scipy_distances(graph, ids[0]).copy()
    while len(ids) < min(requested, n):
        finite = np.where(np.isfinite(best), best, 0.0)
        if finite.max() <= 0.0:
            break
        ids.append(int(np.argmax(finite)))  # first index of the maximum
        best = np.minimum(best, scipy_distances(graph, ids[-1]))
    return (ids, np.atleast_2d(scipy_distances(graph, ids)),
            np.atleast_2d(scipy_distances(graph, ids, reverse=True)))


def reference_bound(tables_from, tables_to, s, t):
    bound = 0.0
    for f, b in zip(tables_from, tables_to):
        if f[s] < INF and f[t] < INF:
            bound = max(bound, f[t] - f[s])
        if b[s] < INF and b[t] < INF:
            bound = max(bound, b[s] - b[t])
    return bound


def integer_weight_graph(seed, n, m):
    """One-way edges with small integer weights (zero included), so that every
    distance is exact and the tables can be compared for equality."""
    return random_graph(np.random.default_rng(seed), n, m, lambda rng, k: rng.integers(0, 9, k))


# --- worked examples -------------------------------------------------------------------


@pytest.mark.parametrize("graph, requested", [
    (graph_of(4, [(0, 1, 1.0)]), 0),
    (graph_of(0, []), 5),
])
def test_no_landmarks_give_bound_zero_for_any_ids(graph, requested):
    data = nb.precompute_landmarks(graph, requested)
    assert data.num_landmarks == 0
    assert data.lower_bound(0, 1) == 0.0
    assert data.lower_bound(2**32 - 1, 12345) == 0.0


def test_graph_without_edges_keeps_one_landmark():
    assert nb.precompute_landmarks(graph_of(5, []), 4).num_landmarks == 1


@pytest.mark.parametrize("first, chosen", [(0, 4), (1, 3), (2, 2), (3, 1)])
def test_directed_path_choices(first, chosen):
    # 0 -> 1 -> 2 -> 3. From 0 the others follow as 3, 2, 1 (3 reaches nothing, so
    # the largest finite best distance is then node 2's, then node 1's); from 2
    # only 3 follows, after which every finite best distance is 0.
    g = graph_of(4, [(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0)])
    assert nb.precompute_landmarks(g, 4, seed_with_first(4, first)).num_landmarks == chosen


def test_bound_on_a_one_way_path_respects_direction():
    g = graph_of(3, [(0, 1, 1.0), (1, 2, 1.0)])
    data = nb.precompute_landmarks(g, 1, seed_with_first(3, 0))
    assert data.num_landmarks == 1
    assert data.lower_bound(0, 2) == 2.0
    assert data.lower_bound(2, 0) == 0.0


@pytest.mark.parametrize("seed", range(6))
def test_nodes_at_distance_zero_are_never_chosen(seed):
    # 0 and 1 are joined at weight 0: once either is a landmark, the other has
    # best distance 0, so only two of the three requested landmarks are kept.
    g = two_way(3, [(0, 1, 0.0), (1, 2, 1.0)])
    assert nb.precompute_landmarks(g, 3, seed).num_landmarks == 2


def test_equal_best_distances_choose_the_lowest_id():
    # Star with centre 1 and leaves 0, 2, 3. From the centre all leaves tie at
    # 1.0; leaf 0 must follow. With landmarks {1, 0} the pair (2, 3) gets no
    # bound, while leaf 2 or 3 as second landmark would bound it by 2.0.
    g = two_way(4, [(1, 0, 1.0), (1, 2, 1.0), (1, 3, 1.0)])
    data = nb.precompute_landmarks(g, 2, seed_with_first(4, 1))
    assert data.num_landmarks == 2
    assert data.lower_bound(2, 3) == 0.0
    assert data.lower_bound(0, 2) == 2.0


@pytest.mark.parametrize("n, requested", [(3, 10), (1, 16), (2, 2)])
def test_at_most_one_landmark_per_node(n, requested):
    g = two_way(n, [(i, i + 1, 1.0) for i in range(n - 1)])
    data = nb.precompute_landmarks(g, requested)
    assert 1 <= data.num_landmarks <= n


# --- against an independent selection and the true distances ------------------------


@pytest.mark.parametrize("seed, n, m, requested", [
    (1, 12, 30, 3), (2, 40, 60, 5), (3, 200, 700, 6),  # sequential searches
    (4, 1001, 3000, 4),  # n > 1000: the two searches of a landmark run in parallel
])
def test_selection_and_bounds_match_an_independent_model(seed, n, m, requested):
    g = integer_weight_graph(seed, n, m)
    data = nb.precompute_landmarks(g, requested, seed)
    ids, tables_from, tables_to = reference_landmarks(g, requested, seed)
    assert data.num_landmarks == len(ids)
    rng = np.random.default_rng(seed)
    for s, t in rng.integers(0, n, (300, 2)).tolist():
        assert data.lower_bound(s, t) == reference_bound(tables_from, tables_to, s, t), (s, t)


@pytest.mark.parametrize("seed, n, m, requested", [
    (10, 8, 10, 3), (11, 15, 25, 16), (12, 30, 45, 4), (13, 30, 120, 8),
])
def test_bounds_never_exceed_the_shortest_distance(seed, n, m, requested):
    # One-way edges, zero weights, parallel edges and unreachable pairs. The
    # weights are multiples of 1/8, so sums and differences are exact; with
    # arbitrary doubles a difference of two table entries can round one ulp
    # above the true distance.
    def eighths(rng, k):
        w = rng.integers(1, 40, k) / 8.0
        w[rng.random(k) < 0.15] = 0.0
        return w
    g = random_graph(np.random.default_rng(seed), n, m, eighths)
    true = scipy_distances(g)
    data = nb.precompute_landmarks(g, requested, seed)
    assert data.num_landmarks >= 1
    for a in range(n):
        for b in range(n):
            bound = data.lower_bound(a, b)
            assert 0.0 <= bound <= true[a, b], (a, b, bound, true[a, b])


def test_two_way_graphs_give_symmetric_bounds():
    g = nb.make_random_graph(40, 70, seed=5)
    data = nb.precompute_landmarks(g, 5)
    for a in range(40):
        for b in range(a + 1, 40):
            assert data.lower_bound(a, b) == data.lower_bound(b, a)


def test_result_does_not_depend_on_the_thread_count(thread_cap):
    g = integer_weight_graph(21, 1500, 4000)
    pairs = np.random.default_rng(0).integers(0, 1500, (500, 2)).tolist()
    thread_cap(1)
    one = nb.precompute_landmarks(g, 5, 3)
    thread_cap(4)
    four = nb.precompute_landmarks(g, 5, 3)
    assert one.num_landmarks == four.num_landmarks == 5
    assert [one.lower_bound(s, t) for s, t in pairs] == [four.lower_bound(s, t) for s, t in pairs]


# --- Python surface --------------------------------------------------------------------


@pytest.fixture
def data3():
    return nb.precompute_landmarks(two_way(3, [(0, 1, 1.0), (1, 2, 2.0)]), 2)


@pytest.mark.parametrize("s, t", [(3, 0), (0, 3), (2**32 - 1, 1)])
def test_lower_bound_rejects_ids_past_the_tables(data3, s, t):
    with pytest.raises(IndexError):
        data3.lower_bound(s, t)


@pytest.mark.parametrize("call", [
    lambda d: d.lower_bound(-1, 0),
    lambda d: d.lower_bound(0, 1.5),
    lambda d: nb.precompute_landmarks(None),
    lambda d: nb.precompute_landmarks(nb.make_grid_graph(2, 2), -1),
])
def test_arguments_that_do_not_match_raise_type_error(data3, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(data3)


def test_defaults_are_sixteen_landmarks_and_seed_42():
    g = integer_weight_graph(30, 300, 900)
    a = nb.precompute_landmarks(g)
    b = nb.precompute_landmarks(graph=g, num_landmarks=16, seed=42)
    pairs = np.random.default_rng(1).integers(0, 300, (200, 2)).tolist()
    assert a.num_landmarks == b.num_landmarks == len(reference_landmarks(g, 16, 42)[0])
    assert [a.lower_bound(s, t) for s, t in pairs] == [b.lower_bound(s, t) for s, t in pairs]


def test_landmark_data_surface(data3):
    assert nb.precompute_landmarks.__doc__.startswith(
        "precompute_landmarks(graph: _nubrix.Graph, num_landmarks: int = 16, seed: int = 42) "
        "-> _nubrix.LandmarkData\n\nPrecompute landmark distances for ALT lower bounds")
    with pytest.raises(AttributeError):
        data3.num_landmarks = 5
    assert data3.lower_bound(source=0, target=2) == 3.0


def test_landmark_data_outlives_its_graph():
    g = two_way(3, [(0, 1, 1.0), (1, 2, 2.0)])
    data = nb.precompute_landmarks(g, 3)
    del g
    assert data.lower_bound(2, 0) == 3.0
