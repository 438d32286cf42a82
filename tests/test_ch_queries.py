"""Hierarchy queries: distances and routes against scipy, route unpacking,
distance matrices, argument checks and lifetimes."""

import gc

import numpy as np
import pytest

import _nubrix as nb
from ch_graphs import BUILD_CONFIGS, all_pairs, build, coo_graph, grid_edges, lightest, random_graphs

UNDIRECTED_PATH = [(0, 1, 1.0), (1, 0, 1.0), (1, 2, 1.0), (2, 1, 1.0), (2, 3, 1.0), (3, 2, 1.0)]
OVERWRITE = [(0, 3, 1.0), (0, 2, 1.0), (1, 2, 2.0), (2, 0, 1.0), (2, 1, 1.0), (2, 3, 3.0)]


def check_route(route, s, t, expected, weights):
    """The route is a chain of real edges from s to t whose lightest weights add
    up to the reported distance, and that distance is the shortest one."""
    if np.isinf(expected):
        assert route.distance == np.inf and route.path == []
        return
    assert route.distance == pytest.approx(expected, rel=1e-12, abs=1e-12)
    path = route.path
    assert path[0] == s and path[-1] == t
    total = 0.0
    for a, b in zip(path, path[1:]):
        assert np.isfinite(weights[a, b]), f"{a} -> {b} is not an edge of the graph"
        total += weights[a, b]
    assert total == pytest.approx(route.distance, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("kind", ["sequential", "parallel-b2", "parallel-auto"])
def test_routes_and_distances_match_scipy(kind):
    for n, edges in random_graphs(seed=31, count=80, max_nodes=14):
        g = coo_graph(n, edges)
        q = nb.CHQuery(build(g, kind))
        expected = all_pairs(n, edges)
        weights = lightest(n, edges)
        for s in range(n):
            for t in range(n):
                assert q.distance(s, t) == pytest.approx(expected[s, t], rel=1e-12, abs=1e-12)
                check_route(q.route(s, t), s, t, expected[s, t], weights)


def test_routes_unpack_nested_shortcuts_on_a_grid():
    rng = np.random.default_rng(2)
    edges = grid_edges(8, 8, rng)
    g = coo_graph(64, edges)
    q = nb.CHQuery(nb.build_ch(g))
    expected = all_pairs(64, edges)
    weights = lightest(64, edges)
    longest = 0
    for s in range(0, 64, 3):
        for t in range(64):
            r = q.route(s, t)
            check_route(r, s, t, expected[s, t], weights)
            longest = max(longest, len(r.path))
    assert longest >= 15


def test_worked_routes():
    q = nb.CHQuery(nb.build_ch(coo_graph(3, [(0, 1, 1.0), (1, 2, 1.0)])))
    r = q.route(0, 2)
    assert (r.distance, r.path) == (2.0, [0, 1, 2])
    assert q.distance(2, 0) == np.inf
    q = nb.CHQuery(nb.build_ch(coo_graph(4, UNDIRECTED_PATH)))
    r = q.route(0, 3)
    assert (r.distance, r.path) == (3.0, [0, 1, 2, 3])
    assert q.route(3, 0).path == [3, 2, 1, 0]
    q = nb.CHQuery(nb.build_ch(coo_graph(4, OVERWRITE)))
    r = q.route(2, 3)
    assert (r.distance, r.path) == (2.0, [2, 0, 3])


# The 2 x 2 unit grid 0 - 1 / 2 - 3 (both directions of each edge) is contracted
# 0, 3, 1, 2 (rank [0, 2, 3, 1]). From 0 to 3 both routes are 2.0 long. The
# forward search settles 0, then 1 (pushed before 2) while the backward search
# from 3 has reached 1 and 2 at 1.0: the sum 2.0 at node 1 is the first best.
# Node 2 gives the same sum a step later, and an equal sum never replaces the
# meeting node, so the route runs through 1.
GRID_2X2_ROUTES = {
    (0, 1): [0, 1], (0, 2): [0, 2], (0, 3): [0, 1, 3], (1, 0): [1, 0], (1, 2): [1, 3, 2], (1, 3): [1, 3],
    (2, 0): [2, 0], (2, 1): [2, 3, 1], (2, 3): [2, 3], (3, 0): [3, 1, 0], (3, 1): [3, 1], (3, 2): [3, 2],
}
# Ties on a longer grid: routes that an equal-sum meeting rule would change.
GRID_2X3_ROUTES = {(0, 5): [0, 1, 4, 5], (2, 3): [2, 1, 4, 3], (3, 2): [3, 4, 1, 2], (5, 0): [5, 4, 1, 0],
                   (1, 3): [1, 4, 3], (3, 1): [3, 4, 1]}


def test_equal_sums_keep_the_first_meeting_node():
    ch = nb.build_ch(coo_graph(4, grid_edges(2, 2)))
    q = nb.CHQuery(ch)
    for (s, t), path in GRID_2X2_ROUTES.items():
        assert q.route(s, t).path == path, (s, t)
    assert nb.route(q, 0, 3).path == [0, 1, 3]
    q = nb.CHQuery(nb.build_ch(coo_graph(6, grid_edges(2, 3))))
    for (s, t), path in GRID_2X3_ROUTES.items():
        assert q.route(s, t).path == path, (s, t)


def test_same_node_unreachable_and_repr():
    g = coo_graph(5, [(0, 1, 2.5), (1, 2, 5.0), (2, 3, 5.0)])
    q = nb.CHQuery(nb.build_ch(g))
    r = q.route(4, 4)
    assert (r.distance, r.path) == (0.0, [4])
    assert q.distance(4, 4) == 0.0
    none = q.route(3, 0)
    assert none.distance == np.inf and none.path == []
    assert repr(none) == "RouteResult(no path)"
    r = nb.route(q, 0, 3)
    assert repr(r) == "RouteResult(distance=12.500000, path_len=4)"
    assert r.path is not r.path and r.path == r.path
    with pytest.raises(AttributeError):
        r.distance = 1.0
    assert nb.route(ch_query=q, source=0, target=2).path == q.route(0, 2).path


def test_many_queries_on_one_object_equal_fresh_objects():
    edges = grid_edges(6, 6, np.random.default_rng(9))
    g = coo_graph(36, edges)
    ch = nb.build_ch(g)
    reused = nb.CHQuery(ch)
    rng = np.random.default_rng(1)
    for s, t in rng.integers(0, 36, (300, 2)):
        fresh = nb.CHQuery(ch)
        assert reused.route(int(s), int(t)).path == fresh.route(int(s), int(t)).path
        assert reused.distance(int(s), int(t)) == fresh.distance(int(s), int(t))


def test_node_ids_are_checked():
    q = nb.CHQuery(nb.build_ch(coo_graph(3, [(0, 1, 1.0)])))
    for call in (lambda: q.distance(3, 0), lambda: q.route(0, 3), lambda: nb.route(q, 7, 0),
                 lambda: q.distance_matrix([0, 3], [0]), lambda: q.distance_matrix([0], [1, 2, 3])):
        with pytest.raises(IndexError):
            call()
    with pytest.raises(TypeError):
        q.distance(-1, 0)
    with pytest.raises(ValueError, match=r"^distance_matrix: origins\[1\] = -1 is not a node id"):
        q.distance_matrix([0, -1], [0])
    empty = nb.CHQuery(nb.build_ch(coo_graph(0, [])))
    with pytest.raises(IndexError):
        empty.distance(0, 0)


def test_distance_matrix():
    edges = grid_edges(7, 5, np.random.default_rng(4)) + [(3, 3, 1.0)]
    g = coo_graph(36, edges)  # node 35 is isolated
    q = nb.CHQuery(nb.build_ch(g))
    expected = all_pairs(36, edges)
    origins = [0, 5, 35, 5, 17]
    destinations = list(range(36))
    m = q.distance_matrix(origins, destinations)
    assert m.shape == (5, 36) and m.dtype == np.float64
    np.testing.assert_allclose(m, expected[origins][:, destinations], rtol=1e-12)
    assert np.array_equal(m[1], m[3])
    assert np.isinf(m[2, :35]).all() and m[2, 35] == 0.0
    assert q.distance_matrix([], [0, 1]).shape == (0, 2)
    assert q.distance_matrix([0], []).shape == (1, 0)
    np.testing.assert_array_equal(q.distance_matrix(np.array([1, 2], dtype=np.uint32), (3,)),
                                  [[q.distance(1, 3)], [q.distance(2, 3)]])


def test_distance_matrix_does_not_depend_on_the_thread_cap(thread_cap):
    g = coo_graph(100, grid_edges(10, 10, np.random.default_rng(8)))
    q = nb.CHQuery(nb.build_ch(g))
    thread_cap(1)
    one = q.distance_matrix(list(range(100)), list(range(0, 100, 7)))
    thread_cap(4)
    four = q.distance_matrix(list(range(100)), list(range(0, 100, 7)))
    assert np.array_equal(one, four)


def test_query_keeps_its_hierarchy_alive():
    g = coo_graph(4, UNDIRECTED_PATH)
    q = nb.CHQuery(nb.build_ch(g))
    del g
    gc.collect()
    assert q.route(0, 3).path == [0, 1, 2, 3]
    with pytest.raises(TypeError):
        nb.CHQuery(None)
    with pytest.raises(TypeError):
        nb.route(None, 0, 1)


@pytest.mark.parametrize("kind", list(BUILD_CONFIGS))
def test_queries_are_exact_for_every_build(kind):
    rng = np.random.default_rng(12)
    edges = grid_edges(9, 9, rng)
    g = coo_graph(81, edges)
    q = nb.CHQuery(build(g, kind))
    np.testing.assert_allclose(q.distance_matrix(list(range(81)), list(range(81))), all_pairs(81, edges))


@pytest.mark.parametrize("kind", ["sequential", "parallel-b2"])
def test_distance_matrix_equals_point_queries_bit_for_bit(kind):
    # Large matrices take the many-to-many path; every entry must still be the
    # very double that distance() returns.
    cases = random_graphs(seed=77, count=30, max_nodes=40)
    cases.append((100, grid_edges(10, 10, np.random.default_rng(6))))
    rng = np.random.default_rng(8)
    for n, edges in cases:
        edges = [(u, v, w * 0.1 + 0.01 * rng.random()) for u, v, w in edges]  # inexact sums
        q = nb.CHQuery(build(coo_graph(n, edges), kind))
        nodes = list(range(n)) + [0, n - 1]
        m = q.distance_matrix(nodes, nodes[::-1])
        expected = np.array([[q.distance(s, t) for t in nodes[::-1]] for s in nodes])
        assert np.array_equal(m, expected), (n, np.argwhere(m != expected)[:5])
