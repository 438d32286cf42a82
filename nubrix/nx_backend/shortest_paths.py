"""Shortest paths: networkx's weighted (Dijkstra), unweighted and generic functions.

Each function checks its arguments in networkx's order, with networkx's exceptions and
messages, then runs the native search that visits nodes in networkx's order
(``_nubrix._nx_*``), which builds the result dicts and lists itself. The weights come from
the function's own ``weight`` argument every time: ``None`` searches by hops whatever
columns the converted graph holds.
"""
from __future__ import annotations

import inspect
from collections.abc import Callable, Hashable, Iterator
from typing import Any

import numpy as np
import numpy.typing as npt

import _nubrix

from .._optional import require
from .arguments import reader
from .distance_measures import _COMPENSATED_SUMS
from .graph import NubrixGraph, WeightColumn, nodes_as_given

nx = require("networkx", "the networkx backend")

# Memory of one block of the all-pairs generators: about this many result entries
# (a block's dicts are built at once; its searches run in parallel).
_BLOCK_ENTRIES = 1 << 20
_MAX_BLOCK = 512

Marks = npt.NDArray[np.uint8] | None


def _weighted(G: NubrixGraph, weight: Hashable, operation: str, *, backward: bool = False
              ) -> tuple[_nubrix.Graph, Marks]:
    """The native graph of `weight` and its float marks, forward or over the in-edges."""
    adjacency = G.topology.backward() if backward else G.topology.forward
    column = G.weights(weight, operation, backward=backward)
    return adjacency.weighted_graph(column), column.marks


def _graph_of(G: NubrixGraph, column: WeightColumn, backward: bool) -> _nubrix.Graph:
    """The native graph of a usable `column`, forward or over the in-edges."""
    return (G.topology.backward() if backward else G.topology.forward).weighted_graph(column)


def _hops(G: NubrixGraph, *, backward: bool = False) -> _nubrix.Graph:
    return (G.topology.backward() if backward else G.topology.forward).unit_graph()


def _ids(G: NubrixGraph, nodes: Any) -> npt.NDArray[np.uint32]:
    return G.node_ids(nodes)


def _one(G: NubrixGraph, node: Any) -> npt.NDArray[np.uint32]:
    return np.array([G.node_id(node)], dtype=np.uint32)


def _hashable(value: Any) -> None:
    """Raises the TypeError networkx's dict lookup raises for an unhashable node."""
    hash(value)


