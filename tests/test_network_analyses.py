"""The analyst's path in the user's own ids: a Network runs the analyses, and its results
remember it.

On real graphs: osmnx's graph of the bundled Monaco extract (OSM ids), the same roads as a
pandas edge list with string ids, and a clipped extract (tests/test_osm_network.py). Each
method must give what the module function gives in node numbers (an independent check of
the id translation, with frames as the common ground), routes must equal networkx's
shortest paths, and an id that is no node or of another type must be named.
"""
import inspect
import math
import pickle
import threading
import warnings

import networkx as nx
import numpy as np
import pytest

import _nubrix as nb
import nubrix
from nubrix import Network

shapely = pytest.importorskip("shapely", reason="shapely is not installed (requirements-pydata.txt)")
pd = pytest.importorskip("pandas", reason="pandas is not installed (requirements-pydata.txt)")

# A box in the middle of Monaco, (lat, lon) vertices, and the same as a shapely polygon.
RING = [(43.732, 7.415), (43.732, 7.428), (43.742, 7.428), (43.742, 7.415)]
SHAPE = shapely.Polygon([(lon, lat) for lat, lon in RING])
CASINO = (43.7393, 7.4279)


@pytest.fixture(scope="module")
def net(osmnx_monaco):
    return Network.from_networkx(osmnx_monaco, weight="length")


@pytest.fixture(scope="module")
def strongly(net):
    """OSM ids of the largest strongly connected component, in a fixed random order."""
    G = nx.DiGraph(net.to_networkx())
    core = sorted(max(nx.strongly_connected_components(G), key=len))
    return np.random.default_rng(5).permutation(np.array(core))


@pytest.fixture(scope="module")
def named(osmnx_monaco):
    """The same roads as a pandas edge list with string ids ("n<osm id>")."""
    rows = [(f"n{u}", f"n{v}", k, d["length"]) for u, v, k, d in osmnx_monaco.edges(keys=True, data=True)]
    df = pd.DataFrame(rows, columns=["from", "to", "key", "metres"])
    return Network.from_pandas_edgelist(df, "from", "to", "metres", edge_key="key")


def frame_of(result, network):
    if isinstance(result, nubrix.Route):
        return (result.distance, result.path)
    if isinstance(result, nb.RouteResult):
        return (result.distance, network.node_ids[result.path].tolist())
    if isinstance(result, np.ndarray):
        return result.tolist()
    if isinstance(result, nubrix.EdgeList):
        return result.native
    if isinstance(result, list) and result and isinstance(result[0], tuple):
        return list(result)
    if isinstance(result, (nb.LocationFragilityResult, nubrix.LocationFragility)):
        # The method's result remembers its place; the module function's has none: both get one.
        return nubrix.to_frame(result, network, center=(0.0, 0.0))
    return nubrix.to_frame(result, network)


def same(a, b):
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b)
    else:
        assert a == b


# ---------------------------------------------------------------------- routes


def test_routes_in_osm_ids_equal_networkx(osmnx_monaco, net, strongly):
    G = osmnx_monaco
    faults = []
    for s, t in zip(strongly[:40].tolist(), strongly[40:80].tolist()):
        route = net.route(s, t)
        expected = nx.shortest_path_length(G, s, t, weight="length")
        path = route.path
        if not (math.isclose(route.distance, expected, rel_tol=1e-12) and path[0] == s and path[-1] == t):
            faults.append((s, t, route.distance, expected))
        fragility = net.route_fragility(s, t)
        if not math.isclose(fragility.primary_distance, expected, rel_tol=1e-12):
            faults.append((s, t, fragility.primary_distance, expected))
    assert faults == []


def test_ids_below_the_node_count_are_ids_not_numbers():
    """Integer ids that happen to be node numbers are read as ids: node 2 is id 2."""
    G = nx.DiGraph()
    G.add_weighted_edges_from([(2, 0, 1.0), (0, 1, 1.0), (1, 2, 10.0), (2, 1, 5.0)])
    net = Network.from_networkx(G)
    assert net.node_ids.tolist() == [2, 0, 1]
    assert net.route(2, 1).distance == 2.0 and net.route(2, 1).path == [2, 0, 1]
    # Node numbers 2 -> 1 are ids 1 -> 0: another trip.
    assert nb.route(nb.CHQuery(net.hierarchy()[0]), 2, 1).distance == 11.0


