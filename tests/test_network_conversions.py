"""What Network's converters check: input that once made a different network, or failed
late, is refused with an error that names the argument, the value and what must hold.

Each case below once gave a silent wrong answer or a misleading error: unsigned 64-bit ids
wrapped onto negative ones, Latin-1 names merged into one, duplicate ids and (u, v, key)
triples vanished on the way out, a weight column hid the weights, a masked id found node 0,
renamed nodes answered with their old names, projected or point geometries passed as
lines, networkx views failed, duplicate column labels and oversized ids gave the wrong
error. The fixtures are the osmnx graph of the bundled Monaco extract where the fault was
found on it.
"""
import math

import networkx as nx
import numpy as np
import pytest

import _nubrix
from nubrix import Network
from nubrix.network import NodeIdTypeError

pd = pytest.importorskip("pandas", reason="pandas is not installed (requirements-pydata.txt)")


def csr_edges(net):
    e = net.edges
    return list(zip(e.u.tolist(), e.v.tolist(), e.key.tolist(), e.weight.tolist()))


# ---------------------------------------------------------------------- ids


def test_unsigned_ids_beyond_int64_stay_themselves():
    big = 2**63 + 5
    df = pd.DataFrame({"source": np.array([big, 1], dtype=np.uint64),
                       "target": np.array([1, big], dtype=np.uint64), "weight": [1.0, 2.0]})
    net = Network.from_pandas_edgelist(df)
    assert net.node_ids.tolist() == [big, 1]
    assert net.nodes([big]).tolist() == [0]
    # -(2**63) + 5 beside 2**63 + 5: two nodes, not one (int64 wraps one onto the other).
    mixed = pd.DataFrame({"source": np.array([-(2**63) + 5], dtype=np.int64),
                          "target": np.array([big], dtype=np.uint64), "weight": [1.0]})
    net = Network.from_pandas_edgelist(mixed)
    assert net.node_ids.tolist() == [-(2**63) + 5, big] and net.graph.node_count == 2
    assert csr_edges(net) == [(-(2**63) + 5, big, 0, 1.0)]
    # uint64 ids that fit int64 stay int64 ids.
    small = pd.DataFrame({"source": np.array([7], dtype=np.uint64), "target": np.array([8], dtype=np.uint64),
                          "weight": [1.0]})
    assert Network.from_pandas_edgelist(small).node_ids.dtype == np.int64


@pytest.mark.parametrize("ids, text", [
    ([7, 7], "node id 7 is given twice"),
    (["a", "a"], "node id 'a' is given twice"),
])
def test_ids_given_twice_are_refused_by_the_constructor_and_the_setter(ids, text):
    graph = _nubrix.Graph.from_coo(2, [0], [1], [1.0])
    with pytest.raises(ValueError, match=text):
        Network(graph, ids)
    net = Network(graph, [1, 2])
    with pytest.raises(ValueError, match=text):
        net.node_ids = ids
    assert net.node_ids.tolist() == [1, 2]


def test_csv_names_decode_strictly(tmp_path):
    path = tmp_path / "latin1.csv"
    path.write_bytes(b"source,target,weight\nM\xfchle,A,1\nM\xf6hle,A,2\n")
    with pytest.raises(ValueError, match=r"line 2: node name b'M\\xfchle' is not utf-8 text.*encoding='latin-1'"):
        Network.from_csv(path)
    net = Network.from_csv(path, encoding="latin-1")
    assert net.node_ids.tolist() == ["Mühle", "A", "Möhle"]
    G = net.to_networkx()
    assert (G.number_of_nodes(), G.number_of_edges()) == (3, 2)


def test_masked_ids_are_missing_ids():
    net = Network.from_networkx(nx.DiGraph([(10, 3, {"weight": 1.0}), (3, 99, {"weight": 1.0})]))
    with pytest.raises(ValueError, match=r"Network.nodes: ids\[1\] is masked"):
        net.nodes(np.ma.masked_array([10, 99], mask=[0, 1]))
    assert net.nodes(np.ma.masked_array([10, 99], mask=[0, 0])).tolist() == [0, 2]
    with pytest.raises(ValueError, match=r"Network.batch_fragility: pairs\[1\]\[0\] is masked"):
        net.batch_fragility(np.ma.masked_array([[10, 3], [3, 99]], mask=[[0, 0], [1, 0]]))


