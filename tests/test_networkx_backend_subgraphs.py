"""The backend's graph-making functions (ego_graph, relabel_nodes, convert_node_labels_to_integers,
union, union_all)
against networkx itself, the oracle.

The result must be networkx's graph to the last order: the same class, graph attributes,
nodes with their data in the same order, each node's neighbours (and a multigraph's keys)
in the same order, and the same exception. Balls less than half the graph take networkx's
set order, larger ones the graph's; the graphs have ties, zero weights, self loops,
parallel keys, one-way edges and string/tuple labels, and Rome's road graph.
"""
from __future__ import annotations

import pytest

import networkx as nx
from nubrix.nx_backend import backend_interface as B
from nubrix.nx_backend import convert_from_nx, dispatch_log
from nubrix.nx_backend.interface import OLDER_NETWORKX
from test_networkx_backend_measures import KINDS, WEIGHTS, make_graph, outcome, rome_roads

pytestmark = pytest.mark.skipif(OLDER_NETWORKX is not None, reason=f"networkx {nx.__version__} is older than "
                                "the backend's (it declines every call)")


def layout(H):
    """Everything of a graph, orders included."""
    rows = [(u, [(v, list(d.items()) if not H.is_multigraph() else [(k, list(e.items())) for k, e in d.items()])
                 for v, d in H._adj[u].items()]) for u in H]
    pred = [(u, list(H._pred[u])) for u in H] if H.is_directed() else None
    return type(H), list(H.graph.items()), [(n, list(d.items())) for n, d in H._node.items()], rows, pred


def same_graph(H, expected, G=None):
    assert layout(H) == layout(expected)
    # one data dict (key dict) per edge, seen from both its ends, as networkx's graphs hold it
    back = H._pred if H.is_directed() else H._adj
    assert all(d is back[v][u] for u, row in H._adj.items() for v, d in row.items())
    if G is not None:  # copies, not the input's dicts
        given = set(map(id, G._node.values()))
        assert not given & set(map(id, H._node.values()))


def agree(name, G, *args, **kwargs):
    """The backend's answer on G converted as networkx's dispatch converts it is networkx's."""
    converted = convert_from_nx(G, preserve_edge_attrs=True, preserve_node_attrs=True, preserve_graph_attrs=True)
    kind, value = outcome(lambda: getattr(B, name)(converted, *args, **kwargs))
    expected_kind, expected = outcome(lambda: getattr(nx, name)(G, *args, **kwargs))
    assert kind == expected_kind, (value, expected)
    if kind == "ok":
        same_graph(value, expected, G)
    else:
        assert value == expected


class Labelled(nx.Graph):
    """A subclass: the copy keeps it."""


def with_data(G):
    G.graph["name"] = "g"
    for i, n in enumerate(G):
        G.nodes[n]["i"] = i
    return G


GRAPHS = [pytest.param(kind, weights, seed, id=f"{kind.__name__}-{weights}-{seed}")
          for kind in KINDS + [Labelled] for weights in WEIGHTS for seed in (1, 2)]
EGO_ARGS = [dict(radius=r, center=c, undirected=u, distance=d) for r in (1, 2.5, 0, None)
            for c in (True, False) for u in (False, True) for d in (None, "weight")]


@pytest.mark.parametrize("kind,weights,seed", GRAPHS)
def test_ego_graph(kind, weights, seed):
    G = with_data(make_graph(kind, weights, seed, n=40, m=90))
    for n in list(G)[::8]:
        for kwargs in EGO_ARGS:
            if kwargs["undirected"] and kwargs["distance"] and G.is_directed() and G.is_multigraph():
                continue  # left to networkx
            agree("ego_graph", G, n, **kwargs)


