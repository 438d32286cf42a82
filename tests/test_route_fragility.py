"""Route and batch fragility: each route edge blocked in turn, the whole trip
measured again, checked against scipy's Dijkstra on the graph without the edge."""
import gc
import math
import os
import threading

import numpy as np
import pytest

import _nubrix as nb
from fragility_oracle import (INF, WORKED_EXAMPLES, check_route_entries, csr_graph, hierarchy, random_graph,
                              result_tuple)

MANY = max(4, os.cpu_count() or 1)


# --- worked examples (their values: tests/test_fragility_examples.py) ------------------

# Route 0-1-2-3 (primary 3) with ratios 1.5, 3.0, 3.0.
TIED = WORKED_EXAMPLES["tied detours"]["edges"]


def test_source_equals_target():
    g = csr_graph(3, [(0, 1, 1.0), (1, 2, 1.0)])
    r = nb.route_fragility(*hierarchy(g), g, 1, 1)
    assert (r.primary_distance, r.primary_path, r.edge_fragilities) == (0.0, [1], [])
    assert r.valid() and r.bottleneck_index() == 0 and r.bottleneck() is None
    assert repr(r) == "FragilityResult(distance=0.000000, path_len=1, edges=0)"


def test_unreachable_target():
    g = csr_graph(3, [(0, 1, 1.0), (2, 1, 1.0)])
    r = nb.route_fragility(*hierarchy(g), g, 0, 2)
    assert (r.primary_distance, r.primary_path, r.edge_fragilities) == (INF, [], [])
    assert not r.valid() and r.bottleneck() is None
    assert repr(r) == "FragilityResult(no path)"


def test_bottleneck_entry_and_entry_texts():
    g = csr_graph(7, TIED)
    r = nb.route_fragility(*hierarchy(g), g, 0, 3)
    b = r.bottleneck()
    assert (b.source, b.target, b.fragility_ratio) == (1, 2, 3.0)
    assert repr(r.edge_fragilities[0]) == "EdgeFragility(edge=(0,1), ratio=1.500000)"
    g = csr_graph(8, [(3, 7, 2.0)])
    [e] = nb.route_fragility(*hierarchy(g), g, 3, 7).edge_fragilities
    assert repr(e) == "EdgeFragility(edge=(3,7), ratio=inf)"


def test_nan_ratio_of_a_zero_length_route_is_never_replaced():
    # Two zero-length routes 0 -> 2 (0-1-2 and 0-3-1-2); whichever is taken, its
    # first edge has a zero-length replacement (0/0 = NaN) and its last edge only
    # the detour over 4 (1/0 = inf). A NaN candidate is never replaced.
    g = csr_graph(5, [(0, 1, 0.0), (1, 2, 0.0), (0, 3, 0.0), (3, 1, 0.0), (1, 4, 1.0), (4, 2, 0.0)])
    r = nb.route_fragility(*hierarchy(g), g, 0, 2)
    ratios = [e.fragility_ratio for e in r.edge_fragilities]
    assert r.primary_distance == 0.0 and math.isnan(ratios[0]) and ratios[-1] == INF
    assert r.bottleneck_index() == 0


@pytest.mark.parametrize("kind", ["two-way", "one-way", "parallel"])
@pytest.mark.parametrize("integer_weights", [True, False])
def test_random_graphs_against_scipy(kind, integer_weights):
    g = random_graph(7 + integer_weights, 60, kind, integer_weights)
    ch, si = hierarchy(g)
    rng = np.random.default_rng(3)
    for s, t in rng.integers(0, 60, (25, 2)).tolist():
        check_route_entries(g, nb.route_fragility(ch, si, g, s, t), s, t)


# --- searches that grow large ---------------------------------------------------------
# Replacement searches are guided toward the destination by its distances in the whole
# graph, known exactly only up to 1.5 times the route's length; past a thousand
# settled nodes a search also checks whether the destination can still be reached.
# Each graph below drives the searches through one of those regimes.


