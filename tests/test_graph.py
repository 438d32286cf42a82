"""The Graph class: constructors, their checks, and conversions back to NumPy."""
import math

import numpy as np
import pytest

import _nubrix as nb


def csr(g):
    """(offsets, targets, weights) rebuilt from to_coo."""
    s, t, w = g.to_coo()
    offsets = np.zeros(g.node_count + 1, dtype=np.int64)
    np.add.at(offsets, s.astype(np.int64) + 1, 1)
    return list(np.cumsum(offsets)), list(t), list(w)


def test_csr_constructor_example():
    g = nb.Graph(np.array([0, 2, 3, 4]), np.array([1, 2, 2, 0]), np.array([1.0, 2.0, 3.0, 4.0]))
    assert (g.node_count, g.edge_count, g.has_coordinates) == (3, 4, False)
    assert repr(g) == "Graph(nodes=3, edges=4)"
    s, t, w = g.to_coo()
    assert (s.dtype, t.dtype, w.dtype) == (np.uint32, np.uint32, np.float64)
    assert s.tolist() == [0, 0, 1, 2] and t.tolist() == [1, 2, 2, 0] and w.tolist() == [1, 2, 3, 4]
    coords = g.node_coordinates()
    assert coords.shape == (0, 2) and coords.dtype == np.float64


def test_csr_constructor_accepts_other_dtypes_and_strides():
    offsets = np.array([0, 9, 1, 9, 2], dtype=np.int64)[::2]
    g = nb.Graph(offsets, np.array([1, 0], dtype=np.int16), [1, 2])
    assert csr(g) == ([0, 1, 2], [1, 0], [1.0, 2.0])


@pytest.mark.parametrize(
    "offsets, targets, weights, error, message",
    [
        ([0, 2, 1], [1, 0], [1.0, 1.0], ValueError, "decrease"),
        ([1, 2], [0], [1.0], ValueError, "offsets\\[0\\]"),
        ([0, 1], [0, 0], [1.0, 1.0], ValueError, "last offset"),
        ([0, 1, 2], [1, 2], [1.0, 1.0], ValueError, "target 2"),
        ([0, 1, 1], [1], [-1.0], ValueError, "non-negative"),
        ([0, 1, 1], [1], [math.nan], ValueError, "non-negative"),
        ([], [0], [1.0], ValueError, "offsets is empty"),
        ([0, 2, 4], [1, 0, 1, 0], [1.0, 1.0, 1.0], RuntimeError, "^targets and weights must have same length$"),
    ],
)
def test_csr_constructor_rejects_broken_arrays(offsets, targets, weights, error, message):
    with pytest.raises(error, match=message):
        nb.Graph(np.array(offsets, dtype=np.uint32), np.array(targets, dtype=np.uint32), weights)


@pytest.mark.parametrize("which", [0, 1, 2])
def test_csr_constructor_dimension_check_names_counts(which):
    args = [np.array([0, 1, 1]), np.array([1]), np.array([1.0])]
    args[which] = np.atleast_2d(args[which])
    with pytest.raises(ValueError, match="^array has incorrect number of dimensions: 2; expected 1$"):
        nb.Graph(*args)


def test_empty_and_infinite():
    g = nb.Graph([], [], [])
    assert (g.node_count, g.edge_count) == (0, 0)
    g = nb.Graph([0, 1, 1], [1], [math.inf])
    assert g.to_coo()[2].tolist() == [math.inf]


def test_float_offsets_are_refused():
    with pytest.raises(TypeError, match="^Graph: offsets must hold integers, got float64$"):
        nb.Graph(np.array([0.0, 1.7, 1.0]), [1], [2.0])


# ---------------------------------------------------------------- from_edges

def test_from_edges_mixed_items_and_grouping():
    g = nb.Graph.from_edges(3, [(2, 0, 4.0), [0, 1, 1.5], (1, 2, 2), (0, 2, 3.0, "ignored")])
    offsets, targets, weights = csr(g)
    assert offsets == [0, 2, 3, 4]
    node0 = dict(zip(targets[0:2], weights[0:2]))
    assert node0 == {1: 1.5, 2: 3.0}
    assert (targets[2], weights[2]) == (2, 2.0) and (targets[3], weights[3]) == (0, 4.0)


def test_from_edges_keeps_parallel_edges_and_self_loops():
    g = nb.Graph.from_edges(2, [(0, 1, 1.0), (0, 1, 2.0), (1, 1, 0.0)])
    assert g.edge_count == 3
    assert sorted(csr(g)[2][:2]) == [1.0, 2.0]


def test_from_edges_isolated_nodes():
    g = nb.Graph.from_edges(5, [])
    assert csr(g) == ([0] * 6, [], [])


