"""A graph in the user's own node ids."""
from __future__ import annotations

from collections.abc import Hashable, Iterable, Mapping, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import _nubrix


class Network:
    """A `Graph` together with the user's node ids and per-edge data.

    Node number ``i`` of :attr:`graph` is the user's node ``node_ids[i]``; every per-edge
    array is in CSR edge order (the order of ``graph.to_coo()``).

    Attributes:
        graph: the native graph.
        node_ids: the user's ids in node order (int64 when every id is an integer,
            else object).
        edge_keys: per CSR edge, the multigraph key of the edge, or None when the
            source had no keys.
        edge_data: extra per-edge columns in CSR edge order (for instance ``name`` and
            ``highway`` of OSM roads).
        edge_geometry: per CSR edge, an (k, 2) float64 array of (lat, lon) points from
            the first to the last node of the edge (the way's shape where it was
            loaded), or None where only the node coordinates are known.
    """

    def __init__(
        self,
        graph: _nubrix.Graph,
        node_ids: Sequence[Hashable] | npt.ArrayLike | None = None,
        *,
        edge_keys: npt.ArrayLike | None = None,
        edge_data: Mapping[str, npt.ArrayLike] | None = None,
        edge_geometry: Sequence[npt.NDArray[np.float64]] | None = None,
    ) -> None:
        if not isinstance(graph, _nubrix.Graph):
            raise TypeError(f"Network: graph must be a Graph, not {type(graph).__name__}")
        n = graph.node_count
        m = graph.edge_count
        ids = np.arange(n, dtype=np.int64) if node_ids is None else _id_array(node_ids)
        if ids.shape != (n,):
            raise ValueError(f"Network: node_ids has {ids.shape[0] if ids.ndim else 0} ids for a graph of {n} nodes")
        self.graph = graph
        self.node_ids: npt.NDArray[Any] = ids
        self._index: dict[Any, int] | None = None
        self.edge_keys: npt.NDArray[Any] | None = None if edge_keys is None else np.asarray(edge_keys)
        if self.edge_keys is not None and self.edge_keys.shape != (m,):
            raise ValueError(f"Network: edge_keys must have one key per edge ({m})")
        self.edge_data: dict[str, npt.NDArray[Any]] = {}
        for name, column in (edge_data or {}).items():
            values = np.asarray(column)
            if values.shape[:1] != (m,):
                raise ValueError(f"Network: edge column {name!r} must have one value per edge ({m})")
            self.edge_data[name] = values
        if edge_geometry is not None and len(edge_geometry) != m:
            raise ValueError(f"Network: edge_geometry must have one line per edge ({m})")
        self.edge_geometry = None if edge_geometry is None else list(edge_geometry)

    def _id_index(self) -> dict[Any, int]:
        if self._index is None:
            index = {key: i for i, key in enumerate(self.node_ids.tolist())}
            if len(index) != len(self.node_ids):
                raise ValueError("Network: node_ids holds the same id twice")
            self._index = index
        return self._index

    def nodes(self, ids: Iterable[Hashable] | npt.ArrayLike) -> npt.NDArray[np.uint32]:
        """The node numbers of the user's ids, in order; an unknown id is a KeyError naming it."""
        index = self._id_index()
        values = ids.tolist() if isinstance(ids, np.ndarray) else list(ids)  # type: ignore[arg-type]
        out = np.empty(len(values), dtype=np.uint32)
        for i, key in enumerate(values):
            try:
                out[i] = index[key]
            except KeyError:
                raise KeyError(key) from None
        return out

    def __repr__(self) -> str:
        return f"Network(nodes={self.graph.node_count}, edges={self.graph.edge_count})"


def _id_array(node_ids: Any) -> npt.NDArray[Any]:
    ids = np.asarray(node_ids)
    if ids.dtype.kind in "iu":
        return ids.astype(np.int64, copy=False) if ids.dtype != np.uint64 else ids
    out = np.empty(len(ids), dtype=object)
    out[:] = list(node_ids)
    return out
