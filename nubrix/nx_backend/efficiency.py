"""Efficiency: networkx's global_efficiency and local_efficiency.

global_efficiency adds 1/d over every pair in networkx's order (sources in node order,
targets in breadth-first visit order) in one sum, as networkx's loop does.
local_efficiency computes each node's subgraph of neighbours natively, in the node
order networkx's subgraph view iterates, and adds the terms as Python's sum() does.
"""
from __future__ import annotations

from collections.abc import Iterator
from itertools import chain
from typing import Any

import numpy as np

import _nubrix

from .._optional import require
from .distance_measures import sweep
from .graph import NubrixGraph

nx = require("networkx", "the networkx backend")


def global_efficiency(G: NubrixGraph) -> Any:
    n = len(G)
    denom = n * (n - 1)
    if denom == 0:
        return 0
    found = sweep(G, np.arange(n, dtype=np.uint32), None, "global_efficiency", chained=True)
    return found["chained_inverse"] / denom


def _subgraph_orders(G: NubrixGraph) -> Iterator[list[Any]]:
    """Per node, the node order of networkx's G.subgraph(G[v]): the set of the neighbours
    in its own order when under half the graph, else the graph's order."""
    forward = G.topology.forward
    nodes = G.nodes
    n = len(nodes)
    targets = forward.targets.tolist()
    offsets = forward.offsets.tolist()
    for i in range(n):
        members = set(iter([nodes[t] for t in targets[offsets[i]:offsets[i + 1]]]))
        if 2 * len(members) < n:
            yield list(members)
        else:
            yield [u for u in nodes if u in members]


def local_efficiency(G: NubrixGraph) -> Any:
    n = len(G)
    if n == 0:
        raise ZeroDivisionError("division by zero")
    orders = list(_subgraph_orders(G))
    sizes = np.fromiter(map(len, orders), dtype=np.uint64, count=n)
    offsets = np.concatenate(([0], np.cumsum(sizes))).astype(np.uint64)
    index = G.topology.index
    members = np.fromiter(map(index.__getitem__, chain.from_iterable(orders)), dtype=np.uint32,
                          count=int(offsets[-1]))
    terms = _nubrix._nx_local_efficiency_terms(G.topology.forward.unit_graph(), offsets, members)
    # This interpreter's sum() (compensated from CPython 3.12), as networkx's sum() of the terms.
    total: float = sum(terms.tolist())
    return total / n