# ---------------------------------------------------------------------- each analysis


def analyses(net, ids):
    """(name, the Network call, the module call in node numbers) for every analysis method."""
    g = net.graph
    ch, index = net.hierarchy()
    s, t, a, b = ids[:4]
    S, T, A, B = (net.nodes(x) for x in (s, t, a, b))
    polygon = nb.Polygon()
    polygon.vertices = [nb.Coord(*v) for v in RING]

    def location_config(**kw):
        c = nb.LocationFragilityConfig(center=nb.Coord(*CASINO), radius_meters=900.0, monte_carlo_runs=2,
                                       sample_count=20)
        for k, v in kw.items():
            setattr(c, k, v)
        return c

    def county():
        return nb.CountyFragilityConfig(boundary=polygon, od_sample_count=12)

    tile = nb.TileConfig(min_lat=43.728, min_lon=7.410, max_lat=43.745, max_lon=7.432, tile_size_meters=900.0,
                         location_config=location_config(radius_meters=500.0))
    progressive = nb.ProgressiveFragilityConfig(base_config=county(), k_max=2, monte_carlo_runs=2)
    blocked = nb.edges_in_polygon(g, polygon)[:6]
    scenario = nb.ScenarioConfig(baseline=county(), blocked_edges=blocked)
    # A trip with an alternative that passes no node twice and is locally optimal.
    with_alternatives = next((x, y) for x in ids for y in ids[::-1]
                             if nb.find_admissible_routes(ch, g, net.nodes(x), net.nodes(y),
                                                          nb.ViaPathConfig(max_stretch=1.5)))
    footprint = nb.ScenarioConfig(baseline=county(), hazard_footprint=polygon)
    ids_of = net.node_ids
    return [
        ("route", lambda: net.route(s, t), lambda: nb.route(nb.CHQuery(ch), S, T)),
        ("route_fragility", lambda: net.route_fragility(s, t), lambda: nb.route_fragility(ch, index, g, S, T)),
        ("batch_fragility", lambda: net.batch_fragility([(s, t), (a, b), (t, s)]),
         lambda: nb.batch_fragility(ch, index, g, [(S, T), (A, B), (T, S)])),
        ("batch_fragility array", lambda: net.batch_fragility(np.array([[s, t], [a, b]])),
         lambda: nb.batch_fragility(ch, index, g, [(S, T), (A, B)])),
        ("alternative_routes", lambda: net.alternative_routes(*with_alternatives, max_alternatives=2, max_stretch=1.5),
         lambda: nb.find_admissible_routes(ch, g, *map(net.nodes, with_alternatives),
                                           nb.ViaPathConfig(max_alternatives=2, max_stretch=1.5))),
        ("edge_fragility", lambda: net.edge_fragility(compute_stranded=False),
         lambda: nb.directed_edge_fragility(ch, index, g, nb.EdgeFragilityConfig(compute_stranded=False))),
        ("betweenness", lambda: net.betweenness(sample_sources=40, seed=3),
         lambda: nb.edge_betweenness(g, nb.BetweennessConfig(sample_sources=40, seed=3))),
        ("bridges", lambda: net.bridges(), lambda: nb.bridge_edge_info(g)),
        ("location_fragility", lambda: net.location_fragility(CASINO, 900.0, monte_carlo_runs=2, sample_count=20),
         lambda: nb.location_fragility(g, ch, location_config())),
        ("location_fragility greedy",
         lambda: net.location_fragility(nb.Coord(*CASINO), 900, strategy=nb.SelectionStrategy.GREEDY_BETWEENNESS,
                                        sample_count=20),
         lambda: nb.location_fragility(g, ch, location_config(strategy=nb.SelectionStrategy.GREEDY_BETWEENNESS,
                                                              monte_carlo_runs=20))),
        ("tiled_fragility",
         lambda: net.tiled_fragility((43.728, 7.410, 43.745, 7.432), 900.0, radius_meters=500.0, monte_carlo_runs=2,
                                     sample_count=20),
         lambda: nb.tiled_fragility_analysis(g, ch, tile)),
        ("progressive_fragility", lambda: net.progressive_fragility(RING, k_max=2, monte_carlo_runs=2,
                                                                    od_sample_count=12),
         lambda: nb.progressive_fragility(g, ch, index, progressive)),
        ("scenario_fragility blocked",
         lambda: net.scenario_fragility(SHAPE, blocked_edges=[(ids_of[u], ids_of[v]) for u, v in blocked],
                                        od_sample_count=12),
         lambda: nb.scenario_fragility(g, ch, index, scenario)),
        ("scenario_fragility footprint",
         lambda: net.scenario_fragility(RING, hazard_footprint=SHAPE, od_sample_count=12),
         lambda: nb.scenario_fragility(g, ch, index, footprint)),
        ("hazard_edge_probabilities", lambda: net.hazard_edge_probabilities([(SHAPE, 0.3), (RING[:3], 0.5)], 0.01),
         lambda: nb.hazard_edge_probabilities(g, [(polygon, 0.3), (_ring(RING[:3]), 0.5)], 0.01)),
        ("edges_in_polygon", lambda: net.edges_in_polygon(RING), lambda: nb.edges_in_polygon(g, polygon)),
    ]


