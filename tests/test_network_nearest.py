"""Nearest nodes without surprises: answered natively by NearestNodeIndex (no SciPy), exact
against the scan of every node, and a FarFromNetworkWarning for a point far from the
network or whose latitude and longitude look swapped.

The oracle is the plain scan: haversine_m to every node, the least distance, of equal
distances the lowest node number; the strongly connected components come from SciPy's
csgraph, an independent implementation.
"""
import math
import pickle
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import _nubrix as nb
import nubrix
from nubrix import Network

ROOT = Path(__file__).resolve().parents[1]
MONACO = nubrix.datasets.monaco()
CASINO = (43.7393, 7.4279)
SWAP = "Swapping latitude and longitude would put it inside the network's bounds"


@pytest.fixture(scope="module")
def monaco():
    return Network.from_osm(MONACO)


def scan(coords, members, lat, lon):
    d = nb.haversine_m(lat[:, None], lon[:, None], coords[members, 0][None, :], coords[members, 1][None, :])
    best = d.min(axis=1)
    return members[np.argmax(d == best[:, None], axis=1)], best


def test_the_index_equals_the_scan_on_real_roads(monaco):
    coords = monaco.graph.node_coordinates()
    rng = np.random.default_rng(8)
    lat = np.concatenate((rng.uniform(43.72, 43.76, 3000), coords[::50, 0]))
    lon = np.concatenate((rng.uniform(7.40, 7.48, 3000), coords[::50, 1]))
    nodes, metres = nb.NearestNodeIndex(monaco.graph).query(lat, lon)
    expected, best = scan(coords, np.arange(len(coords)), lat, lon)
    assert np.array_equal(nodes, expected) and np.array_equal(metres, best)
    ids, got = monaco.nearest_nodes(lat, lon)
    assert np.array_equal(ids, monaco.node_ids[expected]) and np.array_equal(got, best)


def test_the_strongly_connected_index_takes_the_largest_component(monaco):
    sparse = pytest.importorskip("scipy.sparse")
    csgraph = pytest.importorskip("scipy.sparse.csgraph")
    g = monaco.graph
    s, t, _ = g.to_coo()
    labels = csgraph.connected_components(sparse.csr_matrix((np.ones(s.size), (s, t)), shape=(g.node_count,) * 2),
                                          connection="strong")[1]
    members = np.flatnonzero(labels == np.bincount(labels).argmax())
    index = nb.NearestNodeIndex(g, strongly_connected=True)
    assert np.array_equal(index.nodes, members) and len(index) == members.size < g.node_count
    coords = g.node_coordinates()
    rng = np.random.default_rng(2)
    lat, lon = rng.uniform(43.72, 43.76, 2000), rng.uniform(7.40, 7.48, 2000)
    expected, best = scan(coords, members, lat, lon)
    nodes, metres = index.query(lat, lon)
    assert np.array_equal(nodes, expected) and np.array_equal(metres, best)


@pytest.mark.parametrize("edges, expected", [
    # Two cycles of three: the one holding the lowest node number.
    ([(4, 5), (5, 6), (6, 4), (1, 2), (2, 3), (3, 1), (0, 4)], [1, 2, 3]),
    ([(1, 2), (2, 3), (3, 1), (4, 5), (5, 6), (6, 4), (0, 0)], [1, 2, 3]),
    # A one-way chain: every node alone, so node 0.
    ([(0, 1), (1, 2), (2, 3)], [0]),
    # A cycle of four beats one of three that holds node 0.
    ([(0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 6), (6, 3)], [3, 4, 5, 6]),
])
def test_equally_large_components_go_to_the_lowest_node(edges, expected):
    n = 7
    coords = np.column_stack((np.linspace(43.70, 43.76, n), np.full(n, 7.42)))
    s, t = zip(*edges)
    graph = nb.Graph.from_coo(n, np.array(s, dtype=np.uint32), np.array(t, dtype=np.uint32), np.ones(len(s)), coords)
    assert nb.NearestNodeIndex(graph, strongly_connected=True).nodes.tolist() == expected
    net = Network(graph, [f"n{i}" for i in range(n)])
    assert net.nearest_nodes(43.70, 7.42, strongly_connected=True)[0] == f"n{expected[0]}"


