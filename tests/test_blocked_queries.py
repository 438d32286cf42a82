"""Blocked-edge queries and the shortcut index: distances against scipy on the
graph without the blocked pairs, also when the blocked edge lies deep inside
nested shortcuts."""

import gc
import pickle

import numpy as np
import pytest

import _nubrix as nb
from ch_graphs import all_pairs, build, coo_graph, grid_edges, random_graphs

UNDIRECTED_PATH = [(0, 1, 1.0), (1, 0, 1.0), (1, 2, 1.0), (2, 1, 1.0), (2, 3, 1.0), (3, 2, 1.0)]
OVERWRITE = [(0, 3, 1.0), (0, 2, 1.0), (1, 2, 2.0), (2, 0, 1.0), (2, 1, 1.0), (2, 3, 3.0)]


def blocked_query(n, edges, kind="sequential"):
    g = coo_graph(n, edges)
    ch = build(g, kind)
    return nb.BlockedCHQuery(ch, nb.ShortcutIndex(ch), g), nb.CHQuery(ch)


def test_worked_examples():
    bq, _ = blocked_query(4, UNDIRECTED_PATH)
    assert bq.distance_blocking(0, 3, [(2, 3)]) == np.inf
    assert bq.distance_blocking(3, 0, [(2, 3)]) == 3.0
    assert bq.distance_blocking(0, 3, []) == 3.0
    bq, q = blocked_query(4, OVERWRITE)
    assert bq.distance_blocking(2, 3, [(0, 3)]) == 3.0
    assert bq.distance_blocking(2, 3, []) == 2.0 == q.distance(2, 3)
    assert bq.distance_blocking(1, 1, [(1, 2), (2, 1)]) == 0.0


def test_parallel_edges_and_directions():
    edges = [(0, 1, 1.0), (0, 1, 2.0), (1, 0, 1.0), (0, 2, 5.0), (2, 1, 1.0), (1, 2, 1.0)]
    bq, _ = blocked_query(3, edges)
    assert bq.distance_blocking(0, 1, [(0, 1)]) == 6.0  # both parallel edges go
    assert bq.distance_blocking(0, 1, [(1, 0)]) == 1.0  # the reverse stays usable
    assert bq.distance_blocking(0, 1, [(0, 1), (0, 1), (7, 9), (4000000000, 1)]) == 6.0
    assert bq.distance_blocking(1, 0, [(0, 1)]) == 1.0


@pytest.mark.parametrize("kind", ["sequential", "parallel-b1", "parallel-b7"])
def test_random_blocked_sets_match_scipy(kind):
    rng = np.random.default_rng(17)
    for n, edges in random_graphs(seed=41, count=60, max_nodes=14):
        bq, _ = blocked_query(n, edges, kind)
        pairs = sorted({(u, v) for u, v, _ in edges if u != v})
        for _ in range(4):
            k = int(rng.integers(0, 4))
            picked = [pairs[i] for i in rng.choice(len(pairs), min(k, len(pairs)), replace=False)] if pairs else []
            blocked = picked + [(int(rng.integers(0, n)), int(rng.integers(0, n)))]
            expected = all_pairs(n, edges, blocked)
            for s in range(n):
                for t in range(n):
                    got = bq.distance_blocking(s, t, blocked)
                    assert got == pytest.approx(expected[s, t], rel=1e-12, abs=1e-12), (n, edges, blocked, s, t)


@pytest.mark.parametrize("index_of", ["same hierarchy", "loaded copy"])
def test_edges_buried_in_nested_shortcuts(tmp_path, index_of):
    # On a grid the upper shortcuts unpack into long chains; block every edge in
    # turn and compare all distances from a few sources. An index built on another
    # (equal) hierarchy object makes the query unpack shortcuts itself.
    rng = np.random.default_rng(3)
    edges = grid_edges(7, 7, rng)
    g = coo_graph(49, edges)
    ch = nb.build_ch(g)
    indexed = ch
    if index_of == "loaded copy":
        ch.save(str(tmp_path / "copy.nbch"))
        indexed = nb.CH.load(str(tmp_path / "copy.nbch"))
    idx = nb.ShortcutIndex(indexed)
    assert idx.size() > 0
    bq = nb.BlockedCHQuery(ch, idx, g)
    sources = [0, 24, 48, 6]
    for u, v, _ in edges:
        expected = all_pairs(49, edges, [(u, v)])
        for s in sources:
            got = [bq.distance_blocking(s, t, [(u, v)]) for t in range(49)]
            np.testing.assert_allclose(got, expected[s], rtol=1e-12, err_msg=f"blocked {(u, v)} from {s}")


