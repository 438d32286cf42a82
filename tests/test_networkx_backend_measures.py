"""The backend's distance measures (closeness, harmonic, average shortest path length,
efficiencies, eccentricity and its extremes) against networkx itself, the oracle.

The answers must be networkx's objects: equal values of the same Python types (an int
eccentricity stays an int, a sum of int weights stays an int), dicts in the same key
order (harmonic_centrality's keys come in the order of networkx's set of nodes), the
same exception with the same message. The graphs tell orders and sums apart: ties,
zero weights, ints and floats mixed, self loops, parallel edges, one-way edges, string
and tuple labels, several components; and real ones: a piece of Rome's road graph,
Monaco's osmnx roads and a power grid.
"""
from __future__ import annotations

import random

import numpy as np
import pytest

import networkx as nx
from nubrix.nx_backend import backend_interface as B
from nubrix.nx_backend import convert_from_nx
from nubrix.nx_backend.interface import OLDER_NETWORKX
from nx_answers import same

pytestmark = pytest.mark.skipif(OLDER_NETWORKX is not None, reason=f"networkx {nx.__version__} is older than "
                                "the backend's (it declines every call)")




def outcome(call):
    try:
        return "ok", call()
    except (nx.NetworkXException, ValueError, KeyError, TypeError, ZeroDivisionError) as error:
        return type(error), str(error)


def assert_decision(name, args, kwargs, declined):
    """The backend's can_run on path_graph(40): True when `declined` is None, else a
    refusal (returned or raised) that names it."""
    G = nx.path_graph(40)
    try:
        answer = B.can_run(name, (G, *args), kwargs)
    except NotImplementedError as refusal:
        answer = str(refusal)
    if declined is None:
        assert answer is True
    else:
        assert declined in answer


def agree(name, G, *args, **kwargs):
    """The backend's answer on G converted is networkx's on G."""
    kind, value = outcome(lambda: getattr(B, name)(convert_from_nx(G), *args, **kwargs))
    expected_kind, expected = outcome(lambda: getattr(nx, name)(G, *args, **kwargs))
    assert kind == expected_kind, (value, expected)
    same(value, expected)


WEIGHTS = {
    "ints": lambda r: r.choice([0, 1, 1, 2, 3]),
    "floats": lambda r: r.choice([0.0, 0.1, 0.2, 0.7, 1.5]),
    "mixed": lambda r: r.choice([1, 2, 0.1, 0.3, True]),
    "missing": lambda r: r.choice([None, 1, 2]),
    # osmnx's lengths are NumPy's float64: results are NumPy scalars where networkx's are,
    # and Python's sum() adds them without its float loop's compensation.
    "numpy": lambda r: r.choice([np.float64(0.1), np.float64(0.7), np.float64(0.2), np.float64(1e15)]),
    "numpy mixed": lambda r: r.choice([np.float64(0.1), np.int64(2), 1, 0.1, 0.7, np.float64(0.3)]),
}
KINDS = [nx.Graph, nx.DiGraph, nx.MultiGraph, nx.MultiDiGraph]


def make_graph(kind, weights, seed, n=26, m=70, connected=False):
    """Labels out of order (strings and tuples), ties, a zero self loop, parallel keys;
    several components and isolated nodes unless `connected` (then a ring joins all)."""
    r = random.Random(seed)
    G = kind()
    labels = [f"n{i}" if i % 3 else (i, "t") for i in range(n)]
    r.shuffle(labels)
    G.add_nodes_from(labels)
    for _ in range(m):
        u, v = r.choice(labels[: n - 3]), r.choice(labels[: n - 3])
        w = WEIGHTS[weights](r)
        if w is None:
            G.add_edge(u, v)
        else:
            G.add_edge(u, v, weight=w)
    if connected:
        for u, v in zip(labels, labels[1:] + labels[:1]):
            G.add_edge(u, v, weight=WEIGHTS[weights](r) or 1)
    a, b = labels[n - 6], labels[n - 5]
    G.add_edge(a, a, weight=0)
    if G.is_multigraph():
        G.add_edge(a, b, weight=2)
        G.add_edge(a, b, weight=0.5)
    return G


GRAPHS = [pytest.param(kind, weights, seed, id=f"{kind.__name__}-{weights}-{seed}")
          for kind in KINDS for weights in WEIGHTS for seed in (1, 2)]

