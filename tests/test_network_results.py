"""Network results speak the network's ids, and each goes back into the Network's inputs.

One street grid (two-way streets, a one-way bypass, a pair of parallel edges whose lighter
one is the longer in metres) under four namings: ids 1..n, 0..n-1 shifted against the node
numbers, OSM-sized ids and strings. Every output that names edges is fed into every input
that takes edges, and the answer must equal the direct one: scipy's distances on the graph
without those edges, or the module function given the node numbers worked out here from
the ids by a plain dict.
"""
from __future__ import annotations

import copy
import importlib.metadata
import inspect
import math
import pickle

import numpy as np
import pytest

import _nubrix as nb
import nubrix
from nubrix import Network
from graph_helpers import street_grid
from scipy_oracle import scipy_distances

pd = pytest.importorskip("pandas")
shapely = pytest.importorskip("shapely")

ROWS, COLS = 4, 5
LAT0, LON0, STEP = 26.20, -80.20, 0.001
BOX = [(LAT0 + 0.0005, LON0 - 0.0005), (LAT0 + 0.0005, LON0 + 0.0045), (LAT0 - 0.0035, LON0 + 0.0045),
       (LAT0 - 0.0035, LON0 - 0.0005)]
# The two western columns.
ZONE = [(LAT0 + 0.0005, LON0 - 0.0005), (LAT0 + 0.0005, LON0 + 0.0015), (LAT0 - 0.0035, LON0 + 0.0015),
        (LAT0 - 0.0035, LON0 - 0.0005)]


def grid_graph():
    node = lambda r, c: r * COLS + c  # noqa: E731
    coords, edges = street_grid(ROWS, COLS, LAT0, LON0, STEP)
    edges.append((node(0, 0), node(3, 4)))  # a one-way bypass
    edges.append((node(1, 1), node(1, 2)))  # parallel to a street, lighter but longer
    s, t = np.array(edges, dtype=np.uint32).T
    weight = np.hypot(*(coords[s] - coords[t]).T) * 1e5
    weight[-2] *= 6
    weight[-1] *= 0.5
    graph = nb.Graph.from_coo(ROWS * COLS, s, t, weight, coords=coords)
    s2, t2, w2 = graph.to_coo()
    length = w2 * 1.1
    light = np.flatnonzero((s2 == node(1, 1)) & (t2 == node(1, 2)))
    length[light[np.argmin(w2[light])]] = 999.0  # the lighter of the two is the longer one
    return graph, length


NAMINGS = {
    "1..n": lambda n: list(range(1, n + 1)),
    "0..n-1 shifted": lambda n: [(i + 7) % n for i in range(n)],
    "osm": lambda n: [9_000_000_000 + 37 * i for i in range(n)],
    "strings": lambda n: [f"junction {i}" for i in range(n)],
}


@pytest.fixture(scope="module", params=list(NAMINGS))
def named(request):
    graph, length = grid_graph()
    ids = NAMINGS[request.param](graph.node_count)
    return Network(graph, ids, edge_data={"length_m": length}, weight_name="length"), ids


def numbers_of(ids):
    return {v: i for i, v in enumerate(ids)}


def without(network, pairs=None, edges=None):
    """The graph without every edge of the (u, v) node-number pairs, or without the CSR edges."""
    s, t, w = network.graph.to_coo()
    if edges is not None:
        keep = ~np.isin(np.arange(len(s)), edges)
    else:
        shut = {tuple(p) for p in pairs}
        keep = np.array([(int(a), int(b)) not in shut for a, b in zip(s, t)], dtype=bool)
    return nb.Graph.from_coo(network.graph.node_count, s[keep], t[keep], w[keep])