def grid(side, seed, unit=False):
    rng = np.random.default_rng(seed)
    idx = np.arange(side * side).reshape(side, side)
    a = np.concatenate([idx[:, :-1].ravel(), idx[:-1, :].ravel()])
    b = np.concatenate([idx[:, 1:].ravel(), idx[1:, :].ravel()])
    w = np.ones(len(a)) if unit else rng.integers(1, 10, len(a)).astype(float)
    return [(int(x), int(y), float(c)) for x, y, c in zip(a, b, w)]


def two_way(edges):
    return edges + [(b, a, w) for a, b, w in edges]


def ring(n):
    return two_way([(i, (i + 1) % n, 1.0) for i in range(n)])


LARGE = {
    # The only detour is the whole ring, far beyond the exact radius.
    "ring": (3000, ring(3000), 0, 1),
    # The destination hangs off the grid by one road each way: blocking the way in
    # leaves it cut off, which only the reachability check ends early.
    "dead end": (1601, two_way(grid(40, 1)) + [(1599, 1600, 2.0), (1600, 1599, 2.0)], 0, 1600),
    # One-way spur out of the grid into the destination.
    "one-way spur": (1601, two_way(grid(40, 2)) + [(820, 1600, 1.0)], 0, 1600),
    # Unit weights: every monotone staircase is a shortest route, so most edges have
    # a replacement of the same length.
    "unit grid": (1600, two_way(grid(40, 3, unit=True)), 0, 1599),
    "random grid": (1600, two_way(grid(40, 4)), 39, 1560),
}


@pytest.mark.parametrize("name", LARGE)
def test_large_searches_against_scipy(name):
    n, edges, s, t = LARGE[name]
    g = csr_graph(n, edges)
    ch, si = hierarchy(g)
    result = nb.route_fragility(ch, si, g, s, t)
    assert len(result.edge_fragilities) > 0
    check_route_entries(g, result, s, t)
    [batch] = nb.batch_fragility(ch, si, g, [(s, t)])
    assert result_tuple(batch) == result_tuple(result)


# --- threads --------------------------------------------------------------------------


def ladder(length, seed):
    """Two-way ladder: the top row 0..length-1 of unit edges is the shortest route
    from 0 to length-1; every top edge has a detour over the bottom row."""
    rng = np.random.default_rng(seed)
    edges = []
    for i in range(length - 1):
        edges += [(i, i + 1, 1.0), (length + i, length + i + 1, float(rng.integers(1, 4)))]
    for i in range(length):
        edges.append((i, length + i, float(rng.integers(1, 4))))
    edges += [(b, a, w) for a, b, w in edges]
    return csr_graph(2 * length, edges)


@pytest.mark.parametrize("route_nodes", [5, 6, 30])
def test_route_fragility_does_not_depend_on_thread_count(thread_cap, route_nodes):
    # Under thread_cap every route of 3 edges or more shares its edges with a team.
    g = ladder(route_nodes, route_nodes)
    ch, si = hierarchy(g)
    thread_cap(1)
    one = nb.route_fragility(ch, si, g, 0, route_nodes - 1)
    thread_cap(MANY)
    many = nb.route_fragility(ch, si, g, 0, route_nodes - 1)
    assert len(one.primary_path) == route_nodes
    assert result_tuple(one) == result_tuple(many)
    check_route_entries(g, many, 0, route_nodes - 1)


def test_batch_fragility_does_not_depend_on_thread_count(thread_cap):
    g = random_graph(11, 80, "parallel", integer_weights=False)
    ch, si = hierarchy(g)
    pairs = np.random.default_rng(5).integers(0, 80, (40, 2)).tolist()
    thread_cap(1)
    one = nb.batch_fragility(ch, si, g, pairs)
    thread_cap(MANY)
    many = nb.batch_fragility(ch, si, g, pairs)
    assert [result_tuple(r) for r in one] == [result_tuple(r) for r in many]


# --- batch fragility ------------------------------------------------------------------


