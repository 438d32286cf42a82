"""From a flood raster to the analyses: closures (flood_closures, close_edges) checked against
shortest paths of scipy on the graph without the closed edges; closure probabilities of
several return periods against a brute-force reading of their definition; the expected
annual loss against the trapezoidal rule; and the whole chain end to end on Monaco, its
flood derived from the SRTM tile of the sample data."""
from __future__ import annotations

import math
import os
import warnings

import numpy as np
import pytest

import nubrix
from graph_helpers import street_grid
from scipy_oracle import scipy_distances

pd = pytest.importorskip("pandas")
gpd = pytest.importorskip("geopandas")


# ---------------------------------------------------------------------------------------------
# A small street grid under a flood that deepens to the east, with bridges and tunnels


ROWS, COLS = 5, 6


@pytest.fixture(scope="module")
def streets():
    """A ROWS x COLS grid of two-way streets 0.001 degrees apart near Fort Lauderdale, with a
    one-way street, a parallel edge, bridge and tunnel tags of every kind, and two flood
    bands (rp10 shallower than rp100) deepening eastwards."""
    lat0, lon0, step = 26.20, -80.20, 0.001
    node = lambda r, c: r * COLS + c  # noqa: E731
    coords, edges = street_grid(ROWS, COLS, lat0, lon0, step)
    edges.append((node(0, 0), node(4, 5)))  # a one-way bypass far around the flood
    edges.append((node(2, 2), node(2, 3)))  # a parallel edge
    s, t = np.array(edges, dtype=np.uint32).T
    weight = np.hypot(*(coords[s] - coords[t]).T) * 1e5
    weight[-2] *= 30
    graph = nubrix.Graph.from_coo(ROWS * COLS, s, t, weight, coords=coords)
    s2, t2, _ = graph.to_coo()
    tags = {"bridge": np.full(len(s2), "", dtype=object), "tunnel": np.full(len(s2), "", dtype=object)}
    for i, (u, v) in enumerate(zip(s2, t2)):
        pair = {int(u), int(v)}
        if pair == {node(1, 4), node(1, 5)}:
            tags["bridge"][i] = "yes"
        elif pair == {node(3, 4), node(3, 5)}:
            tags["bridge"][i] = "viaduct"
        elif pair == {node(2, 4), node(2, 5)}:
            tags["tunnel"][i] = "yes"
        elif pair == {node(4, 4), node(4, 5)}:
            tags["tunnel"][i] = "building_passage"  # at street level: floods
        elif pair == {node(0, 4), node(0, 5)}:
            tags["bridge"][i] = "no"
    network = nubrix.Network(graph, [f"n{i}" for i in range(ROWS * COLS)], edge_data=tags, weight_name="length", weight_unit="m")
    # depth grows to the east; the rarer flood is deeper everywhere
    cols = np.arange(60)
    east = np.clip((cols - 25) / 20.0, 0, None)
    rp10 = np.tile(east, (50, 1)) * 0.6
    rp100 = rp10 + 0.25
    transform = (0.0001, 0.0, lon0 - 0.0004, 0.0, -0.0001, lat0 + 0.0004)
    flood = nubrix.Raster(np.stack([rp10, rp100]), transform, 4326, band_names=["rp10", "rp100"])
    return network, flood


def blocked_oracle(network, closed, sources):
    """scipy's distances on the graph with every edge of a closed (u, v) pair removed."""
    s, t, w = network.graph.to_coo()
    shut = {tuple(p) for p in closed}
    keep = np.array([(int(a), int(b)) not in shut for a, b in zip(s, t)], dtype=bool)
    rest = nubrix.Graph.from_coo(network.graph.node_count, s[keep], t[keep], w[keep])
    return scipy_distances(rest, sources)


@pytest.mark.parametrize("statistic, threshold, band", [
    ("max", 0.3, "rp10"), ("max", 0.3, "rp100"), ("mean", 0.5, "rp100"), ("wet_fraction", 0.5, "rp10"),
    ("over_0.2_m", 50.0, "rp10"),
])
def test_closures_route_trips_as_the_graph_without_them(streets, statistic, threshold, band):
    network, flood = streets
    exposure = nubrix.raster_exposure(network, flood, thresholds=[0.2])
    closed = nubrix.flood_closures(network, exposure, threshold, statistic=statistic, band=band)
    values = exposure[f"{statistic}_{band}"].to_numpy()
    assert len(closed) == int((values > threshold).sum()) and 0 < len(closed) < network.graph.edge_count
    sources = [0, 7, 14]
    want = blocked_oracle(network, closed.native, sources)
    ch, index = network.hierarchy()
    query = nubrix.BlockedCHQuery(ch, index, network.graph)
    got = np.array([[query.distance_blocking(s, t, closed.native) for t in range(network.graph.node_count)] for s in sources])
    np.testing.assert_allclose(got, want, rtol=1e-12)
    flooded = nubrix.close_edges(network, closed)
    np.testing.assert_allclose(scipy_distances(flooded.graph, sources), want, rtol=1e-12)


