"""Network.save / Network.load: one file that gives the same network back, refuses damage
and never runs code."""
from __future__ import annotations

import json
import math
import struct
import zlib
from decimal import Decimal

import networkx as nx
import numpy as np
import pytest

import _nubrix
import nubrix
from nubrix import Network

FRONT = struct.Struct("<8sIIQ")


def same_values(a, b):
    """Equal arrays, NaN equal to NaN, each value of the same type (a tuple stays a tuple)."""
    assert a.shape == b.shape and a.dtype == b.dtype
    if a.dtype == object:
        for x, y in zip(a.tolist(), b.tolist()):
            assert type(x) is type(y) and repr(x) == repr(y), (x, y)
    elif a.dtype.kind in "mM":  # NaT is not equal to itself
        assert np.array_equal(a.view(np.int64), b.view(np.int64))
    else:
        assert np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")


def assert_same_network(a, b):
    assert [x.tolist() for x in a.graph.to_coo()] == [x.tolist() for x in b.graph.to_coo()]
    assert a.graph.has_coordinates == b.graph.has_coordinates
    if a.graph.has_coordinates:
        assert np.array_equal(a.graph.node_coordinates(), b.graph.node_coordinates())
    same_values(a.node_ids, b.node_ids)
    assert (a.edge_keys is None) == (b.edge_keys is None)
    if a.edge_keys is not None:
        same_values(a.edge_keys, b.edge_keys)
    assert list(a.edge_data) == list(b.edge_data)
    for name in a.edge_data:
        same_values(a.edge_data[name], b.edge_data[name])
    assert (a.edge_geometry is None) == (b.edge_geometry is None)
    if a.edge_geometry is not None:
        assert np.array_equal(a.edge_geometry.points, b.edge_geometry.points)
        assert np.array_equal(a.edge_geometry.offsets, b.edge_geometry.offsets)
    assert a.weight_name == b.weight_name and a.weight_unit == b.weight_unit


def int_ids():
    """Integer ids past int32, a float column with NaN, text with None, a 2-D column."""
    graph = _nubrix.Graph.from_coo(4, np.array([0, 0, 1, 2, 3], np.uint32), np.array([1, 2, 3, 3, 0], np.uint32),
                                   np.array([1.0, 4.0, 1.0, 0.0, 2.5]))
    return Network(graph, [10**12, -5, 7, 3], weight_name="minutes", edge_data={
        "speed": np.array([50.0, np.nan, 30.0, np.inf, 0.0]),
        "name": np.array(["Rue", None, "", "Straße ☃", "Rue"], dtype=object),
        "toll": np.array([True, False, False, True, False]),
        "lanes": np.arange(10, dtype=np.int16).reshape(5, 2),
        "code": np.array(["a", "bb", "ccc", "", "é"]),
        "when": np.array(["2024-01-01", "NaT", "2024-01-02", "2024-01-03", "2024-01-04"], dtype="M8[s]"),
    })


def string_ids_with_geometry():
    shapely = pytest.importorskip("shapely")
    G = nx.DiGraph()
    G.graph["crs"] = "epsg:4326"
    for name, (x, y) in {"a": (7.41, 43.73), "b": (7.42, 43.735), "c": (7.425, 43.74)}.items():
        G.add_node(name, x=x, y=y)
    G.add_edge("a", "b", weight=2.0, geometry=shapely.LineString([(7.41, 43.73), (7.415, 43.731), (7.42, 43.735)]),
               osmid=[1, 2], bridge="yes", note={"k": (1, b"\x00\xff"), "n": float("nan")})
    G.add_edge("b", "c", weight=1.0, osmid=3, big=2**70)
    G.add_edge("c", "a", weight=3.0, osmid=4)
    return Network.from_networkx(G)


def multigraph_tuple_ids():
    G = nx.MultiDiGraph()
    G.add_edge((0, "x"), (1, "y"), key="fast", weight=1.0, lanes=2)
    G.add_edge((0, "x"), (1, "y"), key="slow", weight=5.0, lanes=1)
    G.add_edge((1, "y"), (0, "x"), key=7, weight=2.0)
    G.add_edge((1, "y"), (0, "x"), key=8, weight=2.0)
    G.edges[(1, "y"), (0, "x"), 8].update({5: "five", ("a", 1): 1.5})  # column names that are no text
    return Network.from_networkx(G, edge_attrs=["lanes", 5, ("a", 1)])


