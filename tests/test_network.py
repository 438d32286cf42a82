"""nubrix.Network: graphs in the user's own node ids, from and to networkx, osmnx,
GeoPandas, pandas, SciPy and the library's loaders, and the nearest node of a point."""
import importlib
import math
import os
import pickle
import subprocess
import sys
from pathlib import Path

import networkx as nx
import numpy as np
import pytest

import _nubrix
import nubrix
from nubrix import Network
from nubrix.network import haversine_m

ROOT = Path(__file__).resolve().parents[1]
MONACO_PBF = nubrix.datasets.monaco()


def need(module):
    """The library, or a skip where it is not installed; under CI, where scripts/setup.sh
    installs them all (requirements-pydata.txt), a missing one fails instead."""
    if os.environ.get("CI", "").lower() == "true":
        return importlib.import_module(module)
    return pytest.importorskip(module)


def csr_edges(net, weight=True):
    """Per CSR edge (u id, v id, key, weight), as plain Python values."""
    e = net.edges
    rows = zip(e.u.tolist(), e.v.tolist(), e.key.tolist(), e.weight.tolist())
    return [r if weight else r[:3] for r in rows]


def multigraph_in_odd_order():
    """Parallel edges with different keys and weights, a self loop, a zero weight, one-way
    edges, an isolated node, and edges added in an order that is not grouped by source."""
    G = nx.MultiDiGraph()
    G.add_nodes_from(["c", "a", "b", "lonely"])
    G.add_edge("b", "a", key="x", weight=3.0, label="b-a x")
    G.add_edge("a", "b", key="slow", weight=5.0, label="a-b slow")
    G.add_edge("c", "a", key=7, weight=0.0, label="c-a 7")
    G.add_edge("a", "b", key="fast", weight=1.0, label="a-b fast")
    G.add_edge("a", "a", key=0, weight=2.5, label="a-a loop")
    G.add_edge("b", "a", key="y", weight=math.inf, label="b-a y")
    return G


# ---------------------------------------------------------------------- from_networkx


def test_csr_edges_line_up_with_keys_weights_and_columns():
    G = multigraph_in_odd_order()
    net = Network.from_networkx(G, edge_attrs=["label"])
    assert net.node_ids.tolist() == ["c", "a", "b", "lonely"]
    assert net.graph.node_count == 4 and net.graph.edge_count == 6
    sources, targets, weights = net.graph.to_coo()
    for e, (s, t, w) in enumerate(zip(sources.tolist(), targets.tolist(), weights.tolist())):
        u, v, k = net.node_ids[s], net.node_ids[t], net.edge_keys[e]
        data = G.edges[u, v, k]
        assert (w, net.edge_data["label"][e]) == (data["weight"], data["label"]), (e, u, v, k)
    # Each node keeps the order of its edges in networkx's adjacency.
    assert csr_edges(net) == [(u, v, k, d) for u, v, k, d in G.edges(keys=True, data="weight")]


class OrderedMultiDiGraph(nx.MultiDiGraph):
    """A graph on other dict types than dict itself (networkx's factories)."""
    from collections import OrderedDict as adjlist_inner_dict_factory
    from collections import OrderedDict as edge_key_dict_factory


def test_graphs_on_other_dict_types():
    G = OrderedMultiDiGraph(multigraph_in_odd_order())
    assert csr_edges(Network.from_networkx(G)) == csr_edges(Network.from_networkx(multigraph_in_odd_order()))


def test_every_graph_class():
    directed = nx.DiGraph([(1, 2, {"w": 1.0}), (2, 1, {"w": 4.0}), (3, 3, {"w": 0.5})])
    net = Network.from_networkx(directed, weight="w")
    assert net.edge_keys is None
    assert sorted(csr_edges(net)) == [(1, 2, 0, 1.0), (2, 1, 0, 4.0), (3, 3, 0, 0.5)]

    # Undirected: both directions of every edge, a self loop once.
    undirected = nx.Graph([(1, 2, {"w": 1.0}), (2, 3, {"w": 4.0}), (3, 3, {"w": 0.5})])
    net = Network.from_networkx(undirected, weight="w")
    assert sorted(csr_edges(net)) == [(1, 2, 0, 1.0), (2, 1, 0, 1.0), (2, 3, 0, 4.0), (3, 2, 0, 4.0), (3, 3, 0, 0.5)]

    multi = nx.MultiGraph()
    multi.add_edge("p", "q", key="a", w=1.0)
    multi.add_edge("p", "q", key="b", w=2.0)
    net = Network.from_networkx(multi, weight="w")
    assert sorted(csr_edges(net)) == [("p", "q", "a", 1.0), ("p", "q", "b", 2.0),
                                      ("q", "p", "a", 1.0), ("q", "p", "b", 2.0)]