def test_a_statistic_at_the_threshold_stays_open(streets):
    network, flood = streets
    exposure = nubrix.raster_exposure(network, flood)
    exposure["max_rp10"] = 0.3
    exposure.loc[5, "max_rp10"] = np.nextafter(0.3, 1)
    exposure.loc[6, "max_rp10"] = np.nan
    s, t, _ = network.graph.to_coo()
    closed = nubrix.flood_closures(network, exposure, 0.3, band="rp10")
    assert closed.native == [(int(s[5]), int(t[5]))] and closed.indices.tolist() == [5]
    assert list(closed) == [(f"n{s[5]}", f"n{t[5]}", 0)]


@pytest.mark.parametrize("tag, value, exempt", [
    ("bridge", "yes", True), ("bridge", "viaduct", True), ("tunnel", "yes", True),
    ("tunnel", "building_passage", False), ("bridge", "no", False),
])
def test_bridges_and_tunnels_stay_open_where_their_tags_say_so(streets, tag, value, exempt):
    network, flood = streets
    exposure = nubrix.raster_exposure(network, flood)
    edges = np.flatnonzero(network.edge_data[tag] == value)
    assert edges.size == 2 and (exposure["max_rp100"].to_numpy()[edges] > 0.3).all()  # flooded, both ways
    s, t, _ = network.graph.to_coo()
    pairs = {(int(s[e]), int(t[e])) for e in edges}
    closed = set(nubrix.flood_closures(network, exposure, 0.3, band="rp100", exempt=True).native)
    assert (pairs & closed == set()) is exempt
    assert pairs <= set(nubrix.flood_closures(network, exposure, 0.3, band="rp100").native)
    only_bridges = set(nubrix.flood_closures(network, exposure, 0.3, band="rp100", exempt=["bridge"]).native)
    assert (pairs & only_bridges == set()) is (exempt and tag == "bridge")


def test_osmnx_tag_lists_and_missing_values_are_read_as_osm_means_them():
    from nubrix.raster import _tag_set

    values = np.array([None, float("nan"), "yes", ["yes", "no"], ["no"], "no", "building_passage", True, "culvert"],
                      dtype=object)
    assert _tag_set(values).tolist() == [False, False, True, True, False, False, False, True, True]


def test_close_edges_keeps_nodes_ids_data_and_shapes(streets):
    network, flood = streets
    exposure = nubrix.raster_exposure(network, flood)
    closed = nubrix.flood_closures(network, exposure, 0.3, band="rp10")
    flooded = nubrix.close_edges(network, closed)
    assert flooded.graph.node_count == network.graph.node_count
    assert list(flooded.node_ids) == list(network.node_ids)
    s, t, w = network.graph.to_coo()
    kept = np.array([(int(a), int(b)) not in set(closed.native) for a, b in zip(s, t)])
    s2, t2, w2 = flooded.graph.to_coo()
    np.testing.assert_array_equal(s2, s[kept])
    np.testing.assert_array_equal(t2, t[kept])
    np.testing.assert_array_equal(w2, w[kept])
    np.testing.assert_array_equal(flooded.edge_data["bridge"], network.edge_data["bridge"][kept])
    np.testing.assert_array_equal(flooded.graph.node_coordinates(), network.graph.node_coordinates())
    # a mask closes exactly its edges, also one of two parallel edges
    mask = np.zeros(len(s), dtype=bool)
    parallel = np.flatnonzero((s == 14) & (t == 15))
    assert parallel.size == 2
    mask[parallel[0]] = True
    one = nubrix.close_edges(network, mask)
    assert one.graph.edge_count == len(s) - 1
    with pytest.raises(ValueError, match="one entry per edge"):
        nubrix.close_edges(network, mask[:-1])
    with pytest.raises(KeyError, match=r"close_edges: closed\[0\]\[1\]: 'n99' is no node"):
        nubrix.close_edges(network, [("n0", "n99")])
    with pytest.raises(TypeError, match=r"close_edges: closed\[0\]\[0\]: node ids of this network are strings"):
        nubrix.close_edges(network, [(0, 1)])  # node numbers are no ids


