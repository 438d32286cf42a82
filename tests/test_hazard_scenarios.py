"""Hazard footprints and zones: the edges inside a polygon and per-edge failure
probabilities, against a brute-force even-odd test written here."""
import math

import numpy as np
import pytest

import _nubrix as nb


def polygon(points):
    p = nb.Polygon()
    p.vertices = [nb.Coord(lat, lon) for lat, lon in points]
    return p


def geo_graph(coords, edges):
    """Edges (u, v) in listed CSR order per source; coords [(lat, lon)] or None."""
    n = len(coords) if coords is not None else 1 + max(max(u, v) for u, v in edges)
    s = np.array([u for u, _ in edges], np.uint32)
    t = np.array([v for _, v in edges], np.uint32)
    c = None if coords is None else np.array(coords, np.float64)
    return nb.Graph.from_coo(n, s, t, np.ones(len(edges)), c)


def inside(point, ring):
    """Even-odd rule: count the ring edges that a ray from the point towards
    larger longitudes crosses."""
    lat, lon = point
    crossings = 0
    for (alat, alon), (blat, blon) in zip(ring, ring[1:] + ring[:1]):
        if (alat > lat) == (blat > lat):
            continue
        t = (lat - alat) / (blat - alat)
        if lon < alon + t * (blon - alon):
            crossings += 1
    return len(ring) >= 3 and crossings % 2 == 1


def csr_pairs(g):
    s, t, _ = g.to_coo()
    return list(zip(s.tolist(), t.tolist()))


def random_geo_case(rng, n=60, m=180):
    coords = rng.uniform(0.0, 10.0, (n, 2)).tolist()
    edges = [tuple(int(x) for x in rng.integers(0, n, 2)) for _ in range(m)]
    edges += edges[:10]  # parallel edges
    edges += [(3, 3), (4, 4)]  # self loops
    return coords, geo_graph(coords, edges)


def star(rng, centre, spikes=7):
    """A concave ring: alternating long and short radii around a centre."""
    angles = np.sort(rng.uniform(0, 2 * np.pi, 2 * spikes))
    radii = np.where(np.arange(2 * spikes) % 2 == 0, rng.uniform(2.5, 5.0, 2 * spikes), rng.uniform(0.5, 2.0, 2 * spikes))
    return [(centre[0] + r * math.sin(a), centre[1] + r * math.cos(a)) for a, r in zip(angles, radii)]


# ------------------------------------------------------------------ edges_in_polygon

def test_worked_example_keeps_csr_order_parallel_edges_and_loops():
    coords = [(0.0, 0.0), (1.0, 1.0), (5.0, 5.0)]
    g = geo_graph(coords, [(0, 1), (0, 1), (0, 0), (1, 0), (1, 2), (2, 1)])
    tri = polygon([(-1.0, -1.0), (-1.0, 3.0), (3.0, 1.0)])
    assert nb.edges_in_polygon(g, tri) == [(0, 1), (0, 1), (0, 0), (1, 0)]
    assert nb.edges_in_polygon(graph=g, polygon=tri) == [(0, 1), (0, 1), (0, 0), (1, 0)]


@pytest.mark.parametrize("seed", range(6))
def test_random_polygons_match_brute_force(seed):
    rng = np.random.default_rng(seed)
    coords, g = random_geo_case(rng)
    rings = [star(rng, rng.uniform(3, 7, 2)), rng.uniform(0, 10, (5, 2)).tolist()]  # concave; self-intersecting
    for ring in rings:
        ring = [tuple(p) for p in ring]
        expected = [(u, v) for u, v in csr_pairs(g) if inside(coords[u], ring) and inside(coords[v], ring)]
        assert nb.edges_in_polygon(g, polygon(ring)) == expected
        assert nb.edges_in_polygon(g, polygon(ring + ring[:1])) == expected  # a closing vertex changes nothing


@pytest.mark.parametrize("ring", [[], [(0.0, 0.0)], [(0.0, 0.0), (9.0, 9.0)], [(0, 0), (0, 10), (0, 0)]],
                         ids=["empty", "one vertex", "two vertices", "two distinct"])
def test_degenerate_rings_hold_nothing(ring):
    rng = np.random.default_rng(1)
    _, g = random_geo_case(rng)
    assert nb.edges_in_polygon(g, polygon(ring)) == []


def test_graph_without_coordinates_has_nothing_inside():
    g = geo_graph(None, [(0, 1), (1, 0), (1, 2)])
    big = polygon([(-90, -180), (-90, 180), (90, 180), (90, -180)])  # the whole earth
    assert nb.edges_in_polygon(g, big) == []
    assert nb.hazard_edge_probabilities(g, [(big, 0.8)], 0.25).tolist() == [0.25] * 3