@pytest.mark.parametrize("ids", [
    ["x", "y", "z", "w"],
    [(0, 1), (1, 0), (2, 2), (0, 0)],
    [10, 3, 7, -1],                      # integers, but not node numbers
    [2**40, 5, 2**40 + 1, 0],
    ["1", 1, (1,), "01"],                # alike when printed, different ids
], ids=["strings", "tuples", "int-not-number", "large-ints", "mixed"])
def test_ids_of_every_kind(ids):
    G = nx.DiGraph()
    G.add_nodes_from(ids)
    G.add_edge(ids[0], ids[1], weight=1.0)
    G.add_edge(ids[2], ids[0], weight=2.0)
    net = Network.from_networkx(G)
    assert net.node_ids.tolist() == ids
    assert net.node_ids.dtype == (np.int64 if all(type(i) is int for i in ids) else object)
    assert net.nodes(ids[::-1]).tolist() == [3, 2, 1, 0]
    assert net.nodes([ids[2]]).tolist() == [2]
    if not isinstance(ids[2], tuple):
        assert net.nodes(ids[2]) == 2
    assert sorted(csr_edges(net, weight=False), key=str) == sorted([(ids[0], ids[1], 0), (ids[2], ids[0], 0)], key=str)
    assert nx.utils.graphs_equal(net.to_networkx(), G)


@pytest.mark.parametrize("query, error, text", [
    ([10, 4], KeyError, "4"),
    (["10"], KeyError, "'10'"),
    ([10.0], TypeError, "float"),
    (np.array([3.0]), TypeError, "float64"),
    ([True], TypeError, "bool"),
    (np.array([2**63], dtype=np.uint64), KeyError, str(2**63)),
])
def test_unknown_or_wrong_ids_are_named(query, error, text):
    net = Network.from_networkx(nx.DiGraph([(10, 3, {"weight": 1.0})]))
    with pytest.raises(error, match=text):
        net.nodes(query)


def test_nodes_is_vectorised_over_many_ids():
    rng = np.random.default_rng(1)
    ids = rng.choice(10**12, size=50_000, replace=False)
    net = Network(_nubrix.Graph.from_coo(ids.size, [], [], []), ids)
    pick = rng.integers(0, ids.size, size=200_000)
    assert np.array_equal(net.nodes(ids[pick]), pick)
    assert net.nodes(ids[pick]).dtype == np.uint32


@pytest.mark.parametrize("ids, error", [
    ([1.0, 2.0], TypeError),
    (np.array([1.5, 2.5]), TypeError),
    ([True, False], TypeError),
    (["a", "a"], ValueError),
    ([3, 3], ValueError),
])
def test_bad_node_ids_are_refused(ids, error):
    graph = _nubrix.Graph.from_coo(2, [0], [1], [1.0])
    with pytest.raises(error):
        Network(graph, ids).nodes([ids[0]])


def test_weight_errors_name_the_edge():
    G = nx.MultiDiGraph()
    G.add_edge("a", "b", key=0, length=1.0, name="Rue Grimaldi")
    G.add_edge("b", "c", key=3, name="Boulevard")
    with pytest.raises(ValueError, match=r"edge \('b', 'c', 3\) has no 'length' attribute \(it has \['name'\]\)"):
        Network.from_networkx(G, weight="length")
    net = Network.from_networkx(G, weight=None)
    assert net.edges.weight.tolist() == [1.0, 1.0]
    for bad, text in [(-1.0, "non-negative"), (math.nan, "non-negative"), ("3", "must be a number"),
                      (None, "must be a number"), (True, "must be a number")]:
        G.edges["b", "c", 3]["length"] = bad
        with pytest.raises(ValueError, match=rf"\('b', 'c', 3\).*{text}"):
            Network.from_networkx(G, weight="length")
    G.edges["b", "c", 3]["length"] = math.inf  # unreachable: allowed
    assert Network.from_networkx(G, weight="length").edges.weight.tolist() == [1.0, math.inf]


