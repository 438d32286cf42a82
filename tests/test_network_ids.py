"""Network's node ids: a single id gives one node number (a string id is one id, never one
per character), lists and arrays give arrays, and ids that are not nodes, or not ids at all,
are refused by type; the constructor refuses ids, keys, columns and lines that do not fit
its graph."""
import numpy as np
import pytest

import _nubrix as nb
from nubrix import Network

GRAPH = nb.Graph.from_coo(4, [0, 1], [1, 2], [1.0, 2.0])


def network(ids):
    return Network(GRAPH, ids)


# (case, node ids, query, node numbers expected: an int for a single id, a list for many)
LOOKUPS = [
    # Strings of several characters, and ids that are the characters of another id.
    ("string", ["ab", "a", "b", "ba"], "ab", 0),
    ("string among its characters", ["a", "b", "ab", "ba"], "ba", 3),
    ("bytes", ["ab", "a", "b", b"ab"], b"ab", 3),
    ("list of one string", ["ab", "a", "b", "ba"], ["ab"], [0]),
    ("list of strings", ["ab", "a", "b", "ba"], ["ba", "ab", "b"], [3, 0, 2]),
    ("tuple ids in a list", [(0, 1), (1, 0), (2, 2), "x"], [(1, 0), (0, 1)], [1, 0]),
    ("integer", [10, 3, 7, -1], 7, 2),
    ("NumPy integer", [10, 3, 7, -1], np.int64(-1), 3),
    ("NumPy 0-d array", [10, 3, 7, -1], np.array(3), 1),
    ("NumPy 0-d array of an object id", ["ab", "a", "b", "ba"], np.array("ab", dtype=object), 0),
    ("unsigned array", [10, 3, 7, -1], np.array([7, 10], np.uint64), [2, 0]),
    ("2-D array, read flat", [10, 3, 7, -1], np.array([[7, 10], [3, -1]]), [2, 0, 1, 3]),
    ("ids past int64", [2**64 - 1, 5, 2**63, 0], [2**63, 2**64 - 1], [2, 0]),
    ("unsigned array ids past int64", np.array([2**64 - 1, 5, 2**63, 0], np.uint64), [2**63, 5], [2, 1]),
    ("smallest and largest id", [10, 3, 7, -1], [-1, 10], [3, 0]),
]


@pytest.mark.parametrize("ids, query, expected", [c[1:] for c in LOOKUPS], ids=[c[0] for c in LOOKUPS])
def test_ids_give_their_node_numbers(ids, query, expected):
    found = network(ids).nodes(query)
    if isinstance(expected, int):
        assert type(found) is int and found == expected
    else:
        assert isinstance(found, np.ndarray) and found.dtype == np.uint32 and found.tolist() == expected


# (case, node ids, query, exception, words of its message)
REFUSED = [
    ("unknown string", ["ab", "a", "b", "ba"], "abc", KeyError, "abc"),
    ("a character of a string id", ["ab", "x", "y", "z"], "a", KeyError, "'a'"),
    ("unknown in a list", ["ab", "a", "b", "ba"], ["a", "zz"], KeyError, "zz"),
    ("integer above every id", [10, 3, 7, -1], 11, KeyError, "11"),
    ("integer below every id", [10, 3, 7, -1], [-2], KeyError, "-2"),
    ("integer between ids", [10, 3, 7, -1], [7, 4], KeyError, "4"),
    ("unsigned past int64", [10, 3, 7, -1], np.array([2**63], np.uint64), KeyError, str(2**63)),
    # 2**63 read as int64 would be -2**63, which is a node here.
    ("unsigned past int64, its wrap a node", [10, -2**63, 7, -1], np.array([7, 2**63], np.uint64), KeyError,
     str(2**63)),
    ("text for integer ids", [10, 3, 7, -1], ["7"], KeyError, "'7'"),
    ("float for integer ids", [10, 3, 7, -1], 7.0, TypeError, "float"),
    ("float list for integer ids", [10, 3, 7, -1], [3, 7.0], TypeError, "float"),
    ("float array for integer ids", [10, 3, 7, -1], np.array([7.0]), TypeError, "float64"),
    ("bool for integer ids", [10, 3, 7, -1], [True], TypeError, "bool"),
    # Python hashes 1.0 and True as 1: they find no node of id 1, but are refused as no ids at
    # all, as they are among integer ids.
    ("float for the id 1 among others", ["1", 1, (1,), "x"], [1.0], TypeError, r"not float \(1\.0\)"),
    ("bool for the id 1 among others", ["1", 1, (1,), "x"], [True], TypeError, r"not bool \(True\)"),
    ("NumPy float for the id 1 among others", ["1", 1, (1,), "x"], np.array([1.0], dtype=object), TypeError,
     r"not float \(1\.0\)"),
    # NumPy scalars, as NumPy 1 and 2 name and show them.
    ("NumPy float64 for the id 1 among others", ["1", 1, (1,), "x"], np.array([np.float64(1.0)], dtype=object),
     TypeError, r"not float64 \((np\.float64\()?1\.0"),
    ("NumPy bool for the id 1 among others", ["1", 1, (1,), "x"], np.array([np.bool_(True)], dtype=object),
     TypeError, r"not bool_? \((np\.True_|True)\)"),
    ("float after known ids", ["1", 1, (1,), "x"], [1, "x", 1.0], TypeError, r"not float \(1\.0\)"),
]