def scenario_direct(network, node_pairs):
    ch, index = network.hierarchy()
    polygon = nb.Polygon(vertices=[nb.Coord(lat=a, lon=b) for a, b in BOX])
    baseline = nb.CountyFragilityConfig(boundary=polygon, od_sample_count=12, betweenness_samples=0, seed=42)
    return nb.scenario_fragility(network.graph, ch, index, nb.ScenarioConfig(baseline=baseline,
                                                                             blocked_edges=node_pairs))


def flood_exposure(network):
    """A frame of raster_exposure's shape: `max` deep on the two western columns, rows reversed."""
    lat, lon = network.graph.node_coordinates().T
    s, t, _ = network.graph.to_coo()
    west = (lon[s] < LON0 + 0.0015) & (lon[t] < LON0 + 0.0015)
    frame = nubrix.edge_frame(network, max=np.where(west, 0.8, 0.1))
    return frame.iloc[::-1].reset_index(drop=True), west


# ---------------------------------------------------------------------- round trips


def edge_outputs(network):
    """(name, an edge list a Network output gives, the CSR edges it names, found here)."""
    ids = list(network.node_ids.tolist())
    number = numbers_of(ids)
    s, t, w = network.graph.to_coo()
    lat, lon = network.graph.node_coordinates().T
    inside = shapely.Polygon([(b, a) for a, b in ZONE])
    in_zone = [e for e in range(len(s)) if inside.contains(shapely.Point(lon[s[e]], lat[s[e]]))
               and inside.contains(shapely.Point(lon[t[e]], lat[t[e]]))]
    exposure, west = flood_exposure(network)
    route = network.route(ids[5], ids[13])  # over the parallel pair 6 -> 7
    path = [number[x] for x in route.path]
    steps = [min(np.flatnonzero((s == a) & (t == b)), key=lambda e: w[e]) for a, b in zip(path[:-1], path[1:])]
    return [
        ("edges_in_polygon", network.edges_in_polygon(ZONE), in_zone),
        ("flood_closures", nubrix.flood_closures(network, exposure, 0.5), np.flatnonzero(west).tolist()),
        ("route edges", route.edges, steps),
    ]


def test_every_edge_output_goes_into_every_edge_input(named):
    network, ids = named
    s, t, _ = network.graph.to_coo()
    number = numbers_of(ids)
    for name, edges, csr in edge_outputs(network):
        pairs = sorted({(int(s[e]), int(t[e])) for e in csr})
        assert len(pairs) > 2, name
        assert sorted(set(edges.native)) == pairs, name
        assert all(u in ids and v in ids for u, v, _ in edges), name
        # close_edges: the graph without exactly those edges (a route's step closes the edge it took)
        closed = nubrix.close_edges(network, edges)
        np.testing.assert_allclose(scipy_distances(closed.graph), scipy_distances(without(network, edges=csr)),
                                   rtol=1e-12, err_msg=name)
        assert closed.node_ids.tolist() == ids
        # trip_delays: each trip's distance with every edge of those pairs blocked
        trips = [(ids[0], ids[19]), (ids[19], ids[0]), (ids[5], ids[9])]
        delays = nubrix.trip_delays(network, trips, {"event": edges})
        want = scipy_distances(without(network, pairs))
        np.testing.assert_allclose(delays["distance_event"], [want[number[a], number[b]] for a, b in trips],
                                   rtol=1e-12, err_msg=name)
        # blocked_edges of a scenario: the module function given the pairs
        ours = network.scenario_fragility(BOX, blocked_edges=edges, od_sample_count=12)
        theirs = scenario_direct(network, pairs)
        assert (ours.edges_blocked, ours.delta_composite) == (theirs.edges_blocked, theirs.delta_composite), name


