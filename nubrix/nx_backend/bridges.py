"""Bridges: networkx's bridges and has_bridges.

The bridges of the simple graph of node pairs come from the library's low-link search
(``_nubrix.bridge_edge_info``), a pair joined by parallel edges of a multigraph is never
one (as networkx skips it), and they are listed in the order and orientation networkx's
H.edges() gives them: by the earlier end's place, then by the later end's place among
its neighbours.
"""
from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import numpy as np
import numpy.typing as npt

import _nubrix

from .._optional import require
from .arguments import reader
from .graph import NubrixGraph

nx = require("networkx", "the networkx backend")


def _bridge_entries(G: NubrixGraph) -> npt.NDArray[np.int64]:
    """CSR entries u -> v (u before v) of the bridges, in CSR order."""
    forward = G.topology.forward
    flags = np.asarray(_nubrix.bridge_edge_info(forward.unit_graph()).is_bridge, dtype=bool)
    if forward.key_counts is not None:
        flags &= forward.key_counts == 1
    return np.flatnonzero(flags & (forward.sources() < forward.targets))


def bridges(G: NubrixGraph, root: Any = None) -> Iterator[tuple[Any, Any]]:
    if root is not None and root not in G:
        raise nx.NodeNotFound(f"Root node {root} is not in graph")
    forward = G.topology.forward
    nodes = G.nodes
    entries = _bridge_entries(G)
    src = forward.sources()[entries]
    tgt = forward.targets[entries].astype(np.int64)
    if root is None:
        yield from zip([nodes[i] for i in src.tolist()], [nodes[i] for i in tgt.tolist()])
        return
    # networkx keeps the root's component as H.subgraph(component).copy(): its node order
    # is the component set's own order when the component is under half the graph, else
    # the graph's; an edge runs from its end that comes first there.
    component = set(iter(_nubrix._nx_bfs_lengths(forward.unit_graph(), nodes, [G.node_id(root)], float("inf"))))
    shown = set(node for node in component)
    order: npt.NDArray[np.int64]
    if 2 * len(shown) < len(nodes):
        order = G.node_ids(list(shown)).astype(np.int64)
    else:
        order = np.flatnonzero(np.isin(np.arange(len(nodes)), G.node_ids(list(shown))))
    place = np.full(len(nodes), -1, dtype=np.int64)
    place[order] = np.arange(order.size)
    inside = (place[src] >= 0) & (place[tgt] >= 0)
    src, tgt, entries = src[inside], tgt[inside], entries[inside]
    flip = place[src] > place[tgt]
    first = np.where(flip, tgt, src)
    second = np.where(flip, src, tgt)
    # The later end's place among the earlier end's neighbours: the CSR entry first -> second.
    entry_of_pair = _entry_index(G, first, second)
    ranking = np.lexsort((entry_of_pair, place[first]))
    for i in ranking.tolist():
        yield nodes[int(first[i])], nodes[int(second[i])]


def _entry_index(G: NubrixGraph, first: npt.NDArray[np.int64], second: npt.NDArray[np.int64]
                 ) -> npt.NDArray[np.int64]:
    forward = G.topology.forward
    n = np.uint64(max(1, len(G)))
    keys = forward.sources().astype(np.uint64) * n + forward.targets.astype(np.uint64)
    order = np.argsort(keys, kind="stable")
    wanted = first.astype(np.uint64) * n + second.astype(np.uint64)
    return order[np.searchsorted(keys[order], wanted)].astype(np.int64)


def has_bridges(G: NubrixGraph, root: Any = None) -> bool:
    try:
        next(bridges(G, root=root))
    except StopIteration:
        return False
    return True


def _root_of_multigraph(function: Any) -> Any:
    root = reader(function, "root")

    def rule(args: tuple[Any, ...], kwargs: dict[str, Any]) -> str | None:
        G = args[0] if args else kwargs.get("G")
        if root(args, kwargs) is not None and G is not None and G.is_multigraph():
            return "argument 'root' is given with a multigraph (networkx orders those bridges its own way)"
        return None

    return rule


#: Calls left to networkx, by function: the reason, or None (read by can_run).
DECLINE = {"bridges": _root_of_multigraph(bridges), "has_bridges": _root_of_multigraph(has_bridges)}