def test_renamed_nodes_answer_with_their_new_names():
    net = Network.from_networkx(nx.DiGraph([(10, 3, {"weight": 1.0}), (3, 99, {"weight": 2.0})]))
    assert net.nodes([99]).tolist() == [2] and net.edges.u.tolist() == [10, 3]
    net.node_ids = ["a", "b", "c"]
    assert net.nodes(["c", "a"]).tolist() == [2, 0]
    assert net.edges.u.tolist() == ["a", "b"] and net.edges.v.tolist() == ["b", "c"]
    assert net.route("a", "c").distance == 3.0
    with pytest.raises(NodeIdTypeError):
        net.nodes([99])
    # The arrays cannot be changed in place, where no cache would notice.
    with pytest.raises(ValueError, match="read-only"):
        net.node_ids[0] = "z"
    mine = np.array([5, 6, 7])
    net.node_ids = mine
    mine[0] = 50  # the caller's array stays the caller's
    assert net.node_ids.tolist() == [5, 6, 7] and mine.flags.writeable
    with pytest.raises(AttributeError):
        net.graph = _nubrix.Graph.from_coo(3, [], [], [])
    # A converter given the caller's ids keeps a copy of its own, read-only.
    given = np.array([4, 5, 6])
    df = pd.DataFrame({"source": [4], "target": [6], "weight": [1.0]})
    made = Network.from_pandas_edgelist(df, node_ids=given)
    assert given.flags.writeable and not made.node_ids.flags.writeable
    assert Network(net.graph, given).node_ids.tolist() == [4, 5, 6] and given.flags.writeable


@pytest.mark.parametrize("query, error, text", [
    ([10, 2**70], KeyError, str(2**70)),        # the id that is missing, not the first one
    ([2**70, 10], KeyError, str(2**70)),
    ([10, -(2**70)], KeyError, str(-(2**70))),
    (["10"], NodeIdTypeError, r"node ids of this network are integers, not str \('10'\)"),
    ([(10, 3)], NodeIdTypeError, "not tuple"),
])
def test_ids_that_cannot_be_nodes_are_named(query, error, text):
    net = Network.from_networkx(nx.DiGraph([(10, 3, {"weight": 1.0})]))
    with pytest.raises(error, match=text):
        net.nodes(query)


def test_an_id_of_another_type_is_a_type_error_and_a_key_error():
    """Such ids were KeyErrors before; code catching KeyError keeps working."""
    strings = Network.from_networkx(nx.DiGraph([("a", "b", {"weight": 1.0})]))
    with pytest.raises(TypeError, match=r"Network.route: source: node ids of this network are strings \(str\), not int"):
        strings.route(1, "b")
    with pytest.raises(KeyError):
        strings.nodes([1])
    with pytest.raises(KeyError, match="'zz'") as caught:
        strings.route("zz", "b")
    assert not isinstance(caught.value, TypeError)
    # Ids of several types: any hashable may be one, so an unknown one is a KeyError.
    mixed = Network.from_networkx(nx.DiGraph([("a", 1, {"weight": 1.0})]))
    with pytest.raises(KeyError) as caught:
        mixed.nodes([2])
    assert not isinstance(caught.value, TypeError)


# ---------------------------------------------------------------------- edges


def test_duplicate_edge_triples_are_refused(osmnx_monaco):
    ox = pytest.importorskip("osmnx")
    nodes, edges = ox.graph_to_gdfs(osmnx_monaco)
    assert len(edges) == 8160
    twice = pd.concat([edges, edges.iloc[[5]]])
    u, v, k = edges.index[5]
    with pytest.raises(ValueError, match=rf"edge \({u}, {v}, {k}\) is given twice"):
        Network.from_geodataframes(nodes, twice, weight="length")
    df = pd.DataFrame({"source": ["a", "a", "a"], "target": ["b", "b", "b"], "weight": [1.0, 2.0, 3.0],
                       "key": ["x", "y", "x"]})
    with pytest.raises(ValueError, match=r"edge \('a', 'b', 'x'\) is given twice"):
        Network.from_pandas_edgelist(df, edge_key="key")
    net = Network.from_pandas_edgelist(df.iloc[:2], edge_key="key")
    assert net.to_networkx().number_of_edges() == 2
    with pytest.raises(ValueError, match="is given twice"):
        net.edge_keys = ["x", "x"]