def _ring(vertices):
    p = nb.Polygon()
    p.vertices = [nb.Coord(*v) for v in vertices]
    return p


ANALYSES = [
    "route", "route_fragility", "batch_fragility", "batch_fragility array", "alternative_routes", "edge_fragility",
    "betweenness", "bridges", "location_fragility", "location_fragility greedy", "tiled_fragility",
    "progressive_fragility", "scenario_fragility blocked", "scenario_fragility footprint",
    "hazard_edge_probabilities", "edges_in_polygon"]


@pytest.mark.parametrize("name", ANALYSES)
def test_each_analysis_equals_the_module_function_in_node_numbers(net, strongly, name):
    table = {n: (ours, theirs) for n, ours, theirs in analyses(net, strongly.tolist())}
    assert sorted(table) == sorted(ANALYSES)
    ours, theirs = table[name]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the places are in Monaco: no far-from-network warning
        result = ours()
    expected = theirs()
    same(frame_of(result, net), frame_of(expected, net))
    if isinstance(result, nubrix.EdgeList):
        assert result.network is net
    elif isinstance(result, list):
        assert all(r.network is net for r in result)
    elif not isinstance(result, np.ndarray):
        assert result.network is net


def test_string_ids_give_the_answers_of_osm_ids(net, named, strongly):
    pairs = list(zip(strongly[:25].tolist(), strongly[25:50].tolist()))
    as_names = [(f"n{s}", f"n{t}") for s, t in pairs]
    ours = named.batch_fragility(as_names)
    theirs = net.batch_fragility(pairs)
    same_paths = 0
    for (s, t), a, b in zip(pairs, ours, theirs):
        assert math.isclose(a.primary_distance, b.primary_distance, rel_tol=1e-12), (s, t)
        path = a.primary_path
        assert path[0] == f"n{s}" and path[-1] == f"n{t}"
        if path == [f"n{x}" for x in b.primary_path]:  # not another route of equal length
            same_paths += 1
            ratios_a = [e.fragility_ratio for e in a.edge_fragilities]
            ratios_b = [e.fragility_ratio for e in b.edge_fragilities]
            assert np.allclose(ratios_a, ratios_b, rtol=1e-12, atol=0), (s, t)
    assert same_paths >= 20
    route = named.route(*as_names[0])
    assert route.path[0] == as_names[0][0]
    frame = nubrix.to_frame(named.route_fragility(*as_names[0]), named)
    assert frame["u"].iloc[0] == as_names[0][0] and frame["u"].map(type).eq(str).all()
    bridges = named.bridges()
    assert np.array_equal(np.sort(bridges.is_bridge), np.sort(net.bridges().is_bridge))
    assert bridges.network is named


# ---------------------------------------------------------------------- ids that are no nodes