def monaco(built):
    net = Network.from_osm(nubrix.datasets.monaco())
    if built:
        net.hierarchy()
    return net


NETWORKS = {
    "int ids": int_ids,
    "string ids and geometry": string_ids_with_geometry,
    "multigraph with tuple ids and keys": multigraph_tuple_ids,
    "monaco": lambda: monaco(False),
    "monaco with its hierarchy": lambda: monaco(True),
}


@pytest.mark.parametrize("make", NETWORKS.values(), ids=NETWORKS.keys())
def test_round_trip_gives_the_same_network(make, tmp_path):
    net = make()
    path = tmp_path / "net.nbx"
    net.save(path)
    back = Network.load(path)
    assert_same_network(net, back)
    assert (back._hierarchy is None) == (net._hierarchy is None)
    ids = net.node_ids.tolist()
    pairs = [(ids[i], ids[j]) for i in range(0, len(ids), max(1, len(ids) // 7))
             for j in range(len(ids) - 1, -1, -max(1, len(ids) // 5))]
    built = back._hierarchy
    for s, t in pairs:
        mine, theirs = net.route(s, t), back.route(s, t)
        assert mine.distance == theirs.distance and mine.path == theirs.path
    if built is not None:  # routed on the hierarchy read from the file, not a new one
        assert back._hierarchy is built and back.hierarchy() is built


def test_loaded_hierarchy_belongs_to_the_loaded_graph(tmp_path):
    net = monaco(True)
    net.save(tmp_path / "m.nbx")
    back = Network.load(tmp_path / "m.nbx")
    ch, index = back.hierarchy()
    s, t = back.node_ids[0], back.node_ids[-1]
    mine, theirs = net.route_fragility(s, t), back.route_fragility(s, t)
    assert theirs.primary_distance == mine.primary_distance and list(theirs.primary_path) == list(mine.primary_path)
    assert theirs.graph_fingerprint == back.graph.fingerprint


@pytest.mark.parametrize("other_weights", [[1.0, 4.0, 1.0, 0.0, 9.0], [1.0, 4.0]])
def test_a_hierarchy_of_another_graph_is_refused(other_weights, tmp_path):
    net = int_ids()
    k = len(other_weights)
    other = _nubrix.Graph.from_coo(4, net.graph.to_coo()[0][:k], net.graph.to_coo()[1][:k], np.array(other_weights))
    net._hierarchy = Network(other).hierarchy()  # as a file spliced together from two networks would hold it
    net.save(tmp_path / "spliced.nbx")
    with pytest.raises(ValueError, match="spliced.nbx: .*another graph"):
        Network.load(tmp_path / "spliced.nbx")


def test_save_refuses_values_it_cannot_hold_and_writes_nothing(tmp_path):
    net = int_ids()
    net.edge_data["price"] = np.array([Decimal("1.5")] * 5, dtype=object)
    path = tmp_path / "net.nbx"
    with pytest.raises(TypeError, match="edge column 'price'.*Decimal"):
        net.save(path)
    assert not path.exists() and list(tmp_path.iterdir()) == []


def test_save_replaces_a_file_whole(tmp_path):
    path = tmp_path / "net.nbx"
    path.write_bytes(b"old")
    int_ids().save(path)
    assert_same_network(int_ids(), Network.load(path))
    assert [p.name for p in tmp_path.iterdir()] == ["net.nbx"]


# ---------------------------------------------------------------------- damage


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    path = tmp_path_factory.mktemp("saved") / "net.nbx"
    string_ids_with_geometry().save(path)
    return path.read_bytes()


def with_checksum(data):
    """`data` (a whole file) with its checksum made right again."""
    body = data[:-8]
    return body + struct.pack("<I", zlib.crc32(body)) + data[-4:]


def rewrite_header(data, change):
    """The file with its header changed by `change` (a function of the header dict), the
    checksum made right: damage that only the structure checks can find."""
    magic, version, reserved, size = FRONT.unpack_from(data)
    header = json.loads(data[FRONT.size:FRONT.size + size])
    change(header)
    text = json.dumps(header).encode()
    return with_checksum(FRONT.pack(magic, version, reserved, len(text)) + text + data[FRONT.size + size:])


def flip(data, at):
    out = bytearray(data)
    out[at] ^= 0x10
    return bytes(out)


def set_graph_place(header, offset=None, length=None):
    if offset is not None:
        header["graph"]["offset"] = offset
    if length is not None:
        header["graph"]["length"] = length


DAMAGES = {
    "empty": (lambda d: b"", "empty: not a network file"),
    "a few bytes": (lambda d: d[:5], "not a network file|truncated"),
    "cut in half": (lambda d: d[:len(d) // 2], "truncated"),
    "last byte missing": (lambda d: d[:-1], "truncated"),
    "bytes appended": (lambda d: d + b"\0", "truncated or has bytes appended"),
    "byte flipped in the header": (lambda d: flip(d, FRONT.size + 3), "checksum"),
    "byte flipped in the data": (lambda d: flip(d, len(d) // 2), "checksum"),
    "byte flipped in the checksum": (lambda d: flip(d, len(d) - 6), "checksum"),
    "other magic": (lambda d: b"NBRX" + d[4:], "not a network file"),
    "newer version": (lambda d: with_checksum(d[:8] + struct.pack("<I", 99) + d[12:]), "newer.*update nubrix"),
    "version 0": (lambda d: with_checksum(d[:8] + struct.pack("<I", 0) + d[12:]), "no version"),
    "header longer than the file": (lambda d: with_checksum(d[:16] + struct.pack("<Q", 10**12) + d[24:]),
                                    "header runs past"),
    "section outside the file": (lambda d: rewrite_header(d, lambda h: set_graph_place(h, offset=10**9)),
                                 "outside the file"),
    "graph bytes cut short": (lambda d: rewrite_header(d, lambda h: set_graph_place(h, length=40)),
                              "Graph it holds is damaged"),
    "ids of another dtype": (lambda d: rewrite_header(d, lambda h: h["node_ids"].update(encoding="raw", dtype="O")),
                             "node_ids"),
    "ids counted wrong": (lambda d: rewrite_header(d, lambda h: h["node_ids"].update(shape=[99])), "node_ids"),
    "negative shape": (lambda d: rewrite_header(d, lambda h: h["node_ids"].update(shape=[-3])), "negative"),
    "unknown value tag": (lambda d: rewrite_header(d, lambda h: h.update(edge_data=[["x", {
        "encoding": "json", "shape": [1], "offset": 0, "length": 0}]])), "edge column 'x'"),
    "no graph": (lambda d: rewrite_header(d, lambda h: h.pop("graph")), "does not describe a network"),
    "a pickle": (lambda d: __import__("pickle").dumps(int_ids()), "not a network file"),
}


@pytest.mark.parametrize("damage, message", DAMAGES.values(), ids=DAMAGES.keys())
def test_damaged_files_are_refused_naming_the_file(saved, damage, message, tmp_path):
    path = tmp_path / "damaged.nbx"
    path.write_bytes(damage(saved))
    with pytest.raises(ValueError, match=message) as error:
        Network.load(path)
    assert str(path) in str(error.value)


def test_the_fixture_file_itself_loads(saved, tmp_path):
    (tmp_path / "ok.nbx").write_bytes(rewrite_header(saved, lambda h: None))
    assert_same_network(string_ids_with_geometry(), Network.load(tmp_path / "ok.nbx"))


def test_graph_files_and_missing_files_are_not_networks(tmp_path):
    graph = _nubrix.Graph.from_coo(2, np.array([0], np.uint32), np.array([1], np.uint32), np.array([1.0]))
    graph.save(str(tmp_path / "g.nbrx"))
    with pytest.raises(ValueError, match="not a network file"):
        Network.load(tmp_path / "g.nbrx")
    with pytest.raises(FileNotFoundError):
        Network.load(tmp_path / "none.nbx")


def test_object_values_keep_their_types(tmp_path):
    values = [None, True, 3, -(2**80), 1.5, math.nan, -math.inf, "t", b"\x00b", (1, (2, "x")), [1, [None]],
              {"a": 1, (1, 2): [b"z"]}, np.int64(4), np.float32(0.5), np.bool_(False)]
    graph = _nubrix.Graph.from_coo(2, np.zeros(len(values), np.uint32), np.ones(len(values), np.uint32),
                                   np.ones(len(values)))
    column = np.empty(len(values), dtype=object)
    column[:] = values
    net = Network(graph, ["s", "t"], edge_data={"mixed": column}, edge_keys=list(range(len(values))))
    net.save(tmp_path / "v.nbx")
    back = Network.load(tmp_path / "v.nbx").edge_data["mixed"].tolist()
    # NumPy scalars come back as the Python values they hold.
    expected = values[:12] + [4, 0.5, False]
    assert [type(v) for v in back] == [type(v) for v in expected]
    assert repr(back) == repr(expected)