def test_route_fragility_and_scenario_of_the_flooded_network(streets):
    network, flood = streets
    exposure = nubrix.raster_exposure(network, flood)
    closed = nubrix.flood_closures(network, exposure, 0.3, band="rp10")
    flooded = nubrix.close_edges(network, closed)
    ch, index = flooded.hierarchy()
    source, target = network.nodes(["n6", "n11"])
    result = nubrix.nodes.route_fragility(ch, index, flooded.graph, int(source), int(target))
    full_ch, full_index = network.hierarchy()
    assert result.primary_distance == pytest.approx(
        nubrix.BlockedCHQuery(full_ch, full_index, network.graph).distance_blocking(int(source), int(target), closed.native))
    route = nubrix.to_geodataframe(result, flooded)
    assert len(route) == len(result.edge_fragilities) and route.crs.to_epsg() == 4326
    assert set(route["u"]) <= set(network.node_ids)
    lat, lon = network.graph.node_coordinates().T
    box = [(lat.min() - 0.001, lon.min() - 0.001), (lat.min() - 0.001, lon.max() + 0.001),
           (lat.max() + 0.001, lon.max() + 0.001), (lat.max() + 0.001, lon.min() - 0.001)]
    baseline = nubrix.CountyFragilityConfig(boundary=nubrix.Polygon(vertices=[nubrix.Coord(lat=a, lon=b)
                                                                               for a, b in box]))
    scenario = nubrix.nodes.scenario_fragility(network.graph, full_ch, full_index,
                                               nubrix.ScenarioConfig(baseline=baseline, blocked_edges=closed.native))
    assert scenario.edges_blocked == len(closed)
    frame = nubrix.to_geodataframe(closed, network)  # the closed roads on a map
    assert len(frame) == len(closed) and frame.geometry.notna().all()


def test_closure_probabilities_of_several_return_periods(streets):
    network, flood = streets
    exposure = nubrix.raster_exposure(network, flood)
    periods = {"rp10": 10, "rp100": 100}
    p = nubrix.closure_probabilities(exposure, periods, threshold=0.3)
    # by the definition: 1/T of the smallest return period that closes the edge
    for e in range(len(exposure)):
        closing = [t for band, t in sorted(periods.items(), key=lambda kv: kv[1])
                   if exposure[f"max_{band}"].iloc[e] > 0.3]
        assert p[e] == (1.0 / closing[0] if closing else 0.0)
    assert set(np.unique(p)) == {0.0, 0.01, 0.1}
    # a step curve at the threshold gives the same; a ramp lies between 0 and the step
    step = nubrix.closure_probabilities(exposure, periods, curve=[(0.3, 0.0), (np.nextafter(0.3, 1), 1.0)])
    np.testing.assert_allclose(step, p)
    ramp = nubrix.closure_probabilities(exposure, periods, curve=[(0.0, 0.0), (1.0, 1.0)])
    depth10 = np.nan_to_num(exposure["max_rp10"].to_numpy())
    depth100 = np.nan_to_num(exposure["max_rp100"].to_numpy())
    c10, c100 = np.clip(depth10, 0, 1), np.clip(depth100, 0, 1)
    np.testing.assert_allclose(ramp, c10 * (0.1 - 0.01) + np.maximum(c10, c100) * 0.01)
    assert (ramp <= 0.1 + 1e-15).all()
    # exempt edges never close; the probabilities feed stochastic_fragility as they are
    exempted = nubrix.closure_probabilities(exposure, periods, threshold=0.3, network=network, exempt=True)
    assert (exempted <= p).all() and (exempted < p).any()
    ch, index = network.hierarchy()
    result = nubrix.nodes.stochastic_fragility(network.graph, ch, index, exempted,
                                         nubrix.StochasticFragilityConfig(monte_carlo_runs=50))
    assert result.runs == 50
    frequency = nubrix.to_frame(result, network, part="edges")
    assert len(frequency) == network.graph.edge_count
    # a flood model whose rarer event misses a road the frequent one closes: still 1/10
    odd = pd.DataFrame({"max_rp10": [0.5, 0.1, np.nan, 0.5], "max_rp100": [0.1, 0.5, 0.5, np.nan]})
    np.testing.assert_array_equal(nubrix.closure_probabilities(odd, periods, threshold=0.3), [0.1, 0.01, 0.01, 0.1])
    with pytest.raises(ValueError, match="exactly one of threshold and curve"):
        nubrix.closure_probabilities(exposure, periods)
    with pytest.raises(KeyError, match="no column 'max_rp50'"):
        nubrix.closure_probabilities(exposure, {"rp50": 50}, threshold=0.3)
    with pytest.raises(KeyError, match=r"its bands are \['rp10', 'rp100'\]: pass band="):
        nubrix.flood_closures(network, exposure, 0.3)