def test_coordinate_errors():
    G = nx.DiGraph()
    G.add_node(1, x=7.42, y=43.73)
    G.add_node(2)
    G.add_edge(1, 2, weight=1.0)
    with pytest.raises(ValueError, match="node 2 has no x and y"):
        Network.from_networkx(G)
    G.add_node(2, x=43.73, y=97.0)
    with pytest.raises(ValueError, match="latitude"):
        Network.from_networkx(G)
    G.add_node(2, x="7.4", y=43.7)
    with pytest.raises(ValueError, match="must be numbers"):
        Network.from_networkx(G)
    G.add_node(2, x=7.43, y=43.74)
    G.graph["crs"] = "EPSG:32632"
    with pytest.raises(ValueError, match="EPSG:4326"):
        Network.from_networkx(G)
    G.graph["crs"] = "epsg:4326"
    assert Network.from_networkx(G).graph.node_coordinates().tolist() == [[43.73, 7.42], [43.74, 7.43]]


def test_not_a_graph():
    with pytest.raises(TypeError, match="networkx graph"):
        Network.from_networkx({"a": ["b"]})


# ---------------------------------------------------------------------- osmnx Monaco


def test_osmnx_round_trip_keeps_every_node_edge_key_weight(osmnx_monaco):
    G = osmnx_monaco
    assert G.number_of_edges() > 8000 and any(k > 0 for _, _, k in G.edges(keys=True))
    H = Network.from_networkx(G, weight="length").to_networkx()
    assert isinstance(H, nx.MultiDiGraph)
    assert list(H.nodes(data=True)) == [(n, {"y": d["y"], "x": d["x"]}) for n, d in G.nodes(data=True)]
    assert list(H.edges(keys=True, data="length")) == list(G.edges(keys=True, data="length"))
    geometry = [(u, v, k, g) for u, v, k, g in G.edges(keys=True, data="geometry") if g is not None]
    assert all(H.edges[u, v, k]["geometry"].equals(g) for u, v, k, g in geometry)

    attrs = ["name", "highway", "oneway", "osmid", "maxspeed"]
    H = Network.from_networkx(G, weight="length", edge_attrs=attrs).to_networkx()
    for (u, v, k, d), (_, _, _, e) in zip(G.edges(keys=True, data=True), H.edges(keys=True, data=True)):
        assert {a: d[a] for a in attrs if a in d} == {a: e[a] for a in attrs if a in e}, (u, v, k)


def test_osmnx_coordinates_are_latitude_then_longitude(osmnx_monaco):
    net = Network.from_networkx(osmnx_monaco, weight="length")
    coords = net.graph.node_coordinates()
    assert 43.6 < coords[:, 0].min() and coords[:, 0].max() < 43.9  # latitudes around Monaco
    assert 7.2 < coords[:, 1].min() and coords[:, 1].max() < 7.6
    node = net.node_ids[0]
    assert coords[0].tolist() == [osmnx_monaco.nodes[node]["y"], osmnx_monaco.nodes[node]["x"]]
    # The Casino de Monte-Carlo: a road passes within a few dozen metres.
    casino, metres = net.nearest_nodes(43.7393, 7.4279)
    assert metres < 60
    assert haversine_m(43.7393, 7.4279, osmnx_monaco.nodes[casino]["y"], osmnx_monaco.nodes[casino]["x"]) == metres


@pytest.mark.parametrize("undirected", [False, True], ids=["directed", "undirected"])
def test_osmnx_lines_run_from_the_first_node_to_the_last(osmnx_monaco, undirected):
    ox = need("osmnx")
    G = ox.convert.to_undirected(osmnx_monaco) if undirected else osmnx_monaco
    net = Network.from_networkx(G, weight="length")
    lines = net.edge_geometry
    coords = net.graph.node_coordinates()
    sources, targets, _ = net.graph.to_coo()
    assert len(lines) == net.graph.edge_count
    first = lines.points[lines.offsets[:-1]]
    last = lines.points[lines.offsets[1:] - 1]
    assert np.array_equal(first, coords[sources]) and np.array_equal(last, coords[targets])
    curved = [e for e in range(len(lines)) if len(lines[e]) > 2]
    assert len(curved) > 1000
    e = curved[0]
    u, v, k = net.edges.u[e], net.edges.v[e], net.edges.key[e]
    shape = np.asarray(G.edges[u, v, k]["geometry"].coords)[:, ::-1]
    assert np.array_equal(lines[e], shape) or np.array_equal(lines[e], shape[::-1])