def _each_source(G: NubrixGraph, run: Callable[[npt.NDArray[np.uint32]], list[Any]], entries_per_source: int
                 ) -> Iterator[tuple[Any, Any]]:
    """(node, result) for every node in order, searched in growing blocks as consumed."""
    nodes = G.nodes
    n = len(nodes)
    cap = max(1, min(_MAX_BLOCK, _BLOCK_ENTRIES // max(1, entries_per_source)))
    start, size = 0, 1
    while start < n:
        ids = np.arange(start, min(n, start + size), dtype=np.uint32)
        yield from zip((nodes[i] for i in ids.tolist()), run(ids))
        start += ids.size
        size = min(cap, size * 2)


# --- Dijkstra (networkx.algorithms.shortest_paths.weighted) ---------------------------

def dijkstra_path(G: NubrixGraph, source: Any, target: Any, weight: Hashable = "weight") -> list[Any]:
    _, path = single_source_dijkstra(G, source, target=target, weight=weight)
    return path  # type: ignore[no-any-return]


def dijkstra_path_length(G: NubrixGraph, source: Any, target: Any, weight: Hashable = "weight") -> Any:
    if source not in G:
        raise nx.NodeNotFound(f"Node {source} not found in graph")
    if source == target:
        return 0
    graph, marks = _weighted(G, weight, "dijkstra_path_length")
    found = None
    if target in G:
        found = _nubrix._nx_dijkstra_to(graph, G.nodes, _one(G, source), G.node_id(target), None, marks)
    else:
        _hashable(target)
    if found is None:
        raise nx.NetworkXNoPath(f"Node {target} not reachable from {source}")
    return found[0]


def single_source_dijkstra(G: NubrixGraph, source: Any, target: Any = None, cutoff: Any = None,
                           weight: Hashable = "weight") -> Any:
    return multi_source_dijkstra(G, {source}, cutoff=cutoff, target=target, weight=weight)


def single_source_dijkstra_path(G: NubrixGraph, source: Any, cutoff: Any = None, weight: Hashable = "weight") -> Any:
    return multi_source_dijkstra_path(G, {source}, cutoff=cutoff, weight=weight)


def single_source_dijkstra_path_length(G: NubrixGraph, source: Any, cutoff: Any = None,
                                       weight: Hashable = "weight") -> Any:
    return multi_source_dijkstra_path_length(G, {source}, cutoff=cutoff, weight=weight)


def _check_sources(G: NubrixGraph, sources: Any) -> None:
    if not sources:
        raise ValueError("sources must not be empty")
    for s in sources:
        if s not in G:
            raise nx.NodeNotFound(f"Node {s} not found in graph")


def multi_source_dijkstra(G: NubrixGraph, sources: Any, target: Any = None, cutoff: Any = None,
                          weight: Hashable = "weight", *, _backward: bool = False) -> Any:
    _check_sources(G, sources)
    if target in sources:
        return (0, [target])
    # networkx's results hold the sources, and a target, as passed
    nodes = nodes_as_given(G, [*sources, target] if target is not None and target in G else sources)
    if target is None and cutoff is not None:  # lengths and paths of the nodes it settles
        ids = _ids(G, sources)

        def search(column: WeightColumn) -> tuple[Any, Any]:
            found = _nubrix._nx_dijkstra_paths(_graph_of(G, column, _backward), nodes, ids, cutoff, column.marks,
                                               _backward)
            return found, found[0]  # settled: the nodes it gives lengths

        return G.bounded_search(weight, "multi_source_dijkstra", search, backward=_backward)
    graph, marks = _weighted(G, weight, "multi_source_dijkstra", backward=_backward)
    if target is None:
        return _nubrix._nx_dijkstra_paths(graph, nodes, _ids(G, sources), cutoff, marks, _backward)
    found = None
    if target in G:
        found = _nubrix._nx_dijkstra_to(graph, nodes, _ids(G, sources), G.node_id(target), cutoff, marks)
    else:
        _hashable(target)
    if found is None:
        raise nx.NetworkXNoPath(f"No path to {target}.")
    return found


def multi_source_dijkstra_path(G: NubrixGraph, sources: Any, cutoff: Any = None, weight: Hashable = "weight") -> Any:
    _, path = multi_source_dijkstra(G, sources, cutoff=cutoff, weight=weight)
    return path


def multi_source_dijkstra_path_length(G: NubrixGraph, sources: Any, cutoff: Any = None,
                                      weight: Hashable = "weight", *, _backward: bool = False) -> Any:
    _check_sources(G, sources)
    nodes = nodes_as_given(G, sources)
    if cutoff is not None:  # the lengths of the nodes it settles
        ids = _ids(G, sources)

        def lengths(column: WeightColumn) -> tuple[Any, Any]:
            found = _nubrix._nx_dijkstra_lengths(_graph_of(G, column, _backward), nodes, ids, cutoff, column.marks)
            return found, found

        return G.bounded_search(weight, "multi_source_dijkstra_path_length", lengths, backward=_backward)
    graph, marks = _weighted(G, weight, "multi_source_dijkstra_path_length", backward=_backward)
    return _nubrix._nx_dijkstra_lengths(graph, nodes, _ids(G, sources), cutoff, marks)


def bidirectional_dijkstra(G: NubrixGraph, source: Any, target: Any, weight: Hashable = "weight") -> Any:
    if source not in G:
        raise nx.NodeNotFound(f"Source {source} is not in G")
    if target not in G:
        raise nx.NodeNotFound(f"Target {target} is not in G")
    if source == target:
        return (0, [source])
    forward, forward_marks = _weighted(G, weight, "bidirectional_dijkstra")
    backward, backward_marks = _weighted(G, weight, "bidirectional_dijkstra", backward=True)
    found = _nubrix._nx_bidirectional_dijkstra(forward, backward, G.nodes, G.node_id(source), G.node_id(target),
                                               forward_marks, backward_marks, source, target)
    if found is None:
        raise nx.NetworkXNoPath(f"No path between {source} and {target}.")
    return found


def _all_pairs_dijkstra(G: NubrixGraph, cutoff: Any, weight: Hashable, paths: bool, operation: str
                        ) -> Iterator[tuple[Any, Any]]:
    graph, marks = _weighted(G, weight, operation)  # here, not at the first next(): a refusal must reach networkx
    nodes = G.nodes

    def run(ids: npt.NDArray[np.uint32]) -> list[Any]:
        return _nubrix._nx_dijkstra_from_each(graph, nodes, ids, cutoff, marks, paths)

    return _each_source(G, run, len(nodes) * (4 if paths else 1))


def all_pairs_dijkstra(G: NubrixGraph, cutoff: Any = None, weight: Hashable = "weight") -> Iterator[Any]:
    return _all_pairs_dijkstra(G, cutoff, weight, True, "all_pairs_dijkstra")


def all_pairs_dijkstra_path(G: NubrixGraph, cutoff: Any = None, weight: Hashable = "weight") -> Iterator[Any]:
    found = _all_pairs_dijkstra(G, cutoff, weight, True, "all_pairs_dijkstra_path")
    return ((node, both[1]) for node, both in found)


def all_pairs_dijkstra_path_length(G: NubrixGraph, cutoff: Any = None, weight: Hashable = "weight") -> Iterator[Any]:
    return _all_pairs_dijkstra(G, cutoff, weight, False, "all_pairs_dijkstra_path_length")


def dijkstra_predecessor_and_distance(G: NubrixGraph, source: Any, cutoff: Any = None,
                                      weight: Hashable = "weight") -> Any:
    if source not in G:
        raise nx.NodeNotFound(f"Node {source} is not found in the graph")
    graph, marks = _weighted(G, weight, "dijkstra_predecessor_and_distance")
    return _nubrix._nx_dijkstra_predecessors(graph, nodes_as_given(G, (source,)), _one(G, source), cutoff, marks)


# --- Voronoi cells (networkx.algorithms.voronoi) --------------------------------------

def voronoi_cells(G: NubrixGraph, center_nodes: Any, weight: Hashable = "weight") -> dict[Any, set[Any]]:
    # networkx's: the multi-source search's paths, each node grouped under its path's first node.
    _check_sources(G, center_nodes)
    graph, marks = _weighted(G, weight, "voronoi_cells")
    cells, reached = _nubrix._nx_voronoi_cells(graph, nodes_as_given(G, center_nodes), _ids(G, center_nodes), marks)
    if reached < len(G):
        # As networkx computes it: the set's order depends on set(G)'s, not on the search's.
        cells["unreachable"] = set(G) - set().union(*cells.values())
    return cells


# --- Simple paths (networkx.algorithms.simple_paths) ----------------------------------

def shortest_simple_paths(G: NubrixGraph, source: Any, target: Any, weight: Hashable | None = None
                          ) -> Iterator[list[Any]]:
    # networkx's Yen's algorithm natively: the same roots, skipped nodes and edges, candidate
    # order and spur searches, so the paths and their order among ties are networkx's.
    if G.is_multigraph():
        raise nx.NetworkXNotImplemented("not implemented for multigraph type")
    marks: Marks = None
    if weight is None:
        forward, backward = _hops(G), _hops(G, backward=True)
    else:  # here, not at the first next(): a refusal must reach networkx
        forward, marks = _weighted(G, weight, "shortest_simple_paths")
        backward, _ = _weighted(G, weight, "shortest_simple_paths", backward=True)
        # A root's length is Python's sum() over its edges: the native sum follows this
        # interpreter's rule (NumPy's scalars included), when it is one of the known two.
        if _COMPENSATED_SUMS is None:
            raise NotImplementedError("shortest_simple_paths: this Python's sum() over these weights adds in a way "
                                      "the native sums do not follow; networkx runs this call")
    return _simple_paths(G, source, target, forward, backward, weight is not None, marks)


def _simple_paths(G: NubrixGraph, source: Any, target: Any, forward: _nubrix.Graph, backward: _nubrix.Graph,
                  weighted: bool, marks: Marks) -> Iterator[list[Any]]:
    if source not in G:
        raise nx.NodeNotFound(f"source node {source} not in graph")
    if target not in G:
        raise nx.NodeNotFound(f"target node {target} not in graph")
    paths = _nubrix._nx_simple_paths(forward, backward, G.nodes, G.node_id(source), G.node_id(target), weighted,
                                     not G.is_directed(), marks, bool(_COMPENSATED_SUMS), source, target)
    while True:
        path = paths.next()
        if path is None:
            return
        if path is False:
            raise nx.NetworkXNoPath(f"No path between {source} and {target}.")
        yield path


# --- By hops (networkx.algorithms.shortest_paths.unweighted) --------------------------

def _cutoff(cutoff: Any) -> Any:
    return float("inf") if cutoff is None else cutoff


def single_source_shortest_path_length(G: NubrixGraph, source: Any, cutoff: Any = None) -> Any:
    if source not in G:
        raise nx.NodeNotFound(f"Source {source} is not in G")
    return _nubrix._nx_bfs_lengths(_hops(G), nodes_as_given(G, (source,)), _one(G, source), _cutoff(cutoff))


def single_target_shortest_path_length(G: NubrixGraph, target: Any, cutoff: Any = None) -> Any:
    if target not in G:
        raise nx.NodeNotFound(f"Target {target} is not in G")
    return _nubrix._nx_bfs_lengths(_hops(G, backward=True), nodes_as_given(G, (target,)), _one(G, target),
                                   _cutoff(cutoff))


def single_source_shortest_path(G: NubrixGraph, source: Any, cutoff: Any = None) -> Any:
    if source not in G:
        raise nx.NodeNotFound(f"Source {source} not in G")
    return _nubrix._nx_bfs_paths(_hops(G), nodes_as_given(G, (source,)), _one(G, source), _cutoff(cutoff), False)


def single_target_shortest_path(G: NubrixGraph, target: Any, cutoff: Any = None) -> Any:
    if target not in G:
        raise nx.NodeNotFound(f"Target {target} not in G")
    return _nubrix._nx_bfs_paths(_hops(G, backward=True), nodes_as_given(G, (target,)), _one(G, target),
                                 _cutoff(cutoff), True)


def bidirectional_shortest_path(G: NubrixGraph, source: Any, target: Any) -> Any:
    if source not in G:
        raise nx.NodeNotFound(f"Source {source} is not in G")
    if target not in G:
        raise nx.NodeNotFound(f"Target {target} is not in G")
    path = _nubrix._nx_bidirectional_bfs(_hops(G), _hops(G, backward=True), G.nodes, G.node_id(source),
                                         G.node_id(target), source, target)
    if path is None:
        raise nx.NetworkXNoPath(f"No path between {source} and {target}.")
    return path


def _all_pairs_hops(G: NubrixGraph, cutoff: Any, paths: bool) -> Iterator[tuple[Any, Any]]:
    graph, nodes, limit = _hops(G), G.nodes, _cutoff(cutoff)

    def run(ids: npt.NDArray[np.uint32]) -> list[Any]:
        return _nubrix._nx_bfs_from_each(graph, nodes, ids, limit, paths)

    return _each_source(G, run, len(nodes) * (4 if paths else 1))


def all_pairs_shortest_path_length(G: NubrixGraph, cutoff: Any = None) -> Iterator[Any]:
    return _all_pairs_hops(G, cutoff, False)


def all_pairs_shortest_path(G: NubrixGraph, cutoff: Any = None) -> Iterator[Any]:
    return _all_pairs_hops(G, cutoff, True)


# --- Generic (networkx.algorithms.shortest_paths.generic) -----------------------------

def _method(method: Any, weight: Any) -> str:
    if method not in ("dijkstra", "bellman-ford"):
        raise ValueError(f"method not supported: {method}")
    if weight is None:
        return "unweighted"
    if method == "bellman-ford":  # can_run declines it: Bellman-Ford's paths follow other ties
        raise NotImplementedError("method='bellman-ford' is left to networkx")
    return "dijkstra"


def shortest_path(G: NubrixGraph, source: Any = None, target: Any = None, weight: Hashable | None = None,
                  method: str = "dijkstra") -> Any:
    kind = _method(method, weight)
    if source is None:
        if target is None:
            return all_pairs_shortest_path(G) if kind == "unweighted" else all_pairs_dijkstra_path(G, weight=weight)
        # Paths to the target: a search over the in-edges (networkx reverses a directed G),
        # each path then read from its node to the target.
        if kind == "unweighted":
            if target not in G:
                raise nx.NodeNotFound(f"Source {target} not in G")
            return _nubrix._nx_bfs_paths(_hops(G, backward=True), G.nodes, _one(G, target), float("inf"), True)
        _, paths = multi_source_dijkstra(G, {target}, weight=weight, _backward=True)
        return paths
    if target is None:
        if kind == "unweighted":
            return single_source_shortest_path(G, source)
        return single_source_dijkstra_path(G, source, weight=weight)
    if kind == "unweighted":
        return bidirectional_shortest_path(G, source, target)
    _, path = bidirectional_dijkstra(G, source, target, weight)
    return path


def shortest_path_length(G: NubrixGraph, source: Any = None, target: Any = None, weight: Hashable | None = None,
                         method: str = "dijkstra") -> Any:
    kind = _method(method, weight)
    if source is None:
        if target is None:
            if kind == "unweighted":
                return all_pairs_shortest_path_length(G)
            return all_pairs_dijkstra_path_length(G, weight=weight)
        if kind == "unweighted":
            if target not in G:
                raise nx.NodeNotFound(f"Source {target} is not in G")
            return _nubrix._nx_bfs_lengths(_hops(G, backward=True), G.nodes, _one(G, target), float("inf"))
        return multi_source_dijkstra_path_length(G, {target}, weight=weight, _backward=True)
    if target is None:
        if kind == "unweighted":
            return single_source_shortest_path_length(G, source)
        return single_source_dijkstra_path_length(G, source, weight=weight)
    if kind == "unweighted":
        return len(bidirectional_shortest_path(G, source, target)) - 1
    return dijkstra_path_length(G, source, target, weight)


def has_path(G: NubrixGraph, source: Any, target: Any) -> bool:
    try:
        bidirectional_shortest_path(G, source, target)
    except nx.NetworkXNoPath:
        return False
    return True


def _bellman_ford(function: Callable[..., Any]) -> Callable[[tuple[Any, ...], dict[str, Any]], str | None]:
    method, weight = reader(function, "method"), reader(function, "weight")
    position = list(inspect.signature(function).parameters).index("method")

    def rule(args: tuple[Any, ...], kwargs: dict[str, Any]) -> str | None:
        if not kwargs and len(args) <= position:  # the default method
            return None
        if method(args, kwargs) == "bellman-ford" and weight(args, kwargs) is not None:
            return "argument 'method' is 'bellman-ford', whose paths follow other ties"
        return None

    return rule


#: Calls left to networkx, by function: the reason, or None (read by can_run).
DECLINE = {name: _bellman_ford(globals()[name]) for name in ("shortest_path", "shortest_path_length")}