@pytest.mark.parametrize("call, error, text", [
    (lambda n, s: n.route(s, 99), KeyError, "99"),
    (lambda n, s: n.route("21911863", s), TypeError, r"Network.route: source: node ids of this network are integers, not str"),
    (lambda n, s: n.route_fragility(s, 1.0), TypeError, "float"),
    (lambda n, s: n.route_fragility(s, True), TypeError, "bool"),
    (lambda n, s: n.alternative_routes(2**70, s), KeyError, str(2**70)),
    (lambda n, s: n.batch_fragility([(s, s), (s, 7)]), KeyError, "7"),
    (lambda n, s: n.batch_fragility([(s,)]), TypeError, r"pairs\[0\] must be a \(source, target\) pair"),
    (lambda n, s: n.scenario_fragility(RING, blocked_edges=[(s, "x")]), TypeError, "not str"),
    (lambda n, s: n.location_fragility((95.0, 7.4), 500), ValueError, r"center \(lat=95.0, lon=7.4\) is no place"),
    (lambda n, s: n.location_fragility("casino", 500), TypeError, "must be a \\(lat, lon\\) pair"),
    (lambda n, s: n.location_fragility(CASINO, "500"), TypeError, "radius_meters must be a number"),
    (lambda n, s: n.progressive_fragility([(43.7, 7.4), (43.8, 200.0), (43.7, 7.5)]), ValueError,
     r"boundary\[1\] \(lat=43.8, lon=200.0\) is no place"),
    (lambda n, s: n.progressive_fragility(shapely.Polygon(SHAPE.exterior, [SHAPE.buffer(-0.001).exterior])),
     ValueError, "has 1 hole"),
    (lambda n, s: n.edges_in_polygon(shapely.MultiPolygon([SHAPE])), TypeError, "must be one polygon"),
    (lambda n, s: n.tiled_fragility((43.75, 7.40, 43.72, 7.44)), ValueError, "each minimum <= its maximum"),
    (lambda n, s: n.hazard_edge_probabilities([RING]), TypeError, r"zones\[0\] must be a \(polygon, probability\)"),
], ids=["unknown", "str-for-int", "float", "bool", "huge", "pair", "not-a-pair", "blocked-str", "latitude",
        "place-text", "radius-text", "vertex", "hole", "multipolygon", "bounds", "zone"])
def test_ids_and_places_that_are_none_are_named(net, strongly, call, error, text):
    with pytest.raises(error, match=text):
        call(net, int(strongly[0]))


def test_a_string_network_names_its_id_type(named):
    with pytest.raises(TypeError, match=r"node ids of this network are strings \(str\), not int \(21911863\)"):
        named.route(21911863, "n21911863")
    with pytest.raises(KeyError, match="'n1'"):
        named.route_fragility("n1", "n21911863")


def test_swapped_bounds_warn_of_the_swap(net):
    """GeoPandas' total_bounds are longitude first; read as latitude first they lie far away."""
    lon_first = (7.410, 43.728, 7.432, 43.745)
    with pytest.warns(nb.FarFromNetworkWarning, match="Swapping latitude and longitude"):
        net.tiled_fragility(lon_first, 900.0, radius_meters=300.0, monte_carlo_runs=1, sample_count=5)


def test_places_of_every_form_are_the_same_place(net):
    runs = dict(radius_meters=700.0, monte_carlo_runs=2, sample_count=15)
    forms = [CASINO, list(CASINO), np.array(CASINO), nb.Coord(*CASINO), shapely.Point(CASINO[1], CASINO[0])]
    frames = [nubrix.to_frame(net.location_fragility(f, **runs), net, part="curve") for f in forms]
    for frame in frames[1:]:
        pd.testing.assert_frame_equal(frame, frames[0])
    rings = [RING, SHAPE, _ring(RING), np.array(RING)]
    results = [net.edges_in_polygon(r) for r in rings]
    assert all(r == results[0] for r in results) and len(results[0]) > 100


def test_tiles_default_to_the_networks_box(net):
    coords = net.graph.node_coordinates()
    box = (*coords.min(axis=0), *coords.max(axis=0))
    ours = net.tiled_fragility(tile_size_meters=2500.0, radius_meters=300.0, monte_carlo_runs=1, sample_count=5)
    theirs = net.tiled_fragility(box, 2500.0, radius_meters=300.0, monte_carlo_runs=1, sample_count=5)
    pd.testing.assert_frame_equal(nubrix.to_frame(ours, net), nubrix.to_frame(theirs, net))
    assert len(ours.tiles) > 4


