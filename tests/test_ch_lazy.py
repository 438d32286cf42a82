"""The parallel build's lazy refresh (CHBuildConfig.lazy_refresh): exact distances, one
hierarchy whatever the thread count, its own pinned hierarchies and answers, the option's
pickled state and repr, and the Network's choice of it on large graphs."""

import pickle

import numpy as np
import pytest
from scipy.sparse.csgraph import dijkstra as scipy_dijkstra

import _nubrix as nb
from ch_graphs import coo_graph, grid_edges, random_graphs
from graph_helpers import load_dimacs
from nubrix import Network
from test_ch_pinned import answer_digest, digest, file_bytes, hub_graph


def lazy_build(graph, batch_size=0):
    return nb.build_ch_with_config(graph, nb.CHBuildConfig(parallel=True, batch_size=batch_size, lazy_refresh=True))


def saved(ch, tmp_path):
    path = tmp_path / "lazy.nbch"
    ch.save(str(path))
    return path.read_bytes()


def scipy_distances(graph, sources):
    """Shortest distances by scipy, the lightest of parallel edges kept (scipy would add them)."""
    src, dst, w = graph.to_coo()
    n = graph.node_count
    lightest = {}
    for s, t, x in zip(src.tolist(), dst.tolist(), w.tolist()):
        if s != t and x < lightest.get((s, t), np.inf):
            lightest[(s, t)] = x
    from scipy.sparse import csr_matrix
    keys = list(lightest)
    rows = np.array([k[0] for k in keys], dtype=np.int64)
    cols = np.array([k[1] for k in keys], dtype=np.int64)
    vals = np.array([lightest[k] for k in keys])
    # scipy reads an explicit 0 as a missing edge: zero weights become the smallest positive double.
    vals[vals == 0] = np.nextafter(0, 1)
    m = csr_matrix((vals, (rows, cols)), shape=(n, n))
    out = scipy_dijkstra(m, indices=sources)
    return out



def weighted_grid(rows, cols, seed):
    return coo_graph(rows * cols, grid_edges(rows, cols, None if seed is None else np.random.default_rng(seed)))


@pytest.fixture(scope="module")
def rome_graph(data_dir):
    return load_dimacs(data_dir / "dimacs" / "rome99.gr")


