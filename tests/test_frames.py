"""Results as pandas DataFrames and GeoPandas GeoDataFrames (nubrix.to_frame, to_geodataframe),
with real pandas, GeoPandas and shapely.

Frames are checked against the result objects' own fields and geometries against the node
coordinates; the small network has string ids, parallel edges with keys, a one-way edge whose
loss cuts a trip off (infinity), a part that no trip reaches and a way shape on one edge."""
import math
import subprocess
import sys

import numpy as np
import pytest

import _nubrix as nb
import nubrix

pd = pytest.importorskip("pandas", reason="pandas is not installed (requirements-pydata.txt)")
gpd = pytest.importorskip("geopandas", reason="geopandas is not installed (requirements-pydata.txt)")
shapely = pytest.importorskip("shapely", reason="shapely is not installed (requirements-pydata.txt)")

INVALID = 0xFFFFFFFF
IDS = ["a", "b", "c", "d", "e", "f"]
A, B, C, D, E, F = range(6)
COORDS = np.array([[43.730, 7.410], [43.731, 7.412], [43.733, 7.413], [43.735, 7.415], [43.740, 7.420],
                   [43.741, 7.421]])
# (u, v, weight, key, name, highway): a -> b twice (the lighter first in no particular order),
# a slow a -> c, c -> d one way (its loss cuts d off), and e <-> f apart from the rest.
EDGES = [(A, B, 3.0, 1, "Rue Grimaldi", "secondary"), (A, B, 1.0, 0, "Rue Grimaldi", "primary"),
         (A, C, 5.0, 0, "", "service"), (B, A, 1.0, 0, "Rue Grimaldi", "primary"),
         (B, C, 1.0, 0, "Bd Albert 1er", "primary"), (C, B, 1.0, 0, "Bd Albert 1er", "primary"),
         (C, D, 1.0, 0, "Quai Antoine", "tertiary"), (E, F, 1.0, 0, "", "residential"),
         (F, E, 1.0, 0, "", "residential")]
# The way shape of b -> c: a bend through one more point.
BEND = (43.7325, 7.4118)


def build(ids=IDS, shapes=True):
    u, v, w, keys, names, classes = (list(col) for col in zip(*EDGES))
    graph = nb.Graph.from_coo(6, np.array(u), np.array(v), np.array(w), COORDS)
    sources, targets, weights = graph.to_coo()
    # from_coo keeps each node's edges in input order, so CSR order is the input sorted by node.
    order = sorted(range(len(EDGES)), key=lambda i: u[i])
    assert [(u[i], v[i], w[i]) for i in order] == list(zip(sources.tolist(), targets.tolist(), weights.tolist()))
    geometry = None
    if shapes:
        geometry = [np.array([COORDS[u[i]], BEND, COORDS[v[i]]]) if (u[i], v[i]) == (B, C)
                    else np.array([COORDS[u[i]], COORDS[v[i]]]) for i in order]
    return nubrix.Network(graph, ids, edge_keys=[keys[i] for i in order],
                          edge_data={"name": np.array([names[i] for i in order], dtype=object),
                                     "highway": np.array([classes[i] for i in order], dtype=object)},
                          edge_geometry=geometry)


@pytest.fixture(scope="module")
def net():
    return build()


@pytest.fixture(scope="module")
def hierarchy(net):
    ch = nb.build_ch(net.graph)
    return ch, nb.ShortcutIndex(ch)


def ends(geometry):
    """((lat, lon) of the first point, (lat, lon) of the last) of a LineString."""
    coords = np.asarray(geometry.coords)
    return tuple(coords[0][::-1]), tuple(coords[-1][::-1])


def check_edge_rows(frame, network):
    """Every row's u, v, key and data are its CSR edge's, and its line runs between their nodes."""
    sources, targets, _ = network.graph.to_coo()
    edges = frame["edge"].to_numpy()
    assert frame["u"].tolist() == [network.node_ids[s] for s in sources[edges]]
    assert frame["v"].tolist() == [network.node_ids[t] for t in targets[edges]]
    assert frame["key"].tolist() == network.edge_keys[edges].tolist()
    assert frame["name"].tolist() == network.edge_data["name"][edges].tolist()
    if isinstance(frame, gpd.GeoDataFrame):
        assert frame.crs == "EPSG:4326"
        for edge, line in zip(edges, frame.geometry):
            assert ends(line) == (tuple(COORDS[sources[edge]]), tuple(COORDS[targets[edge]]))


def test_route_edges_carry_ids_the_lightest_parallel_edge_and_infinity(net, hierarchy):
    ch, index = hierarchy
    result = nb.route_fragility(ch, index, net.graph, A, D)
    frame = nubrix.to_geodataframe(result, net, weight_unit="s")
    entries = result.edge_fragilities
    assert frame["step"].tolist() == list(range(len(entries))) == [0, 1, 2]
    assert list(zip(frame["u"], frame["v"])) == [("a", "b"), ("b", "c"), ("c", "d")]
    assert frame["key"].tolist() == [0, 0, 0]  # a -> b by its key-0 edge (weight 1), not the key-1 one (3)
    assert frame["highway"].tolist() == ["primary", "primary", "tertiary"]
    assert frame["replacement_distance_s"].tolist() == [e.replacement_distance for e in entries]
    assert frame["fragility_ratio"].tolist() == [e.fragility_ratio for e in entries]
    assert math.isinf(frame["replacement_distance_s"].iloc[2]) and math.isinf(frame["fragility_ratio"].iloc[2])
    check_edge_rows(frame, net)
    # b -> c follows its way shape, the others the straight line between their nodes.
    assert [len(line.coords) for line in frame.geometry] == [2, 3, 2]
    assert tuple(np.asarray(frame.geometry.iloc[1].coords)[1][::-1]) == BEND


def test_without_a_unit_distance_columns_have_no_suffix_and_without_a_network_nodes_are_numbers(net, hierarchy):
    ch, index = hierarchy
    result = nb.route_fragility(ch, index, net.graph, A, D)
    frame = nubrix.to_frame(result)
    assert "replacement_distance" in frame.columns and "edge" not in frame.columns
    assert list(zip(frame["u"], frame["v"])) == [(A, B), (B, C), (C, D)]
    with pytest.raises(ValueError, match="network"):
        nubrix.to_geodataframe(result, None)


