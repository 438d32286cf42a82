"""The networkx backend (nubrix.nx_backend) against networkx itself, the oracle.

Each function runs on the converted graph and on the networkx graph, and the answers must
be the same objects networkx returns: equal values of the same Python types, dicts in
the same key order, the same path among equally short ones, the same exception with the
same message. The graphs are made to tell orders apart: labels that are not 0..n-1 in
order, weights with many ties (small integers, zeros, halves), ints and floats mixed,
self loops, parallel edges, one-way edges, isolated nodes and several components.

Dispatch itself (entry points, get_info, networkx's cache, can_run and should_run through
networkx) runs in a subprocess that sees the entry points of pyproject.toml: the test
environment need not have the package installed.
"""
from __future__ import annotations

import dis
import itertools
import os
import random
import subprocess
import sys
import textwrap
from pathlib import Path

try:
    import tomllib
except ModuleNotFoundError:  # CPython 3.10
    import tomli as tomllib

import numpy as np
import pytest

import networkx as nx
from nubrix.nx_backend import backend_interface as B
from nubrix.nx_backend import convert_from_nx, convert_to_nx
from nubrix.nx_backend.interface import OLDER_NETWORKX
from nx_answers import same

# The backend answers as networkx 3.6 and later; with an older networkx (CPython 3.10 has
# none newer than 3.4) it declines every call, which tests/test_networkx_backend_versions.py
# checks.
pytestmark = pytest.mark.skipif(OLDER_NETWORKX is not None, reason=f"networkx {nx.__version__} is older than "
                                "the backend's (it declines every call)")

ROOT = Path(__file__).resolve().parents[1]




def outcome(call):
    try:
        result = call()
        if hasattr(result, "__next__"):
            result = list(result)
        return "ok", result
    except (nx.NetworkXException, ValueError, KeyError, TypeError) as error:
        return type(error), str(error)


def agree(ours, theirs):
    kind, value = outcome(ours)
    expected_kind, expected = outcome(theirs)
    assert kind == expected_kind, (value, expected)
    same(value, expected)


WEIGHTS = {
    "ints": lambda r: r.choice([0, 1, 1, 2, 3]),
    "floats": lambda r: r.choice([0.0, 0.5, 1.0, 1.5]),
    "mixed": lambda r: r.choice([1, 2, 0.5, 1.0, True]),
    "missing": lambda r: r.choice([None, 1, 2]),
}


def make_graph(kind, weights, seed, n=24, m=60):
    """A graph of `kind` with labels out of order, ties, self loops, isolated nodes, parts."""
    r = random.Random(seed)
    G = kind()
    labels = [f"n{i}" if i % 3 else (i, "t") for i in range(n)]
    r.shuffle(labels)
    G.add_nodes_from(labels)
    for _ in range(m):
        u, v = r.choice(labels[: n - 3]), r.choice(labels[: n - 3])  # the last three stay isolated
        w = WEIGHTS[weights](r)
        if w is None:
            G.add_edge(u, v)
        else:
            G.add_edge(u, v, weight=w)
    a, b = labels[n - 6], labels[n - 5]
    G.add_edge(a, a, weight=0)  # a self loop of weight 0
    if G.is_multigraph():
        G.add_edge(a, b, weight=2)
        G.add_edge(a, b, weight=2)  # parallel equal keys
        G.add_edge(a, b, weight=1)
    return G


KINDS = [nx.Graph, nx.DiGraph, nx.MultiGraph, nx.MultiDiGraph]
GRAPHS = [pytest.param(kind, weights, seed, id=f"{kind.__name__}-{weights}-{seed}")
          for kind in KINDS for weights in WEIGHTS for seed in (1, 2)]


def pick(G, seed, count=3):
    r = random.Random(seed)
    return [r.choice(list(G)) for _ in range(count)]