@pytest.mark.parametrize("batch_size", [0, 5])
def test_same_hierarchy_and_exact_distances_at_every_thread_count(rome_graph, thread_cap, tmp_path, batch_size):
    g = rome_graph
    n = g.node_count
    sources = list(range(0, n, n // 6))
    expected = scipy_distances(g, sources)
    reference = None
    for threads in (1, 2, 4, 8):
        thread_cap(threads)
        ch = lazy_build(g, batch_size)
        data = saved(ch, tmp_path)
        if reference is None:
            reference = data
        assert data == reference, f"another hierarchy at {threads} threads"
        got = nb.CHQuery(ch).distance_matrix(sources, list(range(n)))
        np.testing.assert_array_equal(np.asarray(got).reshape(len(sources), n), expected)


def test_hub_graph_same_hierarchy_and_exact_distances_at_every_thread_count(thread_cap, tmp_path):
    # The last batches are a few hubs with thousands of arcs each: their list edits are
    # spread over the workers however few the nodes.
    n, edges = hub_graph(hubs=8, per_hub=1500)
    g = coo_graph(n, edges)
    sources = list(range(0, n, n // 5))
    expected = scipy_distances(g, sources)
    reference = None
    for threads in (1, 3, 8):
        thread_cap(threads)
        ch = lazy_build(g)
        data = saved(ch, tmp_path)
        reference = reference or data
        assert data == reference, f"another hierarchy at {threads} threads"
        got = nb.CHQuery(ch).distance_matrix(sources, list(range(n)))
        np.testing.assert_array_equal(np.asarray(got).reshape(len(sources), n), expected)


def test_lazy_refresh_is_not_the_eager_build(rome_graph, tmp_path):
    # Same batch size, other refresh: another contraction order.
    eager = nb.build_ch_with_config(rome_graph, nb.CHBuildConfig(parallel=True, batch_size=64))
    assert saved(lazy_build(rome_graph, 64), tmp_path) != saved(eager, tmp_path)


@pytest.mark.parametrize("threads", [1, 3])
def test_multigraphs_with_ties_zero_weights_and_loops_match_dijkstra(thread_cap, threads):
    thread_cap(threads)
    for i, (n, edges) in enumerate(random_graphs(seed=91, count=60, max_nodes=16)):
        g = coo_graph(n, edges)
        q = nb.CHQuery(lazy_build(g, 2))
        for s in range(n):
            got = np.array([q.distance(s, t) for t in range(n)])
            ref = np.asarray(nb.dijkstra(g, s).distances)
            if i % 2 == 0:  # integer weights: sums are exact in any order
                np.testing.assert_array_equal(got, ref, err_msg=str((n, edges, s)))
            else:           # real weights: a path's sum in another order may differ in its last bit
                np.testing.assert_allclose(got, ref, rtol=1e-12, err_msg=str((n, edges, s)))


# Pinned like the module's own builds (tests/test_ch_pinned.py): the saved file in its
# version-4 form and one digest of distances, routes, a matrix and blocked distances.
LAZY_PINNED = {
    "rome": ("6da2a206eb8aa9c0d0994a8566cae394", "e9d10478cd29ca58ebe5a13ce0b40e50"),
    "grid-30x30": ("1c6a2b82ec5ff5f454a30f8c8aa84556", "8383d97debf93cf5122ce60f9b817af2"),
    "grid-12x40-3": ("4e9f53f20c54a60f6dc2c8e5635525dd", "9b287c771a69ce9020d8d112759eadf1"),
    "multigraphs": ("2d02a91909344a94ffe0972b8fee33c6", "c3936ef17c060581282807c644eb8154"),
}


def pinned_case(name, tmp_path, data_dir):
    if name == "rome":
        g = load_dimacs(data_dir / "dimacs" / "rome99.gr")
        ch = lazy_build(g)
        rng = np.random.default_rng(7)
        pairs = rng.integers(0, g.node_count, (400, 2))
        return digest(file_bytes(ch, tmp_path)), answer_digest(ch, g, pairs, [int(x) for x in rng.integers(0, g.node_count, 40)], 100)
    if name.startswith("grid"):
        rows, cols, seed = {"grid-30x30": (30, 30, None), "grid-12x40-3": (12, 40, 3)}[name]
        n = rows * cols
        g = weighted_grid(rows, cols, seed)
        ch = lazy_build(g, 7)
        pairs = [(s, t) for s in range(0, n, max(1, n // 12)) for t in range(n)]
        return digest(file_bytes(ch, tmp_path)), answer_digest(ch, g, pairs, list(range(0, n, 7)), 200)
    files, answers = [], []
    for n, edges in random_graphs(seed=77, count=60, max_nodes=16):
        g = coo_graph(n, edges)
        ch = lazy_build(g, 2)
        files.append(file_bytes(ch, tmp_path))
        answers.append(answer_digest(ch, g, [(s, t) for s in range(n) for t in range(n)], list(range(n)), 30).encode())
    return digest(*files), digest(*answers)


@pytest.mark.parametrize("name", sorted(LAZY_PINNED))
def test_lazy_hierarchies_and_answers_are_pinned(name, tmp_path, data_dir):
    assert pinned_case(name, tmp_path, data_dir) == LAZY_PINNED[name]


def test_config_state_repr_and_older_states():
    c = nb.CHBuildConfig()
    assert repr(c) == "CHBuildConfig(parallel=False, batch_size=0)"
    assert c.lazy_refresh is False
    c.parallel, c.lazy_refresh = True, True
    assert repr(c) == "CHBuildConfig(parallel=True, batch_size=0, lazy_refresh=True)"
    back = pickle.loads(pickle.dumps(c))
    assert back == c and back.lazy_refresh is True
    assert nb.CHBuildConfig(lazy_refresh=True) != nb.CHBuildConfig()
    # A state written before the option loads with the eager refresh.
    older = nb.CHBuildConfig.__new__(nb.CHBuildConfig)
    older.__setstate__(("CHBuildConfig", 1, (True, 9)))
    assert (older.parallel, older.batch_size, older.lazy_refresh) == (True, 9, False)


def test_network_builds_large_graphs_lazily(tmp_path):
    # 150 x 150 = 22,500 nodes: past the size from which the Network builds in parallel.
    big = weighted_grid(150, 150, 4)
    net = Network(big)
    assert saved(net.hierarchy()[0], tmp_path) == saved(lazy_build(big), tmp_path)
    small = weighted_grid(40, 40, 4)
    assert saved(Network(small).hierarchy()[0], tmp_path) == saved(nb.build_ch(small), tmp_path)