def test_batch_pairs_label_their_rows_in_ids(named):
    network, ids = named
    pairs = [(ids[0], ids[19]), (ids[5], ids[6]), (ids[19], ids[0]), (ids[5], ids[6])]
    batch = network.batch_fragility(pairs)
    for frame in (nubrix.to_frame(batch, pairs=pairs), nubrix.to_frame(batch)):
        assert list(zip(frame["origin"], frame["destination"])) == pairs
    number = numbers_of(ids)
    direct = scipy_distances(network.graph)
    assert [r.primary_distance for r in batch] == pytest.approx([direct[number[a], number[b]] for a, b in pairs])
    assert [(r.primary_path[0], r.primary_path[-1]) for r in batch] == pairs
    worst = batch[0].bottleneck()
    assert worst.source in ids and worst.target in ids and (worst.source, worst.target, worst.key) in batch[0].edges


def test_a_route_names_its_edges_and_metres_by_the_edges_it_takes(named):
    network, ids = named
    number = numbers_of(ids)
    a, b = ids[5], ids[8]  # along the second row, over the parallel pair
    route = network.route(a, b)
    assert route.path == [ids[i] for i in (5, 6, 7, 8)]
    assert route.distance == pytest.approx(scipy_distances(network.graph)[number[a], number[b]])
    s, t, w = network.graph.to_coo()
    steps = [min(np.flatnonzero((s == x) & (t == y)), key=lambda e: w[e]) for x, y in ((5, 6), (6, 7), (7, 8))]
    assert route.length_m == pytest.approx(network.edge_data["length_m"][steps].sum())
    assert route.length_m > 999.0  # the lighter parallel edge, the longer one
    frame = nubrix.to_geodataframe(route)
    assert (frame["origin"].iloc[0], frame["destination"].iloc[0]) == (a, b)
    assert frame["length_m"].iloc[0] == pytest.approx(route.length_m)
    assert frame.geometry.iloc[0].geom_type == "LineString" and len(frame.geometry.iloc[0].coords) == 4
    empty = np.empty(0, dtype=np.uint32)
    cut = Network(nb.Graph.from_coo(len(ids), empty, empty, np.empty(0), coords=network.graph.node_coordinates()),
                  ids)  # no edges: no route
    lost = nubrix.to_geodataframe(cut.route(a, b))
    assert (lost["origin"].iloc[0], lost["destination"].iloc[0]) == (a, b) and lost.geometry.iloc[0] is None
    assert math.isinf(lost["distance"].iloc[0]) and cut.route(a, b).path == []
    # A network of a graph without coordinates has no lengths on the ground.
    s, t, w = network.graph.to_coo()
    plain = Network(nb.Graph.from_coo(len(ids), s, t, w), ids)
    with pytest.raises(AttributeError, match="no 'length_m' edge column"):
        plain.route(a, b).length_m


def test_id_lists_are_python_values_of_the_network():
    graph, _ = grid_graph()
    net = Network(graph, NAMINGS["osm"](graph.node_count))
    path = net.route(9_000_000_000, 9_000_000_000 + 37 * 19).path
    assert all(type(x) is int for x in path)
    assert net.alternative_routes(path[0], path[-1])[0].path[0] == path[0]


# ---------------------------------------------------------------------- results that know their network


def test_an_unpickled_result_works_with_its_network_and_not_another(named):
    network, ids = named
    result = network.route_fragility(ids[0], ids[19])
    edges = network.edges_in_polygon(ZONE)
    back, back_edges = pickle.loads(pickle.dumps((result, edges)))
    with pytest.raises(nubrix.NetworkMismatchError, match=r"result.bind\(network\)"):
        back.primary_path
    assert back.bind(network).primary_path == result.primary_path
    pd.testing.assert_frame_equal(nubrix.to_frame(back, network), nubrix.to_frame(result))
    assert list(back_edges) == list(edges) and back_edges.bind(network).native == edges.native
    with pytest.raises(TypeError, match="read-only"):
        edges.append(edges[0])  # its indices would no longer name its entries
    with pytest.raises(TypeError, match="read-only"):
        edges[0] = edges[1]
    fewer = edges[1:]  # a plain list, read by its ids
    assert network.edge_indices(fewer).tolist() == sorted(edges.indices[1:].tolist())
    assert network.scenario_fragility(BOX, blocked_edges=back_edges, od_sample_count=12).edges_blocked == \
        network.scenario_fragility(BOX, blocked_edges=edges, od_sample_count=12).edges_blocked
    renamed = Network(network.graph, [f"x{i}" for i in range(len(ids))])
    other_graph = Network(nb.Graph.from_edges(2, [(0, 1, 1.0)]))
    for other in (renamed, other_graph):
        with pytest.raises(nubrix.NetworkMismatchError, match="another graph or other ids"):
            back.bind(other)
        with pytest.raises(nubrix.NetworkMismatchError):
            nubrix.to_frame(back, other)
        with pytest.raises(nubrix.NetworkMismatchError):
            back_edges.bind(other)