def test_a_route_that_does_not_exist_gives_an_empty_frame_with_its_columns(net, hierarchy):
    ch, index = hierarchy
    result = nb.route_fragility(ch, index, net.graph, A, E)
    frame = nubrix.to_geodataframe(result, net, weight_unit="s")
    assert len(frame) == 0 and {"edge", "u", "v", "replacement_distance_s", "geometry"} <= set(frame.columns)


@pytest.mark.parametrize("with_pairs", [True, False], ids=["pairs-given", "ends-of-routes"])
def test_batch_rows_are_pairs_with_their_routes(net, hierarchy, with_pairs):
    ch, index = hierarchy
    pairs = [(A, D), (A, E), (B, B), (D, A)]
    results = nb.batch_fragility(ch, index, net.graph, pairs)
    frame = nubrix.to_geodataframe(results, net, weight_unit="s", pairs=pairs if with_pairs else None)
    assert frame["primary_distance_s"].tolist() == [r.primary_distance for r in results]
    assert math.isinf(frame["primary_distance_s"].iloc[1])  # a cannot reach e
    if with_pairs:
        assert list(zip(frame["origin"], frame["destination"])) == [("a", "d"), ("a", "e"), ("b", "b"), ("d", "a")]
    else:  # a pair without a route has no ends to name
        assert frame["origin"].tolist() == ["a", None, "b", None]
    worst = results[0].bottleneck()
    assert (frame["bottleneck_u"].iloc[0], frame["bottleneck_v"].iloc[0]) == (IDS[worst.source], IDS[worst.target])
    assert frame["bottleneck_u"].iloc[1] is None
    route = frame.geometry.iloc[0]
    assert ends(route) == (tuple(COORDS[A]), tuple(COORDS[D]))
    assert len(route.coords) == 5  # a, b, the bend, c, d: each joint once
    assert frame.geometry.iloc[1] is None and frame.geometry.iloc[2] is None  # no route; a single node


def via_square():
    """One-way square 0 -> 1 -> 3 and 0 -> 2 -> 3, with leaves that make node 2 a via node."""
    edges = [(0, 1), (1, 3), (0, 2), (2, 3)] + [(2, 4 + i) for i in range(10)] + [(4 + i, 2) for i in range(10)]
    u, v = (np.array(column) for column in zip(*edges))
    coords = np.column_stack([43.70 + 0.001 * np.arange(14), 7.40 + 0.002 * (np.arange(14) % 3)])
    return nb.Graph.from_coo(14, u, v, np.ones(len(edges)), coords), coords


def test_alternatives_are_rows_with_their_paths():
    graph, coords = via_square()
    network = nubrix.Network(graph, [f"n{i}" for i in range(14)])
    routes = nb.find_alternative_routes(nb.build_ch(graph), 0, 3)
    assert len(routes) == 1
    frame = nubrix.to_geodataframe(routes, network, weight_unit="s")
    assert frame["route"].tolist() == [0] and frame["distance_s"].tolist() == [routes[0].distance]
    assert (frame["stretch"].tolist(), frame["sharing"].tolist()) == ([routes[0].stretch], [routes[0].sharing])
    assert list(zip(frame["origin"], frame["destination"], frame["nodes"])) == [("n0", "n3", 3)]
    line = np.asarray(frame.geometry.iloc[0].coords)
    assert [tuple(p[::-1]) for p in line] == [tuple(coords[n]) for n in routes[0].path]


def per_edge_cases(network, hierarchy):
    """(result, part, {column: the result's own per-edge values})."""
    ch, index = hierarchy
    graph = network.graph
    fragility = nb.edge_fragility(ch, index, graph)
    betweenness = nb.edge_betweenness(graph, nb.BetweennessConfig())
    bridges = nb.bridge_edge_info(graph)
    closure = nb.classify_closure_risk(graph, nb.elevation_from_array([10.0, 20.0, 3000.0, 50.0, 5.0, 5.0]))
    rounds = nb.edge_failure_round(graph, [(C, D), (A, B)])
    disruption = nb.network_disruption(graph, rounds)
    stochastic = nb.stochastic_fragility(graph, ch, index, [0.5] * graph.edge_count)
    return [
        (fragility, None, {"replacement_distance": fragility.replacement_distance,
                           "fragility_ratio": fragility.fragility_ratio, "is_bridge": fragility.is_bridge.astype(bool),
                           "stranded_count": fragility.stranded_count}),
        (betweenness, None, {"betweenness": betweenness.edge_scores}),
        (bridges, None, {"is_bridge": bridges.is_bridge.astype(bool), "cut_size": bridges.cut_size}),
        (closure, None, {"closure_risk": [tier.name for tier in closure.edge_tiers]}),
        (disruption, None, {"stranded_round": disruption.stranded_round}),
        (stochastic, "edges", {"failure_frequency": stochastic.edge_failure_frequency}),
    ]


@pytest.mark.parametrize("case", range(6), ids=["edge-fragility", "betweenness", "bridge-info", "closure-risk",
                                                 "disruption", "stochastic-edges"])
def test_per_edge_results_have_one_row_per_csr_edge(net, hierarchy, case):
    result, part, values = per_edge_cases(net, hierarchy)[case]
    frame = nubrix.to_geodataframe(result, net, part=part)
    assert frame["edge"].tolist() == list(range(net.graph.edge_count))
    check_edge_rows(frame, net)
    for name, expected in values.items():
        got = frame[name].astype(object).tolist()
        # NaN stays NaN (never stranded), infinity stays infinity (a bridge's ratio).
        assert [str(x) for x in got] == [str(x) for x in np.asarray(expected).tolist()], name


