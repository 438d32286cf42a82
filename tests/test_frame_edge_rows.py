"""How frame rows find their edges and what a row without one holds: the lightest parallel
edge of a route step and, of equally light ones, the first in CSR order; a bridge pair by its
edge in either direction; a pair of no edge, or of a node the graph does not have, with its
edge columns missing in the way of each column's type. And the refusals of results, lists and
arguments that do not go together."""
import numpy as np
import pytest

import _nubrix as nb
import nubrix

pd = pytest.importorskip("pandas", reason="pandas is not installed (requirements-pydata.txt)")
pytest.importorskip("geopandas", reason="geopandas is not installed (requirements-pydata.txt)")

INVALID = 0xFFFFFFFF
IDS = list("abcdef")
A, B, C, D, E, F = range(6)
# a -> b twice with equal weights (keys "first", "second" in CSR order), a -> c slow, b <-> a,
# b <-> c, then c -> d, d -> f and e -> d one way each: (c, d), (d, e) and (d, f) are bridges,
# (d, e) stored from its larger node only, with d -> f between the two directions in pair order.
# f has no edge of its own.
EDGES = [(A, B, 1.0, "first"), (A, B, 1.0, "second"), (A, C, 5.0, "k"), (B, A, 1.0, "k"), (B, C, 2.0, "k"),
         (C, B, 2.0, "k"), (C, D, 1.0, "k"), (D, F, 1.0, "k"), (E, D, 1.0, "k")]
COORDS = [[43.700 + 0.001 * i, 7.400 + 0.001 * i] for i in range(6)]


def network(graph=None):
    u, v, w, keys = zip(*EDGES)
    graph = graph or nb.Graph.from_coo(6, list(u), list(v), list(w), COORDS)
    assert graph.to_coo()[0].tolist() == list(u)  # CSR order is the order above
    return nubrix.Network(graph, IDS, edge_keys=list(keys), edge_data={
        "oneway": np.array([False] * 6 + [True] * 3), "lanes": np.arange(9.0), "count": np.arange(9),
        "name": np.array([f"road {i}" for i in range(9)], dtype=object),
        "u": np.array(["not the id"] * 9, dtype=object)})


@pytest.fixture(scope="module")
def net():
    return network()


@pytest.fixture(scope="module")
def hierarchy(net):
    ch = nb.build_ch(net.graph)
    return ch, nb.ShortcutIndex(ch)


def test_a_route_step_takes_the_first_of_equally_light_parallel_edges(net, hierarchy):
    ch, index = hierarchy
    result = nb.route_fragility(ch, index, net.graph, A, D)
    frame = nubrix.to_frame(result, net)
    assert frame["edge"].tolist() == [0, 4, 6]
    assert frame["key"].tolist() == ["first", "k", "k"]
    # The network's own columns never replace the ids.
    assert frame["u"].tolist() == ["a", "b", "c"]
    batch = nubrix.to_geodataframe(nb.batch_fragility(ch, index, net.graph, [(A, D)]), net)
    assert len(batch.geometry.iloc[0].coords) == 4


def test_a_bridge_pair_is_its_edge_in_either_direction(net):
    labels = nb.EdgeCategoryLabels()
    labels.categories = [0] * net.graph.edge_count
    result = nb.classify_bridges(net.graph, nb.make_category_filter(labels, 1))
    assert result.bridges == [(C, D), (D, E), (D, F)]
    frame = nubrix.to_frame(result, net)
    assert frame["edge"].tolist() == [6, 8, 7]
    assert list(zip(frame["u"], frame["v"])) == [("c", "d"), ("d", "e"), ("d", "f")]
    assert frame["name"].tolist() == ["road 6", "road 8", "road 7"]


# (case, pair, edge expected or None, u and v expected)
PAIRS = [
    ("an edge", (A, B), 0, ("a", "b")),
    ("the second occurrence of a pair", (A, B), 1, ("a", "b")),
    ("no edge between two nodes", (D, C), None, ("d", "c")),
    ("no edge from the node without edges of its own", (F, D), None, ("f", "d")),
    ("a node past the graph", (A, 9), None, ("a", None)),
    ("no node", (INVALID, INVALID), None, (None, None)),
]


def test_pairs_of_no_edge_have_their_edge_columns_missing_by_type(net):
    frame = nubrix.to_frame([p[1] for p in PAIRS], net)
    geo = nubrix.to_geodataframe([p[1] for p in PAIRS], net)
    for row, (case, _, edge, ends) in enumerate(PAIRS):
        got = frame.iloc[row]
        assert (got["u"], got["v"]) == ends, case
        if edge is not None:
            assert got["edge"] == edge and got["oneway"] == (edge >= 6), case
            assert (got["lanes"], got["count"], got["name"]) == (float(edge), edge, f"road {edge}"), case
            continue
        assert pd.isna(got["edge"]) and pd.isna(got["key"]) and pd.isna(got["count"]), case
        assert frame["oneway"].array[row] is pd.NA and np.isnan(got["lanes"]), case
        assert pd.isna(frame["name"].tolist()[row]), case
        # A pair of two known nodes is drawn straight between them; one without a node is not drawn.
        assert (geo.geometry.iloc[row] is None) == (None in ends), case
    assert str(frame["oneway"].dtype) == "boolean" and str(frame["count"].dtype) == "Int64"
    assert frame["lanes"].dtype == np.float64


