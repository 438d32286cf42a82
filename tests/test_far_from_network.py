"""A place far from the network. Analyses centred on a place, or bounded by one, that find
no node of the graph there return what they always returned (zeros, an empty curve),
which once read like a safe place. They now warn with FarFromNetworkWarning, naming the
distance to the nearest node and, where latitude and longitude look swapped (the order
GeoJSON and shapely use), saying so. Tiled analyses warn once for the whole box, never
per tile."""
import math
import re
import warnings

import numpy as np
import pytest

import _nubrix as nb
import nubrix
from county_oracle import county_config, polygon
from region_oracle import region_spec

MONACO = nubrix.datasets.monaco()
CENTRE = (43.7384, 7.4246)
# A box in the middle of Monaco, (lat, lon) vertices.
RING = [(43.735, 7.420), (43.735, 7.428), (43.742, 7.428), (43.742, 7.420)]
# A box on land far from Monaco, on no swap of it.
FAR_RING = [(10.0, 10.0), (10.0, 10.01), (10.01, 10.01), (10.01, 10.0)]
SWAP_HINT = "Swapping latitude and longitude would put it inside the network's bounds"


def swapped(ring):
    return [(lon, lat) for lat, lon in ring]


@pytest.fixture(scope="module")
def monaco():
    g = nb.load_osm_graph(str(MONACO), nb.SpeedProfile.car())
    ch = nb.build_ch(g)
    return g, ch, nb.ShortcutIndex(ch)


def location(g, ch, index, ring):
    c = nb.LocationFragilityConfig()
    lats, lons = zip(*ring)
    c.center = nb.Coord((min(lats) + max(lats)) / 2, (min(lons) + max(lons)) / 2)
    c.radius_meters = 1000.0
    c.monte_carlo_runs = 2
    c.sample_count = 20
    return nb.location_fragility(g, ch, c)


def small_county(ring):
    return county_config(ring, od_sample_count=5, betweenness_samples=5)


def county(g, ch, index, ring):
    return nb.county_fragility_index(g, ch, index, small_county(ring))


def ensemble(g, ch, index, ring):
    c = nb.EnsembleConfig()
    c.base_config = small_county(ring)
    c.num_runs = 2
    return nb.ensemble_fragility(g, ch, index, c)


def sensitivity(g, ch, index, ring):
    c = nb.WeightSensitivityConfig()
    c.base_config = small_county(ring)
    c.grid_points = 2
    return nb.weight_sensitivity(g, ch, index, c)


def context(g, ch, index, ring):
    c = nb.AnalysisContextConfig()
    c.boundary = polygon(ring)
    return nb.build_analysis_context(g, ch, index, c)


def progressive(g, ch, index, ring):
    c = nb.ProgressiveFragilityConfig()
    c.base_config = small_county(ring)
    c.k_max = 2
    c.monte_carlo_runs = 2
    return nb.progressive_fragility(g, ch, index, c)


def scenario_area(g, ch, index, ring):
    c = nb.ScenarioConfig()
    c.baseline = small_county(ring)
    c.blocked_edges = [(0, 1)]
    return nb.scenario_fragility(g, ch, index, c)


def scenario_footprint(g, ch, index, ring):
    c = nb.ScenarioConfig()
    c.baseline = small_county(RING)
    c.hazard_footprint = polygon(ring)
    return nb.scenario_fragility(g, ch, index, c)


def edges_inside(g, ch, index, ring):
    return nb.edges_in_polygon(g, polygon(ring))


def hazard_zones(g, ch, index, ring):
    return nb.hazard_edge_probabilities(g, [(polygon(ring), 0.5), (polygon(ring), 0.25)], 0.0)


def regions(g, ch, index, ring):
    return nb.assign_nodes_to_regions(g, [region_spec(ring, "a"), region_spec(ring, "b")])


def subgraph(g, ch, index, ring):
    return nb.extract_subgraph(g, polygon(ring))


# name: (call on (graph, ch, index, ring), the operation, what the message names)
CALLS = {
    "location": (location, "location_fragility", "within 1000 m of config.center"),
    "county": (county, "county_fragility_index", "inside config.boundary"),
    "ensemble": (ensemble, "ensemble_fragility", "inside config.base_config.boundary"),
    "weight-sensitivity": (sensitivity, "weight_sensitivity", "inside config.base_config.boundary"),
    "context": (context, "build_analysis_context", "inside config.boundary"),
    "progressive": (progressive, "progressive_fragility", "inside config.base_config.boundary"),
    "scenario-area": (scenario_area, "scenario_fragility", "inside config.baseline.boundary"),
    "scenario-footprint": (scenario_footprint, "scenario_fragility", "inside config.hazard_footprint"),
    "edges-in-polygon": (edges_inside, "edges_in_polygon", "inside the polygon"),
    "hazard-zones": (hazard_zones, "hazard_edge_probabilities", "inside any of the zones"),
    "regions": (regions, "assign_nodes_to_regions", "inside any of the regions"),
    "subgraph": (subgraph, "extract_subgraph", "inside the boundary"),
}


