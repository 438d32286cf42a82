"""Minimum and maximum spanning edges and trees, Kruskal's and Prim's, in networkx's order.

Both algorithms run natively step by step as networkx's ``kruskal_mst_edges`` and
``prim_mst_edges`` do (``_nubrix._nx_spanning_edges``): Kruskal's sorts the edges of
``G.edges`` stably by weight; Prim's starts its trees at the nodes in the order
networkx's ``set(G).pop()`` gives them (a set built from the same nodes in the same order
has the same layout, and ``pop`` takes its members in that layout's order) and breaks
ties by push order. The edges come out as networkx yields them: the same ends in the
same orientation, the graph's own data dicts and keys.

Left to networkx (DECLINE, or NotImplementedError during the call): Borůvka's algorithm
and unknown names (networkx raises for those), a directed graph given to the tree
functions (networkx raises), NaN weights without ``ignore_nan`` (networkx raises when
it meets one), and weights other than ints, floats and NumPy's int64 and float64, or
ints of 2**53 or more (which doubles would order differently).
"""
from __future__ import annotations

import gc
from collections.abc import Callable, Hashable, Iterator
from contextlib import contextmanager
from itertools import islice
from operator import itemgetter
from typing import Any

import numpy as np
import numpy.typing as npt

import _nubrix

from .arguments import reader
from .graph import NubrixGraph

_EXACT = 2.0 ** 53
_ALGORITHMS = ("kruskal", "prim")


def _weights(G: NubrixGraph, weight: Hashable, ignore_nan: bool, name: str) -> npt.NDArray[np.float64]:
    """One weight per CSR entry (per key of a multigraph), NaN where an edge is left out."""
    adjacency = G.topology.forward
    read = _nubrix._nx_edge_values(adjacency.data, weight, 1, adjacency.key_counts is not None)
    if read is None:
        raise NotImplementedError(f"{name}: argument 'weight': weight {weight!r} holds values other than ints and "
                                  f"floats, left to networkx")
    values, marks = read
    integers = values[(marks & 1) == 0]
    if integers.size and not bool(np.all(np.abs(integers) < _EXACT)):
        raise NotImplementedError(f"{name}: argument 'weight': weight {weight!r} holds ints of 2**53 or more, left "
                                  f"to networkx")
    if not ignore_nan and bool(np.any(np.isnan(values))):
        raise NotImplementedError(f"{name}: argument 'weight': weight {weight!r} holds NaN (networkx raises for it "
                                  f"without ignore_nan), left to networkx")
    return values


@contextmanager
def _collector_paused() -> Iterator[None]:
    """Pauses the cyclic garbage collector while many tuples or dicts are made: each of its
    full passes would walk the whole graph, and none of them frees anything here."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def _forest(G: NubrixGraph, algorithm: str, weight: Hashable, keys: Any, data: Any, ignore_nan: Any,
            maximum: bool, name: str) -> list[tuple[Any, ...]]:
    """The forest's edges as networkx's spanning edge functions yield them."""
    if algorithm not in _ALGORITHMS:  # DECLINE keeps these with networkx
        raise NotImplementedError(f"{name}: algorithm {algorithm!r} is left to networkx")
    adjacency = G.topology.forward
    values = _weights(G, weight, bool(ignore_nan), name)
    key_offsets = None
    if adjacency.key_counts is not None:
        key_offsets = np.zeros(adjacency.key_counts.size + 1, dtype=np.int64)
        np.cumsum(adjacency.key_counts, out=key_offsets[1:])
    roots = None
    if algorithm == "prim":
        # networkx pops the roots from set(G): the same members in the same order make the same set.
        roots = G.node_ids(set(iter(G.nodes)))
    picked = _nubrix._nx_spanning_edges(adjacency.offsets, adjacency.targets, key_offsets, values, roots,
                                        maximum).astype(np.int64)
    if key_offsets is None:
        entries = picked
    else:
        entries = np.searchsorted(key_offsets, picked, side="right") - 1
    with _collector_paused():
        return _edge_tuples(G, picked, entries, key_offsets, keys, data)


def _edge_tuples(G: NubrixGraph, picked: npt.NDArray[Any], entries: npt.NDArray[Any],
                 key_offsets: npt.NDArray[Any] | None, keys: Any, data: Any) -> list[tuple[Any, ...]]:
    """The picked entries (keys) as networkx's edge tuples."""
    adjacency = G.topology.forward
    nodes = G.nodes
    us = map(nodes.__getitem__, adjacency.sources()[entries].tolist())
    vs = map(nodes.__getitem__, adjacency.targets[entries].tolist())
    entry_data = adjacency.data
    if key_offsets is None:
        return list(zip(us, vs, map(entry_data.__getitem__, entries.tolist())) if data else zip(us, vs))
    places = (picked - key_offsets[entries]).tolist()
    items = [next(islice(entry_data[e].items(), place, None)) for e, place in zip(entries.tolist(), places)]
    if keys:
        if data:
            return list(zip(us, vs, map(itemgetter(0), items), map(itemgetter(1), items)))
        return list(zip(us, vs, map(itemgetter(0), items)))
    return list(zip(us, vs, map(itemgetter(1), items)) if data else zip(us, vs))


