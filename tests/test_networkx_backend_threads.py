"""The backend's searches from every source share a team of threads only once their work is
worth it (measured as the searches run, so that searches within a small cutoff stay on the
calling thread); with every team forced (the thread_cap fixture), at 1 and at 4 threads, the
answers stay networkx's own, in its order.

The graphs tell orders apart: integer weights with ties, zero weights, one-way edges, a node
that reaches nobody and several components.
"""
from __future__ import annotations

import random

import pytest

import networkx as nx
from nubrix.nx_backend import backend_interface as B
from nubrix.nx_backend import convert_from_nx
from nubrix.nx_backend.interface import OLDER_NETWORKX

pytestmark = pytest.mark.skipif(OLDER_NETWORKX is not None, reason=f"networkx {nx.__version__} is older than "
                                "the backend's (it declines every call)")


def tied_graph(directed, seed, n=60):
    rng = random.Random(seed)
    G = nx.DiGraph() if directed else nx.Graph()
    G.add_nodes_from(range(n))
    for _ in range(3 * n):
        u, v = rng.randrange(n - 5), rng.randrange(n - 5)  # the last five: a component of their own
        G.add_edge(u, v, weight=rng.choice((0, 1, 1, 2, 3)))
    G.add_edges_from([(n - 5, n - 4, {"weight": 1}), (n - 4, n - 3, {"weight": 2}), (n - 3, n - 2, {"weight": 1})])
    return G


def in_order(result):
    """Nested dicts and iterators as lists of pairs: equal only in the same order."""
    if isinstance(result, dict) or hasattr(result, "__next__"):
        items = result.items() if isinstance(result, dict) else result
        return [(k, in_order(v)) for k, v in items]
    if isinstance(result, tuple):
        return tuple(in_order(x) for x in result)
    return result


CALLS = [
    ("all_pairs_dijkstra_path_length", {"weight": "weight"}),
    ("all_pairs_dijkstra_path_length", {"weight": "weight", "cutoff": 2}),
    ("all_pairs_dijkstra_path", {"weight": "weight", "cutoff": 3}),
    ("all_pairs_dijkstra", {"weight": "weight"}),
    ("all_pairs_shortest_path_length", {}),
    ("all_pairs_shortest_path_length", {"cutoff": 1}),
    ("all_pairs_shortest_path", {"cutoff": 2}),
    ("closeness_centrality", {"distance": "weight"}),
    ("harmonic_centrality", {}),
]


@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("name, kwargs", CALLS)
def test_searches_from_every_source_answer_as_networkx_on_any_thread_count(thread_cap, name, kwargs, directed):
    G = tied_graph(directed, seed=11)
    H = convert_from_nx(G, edge_attrs={"weight": 1})
    want = in_order(getattr(nx, name)(G, **kwargs))
    for threads in (1, 4):
        thread_cap(threads)
        assert in_order(getattr(B, name)(H, **kwargs)) == want, threads


def test_local_efficiency_on_any_thread_count(thread_cap):
    G = tied_graph(False, seed=5)
    want = nx.local_efficiency(G)
    H = convert_from_nx(G)
    for threads in (1, 4):
        thread_cap(threads)
        assert B.local_efficiency(H) == want, threads
