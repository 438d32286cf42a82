"""Biconnected components and articulation points, in networkx's order.

networkx's depth-first search (``_biconnected_dfs``) runs natively step by step on the
same adjacency order (``_nubrix._nx_biconnected_dfs``); each component's set is filled
here from its edges in networkx's order, so that its iteration order is networkx's too.
The checks networkx makes before it dispatches (``not_implemented_for("directed")``) have
run when these are called.
"""
from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import _nubrix

from .graph import NubrixGraph


def articulation_points(G: NubrixGraph) -> Iterator[Any]:
    cut, _, _ = _nubrix._nx_biconnected_dfs(G.topology.forward.unit_graph(), False)
    nodes = G.nodes
    seen = set()
    for i in cut.tolist():
        if i not in seen:
            seen.add(i)
            yield nodes[i]


def biconnected_components(G: NubrixGraph) -> Iterator[set[Any]]:
    _, offsets, ends = _nubrix._nx_biconnected_dfs(G.topology.forward.unit_graph(), True)
    at = G.nodes.__getitem__
    flat = ends.tolist()
    bounds = offsets.tolist()
    for a, b in zip(bounds, bounds[1:]):
        yield set(map(at, flat[2 * a:2 * b]))