def _yield(edges: list[tuple[Any, ...]]) -> Iterator[tuple[Any, ...]]:
    yield from edges


def minimum_spanning_edges(G: NubrixGraph, algorithm: str = "kruskal", weight: Hashable = "weight", keys: bool = True,
                           data: bool = True, ignore_nan: bool = False) -> Iterator[tuple[Any, ...]]:
    return _yield(_forest(G, algorithm, weight, keys, data, ignore_nan, False, "minimum_spanning_edges"))


def maximum_spanning_edges(G: NubrixGraph, algorithm: str = "kruskal", weight: Hashable = "weight", keys: bool = True,
                           data: bool = True, ignore_nan: bool = False) -> Iterator[tuple[Any, ...]]:
    return _yield(_forest(G, algorithm, weight, keys, data, ignore_nan, True, "maximum_spanning_edges"))


def _tree(G: NubrixGraph, weight: Hashable, algorithm: str, ignore_nan: bool, maximum: bool, name: str) -> Any:
    """The forest as a graph of G's class, built as networkx builds it."""
    import networkx as nx

    edges = _forest(G, algorithm, weight, True, True, ignore_nan, maximum, name)
    cls = G.topology.graph_class
    T = cls()
    T.graph.update(G.graph)
    nodes = G.nodes
    with _collector_paused():
        if cls is not nx.Graph and cls is not nx.MultiGraph:  # a subclass may add nodes and edges its own way
            T.add_nodes_from(nodes if G.node_data is None else zip(nodes, G.node_data))
            T.add_edges_from(edges)
            return T
        # What add_nodes_from and add_edges_from make of a forest's edges (each pair once,
        # between nodes present): new dicts filled in the same order.
        T._node = {n: {} for n in nodes} if G.node_data is None else dict(zip(nodes, map(dict, G.node_data)))
        adj = T._adj = {n: {} for n in nodes}
        if cls is nx.Graph:
            for u, v, d in edges:
                adj[u][v] = adj[v][u] = dict(d)
        else:
            for u, v, k, d in edges:
                adj[u][v] = adj[v][u] = {k: dict(d)}
    return T


def minimum_spanning_tree(G: NubrixGraph, weight: Hashable = "weight", algorithm: str = "kruskal",
                          ignore_nan: bool = False) -> Any:
    return _tree(G, weight, algorithm, ignore_nan, False, "minimum_spanning_tree")


def maximum_spanning_tree(G: NubrixGraph, weight: Hashable = "weight", algorithm: str = "kruskal",
                          ignore_nan: bool = False) -> Any:
    return _tree(G, weight, algorithm, ignore_nan, True, "maximum_spanning_tree")


def _decline(function: Callable[..., Any], tree: bool) -> Callable[[tuple[Any, ...], dict[str, Any]], str | None]:
    algorithm = reader(function, "algorithm")

    def rule(args: tuple[Any, ...], kwargs: dict[str, Any]) -> str | None:
        chosen = algorithm(args, kwargs)
        if not isinstance(chosen, str) or chosen not in _ALGORITHMS:
            return f"argument 'algorithm' is {chosen!r}; only 'kruskal' and 'prim' run on nubrix"
        if tree:
            G = args[0] if args else kwargs.get("G")
            if G is not None and G.is_directed():
                return "argument 'G' is directed, for which networkx raises"
        return None

    return rule


DECLINE = {
    "minimum_spanning_edges": _decline(minimum_spanning_edges, False),
    "maximum_spanning_edges": _decline(maximum_spanning_edges, False),
    "minimum_spanning_tree": _decline(minimum_spanning_tree, True),
    "maximum_spanning_tree": _decline(maximum_spanning_tree, True),
}