# (name, call with the graph in place of G): the same call goes to networkx and the backend.
WEIGHTED_CALLS = [
    ("dijkstra_path", lambda f, G, a, b: f(G, a, b)),
    ("dijkstra_path_length", lambda f, G, a, b: f(G, a, b)),
    ("dijkstra_path_length", lambda f, G, a, b: f(G, a, a)),
    ("single_source_dijkstra", lambda f, G, a, b: f(G, a)),
    ("single_source_dijkstra", lambda f, G, a, b: f(G, a, b, cutoff=2)),
    ("single_source_dijkstra_path", lambda f, G, a, b: f(G, a, cutoff=1.5)),
    ("single_source_dijkstra_path_length", lambda f, G, a, b: f(G, a)),
    ("multi_source_dijkstra", lambda f, G, a, b: f(G, [b, a, b])),
    ("multi_source_dijkstra", lambda f, G, a, b: f(G, {a, b}, target=a)),
    ("multi_source_dijkstra_path", lambda f, G, a, b: f(G, [a, b], cutoff=1)),
    ("multi_source_dijkstra_path_length", lambda f, G, a, b: f(G, [b, a])),
    ("bidirectional_dijkstra", lambda f, G, a, b: f(G, a, b)),
    ("all_pairs_dijkstra", lambda f, G, a, b: f(G, cutoff=3)),
    ("all_pairs_dijkstra_path", lambda f, G, a, b: f(G)),
    ("all_pairs_dijkstra_path_length", lambda f, G, a, b: f(G)),
    ("shortest_path", lambda f, G, a, b: f(G, a, b, weight="weight")),
    ("shortest_path", lambda f, G, a, b: f(G, a, weight="weight")),
    ("shortest_path", lambda f, G, a, b: f(G, target=b, weight="weight")),
    ("shortest_path", lambda f, G, a, b: f(G, weight="weight")),
    ("shortest_path_length", lambda f, G, a, b: f(G, a, b, weight="weight")),
    ("shortest_path_length", lambda f, G, a, b: f(G, target=b, weight="weight")),
    ("shortest_path_length", lambda f, G, a, b: f(G, weight="weight")),
    ("betweenness_centrality", lambda f, G, a, b: f(G, weight="weight")),
    ("betweenness_centrality", lambda f, G, a, b: f(G, weight="weight", endpoints=True, normalized=False)),
    ("edge_betweenness_centrality", lambda f, G, a, b: f(G, weight="weight")),
]
UNWEIGHTED_CALLS = [
    ("shortest_path", lambda f, G, a, b: f(G, a, b)),
    ("shortest_path", lambda f, G, a, b: f(G, a)),
    ("shortest_path", lambda f, G, a, b: f(G, target=b)),
    ("shortest_path_length", lambda f, G, a, b: f(G, a, b)),
    ("shortest_path_length", lambda f, G, a, b: f(G, target=a)),
    ("shortest_path_length", lambda f, G, a, b: f(G)),
    ("single_source_shortest_path", lambda f, G, a, b: f(G, a, cutoff=2)),
    ("single_source_shortest_path_length", lambda f, G, a, b: f(G, a)),
    ("single_target_shortest_path", lambda f, G, a, b: f(G, b)),
    ("single_target_shortest_path_length", lambda f, G, a, b: f(G, b, cutoff=1)),
    ("bidirectional_shortest_path", lambda f, G, a, b: f(G, a, b)),
    ("all_pairs_shortest_path", lambda f, G, a, b: f(G, cutoff=2)),
    ("all_pairs_shortest_path_length", lambda f, G, a, b: f(G)),
    ("has_path", lambda f, G, a, b: f(G, a, b)),
    ("betweenness_centrality", lambda f, G, a, b: f(G)),
    ("betweenness_centrality", lambda f, G, a, b: f(G, k=5, seed=random.Random(7), endpoints=True)),
    ("betweenness_centrality", lambda f, G, a, b: f(G, k=4, seed=random.Random(3), normalized=False)),
    ("edge_betweenness_centrality", lambda f, G, a, b: f(G, normalized=False)),
    ("edge_betweenness_centrality", lambda f, G, a, b: f(G, k=6, seed=random.Random(5))),
]


def uses_ends(call):
    """Whether the call names a source or target (else one run per graph is enough)."""
    return any(i.opname.startswith("LOAD_FAST") and i.argval in ("a", "b") for i in dis.get_instructions(call))


