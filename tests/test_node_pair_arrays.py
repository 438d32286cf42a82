"""(u, v) node pairs from Python: every layout of a (k, 2) integer array and every sequence of
pairs reads as the same pairs, column 0 as u and column 1 as v; an array of another number of
columns or dimensions, and an item that is no pair, is refused naming the argument, whatever
the call or config field that takes the pairs."""
import numpy as np
import pytest

import _nubrix as nb

# One way 0 -> 1 -> 2 -> 3 (weight 1 each) and a detour 0 -> 4 -> 3 (5 each): blocking 1 -> 2
# makes the trip 10, blocking the reverse 2 -> 1 (no edge) changes nothing, and blocking both
# ways out of 0 cuts 3 off.
EDGES = [(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0), (0, 4, 5.0), (4, 3, 5.0)]


@pytest.fixture(scope="module")
def inputs():
    s, t, w = zip(*EDGES)
    g = nb.Graph.from_coo(5, list(s), list(t), list(w))
    ch = nb.build_ch(g)
    index = nb.ShortcutIndex(ch)
    return g, ch, index, nb.BlockedCHQuery(ch, index, g)


def blocked_trip(inputs, pairs):
    return inputs[3].distance_blocking(0, 3, pairs)


PAIRS = [(1, 2), (0, 4)]  # both ways out of 0 through the middle: no trip
# (case, the pairs [(1, 2), (0, 4)] in one more form)
FORMS = [
    ("list of tuples", lambda p: list(p)),
    ("list of lists", lambda p: [list(x) for x in p]),
    ("tuple of tuples", lambda p: tuple(p)),
    ("list of NumPy arrays", lambda p: [np.array(x) for x in p]),
    ("list of NumPy integers", lambda p: [(np.uint16(a), np.int64(b)) for a, b in p]),
    *[(f"{dtype} array", lambda p, d=dtype: np.array(p, d))
      for dtype in ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", ">i8")],
    ("Fortran-ordered array", lambda p: np.asfortranarray(np.array(p))),
    ("transposed view", lambda p: np.ascontiguousarray(np.array(p).T).T),
    ("every other column of a wider array", lambda p: np.array([[a, 7, b, 7] for a, b in p])[:, ::2]),
    ("every other row", lambda p: np.repeat(np.array(p), 2, axis=0)[::2]),
    ("column of a record array", lambda p: np.array([(x, 9) for x in p], dtype=[("pair", "<i4", 2), ("z", "u1")])["pair"]),
]


@pytest.mark.parametrize("form", [f[1] for f in FORMS], ids=[f[0] for f in FORMS])
def test_every_form_of_the_pairs_reads_as_the_same_pairs(inputs, form):
    assert blocked_trip(inputs, form([(1, 2)])) == 10.0  # u is column 0, v column 1
    assert blocked_trip(inputs, form([(2, 1)])) == 3.0   # the reverse is no edge
    assert blocked_trip(inputs, form(PAIRS)) == np.inf
    # The removal order is kept: per CSR edge (0-1, 0-4, 1-2, 2-3, 4-3) the round it fails in.
    np.testing.assert_array_equal(nb.edge_failure_round(inputs[0], form(PAIRS)), [np.nan, 2, 1, np.nan, np.nan])


def blocked(inputs, pairs):
    return blocked_trip(inputs, pairs)


def batch(inputs, pairs):
    g, ch, index, _ = inputs
    return nb.batch_fragility(ch, index, g, pairs)


def removal(inputs, pairs):
    return nb.edge_failure_round(inputs[0], pairs)


def field(cls, name):
    def set_pairs(inputs, pairs):
        setattr(cls(), name, pairs)
    return set_pairs


# (case, call(inputs, pairs), the name messages give the argument)
TAKERS = [
    ("blocked edges", blocked, "distance_blocking: blocked_edges"),
    ("batch pairs", batch, "batch_fragility: pairs"),
    ("removal sequence", removal, "edge_failure_round: removal_sequence"),
    ("ScenarioConfig.blocked_edges", field(nb.ScenarioConfig, "blocked_edges"), "ScenarioConfig: blocked_edges"),
    ("StochasticFragilityConfig.od_pairs", field(nb.StochasticFragilityConfig, "od_pairs"),
     "StochasticFragilityConfig: od_pairs"),
    ("CascadeFragilityConfig.trigger_edges", field(nb.CascadeFragilityConfig, "trigger_edges"),
     "CascadeFragilityConfig: trigger_edges"),
]

# (case, pairs, exception, what the message says after the argument's name, or a whole message
# of NumPy's casters' own text)
WRONG_SHAPES = [
    ("three columns", np.array([[0, 3, 1], [1, 2, 0]]), ValueError, " must have two columns (u, v), got 3"),
    ("one column", np.array([[0], [3]]), ValueError, " must have two columns (u, v), got 1"),
    ("three columns, one row", np.array([[1, 2, 3]], np.uint32), ValueError, " must have two columns (u, v), got 3"),
    ("one row as a flat array", np.array([0, 3]), ValueError, "array has incorrect number of dimensions: 1; expected 2"),
    ("three dimensions", np.zeros((1, 2, 2), np.int64), ValueError,
     "array has incorrect number of dimensions: 3; expected 2"),
    ("a triple in a list", [(0, 3), (1, 2, 3)], TypeError, "[1] must be a (u, v) pair of node ids, got tuple"),
    ("a single id in a list", [(0, 3), 1], TypeError, "[1] must be a (u, v) pair of node ids, got int"),
    ("two-character text for a pair", [(0, 3), "12"], TypeError, "[1] must be a (u, v) pair of node ids, got str"),
    ("two bytes for a pair", [b"\x00\x03"], TypeError, "[0] must be a (u, v) pair of node ids, got bytes"),
    ("float columns", np.array([[0.0, 3.0]]), TypeError, " must hold integer node ids, got float64"),
    # The dtype is told first, before the shape, and also when there are no pairs.
    ("a flat float array", np.array([0.0, 3.0]), TypeError, " must hold integer node ids, got float64"),
    ("no pairs of floats", np.zeros((0, 2)), TypeError, " must hold integer node ids, got float64"),
    ("a negative second node", [(0, 3), (1, -2)], ValueError, "[1][1] = -2 is not a node id"),
    ("2^32 as a second node", np.array([[0, 3], [1, 2**32]]), ValueError, "[1][1] = 4294967296 is not a node id"),
]


@pytest.mark.parametrize("take", [t[1] for t in TAKERS], ids=[t[0] for t in TAKERS])
@pytest.mark.parametrize("pairs, error, message", [w[1:] for w in WRONG_SHAPES], ids=[w[0] for w in WRONG_SHAPES])
def test_pairs_of_another_shape_are_refused_naming_the_argument(inputs, take, pairs, error, message):
    name = next(t[2] for t in TAKERS if t[1] is take)
    with pytest.raises(error) as caught:
        take(inputs, pairs)
    text = str(caught.value)
    expected = message if message.startswith("array has") else name + message
    assert text == expected or text.startswith(expected + " "), text


@pytest.mark.parametrize("empty", [[], (), np.zeros((0, 2), np.int64), np.zeros((0, 3), np.int64),
                                   np.zeros(0, np.uint32)], ids=["list", "tuple", "(0, 2)", "(0, 3)", "(0,)"])
def test_no_pairs_in_any_shape_is_no_pairs(inputs, empty):
    assert blocked_trip(inputs, empty) == 3.0
    assert batch(inputs, empty) == []
    c = nb.ScenarioConfig()
    c.blocked_edges = empty
    assert c.blocked_edges == []


def test_config_fields_keep_the_pairs_given():
    c = nb.StochasticFragilityConfig()
    c.od_pairs = np.array([[4, 0], [3, 2**32 - 1]], np.uint64)
    assert c.od_pairs == [(4, 0), (3, 2**32 - 1)]
    c.od_pairs = np.asfortranarray(np.array([[1, 2], [3, 4], [5, 6]], np.int8))
    assert c.od_pairs == [(1, 2), (3, 4), (5, 6)]