def test_pairs_read_as_edges_take_the_kth_parallel_edge_and_keep_unknown_pairs(net):
    pairs = [(A, B), (B, A), (A, B), (C, A), (INVALID, INVALID)]
    frame = nubrix.to_geodataframe(pairs, net)
    sources, targets, weights = net.graph.to_coo()
    first, second = [e for e in range(len(sources)) if (sources[e], targets[e]) == (A, B)]
    assert frame["edge"].tolist()[:3] == [first, next(e for e in range(len(sources)) if (sources[e], targets[e])
                                                      == (B, A)), second]
    assert frame["edge"].isna().tolist() == [False, False, False, True, True]
    assert frame["key"].tolist()[:3] == [1, 0, 0] and frame["key"].isna().tolist()[3:] == [True, True]
    assert frame["u"].tolist() == ["a", "b", "a", "c", None]
    # c -> a names no edge but both nodes: a straight line; the pair of no nodes has no place.
    assert ends(frame.geometry.iloc[3]) == (tuple(COORDS[C]), tuple(COORDS[A]))
    assert frame.geometry.iloc[4] is None


def test_hazard_removals_are_the_edges_inside_the_polygon(net):
    ring = nb.Polygon()
    ring.vertices = [nb.Coord(43.7295, 7.409), nb.Coord(43.7295, 7.4125), nb.Coord(43.7315, 7.4125),
                     nb.Coord(43.7315, 7.409)]
    inside = nb.edges_in_polygon(net.graph, ring)
    frame = nubrix.to_geodataframe(inside, net)
    assert sorted(frame["edge"].tolist()) == [e for e, (s, t) in enumerate(zip(*net.graph.to_coo()[:2]))
                                              if {s, t} <= {A, B}]
    polygon = shapely.Polygon([(c.lon, c.lat) for c in ring.vertices])
    assert all(polygon.covers(line) for line in frame.geometry)


def test_integer_ids_become_nullable_where_a_node_is_missing():
    network = build(ids=[100, 200, 300, 400, 500, 600], shapes=False)
    frame = nubrix.to_frame([(0, 1), (INVALID, 2)], network)
    assert str(frame["u"].dtype) == "Int64" and frame["u"].isna().tolist() == [False, True]
    assert frame["u"].iloc[0] == 100 and frame["v"].tolist() == [200, 300]


def test_tiles_are_polygons_around_their_centres_in_rows_and_columns(net):
    graph = net.graph
    ch = nb.build_ch(graph)
    config = nb.TileConfig()
    config.min_lat, config.max_lat, config.min_lon, config.max_lon = 43.7295, 43.7415, 7.4095, 7.4215
    config.tile_size_meters = 400.0
    config.location_config.radius_meters = 500.0
    result = nb.tiled_fragility_analysis(graph, ch, config)
    frame = nubrix.to_geodataframe(result, net, config=config)
    assert result.rows >= 2 and result.cols >= 2 and len(frame) == result.rows * result.cols
    assert list(zip(frame["row"], frame["col"])) == [(i, j) for i in range(result.rows) for j in range(result.cols)]
    assert frame["isolation_risk"].tolist() == [t.fragility.isolation_risk for t in result.tiles]
    centres = shapely.points([(t.center.lon, t.center.lat) for t in result.tiles])
    assert shapely.contains(frame.geometry.values, centres).all()
    # Tiles of a row share their sides; the first starts at the box's south-west corner.
    assert frame.geometry.iloc[0].bounds[:2] == (config.min_lon, config.min_lat)
    assert frame.geometry.iloc[0].bounds[2] == frame.geometry.iloc[1].bounds[0]
    tiles = frame.geometry.values  # no overlaps: the union covers what the tiles cover one by one
    assert shapely.union_all(tiles).area == pytest.approx(shapely.area(tiles).sum())
    # Without the config the tile size comes from the centres: the same tiles to rounding.
    derived = nubrix.to_geodataframe(result, net)
    assert shapely.equals_exact(derived.geometry.values, frame.geometry.values, tolerance=1e-12).all()


def test_a_single_row_of_tiles_needs_its_config(net):
    config = nb.TileConfig()
    config.min_lat, config.max_lat, config.min_lon, config.max_lon = 43.73, 43.73, 7.41, 7.42
    config.tile_size_meters = 300.0
    config.location_config.radius_meters = 1.0
    result = nb.tiled_fragility_analysis(net.graph, nb.build_ch(net.graph), config)
    assert result.rows == 1
    with pytest.raises(ValueError, match="config="):
        nubrix.to_geodataframe(result, net)
    assert len(nubrix.to_geodataframe(result, net, config=config)) == result.cols


