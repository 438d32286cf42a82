"""Ordinary mistakes with node ids, weights and coordinates are refused, each with its own
error, instead of becoming a wrong graph or a wrong answer: float ids that NumPy would
truncate, ids that would wrap around 2^32, weights given as text or booleans, and places
that are not on the earth (a latitude of 200, latitude and longitude swapped where that
leaves the ranges). Correct input of every integer dtype still builds the same graph."""
import array
import math
import re

import numpy as np
import pytest

import _nubrix as nb
from format_versions import graph_v2, resealed

NODE_RANGE = re.escape("(must be >= 0 and < 2^32)")
LAT_RANGE = re.escape("(must be in [-90, 90])")
LON_RANGE = re.escape("(must be in [-180, 180])")

# A path 0 - 1 - 2 - 3 in both directions, near Monaco.
COORDS = np.array([[43.73, 7.41], [43.735, 7.415], [43.74, 7.42], [43.745, 7.425]])
SRC = [0, 1, 2, 1, 2, 3]
DST = [1, 2, 3, 0, 1, 2]


@pytest.fixture(scope="module")
def small():
    g = nb.Graph.from_coo(4, SRC, DST, [1.0] * 6, COORDS)
    ch = nb.build_ch(g)
    return g, ch, nb.ShortcutIndex(ch)


def coo(sources=SRC, targets=DST, weights=(1.0,) * 6, coords=None, n=4):
    return lambda g, ch, idx: nb.Graph.from_coo(n, sources, targets, weights, coords)


def ring(*points):
    p = nb.Polygon()
    p.vertices = [nb.Coord(lat, lon) for lat, lon in points]
    return p


AREA = [(43.7, 7.4), (43.7, 7.5), (43.8, 7.5), (43.8, 7.4)]
OFF_EARTH = [(43.7, 7.4), (43.7, 7.5), (143.8, 7.5), (43.8, 7.4)]  # vertices[2].lat = 143.8


def county_config(points):
    c = nb.CountyFragilityConfig()
    c.boundary = ring(*points)
    return c


def with_fields(cls, **fields):
    c = cls()
    for name, value in fields.items():
        setattr(c, name, value)
    return c


def location_config(lat, lon):
    return with_fields(nb.LocationFragilityConfig, center=nb.Coord(lat, lon), radius_meters=2000.0,
                       monte_carlo_runs=2)


def set_field(cls, name, value):
    return lambda g, ch, idx: setattr(cls(), name, value)


