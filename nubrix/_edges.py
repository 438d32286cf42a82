"""A network's edges by their ends: the CSR index of the edge a node pair names (the lightest
of its parallel edges, or the k-th in CSR order), made once per network."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

import _nubrix

if TYPE_CHECKING:
    from .network import Network

IntArray = npt.NDArray[np.int64]
FloatArray = npt.NDArray[np.float64]


class EdgeIndex:
    """CSR arrays of a network's graph and, made when first needed, two orders of its edges by
    (source, target): by weight within a pair (the lightest first, ties by CSR index), and by
    CSR index. Tables of every edge need neither."""

    def __init__(self, graph: _nubrix.Graph) -> None:
        sources, targets, weights = graph.to_coo()
        self.sources = sources.astype(np.int64)
        self.targets = targets.astype(np.int64)
        self.weights = weights
        self._by_weight: tuple[IntArray, IntArray] | None = None
        self._by_index: tuple[IntArray, IntArray] | None = None
        self.flat_geometry: tuple[FloatArray, IntArray] | None = None

    def _keys(self) -> IntArray:
        return (self.sources << 32) | self.targets

    def by_weight(self) -> tuple[IntArray, IntArray]:
        """(edge order, pair keys in that order), lightest edge of each pair first."""
        if self._by_weight is None:
            keys = self._keys()
            order = np.lexsort((self.weights, keys))
            self._by_weight = (order, keys[order])
        return self._by_weight

    def by_index(self) -> tuple[IntArray, IntArray]:
        """(edge order, pair keys in that order), each pair's edges in CSR order."""
        if self._by_index is None:
            keys = self._keys()
            order = np.argsort(keys, kind="stable")
            self._by_index = (order, keys[order])
        return self._by_index

    def lightest(self, u: IntArray, v: IntArray) -> IntArray:
        """CSR index of the lightest edge u[i] -> v[i], -1 where there is none."""
        order, sorted_keys = self.by_weight()
        keys = (u << 32) | v
        at = np.searchsorted(sorted_keys, keys)
        found = at < len(sorted_keys)
        found[found] = sorted_keys[at[found]] == keys[found]
        out = np.full(len(keys), -1, dtype=np.int64)
        out[found] = order[at[found]]
        return out

    def occurrence(self, u: IntArray, v: IntArray) -> IntArray:
        """CSR index of the k-th edge u -> v (CSR order) for the k-th entry of the pair (u, v)
        in the list, -1 where the pair has no k-th edge."""
        edge_order, edge_keys = self.by_index()
        keys = (u << 32) | v
        order = np.argsort(keys, kind="stable")
        sorted_keys = keys[order]
        first = np.searchsorted(sorted_keys, sorted_keys)  # start of each entry's run of equal pairs
        rank = np.empty(len(keys), dtype=np.int64)
        rank[order] = np.arange(len(keys)) - first
        at = np.searchsorted(edge_keys, keys) + rank
        found = at < len(edge_keys)
        found[found] = edge_keys[at[found]] == keys[found]
        out = np.full(len(keys), -1, dtype=np.int64)
        out[found] = edge_order[at[found]]
        return out

    def geometry_points(self, network: Network) -> tuple[FloatArray, IntArray]:
        """The network's edge shapes as one (P, 2) [lat, lon] array and per-edge offsets into it."""
        if self.flat_geometry is None and network.edge_geometry is not None:
            lines = network.edge_geometry
            self.flat_geometry = (lines.points, lines.offsets)
        if self.flat_geometry is None:
            shapes: list[Any] = []
            counts = np.fromiter((len(s) for s in shapes), dtype=np.int64, count=len(shapes))
            offsets = np.zeros(len(shapes) + 1, dtype=np.int64)
            np.cumsum(counts, out=offsets[1:])
            points = (np.concatenate([np.asarray(s, dtype=np.float64).reshape(-1, 2) for s in shapes])
                      if shapes else np.empty((0, 2)))
            self.flat_geometry = (points, offsets)
        return self.flat_geometry


def edge_index(network: Network) -> EdgeIndex:
    """The network's edge index, made once and kept on the network itself (not in a weak
    mapping, whose callbacks could swallow a KeyboardInterrupt arriving while one runs)."""
    cached: tuple[_nubrix.Graph, EdgeIndex] | None = getattr(network, "_frames_edge_index", None)
    if cached is None or cached[0] is not network.graph:
        cached = (network.graph, EdgeIndex(network.graph))
        try:
            network._frames_edge_index = cached  # type: ignore[attr-defined]
        except AttributeError:  # a network that takes no attributes: made again per call
            pass
    return cached[1]