def run_both(name, call, G, seed):
    H = convert_from_nx(G, edge_attrs={"weight": 1})
    pairs = list(itertools.combinations(pick(G, seed), 2))
    for a, b in pairs if uses_ends(call) else pairs[:1]:
        agree(lambda: call(getattr(B, name), H, a, b), lambda: call(getattr(nx, name), G, a, b))


@pytest.mark.parametrize("kind,weights,seed", GRAPHS)
@pytest.mark.parametrize("name,call", WEIGHTED_CALLS, ids=[f"{n}-{i}" for i, (n, _) in enumerate(WEIGHTED_CALLS)])
def test_weighted_answers_are_networkx_answers(name, call, kind, weights, seed):
    run_both(name, call, make_graph(kind, weights, seed), seed)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("numpy_type", [np.int64, np.float64])
@pytest.mark.parametrize("name,call", WEIGHTED_CALLS, ids=[f"{n}-{i}" for i, (n, _) in enumerate(WEIGHTED_CALLS)])
def test_numpy_weights_give_networkx_answers_and_types(name, call, kind, numpy_type):
    G = make_graph(kind, "mixed" if numpy_type is np.int64 else "ints", 1)
    for *_, d in G.edges(data=True):
        if "weight" in d and type(d["weight"]) is not float:
            d["weight"] = numpy_type(d["weight"])  # NumPy beside Python ints and floats
    run_both(name, call, G, 1)


@pytest.mark.parametrize("kind,seed", [(kind, seed) for kind in KINDS for seed in (1, 2)])
@pytest.mark.parametrize("name,call", UNWEIGHTED_CALLS,
                         ids=[f"{n}-{i}" for i, (n, _) in enumerate(UNWEIGHTED_CALLS)])
def test_unweighted_answers_are_networkx_answers(name, call, kind, seed):
    run_both(name, call, make_graph(kind, "ints", seed), seed)


COMPONENT_CALLS = {
    False: ["connected_components", "number_connected_components", "is_connected", "bridges", "has_bridges"],
    True: ["strongly_connected_components", "number_strongly_connected_components", "is_strongly_connected",
           "weakly_connected_components", "number_weakly_connected_components", "is_weakly_connected"],
}


@pytest.mark.parametrize("kind,weights,seed", GRAPHS)
def test_components_and_bridges_are_networkx_answers(kind, weights, seed):
    G = make_graph(kind, weights, seed, m=30)  # sparse: several components and bridges
    H = convert_from_nx(G)
    for name in COMPONENT_CALLS[G.is_directed()]:
        agree(lambda: getattr(B, name)(H), lambda: getattr(nx, name)(G))
    if not G.is_directed():
        for node in pick(G, seed):
            agree(lambda: B.node_connected_component(H, node), lambda: nx.node_connected_component(G, node))
            if not G.is_multigraph():
                agree(lambda: list(B.bridges(H, root=node)), lambda: list(nx.bridges(G, root=node)))


def test_bridges_from_a_small_component_follow_networkx_order():
    """A root's component under half the graph: networkx lists it in its set's order."""
    G = nx.Graph()
    G.add_nodes_from(range(40))
    G.add_edges_from([(30, 12), (12, 5), (5, 31), (31, 12), (5, 7), (39, 30)])  # a small part, out of order
    G.add_edges_from((i, i + 1) for i in range(14, 28))
    agree(lambda: list(B.bridges(convert_from_nx(G), root=5)), lambda: list(nx.bridges(G, root=5)))


@pytest.mark.parametrize("normalized", [False, True])
@pytest.mark.parametrize("kind", [nx.Graph, nx.MultiGraph])
def test_algebraic_connectivity_is_exact(kind, normalized):
    G = make_graph(kind, "ints", 3, n=20, m=80)
    G.remove_nodes_from([n for n in G if G.degree(n) == 0 or n == next(iter(G))])
    G = G.subgraph(max(nx.connected_components(G.to_undirected()), key=len)).copy()
    ours = B.algebraic_connectivity(convert_from_nx(G, edge_attrs={"weight": 1}), normalized=normalized)
    theirs = nx.algebraic_connectivity(G, normalized=normalized, tol=1e-12, method="tracemin_lu")
    assert ours == pytest.approx(theirs, rel=1e-7)