def test_edge_lines():
    lines = nubrix.network.EdgeLines.from_arrays([[(0.0, 1.0), (2.0, 3.0)], [(4.0, 5.0), (6.0, 7.0), (8.0, 9.0)]])
    assert lines.offsets.tolist() == [0, 2, 5] and len(lines) == 2
    assert lines[-1].tolist() == [[4.0, 5.0], [6.0, 7.0], [8.0, 9.0]]
    turned = lines.take([1, 0, 1], reverse=[True, False, False])
    assert [line.tolist() for line in turned] == [[[8.0, 9.0], [6.0, 7.0], [4.0, 5.0]], [[0.0, 1.0], [2.0, 3.0]],
                                                  [[4.0, 5.0], [6.0, 7.0], [8.0, 9.0]]]
    with pytest.raises(IndexError):
        lines[2]
    with pytest.raises(ValueError, match="offsets"):
        nubrix.network.EdgeLines(np.zeros((3, 2)), [0, 2])
    graph = _nubrix.Graph.from_coo(2, [0, 1], [1, 0], [1.0, 1.0], [[43.7, 7.4], [43.8, 7.5]])
    net = Network(graph, edge_geometry=[[(43.7, 7.4), (43.8, 7.5)], [(43.8, 7.5), (43.75, 7.3), (43.7, 7.4)]])
    assert isinstance(net.edge_geometry, nubrix.network.EdgeLines)
    with pytest.raises(ValueError, match="one line per edge"):
        Network(graph, edge_geometry=[[(43.7, 7.4), (43.8, 7.5)]])


def test_osmnx_distances_equal_networkx_dijkstra(osmnx_monaco):
    G = osmnx_monaco
    net = Network.from_networkx(G, weight="length")
    ch, index = net.hierarchy()
    assert net.hierarchy()[0] is ch and net.hierarchy()[1] is index
    query = _nubrix.CHQuery(ch)
    rng = np.random.default_rng(7)
    sources = rng.choice(net.node_ids, size=20, replace=False)
    targets = rng.choice(net.node_ids, size=50, replace=False)  # 1,000 pairs
    ours = query.distance_matrix(net.nodes(sources).tolist(), net.nodes(targets).tolist())
    faults = []
    for i, s in enumerate(sources.tolist()):
        theirs = nx.single_source_dijkstra_path_length(G, s, weight="length")
        for j, t in enumerate(targets.tolist()):
            expected = theirs.get(t, math.inf)
            if not (ours[i, j] == expected or math.isclose(ours[i, j], expected, rel_tol=1e-12)):
                faults.append((s, t, ours[i, j], expected))
    assert faults == []
    assert np.isfinite(ours).sum() > 500


def test_osmnx_geodataframes_both_ways(osmnx_monaco):
    ox = need("osmnx")
    G = osmnx_monaco
    net = Network.from_networkx(G, weight="length")
    gdf_nodes, gdf_edges = ox.graph_to_gdfs(G)
    from_frames = Network.from_geodataframes(gdf_nodes, gdf_edges, weight="length")
    assert from_frames.node_ids.tolist() == net.node_ids.tolist()
    assert csr_edges(from_frames) == csr_edges(net)
    assert all(np.array_equal(a, b) for a, b in zip(from_frames.edge_geometry, net.edge_geometry))
    assert from_frames.edge_data["name"].tolist() == gdf_edges["name"].tolist()

    nodes, edges = net.to_geodataframes()
    assert nodes.crs.to_epsg() == 4326 and edges.crs.to_epsg() == 4326
    assert list(edges.index.names) == ["u", "v", "key"]
    assert nodes.loc[gdf_nodes.index, ["x", "y"]].equals(gdf_nodes[["x", "y"]])
    assert edges.geometry.geom_equals_exact(gdf_edges.geometry.loc[edges.index], tolerance=0).all()
    assert np.array_equal(edges["length"].to_numpy(), gdf_edges.loc[edges.index, "length"].to_numpy())
    back = Network.from_geodataframes(nodes, edges, weight="length")
    assert csr_edges(back) == csr_edges(net)
    # osmnx builds its graph again from them.
    H = ox.graph_from_gdfs(nodes, edges)
    assert sorted(H.edges(keys=True, data="length")) == sorted(G.edges(keys=True, data="length"))


def test_projected_frames_are_refused(osmnx_monaco):
    ox = need("osmnx")
    nodes, edges = ox.graph_to_gdfs(ox.project_graph(osmnx_monaco))
    with pytest.raises(ValueError, match="EPSG:4326"):
        Network.from_geodataframes(nodes, edges, weight="length")
    with pytest.raises(ValueError, match="EPSG:4326"):
        Network.from_networkx(ox.project_graph(osmnx_monaco), weight="length")


# ---------------------------------------------------------------------- nearest nodes


