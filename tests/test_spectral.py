"""Algebraic connectivity, Kirchhoff index and natural connectivity against
dense eigen-decompositions, the pseudo-inverse and networkx, across the
64/65-node and 50,000-node branch limits."""
import math
import random

import networkx as nx
import numpy as np
import pytest

import _nubrix as nb
from graph_helpers import both_ways, graph


def dense_views(n, g):
    s, t, _ = g.to_coo()
    a = np.zeros((n, n))
    a[s, t] = 1.0
    a[t, s] = 1.0
    lap = np.diag(a.sum(axis=0)) - a
    return a, lap


def exact_measures(n, g):
    a, lap = dense_views(n, g)
    lam = np.linalg.eigvalsh(lap)
    connected = nx.is_connected(nx.from_numpy_array(a))
    fiedler = lam[1] if connected and lam[1] > 0 else 0.0
    kirchhoff = n * np.trace(np.linalg.pinv(lap, hermitian=True))
    natural = math.log(np.mean(np.exp(np.linalg.eigvalsh(a))))
    return fiedler, kirchhoff, natural


def random_graph(seed, n, m, connected):
    rng = random.Random(seed)
    edges = [(rng.randrange(n), rng.randrange(n)) for _ in range(m)]
    if connected:
        edges += [(rng.randrange(v), v) for v in range(1, n)]  # a spanning tree, one direction only
    return graph(n, edges)


def path(n):
    return graph(n, both_ways([(i, i + 1) for i in range(n - 1)]))


def kirchhoff(g, probes=30, seed=42):
    c = nb.KirchhoffConfig()
    c.num_probes, c.seed = probes, seed
    return nb.kirchhoff_index(g, c)


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("n, connected", [(8, True), (30, True), (64, True), (40, False), (64, False)])
def test_small_graphs_are_exact(seed, n, connected):
    g = random_graph(seed, n, n, connected)
    fiedler, kirch, natural = exact_measures(n, g)
    assert nb.algebraic_connectivity(g) == pytest.approx(fiedler, rel=1e-9, abs=1e-12)
    assert nb.kirchhoff_index(g) == pytest.approx(kirch, rel=1e-9)
    assert nb.natural_connectivity(g) == pytest.approx(natural, rel=1e-12)


def test_worked_examples():
    two_way = path(3)
    assert nb.algebraic_connectivity(two_way) == pytest.approx(1.0)
    assert nb.kirchhoff_index(two_way) == pytest.approx(4.0)
    for one_way in (graph(3, [(0, 1), (1, 2)]), graph(3, [(2, 1), (1, 0)])):
        assert nb.algebraic_connectivity(one_way) == pytest.approx(1.0)
        assert nb.kirchhoff_index(one_way) == pytest.approx(4.0)
        assert nb.natural_connectivity(one_way) == nb.natural_connectivity(two_way)
    halves = graph(4, both_ways([(0, 1), (2, 3)]))
    assert nb.algebraic_connectivity(halves) == 0.0
    assert nb.kirchhoff_index(halves) == pytest.approx(4.0)
    triangle = graph(3, both_ways([(0, 1), (1, 2), (0, 2)]))
    assert nb.natural_connectivity(triangle) == pytest.approx(math.log((math.e**2 + 2 / math.e) / 3), rel=1e-14)
    # A self loop and a parallel edge leave L alone; the loop changes A.
    extra = graph(3, both_ways([(0, 1), (1, 2)]) + [(1, 1), (0, 1)])
    assert nb.algebraic_connectivity(extra) == pytest.approx(1.0)
    assert nb.kirchhoff_index(extra) == pytest.approx(4.0)
    a = np.array([[0, 1, 0], [1, 1, 1], [0, 1, 0]], dtype=float)
    assert nb.natural_connectivity(extra) == pytest.approx(math.log(np.mean(np.exp(np.linalg.eigvalsh(a)))))
    for tiny in (graph(0, []), graph(1, []), graph(1, [(0, 0)])):
        assert nb.algebraic_connectivity(tiny) == 0.0
        assert nb.kirchhoff_index(tiny) == 0.0
        assert nb.natural_connectivity(tiny) == 0.0


def path_laplacian_spectrum(k):
    return 2.0 - 2.0 * np.cos(np.pi * np.arange(k) / k)


def grid_laplacian_spectrum(rows, cols):
    return np.add.outer(path_laplacian_spectrum(rows), path_laplacian_spectrum(cols)).ravel()


def grid_adjacency_spectrum(rows, cols):
    def path_adj(k):
        return 2.0 * np.cos(np.pi * np.arange(1, k + 1) / (k + 1))
    return np.add.outer(path_adj(rows), path_adj(cols)).ravel()


