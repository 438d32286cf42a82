"""Network.nearest_nodes decides between close candidates as its docstring says: the node at
the least great-circle distance wins, the lowest node number only where two distances are
exactly equal, and strongly_connected=True searches the largest strongly connected component,
of several as large the one holding the lowest node number.

The fixtures are made to tell these rules apart: two nodes at exactly the same great-circle
distance whose chord lengths (what a k-d tree on unit vectors measures) differ in the last
place, two nodes a few units in the last place apart where the chord says the opposite, and
graphs with several largest components, the one holding the lowest node neither the first nor
the last that a component labelling finds."""
import math

import numpy as np
import pytest

import _nubrix as nb
from nubrix import Network
from nubrix.network import haversine_m

pytest.importorskip("scipy", reason="scipy is not installed (requirements-pydata.txt)")


def east_west(lat, lon, west, east):
    """Two nodes on the parallel of the point, `west` and `east` degrees of longitude."""
    return [[lat, west], [lat, east]]


# (case, point (lat, lon), node coordinates, index of the expected node, relation of the two
# great-circle distances: "equal" or "<" (node 0 nearer) or ">" (node 1 nearer)).
# All values are exact binary fractions, so the differences of coordinates are exact.
D9, D12 = 2.0 ** -9, 2.0 ** -12
FAR_BY_TWO_ULPS = 122.84399414062503  # 122.84375 + 2**-12, two units in the last place further east
TWO_NODE_CASES = [
    # Exactly equal distances east and west of the point; the chords differ in the last place
    # and favour node 1. The lowest node number wins.
    ("equal, chord favours the higher node", (37.90625, -169.0625),
     east_west(37.90625, -169.0625, -169.0625 - D9, -169.0625 + D9), 0, "equal"),
    ("equal, chord favours the lower node", (37.90625, -169.0625),
     east_west(37.90625, -169.0625, -169.0625 + D9, -169.0625 - D9), 0, "equal"),
    ("equal, north and east on the equator", (0.0, 0.0), [[0.0, 0.001], [0.001, 0.0]], 0, "equal"),
    ("equal, one place twice", (43.7, 7.4), [[43.75, 7.45], [43.75, 7.45]], 0, "equal"),
    # Nearly equal: node 0 is two units in the last place further, and the chords say it is the
    # nearer one. The great-circle distance wins, whatever the node numbers.
    ("nearer by two ulps is the higher node", (42.625, 122.84375),
     east_west(42.625, 122.84375, FAR_BY_TWO_ULPS, 122.84375 - D12), 1, ">"),
    ("nearer by two ulps is the lower node", (42.625, 122.84375),
     east_west(42.625, 122.84375, 122.84375 - D12, FAR_BY_TWO_ULPS), 0, "<"),
    # Nearly equal by a relative 1e-10 (inside any tolerance a search keeps for float noise).
    ("nearer by 1e-10 is the higher node", (0.0, 0.0), [[0.0, 0.01 * (1 + 1e-10)], [0.0, -0.01]], 1, ">"),
]


def relation(metres):
    return "equal" if metres[0] == metres[1] else "<" if metres[0] < metres[1] else ">"


@pytest.mark.parametrize("point, coords, expected, how", [c[1:] for c in TWO_NODE_CASES],
                         ids=[c[0] for c in TWO_NODE_CASES])
def test_the_nearer_node_wins_and_the_lowest_only_on_exact_ties(point, coords, expected, how):
    coords = np.array(coords, dtype=np.float64)
    metres = haversine_m(point[0], point[1], coords[:, 0], coords[:, 1])
    assert relation(metres) == how, metres  # the fixture is what its name says
    net = Network(nb.Graph.from_coo(2, [0], [1], [1.0], coords), ["first", "second"])
    node, distance = net.nearest_nodes(*point)
    assert (node, distance) == (["first", "second"][expected], metres[expected])
    # The same point among others in one call, and in the strongly connected search of a graph
    # whose two nodes reach each other.
    ids, distances = net.nearest_nodes([point[0], 0.0, point[0]], [point[1], 0.0, point[1]])
    assert ids[0] == ids[2] == node and distances[0] == distance
    both = Network(nb.Graph.from_coo(2, [0, 1], [1, 0], [1.0, 1.0], coords), ["first", "second"])
    assert both.nearest_nodes(*point, strongly_connected=True) == (node, distance)


def brute_nearest(coords, members, lat, lon):
    """Nearest member by great-circle distance, the lowest node number on equal distances."""
    d = haversine_m(np.asarray(lat)[:, None], np.asarray(lon)[:, None], coords[members, 0][None, :],
                    coords[members, 1][None, :])
    return members[np.argmin(d, axis=1)], d.min(axis=1)


def cycles(*groups):
    """Edges making each group of nodes one directed cycle."""
    return [(g[i], g[(i + 1) % len(g)]) for g in groups for i in range(len(g)) if len(g) > 1]


