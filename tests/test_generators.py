"""Grid, random graph and random tree generators."""
import os
import subprocess
import sys
import textwrap
from collections import Counter

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components

import _nubrix as nb
from reference_rng import Mt19937_64, bounded, check_engine, shuffled, uniform01

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def edge_multiset(graph):
    s, t, w = graph.to_coo()
    return Counter(zip(s.tolist(), t.tolist(), w.tolist()))


def out_neighbours(graph, u):
    s, t, _ = graph.to_coo()
    return sorted(t[s == u].tolist())


def undirected_components(graph):
    s, t, _ = graph.to_coo()
    n = graph.node_count
    m = sp.csr_matrix((np.ones(len(s)), (s, t)), shape=(n, n))
    return connected_components(m, directed=False)[0]


def assert_two_way(graph):
    """Every edge u->v comes with v->u of the same weight, and no self loops."""
    edges = edge_multiset(graph)
    reversed_edges = Counter({(v, u, w): c for (u, v, w), c in edges.items()})
    assert edges == reversed_edges
    assert all(u != v for u, v, _ in edges)


# --- reference models of the documented draw order --------------------------------


def reference_random_tree(n, rng, weight):
    edges = []
    perm = shuffled(n, rng)
    for i in range(1, n):
        child = perm[i]
        parent = perm[bounded(rng, i)]
        w = weight()
        edges += [(child, parent, w), (parent, child, w)]
    return edges


def reference_extras(n, count, rng, weight):
    edges = []
    if n < 2:
        return edges
    for _ in range(count):
        a = bounded(rng, n)
        b = bounded(rng, n)
        while b == a:
            b = bounded(rng, n)
        w = weight()
        edges += [(a, b, w), (b, a, w)]
    return edges


def reference_random_graph(n, m, min_w, max_w, seed):
    rng = Mt19937_64(seed)
    weight = lambda: uniform01(rng) * (max_w - min_w) + min_w  # noqa: E731
    edges = reference_random_tree(n, rng, weight)
    return Counter(edges + reference_extras(n, max(0, m - (n - 1)), rng, weight))


def reference_tree_with_bridges(n, extra_edges, seed):
    rng = Mt19937_64(seed)
    weight = lambda: 1.0 + uniform01(rng) * 49.0  # noqa: E731
    edges = reference_random_tree(n, rng, weight)
    return Counter(edges + reference_extras(n, extra_edges, rng, weight))


def test_reference_engine_matches_the_standard():
    check_engine()


# --- grid ---------------------------------------------------------------------------


@pytest.mark.parametrize("rows, cols", [(0, 5), (5, 0), (1, 1), (1, 4), (4, 1), (2, 3), (4, 4)])
def test_grid_has_the_four_neighbour_edges(rows, cols):
    g = nb.make_grid_graph(rows, cols)
    expected = Counter()
    for r in range(rows):
        for c in range(cols):
            i = r * cols + c
            if c + 1 < cols:
                expected.update([(i, i + 1, 1.0), (i + 1, i, 1.0)])
            if r + 1 < rows:
                expected.update([(i, i + cols, 1.0), (i + cols, i, 1.0)])
    assert g.node_count == rows * cols
    assert g.edge_count == 2 * (rows * max(cols - 1, 0) + cols * max(rows - 1, 0))
    assert edge_multiset(g) == expected
    assert not g.has_coordinates


def test_grid_2x3_worked_example():
    g = nb.make_grid_graph(2, 3)
    assert (g.node_count, g.edge_count) == (6, 14)
    assert out_neighbours(g, 0) == [1, 3]
    assert out_neighbours(g, 4) == [1, 3, 5]


@pytest.mark.parametrize("rows, cols", [(65536, 65536), (0xFFFFFFFF, 1), (1, 0xFFFFFFFF)])
def test_grid_with_more_nodes_than_ids_is_rejected(rows, cols):
    with pytest.raises(ValueError, match="make_grid_graph"):
        nb.make_grid_graph(rows, cols)


