"""Hierarchies and answers pinned bit for bit: the saved file of each build, the
distances (their bytes), the routes among equal-length routes, distance matrices
and blocked distances, on real road graphs and on generated graphs full of ties.

The digests were taken from the library before its hierarchy code was tuned for
speed; a change of layout or work must leave every one of them as it is. A
failing digest means an answer changed: compare the two builds' answers with
bench/ch_answers.py to see which.
"""

import hashlib

import numpy as np
import pytest

import _nubrix as nb
from ch_graphs import coo_graph, grid_edges, parallel_build, random_graphs
from format_versions import hierarchy_v4
from graph_helpers import load_dimacs


def digest(*parts):
    h = hashlib.sha256()
    for part in parts:
        h.update(part if isinstance(part, bytes) else np.ascontiguousarray(part).tobytes())
    return h.hexdigest()[:32]


def file_bytes(ch, tmp_path):
    """The saved file in its version-4 form, the hierarchy alone (the digests were taken of
    it; version 5 adds the graph's fingerprint and a checksum around the same bytes)."""
    path = tmp_path / "pinned.nbch"
    ch.save(str(path))
    return hierarchy_v4(path.read_bytes())


def answer_digest(ch, graph, pairs, matrix_nodes, blocked_pairs):
    """One digest of the distances, routes, a matrix and blocked distances."""
    q = nb.CHQuery(ch)
    dist = np.array([q.distance(int(s), int(t)) for s, t in pairs])
    routes = [q.route(int(s), int(t)) for s, t in pairs]
    paths = np.concatenate([np.array(r.path + [-1], np.int64) for r in routes])
    matrix = q.distance_matrix(matrix_nodes, matrix_nodes[::-1])
    bq = nb.BlockedCHQuery(ch, nb.ShortcutIndex(ch), graph)
    blocked = [bq.distance_blocking(int(s), int(t), [(r.path[len(r.path) // 2 - 1], r.path[len(r.path) // 2])])
               for (s, t), r in list(zip(pairs, routes))[:blocked_pairs] if len(r.path) > 1]
    return digest(dist, np.array([r.distance for r in routes]), paths, matrix, np.array(blocked))


def road_case(graph, tmp_path, seed):
    n = graph.node_count
    rng = np.random.default_rng(seed)
    pairs = rng.integers(0, n, (400, 2))
    nodes = [int(x) for x in rng.integers(0, n, 40)]
    out = {}
    for kind, ch in (("sequential", nb.build_ch(graph)), ("parallel-64", parallel_build(graph, 64))):
        out[kind] = (digest(file_bytes(ch, tmp_path)), answer_digest(ch, graph, pairs, nodes, 100))
    return out


ROME = {
    "sequential": ("6c8c275edb1101957e1880acae1b250b", "e9d10478cd29ca58ebe5a13ce0b40e50"),
    "parallel-64": ("f61638e61fe6ce7ac706120bd12c0061", "e9d10478cd29ca58ebe5a13ce0b40e50"),
}
MONACO = {
    "sequential": ("48b75060eb208ef3fbafa01cdeec22a8", "4c0e54d7d6232eef82772f6ca2ac0c3c"),
    "parallel-64": ("15971707f1bc6169fcecff9fa3056cc2", "3b4b1debb6548fb32e0627486b75bde8"),
}


def test_rome_hierarchies_and_answers_are_pinned(data_dir, tmp_path):
    assert road_case(load_dimacs(data_dir / "dimacs" / "rome99.gr"), tmp_path, 7) == ROME


def test_monaco_hierarchies_and_answers_are_pinned(monaco_pbf, tmp_path):
    graph = nb.load_osm_graph(str(monaco_pbf), nb.SpeedProfile.car())
    assert road_case(graph, tmp_path, 8) == MONACO


HUBS = [("de9909bd7a6f9c20de22da2c4667d692", "a56f5b249fa461cdf72f39eb85e0e9ca"),
        ("a0d2aef889f7cb5a1d9d4464b04b6b70", "dc0f3cb52f9f8b28a36a86a9ccc28a76")]

# Unit grids tie everywhere: many equal-length routes, equal priorities and
# equal witness distances.
GRIDS = {
    (30, 30, None): ("5b2195e5014c25e995b43cc3bebae4ec", "a4b87125a9c583656e039880030e0a8d",
                     "94e3f111a62632459b81c5d5e329549c"),
    (12, 40, 3): ("cc8c00a4dc151db1aa38a103b5f9dfa8", "ceed81853490f2ba32aec4275914c6b7",
                  "5ff871737492b69e397e46b0e2dd1827"),
}


@pytest.mark.parametrize("rows, cols, seed", sorted(GRIDS, key=str))
def test_grid_hierarchies_and_routes_are_pinned(rows, cols, seed, tmp_path):
    n = rows * cols
    g = coo_graph(n, grid_edges(rows, cols, None if seed is None else np.random.default_rng(seed)))
    seq, par = nb.build_ch(g), parallel_build(g, 7)
    sources = range(0, n, max(1, n // 12))
    pairs = [(s, t) for s in sources for t in range(n)]
    got = (digest(file_bytes(seq, tmp_path)), digest(file_bytes(par, tmp_path)),
           answer_digest(seq, g, pairs, list(range(0, n, 7)), 200))
    assert got == GRIDS[(rows, cols, seed)]


def hub_graph(hubs=6, per_hub=500):
    """Airline-like: hubs joined to each other and to `per_hub` leaves each, some
    leaves also to a second hub, a few leaf-to-leaf edges; one-way edges too."""
    rng = np.random.default_rng(12)
    n = hubs + hubs * per_hub
    edges = [(a, b, float(rng.integers(5, 40))) for a in range(hubs) for b in range(hubs) if a != b]
    for h in range(hubs):
        for i in range(per_hub):
            leaf = hubs + h * per_hub + i
            w = float(rng.integers(1, 20))
            edges += [(h, leaf, w), (leaf, h, w)] if i % 9 else [(h, leaf, w)]
            if i % 4 == 0:
                other = int(rng.integers(0, hubs))
                edges.append((leaf, other, float(rng.integers(1, 30))))
    for _ in range(300):
        a, b = (int(x) for x in rng.integers(hubs, n, 2))
        edges.append((a, b, float(rng.integers(1, 10))))
    return n, edges


def test_hub_graph_hierarchies_are_pinned(tmp_path):
    n, edges = hub_graph()
    g = coo_graph(n, edges)
    pairs = np.random.default_rng(3).integers(0, n, (400, 2))
    got = [(digest(file_bytes(ch, tmp_path)), answer_digest(ch, g, pairs, list(range(0, n, 60)), 100))
           for ch in (nb.build_ch(g), parallel_build(g, 50))]
    assert got == HUBS


def test_random_multigraph_hierarchies_are_pinned(tmp_path):
    # Parallel edges, self loops, zero and infinite weights, one-way edges.
    files, answers = [], []
    for n, edges in random_graphs(seed=77, count=60, max_nodes=16):
        g = coo_graph(n, edges)
        for ch in (nb.build_ch(g), parallel_build(g, 2)):
            files.append(file_bytes(ch, tmp_path))
            pairs = [(s, t) for s in range(n) for t in range(n)]
            answers.append(answer_digest(ch, g, pairs, list(range(n)), 30).encode())
    assert digest(*files) == "de873ede6058fb9d94538d5f1e1b2ce3"
    assert digest(*answers) == "f3d853e81c7dd132f4960a08aa326287"
