"""networkx's algebraic_connectivity, exact: the dense eigenvalues of the Laplacian.

networkx's preparation is repeated on arrays (networkx refuses a directed graph before
it dispatches): the weights of a node pair's edges (every key) summed as absolute values,
self loops and zero weights dropped; a disconnected result answers 0.0 and two nodes answer from
the degree, as networkx does, before the eigenvalues (``_nubrix._nx_fiedler_value``).
"""
from __future__ import annotations

from collections.abc import Hashable
from typing import Any

import numpy as np

import _nubrix

from .._optional import require
from .graph import NubrixGraph

nx = require("networkx", "the networkx backend")

#: The methods networkx knows; each gives the same, exact value here.
METHODS = ("tracemin_pcg", "tracemin_lu", "tracemin", "lanczos", "lobpcg")
MAX_NODES = 4096


def algebraic_connectivity(G: NubrixGraph, weight: Hashable | None = "weight", normalized: bool = False,
                           tol: float = 1e-8, method: str = "tracemin_pcg", seed: Any = None) -> float:
    n = len(G)
    if n < 2:
        raise nx.NetworkXError("graph has less than two nodes.")
    if n > MAX_NODES:
        raise NotImplementedError(f"algebraic_connectivity: exact only up to {MAX_NODES} nodes; networkx runs this call")
    forward = G.topology.forward
    src = forward.sources()
    tgt = forward.targets.astype(np.int64)
    if weight is None:
        per_entry = np.ones(tgt.size) if forward.key_counts is None else forward.key_counts.astype(np.float64)
    else:
        column = G.weights(weight, "algebraic_connectivity")
        values = column.values if column.key_values is None else column.key_values
        assert values is not None
        if forward.key_counts is None:
            per_entry = np.abs(values)
        else:
            starts = np.concatenate(([0], np.cumsum(forward.key_counts)[:-1]))
            per_entry = np.add.reduceat(np.abs(values), starts) if values.size else values
    keep = src < tgt  # each pair once: the undirected adjacency lists it from both ends
    lo = np.minimum(src, tgt)[keep]
    hi = np.maximum(src, tgt)[keep]
    pair = lo * n + hi
    unique, inverse = np.unique(pair, return_inverse=True)
    summed = np.bincount(inverse.reshape(-1), weights=per_entry[keep], minlength=unique.size)
    nonzero = summed != 0
    first = (unique // n)[nonzero].astype(np.uint32)
    second = (unique % n)[nonzero].astype(np.uint32)
    weights = summed[nonzero]
    pairs = _nubrix.Graph.from_coo(n, np.concatenate((first, second)), np.concatenate((second, first)),
                                   np.ones(2 * first.size))
    if int(_nubrix._nx_component_count(pairs)) != 1:
        return 0.0
    if n == 2:
        return 2.0 * float(weights.sum()) if not normalized else 2.0
    if method not in METHODS:
        raise nx.NetworkXError(f"unknown method {method!r}.")
    return float(_nubrix._nx_fiedler_value(n, first, second, weights, bool(normalized)))


def _too_large(args: tuple[Any, ...], kwargs: dict[str, Any]) -> str | None:
    G = args[0] if args else kwargs.get("G")
    if G is not None and len(G) > MAX_NODES:
        return f"argument 'G' has {len(G)} nodes; the exact solve here takes at most {MAX_NODES}"
    return None


#: Calls left to networkx, by function: the reason, or None (read by can_run).
DECLINE = {"algebraic_connectivity": _too_large}
