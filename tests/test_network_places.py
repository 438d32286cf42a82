"""Networks of places: length_m per edge, attributes through networkx and back, files for
GIS tools, maps and plots of edge columns."""
from __future__ import annotations

import networkx as nx
import numpy as np
import pytest

import _nubrix
import nubrix
from nubrix import Network
from nubrix.raster import _exempt_mask

pyproj = pytest.importorskip("pyproj")
shapely = pytest.importorskip("shapely")
GEOD = pyproj.Geod(ellps="WGS84")


@pytest.fixture(scope="module")
def monaco():
    return Network.from_osm(nubrix.datasets.monaco())


def endpoint_lengths(net):
    sources, targets, _ = net.graph.to_coo()
    coords = net.graph.node_coordinates()
    return GEOD.inv(coords[sources, 1], coords[sources, 0], coords[targets, 1], coords[targets, 0])[2]


def test_osm_networks_carry_geodesic_lengths(monaco):
    lengths = monaco.edge_data["length_m"]
    assert lengths.dtype == np.float64
    np.testing.assert_allclose(lengths, endpoint_lengths(monaco), rtol=1e-9, atol=1e-6)
    assert lengths.sum() > 100_000  # the roads of Monaco, not degrees or kilometres


def test_lengths_follow_edge_lines(osmnx_monaco):
    net = Network.from_networkx(osmnx_monaco, weight="length")
    lines = [osmnx_monaco.edges[u, v, k].get("geometry") for u, v, k in zip(*net.edges[:3])]
    expected = np.array([GEOD.geometry_length(line) if line is not None else np.nan for line in lines])
    drawn = ~np.isnan(expected)
    assert drawn.sum() > 1000 and (~drawn).sum() > 1000  # both kinds of edges are checked
    expected[~drawn] = endpoint_lengths(net)[~drawn]
    np.testing.assert_allclose(net.edge_data["length_m"], expected, rtol=1e-9, atol=1e-6)
    # osmnx's own lengths measure the same lines.
    np.testing.assert_allclose(net.edge_data["length_m"], net.edges.weight, rtol=5e-3, atol=0.05)


LINE_CASES = {
    "a line, not its chord": ([(7.41, 43.73), (7.43, 43.73), (7.43, 43.75)], None),
    "across the antimeridian": ([(179.999, 10.0), (-179.999, 10.0)], None),
    "a line drawn backwards": ([(7.43, 43.75), (7.41, 43.73)], None),
    "no line: between the nodes": (None, None),
}


@pytest.mark.parametrize("line, _", LINE_CASES.values(), ids=LINE_CASES.keys())
def test_lengths_of_geodataframe_edges(line, _):
    gpd = pytest.importorskip("geopandas")
    ends = [(7.41, 43.73), (7.43, 43.75)] if line is None else [line[0], line[-1]]
    nodes = gpd.GeoDataFrame({"x": [ends[0][0], ends[1][0]], "y": [ends[0][1], ends[1][1]]}, index=["a", "b"],
                             geometry=gpd.points_from_xy(*zip(*ends)), crs=4326)
    geometry = [None if line is None else shapely.LineString(line)]
    edges = gpd.GeoDataFrame({"u": ["a"], "v": ["b"], "key": [0], "weight": [1.0]}, geometry=geometry, crs=4326)
    net = Network.from_geodataframes(nodes, edges)
    expected = GEOD.line_length(*zip(*(line or ends)))
    assert net.edge_data["length_m"][0] == pytest.approx(expected, rel=1e-9)