def test_a_map_refuses_the_background_of_another_network(named, tmp_path):
    network, ids = named
    route = network.route(ids[0], ids[19])
    assert "<html" in nubrix.explore(route, background=network)
    other = Network(nb.Graph.from_coo(2, np.array([0], np.uint32), np.array([1], np.uint32), np.array([1.0]),
                                      coords=np.array([(1.0, 1.0), (1.0, 1.001)])))
    for result in (route, network.route_fragility(ids[0], ids[19]), network.edges_in_polygon(ZONE)):
        with pytest.raises(nubrix.NetworkMismatchError, match="background"):
            nubrix.explore(result, background=other)


# ---------------------------------------------------------------------- what goes in, refused by name


@pytest.fixture(scope="module")
def streets():
    graph, _ = grid_graph()
    return Network(graph, [f"n{i}" for i in range(graph.node_count)], weight_name="length")


@pytest.mark.parametrize("call, error, text", [
    (lambda n: n.batch_fragility([("n0", "n1")] * 17 + [("n0", "n123")]), KeyError,
     r"^Network.batch_fragility: pairs\[17\]\[1\]: 'n123' is no node$"),
    (lambda n: n.batch_fragility(np.array([["n0", "n1"], ["zz", "n1"]], dtype=object)), KeyError,
     r"pairs\[1\]\[0\]: 'zz' is no node"),
    (lambda n: n.route("n0", "n99"), KeyError, r"^Network.route: target: 'n99' is no node$"),
    (lambda n: n.nodes(["n0", "n1", "x"]), KeyError, r"^Network.nodes: ids\[2\]: 'x' is no node$"),
    (lambda n: n.route(3, "n1"), TypeError, r"Network.route: source: node ids of this network are strings"),
    (lambda n: n.scenario_fragility(BOX, blocked_edges=[("n0", "n1"), ("n1", "n0"), ("n0", "n2")]), KeyError,
     r"Network.scenario_fragility: blocked_edges\[2\]: \('n0', 'n2'\) is no edge"),
    (lambda n: n.scenario_fragility(BOX, blocked_edges=[("n19", "n0")]), KeyError,
     r"blocked_edges\[0\]: \('n19', 'n0'\) is no edge \(no edge 'n19' -> 'n0'\)"),  # the one-way bypass
    (lambda n: n.scenario_fragility(BOX, blocked_edges=[("n0", "n1", 1)]), KeyError,
     r"\('n0', 'n1', 1\) is no edge \(the edges 'n0' -> 'n1' have the keys \[0\]\)"),
    (lambda n: n.scenario_fragility(BOX, blocked_edges=["n0n1"]), TypeError, r"blocked_edges\[0\] must be a \(u, v\)"),
    (lambda n: nubrix.close_edges(n, [("n0", "n99")]), KeyError, r"close_edges: closed\[0\]\[1\]: 'n99' is no node"),
    (lambda n: nubrix.close_edges(n, np.ones(5, dtype=bool)), ValueError, "one entry per edge"),
    (lambda n: nubrix.trip_delays(n, [("n0", "n19")], [("n0", "n99")]), KeyError,
     r"trip_delays: closures\[0\]\[1\]: 'n99' is no node"),
    (lambda n: nubrix.trip_delays(n, [("n0", "n19")], {"rp10": [("n0", "n1"), ("n0", "n6")]}), KeyError,
     r"trip_delays: closures\['rp10'\]\[1\]: \('n0', 'n6'\) is no edge"),
    (lambda n: nubrix.trip_delays(n, [("n0", "n19")], [(0.0, 1.0)]), TypeError, r"closures\[0\]\[0\]"),
    (lambda n: nubrix.trip_delays(n, [("n0", "n19"), ("n0", "x")], []), KeyError, r"pairs\[1\]\[1\]: 'x' is no node"),
], ids=["batch-17", "batch-array", "route-target", "nodes", "route-type", "blocked-no-edge", "blocked-wrong-way",
        "blocked-key", "blocked-text", "close-no-node", "close-mask", "delays-no-node", "delays-no-edge",
        "delays-float", "delays-pairs"])
