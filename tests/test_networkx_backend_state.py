"""The networkx backend's state: edits made in place, views, the caller's generator, the
decisions to decline and the record of where calls ran.

networkx itself is the oracle: after every edit the backend must answer as networkx
does on the graph as it is now.
"""
from __future__ import annotations

import math
import random
from decimal import Decimal

import numpy as np
import pytest

import networkx as nx
from nubrix.nx_backend import backend_interface as B
from nubrix.nx_backend import convert_from_nx, dispatch_log
from nubrix.nx_backend.interface import OLDER_NETWORKX

from test_networkx_backend import agree, entry_point_path, run_with_backend  # noqa: F401 (a fixture)
from test_networkx_backend_subgraphs import BALL_EDITS, ball_fixture

pytestmark = pytest.mark.skipif(OLDER_NETWORKX is not None, reason=f"networkx {nx.__version__} is older than "
                                "the backend's (it declines every call)")

KINDS = [nx.Graph, nx.DiGraph, nx.MultiGraph, nx.MultiDiGraph]


def ring(kind, n=12):
    """A ring with a chord: two ways from 0 to 6, the chord the shorter."""
    G = kind()
    for i in range(n):
        G.add_edge(i, (i + 1) % n, length=2 + i % 5)
    G.add_edge(0, 6, length=3)
    return G


def edge_data(G, u, v):
    return G[u][v][0] if G.is_multigraph() else G[u][v]


def scale(d):
    d["length"] *= 1000


def as_float(d):
    d["length"] = float(d["length"])  # the same value, another type: floats in the answer


def drop(d):
    del d["length"]  # the default weight 1 then


def as_numpy(d):
    d["length"] = np.float64(d["length"])


EDITS = [scale, as_float, drop, as_numpy]


@pytest.mark.parametrize("edit", EDITS)
@pytest.mark.parametrize("kind", KINDS)
def test_an_edit_made_in_place_is_seen(kind, edit):
    G = ring(kind)
    first = convert_from_nx(G, edge_attrs={"length": 1})
    agree(lambda: B.single_source_dijkstra(first, 0, weight="length"),
          lambda: nx.single_source_dijkstra(G, 0, weight="length"))
    edit(edge_data(G, 0, 6))
    again = convert_from_nx(G, edge_attrs={"length": 1})
    assert again.topology is first.topology  # the kept conversion, checked
    for H in (first, again):
        agree(lambda: B.single_source_dijkstra(H, 0, weight="length"),
              lambda: nx.single_source_dijkstra(G, 0, weight="length"))
        agree(lambda: B.dijkstra_path(H, 0, 6, weight="length"), lambda: nx.dijkstra_path(G, 0, 6, weight="length"))
        agree(lambda: B.bidirectional_dijkstra(H, 6, 0, weight="length"),
              lambda: nx.bidirectional_dijkstra(G, 6, 0, weight="length"))
        agree(lambda: B.betweenness_centrality(H, weight="length"),
              lambda: nx.betweenness_centrality(G, weight="length"))


def test_an_edit_that_makes_a_weight_unusable_hands_the_call_back():
    G = ring(nx.Graph)
    H = convert_from_nx(G, edge_attrs={"length": 1})
    assert B.dijkstra_path_length(H, 0, 6, weight="length") == 3
    G[0][6]["length"] = -1.0
    with pytest.raises(NotImplementedError, match="negative"):
        B.dijkstra_path_length(H, 0, 6, weight="length")
    G[0][6]["length"] = 50
    assert B.dijkstra_path_length(H, 0, 6, weight="length") == nx.dijkstra_path_length(G, 0, 6, weight="length") < 50


def views(G):
    """Views of G, each made once, that show G's later changes."""
    made = {"subgraph": G.subgraph(list(G)[:-1]),
            "subgraph_view": nx.subgraph_view(G, filter_node=lambda n: n != 11),
            "restricted_view": nx.restricted_view(G, [11], [])}
    if G.is_directed():
        made["to_undirected"] = G.to_undirected(as_view=True)
        made["reverse"] = G.reverse(copy=False)
    else:  # an edge seen from one end only: the two directions differ
        made["one_way_filter"] = nx.subgraph_view(G, filter_edge=lambda u, v, *key: (u, v) != (5, 6))
    return made