# (case, call(graph, ch, shortcut_index), error, message)
CASES = [
    # ---- node ids: the dtype of an array, the type of an item of a list
    *[(f"sources {dtype}", coo(sources=np.array([0.9, 1.9, 2.9, 1, 2, 3], dtype)), TypeError,
       f"^Graph.from_coo: sources must hold integer node ids, got {dtype}$")
      for dtype in ("float16", "float32", "float64", "complex128", "bool", "object", "<U1")],
    ("sources list with a float", coo(sources=[0, 1, 2.0, 1, 2, 3]), TypeError,
     "^Graph.from_coo: sources must hold integer node ids, got float$"),
    ("sources list with a bool", coo(sources=[0, 1, True, 1, 2, 3]), TypeError,
     "^Graph.from_coo: sources must hold integer node ids, got bool$"),
    ("sources list with a NumPy float", coo(sources=[0, np.float32(1), 2, 1, 2, 3]), TypeError,
     "^Graph.from_coo: sources must hold integer node ids, got numpy.float32$"),
    ("targets text", coo(targets=["1", "2", "3", "0", "1", "2"]), TypeError,
     "^Graph.from_coo: targets must hold integer node ids, got str$"),
    # ---- node ids: values that do not fit, first bad position named
    ("2^32 + 1 would wrap to 1", coo(sources=np.array([0, 2**32 + 1, 2, 1, 2, 3])), ValueError,
     rf"^Graph.from_coo: sources\[1\] = 4294967297 is not a node id {NODE_RANGE}$"),
    ("-(2^32 - 1) would wrap to 1", coo(sources=np.array([0, 1, -(2**32 - 1), 1, 2, 3])), ValueError,
     rf"^Graph.from_coo: sources\[2\] = -4294967295 is not a node id {NODE_RANGE}$"),
    *[(f"-1 in {dtype}", coo(targets=np.array([1, 2, 3, 0, -1, 2], dtype)), ValueError,
       rf"^Graph.from_coo: targets\[4\] = -1 is not a node id {NODE_RANGE}$")
      for dtype in ("int8", "int16", "int32", "int64")],
    ("2^32 in uint64", coo(targets=np.array([1, 2, 3, 0, 1, 2**32], np.uint64)), ValueError,
     rf"^Graph.from_coo: targets\[5\] = 4294967296 is not a node id {NODE_RANGE}$"),
    ("2^70 in a list", coo(targets=[1, 2, 3, 0, 1, 2**70]), ValueError,
     rf"^Graph.from_coo: targets\[5\] = 1180591620717411303424 is not a node id {NODE_RANGE}$"),
    ("-1 in a list", coo(targets=[1, -1, 3, 0, 1, 2]), ValueError,
     rf"^Graph.from_coo: targets\[1\] = -1 is not a node id {NODE_RANGE}$"),
    # the messages for ids >= the node count stay as they were
    ("source past the nodes", coo(sources=[0, 1, 2, 1, 2, 4]), RuntimeError, "^source id >= num_nodes$"),
    ("target past the nodes", coo(targets=[1, 2, 3, 0, 1, 4]), ValueError,
     "^ArrayGraph: target 4 of edge 5 must be < node count 4$"),
    # ---- the CSR constructor
    ("float offsets", lambda g, ch, idx: nb.Graph(np.array([0.0, 1.7, 1.0]), [1], [2.0]), TypeError,
     "^Graph: offsets must hold integers, got float64$"),
    ("negative offset", lambda g, ch, idx: nb.Graph(np.array([0, -1, 1]), [1], [2.0]), ValueError,
     rf"^Graph: offsets\[1\] = -1 is not an edge offset {NODE_RANGE}$"),
    ("bool targets", lambda g, ch, idx: nb.Graph([0, 1, 1], np.array([True]), [2.0]), TypeError,
     "^Graph: targets must hold integer node ids, got bool$"),
    # ---- from_edges keeps its cast failure, now also for what the cast converted silently
    ("from_edges bool id", lambda g, ch, idx: nb.Graph.from_edges(3, [(True, 1, 1.0)]), RuntimeError,
     "^Unable to cast Python instance of type <class 'bool'> to C\\+\\+ type 'unsigned int'$"),
    ("from_edges NumPy float id", lambda g, ch, idx: nb.Graph.from_edges(3, [(np.float32(1.5), 1, 1.0)]),
     RuntimeError, "Unable to cast Python instance of type <class 'numpy.float32'>"),
    ("from_edges bool weight", lambda g, ch, idx: nb.Graph.from_edges(3, [(0, 1, True)]), RuntimeError,
     "Unable to cast Python instance of type <class 'bool'> to C\\+\\+ type 'double'"),
    # ---- sources, pairs and blocked edges of the queries and analyses
    ("distance_matrix origins float", lambda g, ch, idx: nb.CHQuery(ch).distance_matrix(np.array([0.5]), [1]),
     TypeError, "^distance_matrix: origins must hold integer node ids, got float64$"),
    ("distance_matrix destinations -1", lambda g, ch, idx: nb.CHQuery(ch).distance_matrix([0], [1, -1]),
     ValueError, rf"^distance_matrix: destinations\[1\] = -1 is not a node id {NODE_RANGE}$"),
    ("blocked edges float array",
     lambda g, ch, idx: nb.BlockedCHQuery(ch, idx, g).distance_blocking(0, 3, np.array([[1.0, 2.0]])),
     TypeError, "^distance_blocking: blocked_edges must hold integer node ids, got float64$"),
    ("blocked edges -1", lambda g, ch, idx: nb.BlockedCHQuery(ch, idx, g).distance_blocking(0, 3, [(1, 2), (-1, 2)]),
     ValueError, rf"^distance_blocking: blocked_edges\[1\]\[0\] = -1 is not a node id {NODE_RANGE}$"),
    ("blocked edge no pair", lambda g, ch, idx: nb.BlockedCHQuery(ch, idx, g).distance_blocking(0, 3, [(1, 2, 3)]),
     TypeError, r"^distance_blocking: blocked_edges\[0\] must be a \(u, v\) pair of node ids, got tuple$"),
    ("batch pairs int64 past 2^32",
     lambda g, ch, idx: nb.batch_fragility(ch, idx, g, np.array([[0, 3], [2**32, 1]])),
     ValueError, rf"^batch_fragility: pairs\[1\]\[0\] = 4294967296 is not a node id {NODE_RANGE}$"),
    ("batch pairs bool", lambda g, ch, idx: nb.batch_fragility(ch, idx, g, [(0, True)]),
     TypeError, "^batch_fragility: pairs must hold integer node ids, got bool$"),
    ("removal sequence float32",
     lambda g, ch, idx: nb.edge_failure_round(g, np.array([[0, 1]], np.float32)),
     TypeError, "^edge_failure_round: removal_sequence must hold integer node ids, got float32$"),
    ("route path uint64", lambda g, ch, idx: nb.route_to_geojson(g, np.array([0, 2**40], np.uint64)),
     ValueError, rf"^route_to_geojson: path\[1\] = 1099511627776 is not a node id {NODE_RANGE}$"),
    # ---- node lists in configs, named by class and field
    ("ScenarioConfig.blocked_edges", set_field(nb.ScenarioConfig, "blocked_edges", [(0, 1), (2, -3)]),
     ValueError, rf"^ScenarioConfig: blocked_edges\[1\]\[1\] = -3 is not a node id {NODE_RANGE}$"),
    ("CascadeFragilityConfig.trigger_edges",
     set_field(nb.CascadeFragilityConfig, "trigger_edges", np.array([[0.0, 1.0]])),
     TypeError, "^CascadeFragilityConfig: trigger_edges must hold integer node ids, got float64$"),
    ("StochasticFragilityConfig.od_pairs", set_field(nb.StochasticFragilityConfig, "od_pairs", [(0, 2**32)]),
     ValueError, rf"^StochasticFragilityConfig: od_pairs\[0\]\[1\] = 4294967296 is not a node id {NODE_RANGE}$"),
    ("ReducedGraphConfig.precomputed_centrals",
     set_field(nb.ReducedGraphConfig, "precomputed_centrals", np.array([1.5])),
     TypeError, "^ReducedGraphConfig: precomputed_centrals must hold integer node ids, got float64$"),
    # ---- weights and other real values
    ("weights text", coo(weights=np.array(["1", "2", "3", "4", "5", "6"])), TypeError,
     "^Graph.from_coo: weights must hold numbers, got <U1$"),
    ("weights bool", coo(weights=np.ones(6, bool)), TypeError, "^Graph.from_coo: weights must hold numbers, got bool$"),
    ("weights object", coo(weights=np.ones(6, object)), TypeError,
     "^Graph.from_coo: weights must hold numbers, got object$"),
    ("weights complex", coo(weights=np.ones(6, complex)), TypeError,
     "^Graph.from_coo: weights must hold numbers, got complex128$"),
    ("weights list with a bool", coo(weights=[1.0, 1.0, False, 1.0, 1.0, 1.0]), TypeError,
     "^Graph.from_coo: weights must hold numbers, got bool$"),
    ("weights list with text", coo(weights=[1.0, "2", 1.0, 1.0, 1.0, 1.0]), TypeError,
     "^Graph.from_coo: weights must hold numbers, got str$"),
    ("CSR weights text", lambda g, ch, idx: nb.Graph([0, 1, 1], [1], np.array(["2"])), TypeError,
     "^Graph: weights must hold numbers, got <U1$"),
    ("endpoint weights bool",
     lambda g, ch, idx: nb.graph_from_endpoints([[0, 0]], [[0, 1]], np.array([True]), 6, True),
     TypeError, "^graph_from_endpoints: weights must hold numbers, got bool$"),
    ("failure rounds text", lambda g, ch, idx: nb.network_disruption(g, np.array(["1"] * 6)), TypeError,
     "^network_disruption: failure_round must hold numbers, got <U1$"),
    ("failure probabilities bool",
     lambda g, ch, idx: nb.failure_sequence_from_probabilities(np.ones(6, bool), 0, 1, 1, False),
     TypeError, "^failure_sequence_from_probabilities: edge_probabilities must hold numbers, got bool$"),
    ("edge probabilities text",
     lambda g, ch, idx: nb.stochastic_fragility(g, ch, idx, ["0.1"] * 6), TypeError,
     "^stochastic_fragility: edge_probabilities must hold numbers, got str$"),
    ("alphas bool", lambda g, ch, idx: nb.cascade_vs_alpha(g, nb.CascadeFragilityConfig(), [True]), TypeError,
     "^cascade_vs_alpha: alphas must hold numbers, got bool$"),
    ("capacity text",
     lambda g, ch, idx: nb.capacity_weighted_importance(nb.edge_betweenness(g), np.array(["1"] * 6)), TypeError,
     "^capacity_weighted_importance: capacity must hold numbers, got <U1$"),
    ("elevations bool", lambda g, ch, idx: nb.elevation_from_array(np.zeros(4, bool)), TypeError,
     "^elevation_from_array: elevations must hold numbers, got bool$"),
    ("confidence object", lambda g, ch, idx: nb.confidence_from_array(np.ones(6, object)), TypeError,
     "^confidence_from_array: values must hold numbers, got object$"),
    ("BetweennessConfig.edge_capacity", set_field(nb.BetweennessConfig, "edge_capacity", [1.0, True]), TypeError,
     "^BetweennessConfig: edge_capacity must hold numbers, got bool$"),
    ("SamplerConfig.weights", set_field(nb.SamplerConfig, "weights", np.array(["1"])), TypeError,
     "^SamplerConfig: weights must hold numbers, got <U1$"),
    ("exceedance_thresholds", set_field(nb.StochasticFragilityConfig, "exceedance_thresholds", ["2"]), TypeError,
     "^StochasticFragilityConfig: exceedance_thresholds must hold numbers, got str$"),
    # ---- coordinates given as arrays
    ("latitude 200", coo(coords=[[43.7, 7.4], [200, 7.4], [43.7, 7.4], [43.7, 7.4]]), ValueError,
     rf"^Graph.from_coo: coords\[1\].lat = 200 is not a latitude {LAT_RANGE}$"),
    ("longitude -180.5", coo(coords=[[43.7, 7.4], [43.7, 7.4], [43.7, -180.5], [43.7, 7.4]]), ValueError,
     rf"^Graph.from_coo: coords\[2\].lon = -180.5 is not a longitude {LON_RANGE}$"),
    ("latitude NaN", coo(coords=np.array([[43.7, 7.4], [43.7, 7.4], [43.7, 7.4], [math.nan, 7.4]])), ValueError,
     rf"^Graph.from_coo: coords\[3\].lat = nan is not a latitude {LAT_RANGE}$"),
    ("longitude inf", coo(coords=np.array([[43.7, math.inf]] * 4)), ValueError,
     rf"^Graph.from_coo: coords\[0\].lon = inf is not a longitude {LON_RANGE}$"),
    ("coords text", coo(coords=np.array([["43.7", "7.4"]] * 4)), TypeError,
     "^Graph.from_coo: coords must hold numbers, got <U4$"),
    ("coords bool", coo(coords=np.ones((4, 2), bool)), TypeError, "^Graph.from_coo: coords must hold numbers, got bool$"),
    ("endpoint latitude -91",
     lambda g, ch, idx: nb.graph_from_endpoints([[0, 0], [-91, 0]], [[0, 1], [0, 2]], [1.0, 1.0], 6, True),
     ValueError, rf"^graph_from_endpoints: src_coords\[1\].lat = -91 is not a latitude {LAT_RANGE}$"),
    # ---- coordinates of the centres and polygons a call receives
    ("location centre latitude 200", lambda g, ch, idx: nb.location_fragility(g, ch, location_config(200, 7.4)),
     ValueError, rf"^location_fragility: config.center.lat = 200 is not a latitude {LAT_RANGE}$"),
    ("location centre longitude NaN",
     lambda g, ch, idx: nb.location_fragility(g, ch, location_config(43.7, math.nan)),
     ValueError, rf"^location_fragility: config.center.lon = nan is not a longitude {LON_RANGE}$"),
    ("tile box", lambda g, ch, idx: nb.tiled_fragility_analysis(
        g, ch, with_fields(nb.TileConfig, min_lat=43.7, max_lat=95.0, min_lon=7.4, max_lon=7.5)),
     ValueError, rf"^tiled_fragility_analysis: max_lat = 95 is not a latitude {LAT_RANGE}$"),
    ("geojson centre", lambda g, ch, idx: nb.location_fragility_to_geojson(
        nb.location_fragility(g, ch, location_config(43.74, 7.42)), nb.Coord(43.7, 190)),
     ValueError, rf"^location_fragility_to_geojson: center.lon = 190 is not a longitude {LON_RANGE}$"),
    ("subgraph boundary", lambda g, ch, idx: nb.extract_subgraph(g, ring(*OFF_EARTH)), ValueError,
     rf"^extract_subgraph: boundary.vertices\[2\].lat = 143.8 is not a latitude {LAT_RANGE}$"),
    ("hazard polygon", lambda g, ch, idx: nb.edges_in_polygon(g, ring(*OFF_EARTH)), ValueError,
     rf"^edges_in_polygon: polygon.vertices\[2\].lat = 143.8 is not a latitude {LAT_RANGE}$"),
    ("hazard zones", lambda g, ch, idx: nb.hazard_edge_probabilities(g, [(ring(*AREA), 0.5), (ring(*OFF_EARTH), 0.5)]),
     ValueError, rf"^hazard_edge_probabilities: zones\[1\]\[0\].vertices\[2\].lat = 143.8 is not a latitude"),
    ("county boundary", lambda g, ch, idx: nb.county_fragility_index(g, ch, idx, county_config(OFF_EARTH)),
     ValueError, rf"^county_fragility_index: config.boundary.vertices\[2\].lat = 143.8 is not a latitude"),
    ("ensemble boundary", lambda g, ch, idx: nb.ensemble_fragility(
        g, ch, idx, with_fields(nb.EnsembleConfig, base_config=county_config(OFF_EARTH))),
     ValueError, r"^ensemble_fragility: config.base_config.boundary.vertices\[2\].lat = 143.8 is not a latitude"),
    ("sensitivity boundary", lambda g, ch, idx: nb.weight_sensitivity(
        g, ch, idx, with_fields(nb.WeightSensitivityConfig, base_config=county_config(OFF_EARTH))),
     ValueError, r"^weight_sensitivity: config.base_config.boundary.vertices\[2\].lat = 143.8 is not a latitude"),
    ("progressive boundary", lambda g, ch, idx: nb.progressive_fragility(
        g, ch, idx, with_fields(nb.ProgressiveFragilityConfig, base_config=county_config(OFF_EARTH))),
     ValueError, r"^progressive_fragility: config.base_config.boundary.vertices\[2\].lat = 143.8 is not a latitude"),
    ("scenario footprint", lambda g, ch, idx: nb.scenario_fragility(
        g, ch, idx, with_fields(nb.ScenarioConfig, baseline=county_config(AREA), hazard_footprint=ring(*OFF_EARTH))),
     ValueError, r"^scenario_fragility: config.hazard_footprint.vertices\[2\].lat = 143.8 is not a latitude"),
    ("context boundary", lambda g, ch, idx: nb.build_analysis_context(
        g, ch, idx, with_fields(nb.AnalysisContextConfig, boundary=ring(*OFF_EARTH))),
     ValueError, r"^build_analysis_context: config.boundary.vertices\[2\].lat = 143.8 is not a latitude"),
    ("region boundary", lambda g, ch, idx: nb.assign_nodes_to_regions(
        g, [with_fields(nb.RegionSpec, region_id="a", boundary=ring(*AREA)),
            with_fields(nb.RegionSpec, region_id="b", boundary=ring(*OFF_EARTH))]),
     ValueError, r"^assign_nodes_to_regions: regions\[1\].boundary.vertices\[2\].lat = 143.8 is not a latitude"),
]


