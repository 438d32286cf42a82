"""Edge fragility: one measurement per undirected node pair, copied to every CSR
edge of the pair, checked against scipy's Dijkstra on the graph without both
directions of the pair."""
import math
import os

import numpy as np
import pytest

import _nubrix as nb
from bridge_oracle import bridge_arrays, graph_bridge_cuts
from fragility_oracle import INF, csr_graph, distance_without, hierarchy, random_graph, same_distance

MANY = max(4, os.cpu_count() or 1)


def run(graph, **config_fields):
    config = nb.EdgeFragilityConfig()
    for k, v in config_fields.items():
        setattr(config, k, v)
    return nb.edge_fragility(*hierarchy(graph), graph, config)


def arrays(result):
    return (result.fragility_ratio.tolist(), result.replacement_distance.tolist(),
            result.stranded_count.tolist(), result.is_bridge.tolist())


def test_graph_without_edges():
    r = run(csr_graph(3, []))
    assert arrays(r) == ([], [], [], [])
    assert [a.dtype for a in (r.fragility_ratio, r.replacement_distance, r.stranded_count, r.is_bridge)] == [
        np.float64, np.float64, np.uint32, np.uint8]


# Each case: edges in CSR order (grouped by source) and the expected (ratio,
# replacement, stranded, is_bridge) per CSR edge. Every pair is measured from its
# smaller id to its larger, whatever the direction of the edge.
CASES = [
    # A two-way bridge 0-1 hanging off the two-way triangle 1-2-3: both directions
    # of the bridge strand node 0; the two directions of each triangle side share
    # one value. Pair (1, 3): 3 unblocked (over 2), 3 blocked, ratio 1.
    ("bridge and two-way triangle", 4,
     [(0, 1, 1.0), (1, 0, 1.0), (1, 2, 1.0), (1, 3, 4.0), (2, 1, 1.0), (2, 3, 2.0), (3, 2, 2.0), (3, 1, 4.0)],
     [INF, INF, 6.0, 1.0, 6.0, 2.5, 2.5, 1.0], [INF, INF, 6.0, 3.0, 6.0, 5.0, 5.0, 3.0],
     [1, 1, 0, 0, 0, 0, 0, 0], [1, 1, 0, 0, 0, 0, 0, 0]),
    # One-way triangle 0->2->1->0: no bridge. Pair (0, 2) blocked leaves 0 without
    # an out-edge; pairs (1, 2) and (0, 1) are measured against the cycle's
    # direction, so blocking them changes nothing.
    ("one-way cycle", 3, [(0, 2, 2.0), (1, 0, 1.0), (2, 1, 3.0)],
     [INF, 1.0, 1.0], [INF, 5.0, 3.0], [0, 0, 0], [0, 0, 0]),
    # 1->0, 1->2, 2->0: no bridge, but node 0 has no out-edge, so pairs (0, 1) and
    # (0, 2) have no distance at all, hence inf even though they are no bridges.
    ("one-way from larger to smaller id", 3, [(1, 0, 1.0), (1, 2, 1.0), (2, 0, 1.0)],
     [INF, INF, INF], [INF, INF, INF], [0, 0, 0], [0, 0, 0]),
    # Parallel edges 0->1 form one pair with 1->0; blocking it removes all three,
    # leaving the detour over 2 (cost 5).
    ("parallel edges", 3, [(0, 1, 1.0), (0, 1, 2.0), (0, 2, 2.0), (1, 0, 1.0), (2, 1, 3.0)],
     [5.0, 5.0, INF, 5.0, 1.0], [5.0, 5.0, INF, 5.0, 3.0], [0, 0, 0, 0, 0], [0, 0, 0, 0, 0]),
    # A self loop keeps ratio 1.0 and replacement inf and is no bridge.
    ("self loop", 2, [(0, 0, 1.0), (0, 1, 1.0)], [1.0, INF], [INF, INF], [0, 1], [0, 1]),
    # Pair (0, 1) has length 0 and a detour of 2: ratio inf, replacement 2.
    ("zero unblocked distance", 3, [(0, 1, 0.0), (0, 2, 1.0), (1, 0, 0.0), (2, 1, 1.0)],
     [INF, INF, INF, 1.0], [2.0, INF, 2.0, 1.0], [0, 0, 0, 0], [0, 0, 0, 0]),
]


@pytest.mark.parametrize("name, n, edges, ratio, replacement, stranded, bridge", CASES,
                         ids=[c[0] for c in CASES])