def brute_nearest(coords, members, lat, lon):
    """Nearest member by haversine, lowest node number on equal distances."""
    d = haversine_m(lat[:, None], lon[:, None], coords[members, 0][None, :], coords[members, 1][None, :])
    best = d.min(axis=1)
    first = np.argmax(d == best[:, None], axis=1)
    return members[first], best


def test_nearest_nodes_equal_brute_force(osmnx_monaco):
    net = Network.from_networkx(osmnx_monaco, weight="length")
    coords = net.graph.node_coordinates()
    rng = np.random.default_rng(3)
    lat = np.concatenate((rng.uniform(43.70, 43.78, 1500), coords[:300, 0], [0.0, -89.9, 89.9]))
    lon = np.concatenate((rng.uniform(7.38, 7.48, 1500), coords[:300, 1], [0.0, 179.9, -179.9]))
    with pytest.warns(_nubrix.FarFromNetworkWarning):  # (0, 0) and the poles are far from Monaco
        ids, metres = net.nearest_nodes(lat, lon)
    nodes, best = brute_nearest(coords, np.arange(len(coords)), lat, lon)
    assert np.array_equal(ids, net.node_ids[nodes])
    assert np.array_equal(metres, best)
    assert (metres[1500:1800] == 0).all()

    labels = _strong_labels(net)
    strong = np.flatnonzero(labels == np.bincount(labels).argmax())
    assert 0 < strong.size < net.graph.node_count
    with pytest.warns(_nubrix.FarFromNetworkWarning):
        ids, metres = net.nearest_nodes(lat, lon, strongly_connected=True)
    nodes, best = brute_nearest(coords, strong, lat, lon)
    assert np.array_equal(ids, net.node_ids[nodes]) and np.array_equal(metres, best)


def _strong_labels(net):
    from scipy.sparse import csr_matrix
    from scipy.sparse.csgraph import connected_components

    s, t, _ = net.graph.to_coo()
    n = net.graph.node_count
    return connected_components(csr_matrix((np.ones(s.size), (s, t)), shape=(n, n)), connection="strong")[1]


def test_nearest_nodes_ties_go_to_the_lowest_node_number():
    # Nodes 1 and 3 stand on one place, node 0 as far on the other side of the point.
    coords = np.array([[0.0, 0.002], [0.0, 0.0], [5.0, 5.0], [0.0, 0.0]])
    graph = _nubrix.Graph.from_coo(4, [1, 3], [3, 1], [1.0, 1.0], coords)
    net = Network(graph, ["d", "c", "b", "a"])
    ids, metres = net.nearest_nodes([0.0, 0.0, 0.0], [0.0, 0.001, 0.0011])
    assert ids.tolist() == ["c", "d", "d"]
    assert metres[1] == haversine_m(0.0, 0.001, 0.0, 0.002)
    # Strongly connected: only 1 and 3 reach one another.
    ids, _ = net.nearest_nodes([0.0, 5.0], [0.0011, 5.0], strongly_connected=True)
    assert ids.tolist() == ["c", "c"]


def test_nearest_nodes_shapes_and_errors():
    coords = np.array([[43.73, 7.42], [43.74, 7.43]])
    net = Network(_nubrix.Graph.from_coo(2, [0], [1], [1.0], coords), [10, 20])
    node, metres = net.nearest_nodes(43.7401, 7.4301)
    assert node == 20 and isinstance(metres, float)
    ids, metres = net.nearest_nodes(np.full((2, 3), 43.73), np.full((2, 3), 7.42))
    assert ids.shape == (2, 3) and (ids == 10).all() and (metres == 0).all()
    ids, metres = net.nearest_nodes([], [])
    assert ids.shape == (0,) and metres.shape == (0,)
    for lat, lon, text in [(7.42, 543.73, "latitude comes first"), (math.nan, 7.0, "point 0"),
                           ([43.7, 91.0], [7.4, 7.4], "point 1"), ([43.7], [7.4, 7.5], "one shape")]:
        with pytest.raises(ValueError, match=text):
            net.nearest_nodes(lat, lon)
    with pytest.raises(ValueError, match="no node coordinates"):
        Network(_nubrix.Graph.from_coo(2, [0], [1], [1.0])).nearest_nodes(0.0, 0.0)


# ---------------------------------------------------------------------- pandas, SciPy, frames


