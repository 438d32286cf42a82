"""Network's converters keep what the source holds and refuse what cannot be a network: edge
order per node, column types, keys, the CRS (also where pyproj is missing), and every frame,
column or value of the wrong kind, each with the exception a user of that library expects."""
import subprocess
import sys

import networkx as nx
import numpy as np
import pytest

import _nubrix as nb
from nubrix import Network
from nubrix.network import EdgeLines

pd = pytest.importorskip("pandas", reason="pandas is not installed (requirements-pydata.txt)")
gpd = pytest.importorskip("geopandas", reason="geopandas is not installed (requirements-pydata.txt)")
shapely = pytest.importorskip("shapely", reason="shapely is not installed (requirements-pydata.txt)")
sparse = pytest.importorskip("scipy.sparse", reason="scipy is not installed (requirements-pydata.txt)")


def test_each_node_keeps_the_order_of_many_edges():
    """Past the sizes where a sort may keep equal keys in order by chance: a hub with 60 edges
    added in no order of target or weight, between edges of other nodes."""
    rng = np.random.default_rng(5)
    G = nx.MultiDiGraph()
    G.add_nodes_from(range(62))
    targets = rng.permutation(np.repeat(np.arange(1, 31), 2))
    for i, t in enumerate(targets.tolist()):
        G.add_edge(61, t, key=f"k{i}", weight=float(rng.integers(0, 9)))
        G.add_edge(int(t), 61, weight=float(i))
    net = Network.from_networkx(G)
    e = net.edges
    hub = e.u == 61
    out = list(G.out_edges(61, keys=True, data="weight"))  # networkx's order: by neighbour, then key
    assert sorted(e.v[hub].tolist()) == sorted(targets.tolist())
    assert list(zip(e.v[hub].tolist(), e.key[hub].tolist(), e.weight[hub].tolist())) == [o[1:] for o in out]
    # Rows in no order of their sources: each source keeps its rows' order.
    sources = rng.integers(0, 3, 200)
    frame = pd.DataFrame({"source": sources, "target": (sources + 1) % 3, "weight": np.arange(200.0)})
    e = Network.from_pandas_edgelist(frame, node_ids=[0, 1, 2]).edges
    assert e.u.tolist() == sorted(sources.tolist())
    assert e.weight.tolist() == [w for s in range(3) for w in np.flatnonzero(sources == s).tolist()]


def test_edge_attributes_keep_their_type():
    G = nx.MultiDiGraph()
    G.add_edge("a", "b", key=0, weight=1.0, oneway=True, lanes=2, name="Rue", maxspeed=None)
    G.add_edge("b", "a", key=0, weight=2.0, oneway=False, lanes=3.5, name=None, maxspeed="50")
    net = Network.from_networkx(G, edge_attrs=["oneway", "lanes", "name", "maxspeed"])
    columns = {k: (v.dtype.kind, v.tolist()) for k, v in net.edge_data.items()}
    assert columns == {"oneway": ("b", [True, False]), "lanes": ("f", [2.0, 3.5]),
                       "name": ("O", ["Rue", None]), "maxspeed": ("O", [None, "50"])}
    # On the way back an attribute an edge did not have stays absent.
    H = net.to_networkx()
    assert H.edges["b", "a", 0] == {"weight": 2.0, "oneway": False, "lanes": 3.5, "maxspeed": "50"}


def located(crs=None, x=(7.42, 7.43)):
    G = nx.DiGraph()
    G.add_node(1, x=x[0], y=43.73)
    G.add_node(2, x=x[1], y=43.74)
    G.add_edge(1, 2, weight=1.0, geometry=shapely.LineString([(x[0], 43.73), (7.425, 43.735), (x[1], 43.74)]))
    if crs is not None:
        G.graph["crs"] = crs
    return G


@pytest.mark.parametrize("crs, accepted", [
    (None, True), ("epsg:4326", True), ("EPSG:4326", True), (" WGS84 ", True), ("EPSG:32632", False),
    ("EPSG:3857", False),
])
def test_the_crs_is_longitude_latitude_or_refused(crs, accepted):
    if accepted:
        assert Network.from_networkx(located(crs)).graph.node_coordinates().tolist() == [[43.73, 7.42], [43.74, 7.43]]
    else:
        with pytest.raises(ValueError, match="EPSG:4326"):
            Network.from_networkx(located(crs))