# (name, args, kwargs): the same call to networkx and to the backend.
MEASURES = [
    ("closeness_centrality", (), {}),
    ("closeness_centrality", (), {"distance": "weight"}),
    ("closeness_centrality", (), {"distance": "weight", "wf_improved": False}),
    ("harmonic_centrality", (), {}),
    ("harmonic_centrality", (), {"distance": "weight"}),
    ("average_shortest_path_length", (), {}),
    ("average_shortest_path_length", (), {"weight": "weight"}),
    ("average_shortest_path_length", (), {"weight": "weight", "method": "unweighted"}),
    ("average_shortest_path_length", (), {"method": "no such"}),
    ("eccentricity", (), {}),
    ("eccentricity", (), {"weight": "weight"}),
    ("diameter", (), {}),
    ("diameter", (), {"weight": "weight"}),
    ("radius", (), {"weight": "weight"}),
    ("periphery", (), {"weight": "weight"}),
    ("center", (), {"weight": "weight"}),
]
UNDIRECTED = [("global_efficiency", (), {}), ("local_efficiency", (), {})]


@pytest.mark.parametrize("connected", [False, True], ids=["parts", "connected"])
@pytest.mark.parametrize("kind,weights,seed", GRAPHS)
def test_measures_are_networkx_answers(kind, weights, seed, connected):
    G = make_graph(kind, weights, seed, connected=connected)
    for name, args, kwargs in MEASURES + ([] if G.is_directed() else UNDIRECTED):
        agree(name, G, *args, **kwargs)


@pytest.mark.parametrize("kind", KINDS)
def test_one_node_and_lists_of_nodes(kind):
    G = make_graph(kind, "mixed", 3, connected=True)
    a, b = list(G)[4], list(G)[9]
    for name, args, kwargs in [("closeness_centrality", (a,), {}), ("closeness_centrality", (b, "weight"), {}),
                               ("closeness_centrality", ("absent",), {}),
                               ("closeness_centrality", ("absent", "weight"), {}),
                               ("eccentricity", (a,), {"weight": "weight"}), ("eccentricity", ([b, a, "x"],), {}),
                               ("eccentricity", (5,), {}), ("eccentricity", ([[1]],), {})]:
        agree(name, G, *args, **kwargs)


@pytest.mark.parametrize("make", [nx.Graph, nx.DiGraph, lambda: nx.path_graph(1), lambda: nx.path_graph(2)])
def test_empty_and_tiny_graphs(make):
    G = make()
    for name, args, kwargs in MEASURES + ([] if G.is_directed() else UNDIRECTED):
        if name in ("eccentricity", "diameter", "radius", "periphery", "center") and len(G) == 0:
            continue  # left to networkx (can_run declines it: networkx 3.7 raises where 3.6 did not)
        agree(name, G, *args, **kwargs)


@pytest.mark.parametrize("name,args,kwargs,declined", [
    ("center", (nx.path_graph(5),), {}, True),  # networkx's tree center
    ("center", (nx.path_graph(5),), {"weight": "weight"}, False),
    ("center", (nx.cycle_graph(5),), {}, False),
    ("diameter", (nx.cycle_graph(5),), {"usebounds": True}, True),
    ("diameter", (nx.cycle_graph(5, create_using=nx.DiGraph),), {"usebounds": True}, False),
    ("eccentricity", (nx.cycle_graph(5),), {"sp": {}}, True),
    ("harmonic_centrality", (nx.cycle_graph(5), [1, 2]), {}, True),
    ("harmonic_centrality", (nx.cycle_graph(5),), {"sources": [1]}, True),
    ("average_shortest_path_length", (nx.cycle_graph(5),), {"method": "floyd-warshall"}, True),
    ("average_shortest_path_length", (nx.cycle_graph(5),), {"method": "dijkstra"}, False),
    ("closeness_centrality", (nx.cycle_graph(5),), {"distance": lambda u, v, d: 1}, True),
    ("closeness_centrality", (nx.cycle_graph(5),), {"sp": {0: {0: 0}}}, True),
    ("closeness_centrality", (nx.cycle_graph(5),), {"sp": None}, False),
    ("eccentricity", (nx.Graph(),), {}, True),
    ("radius", (nx.DiGraph(),), {"weight": "weight"}, True),
])
def test_what_is_left_to_networkx(name, args, kwargs, declined):
    # A declined call is refused with the reason (networkx then runs it itself).
    try:
        answer = B.can_run(name, args, kwargs)
    except NotImplementedError as refusal:
        answer = str(refusal)
    assert (answer is not True) == declined, answer