def test_pandas_edgelist():
    pd = need("pandas")
    df = pd.DataFrame({
        "from": ["b", "a", "a", "c", "a"],
        "to": ["a", "b", "b", "c", "c"],
        "minutes": [3.0, 5.0, 1.0, 0.0, 2.0],
        "line": ["x", "slow", "fast", "loop", "y"],
        "road": ["B1", "A1", "A2", "C0", "A3"],
    })
    net = Network.from_pandas_edgelist(df, "from", "to", "minutes", edge_key="line", edge_attrs=["road"])
    assert net.node_ids.tolist() == ["b", "a", "c"]  # first met, row by row
    assert csr_edges(net) == [("b", "a", "x", 3.0), ("a", "b", "slow", 5.0), ("a", "b", "fast", 1.0),
                              ("a", "c", "y", 2.0), ("c", "c", "loop", 0.0)]
    assert net.edge_data["road"].tolist() == ["B1", "A1", "A2", "A3", "C0"]
    assert net.weight_name == "minutes"

    with_isolated = Network.from_pandas_edgelist(df, "from", "to", "minutes", node_ids=["z", "c", "b", "a"])
    assert with_isolated.graph.node_count == 4 and with_isolated.nodes(["z"]).tolist() == [0]
    with pytest.raises(ValueError, match="'a' is not in node_ids"):
        Network.from_pandas_edgelist(df, "from", "to", "minutes", node_ids=["b", "c"])
    with pytest.raises(KeyError, match="'weight'"):
        Network.from_pandas_edgelist(df, "from", "to")
    assert Network.from_pandas_edgelist(df, "from", "to", None).edges.weight.tolist() == [1.0] * 5

    tuples = pd.DataFrame({"s": [(0, 0), (0, 1)], "t": [(0, 1), (0, 0)], "weight": [1, 2]})
    assert Network.from_pandas_edgelist(tuples, "s", "t").node_ids.tolist() == [(0, 0), (0, 1)]
    ints = pd.DataFrame({"source": [100, 7], "target": [7, 100], "weight": [1.0, 2.0]})
    assert Network.from_pandas_edgelist(ints).node_ids.tolist() == [100, 7]

    floats = pd.DataFrame({"source": [1, None], "target": [2, 3], "weight": [1.0, 1.0]})
    with pytest.raises(TypeError, match="float64"):
        Network.from_pandas_edgelist(floats)
    missing = pd.DataFrame({"source": ["a", None], "target": ["b", "c"], "weight": [1.0, 1.0]})
    with pytest.raises(ValueError, match="no id in row 1"):
        Network.from_pandas_edgelist(missing)
    negative = pd.DataFrame({"source": ["a"], "target": ["b"], "weight": [-2.0]})
    with pytest.raises(ValueError, match=r"edge \('a', 'b'\) must be non-negative"):
        Network.from_pandas_edgelist(negative)


def test_scipy_keeps_parallel_entries_and_explicit_zeros():
    sparse = need("scipy.sparse")
    rows, cols, vals = [2, 0, 0, 1, 2], [0, 1, 1, 1, 2], [4.0, 1.0, 3.0, 0.0, 0.5]
    matrix = sparse.coo_array((vals, (rows, cols)), shape=(4, 4))
    net = Network.from_scipy(matrix)
    assert net.graph.node_count == 4
    assert csr_edges(net) == [(0, 1, 0, 1.0), (0, 1, 1, 3.0), (1, 1, 0, 0.0), (2, 0, 0, 4.0), (2, 2, 0, 0.5)]
    back = net.to_scipy()
    assert back.shape == (4, 4) and back.nnz == 5
    assert np.array_equal(back.toarray(), matrix.toarray())
    assert csr_edges(Network.from_scipy(back)) == csr_edges(net)
    assert Network.from_scipy(sparse.csr_matrix(np.eye(3) * 2)).edges.weight.tolist() == [2.0] * 3
    with pytest.raises(TypeError, match="coo_array"):
        Network.from_scipy(np.eye(3))
    with pytest.raises(ValueError, match="square"):
        Network.from_scipy(sparse.coo_array(np.ones((2, 3))))
    with pytest.raises(ValueError, match=r"edge \(0, 1\) must be non-negative"):
        Network.from_scipy(sparse.coo_array(np.array([[0.0, -1.0], [0.0, 0.0]])))