@pytest.mark.parametrize("n, m", [(1, 2**32 - 1), (0, 2**32 - 1)])
def test_random_graph_without_two_nodes_makes_no_extra_connections_whatever_m(n, m):
    assert nb.make_random_graph(n, m).edge_count == 0
    assert nb.make_tree_with_bridges(n, m).edge_count == 0


@pytest.mark.skipif(SANITIZED, reason="an address-space limit does not mix with the sanitizer's shadow memory")
def test_generator_sizes_are_refused_naming_the_argument_before_allocating():
    # Two directed edges per connection: 2^31 connections would need edge id 2^32, and
    # 2 x 10^8 directed edges about 13 GiB while the graph is built. Each was a MemoryError
    # after trying to allocate (up to 450 GB); run under a 1.5 GiB address-space limit so
    # that an unchecked size fails fast rather than taking the machine's memory.
    code = """
        import resource, _nubrix as nb
        resource.setrlimit(resource.RLIMIT_AS, (3 << 29, 3 << 29))
        for call in (lambda: nb.make_random_graph(10, 2**32 - 1), lambda: nb.make_random_graph(2**32 - 1, 0),
                     lambda: nb.make_tree_with_bridges(10, 2**32 - 1), lambda: nb.make_tree_with_bridges(2**32 - 1, 0),
                     lambda: nb.make_random_graph(10, 100_000_000), lambda: nb.make_random_graph(100_000_000, 0),
                     lambda: nb.make_tree_with_bridges(10, 100_000_000)):
            try:
                call()
                print("made")
            except ValueError as e:
                print("ValueError:", e)
            except MemoryError:
                print("MemoryError")
        print(nb.make_random_graph(1000, 5000).edge_count)
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("ValueError: make_random_graph: m must be <= 2147483647 "), lines
    assert lines[1].startswith("ValueError: make_random_graph: n must be <= 2147483648 "), lines
    assert lines[2].startswith("ValueError: make_tree_with_bridges: extra_edges must be <= 2147483638 "), lines
    assert lines[3].startswith("ValueError: make_tree_with_bridges: n must be <= 2147483648 "), lines
    assert lines[4].startswith("ValueError: make_random_graph: m = 100000000 needs "), lines
    assert lines[5].startswith("ValueError: make_random_graph: n = 100000000 needs "), lines
    assert lines[6].startswith("ValueError: make_tree_with_bridges: extra_edges = 100000000 needs "), lines
    assert all("more than this process can hold (" in line for line in lines[4:7]), lines
    assert lines[7] == "10000"


# --- random graph and tree: exact draw order -----------------------------------------


@pytest.mark.parametrize(
    "n, m, min_w, max_w, seed",
    [
        (10, 9, 1.0, 100.0, 42),
        (10, 15, 1.0, 100.0, 42),
        (10, 3, 1.0, 100.0, 7),
        (2, 6, 0.5, 2.5, 3),  # every extra connection repeats the one tree edge
        (25, 60, 0.0, 1.0, 2**64 - 1),
        (40, 39, 5.0, 5.0, 0),  # constant weight
        (12, 20, 10.0, 2.0, 99),  # reversed range: weights in (2, 10]
    ],
)
def test_random_graph_follows_the_documented_draws(n, m, min_w, max_w, seed):
    g = nb.make_random_graph(n, m, min_w, max_w, seed)
    assert g.node_count == n
    assert edge_multiset(g) == reference_random_graph(n, m, min_w, max_w, seed)


@pytest.mark.parametrize("n, extra, seed",
                         [(10, 0, 42), (10, 5, 1), (2, 3, 5), (30, 30, 123456789)])
def test_tree_with_bridges_follows_the_documented_draws(n, extra, seed):
    g = nb.make_tree_with_bridges(n, extra, seed)
    assert g.node_count == n
    assert edge_multiset(g) == reference_tree_with_bridges(n, extra, seed)


# --- structure ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "n, m, directed_edges",
    [(10, 9, 18), (10, 15, 30), (10, 3, 18), (10, 0, 18), (2, 1, 2), (2, 5, 10),
     (1, 5, 0), (0, 5, 0), (0, 0, 0)],
)
def test_random_graph_edge_counts(n, m, directed_edges):
    g = nb.make_random_graph(n, m)
    assert (g.node_count, g.edge_count) == (n, directed_edges)


@pytest.mark.parametrize("n, extra, directed_edges",
                         [(10, 0, 18), (10, 4, 26), (1, 5, 0), (0, 3, 0)])
def test_tree_with_bridges_edge_counts(n, extra, directed_edges):
    g = nb.make_tree_with_bridges(n, extra)
    assert (g.node_count, g.edge_count) == (n, directed_edges)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_graph_is_connected_two_way_and_in_range(seed):
    g = nb.make_random_graph(60, 120, 2.0, 3.0, seed)
    assert undirected_components(g) == 1
    assert_two_way(g)
    w = g.to_coo()[2]
    assert w.min() >= 2.0 and w.max() < 3.0


@pytest.mark.parametrize("make", [lambda: nb.make_random_graph(30, 29, seed=5),
                                  lambda: nb.make_tree_with_bridges(30, 0, seed=5)])
def test_without_extra_connections_the_graph_is_a_spanning_tree(make):
    # n - 1 distinct connections that join all n nodes form a tree, so every
    # connection is a bridge.
    g = make()
    s, t, _ = g.to_coo()
    pairs = {(min(a, b), max(a, b)) for a, b in zip(s.tolist(), t.tolist())}
    assert len(pairs) == 29 and g.edge_count == 58
    assert undirected_components(g) == 1
    assert_two_way(g)


def test_tree_with_bridges_weights_lie_in_one_to_fifty():
    g = nb.make_tree_with_bridges(200, 100, seed=9)
    assert_two_way(g)
    w = g.to_coo()[2]
    assert w.min() >= 1.0 and w.max() < 50.0
    assert undirected_components(g) == 1


def test_reversed_weight_range_is_accepted():
    w = nb.make_random_graph(50, 80, 10.0, 2.0, 4).to_coo()[2]
    assert w.min() > 2.0 and w.max() <= 10.0


def test_negative_drawn_weight_is_rejected():
    with pytest.raises(ValueError):
        nb.make_random_graph(5, 4, -10.0, -5.0)


# --- reproducibility and Python surface ---------------------------------------------


@pytest.mark.parametrize("make", [
    lambda seed: nb.make_random_graph(40, 70, 1.0, 9.0, seed),
    lambda seed: nb.make_tree_with_bridges(40, 10, seed),
])
def test_same_seed_same_graph_other_seed_other_graph(make):
    def coo(g):
        return [a.tolist() for a in g.to_coo()]

    assert coo(make(11)) == coo(make(11))
    assert coo(make(11)) != coo(make(12))


def test_python_defaults():
    def coo(g):
        return [a.tolist() for a in g.to_coo()]

    assert coo(nb.make_random_graph(20, 30)) == coo(nb.make_random_graph(20, 30, 1.0, 100.0, 42))
    assert coo(nb.make_tree_with_bridges(20, 3)) == coo(nb.make_tree_with_bridges(20, 3, 42))
    assert coo(nb.make_random_graph(n=8, m=9, min_w=1, max_w=2, seed=3)) == coo(
        nb.make_random_graph(8, 9, 1.0, 2.0, 3))


@pytest.mark.parametrize("call", [
    lambda: nb.make_grid_graph(-1, 3),
    lambda: nb.make_grid_graph(2.0, 3),
    lambda: nb.make_random_graph(10, -1),
    lambda: nb.make_random_graph(10, 9, seed=-1),
    lambda: nb.make_random_graph(10, 9, seed=2**64),
    lambda: nb.make_tree_with_bridges(2**32, 0),
])
def test_integer_arguments_out_of_their_width_do_not_match(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()