def test_the_crs_is_read_without_pyproj_too():
    code = ("import sys; sys.modules['pyproj'] = None\n"
            "import networkx as nx\n"
            "from nubrix import Network\n"
            "for crs in ('epsg:4326', 'WGS84', 'EPSG:32632'):\n"
            "    G = nx.DiGraph(); G.graph['crs'] = crs\n"
            "    G.add_node(1, x=7.42, y=43.73); G.add_node(2, x=7.43, y=43.74); G.add_edge(1, 2, weight=1.0)\n"
            "    try:\n"
            "        Network.from_networkx(G); print(crs, 'ok')\n"
            "    except ValueError as e:\n"
            "        print(crs, 'refused' if 'EPSG:4326' in str(e) else e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split("\n")[:3] == ["epsg:4326 ok", "WGS84 ok", "EPSG:32632 refused"]


def test_coordinates_out_of_range_and_lines_on_request():
    with pytest.raises(ValueError, match="node 1 has y .* and x .*200"):
        Network.from_networkx(located(x=(200.0, 7.43)))
    with pytest.raises(ValueError, match="node 2 has y .* and x .*-180.5"):
        Network.from_networkx(located(x=(7.42, -180.5)))
    assert len(Network.from_networkx(located()).edge_geometry[0]) == 3
    assert Network.from_networkx(located(), geometry=False).edge_geometry is None
    H = Network.from_networkx(located()).to_networkx()
    assert H.graph == {"crs": "epsg:4326"} and H.nodes[1] == {"y": 43.73, "x": 7.42}
    assert type(H) is nx.DiGraph


def test_a_network_with_keys_stays_a_multigraph():
    G = nx.MultiDiGraph()
    G.add_edge(1, 2, key="only", weight=1.0)
    H = Network.from_networkx(G).to_networkx()
    assert type(H) is nx.MultiDiGraph and list(H.edges(keys=True)) == [(1, 2, "only")]


NODES = gpd.GeoDataFrame({"x": [7.40, 7.41, 7.42], "y": [43.70, 43.71, 43.72]}, index=pd.Index(["p", "q", "r"]),
                         geometry=gpd.points_from_xy([7.40, 7.41, 7.42], [43.70, 43.71, 43.72]), crs="EPSG:4326")
EDGES = pd.DataFrame({"u": ["p", "q"], "v": ["q", "r"], "key": ["k", "l"], "length": [5.0, 7.0],
                      "name": ["A", "B"]})


def frames(nodes=None, edges=None, weight="length"):
    return lambda: Network.from_geodataframes(NODES if nodes is None else nodes,
                                              EDGES if edges is None else edges, weight)


# (case, call, exception, words of its message)
REFUSED_FRAMES = [
    ("nodes as a dict", frames(nodes={"x": [7.4]}), TypeError, "must be \\(Geo\\)DataFrames, not dict"),
    ("edges as a list", frames(edges=[("p", "q")]), TypeError, "must be \\(Geo\\)DataFrames, not list"),
    ("nodes without places", frames(nodes=pd.DataFrame({"x": [7.4, 7.41, 7.42]}, index=["p", "q", "r"])),
     ValueError, "nodes need x \\(longitude\\) and y \\(latitude\\)"),
    ("nodes as lines", frames(nodes=gpd.GeoDataFrame(
        geometry=[shapely.LineString([(0, 0), (1, 1)]), shapely.Point(1, 1), shapely.Point(2, 2)],
        index=["p", "q", "r"])), ValueError, "point geometries"),
    ("no u column", frames(edges=EDGES.rename(columns={"u": "from"})), KeyError, "edges need u and v"),
    ("no weight column", frames(weight="travel_time"), KeyError, "no 'travel_time' column"),
    ("a weight column of text", frames(edges=EDGES.assign(length=["5", "7"])), TypeError,
     "column 'length' must hold numbers"),
    ("x of text", frames(nodes=pd.DataFrame({"x": ["7.4"] * 3, "y": [43.7] * 3}, index=["p", "q", "r"])),
     TypeError, "column 'x' must hold numbers"),
    ("an edge end missing", frames(edges=EDGES.assign(v=["q", "s"])), ValueError, "'s' is not a node"),
    ("a projected frame", frames(nodes=NODES.set_crs("EPSG:32632", allow_override=True)), ValueError, "EPSG:4326"),
]


@pytest.mark.parametrize("call, error, words", [c[1:] for c in REFUSED_FRAMES], ids=[c[0] for c in REFUSED_FRAMES])
def test_frames_that_cannot_be_a_network_are_refused(call, error, words):
    with pytest.raises(error, match=words):
        call()


def test_frames_give_their_keys_weights_columns_and_places():
    net = frames()()
    assert net.edges.key.tolist() == ["k", "l"] and net.edges.weight.tolist() == [5.0, 7.0]
    assert net.edge_data["name"].tolist() == ["A", "B"] and net.weight_name == "length"
    unweighted = frames(weight=None)()
    assert unweighted.edges.weight.tolist() == [1.0, 1.0] and "length" in unweighted.edge_data
    by_points = frames(nodes=NODES[["geometry"]])()
    assert by_points.graph.node_coordinates().tolist() == [[43.70, 7.40], [43.71, 7.41], [43.72, 7.42]]


# (case, call, exception, words of its message)
REFUSED_TABLES = [
    ("a dict for the frame", lambda: Network.from_pandas_edgelist({"source": [1], "target": [2], "weight": [1.0]}),
     TypeError, "df must be a pandas DataFrame, not dict"),
    ("no such attribute column", lambda: Network.from_pandas_edgelist(
        pd.DataFrame({"source": [1], "target": [2], "weight": [1.0]}), edge_attrs=["name"]), KeyError, "'name'"),
    ("no such key column", lambda: Network.from_pandas_edgelist(
        pd.DataFrame({"source": [1], "target": [2], "weight": [1.0]}), edge_key="key"), KeyError, "'key'"),
    ("bool ids", lambda: Network.from_pandas_edgelist(
        pd.DataFrame({"source": [True], "target": [False], "weight": [1.0]})), TypeError, "'source' holds bool"),
    ("a target missing", lambda: Network.from_pandas_edgelist(
        pd.DataFrame({"source": ["a", "b"], "target": ["b", None], "weight": [1.0, 1.0]})), ValueError,
     "column 'target' has no id in row 1"),
    ("a NaN weight", lambda: Network.from_pandas_edgelist(
        pd.DataFrame({"source": ["a"], "target": ["b"], "weight": [np.nan]})), ValueError, "non-negative and not NaN"),
    ("a dense matrix", lambda: Network.from_scipy(np.zeros((2, 2))), TypeError, "SciPy sparse"),
    ("a complex matrix", lambda: Network.from_scipy(sparse.coo_array(np.array([[0, 1j], [0, 0]]))), TypeError,
     "real weights, got complex128"),
    ("a matrix that is not square", lambda: Network.from_scipy(sparse.coo_array((2, 3))), ValueError, "square"),
]


@pytest.mark.parametrize("call, error, words", [c[1:] for c in REFUSED_TABLES], ids=[c[0] for c in REFUSED_TABLES])
def test_tables_and_matrices_that_cannot_be_a_network_are_refused(call, error, words):
    with pytest.raises(error, match=words):
        call()


def test_nodes_are_numbered_as_first_met_row_by_row():
    # Row by row: x, y (row 0), then z (row 1); column by column would give x, z, y.
    df = pd.DataFrame({"source": ["x", "z"], "target": ["y", "x"], "weight": [1.0, 2.0], "line": ["a", "b"]})
    net = Network.from_pandas_edgelist(df, edge_key="line")
    assert net.node_ids.tolist() == ["x", "y", "z"]
    assert net.edges.key.tolist() == ["a", "b"]
    ints = pd.DataFrame({"source": [30, 10], "target": [20, 30], "weight": [1.0, 2.0]})
    assert Network.from_pandas_edgelist(ints).node_ids.tolist() == [30, 20, 10]


def test_a_csv_line_that_ends_where_its_weight_should_be_is_skipped_as_the_reader_skips_it(tmp_path):
    path = tmp_path / "edges.csv"
    path.write_text("source,target,weight\na,b,1\nc,d,\ne,f,2\n")
    net = Network.from_csv(path)
    assert net.graph.node_count == nb.Graph.from_csv(path).node_count == 4
    assert net.node_ids.tolist() == ["a", "b", "e", "f"] and net.edges.weight.tolist() == [1.0, 2.0]


# (case, points, offsets)
BAD_LINES = [
    ("offsets not from 0", np.zeros((3, 2)), [1, 3]),
    ("offsets short of the points", np.zeros((3, 2)), [0, 2]),
    ("offsets decreasing", np.zeros((3, 2)), [0, 2, 1, 3]),
    ("no offsets", np.zeros((0, 2)), []),
]


@pytest.mark.parametrize("points, offsets", [c[1:] for c in BAD_LINES], ids=[c[0] for c in BAD_LINES])
def test_edge_lines_need_offsets_rising_from_0_to_the_points(points, offsets):
    with pytest.raises(ValueError, match="offsets must rise from 0 to the number of points"):
        EdgeLines(points, offsets)


def test_edge_lines_index_and_turn_round():
    lines = EdgeLines([[0, 0], [1, 1], [2, 2], [5, 5], [6, 6]], [0, 3, 5])
    assert lines[-1].tolist() == [[5, 5], [6, 6]] and lines[0].tolist() == [[0, 0], [1, 1], [2, 2]]
    for bad in (2, -3):
        with pytest.raises(IndexError, match="out of range for 2 edges"):
            lines[bad]
    turned = lines.take([1, 0], reverse=[False, True])
    assert [line.tolist() for line in turned] == [[[5, 5], [6, 6]], [[2, 2], [1, 1], [0, 0]]]
    assert [line.tolist() for line in lines[::-1]] == [[[5, 5], [6, 6]], [[0, 0], [1, 1], [2, 2]]]