@pytest.mark.parametrize("losses, rarer, expected", [
    ({10: 1.0, 100: 5.0, 500: 20.0}, "hold", (1 + 5) / 2 * 0.09 + (5 + 20) / 2 * 0.008 + 20 * 0.002),
    ({10: 1.0, 100: 5.0, 500: 20.0}, "none", (1 + 5) / 2 * 0.09 + (5 + 20) / 2 * 0.008),
    ({500: 20.0, 10: 1.0, 100: 5.0}, "hold", (1 + 5) / 2 * 0.09 + (5 + 20) / 2 * 0.008 + 20 * 0.002),
    ({100: 3.0}, "hold", 0.03),
    ({2: 0.0, 100: 4.0}, "none", 2.0 * 0.49),
])
def test_expected_annual_loss_is_the_trapezoidal_integral_over_exceedance(losses, rarer, expected):
    assert nubrix.expected_annual_loss(losses, rarer=rarer) == pytest.approx(expected, rel=1e-12)
    # the same with numpy's trapezoid over p, on arrays: one loss per pair
    p = np.array([1.0 / t for t in sorted(losses)])
    values = np.array([losses[t] for t in sorted(losses)])
    per_pair = nubrix.expected_annual_loss({t: np.array([v, 2 * v, np.inf if v else 0.0]) for t, v in losses.items()},
                                           rarer=rarer)
    trapezoid = float(-np.sum((values[1:] + values[:-1]) / 2 * np.diff(p))) + (values[-1] * p[-1] if rarer == "hold"
                                                                               else 0.0)
    assert per_pair[0] == pytest.approx(trapezoid, rel=1e-12) and per_pair[1] == pytest.approx(2 * trapezoid)
    assert per_pair[2] == (np.inf if values.any() else 0.0)


# (losses per return period with a lost trip, lost_trip, expected): the trapezoid over p = 1/T
# with the lost trip's value in place of inf; inf where no value is given.
LOST_TRIPS = [
    ({10: [1.0, np.inf], 100: [3.0, np.inf]}, 500.0, [(1 + 3) / 2 * 0.09 + 3 * 0.01, 500 * 0.09 + 500 * 0.01]),
    ({10: [0.0, 0.0], 100: [2.0, np.inf]}, 40.0, [(0 + 2) / 2 * 0.09 + 2 * 0.01, (0 + 40) / 2 * 0.09 + 40 * 0.01]),
    ({10: [0.0, 0.0], 100: [2.0, np.inf]}, None, [(0 + 2) / 2 * 0.09 + 2 * 0.01, np.inf]),
    ({10: [0.0, 5.0]}, 0.0, [0.0, 0.5]),
]


@pytest.mark.parametrize("losses, lost_trip, expected", LOST_TRIPS)
def test_expected_annual_loss_values_a_lost_trip(losses, lost_trip, expected):
    got = nubrix.expected_annual_loss({t: np.array(v) for t, v in losses.items()}, lost_trip=lost_trip)
    np.testing.assert_allclose(got, expected, rtol=1e-12)


@pytest.mark.parametrize("bad", [-1.0, np.inf, np.nan, "10", True])
def test_expected_annual_loss_refuses_a_bad_lost_trip_value(bad):
    with pytest.raises(ValueError, match="lost_trip must be a finite number >= 0"):
        nubrix.expected_annual_loss({10: np.array([np.inf])}, lost_trip=bad)