@pytest.mark.parametrize("kind", KINDS)
def test_ego_graph_hub(kind):
    """A hub in the ball with more than twice the ball's nodes as neighbours: networkx's view
    then lists a multigraph's neighbours in the order of its set of nodes."""
    G = kind()
    G.add_edge(0, 7, weight=1)
    G.add_edge(0, 12, weight=1)
    G.add_edges_from((0, k, {"weight": 5}) for k in (1, 2, 3, 4, 5, 6, 8, 9, 10, 11))
    G.add_edge(12, 7, weight=0)
    for radius in (0, 1, 2):
        agree("ego_graph", G, 0, radius=radius, distance="weight")
        agree("ego_graph", G, 0, radius=radius, distance="weight", undirected=not G.is_directed())


def test_ego_graph_undirected_merges_opposite_edges():
    """undirected=True with distance on a DiGraph: networkx's undirected copy merges the data
    of u -> v and v -> u, the later edge's attribute winning where it has one."""
    G = nx.DiGraph()
    G.add_nodes_from("abcdef")
    G.add_edge("a", "b", weight=5)
    G.add_edge("b", "a")  # later, no weight: the pair keeps 5
    G.add_edge("a", "c")
    G.add_edge("c", "a", weight=0.5)  # later, with a weight: 0.5
    G.add_edge("a", "d", weight=0.25)
    G.add_edge("d", "a", weight=3)  # later: 3
    G.add_edge("e", "a", weight=2)  # one direction only
    G.add_edge("f", "f", weight=0)
    for n in "abf":
        for radius in (0.5, 1, 2, 2.5, 5):
            agree("ego_graph", G, n, radius=radius, distance="weight", undirected=True)


@pytest.mark.parametrize("node", ["absent", ["unhashable"]])
@pytest.mark.parametrize("distance", [None, "weight"])
def test_ego_graph_errors(node, distance):
    agree("ego_graph", make_graph(nx.Graph, "ints", 1), node, distance=distance)


@pytest.mark.parametrize("call,reason", [
    (dict(radius=float("nan")), "'radius'"),
    (dict(radius="2"), "'radius'"),
    (dict(distance=lambda u, v, d: 1), "'distance'"),
    (dict(distance="weight", undirected=True), "'undirected'"),
])
def test_ego_graph_declines(call, reason):
    G = make_graph(nx.MultiDiGraph, "ints", 1)
    with dispatch_log() as log, pytest.raises(NotImplementedError, match=reason):
        nx.ego_graph(G, next(iter(G)), backend="nubrix", **call)
    assert log.ran == []


def test_ego_graph_negative_weight_left_to_networkx():
    G = make_graph(nx.Graph, "ints", 1)
    u, v = list(G.edges)[0]
    G[u][v]["weight"] = -1
    with pytest.raises(NotImplementedError, match="negative"):
        B.ego_graph(convert_from_nx(G, preserve_edge_attrs=True), u, distance="weight")


def test_ego_graph_view():
    G = with_data(make_graph(nx.DiGraph, "floats", 2, n=40, m=90))
    for view in (G.subgraph(list(G)[:30]), G.reverse(copy=False)):
        for n in list(view)[:3]:
            agree("ego_graph", view, n, radius=2)
            agree("ego_graph", view, n, radius=0.35, distance="weight")