def test_nearest_nodes_needs_no_scipy():
    code = ("import sys; sys.modules['scipy'] = None\n"
            "import nubrix\n"
            f"net = nubrix.Network.from_osm({str(MONACO)!r})\n"
            "node, metres = net.nearest_nodes(43.7393, 7.4279, strongly_connected=True)\n"
            "print(node in set(net.node_ids.tolist()), metres < 60)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True"], out.stdout


# ---------------------------------------------------------------------- warnings


@pytest.mark.parametrize("lat, lon, options, text", [
    # (lon, lat) given for Monaco's casino: 5,355 km away, and the swap would fit.
    (CASINO[1], CASINO[0], {}, rf"point 0 \(lat=7.427900, lon=43.739300\) is 53\d{{5}} m from the nearest node.*{SWAP}"),
    # 7.9 km south of the extract, at sea.
    (43.645, 7.42, {}, r"is \d{4} m from the nearest node, outside the network's bounds \(lat 43.71\d+ to 43.76\d+, "
                       r"lon 7.34\d+ to 7.49\d+\) by more than 1000 m$"),
    # 4.4 m from a road, but the caller wants a snap within 2 m.
    (43.7393, 7.4279, {"max_distance_m": 2.0}, r"is 4 m from the nearest node, beyond max_distance_m=2 m$"),
], ids=["swapped", "far", "max-distance"])
def test_far_points_warn(monaco, lat, lon, options, text):
    with pytest.warns(nb.FarFromNetworkWarning, match=text) as caught:
        node, metres = monaco.nearest_nodes(lat, lon, **options)
    assert len(caught) == 1 and node in monaco.node_ids and metres > 0
    assert caught[0].filename == __file__  # the warning points at the caller


@pytest.mark.parametrize("lat, lon, options", [
    (CASINO[0], CASINO[1], {}),
    (43.710, 7.42, {}),  # 560 m south of the box (1,522 m from a road): within the margin
    (43.7393, 7.4279, {"max_distance_m": 500.0}),
    (43.645, 7.42, {"max_distance_m": 10_000.0}),  # far, but the caller allows it
], ids=["inside", "near-the-edge", "within-max", "allowed"])
def test_points_near_the_network_do_not_warn(monaco, lat, lon, options):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        monaco.nearest_nodes(lat, lon, **options)


def test_one_warning_counts_every_far_point(monaco):
    lat = np.array([43.74, 7.42, 43.645, 43.74])
    lon = np.array([7.42, 43.74, 7.42, 7.42])
    with pytest.warns(nb.FarFromNetworkWarning, match=rf"point 1 .*; 2 of 4 points are flagged so\. {SWAP}") as caught:
        monaco.nearest_nodes(lat, lon)
    assert len(caught) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error", nb.FarFromNetworkWarning)
        with pytest.raises(nb.FarFromNetworkWarning):
            monaco.nearest_nodes(lat, lon)


@pytest.mark.parametrize("value", [-1.0, math.nan])
def test_max_distance_must_be_a_distance(monaco, value):
    with pytest.raises(ValueError, match="max_distance_m must be a number >= 0"):
        monaco.nearest_nodes(43.74, 7.42, max_distance_m=value)


# ---------------------------------------------------------------------- the native index