@pytest.mark.parametrize("make", ["pandas", "geodataframes", "networkx"])
def test_weight_none_never_exports_another_weight(make):
    """With weight=None every edge weighs 1.0, and that is what goes out as "weight"."""
    if make == "pandas":
        df = pd.DataFrame({"source": ["a"], "target": ["b"], "weight": [7.0]})
        with pytest.raises(ValueError, match="edge column 'weight' has the name of the weights"):
            Network.from_pandas_edgelist(df, weight=None, edge_attrs=["weight"])
        net = Network.from_pandas_edgelist(df, weight=None)
    elif make == "networkx":
        G = nx.DiGraph([("a", "b", {"weight": 7.0})])
        with pytest.raises(ValueError, match="edge column 'weight' has the name of the weights"):
            Network.from_networkx(G, weight=None, edge_attrs=["weight"])
        net = Network.from_networkx(G, weight=None)
    else:
        gpd = pytest.importorskip("geopandas")
        shapely = pytest.importorskip("shapely")
        nodes = gpd.GeoDataFrame({"x": [7.41, 7.42], "y": [43.73, 43.74]}, index=pd.Index(["a", "b"]),
                                 geometry=shapely.points([7.41, 7.42], [43.73, 43.74]), crs=4326)
        edges = gpd.GeoDataFrame({"u": ["a"], "v": ["b"], "key": [0], "weight": [7.0], "name": ["Rue"]},
                                 geometry=[shapely.LineString([(7.41, 43.73), (7.42, 43.74)])], crs=4326)
        net = Network.from_geodataframes(nodes, edges, weight=None)
        assert set(net.edge_data) == {"name", "length_m"}
        assert net.to_geodataframes()[1]["weight"].tolist() == [1.0]
    assert net.edges.weight.tolist() == [1.0]
    H = net.to_networkx()
    assert [d["weight"] for _, _, d in H.edges(data=True)] == [1.0]
    assert Network.from_networkx(H).edges.weight.tolist() == [1.0]
    with pytest.raises(ValueError, match="has the name of the weights"):
        Network(net.graph, edge_data={"weight": [7.0]})


# ---------------------------------------------------------------------- geometry


def test_projected_lines_are_refused(osmnx_monaco):
    ox = pytest.importorskip("osmnx")
    G = osmnx_monaco.copy()
    projected = ox.project_graph(osmnx_monaco)
    curved = next((u, v, k) for u, v, k, g in G.edges(keys=True, data="geometry") if g is not None)
    G.edges[curved]["geometry"] = projected.edges[curved]["geometry"]  # UTM metres on a graph in degrees
    with pytest.raises(ValueError, match=r"geometry point \(3\d{5}\.\d*, 48\d{5}\.\d*\) that is not \(longitude, "
                                         r"latitude\) in degrees.*projected CRS"):
        Network.from_networkx(G, weight="length")
    nodes, _ = ox.graph_to_gdfs(osmnx_monaco)
    _, utm_edges = ox.graph_to_gdfs(projected)
    utm_edges = utm_edges.set_crs(None, allow_override=True)  # a frame that lost its CRS
    with pytest.raises(ValueError, match="not \\(longitude, latitude\\) in degrees"):
        Network.from_geodataframes(nodes, utm_edges, weight="length")


@pytest.mark.parametrize("geometry, text", [
    ("point", "has a Point as geometry"),
    ("polygon", "has a Polygon as geometry"),
    ("text", r"has geometry 'LINESTRING \(0 0, 1 1\)' \(str\)"),
])
def test_edge_geometry_must_be_a_line(osmnx_monaco, geometry, text):
    shapely = pytest.importorskip("shapely")
    G = osmnx_monaco.copy()
    u, v, k, line = next((u, v, k, g) for u, v, k, g in G.edges(keys=True, data="geometry") if g is not None)
    G.edges[u, v, k]["geometry"] = {"point": shapely.Point(line.coords[0]),
                                    "polygon": line.buffer(0.0001),
                                    "text": "LINESTRING (0 0, 1 1)"}[geometry]
    with pytest.raises(ValueError, match=rf"edge \({u}, {v}, {k}\) {text}"):
        Network.from_networkx(G, weight="length")