def test_ego_graph_rome(data_dir):
    G = rome_roads(data_dir)
    for n, radius in ((1, 3000), (1000, 20000), (2500, 1e9), (77, 0)):
        agree("ego_graph", G, n, radius=radius, distance="weight")
        agree("ego_graph", G, n, radius=radius // 1000 + 1, undirected=True)
        agree("ego_graph", G, n, radius=radius, distance="weight", undirected=True)
    U = G.to_undirected()
    agree("ego_graph", U, 1000, radius=20000, distance="weight", undirected=True)


def test_ego_graph_dispatched():
    G = make_graph(nx.Graph, "floats", 1, n=60, m=200)
    n = next(iter(G))
    with dispatch_log() as log:
        H = nx.ego_graph(G, n, radius=0.5, distance="weight", backend="nubrix")
    assert log.ran == ["ego_graph"]
    same_graph(H, nx.ego_graph(G, n, radius=0.5, distance="weight"))


RELABEL_ARGS = [dict(first_label=f, ordering=o, label_attribute=a) for f in (0, 5)
                for o in ("default", "sorted", "increasing degree", "decreasing degree") for a in (None, "old", "i")]


@pytest.mark.parametrize("kind", KINDS + [Labelled])
def test_convert_node_labels_to_integers(kind):
    G = with_data(make_graph(kind, "mixed", 3))
    G = nx.relabel_nodes(G, {n: str(n) for n in G})  # sortable labels
    for kwargs in RELABEL_ARGS:
        agree("convert_node_labels_to_integers", G, **kwargs)


def test_convert_node_labels_to_integers_keys_and_errors():
    # Relabelling merges no nodes here, but keys of parallel edges must come out as networkx's.
    G = nx.MultiDiGraph([("a", "b", "x"), ("a", "b", 0), ("b", "a", 0), ("c", "c", 1)])
    for ordering in ("default", "decreasing degree", "bogus"):
        agree("convert_node_labels_to_integers", G, ordering=ordering)
    mixed = nx.Graph([(1, "a"), ((1, 2), "b")])
    agree("convert_node_labels_to_integers", mixed, ordering="sorted")  # TypeError from sorting
    agree("convert_node_labels_to_integers", mixed, first_label="x")


@pytest.mark.parametrize("kind", KINDS)
def test_relabel_nodes_merging_nodes(kind):
    """A mapping that merges nodes: parallel keys that come to share a pair are renumbered as
    networkx renumbers them; a callable mapping; nodes the mapping leaves out."""
    G = with_data(nx.MultiDiGraph([("a", "b", "x"), ("a", "b", 0), ("b", "a", 0), ("c", "b", 0), ("c", "a", 1),
                                   ("d", "d", "k"), ("c", "c", 0), ("c", "b", "x")]))
    G = kind(G)
    for mapping in ({"a": "c"}, {"a": "b", "c": "b"}, {"a": (1, 2), "b": 0}, str.upper):
        agree("relabel_nodes", G, mapping)
    agree("relabel_nodes", G, {"b": "a"}, copy=True)


def test_relabel_nodes_in_place_left_to_networkx():
    G = nx.path_graph(40)
    with dispatch_log() as log, pytest.raises(NotImplementedError, match="'copy'"):
        nx.relabel_nodes(G, {0: "zero"}, copy=False, backend="nubrix")
    assert log.ran == [] and 0 in G


def union_agree(name, graphs, **kwargs):
    """union / union_all on the graphs converted is networkx's."""
    def convert(G):
        return convert_from_nx(G, preserve_edge_attrs=True, preserve_node_attrs=True, preserve_graph_attrs=True)

    ours = outcome(lambda: B.union_all([convert(G) for G in graphs], **kwargs) if name == "union_all"
                   else B.union(*map(convert, graphs), **kwargs))
    theirs = outcome(lambda: getattr(nx, name)(graphs, **kwargs) if name == "union_all"
                     else getattr(nx, name)(*graphs, **kwargs))
    assert ours[0] == theirs[0], (ours, theirs)
    if ours[0] == "ok":
        same_graph(ours[1], theirs[1], graphs[0])
    else:
        assert ours[1] == theirs[1]


@pytest.mark.parametrize("kind", KINDS + [Labelled])
def test_union(kind):
    A = with_data(make_graph(kind, "mixed", 4, n=12, m=20))
    A.graph.update(name="a", only_a=1)
    B_ = nx.relabel_nodes(make_graph(kind, "ints", 5, n=10, m=15), lambda n: ("b", n))
    B_.graph.update(name="b")
    C = kind(nx.path_graph(4))
    for name in ("union", "union_all"):
        union_agree(name, [A, B_], rename=("x", "y"))
        union_agree(name, [A, B_])
        union_agree(name, [A, A])  # not disjoint
        union_agree(name, [A, A], rename=("p", None))
    union_agree("union_all", [A, B_, C])
    union_agree("union_all", [A, A, C], rename=("1", "2", "3"))
    union_agree("union_all", [])
    other = nx.DiGraph if not A.is_directed() else nx.Graph
    union_agree("union", [A, other(nx.path_graph(3))], rename=("u", "v"))
    multi = nx.MultiGraph if not A.is_multigraph() else nx.Graph
    union_agree("union", [A, multi(nx.path_graph(3)) if A.is_directed() is multi().is_directed()
                          else multi(nx.path_graph(3)).to_directed()], rename=("u", "v"))


def ball_fixture(kind):
    """A line 0 - 1 - ... - 9 of unit weights (one way in a directed graph) with long edges
    1 - 8 and 5 - 0 (5 -> 0 into the ball in a directed graph); a multigraph has a heavier
    second key on every edge. By radius 2.5 the ball of 0 is {0, 1, 2}: 3 is just outside."""
    G = kind()
    G.add_nodes_from(range(10))
    for u, v, w in [(i, i + 1, 1) for i in range(9)] + [(1, 8, 100), (5, 0, 50)]:
        G.add_edge(u, v, weight=w)
        if G.is_multigraph():
            G.add_edge(u, v, weight=w + 4)
    return G


def weight_of(G, u, v):
    """The data dict of edge u - v (key 0 of a multigraph's)."""
    return G[u][v][0] if G.is_multigraph() else G[u][v]


# (edit on the fixture, whether it changes the ball of 0 by radius 2.5: "undirected" when
# only a search that follows edges both ways reads it)
BALL_EDITS = [
    pytest.param(lambda G: weight_of(G, 0, 1).__setitem__("weight", 1000), True, id="inside"),
    pytest.param(lambda G: weight_of(G, 1, 2).__setitem__("weight", 0.25), True, id="inside-shorter"),
    pytest.param(lambda G: weight_of(G, 2, 3).__setitem__("weight", 0.1), True, id="boundary-enters"),
    pytest.param(lambda G: weight_of(G, 1, 8).__setitem__("weight", 0.5), True, id="boundary-long-edge"),
    pytest.param(lambda G: weight_of(G, 5, 6).__setitem__("weight", 1000), False, id="outside"),
    pytest.param(lambda G: weight_of(G, 5, 0).__setitem__("weight", 0.001), "undirected", id="into-ball"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("edit,changes", BALL_EDITS)
@pytest.mark.parametrize("undirected", [False, True])
def test_ego_graph_sees_edits_made_in_place(kind, edit, changes, undirected):
    """A weighted ball after an edit made in place to an edge's data dict is networkx's, and
    only the weights of edges out of the ball are checked: an edit elsewhere leaves the
    kept column as it was (the next call that reads it whole sees the edit)."""
    if undirected and kind is nx.MultiDiGraph:
        pytest.skip("left to networkx (a directed multigraph's ball by distance, both ways)")
    G = ball_fixture(kind)
    call = dict(radius=2.5, distance="weight", undirected=undirected)
    before = nx.ego_graph(G, 0, **call)
    same_graph(nx.ego_graph(G, 0, backend="nubrix", **call), before)
    topology = G.__networkx_cache__["nubrix"]
    kept = topology.forward.columns[("weight", 1)]
    edit(G)
    expected = nx.ego_graph(G, 0, **call)
    if changes == "undirected":
        changes = undirected or not G.is_directed()
    assert (list(expected) != list(before)) == changes  # the fixture tells the edits apart
    same_graph(nx.ego_graph(G, 0, backend="nubrix", **call), expected)
    if not changes and not (undirected and G.is_directed()):
        assert topology.forward.columns[("weight", 1)] is kept  # not read whole
    assert nx.single_source_dijkstra_path_length(G, 0, backend="nubrix") == \
        nx.single_source_dijkstra_path_length(G, 0)
