"""FarFromNetworkWarning at the edges of a place: a node exactly at the radius from the centre,
or exactly on a side of a tiled analysis's box, is in the place (no warning), one a unit in the
last place further is not; and a ring of fewer than three vertices among the zones of a call
takes no part in the box whose centre the warning names."""
import re
import warnings

import numpy as np
import pytest

import _nubrix as nb
from nubrix.network import haversine_m

# Two nodes on the parallel 43 N, 0.01 degrees apart.
NODES = [[43.0, 7.0], [43.0, 7.01]]


@pytest.fixture(scope="module")
def two_nodes():
    g = nb.Graph.from_coo(2, [0], [1], [1.0], NODES)
    return g, nb.build_ch(g)


def far_warnings(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, [str(w.message) for w in caught if issubclass(w.category, nb.FarFromNetworkWarning)]


CENTRE = (43.0, 7.0001)
TO_NODE = float(haversine_m(*CENTRE, *NODES[0]))  # 8.13 m, as the library measures it


@pytest.mark.parametrize("radius, warns", [(TO_NODE, False), (float(np.nextafter(TO_NODE, 0.0)), True),
                                           (TO_NODE * 2, False)], ids=["at the radius", "an ulp past it", "inside"])
def test_a_node_at_the_radius_is_near(two_nodes, radius, warns):
    g, ch = two_nodes
    config = nb.LocationFragilityConfig()
    config.center, config.radius_meters = nb.Coord(*CENTRE), radius
    result, caught = far_warnings(lambda: nb.location_fragility(g, ch, config))
    assert result.subgraph_nodes == 0  # too few nodes for an analysis either way
    assert len(caught) == warns
    if warns:
        assert caught[0].startswith("location_fragility: no node of the graph lies within 8 m of config.center")
        assert "the nearest node is 8 m away" in caught[0]


# (case, box (min_lat, max_lat, min_lon, max_lon), warns): tiles of 2 km rated within 1 m of
# their centres find no node, so the box alone decides.
BOXES = [
    ("a node on the south side", (43.0, 43.01, 6.99, 7.005), False),
    ("a node on the north side", (42.99, 43.0, 6.99, 7.005), False),
    ("a node on the east side", (42.995, 43.005, 6.97, 7.0), False),
    ("a node on the west side", (42.995, 43.005, 7.01, 7.03), False),
    ("a box of no height through a node", (43.0, 43.0, 6.99, 7.005), False),
    ("a box of no width through a node", (42.99, 43.01, 7.01, 7.01), False),
    ("a box just north of the nodes", (43.00001, 43.01, 6.99, 7.02), True),
    ("a box just east of the nodes", (42.99, 43.01, 7.01001, 7.02), True),
]


@pytest.mark.parametrize("box, warns", [b[1:] for b in BOXES], ids=[b[0] for b in BOXES])
def test_a_node_on_a_side_of_the_box_is_inside(two_nodes, box, warns):
    g, ch = two_nodes
    config = nb.TileConfig()
    config.min_lat, config.max_lat, config.min_lon, config.max_lon = box
    config.tile_size_meters = 2000.0
    config.location_config.radius_meters = 1.0
    config.location_config.monte_carlo_runs = 1
    result, caught = far_warnings(lambda: nb.tiled_fragility_analysis(g, ch, config))
    assert all(t.fragility.subgraph_nodes == 0 for t in result.tiles)
    assert len(caught) == warns
    if warns:
        centre = f"({(box[0] + box[1]) / 2:.6f}, {(box[2] + box[3]) / 2:.6f})"
        assert caught[0].startswith("tiled_fragility_analysis: no node of the graph lies inside the box of config")
        assert f"from the centre of its box {centre}" in caught[0]


def ring(*points):
    polygon = nb.Polygon()
    polygon.vertices = [nb.Coord(lat, lon) for lat, lon in points]
    return polygon


FAR = [(10.0, 10.0), (10.0, 10.01), (10.01, 10.01), (10.01, 10.0)]


@pytest.mark.parametrize("small", [[(43.0, 7.0), (43.0, 7.01)], [(-50.0, -50.0)], []], ids=len)
def test_rings_of_fewer_than_three_vertices_take_no_part_in_the_box(two_nodes, small):
    g, _ = two_nodes
    zones = [(ring(*small), 0.5), (ring(*FAR), 0.5)]
    _, caught = far_warnings(lambda: nb.hazard_edge_probabilities(g, zones, 0.0))
    assert len(caught) == 1
    assert "from the centre of its box (10.005000, 10.005000)" in caught[0]
    metres = int(re.search(r"the nearest node is (\d+) m", caught[0]).group(1))
    nearest = min(haversine_m(10.005, 10.005, *node) for node in NODES)
    assert abs(metres - nearest) <= 1


@pytest.fixture(scope="module")
def with_a_lone_node():
    """The two nodes and their edge, and a third node without edges 5 km to the north-east."""
    return nb.Graph.from_coo(3, [0], [1], [1.0], NODES + [[43.05, 7.05]])


AROUND_LONE = [(43.04, 7.04), (43.04, 7.06), (43.06, 7.06), (43.06, 7.04)]


@pytest.mark.parametrize("call", [
    lambda g: nb.hazard_edge_probabilities(g, [(ring(*FAR), 0.5), (ring(*AROUND_LONE), 0.5)], 0.0),
    lambda g: nb.hazard_edge_probabilities(g, [(ring(*AROUND_LONE), 0.5), (ring(*FAR), 0.5)], 0.0),
    lambda g: nb.edges_in_polygon(g, ring(*AROUND_LONE)),
], ids=["far zone first", "far zone last", "one polygon"])
def test_a_zone_holding_a_node_without_edges_is_a_place(with_a_lone_node, call):
    """The call finds no edge there, but a node: the place is on the network, and no zone of
    the call, first or last, is far from it."""
    result, caught = far_warnings(lambda: call(with_a_lone_node))
    assert list(np.asarray(result).ravel()) in ([], [0.0]) and caught == []