def test_what_is_no_node_or_edge_is_named_with_its_place(streets, call, error, text):
    with pytest.raises(error, match=text):
        call(streets)


def test_float_node_numbers_are_no_ids():
    """On a network of integer ids, closures of floats are refused, not truncated."""
    graph, _ = grid_graph()
    net = Network(graph)
    with pytest.raises(TypeError, match=r"closures\[0\]\[0\]: node ids are integers; got float"):
        nubrix.trip_delays(net, [(0, 19)], [(0.0, 1.0)])
    with pytest.raises(KeyError, match=r"closures\[0\]: \(0, 99\) is no edge|closures\[0\]\[1\]: 99 is no node"):
        nubrix.trip_delays(net, [(0, 19)], [(0, 99)])


def test_a_mask_closes_as_its_edges_do(streets):
    s, t, _ = streets.graph.to_coo()
    mask = np.zeros(len(s), dtype=bool)
    mask[[0, 3, 7]] = True
    listed = [(f"n{s[e]}", f"n{t[e]}") for e in (0, 3, 7)]
    trips = [("n0", "n19"), ("n1", "n0")]
    by_mask = nubrix.trip_delays(streets, trips, mask)
    pd.testing.assert_frame_equal(by_mask, nubrix.trip_delays(streets, trips, listed))
    assert np.isfinite(by_mask["extra_flood"]).all() and (by_mask["extra_flood"] > 0).any()
    assert nubrix.close_edges(streets, mask).graph.edge_count == len(s) - 3


# ---------------------------------------------------------------------- exposure rows and flood inputs


@pytest.mark.parametrize("order", ["as given", "reversed", "sorted by max", "shuffled", "subset"])
def test_flood_closures_read_rows_by_their_edge(streets, order):
    s, t, _ = streets.graph.to_coo()
    values = np.zeros(len(s))
    values[[2, 3]] = 1.0  # a street, both ways
    exposure = nubrix.edge_frame(streets, max=values)
    frame = {"as given": exposure, "reversed": exposure.iloc[::-1], "sorted by max": exposure.sort_values("max"),
             "shuffled": exposure.sample(frac=1.0, random_state=3), "subset": exposure.iloc[[3, 2, 10, 0]]}[order]
    closed = nubrix.flood_closures(streets, frame.reset_index(drop=True), 0.5)
    assert closed.indices.tolist() == [2, 3]
    assert list(closed) == [(f"n{s[e]}", f"n{t[e]}", 0) for e in (2, 3)]


def test_exposure_rows_naming_an_edge_twice_or_none_are_refused(streets):
    exposure = nubrix.edge_frame(streets, max=np.zeros(streets.graph.edge_count))
    with pytest.raises(ValueError, match="names edge 0 in more than one row"):
        nubrix.flood_closures(streets, pd.concat([exposure, exposure.iloc[[0]]]), 0.5)
    bad = exposure.copy()
    bad.loc[0, "edge"] = 10_000
    with pytest.raises(ValueError, match="row 0 names edge 10000"):
        nubrix.flood_closures(streets, bad, 0.5)


