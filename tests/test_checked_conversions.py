"""The checked conversion of node ids, real values and coordinates at the edges of what it
takes: 2^32 - 1 is still a node id in every form and 2^32 in none, nested lists and arrays of
another number of dimensions are refused as the array casters refused them, text that is no
number keeps NumPy's own error, and coordinates and real values in every dtype and memory
layout read as the values they hold."""
import math

import numpy as np
import pytest

import _nubrix as nb

NODE_RANGE = "(must be >= 0 and < 2^32)"
COORDS = np.array([[43.73, 7.41], [43.735, 7.415], [43.74, 7.42], [43.745, 7.425]])


def from_coo(sources=(0,), targets=(1,), weights=(1.0,), coords=None):
    return nb.Graph.from_coo(4, sources, targets, weights, coords)


# (case, the id in one form): each passes the conversion as 2^32 - 1 and reaches the graph's
# own check of the node count.
LARGEST_ID = [
    ("int in a list", lambda v: [v]),
    ("NumPy int64 in a list", lambda v: [np.int64(v)]),
    ("NumPy uint64 in a list", lambda v: [np.uint64(v)]),
    ("int in a tuple", lambda v: (v,)),
    ("int64 array", lambda v: np.array([v], np.int64)),
    ("uint32 array", lambda v: np.array([v], np.uint32) if v < 2**32 else np.array([v], np.uint64)),
    ("uint64 array", lambda v: np.array([v], np.uint64)),
    ("big-endian int64 array", lambda v: np.array([v], ">i8")),
    ("strided int64 array", lambda v: np.array([v, 0], np.int64)[::2]),
]


@pytest.mark.parametrize("form", [f[1] for f in LARGEST_ID], ids=[f[0] for f in LARGEST_ID])
def test_the_largest_id_is_an_id_and_one_more_is_none(form):
    with pytest.raises(RuntimeError, match="^source id >= num_nodes$"):
        from_coo(sources=form(2**32 - 1))
    with pytest.raises(ValueError) as caught:
        from_coo(sources=form(2**32))
    assert str(caught.value) == f"Graph.from_coo: sources[0] = 4294967296 is not a node id {NODE_RANGE}"


