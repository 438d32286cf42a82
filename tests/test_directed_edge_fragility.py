"""Edge fragility per directed edge: each edge u -> v rated by the trip from u to v with
every u -> v edge blocked, checked against scipy (small graphs and road
networks) with those edges removed; and Network.edge_fragility giving it, with the
undirected-pair rating as its option."""
import math
import os

import numpy as np
import pytest
import scipy.sparse
from scipy.sparse.csgraph import dijkstra

import _nubrix as nb
import nubrix
from fragility_oracle import INF, csr_graph, distance_without, hierarchy, random_graph, same_distance

MANY = max(4, os.cpu_count() or 1)


def rate(graph, **config_fields):
    config = nb.EdgeFragilityConfig()
    for k, v in config_fields.items():
        setattr(config, k, v)
    return nb.directed_edge_fragility(*hierarchy(graph), graph, config)


def arrays(result):
    return (result.fragility_ratio.tolist(), result.replacement_distance.tolist(),
            result.stranded_count.tolist(), result.is_bridge.tolist())


def check_against_scipy(graph, result):
    s, t, _ = graph.to_coo()
    for j, (u, v) in enumerate(zip(s.tolist(), t.tolist())):
        if u == v:
            assert (result.fragility_ratio[j], result.replacement_distance[j]) == (1.0, INF), j
            continue
        unblocked = distance_without(graph, [], u, v)
        replacement = distance_without(graph, [(u, v)], u, v)
        ratio = INF if math.isinf(replacement) or unblocked <= 0 else replacement / unblocked
        assert same_distance(result.replacement_distance[j], replacement), (u, v)
        assert same_distance(result.fragility_ratio[j], ratio), (u, v)


# (name, node count, edges (u, v, weight)): each tells a fault apart.
CASES = [
    # u -> v is the only way out of 0: cut off, although the pair is on a cycle.
    ("one-way cycle", 3, [(0, 1, 1.0), (1, 2, 1.0), (2, 0, 1.0)]),
    # 1 -> 0 has a detour, 0 -> 1 none: the two directions are rated apart.
    ("detour one way only", 3, [(0, 1, 1.0), (1, 0, 1.0), (1, 2, 1.0), (2, 0, 1.0)]),
    # The edge is longer than the detour: the ratio divides by the shortest u -> v distance.
    ("edge longer than the detour", 3, [(0, 1, 5.0), (0, 2, 1.0), (2, 1, 1.0), (1, 0, 1.0)]),
    # Parallel edges of one direction are blocked together; the lightest sets the distance.
    ("parallel edges", 3, [(0, 1, 3.0), (0, 1, 2.0), (1, 2, 1.0), (2, 0, 1.0), (0, 2, 9.0), (2, 1, 4.0)]),
    # Zero weights: an unblocked distance of 0 gives ratio inf.
    ("zero weights", 3, [(0, 1, 0.0), (0, 2, 0.0), (2, 1, 0.0), (1, 0, 1.0)]),
    # Self loops change no trip; the bridge 2 - 3 is cut off both ways.
    ("self loops and a bridge", 4, [(0, 0, 1.0), (0, 1, 1.0), (1, 2, 1.0), (2, 0, 1.0), (0, 2, 2.0), (2, 3, 1.0),
                                   (3, 2, 1.0), (3, 3, 2.0)]),
    # The only way into 2 is from 1, though 1 has other ways out.
    ("only way in", 4, [(0, 1, 1.0), (1, 2, 1.0), (1, 3, 1.0), (3, 0, 1.0), (2, 3, 1.0), (0, 3, 1.0)]),
]


@pytest.mark.parametrize("name, n, edges", CASES, ids=[c[0] for c in CASES])
def test_small_cases_against_scipy(name, n, edges):
    g = csr_graph(n, edges)
    check_against_scipy(g, rate(g))


@pytest.mark.parametrize("kind", ["two-way", "one-way", "parallel"])
def test_random_graphs_against_scipy(kind):
    g = random_graph(21, 40, kind, integer_weights=False)
    r = rate(g)
    check_against_scipy(g, r)
    undirected = nb.edge_fragility(*hierarchy(g), g)
    assert r.is_bridge.tolist() == undirected.is_bridge.tolist()
    assert r.stranded_count.tolist() == undirected.stranded_count.tolist()


def test_the_undirected_rating_differs_on_a_one_way_edge():
    """The case the directed rating exists for: the undirected pair's trip runs the other
    way (1 -> 0 has a detour), the directed edge 0 -> 1 has none."""
    g = csr_graph(3, CASES[1][2])
    s, t, _ = g.to_coo()
    j = [k for k, (u, v) in enumerate(zip(s.tolist(), t.tolist())) if (u, v) == (0, 1)][0]
    assert rate(g).replacement_distance[j] == INF
    assert nb.edge_fragility(*hierarchy(g), g).replacement_distance[j] == INF  # both directions blocked
    back = [k for k, (u, v) in enumerate(zip(s.tolist(), t.tolist())) if (u, v) == (1, 0)][0]
    assert rate(g).replacement_distance[back] == 2.0


