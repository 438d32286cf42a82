"""The backend's minimum and maximum spanning edges and trees against networkx itself.

networkx's answer is the oracle in every detail: the same edges in the same order and
orientation, the graph's own data dicts (the very objects, as networkx yields them), the
same keys; Kruskal's ties fall to networkx's edge order, Prim's to its roots (the order
of networkx's set of nodes) and push order. The graphs tell those apart: many equal
weights, zeros, negatives, NaN with ignore_nan, self loops, parallel keys of different
weights, string and tuple labels, several components; and real ones: Rome's roads and a
power grid.
"""
from __future__ import annotations

import itertools
import math
import random

import numpy as np
import pytest

import networkx as nx
from nubrix.nx_backend import backend_interface as B
from nubrix.nx_backend import convert_from_nx, dispatch_log
from nubrix.nx_backend.interface import OLDER_NETWORKX
from test_networkx_backend_measures import assert_decision, make_graph, rome_roads

pytestmark = pytest.mark.skipif(OLDER_NETWORKX is not None, reason=f"networkx {nx.__version__} is older than "
                                "the backend's (it declines every call)")

EDGES = ("minimum_spanning_edges", "maximum_spanning_edges")
TREES = ("minimum_spanning_tree", "maximum_spanning_tree")
ALGORITHMS = ("kruskal", "prim")


def same_edges(ours, theirs):
    assert len(ours) == len(theirs), (ours, theirs)
    for a, b in zip(ours, theirs):
        assert len(a) == len(b), (a, b)
        for x, y in zip(a, b):
            if isinstance(y, dict):
                assert x is y, (a, b)  # the graph's own data dict
            else:
                assert type(x) is type(y) and x == y, (a, b)


def same_tree(T, U):
    assert type(T) is type(U) and T.graph == U.graph
    assert list(T.nodes(data=True)) == list(U.nodes(data=True))
    # Adjacency in the same order, each edge's data equal (new dicts in both).
    assert [(n, list(T._adj[n].items())) for n in T] == [(n, list(U._adj[n].items())) for n in U]


def add_odd_weights(G, seed):
    """Negative weights, and NaN on a few edges."""
    r = random.Random(seed)
    for *_, d in G.edges(data=True):
        d["weight"] = r.choice([-2, -1, 0, -0.5, 1, math.nan if r.random() < 0.15 else 3])


def all_calls():
    for name, algorithm, keys, data in itertools.product(EDGES, ALGORITHMS, (True, False), (True, False)):
        yield name, {"algorithm": algorithm, "keys": keys, "data": data}


@pytest.mark.parametrize("kind", [nx.Graph, nx.MultiGraph])
@pytest.mark.parametrize("weights", ["ints", "floats", "mixed", "missing", "odd"])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_spanning_edges_are_networkx_answers(kind, weights, seed):
    G = make_graph(kind, "ints" if weights == "odd" else weights, seed)
    if weights == "odd":
        add_odd_weights(G, seed)
    has_nan = weights == "odd" and any(math.isnan(d["weight"]) for *_, d in G.edges(data=True))
    converted = convert_from_nx(G)
    for name, kwargs in all_calls():
        for ignore_nan in (False, True):
            if has_nan and not ignore_nan:  # networkx raises when it meets the NaN: left to it
                with pytest.raises(NotImplementedError, match="NaN"):
                    getattr(B, name)(converted, ignore_nan=ignore_nan, **kwargs)
                continue
            ours = list(getattr(B, name)(converted, ignore_nan=ignore_nan, **kwargs))
            same_edges(ours, list(getattr(nx, name)(G, ignore_nan=ignore_nan, **kwargs)))


@pytest.mark.parametrize("kind", [nx.Graph, nx.MultiGraph])
@pytest.mark.parametrize("name", TREES)
@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("subclass", [False, True])
def test_spanning_trees_are_networkx_graphs(kind, name, algorithm, subclass):
    class Roads(kind):  # networkx builds the tree of G's own class
        pass

    G = make_graph(Roads if subclass else kind, "mixed", 4)
    G.graph["name"] = "roads"
    for i, node in enumerate(G):
        G.nodes[node]["rank"] = i
    with dispatch_log() as log:
        ours = getattr(nx, name)(G, algorithm=algorithm, backend="nubrix")
    assert log.ran == [name]
    same_tree(ours, getattr(nx, name)(G, algorithm=algorithm))
    # The tree's data dicts are its own, as add_edges_from and add_nodes_from make them.
    owned = {id(d) for *_, d in G.edges(data=True)} | {id(d) for _, d in G.nodes(data=True)}
    assert not owned & ({id(d) for *_, d in ours.edges(data=True)} | {id(d) for _, d in ours.nodes(data=True)})