# (case, call, exception, its message or the words it starts with)
REFUSED = [
    ("nested list of ids", lambda: from_coo(sources=[[0], [1]]), ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    ("2-D id array", lambda: from_coo(sources=np.array([[0, 1]])), ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    ("0-d id array", lambda: from_coo(sources=np.array(0)), ValueError,
     "array has incorrect number of dimensions: 0; expected 1"),
    ("bytes for ids", lambda: from_coo(sources=b"\x00"), TypeError, "from_coo(): incompatible function arguments"),
    ("a later bad id named by position", lambda: from_coo(sources=np.array([0, 1, -5, -7, 2**40])), ValueError,
     f"Graph.from_coo: sources[2] = -5 is not a node id {NODE_RANGE}"),
    ("a later bad id in a list", lambda: from_coo(sources=[0, 1, 2**32, -1]), ValueError,
     f"Graph.from_coo: sources[2] = 4294967296 is not a node id {NODE_RANGE}"),
    ("nested list of weights", lambda: from_coo(weights=[[1.0]]), ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    ("0-d weight array", lambda: from_coo(weights=np.array(1.0)), ValueError,
     "array has incorrect number of dimensions: 0; expected 1"),
    ("an int past the double range", lambda: from_coo(weights=[10**400]), OverflowError, "int too large"),
    ("coordinates as text that is no number", lambda: from_coo(coords=[["a", "b"]] * 4), ValueError,
     "could not convert string to float: 'a'"),
    ("coordinates as text of numbers", lambda: from_coo(coords=[["43.7", "7.4"]] * 4), TypeError,
     "Graph.from_coo: coords must hold numbers, got <U4"),
    ("coordinates flat", lambda: from_coo(coords=COORDS.ravel()), ValueError,
     "array has incorrect number of dimensions: 1; expected 2"),
    ("coordinates of three columns", lambda: from_coo(coords=np.hstack([COORDS, COORDS[:, :1]])), RuntimeError,
     "coords must have shape (num_nodes, 2)"),
    ("coordinates in thousandths", lambda: from_coo(coords=(COORDS * 1000).astype(np.int32)), ValueError,
     "Graph.from_coo: coords[0].lat = 43730 is not a latitude (must be in [-90, 90])"),
    ("endpoints of one column", lambda: nb.graph_from_endpoints(COORDS[:1, :1], COORDS[1:2, :1], [1.0], 6, True),
     RuntimeError, "src_coords and tgt_coords must have 2 columns (lat, lon)"),
    ("endpoint longitude past 180 in a Fortran array",
     lambda: nb.graph_from_endpoints(np.asfortranarray([[0.0, 0.0], [0.0, 180.5]]), [[0, 1], [0, 2]], [1.0, 1.0],
                                     6, True),
     ValueError, "graph_from_endpoints: src_coords[1].lon = 180.5 is not a longitude (must be in [-180, 180])"),
]


@pytest.mark.parametrize("call, error, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_inputs_that_are_not_what_they_stand_for_are_refused(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value).startswith(message), str(caught.value)


# (case, the coordinates in one more dtype or memory layout, tolerance of the dtype)
LAYOUTS = [
    ("C-ordered float64", lambda c: c, 0.0),
    ("Fortran-ordered float64", np.asfortranarray, 0.0),
    ("every other column of a wider array", lambda c: np.repeat(c, 2, axis=1)[:, ::2], 0.0),
    ("every other row", lambda c: np.repeat(c, 2, axis=0)[::2], 0.0),
    ("reversed columns, reversed back", lambda c: c[:, ::-1][:, ::-1], 0.0),
    ("big-endian", lambda c: c.astype(">f8"), 0.0),
    ("float32", lambda c: c.astype(np.float32), 1e-5),
    ("float16", lambda c: c.astype(np.float16), 0.05),
    ("long double", lambda c: c.astype(np.longdouble), 0.0),
    ("list of lists", lambda c: c.tolist(), 0.0),
    ("list of tuples", lambda c: [tuple(r) for r in c.tolist()], 0.0),
]


@pytest.mark.parametrize("layout, tolerance", [c[1:] for c in LAYOUTS], ids=[c[0] for c in LAYOUTS])
def test_coordinates_of_every_layout_are_the_values_they_hold(layout, tolerance):
    given = layout(COORDS.copy())
    expected = np.asarray(given, dtype=np.float64)
    got = from_coo(coords=given).node_coordinates()
    assert np.array_equal(got, expected) and np.allclose(got, COORDS, atol=tolerance, rtol=0)
    graph = nb.graph_from_endpoints(layout(COORDS[:2].copy()), layout(COORDS[2:].copy()), [1.0, 2.0], 6, True)
    assert graph.edge_count == 2


def test_flat_real_arguments_take_any_shape_in_row_major_order():
    g = nb.make_grid_graph(3, 3)
    m = g.edge_count
    rounds = np.where(np.arange(m) % 4 == 0, np.nan, np.arange(m) % 6 + 1.0)
    whole = nb.network_disruption(g, rounds)
    for shaped in (rounds.reshape(2, -1), np.asfortranarray(rounds.reshape(2, -1)), rounds.reshape(2, 2, -1)):
        again = nb.network_disruption(g, shaped)
        np.testing.assert_array_equal(again.stranded_round, whole.stranded_round)
        assert list(again.severed_fraction) == list(whole.severed_fraction)
    probabilities = np.linspace(0.0, 1.0, m)
    flat = nb.failure_sequence_from_probabilities(probabilities, m, 3, 9, True)
    np.testing.assert_array_equal(
        nb.failure_sequence_from_probabilities(np.asfortranarray(probabilities.reshape(2, -1)), m, 3, 9, True), flat)
    assert not math.isnan(flat[-1]) and max(whole.severed_fraction) > 0
