"""descendants and ancestors: networkx's breadth-first search from the node (over the
in-edges for ancestors), natively; each set filled in the order networkx's fills it."""
from __future__ import annotations

from typing import Any

import _nubrix

from .._optional import require
from .graph import NubrixGraph

nx = require("networkx", "the networkx backend")


def _reached(G: NubrixGraph, source: Any, backward: bool) -> set[Any]:
    if source not in G:
        hash(source)  # networkx's lookup raises TypeError for an unhashable node
        raise nx.NetworkXError(f"The node {source} is not in the {'digraph' if G.is_directed() else 'graph'}.")
    adjacency = G.topology.backward() if backward else G.topology.forward
    order = _nubrix._nx_bfs_lengths(adjacency.unit_graph(), G.nodes, [G.node_id(source)], float("inf"))
    found = iter(order)
    next(found)  # the source itself
    return {child for child in found}


def descendants(G: NubrixGraph, source: Any) -> set[Any]:
    return _reached(G, source, False)


def ancestors(G: NubrixGraph, source: Any) -> set[Any]:
    return _reached(G, source, True)