def test_exempt_edges_follow_their_rows(streets):
    m = streets.graph.edge_count
    tagged = Network(streets.graph, streets.node_ids, edge_data={"bridge": np.where(np.arange(m) == 4, "yes", "")})
    exposure = nubrix.edge_frame(tagged, max=np.full(m, 1.0))
    p = nubrix.closure_probabilities(exposure.iloc[::-1], 10, threshold=0.5, network=tagged, exempt=True)
    assert np.flatnonzero(p == 0).tolist() == [m - 1 - 4]


@pytest.mark.parametrize("call, error, text", [
    (lambda e: nubrix.closure_probabilities(e, 10, threshold=float("nan")), ValueError,
     "threshold must be a finite number"),
    (lambda e: nubrix.closure_probabilities(e, 10, curve=lambda v: np.where(v > 0.5, np.nan, 0.0)), ValueError,
     r"curve gave NaN for the value 1.0"),
    (lambda e: nubrix.expected_annual_loss({10: "a lot", 100: 3.0}), TypeError,
     r"losses\[10\] must be a number or an array of numbers"),
    (lambda e: nubrix.expected_annual_loss({"rp10": 1.0}), TypeError, "return periods must be numbers of years"),
    (lambda e: nubrix.expected_annual_loss({10: np.array(["1", "2"])}), TypeError, r"losses\[10\]"),
], ids=["threshold-nan", "curve-nan", "loss-text", "period-text", "loss-text-array"])
def test_flood_inputs_that_say_nothing_are_refused(streets, call, error, text):
    exposure = nubrix.edge_frame(streets, max=np.where(np.arange(streets.graph.edge_count) < 3, 1.0, 0.0))
    with pytest.raises(error, match=text):
        call(exposure)


# ---------------------------------------------------------------------- conventions


def test_the_version_is_the_packages():
    try:
        expected = importlib.metadata.version("nubrix")
    except importlib.metadata.PackageNotFoundError:
        expected = "0+unknown"
    assert nubrix.__version__ == expected and isinstance(nubrix.__version__, str)


def test_every_public_exception_is_at_the_top_level():
    import nubrix.dask
    import nubrix.explore
    import nubrix.frames
    import nubrix.network
    import nubrix.raster
    import nubrix.results

    found = {}
    for module in (nubrix.network, nubrix.results, nubrix.frames, nubrix.raster, nubrix.explore, nubrix.dask,
                   nubrix._ids):
        for name, value in vars(module).items():
            if inspect.isclass(value) and issubclass(value, (Exception, Warning)) and not name.startswith("_") \
                    and value.__module__.startswith(("nubrix", "_nubrix")):
                found[name] = value
    assert {"NodeIdTypeError", "NodeNotFoundError", "EdgeNotFoundError", "NetworkMismatchError"} <= set(found)
    assert all(getattr(nubrix, name, None) is cls and name in nubrix.__all__ for name, cls in found.items())
    assert issubclass(nubrix.NodeNotFoundError, KeyError) and issubclass(nubrix.NodeIdTypeError, TypeError)


@pytest.mark.parametrize("kind", ["Route", "RouteFragility", "AlternativeRoute", "EdgeRatings", "Betweenness",
                                  "Bridges", "LocationFragility", "TiledFragility", "ProgressiveFragility",
                                  "ScenarioFragility", "EdgeList"])
def test_result_types_are_documented_and_public(kind):
    cls = getattr(nubrix, kind)
    assert cls.__doc__ and kind in nubrix.__all__
    assert math.isfinite(len(cls.__doc__))


