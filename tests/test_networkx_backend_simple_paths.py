"""The backend's shortest_simple_paths (Yen's algorithm) against networkx itself, the oracle.

The first k paths must be networkx's, in networkx's order: graphs full of ties (unit grids,
repeated and zero weights) tell apart any spur search, root or candidate order that differs
from networkx's; errors are networkx's exceptions and messages, raised when networkx raises
them (at the first path: both are generators).
"""
from __future__ import annotations

import itertools
import random

import pytest

import networkx as nx
from nubrix.nx_backend import backend_interface as B
from nubrix.nx_backend import convert_from_nx, dispatch_log
from nubrix.nx_backend.interface import OLDER_NETWORKX
from test_networkx_backend_measures import WEIGHTS, make_graph, outcome, rome_roads

pytestmark = pytest.mark.skipif(OLDER_NETWORKX is not None, reason=f"networkx {nx.__version__} is older than "
                                "the backend's (it declines every call)")


def first(paths, k):
    return list(itertools.islice(paths, k))


def agree(G, source, target, k, weight=None):
    """The backend's first k paths on G converted are networkx's on G (or the same error)."""
    kind, value = outcome(lambda: first(B.shortest_simple_paths(convert_from_nx(G), source, target, weight), k))
    expected_kind, expected = outcome(lambda: first(nx.shortest_simple_paths(G, source, target, weight), k))
    assert (kind, value) == (expected_kind, expected)
    return expected


def grid(directed=False, weights=None, seed=0, size=6):
    """A grid whose rows and columns are tied everywhere; one-way streets when directed
    (each street one way or both, drawn), weights drawn from `weights` when given."""
    r = random.Random(seed)
    G = nx.grid_2d_graph(size, size)
    if directed:
        D = nx.DiGraph()
        D.add_nodes_from(G)
        for u, v in G.edges:
            way = r.choice(("both", "both", "forth", "back"))
            if way != "back":
                D.add_edge(u, v)
            if way != "forth":
                D.add_edge(v, u)
        G = D
    if weights is not None:
        for u, v in G.edges:
            G[u][v]["weight"] = r.choice(weights)
    return G


GRIDS = [
    pytest.param(False, None, id="unit"),
    pytest.param(True, None, id="one-way-unit"),
    pytest.param(False, [1, 2], id="repeated-ints"),
    pytest.param(True, [1, 1, 2], id="one-way-repeated-ints"),
    pytest.param(False, [0, 0, 1], id="zeros"),
    pytest.param(True, [0.0, 0.5, 0.5, 1.0], id="one-way-floats-zeros"),
    pytest.param(False, [0.1, 0.2, 0.3], id="inexact-floats"),  # 0.1 + 0.2 != 0.3: sums as networkx sums
]


@pytest.mark.parametrize("directed,weights", GRIDS)
@pytest.mark.parametrize("seed", [1, 2])
def test_grids_full_of_ties(directed, weights, seed):
    G = grid(directed, weights, seed)
    corners = [((0, 0), (5, 5)), ((5, 0), (0, 5)), ((2, 3), (3, 2)), ((0, 0), (0, 1))]
    for source, target in corners:
        paths = agree(G, source, target, 25)
        agree(G, source, target, 25, weight="weight")
        if not directed:
            assert len(paths) == 25


@pytest.mark.parametrize("kind", [nx.Graph, nx.DiGraph])
@pytest.mark.parametrize("weights", list(WEIGHTS))
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_labelled_graphs(kind, weights, seed):
    """String and tuple labels out of order, a zero self loop, several components: every
    simple path between some pairs (up to 200; the generator's end included where fewer), weighted and not."""
    G = make_graph(kind, weights, seed, n=14, m=30, connected=seed == 3)
    nodes = list(G)
    r = random.Random(seed)
    for source, target in [r.sample(nodes, 2) for _ in range(6)] + [(nodes[0], nodes[-1])]:
        agree(G, source, target, 200)
        agree(G, source, target, 200, weight="weight")
        agree(G, source, target, 200, weight="no such attribute")


@pytest.mark.parametrize("kind", [nx.Graph, nx.DiGraph])
def test_a_meeting_keeps_its_path_when_a_later_gain_is_lost_in_rounding(kind):
    """A road closed by a huge weight: 2 -> 3 is first met at 1e15 + 0.3, then 2 is reached
    from 3 through 1 at 0.2, a gain the total's rounding loses. networkx keeps the path it
    met, [0, 2, 3], and offers [0, 2, 1, 3] only after it."""
    G = kind()
    G.add_weighted_edges_from([(0, 1, 0.2), (0, 2, 1e15), (0, 3, 0.1), (1, 2, 0.1), (1, 3, 0.1), (2, 3, 0.3)])
    if G.is_directed():
        G.add_weighted_edges_from([(v, u, w) for u, v, w in list(G.edges(data="weight"))])
    found = agree(G, 0, 3, 10, weight="weight")
    assert found.index([0, 2, 3]) < found.index([0, 2, 1, 3])