def test_trip_delays_per_event_equal_shortest_paths_without_the_closures(streets):
    network, flood = streets
    exposure = nubrix.raster_exposure(network, flood)
    closures = {band: nubrix.flood_closures(network, exposure, 0.3, band=band) for band in ("rp10", "rp100")}
    pairs = [("n0", "n29"), ("n6", "n11"), ("n12", "n17"), ("n29", "n0")]
    delays = nubrix.trip_delays(network, pairs, closures)
    assert list(delays.columns) == ["origin", "destination", "distance", "distance_rp10", "extra_rp10",
                                    "distance_rp100", "extra_rp100"]
    # the names are the same whatever the unit, which the frame records
    for unit in ("m", "min", ""):
        other = nubrix.trip_delays(network, pairs, closures, weight_unit=unit)
        assert list(other.columns) == list(delays.columns) and other.attrs["weight_unit"] == (unit or None)
    assert delays.attrs["weight_unit"] == network.weight_unit
    assert list(delays["origin"]) == [p[0] for p in pairs]
    ids = network.nodes([p[0] for p in pairs]), network.nodes([p[1] for p in pairs])
    base = scipy_distances(network.graph, list(ids[0]))
    for band, closed in closures.items():
        want = blocked_oracle(network, closed.native, list(ids[0]))
        for k, (s, t) in enumerate(zip(*ids)):
            assert delays[f"distance_{band}"].iloc[k] == pytest.approx(want[k, t])
            assert delays[f"extra_{band}"].iloc[k] == pytest.approx(want[k, t] - base[k, t])
    eal = nubrix.expected_annual_loss({10: delays["extra_rp10"], 100: delays["extra_rp100"]})
    assert eal.shape == (len(pairs),) and (eal >= 0).all()


# ---------------------------------------------------------------------------------------------
# Monaco, end to end: a flood up to a level on the valley floor, from the SRTM tile


def monaco_flood(data_dir, network, level):
    """Water up to `level` metres on the floor of La Condamine's valley, as the gallery makes it:
    the SRTM tile read by GDAL from its zip over the network's window, and the land cells below
    the level that join the port's (8-connected), each as deep as the level is above them."""
    ndimage = pytest.importorskip("scipy.ndimage")
    if os.environ.get("CI", "").lower() != "true":  # installed everywhere by scripts/setup.sh
        pytest.importorskip("rasterio")
    dem = nubrix.read_raster(f"/vsizip/{data_dir / 'srtm' / 'N43E007.hgt.zip'}/N43E007.hgt", bounds=network)
    ground = dem.values[0]
    a, _, c, _, e, f = dem.transform
    valley, _ = ndimage.label((ground > 0) & (ground < level) & (ground != dem.nodata[0]), structure=np.ones((3, 3)))
    floor = valley[int((43.7350 - f) / e), int((7.4220 - c) / a)]
    return nubrix.Raster(np.where(valley == floor, level - ground, 0.0), dem.transform, dem.crs)


def test_monaco_flood_end_to_end(data_dir, monaco_pbf):
    network = nubrix.Network.from_osm(monaco_pbf)
    flood = nubrix.Raster.stack([monaco_flood(data_dir, network, 12.0), monaco_flood(data_dir, network, 15.0)],
                                band_names=["rp20", "rp200"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", nubrix.FarFromNetworkWarning)
        exposure = nubrix.raster_exposure(network, flood, thresholds=[0.3])
    closed = nubrix.flood_closures(network, exposure, 0.3, band="rp200", exempt=True)
    assert 100 < len(closed) < network.graph.edge_count / 10
    flooded = nubrix.close_edges(network, closed)
    ch, index = flooded.hierarchy()
    ids = network.nearest_nodes([43.7396, 43.7285], [7.4276, 7.4150], strongly_connected=True)[0]
    casino, fontvieille = network.nodes(ids)
    result = nubrix.nodes.route_fragility(ch, index, flooded.graph, int(casino), int(fontvieille))
    assert math.isfinite(result.primary_distance) and result.edge_fragilities
    full_ch, full_index = network.hierarchy()
    before = nubrix.CHQuery(full_ch).distance(int(casino), int(fontvieille))
    assert result.primary_distance > before  # the flood lengthens the trip
    probabilities = nubrix.closure_probabilities(exposure, {"rp20": 20, "rp200": 200}, threshold=0.3,
                                                 network=network, exempt=True)
    assert set(np.unique(probabilities)) <= {0.0, 1 / 200, 1 / 20}
    delays = nubrix.trip_delays(network, [tuple(ids)],
                                {band: nubrix.flood_closures(network, exposure, 0.3, band=band, exempt=True)
                                 for band in ("rp20", "rp200")})
    assert delays["distance_rp200"].iloc[0] == pytest.approx(result.primary_distance)
    eal = nubrix.expected_annual_loss({20: delays["extra_rp20"], 200: delays["extra_rp200"]})
    assert eal[0] > 0
    nubrix.explore(nubrix.to_geodataframe(closed, network), title="closed")