def test_given_eccentricities_are_used():
    G = nx.cycle_graph(6)
    e = {0: 5, 1: 2, 2: 2, 3: 7}
    for name in ("diameter", "radius", "center", "periphery"):
        agree(name, G, e=e)


def test_sums_keep_networkx_order_on_many_float_ties():
    # Rounding tells the order of additions apart: 0.1-weights over a grid with 0.7s.
    G = nx.grid_2d_graph(9, 8)
    r = random.Random(5)
    for u, v in G.edges:
        G[u][v]["weight"] = r.choice([0.1, 0.1, 0.2, 0.7, 0.3])
    for name, args, kwargs in MEASURES + UNDIRECTED:
        agree(name, G, *args, **kwargs)



SUM_TERMS = {
    "python": [1, 2, 0.1, 0.1, 0.7, 0.3, 1e15],
    # From the first NumPy scalar on, sum() adds plainly; its type is NumPy's.
    "numpy": [1, 2, 0.1, 0.1, 0.7, 0.3, 1e15, np.float64(0.1), np.int64(3)],
}
MARK_TYPES = {0: int, 1: float, 2: np.int64, 3: np.float64}


@pytest.mark.parametrize("terms", SUM_TERMS.values(), ids=SUM_TERMS.keys())
@pytest.mark.parametrize("compensated", [False, True], ids=["plain", "compensated"])
def test_native_sums_add_as_each_python_does(compensated, terms):
    # Python's sum() adds floats plainly up to 3.11 and with Neumaier's compensation from
    # 3.12 (ints still plain): the native sums follow either rule, whichever this Python
    # runs, to the last bit. Ints first, then floats of 0.1s that round differently.
    import sys

    import _nubrix
    from nubrix.nx_backend import distance_measures as dm

    assert dm._COMPENSATED_SUMS is (sys.version_info >= (3, 12))
    G = nx.grid_2d_graph(7, 6)
    r = random.Random(11)
    for u, v in G.edges:
        G[u][v]["weight"] = r.choice(terms)
    H = convert_from_nx(G, edge_attrs={"weight": 1})
    graph, marks, _ = dm._search_graph(H, "weight", "test")
    sources = np.arange(len(G), dtype=np.uint32)
    found = _nubrix._nx_distance_sweep(graph, sources, True, marks, False, True, compensated)
    every = []
    for k, u in enumerate(G):
        lengths = list(nx.single_source_dijkstra_path_length(G, u).values())
        every += lengths
        expected = dm._python_sum(lengths, compensated)
        assert found["total"][k] == expected and MARK_TYPES[found["total_mark"][k]] is type(expected), u
    assert found["chained_total"] == dm._python_sum(every, compensated)
    assert MARK_TYPES[found["chained_mark"]] is type(dm._python_sum(every, compensated))
    assert sum(every) == dm._python_sum(every, bool(dm._COMPENSATED_SUMS))
    if not any(isinstance(t, np.generic) for t in terms):  # NumPy's terms end the compensation early
        assert dm._python_sum(every, True) != dm._python_sum(every, False)  # the fixture tells the rules apart

def _ball(G, count):
    """The first `count` nodes a breadth-first search from G's first node reaches."""
    first = next(iter(G))
    nodes = [first] + [v for _, v in nx.bfs_edges(G.to_undirected(as_view=True), first)]
    return G.subgraph(nodes[:count]).copy()


def rome_roads(data_dir):
    """Rome's road graph (DIMACS), int travel times."""
    G = nx.DiGraph()
    with open(data_dir / "dimacs" / "rome99.gr") as f:
        for row in f:
            if row.startswith("a "):
                _, u, v, w = row.split()
                G.add_edge(int(u), int(v), weight=int(w))
    return G


def rome(data_dir, count):
    return _ball(rome_roads(data_dir), count)


ROAD_MEASURES = [("closeness_centrality", (), {"distance": "weight"}), ("harmonic_centrality", (), {}),
                 ("harmonic_centrality", (), {"distance": "weight"}), ("eccentricity", (), {"weight": "weight"}),
                 ("average_shortest_path_length", (), {"weight": "weight"})]