def test_the_index_is_the_same_at_every_thread_count(thread_cap):
    # The index's arrays (its ids, pieces and lists) are those of one thread whatever
    # the team: a grid with equal weights (many shortcuts of equal length), duplicated
    # edges and one-way zero-weight edges, large enough for several blocks of
    # shortcuts, pairs and map positions. Blocked distances on the team's index match
    # scipy's.
    rng = np.random.default_rng(11)
    rows = cols = 48
    n = rows * cols
    edges = grid_edges(rows, cols)
    edges += [edges[i] for i in rng.choice(len(edges), 300, replace=False)]
    edges += [(int(u), int(u) + 1, 0.0) for u in rng.choice(n - 1, 40, replace=False)]
    g = coo_graph(n, edges)
    ch = nb.build_ch(g)
    states = {}
    for cap in (1, 3, 8):
        thread_cap(cap)
        index = nb.ShortcutIndex(ch)
        states[cap] = bytes(index.__reduce_ex__(5)[2][3].raw())
    assert states[3] == states[1] and states[8] == states[1]
    assert len(states[1]) > 64 * 4096  # blocks of ids, pieces and lists on the team
    bq = nb.BlockedCHQuery(ch, index, g)
    for u, v, _ in [edges[i] for i in rng.choice(len(edges), 6, replace=False)]:
        expected = all_pairs(n, edges, [(u, v)])
        for s in (0, n // 2 + 7, n - 1):
            got = [bq.distance_blocking(s, t, [(u, v)]) for t in range(0, n, 7)]
            np.testing.assert_allclose(got, expected[s, ::7], rtol=1e-12, err_msg=f"blocked {(u, v)} from {s}")


def test_an_index_of_another_hierarchy_is_refused():
    # route_fragility refuses an index of another hierarchy; so does the blocked query,
    # whatever the other hierarchy's size. A copy of the same hierarchy is the same one.
    g = coo_graph(4, UNDIRECTED_PATH)
    ch = nb.build_ch(g)
    other_size = nb.ShortcutIndex(nb.build_ch(coo_graph(5, UNDIRECTED_PATH)))
    with pytest.raises(ValueError, match=r"^BlockedCHQuery: the shortcut index must belong to the hierarchy \(index "
                                         r"built for 5 nodes, hierarchy has 4\)$"):
        nb.BlockedCHQuery(ch, other_size, g)
    with pytest.raises(ValueError, match="shortcut index must belong"):
        nb.route_fragility(ch, other_size, g, 0, 3)
    reversed_path = [(3 - u, 3 - v, w) for u, v, w in UNDIRECTED_PATH]
    other_roads = nb.ShortcutIndex(nb.build_ch(coo_graph(4, reversed_path + [(0, 3, 9.0)])))
    with pytest.raises(ValueError, match=r"^BlockedCHQuery: the shortcut index must belong to the hierarchy \(it was "
                                         r"built on another hierarchy of 4 nodes\)$"):
        nb.BlockedCHQuery(ch, other_roads, g)
    copied = nb.BlockedCHQuery(ch, nb.ShortcutIndex(pickle.loads(pickle.dumps(ch))), g)
    assert copied.distance_blocking(0, 3, [(1, 2)]) == np.inf


def test_calls_do_not_influence_each_other():
    edges = grid_edges(5, 5)
    bq, q = blocked_query(25, edges)
    first = [bq.distance_blocking(0, t, [(0, 1), (0, 5)]) for t in range(25)]
    assert all(d == np.inf for d in first[1:])
    assert [bq.distance_blocking(0, t, []) for t in range(25)] == [q.distance(0, t) for t in range(25)]
    assert [bq.distance_blocking(0, t, [(0, 1), (0, 5)]) for t in range(25)] == first


def test_shortcut_index_size():
    ch = nb.build_ch(coo_graph(3, [(0, 1, 1.0), (1, 2, 1.0)]))
    assert nb.ShortcutIndex(ch).size() == 0
    idx = nb.ShortcutIndex(nb.build_ch(coo_graph(4, UNDIRECTED_PATH)))
    assert idx.size() == 4
    assert repr(idx) == "ShortcutIndex(original_edges=4)"
    with pytest.raises(TypeError):
        nb.ShortcutIndex(None)


def test_argument_checks_and_lifetimes():
    g = coo_graph(4, UNDIRECTED_PATH)
    ch = nb.build_ch(g)
    idx = nb.ShortcutIndex(ch)
    with pytest.raises(ValueError):
        nb.BlockedCHQuery(ch, idx, coo_graph(5, []))
    bq = nb.BlockedCHQuery(ch=ch, idx=idx, graph=g)
    for s, t in ((4, 0), (0, 4)):
        with pytest.raises(IndexError):
            bq.distance_blocking(s, t, [])
    with pytest.raises(ValueError, match=r"^distance_blocking: blocked_edges\[0\]\[0\] = -1 is not a node id"):
        bq.distance_blocking(0, 1, [(-1, 0)])
    with pytest.raises(TypeError):
        bq.distance_blocking(0, 1, [(0, 1, 2)])
    del ch, idx, g
    gc.collect()
    assert bq.distance_blocking(source=0, target=3, blocked_edges=[(1, 2)]) == np.inf
    assert bq.distance_blocking(0, 3, [(2, 1)]) == 3.0
    idx2 = nb.ShortcutIndex(nb.build_ch(coo_graph(2, [])))
    del idx2
    gc.collect()