def test_a_network_made_of_a_graph_with_coordinates_gets_lengths():
    coords = np.array([[43.73, 7.41], [43.74, 7.42]])
    graph = _nubrix.Graph.from_coo(2, np.array([0, 1], np.uint32), np.array([1, 0], np.uint32), np.ones(2), coords)
    net = Network(graph)
    np.testing.assert_allclose(net.edge_data["length_m"], endpoint_lengths(net), rtol=1e-9)
    bent = [[[43.73, 7.41], [43.73, 7.42], [43.74, 7.42]], [[43.74, 7.42], [43.73, 7.41]]]
    along = Network(graph, edge_geometry=bent)
    expected = [GEOD.line_length([p[1] for p in line], [p[0] for p in line]) for line in bent]
    np.testing.assert_allclose(along.edge_data["length_m"], expected, rtol=1e-9)
    given = Network(graph, edge_data={"length_m": np.array([5.0, 6.0])})
    assert given.edge_data["length_m"].tolist() == [5.0, 6.0]  # the source's own column stays
    assert "length_m" not in Network(_nubrix.Graph.from_coo(2, np.array([0], np.uint32), np.array([1], np.uint32),
                                                            np.ones(1))).edge_data


def test_edge_and_route_frames_list_lengths(monaco):
    frame = nubrix.edge_frame(monaco)
    assert np.array_equal(frame["length_m"].to_numpy(), monaco.edge_data["length_m"])
    route = nubrix.to_frame(monaco.route_fragility(monaco.node_ids[0], monaco.node_ids[-1]))
    assert len(route) > 10
    assert np.array_equal(route["length_m"].to_numpy(), monaco.edge_data["length_m"][route["edge"].to_numpy()])


# ---------------------------------------------------------------------- through networkx


def test_every_edge_attribute_survives_networkx_and_back(monaco):
    back = Network.from_networkx(monaco.to_networkx(), weight="travel_time")
    assert set(back.edge_data) == set(monaco.edge_data) >= {"bridge", "tunnel", "name", "highway", "length_m"}
    assert back.edges.u.tolist() == monaco.edges.u.tolist() and back.edges.v.tolist() == monaco.edges.v.tolist()
    assert back.edges.key.tolist() == monaco.edges.key.tolist()
    for name, values in monaco.edge_data.items():
        assert back.edge_data[name].tolist() == values.tolist(), name
    m = monaco.graph.edge_count
    exempt = _exempt_mask(back, True, m, "test")
    assert exempt.any() and np.array_equal(exempt, _exempt_mask(monaco, True, m, "test"))


def test_geometry_keys_and_odd_attributes_survive_networkx_and_back():
    G = nx.MultiDiGraph(crs="epsg:4326")
    G.add_node("a", x=7.41, y=43.73)
    G.add_node("b", x=7.42, y=43.74)
    G.add_edge("a", "b", key="east", weight=1.0, geometry=shapely.LineString([(7.41, 43.73), (7.415, 43.7),
                                                                               (7.42, 43.74)]),
               bridge="yes", surface=["asphalt", "sett"], width=3.5)
    G.add_edge("a", "b", key="west", weight=2.0, tunnel="building_passage")
    net = Network.from_networkx(G)
    back = Network.from_networkx(net.to_networkx())
    assert back.edge_keys.tolist() == net.edge_keys.tolist() == ["east", "west"]
    assert set(back.edge_data) == {"bridge", "tunnel", "surface", "width", "length_m"}
    for name in net.edge_data:
        assert back.edge_data[name].tolist() == net.edge_data[name].tolist(), name
    assert back.edge_data["surface"][0] == ["asphalt", "sett"]
    assert np.array_equal(back.edge_geometry.points, net.edge_geometry.points)
    assert net.edge_data["length_m"][0] > net.edge_data["length_m"][1]  # along the line, not the chord


# ---------------------------------------------------------------------- files for GIS tools


