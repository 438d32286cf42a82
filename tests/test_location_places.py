"""Places near the antimeridian and the radius around a place.

The area location_fragility cuts out around a place continues across 180 degrees of
longitude (distances are haversine: 179.99 and -179.99 are neighbours), so a network turned
about the earth's axis gives the same answers wherever the antimeridian falls; once, a grid
reached 100 nodes at longitude 170 and 50 at 180, and a place 266 m from nodes just east of
180 found none. The tiled analysis and the far-from-network warnings follow. The radius is a
number >= 0: inf takes in every node, like a radius past the far side of the earth, and NaN
or a negative radius is a ValueError naming it.
"""

import math
import re
import warnings

import numpy as np
import pytest

import _nubrix as nb

STEP = 0.001  # degrees between grid nodes, about 111 m


def wrapped(lon):
    return (lon + 180.0) % 360.0 - 180.0


def grid(lon0, lat0=0.0, k=10):
    """k x k nodes STEP apart around (lat0, lon0), longitudes wrapped into [-180, 180),
    every street both ways with unequal weights."""
    coords = [(lat0 + (r - (k - 1) / 2) * STEP, wrapped(lon0 + (c - (k - 1) / 2) * STEP))
              for r in range(k) for c in range(k)]
    s, t, w = [], [], []
    for r in range(k):
        for c in range(k):
            u = r * k + c
            for v in ([u + 1] if c + 1 < k else []) + ([u + k] if r + 1 < k else []):
                s += [u, v]
                t += [v, u]
                w += [1.0 + (7 * u + v) % 5, 1.0 + (3 * u + v) % 4]
    return nb.Graph.from_coo(k * k, np.array(s, np.uint32), np.array(t, np.uint32), np.array(w),
                             coords=np.array(coords))


def haversine_m(a, b):
    """The library's distance rule: haversine on a sphere of diameter 12,742,000 m."""
    k = math.pi / 180
    h = math.sin((b[0] - a[0]) * k / 2) ** 2 + math.cos(a[0] * k) * math.cos(b[0] * k) * math.sin((b[1] - a[1]) * k / 2) ** 2
    return math.atan2(math.sqrt(h), math.sqrt(1 - h)) * 12742000.0


def summary(r):
    return (r.reachable_nodes, r.subgraph_nodes, r.subgraph_edges, r.sp_edges_total, r.sp_edges_removed,
            r.isolation_risk, r.baseline_isolation_risk, r.auc_normalized, [level.run_values for level in r.curve],
            r.removal_sequence, r.directional_fragility, r.directional_coverage)


def config(lat, lon, radius=400.0, strategy=nb.SelectionStrategy.MONTE_CARLO):
    return nb.LocationFragilityConfig(center=nb.Coord(lat, wrapped(lon)), radius_meters=radius, monte_carlo_runs=4,
                                      strategy=strategy, sample_count=60)


STRATEGIES = [nb.SelectionStrategy.MONTE_CARLO, nb.SelectionStrategy.GREEDY_FRAGILITY,
              nb.SelectionStrategy.GREEDY_BETWEENNESS]


# The grid's middle at 170 (no antimeridian near), on it, just east and just west of it; the
# place at the middle or two steps from it, so its area holds nodes on both sides.
PLACEMENTS = {"170": 170.0, "180": 180.0, "east of 180": 180.0 + 3.5 * STEP, "west of 180": 180.0 - 3.5 * STEP}


@pytest.mark.parametrize("strategy", STRATEGIES, ids=lambda s: s.name)
@pytest.mark.parametrize("where", PLACEMENTS)
@pytest.mark.parametrize("offset", [0.0, -2 * STEP, 2 * STEP], ids=["middle", "west", "east"])
def test_the_area_continues_across_180_degrees(where, strategy, offset):
    """The same grid and place anywhere in longitude give the same result as at 10 degrees.
    The place is off the grid's lines of symmetry, so no two nodes are equally near it and no
    sample lies on a sector's edge (where rounding could decide either way)."""
    def run(lon0):
        g = grid(lon0)
        place = config(0.37 * STEP, lon0 + offset + 0.23 * STEP, strategy=strategy)
        return summary(nb.location_fragility(g, nb.build_ch(g), place))

    result = run(PLACEMENTS[where])
    assert result == run(10.0)
    assert result[0] == result[1] > 30  # every node of the area reached from the place's node