@pytest.mark.parametrize("make, expected", [
    (lambda: path(65), lambda: path_laplacian_spectrum(65)[1]),
    (lambda: path(400), lambda: path_laplacian_spectrum(400)[1]),
    # The shifted solve never converges on so long a path; the pseudo-inverse does.
    (lambda: path(3000), lambda: path_laplacian_spectrum(3000)[1]),
    (lambda: nb.make_grid_graph(12, 20), lambda: path_laplacian_spectrum(20)[1]),
    (lambda: random_graph(3, 150, 200, True), lambda: exact_measures(150, random_graph(3, 150, 200, True))[0]),
    (lambda: random_graph(4, 150, 100, False), lambda: 0.0),
])
def test_algebraic_connectivity_above_64_nodes_matches_the_spectrum(make, expected):
    assert nb.algebraic_connectivity(make()) == pytest.approx(expected(), rel=1e-8, abs=1e-12)


def test_algebraic_connectivity_matches_networkx_on_mid_size_graphs():
    # A lattice and a sparse random graph go through the pseudo-inverse; the
    # denser random graph, whose factor would fill up, through the shifted solve.
    cases = ((nb.make_grid_graph(30, 60), 1800), (random_graph(8, 3000, 3000, True), 3000),
             (nb.make_random_graph(5000, 15000, 1.0, 2.0, 3), 5000))
    for g, n in cases:
        s, t, _ = g.to_coo()
        G = nx.Graph()
        G.add_nodes_from(range(n))
        G.add_edges_from((u, v) for u, v in zip(s.tolist(), t.tolist()) if u != v)
        expected = nx.algebraic_connectivity(G, tol=1e-12, method="tracemin_lu", seed=1)
        assert nb.algebraic_connectivity(g) == pytest.approx(expected, rel=1e-6)


def star(n):
    return graph(n, both_ways([(0, v) for v in range(1, n)]))


def test_algebraic_connectivity_at_the_50000_node_limit():
    # A star's Laplacian has eigenvalues 0, 1 (n - 2 times) and n.
    assert nb.algebraic_connectivity(star(50000)) == pytest.approx(1.0, rel=1e-9)
    # Above the limit: minimum degree over the square root of n.
    assert nb.algebraic_connectivity(star(50001)) == 1.0 / math.sqrt(50001)
    assert nb.algebraic_connectivity(nb.make_grid_graph(250, 250)) == pytest.approx(0.008, rel=1e-15)
    halves = graph(60000, both_ways([(i, i + 1) for i in range(59999) if i != 30000]))
    assert nb.algebraic_connectivity(halves) == 0.0


def kirchhoff_bounds(n, spectra):
    """Exact Kirchhoff index from the Laplacian spectra of the components, and a
    bound on the standard deviation of one probe's estimate: for random signs
    centred per component the variance is 2 * sum over i != j of L+_ij^2, at
    most 2 * trace(L+^2) = 2 * sum of 1 / lambda^2 over the non-zero eigenvalues."""
    inverse = np.concatenate([1.0 / lam[lam > 1e-9] for lam in spectra])
    return n * inverse.sum(), n * math.sqrt(2.0 * np.sum(inverse**2))


def two_paths_and_a_triangle():
    edges = [(i, i + 1) for i in range(39)] + [(i, i + 1) for i in range(40, 99)] + [(100, 101), (101, 102), (100, 102)]
    return graph(110, both_ways(edges))


@pytest.mark.parametrize("make, n, spectra", [
    (lambda: path(65), 65, [path_laplacian_spectrum(65)]),
    (lambda: path(300), 300, [path_laplacian_spectrum(300)]),
    (lambda: nb.make_grid_graph(10, 13), 130, [grid_laplacian_spectrum(10, 13)]),
    (lambda: nb.make_grid_graph(20, 25), 500, [grid_laplacian_spectrum(20, 25)]),
    # Paths of 40 and 60 nodes, a triangle and 7 isolated nodes.
    (two_paths_and_a_triangle, 110,
     [path_laplacian_spectrum(40), path_laplacian_spectrum(60), np.array([0.0, 3.0, 3.0])]),
])
def test_kirchhoff_estimate_is_unbiased(make, n, spectra):
    g = make()
    exact, spread = kirchhoff_bounds(n, spectra)
    probes = 3000
    assert abs(kirchhoff(g, probes=probes, seed=11) - exact) < 5.0 * spread / math.sqrt(probes)
    # Fewer probes under other seeds: their mean converges the same way.
    runs = [kirchhoff(g, probes=200, seed=s) for s in range(10)]
    assert abs(np.mean(runs) - exact) < 5.0 * spread / math.sqrt(2000)