def test_index_object():
    coords = np.array([[43.73, 7.42], [43.74, 7.43], [43.75, 7.41]])
    graph = nb.Graph.from_coo(3, np.array([0], dtype=np.uint32), np.array([1], dtype=np.uint32), [1.0], coords)
    index = nb.NearestNodeIndex(graph)
    assert len(index) == 3 and index.bounds == (43.73, 7.41, 43.75, 7.43)
    assert repr(index) == "NearestNodeIndex(graph=Graph(nodes=3, edges=1), strongly_connected=False)"
    back = pickle.loads(pickle.dumps(index))
    assert back.nodes.tolist() == [0, 1, 2] and back.query([43.751], [7.41])[0].tolist() == [2]
    nodes, metres = index.query(np.array([], dtype=np.float64), [])
    assert nodes.dtype == np.uint32 and metres.dtype == np.float64 and nodes.size == 0
    for lat, lon, error, text in [
        ([43.7], [7.4, 7.5], ValueError, "lat and lon must have one length, got 1 and 2"),
        ([43.7, 91.0], [7.4, 7.4], ValueError, r"lat\[1\] = 91 is not a latitude"),
        ([43.7], [math.nan], ValueError, r"lon\[0\] = nan is not a longitude"),
        (["43.7"], [7.4], TypeError, "lat must hold numbers"),
    ]:
        with pytest.raises(error, match=text):
            index.query(lat, lon)
    with pytest.raises(ValueError, match="the graph has no node coordinates"):
        nb.NearestNodeIndex(nb.Graph.from_coo(2, [0], [1], [1.0]))
    empty = nb.NearestNodeIndex(nb.Graph.from_coo(0, [], [], []))
    assert len(empty) == 0
    with pytest.raises(ValueError, match="holds no node"):
        empty.query([0.0], [0.0])


def test_haversine_broadcasts_and_is_the_librarys_distance(monaco):
    coords = monaco.graph.node_coordinates()
    s, t, w = monaco.graph.to_coo()
    speed_kmh = 30.0  # residential roads of the car profile: their weights are length / speed
    residential = np.flatnonzero(monaco.edge_data["highway"] == "residential")[:200]
    lengths = nb.haversine_m(coords[s[residential], 0], coords[s[residential], 1], coords[t[residential], 0],
                             coords[t[residential], 1])
    assert np.array_equal(lengths / (speed_kmh / 3.6), w[residential])  # bit for bit, as the loader computed them
    grid = nb.haversine_m(np.array([[0.0], [10.0]]), 0.0, 0.0, np.array([0.0, 1.0, 2.0]))
    assert grid.shape == (2, 3) and grid[0, 0] == 0.0
    one = nb.haversine_m(0.0, 0.0, 1.0, 0.0)
    assert isinstance(one, float) and one == pytest.approx(12_742_000 * math.pi / 360, rel=1e-12)


@pytest.mark.parametrize("stacked, spread", [(5000, 10), (50000, 3), (1, 2000)])
def test_nodes_stacked_at_one_place_are_one_entry_of_the_index(stacked, spread):
    """Nodes at one coordinate (a node per lane, a station's platforms) answer as the scan
    does (of equal distances the lowest node) while the tree holds each coordinate once, so
    a query's work does not grow with the stack (50,000 nodes at one point made 2,000
    queries take seconds)."""
    rng = np.random.default_rng(3)
    others = np.column_stack([43.7 + rng.uniform(0, 0.01, spread), 7.4 + rng.uniform(0, 0.01, spread)])
    here = np.tile([[43.705, 7.405]], (stacked, 1))
    coords = np.vstack([others[: spread // 2], here, others[spread // 2:]])  # the stack's lowest node is not 0
    order = rng.permutation(len(coords))
    coords = coords[order]
    graph = nb.Graph.from_coo(len(coords), [], [], [], coords)
    index = nb.NearestNodeIndex(graph)
    assert len(index) == len(coords) and index.nodes.tolist() == list(range(len(coords)))
    assert index.distinct_coordinates == spread + 1
    lat = np.concatenate([[43.705], 43.7 + rng.uniform(-0.002, 0.012, 300)])
    lon = np.concatenate([[7.405], 7.4 + rng.uniform(-0.002, 0.012, 300)])
    nodes, metres = index.query(lat, lon)
    want_nodes, want_metres = scan(coords, np.arange(len(coords)), lat, lon)
    np.testing.assert_array_equal(nodes, want_nodes)
    np.testing.assert_array_equal(metres, want_metres)
    stack = np.flatnonzero((coords[:, 0] == 43.705) & (coords[:, 1] == 7.405))
    assert nodes[0] == stack.min() and metres[0] == 0.0