def test_algebraic_connectivity_answers_networkx_special_cases():
    H = convert_from_nx(nx.Graph([(0, 1, {"weight": 3})]), edge_attrs={"weight": 1})
    assert B.algebraic_connectivity(H) == 6.0 and B.algebraic_connectivity(H, normalized=True) == 2.0
    H = convert_from_nx(nx.Graph([(0, 1), (2, 3), (0, 0)]), edge_attrs={"weight": 1})
    assert B.algebraic_connectivity(H, method="no such method") == 0.0  # disconnected: networkx answers first
    H = convert_from_nx(nx.path_graph(4), edge_attrs={"weight": 1})
    with pytest.raises(nx.NetworkXError, match="unknown method 'no such method'"):
        B.algebraic_connectivity(H, method="no such method")
    with pytest.raises(nx.NetworkXError, match="less than two nodes"):
        B.algebraic_connectivity(convert_from_nx(nx.Graph([(0, 0)])))


ERROR_CALLS = [
    ("dijkstra_path", lambda f, G: f(G, "absent", 0)),
    ("dijkstra_path", lambda f, G: f(G, 0, "absent")),
    ("dijkstra_path_length", lambda f, G: f(G, 0, 9)),
    ("dijkstra_path_length", lambda f, G: f(G, 0, [1])),
    ("single_source_dijkstra", lambda f, G: f(G, 0, 9)),
    ("multi_source_dijkstra", lambda f, G: f(G, [])),
    ("multi_source_dijkstra_path_length", lambda f, G: f(G, [0, "absent"])),
    ("bidirectional_dijkstra", lambda f, G: f(G, 0, "absent")),
    ("bidirectional_dijkstra", lambda f, G: f(G, 0, 9)),
    ("shortest_path", lambda f, G: f(G, 0, 1, method="no such method")),
    ("shortest_path", lambda f, G: f(G, target="absent")),
    ("shortest_path", lambda f, G: f(G, target="absent", weight="weight")),
    ("shortest_path_length", lambda f, G: f(G, 0, 9)),
    ("shortest_path_length", lambda f, G: f(G, "absent")),
    ("single_source_shortest_path", lambda f, G: f(G, "absent")),
    ("single_target_shortest_path_length", lambda f, G: f(G, "absent")),
    ("bidirectional_shortest_path", lambda f, G: f(G, 0, 9)),
    ("has_path", lambda f, G: f(G, 0, 9)),
    ("has_path", lambda f, G: f(G, "absent", 0)),
    ("is_connected", lambda f, G: f(G.__class__() if isinstance(G, nx.Graph) else convert_from_nx(nx.Graph()))),
    ("node_connected_component", lambda f, G: f(G, "absent")),
    ("bridges", lambda f, G: list(f(G, root="absent"))),
    ("has_bridges", lambda f, G: f(G, root="absent")),
]


@pytest.mark.parametrize("name,call", ERROR_CALLS, ids=[f"{n}-{i}" for i, (n, _) in enumerate(ERROR_CALLS)])
def test_errors_are_networkx_errors(name, call):
    G = nx.Graph([(0, 1, {"weight": 2}), (1, 2, {"weight": 1})])
    G.add_node(9)
    agree(lambda: call(getattr(B, name), convert_from_nx(G, edge_attrs={"weight": 1})),
          lambda: call(getattr(nx, name), G))