@pytest.fixture(scope="module")
def grid():
    """A 6 x 6 lattice, both ways, with coordinates: enough to remove edges from."""
    n = 6
    u, v = [], []
    for r in range(n):
        for c in range(n):
            here = r * n + c
            for there in ([here + 1] if c + 1 < n else []) + ([here + n] if r + 1 < n else []):
                u += [here, there]
                v += [there, here]
    coords = np.array([[43.70 + 0.001 * (i // n), 7.40 + 0.001 * (i % n)] for i in range(n * n)])
    graph = nb.Graph.from_coo(n * n, np.array(u), np.array(v), np.ones(len(u)), coords)
    ch = nb.build_ch(graph)
    box = nb.Polygon()
    box.vertices = [nb.Coord(43.6995, 7.3995), nb.Coord(43.6995, 7.4055), nb.Coord(43.7055, 7.4055),
                    nb.Coord(43.7055, 7.3995)]
    return nubrix.Network(graph, [f"n{i}" for i in range(n * n)]), ch, nb.ShortcutIndex(ch), box


def test_location_summary_curve_runs_and_removals(grid):
    network, ch, _, _ = grid
    config = nb.LocationFragilityConfig()
    config.center = nb.Coord(43.7025, 7.4025)
    config.radius_meters = 2000.0
    config.monte_carlo_runs = 5
    result = nb.location_fragility(network.graph, ch, config)
    with pytest.raises(ValueError, match="center="):
        nubrix.to_geodataframe(result, network)
    place = nubrix.to_geodataframe(result, network, center=config.center)
    assert place["isolation_risk"].tolist() == [result.isolation_risk]
    assert (place.geometry.iloc[0].x, place.geometry.iloc[0].y) == (7.4025, 43.7025)
    curve = nubrix.to_frame(result, part="curve")
    assert curve["k"].tolist() == [lv.k for lv in result.curve]
    assert curve["mean_isolation_risk"].tolist() == [lv.mean_isolation_risk for lv in result.curve]
    runs = nubrix.to_frame(result, part="runs")
    assert runs["isolation_risk"].tolist() == [x for lv in result.curve for x in lv.run_values]
    assert len(runs) == 5 * len(result.curve)
    with pytest.raises(TypeError, match="no geometry"):
        nubrix.to_geodataframe(result, network, part="curve")

    config.strategy = nb.SelectionStrategy.GREEDY_BETWEENNESS
    greedy = nb.location_fragility(network.graph, ch, config)
    removals = nubrix.to_geodataframe(greedy, network, part="removals")
    assert list(zip(removals["u"], removals["v"])) == [(f"n{s}", f"n{t}") for s, t in greedy.removal_sequence]
    assert removals["edge"].notna().all() and len(removals) > 0


@pytest.mark.parametrize("strategy", [nb.SelectionStrategy.MONTE_CARLO, nb.SelectionStrategy.GREEDY_BETWEENNESS])
def test_progressive_curve_names_removed_edges_and_no_edge_as_missing(grid, strategy):
    network, ch, index, box = grid
    config = nb.ProgressiveFragilityConfig()
    config.base_config.boundary = box
    config.base_config.od_sample_count = 20
    config.k_max = 4
    config.monte_carlo_runs = 3
    config.selection_strategy = strategy
    result = nb.progressive_fragility(network.graph, ch, index, config)
    curve = nubrix.to_frame(result, network)
    assert curve["k"].tolist() == [lv.k for lv in result.curve] == list(range(5))
    assert curve["mean_composite"].tolist() == [lv.mean_composite for lv in result.curve]
    expected = [None if lv.removed_edge[0] == INVALID else f"n{lv.removed_edge[0]}" for lv in result.curve]
    assert curve["removed_u"].tolist() == expected
    runs = nubrix.to_frame(result, network, part="runs")
    assert runs["composite"].tolist() == [x for lv in result.curve for x in lv.run_values]
    removals = nubrix.to_geodataframe(result, network, part="removals")
    assert len(removals) == len(result.removal_sequence)


def test_counties_and_regions_are_polygons_with_their_ids(grid):
    network, ch, index, box = grid
    west, east = nb.RegionSpec(), nb.RegionSpec()
    west.region_id, west.label, east.region_id, east.label = "W", "West", "E", "East"
    lat0, lat1, lon0, mid, lon1 = 43.6995, 43.7055, 7.3995, 7.4025, 7.4055
    for spec, (a, b) in ((west, (lon0, mid)), (east, (mid, lon1))):
        ring = nb.Polygon()
        ring.vertices = [nb.Coord(lat0, a), nb.Coord(lat0, b), nb.Coord(lat1, b), nb.Coord(lat1, a)]
        spec.boundary = ring
    results = []
    for spec in (west, east):
        config = nb.CountyFragilityConfig()
        config.boundary = spec.boundary
        results.append(nb.county_fragility_index(network.graph, ch, index, config))
    frame = nubrix.to_geodataframe(results, network, regions=[west, east])
    assert frame["region_id"].tolist() == ["W", "E"]
    assert frame["composite_index"].tolist() == [r.composite_index for r in results]
    assert frame.geometry.iloc[0].bounds == (lon0, lat0, mid, lat1)
    with pytest.raises(ValueError, match="regions="):
        nubrix.to_geodataframe(results, network)

    assignment = nb.assign_nodes_to_regions(network.graph, [west, east])
    regions = nubrix.to_geodataframe(assignment, network)
    assert regions["node_count"].tolist() == list(assignment.region_node_counts)
    coords = network.graph.node_coordinates()
    inside = shapely.contains_xy(regions.geometry.iloc[0], coords[:, 1], coords[:, 0])
    assert inside.sum() == assignment.region_node_counts[0]


def test_curves_and_runs_are_plain_frames(grid):
    network, ch, index, _ = grid
    config = nb.CascadeFragilityConfig()
    config.trigger_edges = [(0, 1)]
    points = nb.cascade_vs_alpha(network.graph, config, [0.1, 0.5, 2.0])
    curve = nubrix.to_frame(points)
    assert curve["alpha"].tolist() == [0.1, 0.5, 2.0]
    assert curve["cascade_fraction"].tolist() == [p.cascade_fraction for p in points]
    cascade = nb.cascade_fragility(network.graph, config)
    failed = nubrix.to_geodataframe(cascade, network)
    assert len(failed) == cascade.cascade_size and failed["edge"].notna().all()
    stochastic = nb.stochastic_fragility(network.graph, ch, index, [0.2] * network.graph.edge_count)
    runs = nubrix.to_frame(stochastic)
    assert runs["value"].tolist() == list(stochastic.run_values)
    disruption = nb.network_disruption(network.graph, nb.edge_failure_round(network.graph, [(0, 1), (1, 0)]))
    rounds = nubrix.to_frame(disruption, part="rounds")
    assert rounds["severed_fraction"].tolist() == list(disruption.severed_fraction)


@pytest.mark.parametrize("result, error, text", [
    (42, TypeError, "int"),
    ([nb.Coord(1, 2)], TypeError, "list of Coord"),
    ("not a result", TypeError, "str"),
], ids=["int", "list-of-coords", "str"])
def test_a_result_without_a_table_is_a_type_error_naming_it(net, result, error, text):
    with pytest.raises(error, match=text):
        nubrix.to_frame(result, net)


def test_an_unknown_part_and_a_network_of_another_size_are_value_errors(net, grid):
    betweenness = nb.edge_betweenness(net.graph, nb.BetweennessConfig())
    with pytest.raises(ValueError, match="'edges', 'nodes'"):
        nubrix.to_frame(betweenness, net, part="tiles")
    with pytest.raises(ValueError, match="edges"):
        nubrix.to_frame(betweenness, grid[0])
    nodes = nubrix.to_geodataframe(betweenness, net, part="nodes")
    assert nodes["id"].tolist() == IDS and nodes["betweenness"].tolist() == list(betweenness.node_scores)
    assert [(p.y, p.x) for p in nodes.geometry] == [tuple(c) for c in COORDS]


def test_edge_and_node_frames_join_arrays_of_the_network(net):
    rounds = nb.edge_failure_round(net.graph, [(C, D)])
    frame = nubrix.edge_geodataframe(net, failure_round=rounds)
    assert [str(x) for x in frame["failure_round"]] == [str(x) for x in rounds]
    check_edge_rows(frame, net)
    with pytest.raises(ValueError, match="9 edges"):
        nubrix.edge_frame(net, failure_round=rounds[:3])
    nodes = nubrix.node_frame(net, height=np.arange(6.0))
    assert nodes["id"].tolist() == IDS and nodes["height"].tolist() == list(range(6))


def test_importing_nubrix_imports_no_optional_library():
    code = ("import sys, nubrix\n"
            "print(sorted(m for m in ('pandas', 'geopandas', 'shapely', 'dask', 'distributed') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


def test_a_graph_without_coordinates_has_frames_but_no_geodataframes():
    graph = nb.make_grid_graph(3, 3)
    network = nubrix.Network(graph)
    betweenness = nb.edge_betweenness(graph, nb.BetweennessConfig())
    assert nubrix.to_frame(betweenness, network)["betweenness"].tolist() == list(betweenness.edge_scores)
    with pytest.raises(ValueError, match="no node coordinates"):
        nubrix.to_geodataframe(betweenness, network)


def region_pair():
    west, east = nb.RegionSpec(), nb.RegionSpec()
    for spec, (a, b), name in ((west, (7.3995, 7.4025), "W"), (east, (7.4025, 7.4055), "E")):
        ring = nb.Polygon()
        ring.vertices = [nb.Coord(43.6995, a), nb.Coord(43.6995, b), nb.Coord(43.7055, b), nb.Coord(43.7055, a)]
        spec.boundary, spec.region_id = ring, name
    return west, east


def around_county(kind, box, field="base_config", **values):
    """A config of `kind` whose county config (in `field`) rates `box`, with the other fields given."""
    county = nb.CountyFragilityConfig()
    county.boundary, county.od_sample_count = box, 20
    config = kind()
    for name, value in {field: county, **values}.items():
        setattr(config, name, value)
    return config


def ensemble(graph, ch, index, box):
    result = nb.ensemble_fragility(graph, ch, index, around_county(nb.EnsembleConfig, box, num_runs=3))
    return result, "composite_index", [r.composite_index for r in result.ensemble]


def scenario(graph, ch, index, box):
    config = around_county(nb.ScenarioConfig, box, "baseline", blocked_edges=[(0, 1), (1, 0)])
    result = nb.scenario_fragility(graph, ch, index, config)
    return result, "composite_index", [result.baseline.composite_index, result.scenario.composite_index]


def weights(graph, ch, index, box):
    result = nb.weight_sensitivity(graph, ch, index, around_county(nb.WeightSensitivityConfig, box, grid_points=3))
    return result, "bridge_weight", [w.bridge_weight for w in result.weight_grid]


def inter_region(graph, ch, index, box):
    assignment = nb.assign_nodes_to_regions(graph, list(region_pair()))
    border = nb.summarize_border_edges(graph, assignment)
    result = nb.inter_region_fragility(nb.build_reduced_geography_graph(graph, ch, assignment, border,
                                                                       nb.ReducedGraphConfig()))
    return result, "auc_inflation", [p.auc_inflation for p in result.pairs]


def filtered(graph, ch, index, box):
    result = nb.filtered_route_fragility(ch, index, graph, nb.precompute_landmarks(graph, 4), 0, 35)
    return result, "fragility_ratio", [e.fragility_ratio for e in result.edge_fragilities]


def filtered_batch(graph, ch, index, box):
    results = [nb.filtered_route_fragility(ch, index, graph, nb.precompute_landmarks(graph, 4), s, 35)
               for s in (0, 5)]
    return results, "bottleneck_fragility_ratio", [r.bottleneck().fragility_ratio for r in results]


def bridge_classes(graph, ch, index, box):
    labels = nb.EdgeCategoryLabels()
    # Only the southern row's edges pass the filter: a path, all of whose edges are bridges.
    sources, targets, _ = graph.to_coo()
    labels.categories = [0 if s // 6 == 0 and t // 6 == 0 else 2 for s, t in zip(sources.tolist(), targets.tolist())]
    result = nb.classify_bridges(graph, nb.make_category_filter(labels, 1))
    return result, "bridge_type", [t.name for t in result.types]


@pytest.mark.parametrize("make", [ensemble, scenario, weights, inter_region, filtered, filtered_batch,
                                  bridge_classes], ids=lambda f: f.__name__)
def test_other_results_tabulate_their_own_fields(grid, make):
    network, ch, index, box = grid
    result, column, expected = make(network.graph, ch, index, box)
    frame = nubrix.to_frame(result, network)
    assert len(frame) == len(expected) > 0 and frame[column].tolist() == expected


# --- Results know their graph: the fingerprint each result records -------------------------

@pytest.fixture(scope="module")
def monaco():
    """Monaco from the bundled extract: (network in seconds, hierarchy, index, the route from the
    casino to Fontvieille, whose Fontvieille end hangs on single roads)."""
    network = nubrix.Network.from_osm(nubrix.datasets.monaco())
    ch, index = network.hierarchy()
    ids, _ = network.nearest_nodes([43.7396, 43.7285], [7.4276, 7.4150], strongly_connected=True)
    source, target = network.nodes(ids)
    return network, ch, index, nb.route_fragility(ch, index, network.graph, int(source), int(target))


def reweighted(graph, factor):
    """The graph with its weights scaled: the same size and CSR arrays, other weights."""
    sources, targets, weights = graph.to_coo()
    return nb.Graph.from_coo(graph.node_count, sources, targets, weights * factor, graph.node_coordinates())


def monaco_results(network, ch, index, route):
    """(name, result) of analyses on Monaco, each of another shape of table."""
    graph = network.graph
    config = nb.LocationFragilityConfig()
    config.center, config.radius_meters, config.monte_carlo_runs = nb.Coord(43.7396, 7.4276), 400.0, 3
    config.strategy = nb.SelectionStrategy.GREEDY_BETWEENNESS
    pairs = [(route.primary_path[0], route.primary_path[-1]), (route.primary_path[-1], route.primary_path[0])]
    return [("route", route), ("batch", nb.batch_fragility(ch, index, graph, pairs)),
            ("location", nb.location_fragility(graph, ch, config)),
            ("betweenness", nb.edge_betweenness(graph, nb.BetweennessConfig(sample_sources=50)))]


MONACO_RESULTS = ["route", "batch", "location", "betweenness"]


def other_networks(network):
    """(name, network that is not the one the results were computed on, what the message names)."""
    graph = network.graph
    slower = reweighted(graph, 2.0)
    return {
        "same-size-other-weights": (nubrix.Network(slower, weight_name="travel_time", weight_unit="s"), f"{slower.fingerprint:#018x}"),
        "other-graph": (nubrix.Network(nb.make_grid_graph(5, 5)), f"{nb.make_grid_graph(5, 5).fingerprint:#018x}"),
    }


@pytest.mark.parametrize("which", MONACO_RESULTS)
@pytest.mark.parametrize("case", ["same-size-other-weights", "other-graph"])
@pytest.mark.parametrize("convert", ["to_frame", "to_geodataframe"])
def test_a_network_of_another_graph_is_refused_naming_both(monaco, which, case, convert):
    network, ch, index, route = monaco
    result = dict(monaco_results(network, ch, index, route))[which]
    other, named = other_networks(network)[case]
    recorded = f"{network.graph.fingerprint:#018x}"
    part = "removals" if which == "location" else None
    with pytest.raises(ValueError, match=f"nubrix.{convert}: the result was computed on the graph of fingerprint "
                                         f"{recorded}.*not on the graph of the network given.*{named}"):
        getattr(nubrix, convert)(result, other, part=part)
    assert len(getattr(nubrix, convert)(result, network, part=part)) > 0  # its own network serves


def test_results_carry_the_fingerprint_through_pickles_and_old_states_fall_back_to_counts(monaco):
    network, ch, index, route = monaco
    import pickle

    assert route.graph_fingerprint == network.graph.fingerprint != 0
    assert pickle.loads(pickle.dumps(route)).graph_fingerprint == route.graph_fingerprint
    name, revision, values = route.__getstate__()
    assert values[-1] == route.graph_fingerprint  # the last value of the state
    old = nb.FragilityResult.__new__(nb.FragilityResult)
    old.__setstate__((name, revision, values[:-1]))  # pickled before results recorded it
    assert old.graph_fingerprint == 0 and old.primary_path == route.primary_path
    same_size = nubrix.Network(reweighted(network.graph, 2.0), weight_name="travel_time", weight_unit="s")
    assert nubrix.to_frame(old, same_size)["fragility_ratio"].tolist() == nubrix.to_frame(route, network)[
        "fragility_ratio"].tolist()  # unchecked, as before
    betweenness = nb.edge_betweenness(network.graph, nb.BetweennessConfig(sample_sources=5))
    name, revision, values = betweenness.__getstate__()
    old = nb.BetweennessResult.__new__(nb.BetweennessResult)
    old.__setstate__((name, revision, values[:-1]))
    with pytest.raises(ValueError, match="has 80 edges, but {'betweenness': 29653}"):  # by the counts, as before
        nubrix.to_frame(old, nubrix.Network(nb.make_grid_graph(5, 5)))


def test_a_forged_fingerprint_is_refused_by_the_state_check(monaco):
    _, _, _, route = monaco
    name, revision, values = route.__getstate__()
    broken = nb.FragilityResult.__new__(nb.FragilityResult)
    for bad in (-1, 2**64, 1.0, "1"):
        with pytest.raises(ValueError, match="FragilityResult pickle state: field 'graph_fingerprint'"):
            broken.__setstate__((name, revision, values[:-1] + (bad,)))


def every_result(net, hierarchy, grid):
    """(name, result, the graph it was computed on) of every native function whose results
    nubrix.to_frame tabulates."""
    ch, index = hierarchy
    graph = net.graph
    network, gch, gindex, box = grid
    g = network.graph
    county = nb.CountyFragilityConfig()
    county.boundary, county.od_sample_count = box, 10
    location = nb.LocationFragilityConfig()
    location.center, location.radius_meters, location.monte_carlo_runs = nb.Coord(43.7025, 7.4025), 2000.0, 2
    tiles = nb.TileConfig()
    tiles.min_lat, tiles.max_lat, tiles.min_lon, tiles.max_lon = 43.7000, 43.7050, 7.4000, 7.4050
    tiles.tile_size_meters, tiles.location_config = 300.0, location
    progressive = nb.ProgressiveFragilityConfig()
    progressive.base_config, progressive.k_max, progressive.monte_carlo_runs = county, 2, 2
    cascade = nb.CascadeFragilityConfig()
    cascade.trigger_edges = [(0, 1)]
    labels = nb.EdgeCategoryLabels()
    labels.categories = [0] * g.edge_count
    assignment = nb.assign_nodes_to_regions(g, list(region_pair()))
    square, _ = via_square()
    reduced = nb.build_reduced_geography_graph(g, gch, assignment, nb.summarize_border_edges(g, assignment),
                                               nb.ReducedGraphConfig())
    return [
        ("route_fragility", nb.route_fragility(ch, index, graph, A, D), graph),
        ("batch_fragility", nb.batch_fragility(ch, index, graph, [(A, D), (A, E)])[1], graph),
        ("hershberger_suri", nb.hershberger_suri(graph, A, D), graph),
        ("bernstein_approx", nb.bernstein_approx(graph, A, D), graph),
        ("filtered_route_fragility", nb.filtered_route_fragility(ch, index, graph, nb.precompute_landmarks(graph, 2),
                                                                 A, D), graph),
        ("find_alternative_routes", nb.find_alternative_routes(nb.build_ch(square), 0, 3)[0], square),
        ("edge_fragility", nb.edge_fragility(ch, index, graph), graph),
        ("edge_betweenness", nb.edge_betweenness(graph, nb.BetweennessConfig()), graph),
        ("classify_closure_risk", nb.classify_closure_risk(graph, nb.elevation_from_array([1.0] * 6)), graph),
        ("bridge_edge_info", nb.bridge_edge_info(graph), graph),
        ("classify_bridges", nb.classify_bridges(g, nb.make_category_filter(labels, 1)), g),
        ("network_disruption", nb.network_disruption(graph, nb.edge_failure_round(graph, [(C, D)])), graph),
        ("cascade_fragility", nb.cascade_fragility(g, cascade), g),
        ("cascade_vs_alpha", nb.cascade_vs_alpha(g, cascade, [0.5])[0], g),
        ("stochastic_fragility", nb.stochastic_fragility(g, gch, gindex, [0.2] * g.edge_count), g),
        ("location_fragility", nb.location_fragility(g, gch, location), g),
        ("tiled_fragility_analysis", nb.tiled_fragility_analysis(g, gch, tiles), g),
        ("progressive_fragility", nb.progressive_fragility(g, gch, gindex, progressive), g),
        ("county_fragility_index", nb.county_fragility_index(g, gch, gindex, county), g),
        ("ensemble_fragility", nb.ensemble_fragility(g, gch, gindex, around_county(nb.EnsembleConfig, box,
                                                                                    num_runs=2)), g),
        ("scenario_fragility", nb.scenario_fragility(g, gch, gindex, around_county(
            nb.ScenarioConfig, box, "baseline", blocked_edges=[(0, 1)])), g),
        ("weight_sensitivity", nb.weight_sensitivity(g, gch, gindex, around_county(
            nb.WeightSensitivityConfig, box, grid_points=2)), g),
        ("inter_region_fragility", nb.inter_region_fragility(reduced), g),
    ]


def test_every_result_records_the_graph_it_was_computed_on(net, hierarchy, grid):
    made = every_result(net, hierarchy, grid)
    wrong = [(name, r.graph_fingerprint, g.fingerprint) for name, r, g in made if r.graph_fingerprint != g.fingerprint]
    assert not wrong
    # Every native class with a table is covered (RegionAssignment records its coordinates'
    # fingerprint, as designed for assignments, and its table takes nothing from the network;
    # a RouteResult is tabulated as the Network's Route, which holds the network's fingerprint).
    tabulated = {key if isinstance(key, type) else key[1] for key in nubrix.frames.PARTS}
    native = {cls for cls in tabulated
              if cls.__module__ == "_nubrix" and cls not in (nb.RegionAssignment, nb.RouteResult)}
    covered = {type(r) for _, r, _ in made} | {nb.FragilityResult, nb.FilteredFragilityResult, nb.BridgeResult}
    assert native <= covered, native - covered
    assert all(hasattr(cls, "graph_fingerprint") for cls in native)
    # A result computed on a boundary's subgraph, named in the subgraph's numbers, records
    # the subgraph: its table is not joined to the whole graph.
    network, gch, gindex, _ = grid
    config = nb.CountyFragilityConfig()
    config.boundary = region_pair()[0].boundary  # the west half
    county = nb.county_fragility_index(network.graph, gch, gindex, config)
    half = nb.extract_subgraph(network.graph, config.boundary).graph
    assert county.graph_fingerprint == network.graph.fingerprint
    assert county.bridges.graph_fingerprint == county.betweenness.graph_fingerprint == half.fingerprint
    # Reprs read as before: the fingerprint is not in them.
    assert all("graph_fingerprint" not in repr(r) for _, r, _ in made)
    assert repr(nb.edge_betweenness(net.graph, nb.BetweennessConfig())).startswith("BetweennessResult(edge_scores=")


def test_a_derived_result_ends_its_state_with_the_fingerprint(net, hierarchy):
    ch, index = hierarchy
    result = nb.filtered_route_fragility(ch, index, net.graph, nb.precompute_landmarks(net.graph, 2), A, D)
    name, revision, values = result.__getstate__()
    assert len(values) == 6 and values[-1] == net.graph.fingerprint
    assert (values[3], values[4]) == (result.edges_screened, result.edges_computed)
    old = nb.FilteredFragilityResult.__new__(nb.FilteredFragilityResult)
    old.__setstate__((name, revision, values[:-1]))  # its own fields read as its own fields
    assert (old.edges_screened, old.edges_computed, old.graph_fingerprint) == (result.edges_screened,
                                                                               result.edges_computed, 0)


# --- Results know their network: no second argument, and the one given checked -------------

def test_a_result_made_by_a_network_needs_no_network_argument(net, hierarchy, tmp_path):
    from nubrix.results import wrap as attach

    ch, index = hierarchy
    result = attach(nb.route_fragility(ch, index, net.graph, A, D), net)
    frame = nubrix.to_geodataframe(result)
    assert list(zip(frame["u"], frame["v"])) == [("a", "b"), ("b", "c"), ("c", "d")]
    assert nubrix.to_frame(result).equals(nubrix.to_frame(result, net))
    batch = attach(nb.batch_fragility(ch, index, net.graph, [(A, D), (B, D)]), net)
    assert nubrix.to_frame(batch)["origin"].tolist() == ["a", "b"]
    # For the library's record, a network given wins (another naming of the same graph), once
    # checked; a result in ids keeps its ids: another naming is another network.
    renamed = nubrix.Network(net.graph, [i.upper() for i in IDS], weight_name="weight")
    assert nubrix.to_frame(result.native, renamed)["u"].tolist() == ["A", "B", "C"]
    with pytest.raises(nubrix.NetworkMismatchError, match="another graph or other ids"):
        nubrix.to_frame(result, renamed)


@pytest.mark.parametrize("given, unit, message", [
    ("length", None, r"computed on weights 'travel_time' \(s\), but the network given holds 'length' \(m\)"),
    ("travel_time", "m", r"weight_unit='m', but the result was computed on weights 'travel_time' \(s\)"),
    ("cost", None, None),  # a name without a unit says nothing against seconds
], ids=["length-network", "weight-unit-argument", "unknown-unit"])
def test_a_network_with_weights_of_another_unit_is_refused_naming_both(net, hierarchy, given, unit, message):
    from nubrix.results import wrap as attach

    ch, index = hierarchy
    seconds = nubrix.Network(net.graph, IDS, weight_name="travel_time", weight_unit="s")
    result = attach(nb.route_fragility(ch, index, net.graph, A, D), seconds)
    other = nubrix.Network(net.graph, IDS, weight_name=given, weight_unit={"length": "m", "travel_time": "s"}.get(given))
    if message is None:
        assert len(nubrix.to_frame(result, other, weight_unit=unit)) == 3
        return
    with pytest.raises(ValueError, match=message):
        nubrix.to_frame(result, other, weight_unit=unit)


def test_results_of_several_graphs_in_one_list_are_refused(net, hierarchy, grid):
    ch, index = hierarchy
    network, gch, gindex, _ = grid
    mixed = [nb.route_fragility(ch, index, net.graph, A, D), nb.route_fragility(gch, gindex, network.graph, 0, 7)]
    with pytest.raises(ValueError, match="computed on 2 different graphs"):
        nubrix.to_frame(mixed, net)


# --- Fragility frames carry a finite column to colour maps by ------------------------------

def test_route_frames_carry_extra_minutes_and_cut_offs_apart_on_monaco(monaco):
    network, _, _, route = monaco
    frame = nubrix.to_geodataframe(route, network)
    replacement = frame["replacement_distance_s"].to_numpy()
    cut = np.isinf(replacement)
    assert cut.any() and (~cut).sum() > 10  # the Fontvieille end hangs on single roads
    assert frame["cut_off"].tolist() == cut.tolist()
    extra = frame["extra_minutes"].to_numpy()
    assert np.isnan(extra[cut]).all() and np.isfinite(extra[~cut]).all()
    assert extra[~cut].tolist() == ((replacement[~cut] - route.primary_distance) / 60.0).tolist()
    # Coloured by it, the map has a colour per value; by the ratio, with its infinite rows, one.
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colours = {}
    for column in ("extra_minutes", "fragility_ratio"):
        with np.errstate(invalid="ignore"):  # matplotlib scales the infinite ratios: inf / inf
            ax = frame.plot(column=column, missing_kwds={"color": "black"})
        colours[column] = {tuple(c) for coll in ax.collections for c in np.round(coll.get_edgecolor(), 3)}
        plt.close(ax.figure)
    assert len(colours["extra_minutes"]) > 5 and len(colours["fragility_ratio"]) <= 2


@pytest.mark.parametrize("weight_name, column, factor", [
    ("travel_time", "extra_minutes", 1 / 60), ("length", "extra_distance_m", 1.0), ("weight", "extra_distance", 1.0),
], ids=["seconds", "metres", "no-unit"])
def test_the_extra_column_is_named_in_the_weight_unit(net, hierarchy, weight_name, column, factor):
    ch, index = hierarchy
    network = nubrix.Network(net.graph, IDS, weight_name=weight_name,
                             weight_unit={"length": "m", "travel_time": "s"}.get(weight_name))
    result = nb.route_fragility(ch, index, net.graph, A, D)
    frame = nubrix.to_frame(result, network)
    expected = [(e.replacement_distance - result.primary_distance) * factor for e in result.edge_fragilities]
    assert [str(x) for x in frame[column]] == [str(x) if math.isfinite(x) else "nan" for x in expected]
    assert frame["cut_off"].tolist() == [False, False, True]  # c -> d is one way


def test_edge_and_batch_frames_carry_the_colour_column_too(net, hierarchy):
    ch, index = hierarchy
    edges = nb.edge_fragility(ch, index, net.graph)
    frame = nubrix.to_frame(edges, nubrix.Network(net.graph, IDS, weight_name="travel_time", weight_unit="s"))
    ratio, replacement = np.asarray(edges.fragility_ratio), np.asarray(edges.replacement_distance)
    assert frame["cut_off"].tolist() == np.isinf(replacement).tolist()
    finite = np.isfinite(replacement)
    assert np.isnan(frame["extra_minutes"].to_numpy()[~finite]).all()
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = (replacement - replacement / ratio) / 60
    assert frame["extra_minutes"].to_numpy()[finite] == pytest.approx(expected[finite])
    off = nb.edge_fragility(ch, index, net.graph, nb.EdgeFragilityConfig(compute_ratio=False))
    unrated = nubrix.to_frame(off, net)
    assert not unrated["cut_off"].any() and unrated["extra_distance"].isna().all()  # nothing rated, nothing cut

    results = nb.batch_fragility(ch, index, net.graph, [(A, D), (A, E), (A, B)])
    pairs = nubrix.to_frame(results, nubrix.Network(net.graph, IDS, weight_name="travel_time", weight_unit="s"))
    assert pairs["cut_off_edges"].tolist() == [1, 0, 0]
    assert pairs["bottleneck_cut_off"].isna().tolist() == [False, True, False]  # a -> e has no route
    assert pairs["bottleneck_cut_off"].tolist()[0] is True and pairs["bottleneck_extra_minutes"].isna().tolist() == [
        True, True, False]


@pytest.mark.parametrize("call", ["to_frame", "to_geodataframe", "explore"])
def test_a_result_framed_with_another_network_is_refused(call):
    """A result made by one network's method, joined to another network given by hand: the
    network given must be refused, whatever results were made before in the session."""
    if call != "to_frame":
        pytest.importorskip("geopandas")
    coords = [[43.70 + 0.001 * (i // 4), 7.40 + 0.001 * (i % 4)] for i in range(16)]
    grid = nb.make_grid_graph(4, 4)
    s, t, w = grid.to_coo()
    mine = nubrix.Network(nb.Graph.from_coo(16, s, t, w, coords=coords), [f"n{i}" for i in range(16)])
    other = nubrix.Network(nb.Graph.from_coo(16, s, t, w * 2.0, coords=coords), [f"n{i}" for i in range(16)])
    route = mine.route_fragility("n0", "n15")
    assert len(route.edge_fragilities) == 6
    with pytest.raises(ValueError, match="pass the network the result was computed on"):
        if call == "explore":
            nubrix.explore(route, "extra", network=other)
        else:
            getattr(nubrix, call)(route, network=other)
    getattr(nubrix, "to_frame")(route, network=mine)  # its own network is fine