def test_a_place_next_to_nodes_across_180_reaches_them():
    """Every node just east of 180, the place 266 m west of the nearest: the area is found,
    as when the whole is moved away from the antimeridian (once: 0 reachable, risk 0, no
    warning)."""
    lon0 = -180.0 + 0.0024 + 4.5 * STEP  # the grid's western column at -179.9976
    place = 179.99999  # 0.00241 degrees, 268 m, west of it (180 itself would read as -180)
    g = grid(lon0)
    assert (g.node_coordinates()[:, 1] > -180.0).all() and (g.node_coordinates()[:, 1] < -179.98).all()
    assert haversine_m((0.0, -179.9976), (0.0, place)) == pytest.approx(268, abs=1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        here = nb.location_fragility(g, nb.build_ch(g), config(0.37 * STEP, place, radius=800.0))
    moved = grid(lon0 + 190.0)  # the same grid and place 10 degrees east of 0
    there = nb.location_fragility(moved, nb.build_ch(moved), config(0.37 * STEP, place + 190.0, radius=800.0))
    assert summary(here) == summary(there)
    assert here.reachable_nodes == here.subgraph_nodes > 30 and here.isolation_risk > 0


# --- a real network across the antimeridian: OpenFlights around Fiji --------------------------


@pytest.fixture(scope="module")
def flights(data_dir):
    """The OpenFlights network, and the same network turned 180 degrees about the axis (every
    longitude moved by 180, exactly: Sterbenz), which puts Fiji near 0 degrees."""
    g, _, codes = nb.load_openflights_network_ex(str(data_dir / "openflights" / "airports.dat"),
                                                 str(data_dir / "openflights" / "routes.dat"))
    coords = g.node_coordinates()
    turned = coords.copy()
    turned[:, 1] = np.where(coords[:, 1] > 0, coords[:, 1] - 180.0, coords[:, 1] + 180.0)
    s, t, w = g.to_coo()
    return g, nb.Graph.from_coo(g.node_count, s, t, w, coords=turned), nb.build_ch(g), codes


@pytest.mark.parametrize("airport, radius_km", [("SUV", 1500), ("FUT", 400), ("NAN", 2500)])
def test_fiji_answers_as_the_turned_network(flights, airport, radius_km):
    """Suva, Futuna and Nadi: the area takes in the airports on both sides of 180 (Tonga,
    Samoa, Lau), and the result is that of the network turned so that no antimeridian is near."""
    g, turned, ch, codes = flights
    i = codes.index(airport)
    place, turned_place = g.node_coordinates()[i], turned.node_coordinates()[i]
    here = nb.location_fragility(g, ch, config(*place, radius=radius_km * 1000.0))
    there = nb.location_fragility(turned, ch, config(*turned_place, radius=radius_km * 1000.0))
    assert summary(here)[:5] == summary(there)[:5]
    assert here.isolation_risk == pytest.approx(there.isolation_risk, abs=1e-12)
    assert here.reachable_nodes >= 2


def test_tiles_at_180_degrees_answer_as_tiles_elsewhere():
    """A box whose eastern edge is 180 over a grid across it: the tiles' analyses take in the
    nodes east of 180, as the same box and grid at 10 degrees do."""
    def tiles(lon0):
        g = grid(lon0, k=12)
        c = nb.TileConfig(min_lat=-0.004, max_lat=0.004, min_lon=lon0 - 0.006, max_lon=lon0,
                          tile_size_meters=300.0, location_config=config(0.0, 0.0, radius=300.0))
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            return nb.tiled_fragility_analysis(g, nb.build_ch(g), c)

    at_180, at_10 = tiles(180.0), tiles(10.0)
    assert (at_180.rows, at_180.cols) == (at_10.rows, at_10.cols) and len(at_180.tiles) > 4
    assert [summary(t.fragility) for t in at_180.tiles] == [summary(t.fragility) for t in at_10.tiles]
    assert at_180.mean_isolation_risk == at_10.mean_isolation_risk > 0
    assert max(t.fragility.subgraph_nodes for t in at_180.tiles) > 0


# --- the warnings of places far from the network ------------------------------------------------


def caught(call):
    with warnings.catch_warnings(record=True) as found:
        warnings.simplefilter("always")
        call()
    return [str(w.message) for w in found if w.category is nb.FarFromNetworkWarning]


def test_a_network_across_180_gives_no_swap_hint_for_a_place_elsewhere():
    """A network on both sides of 180 spans a few degrees of longitude, not the globe: a place
    in the Atlantic whose (lon, lat) reading falls in its latitudes is not called swapped."""
    g = grid(180.0, lat0=-17.0, k=6)
    ch = nb.build_ch(g)
    messages = caught(lambda: nb.location_fragility(g, ch, config(-10.0, -17.0, radius=1000.0)))
    assert len(messages) == 1 and "Swapping" not in messages[0]
    assert re.search(r"no node of the graph lies within 1000 m of config.center \(-10\.000000, -17\.000000\)",
                     messages[0])
    # Away from 180 the hint still comes where the reading fits: the network at (-17, 10).
    g = grid(10.0, lat0=-17.0, k=6)
    messages = caught(lambda: nb.location_fragility(g, nb.build_ch(g), config(10.0, -17.0, radius=1000.0)))
    assert len(messages) == 1 and "Swapping latitude and longitude" in messages[0]


def ring(*vertices):
    p = nb.Polygon()
    p.vertices = [nb.Coord(lat, lon) for lat, lon in vertices]
    return p


def test_places_split_at_180_are_reported_where_they_are():
    """Two rings of one place cut at 180 (as GeoJSON cuts them), with no node inside but a
    network near: the warning's centre is near 180 and its distance small, not the centre of a
    box around the globe (0 degrees) and thousands of kilometres."""
    g = grid(180.0, lat0=-17.0, k=6)
    west = ring((-17.1, 179.9), (-17.1, 180.0), (-17.05, 180.0), (-17.05, 179.9))
    east = ring((-17.1, -180.0), (-17.1, -179.9), (-17.05, -179.9), (-17.05, -180.0))
    for call in (lambda: nb.hazard_edge_probabilities(g, [(west, 0.5), (east, 0.5)]),
                 lambda: nb.assign_nodes_to_regions(g, [nb.RegionSpec(region_id="w", boundary=west),
                                                       nb.RegionSpec(region_id="e", boundary=east)])):
        messages = caught(call)
        assert len(messages) == 1, messages
        found = re.search(r"the nearest node is (\d+) m from the centre of its box \((-?[\d.]+), (-?[\d.]+)\)",
                          messages[0])
        assert found, messages[0]
        metres, lat, lon = int(found[1]), float(found[2]), float(found[3])
        assert (lat, abs(lon)) == (-17.075, 180.0)
        assert metres < 10000


# --- the radius ---------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def placed():
    g = grid(10.0, k=12)
    return g, nb.build_ch(g)


def test_an_infinite_radius_takes_in_every_node(placed):
    g, ch = placed
    results = {r: summary(nb.location_fragility(g, ch, config(0.0, 10.0, radius=r)))
               for r in (math.inf, 1e9, 2.1e7)}
    assert results[math.inf] == results[1e9] == results[2.1e7]
    assert results[math.inf][1] == g.node_count  # the area: every node (before any contraction)
    assert caught(lambda: nb.location_fragility(g, ch, config(0.0, 10.0, radius=math.inf))) == []
    # Far from the network, inf still finds it (its nearest node is at a finite distance).
    assert nb.location_fragility(g, ch, config(60.0, -100.0, radius=math.inf)).subgraph_nodes == g.node_count


@pytest.mark.parametrize("radius, shown", [(math.nan, "nan"), (-5.0, "-5"), (-math.inf, "-inf"), (-1e-300, "-1e-300")])
def test_a_radius_that_is_no_distance_is_refused(placed, radius, shown):
    g, ch = placed
    with pytest.raises(ValueError, match="^" + re.escape(f"location_fragility: radius_meters must be a number >= 0 (got "
                                                         f"{shown}); inf takes in every node") + "$"):
        nb.location_fragility(g, ch, config(0.0, 10.0, radius=radius))
    tiles = nb.TileConfig(min_lat=-0.001, max_lat=0.001, min_lon=9.999, max_lon=10.001,
                          location_config=config(0.0, 10.0, radius=radius))
    with pytest.raises(ValueError, match="^" + re.escape(f"tiled_fragility_analysis: location_config.radius_meters "
                                                         f"must be a number >= 0 (got {shown})")):
        nb.tiled_fragility_analysis(g, ch, tiles)


def test_the_warning_keeps_its_rule_for_valid_radii(placed):
    """Zero and finite radii warn as before when no node lies within them."""
    g, ch = placed
    near = caught(lambda: nb.location_fragility(g, ch, config(0.0, 10.0 + 10 * STEP, radius=100.0)))
    assert len(near) == 1 and "no node of the graph lies within 100 m of config.center" in near[0]
    assert len(caught(lambda: nb.location_fragility(g, ch, config(0.0, 10.0005, radius=0.0)))) == 1
    assert caught(lambda: nb.location_fragility(g, ch, config(0.0, 10.0, radius=400.0))) == []