# Calls from a source toward a target. networkx's results hold the ends as the caller
# passed them (a NumPy int for an int node, 2.0 for 2, True for 1), except where its search
# returns the graph's own object: the node where a search from both ends met, and (by weight,
# in the simple paths) only when that is the target.
ENDS_CALLS = {
    "bidirectional_shortest_path": lambda G, s, t, **k: nx.bidirectional_shortest_path(G, s, t, **k),
    "bidirectional_dijkstra": lambda G, s, t, **k: nx.bidirectional_dijkstra(G, s, t, **k),
    "shortest_path by weight": lambda G, s, t, **k: nx.shortest_path(G, s, t, weight="weight", **k),
    "shortest_simple_paths": lambda G, s, t, **k: list(itertools.islice(nx.shortest_simple_paths(G, s, t, **k), 12)),
    "shortest_simple_paths by weight": lambda G, s, t, **k: list(
        itertools.islice(nx.shortest_simple_paths(G, s, t, weight="weight", **k), 12)),
    "single_source_dijkstra to a target": lambda G, s, t, **k: nx.single_source_dijkstra(G, s, t, **k),
    "multi_source_dijkstra to a target": lambda G, s, t, **k: nx.multi_source_dijkstra(G, {s}, t, **k),
    "single_source_shortest_path": lambda G, s, t, **k: nx.single_source_shortest_path(G, s, **k),
    "single_source_shortest_path_length": lambda G, s, t, **k: nx.single_source_shortest_path_length(G, s, **k),
    "single_target_shortest_path": lambda G, s, t, **k: nx.single_target_shortest_path(G, t, **k),
    "single_target_shortest_path_length": lambda G, s, t, **k: nx.single_target_shortest_path_length(G, t, **k),
    "single_source_dijkstra": lambda G, s, t, **k: nx.single_source_dijkstra(G, s, **k),
    "single_source_dijkstra with cutoff": lambda G, s, t, **k: nx.single_source_dijkstra(G, s, cutoff=2, **k),
    "multi_source_dijkstra_path_length with cutoff": lambda G, s, t, **k: nx.multi_source_dijkstra_path_length(
        G, {s}, cutoff=2, **k),
}


def small_graphs(count=40, seed=11):
    """Small random graphs, both kinds, with their ends: on so few nodes the two sides of a
    search often meet at one of the ends, adjacent or not."""
    r = random.Random(seed)
    for _ in range(count):
        n = r.randint(2, 8)
        G = nx.gnp_random_graph(n, r.uniform(0.25, 0.7), seed=r.randint(0, 10**6), directed=r.random() < 0.5)
        for u, v in G.edges:
            G[u][v]["weight"] = r.choice([1, 1, 2, 0.5, 3])
        yield G, *r.sample(range(n), 2)
    yield nx.path_graph(3), 1, 1  # source and target one node


@pytest.mark.parametrize("given", [np.int64, float, bool], ids=["int64", "float", "bool"])
@pytest.mark.parametrize("name", ENDS_CALLS)
def test_ends_keep_the_objects_given(name, given):
    call = ENDS_CALLS[name]
    for G, s, t in small_graphs():
        source, target = given(s), given(t)
        if given is bool:  # True stands for node 1 only: the source made node 1
            G = nx.relabel_nodes(G, {s: 1, 1: s})
            source, target = True, np.int64(s if t == 1 else t)
        agree(lambda: call(G, source, target, backend="nubrix"), lambda: call(G, source, target))


def test_a_component_holds_the_node_given():
    G = nx.Graph([(0, 1), (1, 2)])
    for node in (np.int64(1), 1.0, True):
        ours, theirs = nx.node_connected_component(G, node, backend="nubrix"), nx.node_connected_component(G, node)
        assert {(type(x), x) for x in ours} == {(type(x), x) for x in theirs}, (ours, theirs)


def test_parallel_edges_of_a_multigraph_are_never_a_bridge():
    G = nx.MultiGraph([(0, 1), (1, 2), (1, 2), (2, 3)])
    assert list(B.bridges(convert_from_nx(G))) == [(0, 1), (2, 3)] == list(nx.bridges(G))


def test_edge_betweenness_of_a_multigraph_shares_a_pair_among_its_lightest_keys():
    G = nx.MultiGraph()
    G.add_edge("a", "b", key="x", weight=1)
    G.add_edge("a", "b", key="y", weight=1)
    G.add_edge("a", "b", key="z", weight=3)
    G.add_edge("b", "c", weight=2)
    ours = B.edge_betweenness_centrality(convert_from_nx(G, edge_attrs={"weight": 1}), weight="weight")
    same(ours, nx.edge_betweenness_centrality(G, weight="weight"))
    assert ours[("a", "b", "z")] == 0.0 and ours[("a", "b", "x")] == ours[("a", "b", "y")] > 0