def test_geodataframes_of_a_small_graph_round_trip():
    need("geopandas")
    G = multigraph_in_odd_order()
    for node, (y, x) in zip(["c", "a", "b", "lonely"], [(43.70, 7.40), (43.71, 7.41), (43.72, 7.42), (0.0, 0.0)]):
        G.nodes[node].update(x=x, y=y)
    net = Network.from_networkx(G, edge_attrs=["label"])
    nodes, edges = net.to_geodataframes()
    assert nodes.loc["a", "geometry"].coords[0] == (7.41, 43.71)  # longitude first inside geometries
    assert edges.loc[("a", "b", "fast"), "geometry"].coords[:] == [(7.41, 43.71), (7.42, 43.72)]
    assert edges.loc[("b", "a", "y"), "weight"] == math.inf
    back = Network.from_geodataframes(nodes, edges)
    assert back.node_ids.tolist() == net.node_ids.tolist()
    assert csr_edges(back) == csr_edges(net)
    assert back.edge_data["label"].tolist() == net.edge_data["label"].tolist()
    with pytest.raises(ValueError, match="no node coordinates"):
        Network.from_networkx(multigraph_in_odd_order()).to_geodataframes()
    with pytest.raises(ValueError, match="'a' is not a node"):
        Network.from_geodataframes(nodes.drop(index="a").rename(index={"b": "zz"}), edges)


def test_to_networkx_picks_the_graph_class():
    simple = Network.from_networkx(nx.DiGraph([(1, 2, {"weight": 1.0})]))
    assert type(simple.to_networkx()) is nx.DiGraph
    assert type(simple.to_networkx(multigraph=True)) is nx.MultiDiGraph
    parallel = Network.from_scipy(need("scipy.sparse").coo_array(([1.0, 2.0], ([0, 0], [1, 1])), shape=(2, 2)))
    H = parallel.to_networkx()
    assert type(H) is nx.MultiDiGraph and list(H.edges(keys=True, data="weight")) == [(0, 1, 0, 1.0), (0, 1, 1, 2.0)]
    with pytest.raises(ValueError, match="parallel edges"):
        parallel.to_networkx(multigraph=False)


# ---------------------------------------------------------------------- the library's loaders


def test_from_osm_has_road_columns():
    net = Network.from_osm(MONACO_PBF)
    graph, metadata = _nubrix.load_osm_graph_with_metadata(MONACO_PBF)
    assert np.array_equal(net.graph.to_coo()[2], graph.to_coo()[2])
    # The tags, and the way of every edge under osmnx's name for it.
    assert set(net.edge_data) == set(metadata.keys) | {"osmid", "length_m"} and set(metadata.keys) >= {"name", "highway"}
    assert net.edge_data["name"].tolist() == metadata.get("name")
    assert {"primary", "residential"} <= set(net.edge_data["highway"].tolist())
    assert net.weight_name == "travel_time"
    plain = Network.from_osm(MONACO_PBF, metadata=False)
    assert list(plain.edge_data) == ["osmid", "length_m"] and plain.graph.edge_count == net.graph.edge_count
    assert np.array_equal(plain.edge_data["osmid"], net.edge_data["osmid"])


def test_from_csv_keeps_node_names(tmp_path):
    path = tmp_path / "edges.csv"
    path.write_bytes(b"\xef\xbb\xbfweight, to ,from,extra\r\n"
                     b"1.5,17,Nice\r\n\r\n"
                     b"2,Nice,Menton\r\n"
                     b"0.5,17,17\r\n"
                     b"9\r\n"
                     b"3,caf\xc3\xa9,17,\r\n")
    net = Network.from_csv(path, source="from", target="to")
    native = _nubrix.Graph.from_csv(path, "from", "to")
    assert net.node_ids.tolist() == ["Nice", "17", "Menton", "café"]
    assert np.array_equal(np.sort(net.graph.to_coo()[2]), np.sort(native.to_coo()[2]))
    assert sorted(csr_edges(net, weight=True)) == sorted([("Nice", "17", 0, 1.5), ("Menton", "Nice", 0, 2.0),
                                                          ("17", "17", 0, 0.5), ("17", "café", 0, 3.0)])
    both = Network.from_csv(path, source="from", target="to", bidirectional=True)
    assert both.graph.edge_count == 8 and both.node_ids.tolist() == net.node_ids.tolist()
    with pytest.raises(RuntimeError, match="Source column not found"):
        Network.from_csv(path, source="origin")


# ---------------------------------------------------------------------- the object itself


def test_network_pickles_with_its_lines(osmnx_monaco):
    net = Network.from_networkx(osmnx_monaco, weight="length")
    back = pickle.loads(pickle.dumps(net))  # the lines are made from the shapely ones to be stored
    assert np.array_equal(back.edge_geometry.points, net.edge_geometry.points)
    assert np.array_equal(back.edge_geometry.offsets, net.edge_geometry.offsets)


