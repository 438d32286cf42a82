"""The backend's dijkstra_predecessor_and_distance and voronoi_cells against networkx itself,
the oracle.

The answers must be networkx's objects: every tied predecessor, each list in the order
networkx's search finds the ties (zero-weight edges and zero self loops included, also
toward nodes settled already), the predecessor dict keyed in order of discovery and the
distances in settle order, int distances as ints; Voronoi cells keyed as networkx keys
them, each set filled in networkx's order (so iterating it gives networkx's order), the
"unreachable" cell as networkx makes it; the same exception with the same message.
"""
from __future__ import annotations

import math
import random

import numpy as np
import pytest

import networkx as nx
from nubrix.nx_backend import backend_interface as B
from nubrix.nx_backend import convert_from_nx
from nubrix.nx_backend.interface import OLDER_NETWORKX
from nx_answers import same
from test_networkx_backend_measures import KINDS, WEIGHTS, assert_decision, make_graph, outcome, rome_roads

pytestmark = pytest.mark.skipif(OLDER_NETWORKX is not None, reason=f"networkx {nx.__version__} is older than "
                                "the backend's (it declines every call)")




def agree(name, G, *args, **kwargs):
    """The backend's answer on G converted is networkx's on G."""
    kind, value = outcome(lambda: getattr(B, name)(convert_from_nx(G), *args, **kwargs))
    expected_kind, expected = outcome(lambda: getattr(nx, name)(G, *args, **kwargs))
    assert kind == expected_kind, (value, expected)
    same(value, expected)


GRAPHS = [pytest.param(kind, weights, seed, id=f"{kind.__name__}-{weights}-{seed}")
          for kind in KINDS for weights in WEIGHTS for seed in (1, 2, 3)]
CUTOFFS = [None, 0, 1, 1.5, 2, 3.0, -1, True, np.float64(2.5), np.int64(2)]


@pytest.mark.parametrize("kind,weights,seed", GRAPHS)
def test_predecessors_and_distances_are_networkx_answers(kind, weights, seed):
    G = make_graph(kind, weights, seed)
    nodes = list(G)
    for source in nodes[:6] + nodes[-6:-5] + nodes[-2:]:  # nodes[-6] has a zero self loop
        for cutoff in CUTOFFS:
            agree("dijkstra_predecessor_and_distance", G, source, cutoff=cutoff)
        agree("dijkstra_predecessor_and_distance", G, source, weight=None)
        agree("dijkstra_predecessor_and_distance", G, source, None, "no such attribute")


@pytest.mark.parametrize("kind,weights,seed", GRAPHS)
def test_voronoi_cells_are_networkx_answers(kind, weights, seed):
    G = make_graph(kind, weights, seed)
    nodes = list(G)
    r = random.Random(seed)
    centers = [nodes[:1], nodes[:2], [nodes[-1]], nodes[-2:] + nodes[:3], r.sample(nodes, 5), nodes,
               set(nodes[3:7]), tuple(nodes[2:4] + nodes[2:3])]
    for chosen in centers:
        agree("voronoi_cells", G, chosen)
        agree("voronoi_cells", G, chosen, weight=None)


def ties():
    """Every kind of tie networkx's predecessor lists keep: two equal paths, a zero edge
    that reaches a node at the distance of its settled predecessor, a zero edge back to
    the source, a zero self loop, an equal path found after the node settled."""
    G = nx.DiGraph()
    G.add_edge("s", "a", weight=1)
    G.add_edge("s", "b", weight=1)
    G.add_edge("a", "c", weight=1)
    G.add_edge("b", "c", weight=1.0)
    G.add_edge("a", "b", weight=0)
    G.add_edge("b", "a", weight=0)
    G.add_edge("c", "c", weight=0)
    G.add_edge("a", "s", weight=0)
    G.add_edge("s", "s", weight=0)
    G.add_edge("c", "d", weight=2)
    G.add_edge("s", "d", weight=4)  # found first, then matched by the path through c
    G.add_edge("s", "e", weight=5)
    G.add_edge("d", "e", weight=0.5)  # a strictly shorter one restarts e's list
    G.add_edge("s", "z", weight=0)
    G.add_edge("z", "s", weight=0)
    G.add_node("lonely")
    return G


