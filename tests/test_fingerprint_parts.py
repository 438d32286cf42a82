"""Each part of a graph that an object is made from takes part in the fingerprint the object
carries: a hierarchy of a graph with the same node count, edge count and weights is refused
when one edge goes to another target or leaves from another node; an assignment of nodes to
regions is refused when one node moves along a parallel or a meridian alone; a zero of either
sign is the same number in both."""
import re

import numpy as np
import pytest

import _nubrix as nb

COORDS = [[0.0, 0.0], [0.0, 0.01], [0.01, 0.0], [0.01, 0.01]]
SOURCES, TARGETS, WEIGHTS = [0, 0, 1, 2], [1, 2, 3, 3], [1.0, 2.0, 3.0, 4.0]
EDGES_OF_ANOTHER = "the hierarchy was built from another graph (same node count, different edges or weights)"
PLACES_OF_ANOTHER = "the assignment was built from another graph (same node count, nodes at other coordinates)"


def graph(sources=SOURCES, targets=TARGETS, weights=WEIGHTS, coords=COORDS):
    return nb.Graph.from_coo(4, sources, targets, weights, coords)


@pytest.fixture(scope="module")
def built():
    g = graph()
    ch = nb.build_ch(g)
    region = nb.RegionSpec()
    region.region_id = "all"
    region.boundary = nb.Polygon()
    region.boundary.vertices = [nb.Coord(-1, -1), nb.Coord(-1, 1), nb.Coord(1, 1), nb.Coord(1, -1)]
    return ch, nb.ShortcutIndex(ch), nb.assign_nodes_to_regions(g, [region])


# (case, graph, refused by the hierarchy, refused by the assignment)
GRAPHS = [
    ("the same graph", graph(), False, False),
    ("one edge to another target", graph(targets=[1, 3, 3, 3]), True, False),
    ("one edge from another node", graph(sources=[0, 1, 1, 2]), True, False),
    ("one weight other", graph(weights=[1.0, 2.0, 3.0, 4.5]), True, False),
    ("one node along a parallel", graph(coords=[[0.0, 0.0], [0.0, 0.02], [0.01, 0.0], [0.01, 0.01]]), False, True),
    ("one node along a meridian", graph(coords=[[0.0, 0.0], [0.02, 0.01], [0.01, 0.0], [0.01, 0.01]]), False, True),
    ("zeros of the other sign", graph(coords=[[-0.0, -0.0], [0.0, 0.01], [0.01, -0.0], [0.01, 0.01]]), False, False),
    ("no coordinates", graph(coords=None), False, True),
]


@pytest.mark.parametrize("g, edges_refused, places_refused", [c[1:] for c in GRAPHS], ids=[c[0] for c in GRAPHS])
def test_objects_are_refused_exactly_when_their_part_of_the_graph_differs(built, g, edges_refused, places_refused):
    ch, index, assignment = built
    if edges_refused:
        with pytest.raises(ValueError, match="^" + re.escape(f"route_fragility: {EDGES_OF_ANOTHER}") + "$"):
            nb.route_fragility(ch, index, g, 0, 3)
    else:
        assert nb.route_fragility(ch, index, g, 0, 3).primary_distance == 4.0
    if places_refused:
        with pytest.raises(ValueError, match="^" + re.escape(f"summarize_border_edges: {PLACES_OF_ANOTHER}") + "$"):
            nb.summarize_border_edges(g, assignment)
    else:
        assert nb.summarize_border_edges(g, assignment).total_border_edges == 0


def test_a_zero_weight_of_either_sign_builds_one_hierarchy():
    plus = graph(weights=[0.0, 2.0, 3.0, 4.0])
    minus = graph(weights=[-0.0, 2.0, 3.0, 4.0])
    assert np.signbit(minus.to_coo()[2][0])
    ch = nb.build_ch(plus)
    assert nb.route_fragility(ch, nb.ShortcutIndex(ch), minus, 0, 3).primary_distance == 3.0