@pytest.mark.parametrize("call, error, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_mistake_is_refused(small, call, error, message):
    with pytest.raises(error, match=message):
        call(*small)


INTEGER_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "intc", "uintp"]
INTEGER_FORMS = ([pytest.param(lambda v, d=d: np.array(v, d), id=d) for d in INTEGER_DTYPES] + [
    pytest.param(list, id="list"), pytest.param(tuple, id="tuple"),
    pytest.param(lambda v: [np.int64(x) for x in v], id="list of NumPy ints"),
    pytest.param(lambda v: array.array("l", v), id="array.array"),
    pytest.param(lambda v: np.array(v, ">i8"), id="big-endian int64"),
    pytest.param(lambda v: np.repeat(np.array(v, np.int64), 2)[::2], id="strided int64")])


@pytest.mark.parametrize("form", INTEGER_FORMS)
def test_every_integer_form_builds_the_same_graph(form):
    reference = nb.Graph.from_coo(4, np.array(SRC, np.uint32), np.array(DST, np.uint32), np.arange(6.0), COORDS)
    expected = [a.tolist() for a in reference.to_coo()]
    g = nb.Graph.from_coo(4, form(SRC), form(DST), form(list(range(6))), COORDS)
    assert [a.tolist() for a in g.to_coo()] == expected
    assert g.node_coordinates().tolist() == COORDS.tolist()
    offsets = form([0, 1, 3, 5, 6])
    csr = nb.Graph(offsets, form([1, 2, 0, 3, 1, 2]), np.arange(6.0))
    assert [a.tolist() for a in csr.to_coo()] == [[0, 1, 1, 2, 2, 3], [1, 2, 0, 3, 1, 2], list(range(6))]