# (case, node count, edges, the nodes of the component searched). Nodes stand on the equator
# 0.01 degrees apart in node order, so every node has its own nearest member.
COMPONENT_CASES = [
    # Three components of two nodes, joined one way (1 -> 0 -> 2), and a single node: the one
    # holding node 0 is neither the first nor the last that scipy's labelling lists.
    ("three as large, node 0 in one", 7, cycles((1, 4), (0, 5), (2, 3)) + [(1, 0), (0, 2), (6, 0)], [0, 5]),
    ("three as large, node 0 alone", 7, cycles((2, 5), (1, 6), (3, 4)) + [(2, 1), (1, 3), (0, 1)], [1, 6]),
    ("two as large", 6, cycles((3, 5), (1, 2)) + [(5, 1), (0, 3), (4, 1)], [1, 2]),
    # Size first: the component of the lowest node is smaller than the largest.
    ("one largest, the lowest node in a smaller one", 7, cycles((0, 1), (4, 6, 5), (2, 3)) + [(1, 4), (3, 4)],
     [4, 5, 6]),
    ("every node alone", 4, [(0, 1), (1, 2), (2, 3)], [0]),
]


@pytest.mark.parametrize("n, edges, members", [c[1:] for c in COMPONENT_CASES], ids=[c[0] for c in COMPONENT_CASES])
def test_strongly_connected_search_takes_the_largest_component_holding_the_lowest_node(n, edges, members):
    coords = np.column_stack((np.zeros(n), 0.01 * np.arange(n)))
    sources, targets = zip(*edges)
    graph = nb.Graph.from_coo(n, list(sources), list(targets), [1.0] * len(edges), coords)
    ids = [f"n{i}" for i in range(n)]
    net = Network(graph, ids)
    # Every node's own place, and places between neighbours.
    lat = np.zeros(2 * n - 1)
    lon = 0.005 * np.arange(2 * n - 1)
    nodes, best = brute_nearest(coords, np.array(members), lat, lon)
    found, metres = net.nearest_nodes(lat, lon, strongly_connected=True)
    assert found.tolist() == [ids[i] for i in nodes] and metres.tolist() == best.tolist()
    # Without the restriction every node is its own nearest node.
    found, metres = net.nearest_nodes(coords[:, 0], coords[:, 1])
    assert found.tolist() == ids and (metres == 0).all()


def test_a_graph_of_one_node_and_one_without_nodes():
    one = Network(nb.Graph.from_coo(1, [], [], [], [[43.7, 7.4]]), ["only"])
    ids, metres = one.nearest_nodes([43.7, -43.7], [7.4, -172.6])  # the node and its antipode
    assert ids.tolist() == ["only", "only"] and metres[0] == 0.0
    assert metres[1] == haversine_m(43.7, 7.4, -43.7, -172.6)
    assert one.nearest_nodes(0.0, 0.0, strongly_connected=True)[0] == "only"
    with pytest.raises(ValueError, match="^Network.nearest_nodes: the graph has no node"):
        Network(nb.Graph.from_coo(0, [], [], [], np.empty((0, 2)))).nearest_nodes(0.0, 0.0)


@pytest.mark.parametrize("lat, lon, bad", [
    (90.0, 180.0, None), (-90.0, -180.0, None),          # the edges of the ranges are places
    (90.000001, 0.0, 0), (0.0, -180.000001, 0), ([0.0, 0.0], [0.0, math.inf], 1), (math.nan, 0.0, 0),
])
def test_points_are_checked_against_both_ranges(lat, lon, bad):
    net = Network(nb.Graph.from_coo(2, [0], [1], [1.0], [[0.0, 0.0], [1.0, 1.0]]))
    if bad is None:
        net.nearest_nodes(lat, lon)
        return
    with pytest.raises(ValueError, match=f"point {bad}"):
        net.nearest_nodes(lat, lon)


def vincenty_sphere_m(lat1, lon1, lat2, lon2):
    """Great-circle distance by Vincenty's formula on the sphere of diameter 12,742,000 m: an
    independent and well-conditioned form, equal to the haversine up to rounding."""
    p1, p2, dl = np.radians(lat1), np.radians(lat2), np.radians(np.subtract(lon2, lon1))
    y = np.hypot(np.cos(p2) * np.sin(dl), np.cos(p1) * np.sin(p2) - np.sin(p1) * np.cos(p2) * np.cos(dl))
    x = np.sin(p1) * np.sin(p2) + np.cos(p1) * np.cos(p2) * np.cos(dl)
    return 6_371_000.0 * np.arctan2(y, x)


def test_haversine_is_the_great_circle_distance_on_the_librarys_sphere():
    rng = np.random.default_rng(7)
    lat1, lon1 = rng.uniform(-89, 89, 500), rng.uniform(-180, 180, 500)
    # From a hundred metres to half the globe away (nearer, the differences of the degrees
    # given, not either formula, decide the last digits).
    step = 10.0 ** rng.uniform(-3, 2, 500)
    lat2, lon2 = np.clip(lat1 + step * rng.uniform(-1, 1, 500), -90, 90), lon1 + step * rng.uniform(-1, 1, 500)
    assert np.allclose(haversine_m(lat1, lon1, lat2, lon2), vincenty_sphere_m(lat1, lon1, lat2, lon2),
                       rtol=1e-9, atol=0)
    # A quarter of a meridian is a quarter of the circumference.
    assert haversine_m(0.0, 0.0, 90.0, 0.0) == pytest.approx(math.pi * 12_742_000.0 / 4, rel=1e-15)
    # The distance nearest_nodes reports is this one.
    net = Network(nb.Graph.from_coo(1, [], [], [], [[lat2[0], lon2[0]]]))
    assert net.nearest_nodes(lat1[0], lon1[0])[1] == haversine_m(lat1[0], lon1[0], lat2[0], lon2[0])