@pytest.mark.parametrize("compute_ratio, compute_stranded", [(True, False), (False, True), (False, False)])
def test_config_switches(compute_ratio, compute_stranded):
    g = random_graph(3, 30, "one-way")
    full = rate(g)
    r = rate(g, compute_ratio=compute_ratio, compute_stranded=compute_stranded)
    m = g.edge_count
    if compute_ratio:
        assert r.replacement_distance.tolist() == full.replacement_distance.tolist()
    else:
        assert (r.fragility_ratio.tolist(), r.replacement_distance.tolist()) == ([1.0] * m, [INF] * m)
    assert r.stranded_count.tolist() == (full.stranded_count.tolist() if compute_stranded else [0] * m)


@pytest.mark.parametrize("graph", [random_graph(5, 150, "one-way", False), random_graph(6, 120, "parallel", False)],
                         ids=["one-way", "parallel"])
def test_result_does_not_depend_on_thread_count(thread_cap, graph):
    thread_cap(1)
    one = arrays(rate(graph))
    thread_cap(MANY)
    assert arrays(rate(graph)) == one


def test_hierarchy_of_another_graph():
    g = random_graph(1, 9, "one-way")
    ch, index = hierarchy(random_graph(1, 8, "one-way"))
    with pytest.raises(ValueError, match="directed_edge_fragility.*must belong"):
        nb.directed_edge_fragility(ch, index, g)


def directed_detours(net):
    """scipy's answer per one-way CSR edge u -> v (no v -> u edge): the u -> v distance with
    the u -> v edges removed (inf without a route), and the u -> v distance. The graph keeps
    the lightest of parallel edges; removing one is weighting it inf."""
    s, t, w = net.graph.to_coo()
    n = net.graph.node_count
    order = np.lexsort((w, t, s))
    s, t, w = s[order], t[order], w[order]
    lightest = np.ones(len(s), dtype=bool)
    lightest[1:] = (s[1:] != s[:-1]) | (t[1:] != t[:-1])
    matrix = scipy.sparse.csr_matrix((w[lightest].astype(np.float64), (s[lightest], t[lightest])), shape=(n, n))
    matrix.sort_indices()
    s, t = net.graph.to_coo()[:2]
    both = set(zip(s.tolist(), t.tolist()))
    answers = {}
    source, from_source = -1, None
    for j, (a, b) in enumerate(zip(s.tolist(), t.tolist())):
        if a == b or (b, a) in both:
            continue
        if a != source:
            source, from_source = a, dijkstra(matrix, indices=a)
        lo, hi = matrix.indptr[a], matrix.indptr[a + 1]
        k = lo + int(np.searchsorted(matrix.indices[lo:hi], b))
        weight = matrix.data[k]
        matrix.data[k] = np.inf
        detour = float(dijkstra(matrix, indices=a)[b])
        matrix.data[k] = weight
        answers[j] = (detour, float(from_source[b]))
    return answers


def check_network(net):
    result = net.edge_fragility()
    answers = directed_detours(net)
    assert answers
    for j, (detour, unblocked) in answers.items():
        assert same_distance(result.replacement_distance[j], detour), j
        expected = INF if math.isinf(detour) or unblocked <= 0 else detour / unblocked
        assert math.isclose(result.fragility_ratio[j], expected, rel_tol=1e-9) or result.fragility_ratio[j] == expected
    frame = nubrix.to_frame(result)
    cut = frame["cut_off"].to_numpy()
    rows = np.array(sorted(answers))
    assert cut[rows].tolist() == [math.isinf(answers[j][0]) for j in rows]
    return answers


def test_network_on_the_monaco_extract_equals_scipy(monaco_pbf):
    answers = check_network(nubrix.Network.from_osm(str(monaco_pbf)))
    assert any(math.isinf(d) for d, _ in answers.values()) and any(not math.isinf(d) for d, _ in answers.values())


def test_network_on_osmnx_monaco_equals_scipy(osmnx_monaco):
    answers = check_network(nubrix.Network.from_networkx(osmnx_monaco, weight="length"))
    assert any(math.isinf(d) for d, _ in answers.values()) and any(not math.isinf(d) for d, _ in answers.values())


def test_network_options():
    g = random_graph(8, 30, "one-way")
    net = nubrix.Network(g, [f"n{i}" for i in range(g.node_count)])
    ch, index = net.hierarchy()
    assert arrays(net.edge_fragility()) == arrays(nb.directed_edge_fragility(ch, index, g))
    assert arrays(net.edge_fragility(directed=False)) == arrays(nb.edge_fragility(ch, index, g))
    config = nb.EdgeFragilityConfig(compute_stranded=False)
    assert arrays(net.edge_fragility(compute_stranded=False)) == arrays(nb.directed_edge_fragility(ch, index, g, config))


def test_self_loops_are_no_cut_in_frames():
    g = csr_graph(3, [(0, 0, 1.0), (0, 1, 1.0), (1, 2, 1.0), (2, 0, 1.0)])
    frame = nubrix.to_frame(nubrix.Network(g, [10, 20, 30]).edge_fragility())
    loop = frame[(frame["u"] == 10) & (frame["v"] == 10)]
    assert loop["cut_off"].tolist() == [False]
    assert frame[(frame["u"] == 10) & (frame["v"] == 20)]["cut_off"].tolist() == [True]
