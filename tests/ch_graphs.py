"""Small graphs and an independent distance oracle for the hierarchy tests."""

import numpy as np
from scipy.sparse.csgraph import csgraph_from_dense, dijkstra

import _nubrix as nb
from graph_helpers import coo_graph  # noqa: F401 - the builder these tests import from here

BUILD_CONFIGS = {
    "sequential": None,
    "parallel-b1": 1,
    "parallel-b2": 2,
    "parallel-b7": 7,
    "parallel-auto": 0,
}


def build(graph, kind="sequential"):
    batch = BUILD_CONFIGS[kind]
    if batch is None:
        return nb.build_ch(graph)
    config = nb.CHBuildConfig()
    config.parallel = True
    config.batch_size = batch
    return nb.build_ch_with_config(graph, config)


def random_edges(rng, n, m, integer_weights):
    """Random multigraph edges: parallel edges, self loops, zero and infinite
    weights, and one-way edges (most edges come without their reverse)."""
    edges = []
    for _ in range(m):
        u, v = (int(x) for x in rng.integers(0, n, 2))
        r = rng.random()
        if r < 0.08:
            w = 0.0
        elif r < 0.12:
            w = np.inf
        elif integer_weights:
            w = float(rng.integers(1, 5))
        else:
            w = float(rng.uniform(0.1, 10.0))
        edges.append((u, v, w))
        if rng.random() < 0.3:
            edges.append((v, u, w))
        if rng.random() < 0.05:
            edges.append((u, u, float(rng.integers(0, 3))))
    return edges


def random_graphs(seed, count, max_nodes=12):
    rng = np.random.default_rng(seed)
    out = []
    for i in range(count):
        n = int(rng.integers(1, max_nodes + 1))
        m = int(rng.integers(0, 3 * n + 1))
        edges = random_edges(rng, n, m, integer_weights=i % 2 == 0)
        out.append((n, edges))
    return out


def grid_edges(rows, cols, rng=None):
    """4-neighbour grid, both directions; unit weights or random integer ones."""
    edges = []
    for r in range(rows):
        for c in range(cols):
            u = r * cols + c
            for dr, dc in ((0, 1), (1, 0)):
                rr, cc = r + dr, c + dc
                if rr < rows and cc < cols:
                    v = rr * cols + cc
                    w = 1.0 if rng is None else float(rng.integers(1, 4))
                    edges.append((u, v, w))
                    edges.append((v, u, w))
    return edges


def clique_on_path_edges(rng, clique, path, integer_weights):
    """A clique with random weights (both directions of every pair) hung on a
    bidirectional path of `path` further nodes. With a long enough path the
    clique's nodes hold far more arcs than the graph's average: dense nodes."""
    def weight():
        return float(rng.integers(1, 5)) if integer_weights else float(rng.uniform(1.0, 5.0))

    edges = [(a, b, weight()) for a in range(clique) for b in range(clique) if a != b]
    for i in range(clique, clique + path):
        prev = 0 if i == clique else i - 1
        w = weight()
        edges += [(prev, i, w), (i, prev, w)]
    return edges


def lightest(n, edges, blocked=()):
    """Dense matrix of the lightest edge per ordered pair (inf = none), without
    self loops and without every edge whose pair is blocked."""
    blocked = set(blocked)
    d = np.full((n, n), np.inf)
    for u, v, w in edges:
        if u != v and (u, v) not in blocked:
            d[u, v] = min(d[u, v], w)
    return d


def all_pairs(n, edges, blocked=()):
    """Shortest distances by scipy's Dijkstra (zero-weight edges kept)."""
    if n == 0:
        return np.zeros((0, 0))
    graph = csgraph_from_dense(lightest(n, edges, blocked), null_value=np.inf)
    return dijkstra(graph, directed=True)