@pytest.mark.parametrize("kind", KINDS)
def test_a_view_sees_its_base_change(kind):
    G = ring(kind)
    for name, view in views(G).items():
        for change in (lambda: G.add_edge(0, 5, length=0), lambda: G.remove_edge(0, 5),
                       lambda: scale(edge_data(G, 6, 0) if G.has_edge(6, 0) else edge_data(G, 0, 6))):
            agree(lambda: B.single_source_dijkstra_path_length(convert_from_nx(view), 5, weight="length"),
                  lambda: nx.single_source_dijkstra_path_length(view, 5, weight="length"))
            change()
            for source in (5, 6):
                agree(lambda: B.single_source_dijkstra_path_length(convert_from_nx(view), source, weight="length"),
                      lambda: nx.single_source_dijkstra_path_length(view, source, weight="length"))
            agree(lambda: B.shortest_path_length(convert_from_nx(view), 5), lambda: nx.shortest_path_length(view, 5))
        assert "nubrix" not in view.__networkx_cache__, name


DECLINED_WEIGHTS = [float("nan"), -1, Decimal("1.5"), 2 ** 70, "3", np.float32(2.0)]


@pytest.mark.parametrize("weight", DECLINED_WEIGHTS, ids=repr)
@pytest.mark.parametrize("function", ["betweenness_centrality", "edge_betweenness_centrality"])
def test_a_declined_sample_leaves_the_callers_generator_untouched(function, weight):
    G = nx.gnm_random_graph(30, 70, seed=2)
    nx.set_edge_attributes(G, 1, "w")
    G[0][next(iter(G[0]))]["w"] = weight
    r = random.Random(11)
    state = r.getstate()
    with pytest.raises(NotImplementedError):
        getattr(B, function)(convert_from_nx(G), k=5, weight="w", seed=r)
    assert r.getstate() == state


def G_of(n, multigraph=False):
    G = (nx.MultiGraph if multigraph else nx.Graph)()
    G.add_nodes_from(range(n))
    return G


# (function, args, kwargs, the argument named in the reason; None: the backend runs it)
CAN_RUN = [
    ("dijkstra_path", (G_of(3), 0, 1, lambda u, v, d: 1), {}, "'weight'"),
    ("dijkstra_path", (G_of(3), 0, 1), {"weight": len}, "'weight'"),
    ("dijkstra_path", (G_of(3), 0, 1, "w"), {}, None),
    ("single_source_dijkstra", (G_of(3), 0), {"cutoff": "5"}, "'cutoff'"),
    ("single_source_dijkstra", (G_of(3), 0, None, float("nan")), {}, "'cutoff'"),
    ("single_source_dijkstra", (G_of(3), 0, None, 5), {}, None),
    ("single_source_dijkstra", (G_of(3), 0, None, np.float64(2.5)), {}, None),
    ("single_source_shortest_path_length", (G_of(3), 0, [1]), {}, "'cutoff'"),
    ("all_pairs_dijkstra_path_length", (G_of(3),), {"cutoff": 2 ** 70}, "'cutoff'"),
    ("shortest_path", (G_of(3), 0, 1, "w", "bellman-ford"), {}, "'method'"),
    ("shortest_path_length", (G_of(3), 0, 1), {"weight": "w", "method": "bellman-ford"}, "'method'"),
    ("shortest_path_length", (G_of(3), 0, 1), {"method": "bellman-ford"}, None),  # by hops: method unused
    ("bridges", (G_of(3, True), 0), {}, "'root'"),
    ("has_bridges", (G_of(3, True),), {"root": 0}, "'root'"),
    ("bridges", (G_of(3), 0), {}, None),
    ("algebraic_connectivity", (G_of(4097),), {}, "'G'"),
    ("algebraic_connectivity", (G_of(4096),), {}, None),
    ("betweenness_centrality", (G_of(3),), {"weight": lambda u, v, d: 1}, "'weight'"),
]