KINDS = {
    "route": (lambda n: n.route("n0", "n19"), nubrix.Route),
    "route_fragility": (lambda n: n.route_fragility("n0", "n19"), nubrix.RouteFragility),
    "batch_fragility": (lambda n: n.batch_fragility([("n0", "n19"), ("n7", "n2")]), nubrix.RouteFragility),
    "alternative_routes": (lambda n: n.alternative_routes("n0", "n19", max_stretch=1.5), nubrix.AlternativeRoute),
    "edge_fragility": (lambda n: n.edge_fragility(), nubrix.EdgeRatings),
    "betweenness": (lambda n: n.betweenness(), nubrix.Betweenness),
    "bridges": (lambda n: n.bridges(), nubrix.Bridges),
    "location_fragility": (lambda n: n.location_fragility((LAT0 - 0.0015, LON0 + 0.002), 300.0, monte_carlo_runs=2,
                                                          sample_count=10), nubrix.LocationFragility),
    "tiled_fragility": (lambda n: n.tiled_fragility(None, 200.0, radius_meters=200.0, monte_carlo_runs=1,
                                                    sample_count=5), nubrix.TiledFragility),
    "progressive_fragility": (lambda n: n.progressive_fragility(BOX, k_max=2, monte_carlo_runs=2, od_sample_count=8),
                              nubrix.ProgressiveFragility),
    "scenario_fragility": (lambda n: n.scenario_fragility(BOX, blocked_edges=[("n0", "n1")], od_sample_count=8),
                           nubrix.ScenarioFragility),
    "edges_in_polygon": (lambda n: n.edges_in_polygon(ZONE), nubrix.EdgeList),
}


@pytest.mark.parametrize("name", list(KINDS))
def test_every_result_pickles_binds_and_tabulates_as_itself(streets, name):
    make, kind = KINDS[name]
    result = make(streets)
    items = result if isinstance(result, list) and not isinstance(result, nubrix.EdgeList) else [result]
    assert items and all(isinstance(r, kind) for r in items)
    assert all(type(r).__name__ in repr(r) for r in items)
    assert all(copy.copy(r).network is streets and copy.deepcopy(r).network is streets for r in items)
    back = pickle.loads(pickle.dumps(result))
    if isinstance(result, nubrix.EdgeList):
        assert list(back) == list(result) and back.bind(streets).native == result.native
    else:
        rebound = [r.bind(streets) for r in (back if isinstance(back, list) else [back])]
        assert [repr(r) for r in rebound] == [repr(r) for r in items]
    if nubrix.frames.has_table(result):
        pd.testing.assert_frame_equal(nubrix.to_frame(back, streets), nubrix.to_frame(result))


def test_removed_edges_and_tiles_are_named_in_ids(streets):
    place = streets.location_fragility((LAT0 - 0.0015, LON0 + 0.002), 300.0, sample_count=10,
                                       strategy=nb.SelectionStrategy.GREEDY_BETWEENNESS)
    assert place.removal_sequence and all(u in set(streets.node_ids) and v in set(streets.node_ids)
                                          for u, v in place.removal_sequence)
    number = numbers_of(list(streets.node_ids))
    assert [(number[u], number[v]) for u, v in place.removal_sequence] == place.native.removal_sequence
    levels = streets.progressive_fragility(BOX, k_max=3, od_sample_count=8,
                                           selection_strategy=nb.SelectionStrategy.GREEDY_BETWEENNESS).curve
    removed = [level.removed_edge for level in levels if level.native.removed_edge[0] != 0xFFFFFFFF]
    assert removed and [(number[u], number[v]) for u, v in removed] == \
        [level.native.removed_edge for level in levels if level.native.removed_edge[0] != 0xFFFFFFFF]
    tiles = KINDS["tiled_fragility"][0](streets)
    assert tiles.tiles and all(isinstance(t.fragility, nubrix.LocationFragility) for t in tiles.tiles)
    bridges = streets.bridges()
    assert list(bridges.edges) == [e for e, b in zip(zip(*streets.edges[:3]), bridges.is_bridge) if b]