def test_edges_in_polygon_is_one_function():
    doc = nb.edges_in_polygon.__doc__
    assert "Overloaded" not in doc and "hazard footprint" in doc
    with pytest.raises(TypeError):
        nb.edges_in_polygon(geo_graph(None, [(0, 1)]), [(0.0, 0.0)] * 3)


# -------------------------------------------------------- hazard_edge_probabilities

SQUARE = [(0.0, 0.0), (0.0, 4.0), (4.0, 4.0), (4.0, 0.0)]
SHIFTED = [(2.0, 2.0), (2.0, 6.0), (6.0, 6.0), (6.0, 2.0)]


def zone_graph():
    # node 0, 1 in both squares; node 2 only in SQUARE; node 3 outside both
    coords = [(3.0, 3.0), (3.5, 3.5), (1.0, 1.0), (9.0, 9.0)]
    return geo_graph(coords, [(0, 1), (0, 2), (1, 3), (1, 0), (2, 0), (3, 3)])  # listed in CSR order


@pytest.mark.parametrize("zones, baseline, expected", [
    ([(SQUARE, 0.3), (SHIFTED, 0.7)], 0.0, [0.7, 0.3, 0.0, 0.7, 0.3, 0.0]),
    ([(SHIFTED, 0.7), (SQUARE, 0.3)], 0.0, [0.7, 0.3, 0.0, 0.7, 0.3, 0.0]),
    ([(SQUARE, 0.3), (SHIFTED, 0.7)], 0.9, [0.9] * 6),
    ([(SQUARE, 1.5)], 0.1, [1.5, 1.5, 0.1, 1.5, 1.5, 0.1]),  # kept as given
    ([(SQUARE, -0.2)], -0.5, [-0.2, -0.2, -0.5, -0.2, -0.2, -0.5]),
    ([(SQUARE, math.nan)], -0.5, [0.0, 0.0, -0.5, 0.0, 0.0, -0.5]),  # NaN counts as 0
    ([(SQUARE, 0.4)], math.nan, [0.4, 0.4, 0.0, 0.4, 0.4, 0.0]),
    ([([], 0.9), ([(0.0, 0.0), (5.0, 5.0)], 0.9)], 0.2, [0.2] * 6),  # empty and two-vertex rings raise nothing
    ([], 0.05, [0.05] * 6),
])
def test_zone_table(zones, baseline, expected):
    g = zone_graph()
    out = nb.hazard_edge_probabilities(g, [(polygon(r), p) for r, p in zones], baseline)
    assert out.dtype == np.float64 and out.tolist() == expected


def test_nodes_on_the_bounding_box_are_decided_by_the_ring():
    tri = polygon([(0.0, 0.0), (0.0, 2.0), (2.0, 1.0)])
    # node 0 on the box's bottom edge and inside; node 1 the top vertex, outside by
    # the even-odd rule; node 2 inside; node 3 on the box's side, outside the ring
    g = geo_graph([(0.0, 1.0), (2.0, 1.0), (0.5, 1.0), (1.9, 0.0)], [(0, 2), (1, 2), (2, 3), (2, 0)])
    assert nb.hazard_edge_probabilities(g, [(tri, 0.6)]).tolist() == [0.6, 0.0, 0.0, 0.6]


@pytest.mark.parametrize("seed", range(4))
def test_random_zones_match_brute_force(seed):
    rng = np.random.default_rng(100 + seed)
    coords, g = random_geo_case(rng)
    zones = [([tuple(p) for p in star(rng, rng.uniform(2, 8, 2))], float(rng.uniform(0, 1))) for _ in range(5)]
    baseline = 0.1
    expected = []
    for u, v in csr_pairs(g):
        value = baseline
        for ring, p in zones:
            if inside(coords[u], ring) and inside(coords[v], ring):
                value = max(value, p)
        expected.append(value)
    out = nb.hazard_edge_probabilities(g, [(polygon(r), p) for r, p in zones], baseline)
    assert out.tolist() == expected


def test_hazard_arguments():
    g = zone_graph()
    assert nb.hazard_edge_probabilities(g, []).tolist() == [0.0] * 6  # baseline defaults to 0
    assert nb.hazard_edge_probabilities(g, [[polygon(SQUARE), 1]])[0] == 1.0  # any two-item sequence
    empty = nb.hazard_edge_probabilities(geo_graph([(0.0, 0.0)], []), [(polygon(SQUARE), 0.5)])
    assert empty.dtype == np.float64 and empty.shape == (0,)
    for bad in ([(polygon(SQUARE),)], [(SQUARE, 0.5)], [(polygon(SQUARE), "x")]):
        with pytest.raises(TypeError):
            nb.hazard_edge_probabilities(g, bad)