def test_network_pickles_without_its_caches():
    net = Network.from_networkx(multigraph_in_odd_order(), edge_attrs=["label"])
    net.hierarchy()
    net.nodes(["a"])
    back = pickle.loads(pickle.dumps(net))
    assert back.node_ids.tolist() == net.node_ids.tolist()
    assert csr_edges(back) == csr_edges(net)
    assert back.edge_data["label"].tolist() == net.edge_data["label"].tolist()
    assert back._hierarchy is None and back._index is None
    assert back.edge_geometry is None
    ch, index = back.hierarchy()
    assert back.hierarchy()[0] is ch and back.hierarchy()[1] is index
    assert repr(back) == "Network(nodes=4, edges=6)"


@pytest.mark.parametrize("hidden, call, extra", [
    ("networkx", "nubrix.Network.from_networkx(None)", "nubrix[networkx]"),
    ("scipy", "nubrix.Network(nubrix.make_grid_graph(2, 2)).to_scipy()", "nubrix[scipy]"),
    ("geopandas", "nubrix.Network(nubrix.make_grid_graph(2, 2)).to_geodataframes()", "nubrix[geo]"),
    ("pandas", "nubrix.Network.from_pandas_edgelist(None)", "nubrix[pandas]"),
])
def test_a_missing_library_names_its_extra(hidden, call, extra):
    code = (f"import sys; sys.modules[{hidden!r}] = None\n"
            "import nubrix\n"
            "try:\n"
            f"    {call}\n"
            "except ImportError as e:\n"
            "    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert extra in out, out


def test_every_public_function_of_the_network_module_has_a_docstring():
    import inspect

    import nubrix.network as module

    missing = [name for name in module.__all__ if not inspect.getdoc(getattr(module, name))]
    for cls in (module.Network, module.EdgeLines):
        missing += [f"{cls.__name__}.{name}" for name, member in vars(cls).items()
                    if not name.startswith("_") and (callable(member) or isinstance(member, (property, classmethod)))
                    and not inspect.getdoc(getattr(cls, name))]
    assert missing == []


@pytest.mark.parametrize("make", [
    lambda: Network.from_networkx(nx.MultiDiGraph()),
    lambda: Network.from_networkx(nx.Graph()),
    lambda: Network.from_pandas_edgelist(need("pandas").DataFrame({"source": [], "target": [], "weight": []})),
    lambda: Network.from_scipy(need("scipy.sparse").coo_array((0, 0))),
], ids=["multidigraph", "graph", "pandas", "scipy"])
def test_empty_inputs(make):
    net = make()
    assert (net.graph.node_count, net.graph.edge_count) == (0, 0)
    assert net.node_ids.dtype == np.int64 and net.edges.key.size == 0
    assert net.to_networkx().number_of_nodes() == 0
    assert net.nodes([]).size == 0


def _grid_roads(k):
    """The roads of a k x k grid, each two-way road once (right and down)."""
    rows = []
    for r in range(k):
        for c in range(k):
            if c + 1 < k:
                rows.append((f"{r}-{c}", f"{r}-{c + 1}", 1.0))
            if r + 1 < k:
                rows.append((f"{r}-{c}", f"{r + 1}-{c}", 1.0))
    return rows


@pytest.mark.parametrize("k, both_ways, warns", [
    (10, False, True),  # each two-way road one row: the largest strongly connected component is 1 node of 100
    (10, True, False),
    (4, False, False),  # 16 nodes: too few to judge
])
def test_two_way_roads_given_once_warn_naming_the_cause(tmp_path, k, both_ways, warns):
    pd = pytest.importorskip("pandas")
    import warnings

    rows = _grid_roads(k)
    if both_ways:
        rows += [(v, u, w) for u, v, w in rows]
    frame = pd.DataFrame(rows, columns=["source", "target", "weight"])
    path = tmp_path / "roads.csv"
    frame.to_csv(path, index=False)
    makers = [("Network.from_pandas_edgelist", lambda: nubrix.Network.from_pandas_edgelist(frame),
               "add each two-way road's reverse direction"),
              ("Network.from_csv", lambda: nubrix.Network.from_csv(path), "pass bidirectional=True")]
    for where, make, fix in makers:
        if warns:
            with pytest.warns(UserWarning, match=rf"{where}: the largest strongly connected component holds 1 of "
                                                 rf"{k * k} nodes .*two-way road is one row, {fix}"):
                make()
        else:
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                make()
    if warns:  # the option named is the cure
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            network = nubrix.Network.from_csv(path, bidirectional=True)
        assert network.graph.edge_count == 2 * len(rows)