@pytest.mark.parametrize("dtype", ["float16", "float32", "float64", "int32", "uint64"])
def test_real_dtypes_are_taken_as_their_values(dtype):
    g = nb.Graph.from_coo(4, SRC, DST, np.array([0, 1, 2, 3, 4, 5], dtype), COORDS.astype(np.float32))
    assert g.to_coo()[2].tolist() == nb.Graph.from_coo(4, SRC, DST, np.arange(6.0)).to_coo()[2].tolist()
    assert np.allclose(g.node_coordinates(), COORDS, atol=1e-5)


def test_edges_of_the_ranges_are_places():
    corners = [[90, 180], [-90, -180], [0, 0], [-0.0, 180]]
    g = nb.Graph.from_coo(4, [0], [1], [1.0], corners)
    assert g.node_coordinates().tolist() == corners


def test_empty_lists_need_no_dtype(small):
    g, ch, idx = small
    assert nb.Graph.from_coo(0, [], [], []).node_count == 0
    assert nb.BlockedCHQuery(ch, idx, g).distance_blocking(0, 3, []) == 3.0
    assert nb.CHQuery(ch).distance_matrix([], [1]).shape == (0, 1)


def test_a_refused_config_field_keeps_its_value():
    c = nb.ScenarioConfig()
    c.blocked_edges = [(0, 1)]
    with pytest.raises(ValueError):
        c.blocked_edges = [(0, 1), (-1, 0)]
    assert c.blocked_edges == [(0, 1)]
    c.blocked_edges = np.array([[1, 2], [3, 4]], np.int16)
    assert c.blocked_edges == [(1, 2), (3, 4)]


