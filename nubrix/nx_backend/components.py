"""Connected, weakly and strongly connected components, in networkx's order.

The component lists come from one native pass (``_nubrix._nx_components``), each
component a set filled in the order networkx's search fills it; the generators hand
them out one by one, as networkx's do. The checks networkx makes before it dispatches
(``not_implemented_for``) have run when these are called.
"""
from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import _nubrix

from .._optional import require
from .graph import NubrixGraph, nodes_as_given

nx = require("networkx", "the networkx backend")


def _unit(G: NubrixGraph) -> _nubrix.Graph:
    return G.topology.forward.unit_graph()


def _in_edges(G: NubrixGraph) -> _nubrix.Graph:
    return G.topology.backward().unit_graph()


def _null_graph_check(G: NubrixGraph) -> None:
    if len(G) == 0:
        raise nx.NetworkXPointlessConcept("Connectivity is undefined for the null graph.")


def connected_components(G: NubrixGraph) -> Iterator[set[Any]]:
    yield from _nubrix._nx_components(_unit(G), G.nodes)


def number_connected_components(G: NubrixGraph) -> int:
    return int(_nubrix._nx_component_count(_unit(G)))


def is_connected(G: NubrixGraph) -> bool:
    _null_graph_check(G)
    return int(_nubrix._nx_component_count(_unit(G))) == 1


def node_connected_component(G: NubrixGraph, n: Any) -> set[Any]:
    if n not in G:  # networkx's search fails on its first lookup of n
        hash(n)
        raise KeyError(n)
    reached = _nubrix._nx_bfs_lengths(_unit(G), nodes_as_given(G, (n,)), [G.node_id(n)], float("inf"))
    # Added one by one in the order reached, as networkx's set is: set(dict) would size the
    # table for all at once, and where hashes collide its order would differ.
    return set(iter(reached))


def weakly_connected_components(G: NubrixGraph) -> Iterator[set[Any]]:
    yield from _nubrix._nx_components(_unit(G), G.nodes, _in_edges(G))


def number_weakly_connected_components(G: NubrixGraph) -> int:
    return int(_nubrix._nx_component_count(_unit(G), _in_edges(G)))


def is_weakly_connected(G: NubrixGraph) -> bool:
    _null_graph_check(G)
    return int(_nubrix._nx_component_count(_unit(G), _in_edges(G))) == 1


def strongly_connected_components(G: NubrixGraph) -> Iterator[set[Any]]:
    yield from _nubrix._nx_components(_unit(G), G.nodes, strong=True)


def number_strongly_connected_components(G: NubrixGraph) -> int:
    return int(_nubrix._nx_component_count(_unit(G), strong=True))


def is_strongly_connected(G: NubrixGraph) -> bool:
    _null_graph_check(G)
    return int(_nubrix._nx_component_count(_unit(G), strong=True)) == 1