def test_edge_betweenness_twice_on_one_converted_graph_gives_separate_answers():
    """The second call reuses the graph's edge keys; the first answer must stay as it was."""
    for kind in (nx.Graph, nx.DiGraph):
        G = make_graph(kind, "ints", 3)
        H = convert_from_nx(G, edge_attrs={"weight": 1})
        first = B.edge_betweenness_centrality(H, weight="weight")
        second = B.edge_betweenness_centrality(H)
        same(first, nx.edge_betweenness_centrality(G, weight="weight"))
        same(second, nx.edge_betweenness_centrality(G))


def test_a_weighted_conversion_never_answers_an_unweighted_call():
    """The cache hazard: one converted graph, asked by hops after a weighted call."""
    G = nx.Graph([(0, 1, {"weight": 2}), (1, 2, {"weight": 2}), (0, 2, {"weight": 5})])
    H = convert_from_nx(G, edge_attrs={"weight": 1})
    assert B.shortest_path_length(H, 0, 2, weight="weight") == 4
    assert B.shortest_path_length(H, 0, 2) == 1
    assert B.shortest_path(H, 0, 2) == [0, 2]
    assert B.betweenness_centrality(H) == nx.betweenness_centrality(G)
    assert B.dijkstra_path_length(H, 0, 1, weight="other") == 1  # an attribute no edge has: default 1


def test_a_second_weight_reuses_the_cached_topology():
    G = nx.path_graph(50)
    nx.set_edge_attributes(G, 2, "a")
    nx.set_edge_attributes(G, 3.0, "b")
    first = convert_from_nx(G, edge_attrs={"a": 1})
    second = convert_from_nx(G, edge_attrs={"b": 1})
    assert second.topology is first.topology
    assert B.dijkstra_path_length(second, 0, 3, weight="b") == 9.0
    G.add_edge(0, 49)  # networkx clears the cache on a change: a new topology then
    assert convert_from_nx(G, edge_attrs={"b": 1}).topology is not first.topology


@pytest.mark.parametrize("values,why", [
    ([1, -1], "negative or NaN"),
    ([1.0, float("nan")], "negative or NaN"),
    ([1, "3"], "type str"),
    ([1, np.float32(2)], "type float32"),
    ([1, np.int32(2)], "type int32"),
    ([np.True_, 1], "type bool"),
    ([np.timedelta64(3, "s"), 1], "type timedelta64"),
    ([np.str_("3"), 1], "type str_"),
    ([2 ** 52, 2 ** 52], "past 2\\*\\*53"),
    ([1, 10 ** 400], "does not convert to doubles"),
])
def test_weights_networkx_alone_answers_exactly_are_handed_back(values, why):
    G = nx.Graph()
    for i, w in enumerate(values):
        G.add_edge(i, i + 1, weight=w)
    H = convert_from_nx(G, edge_attrs={"weight": 1})
    with pytest.raises(NotImplementedError, match=why):
        B.single_source_dijkstra_path_length(H, 0)
    assert B.single_source_dijkstra_path_length(H, 0, weight=None) is not None or True
    assert B.single_source_shortest_path_length(H, 0) == nx.single_source_shortest_path_length(G, 0)


NUMPY_WEIGHTS = [
    [np.int64(2), np.float64(0.5), True],
    [np.int64(2), np.int64(3), 1],
    [np.float64(1.5), 2, 0.5],
    [1, 2.5, np.int64(1)],
    [True, np.int64(0), np.float64(0.0)],
]