def test_kirchhoff_oracle_agrees_with_the_pseudo_inverse():
    g = two_paths_and_a_triangle()
    _, lap = dense_views(110, g)
    exact, _ = kirchhoff_bounds(110, [path_laplacian_spectrum(40), path_laplacian_spectrum(60),
                                      np.array([0.0, 3.0, 3.0])])
    assert exact == pytest.approx(110 * np.trace(np.linalg.pinv(lap, hermitian=True)), rel=1e-9)


def test_kirchhoff_branches_agree_at_the_64_65_boundary():
    exact64, _ = kirchhoff_bounds(64, [path_laplacian_spectrum(64)])
    assert nb.kirchhoff_index(path(64)) == pytest.approx(exact64, rel=1e-9)
    exact65, spread = kirchhoff_bounds(65, [path_laplacian_spectrum(65)])
    assert abs(kirchhoff(path(65), probes=3000) - exact65) < 5.0 * spread / math.sqrt(3000)
    # On a path the index is n (n^2 - 1) / 6.
    assert (exact64, exact65) == (pytest.approx(64 * (64**2 - 1) / 6), pytest.approx(65 * (65**2 - 1) / 6))


def test_kirchhoff_seeds_probes_and_defaults():
    g = path(80)
    assert kirchhoff(g, 30, 42) == nb.kirchhoff_index(g) == nb.kirchhoff_index(g, nb.KirchhoffConfig())
    assert kirchhoff(g, 30, 42) == kirchhoff(g, 30, 42)
    assert kirchhoff(g, 30, 43) != kirchhoff(g, 30, 42)
    assert math.isnan(kirchhoff(g, 0))
    assert kirchhoff(path(64), 0) == nb.kirchhoff_index(path(64))
    assert kirchhoff(graph(70, []), 5) == 0.0
    c = nb.KirchhoffConfig()
    assert (c.num_probes, c.seed) == (30, 42)
    with pytest.raises(TypeError):
        nb.KirchhoffConfig(1)
    with pytest.raises(TypeError):
        c.num_probes = -1


def log_mean_exp(values):
    return math.log(np.mean(np.exp(values)))


@pytest.mark.parametrize("make, expected", [
    (lambda: path(65), lambda: log_mean_exp(2.0 * np.cos(np.pi * np.arange(1, 66) / 66))),
    (lambda: nb.make_grid_graph(15, 20), lambda: log_mean_exp(grid_adjacency_spectrum(15, 20))),
    (lambda: random_graph(5, 120, 360, False), lambda: exact_measures(120, random_graph(5, 120, 360, False))[2]),
])
def test_natural_connectivity_estimate_approaches_the_spectrum(make, expected):
    assert nb.natural_connectivity(make(), 500, 50, 3) == pytest.approx(expected(), rel=0.02)


def test_natural_connectivity_of_dense_graphs_is_finite():
    # Largest eigenvalue 719: exp overflows a double, the log-sum-exp form does not.
    n = 720
    pairs = [(u, v) for u in range(n) for v in range(u + 1, n)]
    src = np.array([p[0] for p in pairs] + [p[1] for p in pairs], dtype=np.uint32)
    dst = np.array([p[1] for p in pairs] + [p[0] for p in pairs], dtype=np.uint32)
    complete = nb.Graph.from_coo(n, src, dst, np.ones(len(src)))
    value = nb.natural_connectivity(complete, 100, 10, 1)
    assert math.isfinite(value)
    assert value == pytest.approx(n - 1 - math.log(n), abs=0.5)


def test_natural_connectivity_arguments():
    g = path(70)
    assert nb.natural_connectivity(g) == nb.natural_connectivity(g, 20, 50, 42)
    assert nb.natural_connectivity(g, 20, 50, 42) == nb.natural_connectivity(g, 20, 50, 42)
    assert nb.natural_connectivity(g, 20, 50, 7) != nb.natural_connectivity(g, 20, 50, 42)
    assert math.isnan(nb.natural_connectivity(g, 0))
    small = path(20)
    assert nb.natural_connectivity(small, 0) == nb.natural_connectivity(small)
    for n in (1, 20, 70):
        with pytest.raises(ValueError, match="^natural_connectivity: lanczos_steps must be > 0$"):
            nb.natural_connectivity(path(n), 20, 0)
    # A Lanczos run that breaks down early (a graph with few distinct eigenvalues).
    assert nb.natural_connectivity(star(100), 2000, 50, 1) == pytest.approx(
        math.log((2 * math.cosh(math.sqrt(99)) + 98) / 100), rel=0.02)