def far_warnings(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, [w for w in caught if issubclass(w.category, nb.FarFromNetworkWarning)]


def nearest_m(g, lat, lon):
    """Great-circle distance from (lat, lon) to the nearest node, as haversine_m computes it."""
    coords = np.radians(g.node_coordinates())
    plat, plon = math.radians(lat), math.radians(lon)
    s1 = np.sin((coords[:, 0] - plat) * 0.5)
    s2 = np.sin((coords[:, 1] - plon) * 0.5)
    h = math.cos(plat) * np.cos(coords[:, 0]) * s2 * s2 + s1 * s1
    return float((np.arctan2(np.sqrt(h), np.sqrt(1 - h)) * 12742000.0).min())


def box_centre(ring):
    lats, lons = zip(*ring)
    return (min(lats) + max(lats)) / 2, (min(lons) + max(lons)) / 2


@pytest.mark.parametrize("case", CALLS)
def test_a_place_given_as_lon_lat_warns_once_naming_the_distance_and_the_swap(monaco, case):
    call, operation, place = CALLS[case]
    g = monaco[0]
    _, caught = far_warnings(lambda: call(*monaco, swapped(RING)))
    assert len(caught) == 1
    message = str(caught[0].message)
    assert message.startswith(f"{operation}: no node of the graph lies {place}"), message
    assert SWAP_HINT in message
    distance = int(re.search(r"the nearest node is (\d+) m", message).group(1))
    assert abs(distance - nearest_m(g, *box_centre(swapped(RING)))) <= 1


@pytest.mark.parametrize("case", CALLS)
def test_a_place_in_the_network_does_not_warn(monaco, case):
    call = CALLS[case][0]
    with warnings.catch_warnings():
        warnings.simplefilter("error", nb.FarFromNetworkWarning)
        call(*monaco, RING)


@pytest.mark.parametrize("case", CALLS)
def test_a_far_place_that_no_swap_explains_warns_without_the_hint(monaco, case):
    call, operation, _ = CALLS[case]
    _, caught = far_warnings(lambda: call(*monaco, FAR_RING))
    assert len(caught) == 1
    message = str(caught[0].message)
    assert message.startswith(f"{operation}: no node of the graph lies") and SWAP_HINT not in message


def test_the_swapped_monaco_centre_keeps_its_result_and_warns(monaco):
    """The example of the issue: lat and lon swapped gave risk 0.0 with no node reached,
    silently. The result stays; the warning says what happened."""
    g, ch, _ = monaco
    c = nb.LocationFragilityConfig()
    c.radius_meters = 2000.0
    c.monte_carlo_runs = 2
    c.center = nb.Coord(CENTRE[1], CENTRE[0])
    result, caught = far_warnings(lambda: nb.location_fragility(g, ch, c))
    assert (result.isolation_risk, result.reachable_nodes, result.subgraph_nodes) == (0.0, 0, 0)
    assert str(caught[0].message).startswith(
        "location_fragility: no node of the graph lies within 2000 m of config.center (7.424600, 43.738400); "
        "the nearest node is ")
    c.center = nb.Coord(*CENTRE)
    result, caught = far_warnings(lambda: nb.location_fragility(g, ch, c))
    assert caught == [] and result.isolation_risk > 0.0 and result.reachable_nodes > 100


def test_a_node_between_the_radius_and_the_cut_out_disc_does_not_warn():
    """The disc cut out is 1.1 x the radius: a place with one node just inside the
    radius finds too few nodes for an analysis, but it is not far from the network."""
    g = nb.Graph.from_coo(2, np.array([0], np.uint32), np.array([1], np.uint32), np.array([1.0]),
                          np.array([[43.0, 7.0], [43.0, 7.01]]))
    c = nb.LocationFragilityConfig()
    c.center = nb.Coord(43.0, 7.0 + 0.0001)
    c.radius_meters = 100.0
    ch = nb.build_ch(g)
    result, caught = far_warnings(lambda: nb.location_fragility(g, ch, c))
    assert result.subgraph_nodes == 0 and caught == []
    c.radius_meters = 5.0  # the nearest node is 8 m away
    _, caught = far_warnings(lambda: nb.location_fragility(g, ch, c))
    assert "the nearest node is 8 m away" in str(caught[0].message)


def tiles(lat0, lon0, lat1, lon1, size=400.0):
    t = nb.TileConfig()
    t.min_lat, t.min_lon, t.max_lat, t.max_lon = lat0, lon0, lat1, lon1
    t.tile_size_meters = size
    t.location_config.radius_meters = 150.0
    t.location_config.monte_carlo_runs = 1
    t.location_config.sample_count = 10
    return t


def test_tiles_warn_once_for_a_box_off_the_network_and_never_per_tile(monaco):
    g, ch, _ = monaco
    # The Monaco box read as (lon, lat): a dozen tiles, none with a node.
    result, caught = far_warnings(lambda: nb.tiled_fragility_analysis(g, ch, tiles(7.42, 43.73, 7.43, 43.74)))
    assert len(result.tiles) > 4 and len(caught) == 1
    message = str(caught[0].message)
    assert message.startswith("tiled_fragility_analysis: no node of the graph lies inside the box of config")
    assert SWAP_HINT in message
    # A box over Monaco and the sea south of it: many tiles are empty, which is normal.
    result, caught = far_warnings(lambda: nb.tiled_fragility_analysis(g, ch, tiles(43.70, 7.41, 43.74, 7.43)))
    assert any(t.fragility.subgraph_nodes == 0 for t in result.tiles) and caught == []


@pytest.mark.parametrize("case", ["hazard-zones", "regions"])
def test_one_place_beside_the_network_among_others_does_not_warn(monaco, case):
    g = monaco[0]
    with warnings.catch_warnings():
        warnings.simplefilter("error", nb.FarFromNetworkWarning)
        if case == "regions":
            a = nb.assign_nodes_to_regions(g, [region_spec(FAR_RING, "far"), region_spec(RING, "monaco")])
            assert a.region_node_counts[0] == 0 < a.region_node_counts[1]
        else:
            p = nb.hazard_edge_probabilities(g, [(polygon(FAR_RING), 0.5), (polygon(RING), 0.25)])
            assert set(np.unique(p)) == {0.0, 0.25}


GRAPHS_THAT_DO_NOT_WARN = {
    # No coordinates: nothing to measure a place against.
    "no-coordinates": lambda: nb.make_random_graph(30, 90, 1.0, 5.0, 3),
    "no-nodes": lambda: nb.Graph([], [], []),
}


@pytest.mark.parametrize("kind", GRAPHS_THAT_DO_NOT_WARN)
def test_graphs_without_located_nodes_never_warn(kind):
    g = GRAPHS_THAT_DO_NOT_WARN[kind]()
    ch = nb.build_ch(g)
    index = nb.ShortcutIndex(ch)
    with warnings.catch_warnings():
        warnings.simplefilter("error", nb.FarFromNetworkWarning)
        for case in ("location", "county", "edges-in-polygon", "hazard-zones", "regions", "subgraph"):
            CALLS[case][0](g, ch, index, swapped(RING))


@pytest.mark.parametrize("ring", [[], [(43.74, 7.42)], [(7.42, 43.73), (7.43, 43.74)]], ids=len)
def test_a_ring_of_fewer_than_three_vertices_is_no_place_and_does_not_warn(monaco, ring):
    g = monaco[0]
    with warnings.catch_warnings():
        warnings.simplefilter("error", nb.FarFromNetworkWarning)
        assert nb.edges_in_polygon(g, polygon(ring)) == []
        assert len(nb.extract_subgraph(g, polygon(ring)).new_to_original) == 0


def test_no_swap_hint_for_a_place_inside_the_network_bounds():
    """A gap inside the network: swapping would also land inside its box, but the
    place is there already, so swapping explains nothing."""
    g = nb.Graph.from_coo(2, np.array([0], np.uint32), np.array([1], np.uint32), np.array([1.0]),
                          np.array([[0.0, 0.0], [10.0, 10.0]]))
    c = nb.LocationFragilityConfig()
    c.center = nb.Coord(5.0, 6.0)
    c.radius_meters = 1000.0
    _, caught = far_warnings(lambda: nb.location_fragility(g, nb.build_ch(g), c))
    message = str(caught[0].message)
    assert message.startswith("location_fragility: no node of the graph lies within 1000 m of config.center "
                              "(5.000000, 6.000000); the nearest node is ")
    assert SWAP_HINT not in message
    assert abs(int(re.search(r"is (\d+) m away", message).group(1)) - nearest_m(g, 5.0, 6.0)) <= 1


def test_the_warning_class_and_an_error_filter(monaco):
    assert issubclass(nb.FarFromNetworkWarning, UserWarning)
    import nubrix
    assert nubrix.FarFromNetworkWarning is nb.FarFromNetworkWarning
    with warnings.catch_warnings():
        warnings.simplefilter("error", nb.FarFromNetworkWarning)
        with pytest.raises(nb.FarFromNetworkWarning, match="^edges_in_polygon: no node of the graph"):
            nb.edges_in_polygon(monaco[0], polygon(swapped(RING)))