def test_results_of_places_map_without_repeating_the_place(net):
    """The place of a location analysis and the box of a single row of tiles are remembered
    with the result: the frames need no center= or config=, and one given still wins."""
    place = net.location_fragility(CASINO, 600.0, monte_carlo_runs=1, sample_count=10)
    summary = nubrix.to_geodataframe(place)
    assert summary[["center_lat", "center_lon"]].iloc[0].tolist() == list(CASINO)
    assert summary.geometry.iloc[0].equals(shapely.Point(CASINO[1], CASINO[0]))
    moved = nubrix.to_frame(place, center=(43.7, 7.4))
    assert moved[["center_lat", "center_lon"]].iloc[0].tolist() == [43.7, 7.4]
    # A row of tiles (one tall): its polygons need the tile size, which the config holds.
    row = net.tiled_fragility((43.735, 7.41, 43.7351, 7.43), 900.0, radius_meters=300.0, monte_carlo_runs=1,
                              sample_count=5)
    assert row.rows == 1 and len(nubrix.to_geodataframe(row)) == row.cols > 1
    # The module function's result has no place beside it: the frame asks for it.
    config = nb.LocationFragilityConfig(center=nb.Coord(*CASINO), radius_meters=600.0, monte_carlo_runs=1,
                                        sample_count=10)
    with pytest.raises(ValueError, match="center"):
        nubrix.to_geodataframe(nb.location_fragility(net.graph, net.hierarchy()[0], config), net)


def test_keyword_defaults_are_the_configs_defaults():
    configs = {
        "alternative_routes": [nb.ViaPathConfig()],
        "edge_fragility": [nb.EdgeFragilityConfig()],
        "betweenness": [nb.BetweennessConfig()],
        "location_fragility": [nb.LocationFragilityConfig()],
        "tiled_fragility": [nb.TileConfig(), nb.LocationFragilityConfig()],
        "progressive_fragility": [nb.ProgressiveFragilityConfig(), nb.CountyFragilityConfig()],
        "scenario_fragility": [nb.CountyFragilityConfig()],
    }
    # Keywords that choose the kernel, not a config field.
    own = {("alternative_routes", "local_optimality"), ("edge_fragility", "directed")}
    checked = 0
    for method, defaults in configs.items():
        for name, parameter in inspect.signature(getattr(Network, method)).parameters.items():
            if parameter.default is inspect.Parameter.empty or parameter.default is None or (method, name) in own:
                continue
            holders = [c for c in defaults if hasattr(c, name)]
            assert holders, (method, name)
            given = type(holders[0])()
            setattr(given, name, parameter.default)  # as the config stores it (single precision fields)
            assert getattr(given, name) == getattr(holders[0], name), (method, name)
            checked += 1
    assert checked >= 30


# ---------------------------------------------------------------------- the network object


def test_threads_share_one_hierarchy_and_agree(osmnx_monaco, strongly):
    fresh = Network.from_networkx(osmnx_monaco, weight="length")
    pairs = list(zip(strongly[:64].tolist(), strongly[64:128].tolist()))
    expected = [nx.shortest_path_length(osmnx_monaco, s, t, weight="length") for s, t in pairs]
    got, hierarchies, errors = [None] * len(pairs), set(), []
    start = threading.Barrier(8)

    def work(k):
        try:
            start.wait()
            for i in range(k, len(pairs), 8):
                got[i] = fresh.route(*pairs[i]).distance
                hierarchies.add(id(fresh.hierarchy()[0]))
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == [] and len(hierarchies) == 1
    assert all(math.isclose(a, b, rel_tol=1e-12) for a, b in zip(got, expected))


def test_a_pickled_network_runs_the_analyses(net, strongly):
    back = pickle.loads(pickle.dumps(net))
    s, t = strongly[:2].tolist()
    assert back.route(s, t).distance == net.route(s, t).distance
    assert back.route_fragility(s, t).network is back
    assert not back.node_ids.flags.writeable


def test_the_package_reads_one_way():
    """The conversions know nothing of Network, the network nothing of the frames."""
    import ast
    from pathlib import Path

    package = Path(nubrix.__file__).parent

    def imports(module):
        tree = ast.parse((package / f"{module}.py").read_text())
        return {node.module for node in ast.walk(tree) if isinstance(node, ast.ImportFrom) and node.level == 1}

    assert "network" not in imports("_convert") and "frames" not in imports("_convert")
    assert not {"frames", "explore", "dask"} & imports("network")