def test_the_graph_stays_and_new_node_ids_are_read_anew():
    """A network keeps its graph: the frames' edge lookup (as the hierarchy) is made for it,
    and another graph would leave it answering with the old one's edges. New ids for the same
    nodes are taken by every table made before them."""
    net = network()
    graph = net.graph
    u, v, w, _ = zip(*EDGES)
    # The same edges but a -> c first: were it taken, (a, c) would be edge 0.
    order = [2, 0, 1, 3, 4, 5, 6, 7, 8]
    with pytest.raises(AttributeError):
        net.graph = nb.Graph.from_coo(6, [u[i] for i in order], [v[i] for i in order], [w[i] for i in order], COORDS)
    assert net.graph is graph

    def rows(frame):
        return frame[["edge", "u", "v"]].values.tolist()

    # Every table read once in the old ids.
    assert rows(nubrix.to_frame([(A, C), (A, B)], net)) == [[2, "a", "c"], [0, "a", "b"]]
    assert net.nodes(["c", "a"]).tolist() == [C, A] and net.edges.u.tolist() == [IDS[i] for i in u]
    result = net.route_fragility("a", "d")
    assert nubrix.to_frame(result)["u"].tolist() == ["a", "b", "c"]

    renamed = list("uvwxyz")
    net.node_ids = renamed
    assert rows(nubrix.to_frame([(A, C), (A, B)], net)) == [[2, "u", "w"], [0, "u", "v"]]
    assert net.nodes(["w", "u"]).tolist() == [C, A] and net.nodes("z") == F
    assert net.edges.u.tolist() == [renamed[i] for i in u] and net.edges.v.tolist() == [renamed[i] for i in v]
    with pytest.raises(KeyError, match="'a'"):
        net.nodes("a")
    assert nubrix.to_frame(result)["u"].tolist() == ["u", "v", "w"]  # a result made before: its nodes' new ids


def county(net, hierarchy):
    ch, index = hierarchy
    config = nb.CountyFragilityConfig()
    config.boundary = ring((43.6995, 7.3995), (43.6995, 7.4055), (43.7055, 7.4055), (43.7055, 7.3995))
    config.od_sample_count = 5
    return nb.county_fragility_index(net.graph, ch, index, config)


def ring(*points):
    polygon = nb.Polygon()
    polygon.vertices = [nb.Coord(lat, lon) for lat, lon in points]
    return polygon


def test_a_ring_of_fewer_than_three_vertices_has_no_polygon(net, hierarchy):
    result = county(net, hierarchy)
    two = ring((43.70, 7.40), (43.71, 7.41))
    frame = nubrix.to_geodataframe([result, result], net, regions=[two, ring((43.7, 7.4), (43.7, 7.5), (43.8, 7.5))])
    assert frame.geometry.iloc[0] is None and frame.geometry.iloc[1].geom_type == "Polygon"


def test_an_empty_list_is_an_empty_frame(net):
    assert len(nubrix.to_frame([], net)) == 0
    assert len(nubrix.to_geodataframe([], net)) == 0


def tile_result(net, rows):
    config = nb.TileConfig()
    config.min_lat, config.max_lat, config.min_lon, config.max_lon = 43.700, 43.700 + 0.002 * rows, 7.400, 7.404
    config.tile_size_meters = 200.0
    config.location_config.radius_meters = 50.0
    config.location_config.monte_carlo_runs = 1
    return config, nb.tiled_fragility_analysis(net.graph, nb.build_ch(net.graph), config)


# (case, call(net, hierarchy), exception, words of its message)
REFUSED = [
    ("a list of two result types", lambda net, h: nubrix.to_frame(
        [nb.route_fragility(h[0], h[1], net.graph, A, D), nb.edge_fragility(h[0], h[1], net.graph)], net),
     TypeError, "one type"),
    ("a graph for the network", lambda net, h: nubrix.to_frame(nb.edge_fragility(h[0], h[1], net.graph), net.graph),
     TypeError, "network must be a nubrix.Network"),
    ("pairs of another batch", lambda net, h: nubrix.to_frame(
        nb.batch_fragility(h[0], h[1], net.graph, [(A, D), (B, D)]), net, pairs=[(A, D)]),
     ValueError, "pairs has 1 entries for 2 results"),
    ("regions of other counties", lambda net, h: nubrix.to_frame([county(net, h)] * 2, net,
                                                                  regions=[ring((0, 0), (0, 1), (1, 1))]),
     ValueError, "regions has 1 entries for 2 results"),
    ("node values of another graph", lambda net, h: nubrix.node_frame(net, height=np.arange(7.0)), ValueError,
     "6 nodes"),
    ("the config of another grid", lambda net, h: nubrix.to_geodataframe(
        tile_result(net, 2)[1], net, config=tile_result(net, 4)[0]), ValueError, "is it the config of this result"),
]


@pytest.mark.parametrize("call, error, words", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_arguments_that_do_not_go_together_are_refused(net, hierarchy, call, error, words):
    with pytest.raises(error, match=words):
        call(net, hierarchy)