def test_wrong_python_types_keep_the_binding_layers_error(small):
    g, ch, idx = small
    for call in (lambda: nb.Graph.from_coo(4, None, DST, [1.0] * 6), lambda: nb.Graph.from_coo(4, "0123", DST, [1.0]),
                 lambda: nb.CHQuery(ch).distance_matrix(5, [1]), lambda: setattr(nb.ScenarioConfig(), "blocked_edges", 5)):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()


def test_a_graph_file_with_an_impossible_place_is_refused(tmp_path):
    g = nb.Graph.from_coo(2, [0], [1], [1.0], [[43.7, 7.4], [43.8, 7.5]])
    path = tmp_path / "g.nbrx"
    g.save(str(path))
    data = bytearray(path.read_bytes())
    at = data.rfind(np.float64(43.8).tobytes())
    data[at:at + 8] = np.float64(243.8).tobytes()
    # With the checksum made right (a file written so, not damaged), and as version 2.
    for forged in (resealed(data), graph_v2(resealed(data))):
        path.write_bytes(forged)
        with pytest.raises(ValueError, match=rf"^ArrayGraph: coords\[1\].lat = 243.8 is not a latitude {LAT_RANGE}$"):
            nb.Graph.load(str(path))


# ---- real data: latitude and longitude in the order GeoJSON and shapely use