@pytest.mark.parametrize("name,args,kwargs,argument", CAN_RUN)
def test_can_run_names_the_argument_it_declines(name, args, kwargs, argument):
    if argument is None:
        assert B.can_run(name, args, kwargs) is True
    else:
        with pytest.raises(NotImplementedError, match=f"argument {argument}"):
            B.can_run(name, args, kwargs)


def test_should_run_declines_small_graphs_and_single_paths():
    assert isinstance(B.should_run("single_source_dijkstra", (G_of(31), 0), {}), str)
    assert B.should_run("single_source_dijkstra", (G_of(32), 0), {}) is True
    assert isinstance(B.should_run("single_source_dijkstra", (G_of(100), 0, 1), {}), str)  # a target: one path
    assert isinstance(B.should_run("shortest_path", (G_of(100),), {"source": 0, "target": 1}), str)
    assert B.should_run("shortest_path", (G_of(100),), {"source": 0}) is True
    assert B.should_run("dijkstra_path", (G_of(256), 0, 1), {}) is True
    converted = G_of(100)
    convert_from_nx(converted)
    assert B.should_run("dijkstra_path", (converted, 0, 1), {}) is True  # converted before: cheap


def test_dispatch_through_networkx_sees_edits_views_and_reports_where_calls_ran(entry_point_path):
    out = run_with_backend(entry_point_path, """
        import random, warnings
        import networkx as nx
        from nubrix.nx_backend import dispatch_log
        warnings.simplefilter("error")
        G = nx.grid_2d_graph(30, 30, create_using=nx.MultiDiGraph)
        nx.set_edge_attributes(G, 1, "length")
        nx.config.backend_priority = ["nubrix"]
        s, t = (0, 0), (0, 29)
        with dispatch_log() as log:
            before = nx.dijkstra_path_length(G, s, t, weight="length")
            for k, d in G[(0, 14)][(0, 15)].items():
                d["length"] *= 1000                    # the flooded road, closed in place
            after = nx.dijkstra_path_length(G, s, t, weight="length")
            view = G.subgraph([n for n in G if n[0] < 10])
            v1 = nx.shortest_path_length(view, s, t, weight="length")
            G.add_edge(s, t, length=1)             # a change of the base: the view shows it
            v2 = nx.shortest_path_length(view, s, t, weight="length")
            nx.shortest_path_length(nx.path_graph(5), 0, 4)                      # too small
            nx.shortest_path_length(G, s, t, weight=lambda u, v, d: 1)            # callable weight
            try:
                nx.single_source_dijkstra(G, s, cutoff="5")
            except TypeError as error:
                cutoff_error = str(error)
        nx.config.backend_priority = []
        G.remove_edge(s, t)
        print(before, after, nx.dijkstra_path_length(G, s, t, weight="length"))
        G.add_edge(s, t, length=1)
        print(v1, v2, nx.shortest_path_length(view, s, t, weight="length"))
        try:
            nx.single_source_dijkstra(G, s, cutoff="5")
        except TypeError as error:
            print(cutoff_error == str(error))
        print(log.ran)
        for r in log.declined:
            print(r.function, "|", r.reason)
        r = random.Random(3)
        G[(0, 0)][(0, 1)][0]["length"] = float("nan")
        nx.config.backend_priority = ["nubrix"]
        ours = nx.betweenness_centrality(G, k=20, seed=r, weight="length")
        after_ours = r.random()
        r = random.Random(3)
        nx.config.backend_priority = []
        theirs = nx.betweenness_centrality(G, k=20, seed=r, weight="length")
        print(ours == theirs, after_ours == r.random())
        try:
            nx.single_source_dijkstra(G, s, weight="length", backend="nubrix")
        except NotImplementedError as error:
            print("forced, weights:", error.__cause__)
        try:
            nx.shortest_path(G, s, t, weight=lambda u, v, d: 1, backend="nubrix")
        except NotImplementedError as error:
            print("forced:", error)
    """)
    lines = out.splitlines()
    before, after, theirs = lines[0].split()
    assert before == "29" and after == theirs != before
    v1, v2, theirs = lines[1].split()
    assert v2 == theirs == "1" and v1 == after
    assert lines[2] == "True"  # networkx's own error for a cutoff that is not a number
    ran = eval(lines[3])
    assert ran == ["dijkstra_path_length", "dijkstra_path_length", "shortest_path_length", "shortest_path_length"]
    declined = lines[4:-3]  # networkx's own calls inside the declined ones come too, after them
    assert declined[0].startswith("shortest_path_length | a graph of 5 nodes")
    assert declined[1].startswith("bidirectional_shortest_path | a graph of 5 nodes")
    assert declined[2].startswith("shortest_path_length | argument 'weight' is a callable")
    assert "single_source_dijkstra | argument 'cutoff' is '5', not a number the native search takes" in declined
    assert lines[-3] == "True True"
    assert lines[-2] == ("forced, weights: multi_source_dijkstra: argument 'weight': weight 'length' has negative or "
                         "NaN values, left to networkx")
    assert lines[-1].startswith("forced: 'shortest_path' is not implemented by 'nubrix' backend for the given "
                                "arguments: argument 'weight' is a callable")