def test_rome_road_graph(data_dir):
    G = rome(data_dir, 250)
    core = G.subgraph(max(nx.strongly_connected_components(G), key=len)).copy()
    for name, args, kwargs in ROAD_MEASURES:
        agree(name, core, *args, **kwargs)
    U = nx.Graph(G)
    for name, args, kwargs in UNDIRECTED + [("closeness_centrality", (), {})]:
        agree(name, U, *args, **kwargs)


def test_monaco_osmnx_roads(osmnx_monaco):
    G = _ball(osmnx_monaco, 400)
    # osmnx's lengths are NumPy floats, which the backend answers as Python floats (its
    # documented difference): made Python floats here, the values compared exactly.
    for _, _, d in G.edges(data=True):
        d["length"] = float(d["length"])
    core = G.subgraph(max(nx.strongly_connected_components(G), key=len)).copy()
    for name, args, kwargs in ROAD_MEASURES:
        kwargs = {k: ("length" if v == "weight" else v) for k, v in kwargs.items()}
        agree(name, core, *args, **kwargs)
    agree("local_efficiency", nx.MultiGraph(G))


def test_power_grid(data_dir):
    import nubrix as nb

    graph, _ = nb.load_opfdata_graph(str(data_dir / "power" / "msr_new_england.pyg.json"))
    s, t, w = graph.to_coo()
    G = nx.Graph()
    G.add_weighted_edges_from(zip(s.tolist(), t.tolist(), w.tolist()))
    for name, args, kwargs in [("closeness_centrality", (), {"distance": "weight"}),
                               ("harmonic_centrality", (), {"distance": "weight"}), ("diameter", (), {"weight": "weight"}),
                               ("global_efficiency", (), {}), ("local_efficiency", (), {})]:
        agree(name, G, *args, **kwargs)


@pytest.mark.parametrize("kind", [nx.Graph, nx.MultiGraph])
@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("m", [24, 40])
def test_articulation_points_and_biconnected_components(kind, seed, m):
    # Sparse graphs: many cut nodes and blocks, self loops, parallel keys, tuple labels.
    G = make_graph(kind, "ints", seed, m=m)
    for name in ("articulation_points", "biconnected_components"):
        kind_b, ours = outcome(lambda: list(getattr(B, name)(convert_from_nx(G))))
        kind_n, theirs = outcome(lambda: list(getattr(nx, name)(G)))
        assert kind_b == kind_n == "ok"
        assert ours == theirs and [list(c) for c in ours] == [list(c) for c in theirs] if name.startswith("bi") \
            else ours == theirs


def test_biconnected_on_roads(data_dir, osmnx_monaco):
    for G in (nx.Graph(rome(data_dir, 3000)), nx.MultiGraph(osmnx_monaco)):
        assert list(B.articulation_points(convert_from_nx(G))) == list(nx.articulation_points(G))
        ours, theirs = list(B.biconnected_components(convert_from_nx(G))), list(nx.biconnected_components(G))
        assert [list(c) for c in ours] == [list(c) for c in theirs]


@pytest.mark.parametrize("kind,weights,seed", GRAPHS[::4])
def test_descendants_and_ancestors(kind, weights, seed):
    G = make_graph(kind, weights, seed, m=40)
    for name in ("descendants", "ancestors"):
        for node in list(G)[:8] + ["absent", (99, "t")]:
            kind_b, ours = outcome(lambda: getattr(B, name)(convert_from_nx(G), node))
            kind_n, theirs = outcome(lambda: getattr(nx, name)(G, node))
            assert kind_b == kind_n and ours == theirs
            if kind_n == "ok":
                assert list(ours) == list(theirs)


def test_a_graph_class_that_shows_other_edges_is_left_to_networkx():
    """networkx's k-components approximation works on a complement graph whose adjacency
    dicts hold the edges it does not have: read as stored, every answer would be wrong."""
    from networkx.algorithms.approximation import k_components
    from networkx.algorithms.approximation.kcomponents import _AntiGraph

    anti = _AntiGraph(nx.path_graph(40))
    with pytest.raises(NotImplementedError, match="argument 'G' is a _AntiGraph"):
        B.can_run("biconnected_components", (anti,), {})
    assert B.can_run("biconnected_components", (nx.path_graph(12),), {}) is True
    G = nx.karate_club_graph()
    plain = k_components(G)
    with nx.config.backend_priority(algos=["nubrix"]):
        assert k_components(G) == plain
        assert list(nx.biconnected_components(anti)) == list(nx.biconnected_components(anti, backend="networkx"))