def test_swapped_airports_are_refused_at_the_first_impossible_one(data_dir):
    graph, _ = nb.load_openflights_network(str(data_dir / "openflights" / "airports.dat"),
                                           str(data_dir / "openflights" / "routes.dat"))
    lat_lon = graph.node_coordinates()
    lon_lat = lat_lon[:, ::-1]
    first = int(np.flatnonzero(np.abs(lon_lat[:, 0]) > 90)[0])
    s, t, w = graph.to_coo()
    with pytest.raises(ValueError, match=rf"^Graph.from_coo: coords\[{first}\].lat = .* is not a latitude"):
        nb.Graph.from_coo(graph.node_count, s, t, w, lon_lat)
    same = nb.Graph.from_coo(graph.node_count, s, t, w, lat_lon)
    assert same.node_coordinates().tolist() == lat_lon.tolist()


def test_swapped_county_ring_is_refused(data_dir, small):
    g, ch, idx = small
    counties = nb.load_tiger_counties(str(data_dir / "boundaries" / "cb_2023_us_county_20m.geojson"))
    # a county west of the 90th meridian, whose longitudes cannot be latitudes
    vertices = next(c.boundary.vertices for c in counties if all(v.lon < -90 for v in c.boundary.vertices))
    swapped = ring(*[(v.lon, v.lat) for v in vertices])
    with pytest.raises(ValueError, match=r"^county_fragility_index: config.boundary.vertices\[0\].lat = -\d"):
        nb.county_fragility_index(g, ch, idx, with_fields(nb.CountyFragilityConfig, boundary=swapped))