@pytest.mark.parametrize(
    "num_nodes, edges, error, message",
    [
        (3, [(0.0, 1, 1.0)], RuntimeError, "Unable to cast Python instance of type <class 'float'>"),
        (3, [(-1, 1, 1.0)], RuntimeError, "Unable to cast"),
        (3, [(0, 1, "x")], RuntimeError, "Unable to cast Python instance of type <class 'str'>"),
        (3, [(0, 1)], IndexError, "tuple index out of range"),
        (3, [5], TypeError, "not iterable"),
        (2, [(0, 2, 1.0)], IndexError, None),
        (4294967295, [], IndexError, None),
        (2, [(0, 1, -1.0)], ValueError, None),
        (2, [(0, 1, math.nan)], ValueError, None),
    ],
)
def test_from_edges_errors(num_nodes, edges, error, message):
    with pytest.raises(error, match=message):
        nb.Graph.from_edges(num_nodes, edges)


@pytest.mark.parametrize("args", [(3, ((0, 1, 1.0),)), (-1, []), (2**32, []), (1.0, [])])
def test_from_edges_argument_types(args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        nb.Graph.from_edges(*args)


# ---------------------------------------------------------------- from_coo

def test_from_coo_is_a_stable_counting_sort():
    g = nb.Graph.from_coo(3, [2, 0, 0], [0, 2, 1], [5.0, 1.0, 2.0])
    assert csr(g) == ([0, 2, 2, 3], [2, 1, 0], [1.0, 2.0, 5.0])


@pytest.mark.parametrize(
    "num_nodes, sources, targets, weights, coords, error, message",
    [
        (2, [0, 2], [1, 0], [1.0, 1.0], None, RuntimeError, "^source id >= num_nodes$"),
        (2, [0, 1], [1, 2], [1.0, 1.0], None, ValueError, None),
        (2, [0, 1, 1], [1, 0, 0], [1.0, 1.0], None, RuntimeError, "^sources, targets, weights must have equal length$"),
        (4294967295, [], [], [], None, IndexError, None),
        (2, [0], [1], [-2.0], None, ValueError, None),
        (2, [0], [1], [1.0], np.zeros((2, 3)), RuntimeError, r"^coords must have shape \(num_nodes, 2\)$"),
        (2, [0], [1], [1.0], np.zeros((3, 2)), RuntimeError, r"^coords must have shape \(num_nodes, 2\)$"),
        (2, [0], [1], [1.0], np.zeros(4), ValueError, "^array has incorrect number of dimensions: 1; expected 2$"),
        (2, [0], [1], [1.0], [[1.0, "x"], [2.0, 3.0]], ValueError, "could not convert"),
        # edge errors are reported before coordinate errors
        (2, [0, 5], [1, 0], [1.0, 1.0], np.zeros(4), RuntimeError, "source id"),
    ],
)
def test_from_coo_errors(num_nodes, sources, targets, weights, coords, error, message):
    with pytest.raises(error, match=message):
        nb.Graph.from_coo(num_nodes, sources, targets, weights, coords)


def test_from_coo_empty_and_list_coords():
    assert nb.Graph.from_coo(0, [], [], []).node_count == 0
    g = nb.Graph.from_coo(2, [0], [1], [1.0], coords=[[43.7, 7.4], [43.8, 7.5]])
    assert g.has_coordinates
    assert g.node_coordinates().tolist() == [[43.7, 7.4], [43.8, 7.5]]


def test_to_coo_from_coo_round_trip_on_random_multigraph():
    rng = np.random.default_rng(7)
    n, m = 50, 400
    s = rng.integers(0, n, m)
    t = rng.integers(0, n, m)
    w = rng.random(m) * 10
    w[::17] = np.inf
    coords = rng.random((n, 2)) * 90
    g = nb.Graph.from_coo(n, s, t, w, coords)
    g2 = nb.Graph.from_coo(g.node_count, *g.to_coo(), g.node_coordinates())
    for a, b in zip(g.to_coo(), g2.to_coo()):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(g.node_coordinates(), coords)
    # CSR order keeps each node's input order
    order = np.argsort(s, kind="stable")
    np.testing.assert_array_equal(g.to_coo()[1], t[order])


def test_to_coo_skips_nodes_without_edges():
    g = nb.Graph.from_coo(4, [3, 0], [0, 3], [1.0, 2.0])
    assert g.to_coo()[0].tolist() == [0, 3]
    empty = nb.Graph.from_edges(3, []).to_coo()
    assert [a.dtype for a in empty] == [np.uint32, np.uint32, np.float64]
    assert all(len(a) == 0 for a in empty)


def test_outputs_are_copies():
    g = nb.Graph.from_coo(2, [0], [1], [1.0], [[1.0, 2.0], [3.0, 4.0]])
    g.to_coo()[2][0] = 99.0
    g.node_coordinates()[0, 0] = 99.0
    assert g.to_coo()[2][0] == 1.0 and g.node_coordinates()[0, 0] == 1.0


def test_graph_takes_no_wrong_arguments():
    with pytest.raises(TypeError, match="incompatible"):
        nb.Graph.from_csv(None)
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        nb.Graph("abc", [1], [1.0])