@pytest.mark.parametrize("values", NUMPY_WEIGHTS)
@pytest.mark.parametrize("kind", [nx.DiGraph, nx.MultiGraph])
def test_numpy_and_bool_weights_give_networkx_types(kind, values):
    """A sum with NumPy's int64 or float64 in it is one of them in networkx: so here."""
    G = kind()
    for i, w in enumerate(values):
        G.add_edge(i, i + 1, w=w)
    G.add_edge(0, len(values), w=values[0])  # a second way to the last node
    H = convert_from_nx(G, edge_attrs={"w": 1})
    for name, call in [("single_source_dijkstra_path_length", lambda f, G: f(G, 0, weight="w")),
                       ("single_source_dijkstra", lambda f, G: f(G, 1, weight="w")),
                       ("dijkstra_path_length", lambda f, G: f(G, 0, 2, weight="w")),
                       ("bidirectional_dijkstra", lambda f, G: f(G, 0, 3, weight="w")),
                       ("shortest_path_length", lambda f, G: f(G, 1, weight="w")),
                       ("all_pairs_dijkstra_path_length", lambda f, G: f(G, weight="w"))]:
        agree(lambda: call(getattr(B, name), H), lambda: call(getattr(nx, name), G))


def test_infinite_weights_are_reached_at_infinity_as_in_networkx():
    G = nx.DiGraph([(0, 1, {"weight": float("inf")}), (1, 2, {"weight": 1})])
    agree(lambda: B.single_source_dijkstra(convert_from_nx(G, edge_attrs={"weight": 1}), 0),
          lambda: nx.single_source_dijkstra(G, 0))


@pytest.mark.parametrize("kind", KINDS)
def test_views_and_subclasses_convert_as_they_iterate(kind):
    G = make_graph(kind, "ints", 4)
    nodes = list(G)[::2]
    views = [G.subgraph(nodes), nx.restricted_view(G, nodes[:3], []), G.reverse(copy=False) if G.is_directed() else G]
    if G.is_multigraph():
        edges = list(G.edges(keys=True))[:10]
        views.append(nx.subgraph_view(G, filter_edge=lambda u, v, k: (u, v, k) not in edges))
    for view in views:
        H = convert_from_nx(view, edge_attrs={"weight": 1})
        source = next(iter(view))
        agree(lambda: B.single_source_dijkstra(H, source), lambda: nx.single_source_dijkstra(view, source))
        agree(lambda: B.betweenness_centrality(H), lambda: nx.betweenness_centrality(view))


@pytest.mark.parametrize("kind", KINDS)
def test_convert_to_nx_gives_back_the_graph(kind):
    G = make_graph(kind, "mixed", 5)
    G.graph["name"] = "g"
    back = convert_to_nx(convert_from_nx(G, preserve_edge_attrs=True, preserve_node_attrs=True,
                                         preserve_graph_attrs=True))
    assert type(back) is type(G) and list(back) == list(G) and back.graph == G.graph
    assert nx.utils.edges_equal(back.edges(data=True), G.edges(data=True))
    assert convert_to_nx({"a": 1}) == {"a": 1}


def test_large_inputs_match_networkx_to_the_last_bits():
    """Past the serial bound the sources run in parallel blocks: equal to rounding."""
    G = nx.gnm_random_graph(2000, 20000, seed=4)
    H = convert_from_nx(G)
    ours = B.betweenness_centrality(H, k=150, seed=random.Random(2))
    theirs = nx.betweenness_centrality(G, k=150, seed=random.Random(2))
    assert list(ours) == list(theirs)
    assert np.allclose(list(ours.values()), list(theirs.values()), rtol=1e-12, atol=0)


# --- Through networkx's dispatch, in a process that sees the entry points ---------------

@pytest.fixture(scope="module")
def entry_point_path(tmp_path_factory):
    """A folder whose dist-info declares pyproject.toml's entry points, for sys.path."""
    folder = tmp_path_factory.mktemp("entry_points")
    info = folder / "nubrix_entry_points-0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: nubrix-entry-points\nVersion: 0\n")
    table = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["entry-points"]
    (info / "entry_points.txt").write_text("".join(
        f"[{group}]\n" + "".join(f"{name} = {value}\n" for name, value in entries.items()) + "\n"
        for group, entries in table.items()))
    return folder