@pytest.fixture(scope="module")
def monaco(monaco_pbf):
    graph = nb.load_osm_graph(str(monaco_pbf), nb.SpeedProfile.car())
    return graph, nb.build_ch(graph)


@pytest.mark.parametrize("lat, lon, message", [
    (200.0, 7.4206, rf"^location_fragility: config.center.lat = 200 is not a latitude {LAT_RANGE}$"),
    (43.7384, 187.4206, rf"^location_fragility: config.center.lon = 187.4206 is not a longitude {LON_RANGE}$"),
    (math.inf, 7.4206, rf"^location_fragility: config.center.lat = inf is not a latitude {LAT_RANGE}$"),
])
def test_monaco_centre_off_the_earth_is_refused(monaco, lat, lon, message):
    graph, ch = monaco
    with pytest.raises(ValueError, match=message):
        nb.location_fragility(graph, ch, location_config(lat, lon))


def test_monaco_coordinates_swapped_stay_places_on_the_earth(monaco):
    """Monaco's (7.42, 43.74) is a place in the Gulf of Guinea: the ranges cannot tell the
    swap, so the graph builds (telling it takes the distance to the network)."""
    graph, _ = monaco
    s, t, w = graph.to_coo()
    swapped = graph.node_coordinates()[:, ::-1]
    built = nb.Graph.from_coo(graph.node_count, s, t, w, swapped)
    assert built.node_coordinates().tolist() == swapped.tolist()


def test_monaco_centre_swapped_warns_and_returns_as_before(monaco):
    """The swap the ranges cannot tell (a centre in the Gulf of Guinea) is told by the distance to
    the network: the call warns, naming the swap, and returns what it always did."""
    graph, ch = monaco
    with pytest.warns(nb.FarFromNetworkWarning, match="Swapping latitude and longitude would put it inside"):
        result = nb.location_fragility(graph, ch, location_config(7.4206, 43.7384))
    assert (result.isolation_risk, result.subgraph_nodes) == (0.0, 0)