def test_source_is_target():
    G = grid(weights=[1, 2])
    for weight in (None, "weight"):
        assert agree(G, (1, 1), (1, 1), 5, weight) == [[(1, 1)]]
    G.add_edge("a", "a", weight=0)
    agree(G, "a", "a", 5)


ERRORS = [
    ("missing", (0, 0), nx.NodeNotFound),
    ((0, 0), "missing", nx.NodeNotFound),
    ([0, 0], (0, 0), nx.NodeNotFound),  # unhashable: not in G
    ((0, 0), "alone", nx.NetworkXNoPath),
    ("alone", (0, 0), nx.NetworkXNoPath),
]


@pytest.mark.parametrize("source,target,error", ERRORS)
@pytest.mark.parametrize("weight", [None, "weight"])
def test_errors_are_networkx_errors_at_the_first_path(source, target, error, weight):
    G = grid(directed=True, weights=[1, 2])
    G.add_node("alone")
    paths = B.shortest_simple_paths(convert_from_nx(G), source, target, weight)  # raises nothing yet
    with pytest.raises(error) as raised:
        next(paths)
    with pytest.raises(error) as expected:
        next(nx.shortest_simple_paths(G, source, target, weight))
    assert str(raised.value) == str(expected.value)


def test_one_way_no_path_after_the_first():
    """A target reached one way only: one path, then the end, as networkx."""
    G = nx.DiGraph([(0, 1), (1, 2), (2, 0)])
    assert agree(G, 0, 2, 5) == [[0, 1, 2]]
    assert agree(G, 2, 0, 5, "weight") == [[2, 0]]


def test_multigraphs_raise_as_networkx():
    G = nx.MultiGraph([(0, 1), (0, 1), (1, 2)])
    with pytest.raises(nx.NetworkXNotImplemented, match="not implemented for multigraph type"):
        next(nx.shortest_simple_paths(G, 0, 2))
    with pytest.raises(nx.NetworkXNotImplemented, match="not implemented for multigraph type"):
        B.shortest_simple_paths(convert_from_nx(G), 0, 2)


def test_what_is_left_to_networkx():
    G = nx.path_graph(40)
    with pytest.raises(NotImplementedError, match="argument 'weight' is a callable"):
        B.can_run("shortest_simple_paths", (G, 0, 5), {"weight": lambda u, v, d: 1})
    assert B.can_run("shortest_simple_paths", (G, 0, 5), {"weight": "w"}) is True
    G[3][4]["weight"] = -1
    with pytest.raises(NotImplementedError):  # at the call, where networkx can still take it over
        B.shortest_simple_paths(convert_from_nx(G), 0, 5, "weight")


def test_edits_in_place_are_seen():
    G = grid(weights=[1])
    nx.shortest_simple_paths(G, (0, 0), (5, 5), "weight", backend="nubrix")
    converted = convert_from_nx(G)
    before = first(B.shortest_simple_paths(converted, (0, 0), (5, 5), "weight"), 3)
    for u, v in zip(before[0], before[0][1:]):
        G[u][v]["weight"] *= 1000
    after = first(B.shortest_simple_paths(converted, (0, 0), (5, 5), "weight"), 3)
    assert after == first(nx.shortest_simple_paths(G, (0, 0), (5, 5), "weight"), 3)
    assert before[0] not in after


def test_dispatched_through_networkx():
    G = grid(weights=[1, 2], size=20)
    with dispatch_log() as log:
        paths = first(nx.shortest_simple_paths(G, (0, 0), (19, 19), "weight", backend="nubrix"), 10)
    assert [(r.function, r.backend) for r in log.records] == [("shortest_simple_paths", "nubrix")]
    assert paths == first(nx.shortest_simple_paths(G, (0, 0), (19, 19), "weight"), 10)


def test_rome_road_graph(data_dir):
    """Rome's roads: int travel times with many equal ones, one-way streets."""
    G = rome_roads(data_dir)
    nodes = list(G)
    r = random.Random(7)
    pairs = [r.sample(nodes, 2) for _ in range(3)]
    for source, target in pairs:
        agree(G, source, target, 10, "weight")
        agree(G, source, target, 10)
    U = nx.Graph(G)
    source, target = pairs[0]
    agree(U, source, target, 10, "weight")


def test_native_enumeration_ends_for_good():
    """After the last path (or no path at all) the native enumeration answers the end again,
    never starting over from the last path."""
    from nubrix.nx_backend.shortest_paths import _hops

    import _nubrix

    for G, target, first_step in ((nx.path_graph(3), 2, [0, 1, 2]), (nx.Graph([(0, 1), (2, 3)]), 3, False)):
        g = convert_from_nx(G)
        paths = _nubrix._nx_simple_paths(_hops(g), _hops(g, backward=True), g.nodes, 0, target, False, True)
        assert [paths.next() for _ in range(4)] == [first_step, None, None, None]