@pytest.mark.parametrize("ids, query, error, words", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_ids_that_are_no_nodes_are_refused(ids, query, error, words):
    with pytest.raises(error, match=words):
        network(ids).nodes(query)


def test_mixed_ids_find_exactly_their_own_type():
    net = network(["1", 1, (1,), "x"])
    assert net.nodes([1, "1", (1,)]).tolist() == [1, 0, 2]
    assert net.nodes(1) == 1 and net.nodes("1") == 0


# (case, node ids, exception, words of its message)
BAD_IDS = [
    ("integer given twice", [3, 5, 3, 0], ValueError, "node id 3 is given twice"),
    ("string given twice", ["a", "b", "c", "b"], ValueError, "node id 'b' is given twice"),
    ("floats", [0.0, 1.0, 2.0, 3.0], TypeError, "float"),
    ("float array", np.arange(4.0), TypeError, "float64"),
    ("bool array", np.array([True, False, True, False]), TypeError, "bool"),
    ("a float among strings", ["a", "b", 2.5, "c"], TypeError, "float"),
    ("a bool among integers", [0, 1, True, 3], TypeError, "bool"),
    ("2-D array", np.arange(4).reshape(2, 2), ValueError, "one-dimensional"),
    ("too few", [0, 1, 2], ValueError, "3 ids for a graph of 4 nodes"),
    ("too many", [0, 1, 2, 3, 4], ValueError, "5 ids for a graph of 4 nodes"),
]


@pytest.mark.parametrize("ids, error, words", [c[1:] for c in BAD_IDS], ids=[c[0] for c in BAD_IDS])
def test_node_ids_that_cannot_name_the_nodes_are_refused(ids, error, words):
    with pytest.raises(error, match=words):
        Network(GRAPH, ids).nodes([ids[0]])


# (case, keyword arguments, words of the ValueError): GRAPH has 2 edges.
BAD_EDGE_DATA = [
    ("a key too few", dict(edge_keys=[0]), "edge_keys"),
    ("a key too many", dict(edge_keys=[0, 1, 2]), "edge_keys"),
    ("a column too short", dict(edge_data={"name": ["x"]}), "'name'"),
    ("a column too long", dict(edge_data={"name": ["x", "y", "z"]}), "'name'"),
    ("a line too few", dict(edge_geometry=[[[0.0, 0.0], [1.0, 1.0]]]), "edge_geometry"),
]


@pytest.mark.parametrize("kwargs, words", [c[1:] for c in BAD_EDGE_DATA], ids=[c[0] for c in BAD_EDGE_DATA])
def test_edge_data_of_another_length_is_refused(kwargs, words):
    with pytest.raises(ValueError, match=words):
        Network(GRAPH, **kwargs)


def test_a_graph_is_needed_and_ids_default_to_node_numbers():
    with pytest.raises(TypeError, match="Graph"):
        Network([[0, 1]])
    net = Network(GRAPH)
    assert net.node_ids.tolist() == [0, 1, 2, 3] and net.nodes(3) == 3
    assert repr(net) == "Network(nodes=4, edges=2)"
    lines = [[[0.0, 0.0], [0.5, 0.5], [1.0, 1.0]], [[1.0, 1.0], [2.0, 2.0]]]
    with_all = Network(GRAPH, edge_keys=["k", "l"], edge_data={"name": ["x", "y"]}, edge_geometry=lines)
    assert with_all.edges.key.tolist() == ["k", "l"] and with_all.edge_data["name"].tolist() == ["x", "y"]
    assert [line.tolist() for line in with_all.edge_geometry] == lines