# Every argument that takes one node id, with a call whose other arguments are right:
# (operation, argument, call(small, id)). A bool there once read as node 0 or 1
# (q.distance(0, True) routed to node 1) while lists refused it.
def _landmarks(small):
    return nb.precompute_landmarks(small[0], 2, 1)


SCALAR_IDS = [
    ("distance", "target", lambda s, v: nb.CHQuery(s[1]).distance(0, v)),
    ("distance", "source", lambda s, v: nb.CHQuery(s[1]).distance(v, 0)),
    ("route", "target", lambda s, v: nb.CHQuery(s[1]).route(0, v)),
    ("route", "source", lambda s, v: nb.route(nb.CHQuery(s[1]), v, 3)),
    ("distance_blocking", "target", lambda s, v: nb.BlockedCHQuery(s[1], s[2], s[0]).distance_blocking(0, v, [])),
    ("lower_bound", "source", lambda s, v: _landmarks(s).lower_bound(v, 3)),
    ("dijkstra", "source", lambda s, v: nb.dijkstra(s[0], v)),
    ("dijkstra_pair", "target", lambda s, v: nb.dijkstra_pair(s[0], 0, v)),
    ("reconstruct_path", "target", lambda s, v: nb.reconstruct_path(nb.dijkstra(s[0], 0), 0, v)),
    ("outgoing_edges", "node", lambda s, v: nb.outgoing_edges(s[0], v)),
    ("route_fragility", "target", lambda s, v: nb.route_fragility(s[1], s[2], s[0], 0, v)),
    ("filtered_route_fragility", "source",
     lambda s, v: nb.filtered_route_fragility(s[1], s[2], s[0], _landmarks(s), v, 3)),
    ("find_alternative_routes", "target", lambda s, v: nb.find_alternative_routes(s[1], 0, v)),
    ("hershberger_suri", "target", lambda s, v: nb.hershberger_suri(s[0], 0, v)),
    ("bernstein_approx", "source", lambda s, v: nb.bernstein_approx(s[0], v, 3)),
    ("has_elevation", "node", lambda s, v: nb.elevation_from_array([1.0] * 4).has_elevation(v)),
    ("edge_max_elevation", "v", lambda s, v: nb.elevation_from_array([1.0] * 4).edge_max_elevation(0, v)),
    ("region_id_of", "node", lambda s, v: nb.assign_nodes_to_regions(s[0], []).region_id_of(v)),
]


@pytest.mark.parametrize("bad", [True, False, np.True_, np.bool_(False), np.array(True)],
                         ids=["True", "False", "np.True_", "np.False_", "0-d bool array"])
@pytest.mark.parametrize("operation, name, call", SCALAR_IDS, ids=[f"{c[0]}-{c[1]}" for c in SCALAR_IDS])
def test_a_bool_is_no_node_id(small, operation, name, call, bad):
    with pytest.raises(TypeError, match=f"^{operation}: {name} must be an integer node id, got "):
        call(small, bad)


@pytest.mark.parametrize("operation, name, call", SCALAR_IDS, ids=[f"{c[0]}-{c[1]}" for c in SCALAR_IDS])
def test_integer_node_ids_of_any_kind_are_taken(small, operation, name, call):
    """Python ints, NumPy integers and 0-d integer arrays give one answer; -1 and floats stay
    pybind11's TypeError, as before."""
    def answer(value):
        result = call(small, value)
        return pickle_free(result)

    expected = answer(1)
    for form in (np.int64(1), np.uint8(1), np.array(1, np.int32)):
        assert answer(form) == expected, form
    for wrong in (-1, 1.0):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call(small, wrong)


def pickle_free(result):
    """A comparable form of what the calls return."""
    if isinstance(result, (float, bool, str)):
        return result
    if isinstance(result, list):
        return [pickle_free(r) for r in result]
    if isinstance(result, tuple):
        return tuple(pickle_free(r) for r in result)
    return repr(result)