def test_batch_matches_route_fragility_pair_by_pair():
    g = random_graph(2, 50, "one-way")
    ch, si = hierarchy(g)
    pairs = [(0, 49), (3, 3), (10, 20), (0, 49)] + np.random.default_rng(1).integers(0, 50, (20, 2)).tolist()
    batch = nb.batch_fragility(ch, si, g, pairs)
    assert len(batch) == len(pairs)
    for (s, t), r in zip(pairs, batch):
        assert result_tuple(r) == result_tuple(nb.route_fragility(ch, si, g, s, t))
        check_route_entries(g, r, s, t)
    assert result_tuple(batch[0]) == result_tuple(batch[3])


def test_batch_keeps_unreachable_pairs_in_place_and_accepts_any_pair_sequence():
    g = csr_graph(4, [(0, 1, 1.0), (1, 2, 1.0)])
    ch, si = hierarchy(g)
    out = nb.batch_fragility(ch, si, g, [[0, 2], (2, 0), (0, 3), (1, 1)])
    assert [repr(r) for r in out] == [
        "FragilityResult(distance=2.000000, path_len=3, edges=2)", "FragilityResult(no path)",
        "FragilityResult(no path)", "FragilityResult(distance=0.000000, path_len=1, edges=0)"]
    assert nb.batch_fragility(ch, si, g, []) == []


# --- errors ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def small():
    g = ladder(6, 1)
    return (g,) + hierarchy(g)


@pytest.mark.parametrize("s, t", [(12, 0), (0, 12), (2**32 - 1, 0)])
def test_node_ids_out_of_range(small, s, t):
    g, ch, si = small
    with pytest.raises(IndexError):
        nb.route_fragility(ch, si, g, s, t)
    with pytest.raises(IndexError):
        nb.batch_fragility(ch, si, g, [(0, 5), (s, t)])


@pytest.mark.parametrize("s", [-1, 2**32, 1.0, None])
def test_ids_that_do_not_convert(small, s):
    g, ch, si = small
    with pytest.raises(TypeError):
        nb.route_fragility(ch, si, g, s, 0)
    # In a list of pairs, an int that is no node id is a wrong value, anything else a wrong type.
    with pytest.raises(ValueError if isinstance(s, int) else TypeError):
        nb.batch_fragility(ch, si, g, [(s, 0)])


def test_hierarchy_or_index_of_another_graph(small):
    g, ch, si = small
    other = ladder(4, 1)
    och, osi = hierarchy(other)
    for args in [(och, si, g), (ch, osi, g), (ch, si, other)]:
        with pytest.raises(ValueError, match="must belong"):
            nb.route_fragility(*args, 0, 1)
        with pytest.raises(ValueError, match="must belong"):
            nb.batch_fragility(*args, [(0, 1)])


def test_none_for_a_bound_argument(small):
    g, ch, si = small
    with pytest.raises(TypeError):
        nb.route_fragility(None, si, g, 0, 1)
    with pytest.raises(TypeError):
        nb.batch_fragility(ch, si, None, [(0, 1)])


# --- the Python objects ---------------------------------------------------------------


def test_results_are_read_only_outputs_whose_entries_keep_them_alive():
    g = csr_graph(7, TIED)
    r = nb.route_fragility(*hierarchy(g), g, 0, 3)
    with pytest.raises(AttributeError):
        r.primary_distance = 1.0
    with pytest.raises(AttributeError):
        r.edge_fragilities[0].fragility_ratio = 1.0
    with pytest.raises(AttributeError):
        r.extra = 1
    first, second = r.edge_fragilities, r.edge_fragilities
    assert first is not second
    assert [repr(e) for e in first] == [repr(e) for e in second]
    r.primary_path.append(99)
    assert r.primary_path == [0, 1, 2, 3]
    entry, bottleneck = first[2], r.bottleneck()
    del r, first, second
    gc.collect()
    assert (entry.source, entry.target, entry.fragility_ratio) == (2, 3, 3.0)
    assert (bottleneck.source, bottleneck.target) == (1, 2)


def test_concurrent_calls_from_python_threads():
    g = random_graph(4, 200, "two-way", integer_weights=False)
    ch, si = hierarchy(g)
    expected = result_tuple(nb.route_fragility(ch, si, g, 0, 199))
    out = []

    def work():
        out.append(result_tuple(nb.route_fragility(ch, si, g, 0, 199)))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert out == [expected] * 4