# ---------------------------------------------------------------------- networkx views


@pytest.mark.parametrize("view", ["subgraph", "edge_subgraph", "restricted_view", "undirected_view", "reverse"])
def test_networkx_views_read_as_the_graphs_they_show(osmnx_monaco, view):
    G = osmnx_monaco
    core = max(nx.weakly_connected_components(G), key=len)
    shown = {
        "subgraph": lambda: G.subgraph(core),  # osmnx's idiom for the largest component
        "edge_subgraph": lambda: G.edge_subgraph(list(G.edges(keys=True))[:3000]),
        "restricted_view": lambda: nx.restricted_view(G, list(G)[:50], list(G.edges(keys=True))[:100]),
        "undirected_view": lambda: G.to_undirected(as_view=True),
        "reverse": lambda: G.reverse(copy=False),
    }[view]()
    net = Network.from_networkx(shown, weight="length")
    assert net.node_ids.tolist() == list(shown)
    # Every edge the view shows, from each end for an undirected one, with its data there.
    expected = [(u, v, k, d["length"]) for u, nbrs in shown.adjacency() for v, keyed in nbrs.items()
                for k, d in keyed.items()]
    assert sorted(csr_edges(net)) == sorted(expected)
    assert 0 < len(expected) <= 2 * G.number_of_edges()
    if view != "undirected_view":  # a copy of that view keeps one direction's data of each edge
        copy = Network.from_networkx(shown.copy(), weight="length")
        assert csr_edges(net) == csr_edges(copy)
        assert all(np.array_equal(a, b) for a, b in zip(net.edge_geometry, copy.edge_geometry))
        assert all(np.array_equal(net.edge_data[c], copy.edge_data[c]) for c in ("name", "highway"))


# ---------------------------------------------------------------------- column labels


def test_column_labels_given_twice_are_named(osmnx_monaco):
    df = pd.DataFrame([["a", "b", 1.0, 2.0]], columns=["source", "target", "weight", "weight"])
    with pytest.raises(ValueError, match=r"df has 1 column label given more than once: \['weight'\]"):
        Network.from_pandas_edgelist(df)
    # An unused column may share its label.
    df = pd.DataFrame([["a", "b", 1.0, 2.0, 3.0]], columns=["source", "target", "weight", "x", "x"])
    assert Network.from_pandas_edgelist(df).graph.edge_count == 1
    ox = pytest.importorskip("osmnx")
    nodes, edges = ox.graph_to_gdfs(osmnx_monaco)
    doubled = pd.concat([edges, edges[["name"]]], axis=1)
    with pytest.raises(ValueError, match=r"edges has 1 column label given more than once: \['name'\]"):
        Network.from_geodataframes(nodes, doubled, weight="length")


# ---------------------------------------------------------------------- osmnx attributes


def test_osmnx_road_attributes_are_kept_without_asking(osmnx_monaco):
    net = Network.from_networkx(osmnx_monaco, weight="length")
    assert {"name", "highway", "oneway", "osmid", "maxspeed", "lanes", "ref"} <= set(net.edge_data)
    G = osmnx_monaco
    for e in range(0, net.graph.edge_count, 97):
        u, v, k = net.edges.u[e], net.edges.v[e], net.edges.key[e]
        for name in ("name", "highway", "oneway", "osmid"):
            assert net.edge_data[name][e] == G.edges[u, v, k].get(name), (u, v, k, name)
    assert sum(1 for name in net.edge_data["name"] if name is not None) > 3000
    # A graph of places always gets its geodesic lengths.
    assert set(Network.from_networkx(osmnx_monaco, weight="length", edge_attrs=()).edge_data) == {"length_m"}
    assert set(Network.from_networkx(osmnx_monaco, weight="length", edge_attrs=["name"]).edge_data) == {
        "name", "length_m"}
    # A plain graph has none of them, and gets no columns.
    assert Network.from_networkx(nx.DiGraph([(1, 2, {"weight": 1.0})])).edge_data == {}


def test_weights_of_every_row_survive_a_round_trip(osmnx_monaco):
    net = Network.from_networkx(osmnx_monaco, weight="length")
    back = Network.from_networkx(net.to_networkx(), weight="length")
    assert csr_edges(back) == csr_edges(net)
    assert all(math.isfinite(w) for w in net.edges.weight)