def test_worked_cases(name, n, edges, ratio, replacement, stranded, bridge):
    g = csr_graph(n, edges)
    assert list(zip(*g.to_coo()[:2])) == [(a, b) for a, b, _ in edges]  # listed in CSR order
    assert arrays(run(g)) == (ratio, replacement, stranded, bridge)


@pytest.mark.parametrize("compute_ratio, compute_stranded", [(False, True), (True, False), (False, False)])
def test_config_switches(compute_ratio, compute_stranded):
    edges = CASES[0][2]
    r = run(csr_graph(4, edges), compute_ratio=compute_ratio, compute_stranded=compute_stranded)
    full = run(csr_graph(4, edges))
    assert r.is_bridge.tolist() == full.is_bridge.tolist()
    if compute_ratio:
        assert r.fragility_ratio.tolist() == full.fragility_ratio.tolist()
    else:
        assert r.fragility_ratio.tolist() == [1.0] * len(edges)
        assert r.replacement_distance.tolist() == [INF] * len(edges)
    expected_stranded = full.stranded_count.tolist() if compute_stranded else [0] * len(edges)
    assert r.stranded_count.tolist() == expected_stranded


@pytest.mark.parametrize("kind", ["two-way", "one-way", "parallel"])
def test_random_graphs_against_scipy(kind):
    g = random_graph(21, 40, kind, integer_weights=False)
    r = run(g)
    is_bridge, cut = bridge_arrays(g, graph_bridge_cuts(g))
    assert any(is_bridge)
    assert r.is_bridge.tolist() == is_bridge
    assert r.stranded_count.tolist() == cut
    s, t, _ = g.to_coo()
    measured = {}
    for j, (u, v) in enumerate(zip(s.tolist(), t.tolist())):
        if u == v:
            assert (r.fragility_ratio[j], r.replacement_distance[j]) == (1.0, INF)
            continue
        a, b = min(u, v), max(u, v)
        if r.is_bridge[j]:
            assert (r.fragility_ratio[j], r.replacement_distance[j]) == (INF, INF)
            continue
        if (a, b) not in measured:
            unblocked = distance_without(g, [], a, b)
            replacement = distance_without(g, [(a, b), (b, a)], a, b)
            ratio = INF if math.isinf(replacement) or unblocked <= 0 else replacement / unblocked
            measured[(a, b)] = (replacement, ratio)
        replacement, ratio = measured[(a, b)]
        assert same_distance(r.replacement_distance[j], replacement), (u, v)
        assert same_distance(r.fragility_ratio[j], ratio), (u, v)


def cycle(n):
    """Two-way cycle of n nodes: n undirected pairs, no bridge."""
    edges = [(i, (i + 1) % n, float(1 + i % 3)) for i in range(n)]
    return csr_graph(n, edges + [(b, a, w) for a, b, w in edges])


@pytest.mark.parametrize("graph", [cycle(8), cycle(9), random_graph(5, 120, "parallel", False)],
                         ids=["8 pairs", "9 pairs", "random"])
def test_result_does_not_depend_on_thread_count(thread_cap, graph):
    thread_cap(1)
    one = arrays(run(graph))
    thread_cap(MANY)
    assert arrays(run(graph)) == one


def test_hierarchy_of_another_graph():
    g = cycle(9)
    ch, si = hierarchy(cycle(8))
    with pytest.raises(ValueError, match="must belong"):
        nb.edge_fragility(ch, si, g)
    own_ch, _ = hierarchy(g)
    with pytest.raises(ValueError, match="must belong"):
        nb.edge_fragility(own_ch, si, g)


def test_config_and_result_objects():
    config = nb.EdgeFragilityConfig()
    assert (config.compute_ratio, config.compute_stranded) == (True, True)
    with pytest.raises(TypeError):
        config.compute_ratio = "yes"
    g = cycle(5)
    ch, si = hierarchy(g)
    r = nb.edge_fragility(ch, si, g)
    assert arrays(nb.edge_fragility(ch, si, g, nb.EdgeFragilityConfig())) == arrays(r)
    first, second = r.fragility_ratio, r.fragility_ratio
    assert first is not second and first.tolist() == second.tolist()
    first[0] = 123.0
    assert r.fragility_ratio[0] != 123.0
    with pytest.raises(AttributeError):
        r.is_bridge = np.zeros(10, np.uint8)
