"""Bridges of the undirected view: bridge_edge_info and the bridge list.

The bridge list has no binding of its own; classify_bridges with a filter that
lets every edge through returns it unchanged, so it is read from there.
"""
import numpy as np
import pytest

import _nubrix as nb
from bridge_oracle import bridge_arrays, bridge_cuts
from graph_helpers import both_ways, graph


def bridge_list(g):
    accept_all = nb.make_category_filter(nb.EdgeCategoryLabels(), 0)
    c = nb.classify_bridges(g, accept_all)
    assert c.filter_induced_count == 0
    return c.bridges


CASES = [
    # name, node count, CSR edges, {bridge pair: cut size}
    ("empty graph", 0, [], {}),
    ("isolated nodes", 4, [], {}),
    ("path both ways", 3, both_ways([(0, 1), (1, 2)]), {(0, 1): 1, (1, 2): 1}),
    ("triangle both ways", 3, both_ways([(0, 1), (1, 2), (0, 2)]), {}),
    ("one-way path", 3, [(0, 1), (1, 2)], {(0, 1): 1, (1, 2): 1}),
    ("two-way plus a third edge", 2, [(0, 1), (1, 0), (0, 1)], {}),
    ("three parallel one-way edges", 2, [(0, 1), (0, 1), (0, 1)], {}),
    ("two parallel edges", 2, [(0, 1), (0, 1)], {(0, 1): 1}),
    ("parallel edges opposite ways", 2, [(1, 0), (1, 0)], {(0, 1): 1}),
    ("self loop on a bridge end", 2, [(0, 1), (1, 0), (1, 1)], {(0, 1): 1}),
    ("only self loops", 2, [(0, 0), (1, 1), (1, 1)], {}),
    ("star", 5, both_ways([(0, 1), (0, 2), (0, 3), (0, 4)]), {(0, 1): 1, (0, 2): 1, (0, 3): 1, (0, 4): 1}),
    ("two components", 5, both_ways([(0, 1), (2, 3), (3, 4)]), {(0, 1): 1, (2, 3): 1, (3, 4): 1}),
    ("sorted output", 6, [(5, 3), (3, 5), (1, 0)], {(0, 1): 1, (3, 5): 1}),
    (
        "two triangles joined by a bridge",
        6,
        both_ways([(0, 1), (1, 2), (2, 0), (2, 3), (3, 4), (4, 5), (5, 3)]),
        {(2, 3): 3},
    ),
    (
        "uneven cut",
        7,
        both_ways([(0, 1), (1, 2), (2, 0), (2, 3), (3, 4), (4, 5), (4, 6)]),
        {(2, 3): 3, (3, 4): 3, (4, 5): 1, (4, 6): 1},
    ),
    # Multiplicity 3 keeps (1, 2) from being a bridge, yet the search still sees
    # one connection there, so (0, 1) stays a bridge with its true cut.
    ("heavy pair behind a bridge", 3, [(0, 1), (1, 2), (2, 1), (1, 2)], {(0, 1): 1}),
]


@pytest.mark.parametrize("name,n,edges,cuts", CASES, ids=[c[0] for c in CASES])
def test_worked_examples(name, n, edges, cuts):
    g = graph(n, edges)
    assert bridge_list(g) == sorted(cuts)
    info = nb.bridge_edge_info(g)
    is_bridge, cut = bridge_arrays(g, cuts)
    assert info.is_bridge.dtype == np.uint8 and info.cut_size.dtype == np.uint32
    assert info.is_bridge.tolist() == is_bridge
    assert info.cut_size.tolist() == cut


def random_multigraph(seed):
    """Small multigraph mixing trees, cycles, one-way and two-way edges,
    parallel edges, self loops and isolated nodes."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 40))
    edges = []
    for v in range(1, n):
        if rng.random() < 0.85:  # mostly a forest, so bridges are common
            u = int(rng.integers(0, v))
            edges.append((u, v) if rng.random() < 0.5 else (v, u))
    for _ in range(int(rng.integers(0, n))):  # extra edges close cycles
        u, v = (int(x) for x in rng.integers(0, n, size=2))
        edges.append((u, v))
    extra = []
    for u, v in edges:
        r = rng.random()
        if r < 0.4:
            extra.append((v, u))  # two-way
        elif r < 0.5:
            extra.append((u, v))  # parallel
        elif r < 0.55:
            extra += [(v, u), (u, v)]  # multiplicity 3
    edges += extra
    rng.shuffle(edges)
    return n, [tuple(map(int, e)) for e in edges]


@pytest.mark.parametrize("seed", range(60))
def test_matches_networkx_on_random_multigraphs(seed):
    n, edges = random_multigraph(seed)
    g = graph(n, edges)
    cuts = bridge_cuts(n, edges)
    assert bridge_list(g) == sorted(cuts)
    info = nb.bridge_edge_info(g)
    is_bridge, cut = bridge_arrays(g, cuts)
    assert info.is_bridge.tolist() == is_bridge
    assert info.cut_size.tolist() == cut


def test_long_path_has_no_recursion_limit():
    n = 200_000
    u = np.arange(n - 1, dtype=np.uint32)
    src = np.concatenate([u, u + 1])
    dst = np.concatenate([u + 1, u])
    g = nb.Graph.from_coo(n, src, dst, np.ones(2 * (n - 1)))
    info = nb.bridge_edge_info(g)
    s, t, _ = g.to_coo()
    lower = np.minimum(s, t).astype(np.int64)
    assert info.is_bridge.all()
    assert np.array_equal(info.cut_size, np.minimum(lower + 1, n - lower - 1))
    assert len(bridge_list(g)) == n - 1


def test_arrays_are_fresh_copies():
    g = graph(3, both_ways([(0, 1), (1, 2)]))
    info = nb.bridge_edge_info(g)
    a, b = info.is_bridge, info.is_bridge
    assert a is not b
    a[:] = 0
    assert b.tolist() == [1, 1, 1, 1]
    assert info.is_bridge.tolist() == [1, 1, 1, 1]


@pytest.mark.parametrize("arg", [None, 3])
def test_bridge_edge_info_wants_a_graph(arg):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        nb.bridge_edge_info(arg)