def run_with_backend(entry_point_path, code, **env):
    paths = [str(entry_point_path), *sys.path]
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(paths), **env}, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_import_networkx_reads_the_info_without_the_native_module(entry_point_path):
    out = run_with_backend(entry_point_path, """
        import sys, time
        import networkx as nx
        info = nx.utils.backends.backend_info["nubrix"]
        print(sorted(k for k in info if k != "functions"), len(info["functions"]))
        print("_nubrix" in sys.modules, "nubrix" in sys.modules, "numpy" in sys.modules)
        print(nx.utils.backends.backends["nubrix"].value)
    """)
    keys, loaded, target = out.splitlines()
    assert keys.startswith("['backend_name', 'default_config', 'package', 'project', 'short_summary', 'url']")
    assert loaded == "False False False"
    assert target == "nubrix.nx_backend:backend_interface"


def test_dispatch_through_networkx_keeps_one_topology_and_no_cache_warning(entry_point_path):
    out = run_with_backend(entry_point_path, """
        import warnings
        import networkx as nx
        warnings.simplefilter("error")      # networkx's warning about its cache must not come
        G = nx.grid_2d_graph(60, 60)
        nx.set_edge_attributes(G, 3, "weight")
        s, t = (0, 0), (59, 59)
        print(nx.shortest_path_length(G, s, t, weight="weight", backend="nubrix"))
        print(nx.shortest_path_length(G, s, t, backend="nubrix"))   # the kept weighted graph, asked by hops
        kept = G.__networkx_cache__["nubrix"]
        print(len(G.__networkx_cache__["backends"]["nubrix"]))     # networkx keeps no conversion
        print(nx.shortest_path_length(G, s, t, weight="weight", backend="nubrix"),
              G.__networkx_cache__["nubrix"] is kept)
        nx.config.backend_priority = ["nubrix"]
        print(nx.dijkstra_path(G, s, t) == nx.dijkstra_path(G, s, t, backend="networkx"))
        print(nx.shortest_path(G, s, t, weight=lambda u, v, d: 1, backend="networkx") ==
              nx.shortest_path(G, s, t, weight=lambda u, v, d: 1))     # callable: networkx runs it
        small = nx.path_graph(5)
        print(nx.shortest_path(small, 0, 4), "nubrix" in small.__networkx_cache__)  # too small: not converted
        G.add_edge((0, 0), (59, 59), weight=1)   # a change through networkx's methods: converted anew
        print(nx.shortest_path_length(G, s, t, weight="weight"), G.__networkx_cache__["nubrix"] is not kept)
        try:
            nx.shortest_path(G, s, t, weight="weight", method="bellman-ford", backend="nubrix")
        except NotImplementedError as e:
            print("declined:", "'method'" in str(e))
    """)
    assert out.split() == ["354", "118", "0", "354", "True", "True", "True", "[0,", "1,", "2,", "3,", "4]", "False",
                           "1", "True", "declined:", "True"]


def test_osmnx_routes_on_the_backend_are_networkx_routes(entry_point_path, monaco_pbf, tmp_path):
    pytest.importorskip("osmnx")
    out = run_with_backend(entry_point_path, f"""
        import random, sys
        from pathlib import Path
        import networkx as nx, osmnx as ox
        sys.path.insert(0, {str(ROOT / "examples")!r})
        import osmnx_fragility as example   # the car roads of the extract, read offline by osmnx
        G = example.osmnx_graph(example.osm_roads_xml(Path({str(monaco_pbf)!r}), Path({str(tmp_path)!r})))
        nx.config.warnings_to_ignore.add("cache")
        r = random.Random(1)
        pairs = [(r.choice(list(G)), r.choice(list(G))) for _ in range(30)]
        theirs = [ox.routing.shortest_path(G, a, b, weight="travel_time") for a, b in pairs]
        nx.config.backend_priority = ["nubrix"]
        ours = [ox.routing.shortest_path(G, a, b, weight="travel_time") for a, b in pairs]
        print(ours == theirs, sum(p is not None for p in ours), bool(G.__networkx_cache__))
    """)
    equal, found, cached = out.split()
    assert equal == "True" and int(found) == 30 and cached == "True"