def test_every_kind_of_tie_in_networkx_order():
    G = ties()
    expected = ({"s": ["s", "z"], "a": ["s", "b"], "b": ["s", "a"], "d": ["s", "c"], "e": ["d"], "z": ["s"],
                 "c": ["a", "b", "c"]},
                {"s": 0, "z": 0, "a": 1, "b": 1, "c": 2, "d": 4, "e": 4.5})
    same(nx.dijkstra_predecessor_and_distance(G, "s"), expected)  # the oracle's own order, spelled out
    for graph in (G, nx.Graph(G), nx.MultiDiGraph(G), nx.MultiGraph(G)):
        for source in graph:
            for cutoff in (None, 0, 1, 4):
                agree("dijkstra_predecessor_and_distance", graph, source, cutoff)
        for centers in (["s"], ["c", "s"], ["a", "b"], ["lonely", "e"], ["d", "a", "d"]):
            agree("voronoi_cells", graph, centers)


def test_sources_keep_the_objects_given():
    """networkx's results hold the source as given: a NumPy int for an int node, 2.0 for 2."""
    G = nx.path_graph(5)
    nx.set_edge_attributes(G, 1, "weight")
    for source in (np.int64(2), 2.0, True):
        agree("dijkstra_predecessor_and_distance", G, source)
        agree("voronoi_cells", G, [source, 4])
    agree("voronoi_cells", G, [np.int64(0), 4.0])


ERRORS = [
    ("dijkstra_predecessor_and_distance", ("missing",), {}),
    ("dijkstra_predecessor_and_distance", ([0, 1],), {}),  # unhashable: not in G
    ("dijkstra_predecessor_and_distance", (None,), {}),
    ("voronoi_cells", (["n1", "missing"],), {}),
    ("voronoi_cells", ([],), {}),
    ("voronoi_cells", (set(),), {}),
]


@pytest.mark.parametrize("name,args,kwargs", ERRORS, ids=[f"{c[0]}-{c[1]!r}" for c in ERRORS])
def test_errors_are_networkx_errors(name, args, kwargs):
    G = make_graph(nx.DiGraph, "ints", 1)
    G.add_node("n1")
    expected_kind, _ = outcome(lambda: getattr(nx, name)(G, *args, **kwargs))
    assert expected_kind != "ok"
    agree(name, G, *args, **kwargs)


@pytest.mark.parametrize("name,args,kwargs,declined", [
    ("dijkstra_predecessor_and_distance", (0,), {"weight": lambda u, v, d: 1}, "argument 'weight' is a callable"),
    ("dijkstra_predecessor_and_distance", (0, "2"), {}, "argument 'cutoff' is '2'"),
    ("dijkstra_predecessor_and_distance", (0,), {"cutoff": math.nan}, "argument 'cutoff' is nan"),
    ("dijkstra_predecessor_and_distance", (0,), {"cutoff": 2 ** 60}, "argument 'cutoff'"),
    ("voronoi_cells", ([0],), {"weight": lambda u, v, d: 1}, "argument 'weight' is a callable"),
    ("dijkstra_predecessor_and_distance", (0, 2), {}, None),
    ("voronoi_cells", ([0, 1],), {"weight": "w"}, None),
])
def test_what_is_left_to_networkx(name, args, kwargs, declined):
    assert_decision(name, args, kwargs, declined)


def test_negative_and_nan_weights_are_left_to_networkx():
    G = nx.path_graph(4)
    nx.set_edge_attributes(G, {(0, 1): -1, (1, 2): 1, (2, 3): 1}, "weight")
    for call in (lambda g: B.dijkstra_predecessor_and_distance(g, 0), lambda g: B.voronoi_cells(g, [0])):
        with pytest.raises(NotImplementedError):
            call(convert_from_nx(G))
    G[0][1]["weight"] = math.nan
    with pytest.raises(NotImplementedError):
        B.dijkstra_predecessor_and_distance(convert_from_nx(G), 0)


def test_rome_road_graph(data_dir):
    """Rome's roads (int travel times, many equal ones): every node's lists as networkx's."""
    G = rome_roads(data_dir)
    r = random.Random(5)
    nodes = list(G)
    for source in r.sample(nodes, 4):
        agree("dijkstra_predecessor_and_distance", G, source)
        agree("dijkstra_predecessor_and_distance", G, source, cutoff=3000)
    U = nx.MultiGraph(G)
    agree("dijkstra_predecessor_and_distance", U, nodes[0])
    for count in (1, 7, 60):
        agree("voronoi_cells", G, r.sample(nodes, count))
        agree("voronoi_cells", U, r.sample(nodes, count))
    assert sum(len(p) > 1 for p in nx.dijkstra_predecessor_and_distance(G, nodes[0])[0].values()) > 0


def test_monaco_osmnx_roads(osmnx_monaco):
    G = osmnx_monaco
    nodes = list(G)
    agree("dijkstra_predecessor_and_distance", G, nodes[10], weight="length")
    agree("dijkstra_predecessor_and_distance", G, nodes[10], cutoff=500.0, weight="length")
    agree("voronoi_cells", G, nodes[::300], weight="length")