def test_dispatch_log_records_calls_made_directly():
    G = ring(nx.Graph, 40)
    H = convert_from_nx(G)
    with dispatch_log() as log:
        B.dijkstra_path(H, 0, 6, weight="length")
        G[0][6]["length"] = math.nan
        with pytest.raises(NotImplementedError):
            B.dijkstra_path(H, 0, 6, weight="length")
        assert not hasattr(B, "pagerank")
    assert log.ran == ["dijkstra_path"]
    assert [(r.function, r.reason.split(":")[0]) for r in log.declined] == [
        ("dijkstra_path", "multi_source_dijkstra"), ("pagerank", "the nubrix backend does not implement it")]
    assert "dijkstra_path x1: ran on nubrix" in log.summary()


def typed(result):
    """A search's answer with its order and value types: dicts (and a pair of them) as lists."""
    if isinstance(result, tuple):
        return tuple(typed(part) for part in result)
    return [(k, v, type(v)) for k, v in result.items()]


BOUNDED = [  # searches with a cutoff: each reads only the weights out of the nodes it settles
    pytest.param(lambda G, **kw: nx.single_source_dijkstra_path_length(G, 0, cutoff=2.5, **kw), id="lengths"),
    pytest.param(lambda G, **kw: nx.single_source_dijkstra(G, 0, cutoff=2.5, **kw), id="lengths-and-paths"),
    pytest.param(lambda G, **kw: nx.single_source_dijkstra_path(G, 0, cutoff=2.5, **kw), id="paths"),
    pytest.param(lambda G, **kw: nx.multi_source_dijkstra_path_length(G, {0, 10}, cutoff=2.5, **kw), id="multi"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("edit,changes", BALL_EDITS)
@pytest.mark.parametrize("search", BOUNDED)
def test_a_search_with_a_cutoff_sees_edits_made_in_place(kind, edit, changes, search):
    """As ego_graph's ball (test_networkx_backend_subgraphs): networkx's answer after an edit
    made in place inside, on the boundary of and outside what the search settles, and only the
    weights out of the settled nodes checked (an edit elsewhere leaves the kept column)."""
    G = ball_fixture(kind)
    G.add_edge(10, 10, weight=0.5)  # a second source, its own ball {10}, for the multi-source search
    before = search(G)
    assert typed(search(G, backend="nubrix")) == typed(before)
    topology = G.__networkx_cache__["nubrix"]
    kept = topology.forward.columns[("weight", 1)]
    edit(G)
    expected = search(G)
    if changes == "undirected":
        changes = not G.is_directed()
    assert (typed(expected) != typed(before)) == changes  # the fixture tells the edits apart
    assert typed(search(G, backend="nubrix")) == typed(expected)
    if not changes:
        assert topology.forward.columns[("weight", 1)] is kept  # not read whole
    assert typed(nx.single_source_dijkstra_path_length(G, 0, backend="nubrix")) == \
        typed(nx.single_source_dijkstra_path_length(G, 0))