def ties_and_loops():
    """Every weight equal but one zero and one negative; a self loop lighter than any edge;
    parallel keys whose lightest is not the first; labels whose set order is not G's."""
    G = nx.MultiGraph()
    G.add_nodes_from(["b", ("a", 1), 7, "z", 3, ("c",), "isolated"])
    for u, v, w in [("b", 7, 1), (7, "z", 1), ("z", "b", 1), (("a", 1), 3, 1), (3, ("c",), 1), (("c",), ("a", 1), 1),
                    ("b", ("a", 1), 1), ("z", 3, 0), (7, 7, -5), ("b", 7, -1), ("b", 7, 1.0), (3, "z", 1)]:
        G.add_edge(u, v, weight=w)
    return G


@pytest.mark.parametrize("simple", [False, True])
def test_ties_self_loops_and_parallel_keys(simple):
    G = ties_and_loops()
    if simple:
        G = nx.Graph(G)
    converted = convert_from_nx(G)
    for name, kwargs in all_calls():
        same_edges(list(getattr(B, name)(converted, **kwargs)), list(getattr(nx, name)(G, **kwargs)))


def test_edges_follow_edits_made_in_place():
    G = nx.cycle_graph(40)
    converted = convert_from_nx(G)
    before = list(B.minimum_spanning_edges(converted, algorithm="prim"))
    G[3][4]["weight"] = -1
    G[10][11]["weight"] = 5
    after = list(B.minimum_spanning_edges(converted, algorithm="prim"))
    assert after != before
    same_edges(after, list(nx.minimum_spanning_edges(G, algorithm="prim")))


def test_rome_road_graph(data_dir):
    """Rome's roads (int travel times, many equal ones) as an undirected graph and multigraph."""
    D = rome_roads(data_dir)
    for G in (nx.Graph(D), nx.MultiGraph(D)):
        converted = convert_from_nx(G)
        for name, algorithm in itertools.product(EDGES, ALGORITHMS):
            ours = list(getattr(B, name)(converted, algorithm=algorithm))
            same_edges(ours, list(getattr(nx, name)(G, algorithm=algorithm)))
    with dispatch_log() as log:
        T = nx.minimum_spanning_tree(G, backend="nubrix")
    assert log.ran == ["minimum_spanning_tree"]
    same_tree(T, nx.minimum_spanning_tree(G))


def test_power_grid(data_dir):
    import nubrix as nb

    graph, _ = nb.load_opfdata_graph(str(data_dir / "power" / "msr_new_england.pyg.json"))
    s, t, w = graph.to_coo()
    G = nx.Graph()
    G.add_weighted_edges_from(zip(s.tolist(), t.tolist(), w.tolist()))
    converted = convert_from_nx(G)
    for name, algorithm in itertools.product(EDGES, ALGORITHMS):
        same_edges(list(getattr(B, name)(converted, algorithm=algorithm)),
                   list(getattr(nx, name)(G, algorithm=algorithm)))


@pytest.mark.parametrize("name,args,kwargs,declined", [
    ("minimum_spanning_edges", (), {"algorithm": "boruvka"}, "argument 'algorithm' is 'boruvka'"),
    ("maximum_spanning_tree", (), {"algorithm": "borůvka"}, "argument 'algorithm'"),
    ("minimum_spanning_tree", ("weight", "nope"), {}, "argument 'algorithm' is 'nope'"),
    ("minimum_spanning_edges", (), {"weight": lambda u, v, d: 1}, "argument 'weight' is a callable"),
    ("minimum_spanning_tree", (), {"algorithm": "prim"}, None),
    ("maximum_spanning_edges", ("prim",), {}, None),
])
def test_what_is_left_to_networkx(name, args, kwargs, declined):
    assert_decision(name, args, kwargs, declined)


@pytest.mark.parametrize("name", TREES)
def test_directed_trees_are_left_to_networkx_which_raises(name):
    G = nx.path_graph(40, create_using=nx.DiGraph)
    with pytest.raises(NotImplementedError, match="directed"):
        B.can_run(name, (G,), {})
    with nx.config.backend_priority(algos=["nubrix"]), dispatch_log() as log, \
            pytest.raises(nx.NetworkXNotImplemented, match="not implemented for directed type"):
        getattr(nx, name)(G)
    assert not log.ran


@pytest.mark.parametrize("value", ["3", 2 ** 53, np.float32(1.5), np.int32(2)])
def test_other_weights_are_left_to_networkx(value):
    G = nx.path_graph(5)
    G[1][2]["weight"] = value
    for name in EDGES:
        with pytest.raises(NotImplementedError):
            getattr(B, name)(convert_from_nx(G))