@pytest.mark.parametrize("suffix", [".gpkg", ".parquet"])
def test_to_file_writes_nodes_and_edges(suffix, monaco, tmp_path):
    gpd = pytest.importorskip("geopandas")
    if suffix == ".parquet":
        pytest.importorskip("pyarrow")
    written = monaco.to_file(tmp_path / f"monaco{suffix}")
    if suffix == ".gpkg":
        nodes = gpd.read_file(written["nodes"], layer="nodes")
        edges = gpd.read_file(written["edges"], layer="edges")
    else:
        assert written == {"nodes": str(tmp_path / "monaco_nodes.parquet"),
                           "edges": str(tmp_path / "monaco_edges.parquet")}
        nodes, edges = gpd.read_parquet(written["nodes"]), gpd.read_parquet(written["edges"])
    assert len(nodes) == monaco.graph.node_count and len(edges) == monaco.graph.edge_count
    assert nodes["osmid"].tolist() == monaco.node_ids.tolist()
    assert edges["u"].tolist() == monaco.edges.u.tolist() and edges["v"].tolist() == monaco.edges.v.tolist()
    np.testing.assert_allclose(edges["length_m"], monaco.edge_data["length_m"])
    assert edges["bridge"].tolist() == monaco.edge_data["bridge"].tolist()
    assert edges.crs.to_epsg() == 4326
    np.testing.assert_allclose(shapely.get_coordinates(edges.geometry.values),
                               shapely.get_coordinates(monaco.to_geodataframes()[1].geometry.values))


@pytest.mark.parametrize("suffix", [".gpkg", ".parquet"])
def test_to_file_writes_ids_and_values_gis_formats_lack_as_text(suffix, tmp_path):
    gpd = pytest.importorskip("geopandas")
    G = nx.MultiDiGraph(crs="epsg:4326")
    G.add_node((1, "a"), x=7.41, y=43.73)
    G.add_node((2, "b"), x=7.42, y=43.74)
    G.add_edge((1, "a"), (2, "b"), key="k", weight=1.0, surface=["asphalt", "sett"])
    G.add_edge((2, "b"), (1, "a"), key=3, weight=1.0, surface="gravel")
    net = Network.from_networkx(G)
    assert net.to_file(tmp_path / f"t{suffix}", layers=["edges"]) == {"edges": str(tmp_path / f"t{suffix}")}
    if suffix == ".gpkg":
        edges = gpd.read_file(tmp_path / "t.gpkg", layer="edges")
    else:
        pytest.importorskip("pyarrow")
        edges = gpd.read_parquet(tmp_path / "t.parquet")
    assert edges[["u", "v", "key", "surface"]].values.tolist() == [
        ["(1, 'a')", "(2, 'b')", "k", "['asphalt', 'sett']"], ["(2, 'b')", "(1, 'a')", "3", "gravel"]]


@pytest.mark.parametrize("path, layers, message", [
    ("net.shp", ("nodes", "edges"), "GeoPackage"),
    ("net.gpkg", ("roads",), "layers are"),
    ("net.gpkg", (), "layers are"),
])
def test_to_file_refuses(path, layers, message, monaco, tmp_path):
    with pytest.raises(ValueError, match=message):
        monaco.to_file(tmp_path / path, layers=layers)


# ---------------------------------------------------------------------- maps and plots


def test_plot_colours_edges_by_a_column(monaco):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    ax = monaco.plot("length_m")
    lines = ax.collections[0]
    assert len(lines.get_paths()) == monaco.graph.edge_count
    np.testing.assert_allclose(lines.get_array(), monaco.edge_data["length_m"])
    with pytest.raises(KeyError, match="'speed' is not an edge column.*'length_m'"):
        monaco.plot("speed")
    matplotlib.pyplot.close("all")


def test_explore_maps_edges_by_a_column(monaco, tmp_path):
    try:
        page = monaco.explore("length_m", path=tmp_path / "m.html", title="Monaco roads")
    except FileNotFoundError as error:  # Leaflet not installed here
        pytest.skip(str(error))
    assert (tmp_path / "m.html").read_text(encoding="utf-8") == page
    assert page.count('"type":"Feature"') == monaco.graph.edge_count
    assert "Monaco roads" in page and "length_m" in page
    with pytest.raises(KeyError, match="not an edge column"):
        monaco.explore("speed")
