"""One-to-all and point-to-point Dijkstra and path reconstruction."""
import math
import threading

import numpy as np
import pytest

import _nubrix as nb
from graph_helpers import coo_graph as csr_graph
from graph_helpers import lightest_weights, load_dimacs
from scipy_oracle import scipy_distances

INF = math.inf
NONE = 4294967295  # INVALID_NODE


def random_graph(seed, n, m, integer_weights):
    """Directed multigraph with parallel edges, self loops, zero weights and
    (with n much larger than m) isolated nodes."""
    rng = np.random.default_rng(seed)
    s = rng.integers(0, n, m).astype(np.uint32)
    t = rng.integers(0, n, m).astype(np.uint32)
    if integer_weights:
        w = rng.integers(0, 6, m).astype(np.float64)
    else:
        w = rng.random(m) * 10.0
        w[rng.random(m) < 0.1] = 0.0
    dup = rng.integers(0, m, m // 10)  # parallel copies with other weights
    s = np.concatenate([s, s[dup]])
    t = np.concatenate([t, t[dup]])
    w = np.concatenate([w, w[dup] + 1.0])
    return nb.Graph.from_coo(n, s, t, w)


# --- worked examples, the tie rule of the 4-ary heap included -------------------------


WORKED = [
    # name, node count, edges in CSR order, source, distances, predecessors
    ("one node", 1, [], 0, [0.0], [NONE]),
    ("unreachable", 3, [(0, 1, 2.0)], 0, [0.0, 2.0, INF], [NONE, 0, NONE]),
    ("parallel 5 then 3", 2, [(0, 1, 5.0), (0, 1, 3.0)], 0, [0.0, 3.0], [NONE, 0]),
    ("self loop", 2, [(0, 0, 1.0), (0, 1, 2.0)], 0, [0.0, 2.0], [NONE, 0]),
    ("infinite edge never relaxes", 3, [(0, 1, INF), (0, 2, 1.0), (2, 1, INF)], 0,
     [0.0, INF, 1.0], [NONE, NONE, 0]),
    ("zero-weight cycle", 3, [(0, 1, 0.0), (1, 2, 0.0), (2, 0, 0.0), (2, 1, 0.0)], 0,
     [0.0, 0.0, 0.0], [NONE, 0, 1]),
    ("search from a middle node", 3, [(0, 1, 1.0), (1, 2, 1.5), (2, 0, 1.0)], 1,
     [2.5, 0.0, 1.5], [2, NONE, 1]),
    # Two equally short paths to 3: the middle node popped first keeps 3, and it
    # is the one relaxed first from 0 (CSR order 1, 2, then 2, 1).
    ("equal paths via 1 first", 4, [(0, 1, 1.0), (0, 2, 1.0), (1, 3, 1.0), (2, 3, 1.0)], 0,
     [0.0, 1.0, 1.0, 2.0], [NONE, 0, 0, 1]),
    ("equal paths via 2 first", 4, [(0, 2, 1.0), (0, 1, 1.0), (1, 3, 1.0), (2, 3, 1.0)], 0,
     [0.0, 1.0, 1.0, 2.0], [NONE, 0, 0, 2]),
    # Five entries of key 1 pushed as 1..5 sit at heap positions 0..4. Popping 1
    # moves the last entry (5) to the root, where it stays because no child has a
    # strictly smaller key; so 5 is popped second and reaches 6 before 2 does.
    ("4-ary heap tie order", 7,
     [(0, 1, 1.0), (0, 2, 1.0), (0, 3, 1.0), (0, 4, 1.0), (0, 5, 1.0), (2, 6, 1.0), (5, 6, 1.0)],
     0, [0.0, 1.0, 1.0, 1.0, 1.0, 1.0, 2.0], [NONE, 0, 0, 0, 0, 0, 5]),
]


@pytest.mark.parametrize("name, n, edges, source, distances, predecessors", WORKED,
                         ids=[w[0] for w in WORKED])
def test_worked_examples(name, n, edges, source, distances, predecessors):
    g = csr_graph(n, edges)
    r = nb.dijkstra(g, source)
    assert r.distances.tolist() == distances
    assert r.predecessors.tolist() == predecessors
    for target in range(n):
        assert nb.dijkstra_pair(g, source, target) == distances[target]


def test_pair_to_itself_is_zero_without_out_edges():
    g = csr_graph(3, [(0, 1, 1.0)])
    assert nb.dijkstra_pair(g, 2, 2) == 0.0
    assert nb.dijkstra_pair(g, 1, 0) == INF


@pytest.mark.parametrize(
    "edges, source, target, path",
    [
        ([(0, 1, 1.0), (1, 2, 1.0)], 0, 2, [0, 1, 2]),
        ([(0, 1, 1.0), (1, 2, 1.0)], 0, 0, [0]),
        ([(0, 1, 1.0), (1, 2, 1.0)], 1, 0, []),  # unreachable
        ([(0, 1, 4.0), (0, 2, 1.0), (2, 1, 1.0)], 0, 1, [0, 2, 1]),
    ],
)
def test_reconstruct_path(edges, source, target, path):
    g = csr_graph(3, edges)
    assert nb.reconstruct_path(nb.dijkstra(g, source), source, target) == path


# --- against scipy ----------------------------------------------------------------------


@pytest.mark.parametrize("seed, n, m, integer_weights",
                         [(1, 1, 3, True), (2, 2, 5, True), (3, 30, 80, True), (4, 200, 900, True),
                          (5, 200, 900, False), (6, 300, 120, False), (7, 60, 400, False)])
def test_distances_and_tree_agree_with_scipy(seed, n, m, integer_weights):
    g = random_graph(seed, n, m, integer_weights)
    sources = sorted({0, n // 2, n - 1})
    expected = np.atleast_2d(scipy_distances(g, sources))
    best = lightest_weights(g)
    s_all, t_all, w_all = g.to_coo()
    for row, source in zip(expected, sources):
        r = nb.dijkstra(g, source)
        d, pred = r.distances, r.predecessors
        if integer_weights:
            np.testing.assert_array_equal(d, row)
        else:
            np.testing.assert_allclose(d, row, rtol=1e-12, atol=0.0)
        # Every arc is relaxed: no arc leads to a shorter distance.
        assert np.all(d[s_all] + w_all >= d[t_all])
        for v in range(n):
            if v == source or d[v] == INF:
                assert pred[v] == NONE, (v, pred[v])
            else:
                u = int(pred[v])
                assert d[u] + best[(u, v)] == d[v], (u, v, d[u], best[(u, v)], d[v])
        for target in range(0, n, max(1, n // 25)):
            assert nb.dijkstra_pair(g, source, target) == d[target]
            path = nb.reconstruct_path(r, source, target)
            if d[target] == INF:
                assert path == []
                continue
            assert path[0] == source and path[-1] == target
            assert math.isclose(sum(best[e] for e in zip(path, path[1:])), d[target],
                                rel_tol=1e-12, abs_tol=0.0)


def test_grid_distances_are_manhattan():
    g = nb.make_grid_graph(7, 9)
    d = nb.dijkstra(g, 0).distances.reshape(7, 9)
    r, c = np.indices((7, 9))
    np.testing.assert_array_equal(d, r + c)


def test_rome_road_graph_agrees_with_scipy(data_dir):
    g = load_dimacs(data_dir / "dimacs" / "rome99.gr")
    n = g.node_count
    sources = [0, 1000, n - 1]
    for row, source in zip(scipy_distances(g, sources), sources):
        np.testing.assert_array_equal(nb.dijkstra(g, source).distances, row)


# --- errors -------------------------------------------------------------------------------


@pytest.fixture
def path3():
    return csr_graph(3, [(0, 1, 1.0), (1, 2, 1.0)])


@pytest.mark.parametrize("call", [
    lambda g: nb.dijkstra(g, 3),
    lambda g: nb.dijkstra(g, 2**32 - 1),
    lambda g: nb.dijkstra_pair(g, 3, 0),
    lambda g: nb.dijkstra_pair(g, 0, 3),
    lambda g: nb.reconstruct_path(nb.dijkstra(g, 0), 0, 3),
    lambda g: nb.reconstruct_path(nb.dijkstra(g, 0), 3, 1),
])
def test_node_ids_out_of_range_raise_index_error(path3, call):
    with pytest.raises(IndexError):
        call(path3)


def test_graph_without_nodes_rejects_every_id():
    g = nb.Graph.from_edges(0, [])
    with pytest.raises(IndexError):
        nb.dijkstra(g, 0)
    with pytest.raises(IndexError):
        nb.dijkstra_pair(g, 0, 0)


@pytest.mark.parametrize("call", [
    lambda g: nb.dijkstra(g, -1),
    lambda g: nb.dijkstra(g, 1.0),
    lambda g: nb.dijkstra_pair(g, 0, 2**32),
    lambda g: nb.dijkstra(None, 0),
    lambda g: nb.dijkstra(0, g),
    lambda g: nb.reconstruct_path(g, 0, 1),
])
def test_arguments_that_do_not_match_raise_type_error(path3, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(path3)


@pytest.mark.parametrize("source", [1, 2])
def test_reconstruct_path_rejects_a_source_other_than_the_search_source(path3, source):
    # Walking the tree of a search from 0 can only give paths that start at 0.
    r = nb.dijkstra(path3, 0)
    with pytest.raises(ValueError, match="reconstruct_path"):
        nb.reconstruct_path(r, source, 2)


# --- the Python result ---------------------------------------------------------------------


def test_result_arrays_are_fresh_copies(path3):
    r = nb.dijkstra(path3, 1)
    d, p = r.distances, r.predecessors
    assert (d.dtype, p.dtype) == (np.float64, np.uint32)
    assert d.shape == p.shape == (3,)
    assert d[1] == 0.0 and p[1] == NONE
    assert r.distances is not d
    d[:] = -1.0
    p[:] = 7
    assert r.distances.tolist() == [INF, 0.0, 1.0]
    assert r.predecessors.tolist() == [NONE, NONE, 1]


def test_result_outlives_its_graph():
    g = nb.make_grid_graph(3, 3)
    r = nb.dijkstra(g, 0)
    del g
    assert nb.reconstruct_path(r, 0, 8)[0] == 0
    assert r.distances[8] == 4.0


def test_docstrings_start_with_the_signature():
    assert nb.dijkstra.__doc__.startswith(
        "dijkstra(graph: _nubrix.Graph, source: int) -> _nubrix.DijkstraResult\n\n"
        "One-to-many Dijkstra from source. Returns a DijkstraResult")
    assert nb.reconstruct_path.__doc__.startswith(
        "reconstruct_path(result: _nubrix.DijkstraResult, source: int, target: int) -> list[int]\n\n"
        "Reconstruct the node path source->target from a DijkstraResult; empty if unreachable.")
    assert nb.dijkstra_pair.__doc__.startswith(
        "dijkstra_pair(graph: _nubrix.Graph, source: int, target: int) -> float\n\n")


def test_concurrent_searches_on_one_graph_agree():
    # dijkstra runs without the interpreter lock; searches share only the graph.
    g = nb.make_random_graph(3000, 6000, seed=8)
    expected = nb.dijkstra(g, 0).distances
    results = [None] * 4

    def work(i):
        results[i] = nb.dijkstra(g, 0).distances

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        np.testing.assert_array_equal(r, expected)
