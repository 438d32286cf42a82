"""A graph in the user's own node ids, and the analyses run on it in those ids."""
from __future__ import annotations

import hashlib
import os
import re
import threading
import warnings
from collections.abc import Callable, Hashable, Iterable, Mapping, Sequence
from typing import Any, NamedTuple, TypeVar, overload

import numpy as np
import numpy.typing as npt

import _nubrix

from . import _convert, _network_file, _places
from . import results as _results
from ._edges import edge_index as _edge_index
from ._ids import EdgeNotFoundError, IdIndex, NodeIdTypeError, NodeNotFoundError, id_array, object_array, value_array
from ._lines import EdgeLines
from ._optional import require
from ._progress import Progress, ProgressArg
from .results import (
    AlternativeRoute, Betweenness, Bridges, EdgeList, EdgeRatings, LocationFragility, ProgressiveFragility, Route,
    RouteFragility, ScenarioFragility, TiledFragility,
)

__all__ = ["EdgeLines", "EdgeList", "Edges", "Network", "NodeIdTypeError", "NodeNotFoundError", "EdgeNotFoundError",
           "haversine_m"]

PathArg = str | bytes | os.PathLike[str] | os.PathLike[bytes]
T = TypeVar("T")

# The earth diameter of the library's great-circle distance (core/geometry.cpp), metres.
EARTH_DIAMETER_M = 12_742_000.0

#: How far outside the box of a network's nodes a point may lie before
#: ``nearest_nodes`` warns that it snaps from far away (unless max_distance_m is given).
FAR_MARGIN_M = 1000.0

haversine_m = _nubrix.haversine_m


class Edges(NamedTuple):
    """Per CSR edge: the user ids of both ends, the multigraph key and the weight."""

    u: npt.NDArray[Any]
    v: npt.NDArray[Any]
    key: npt.NDArray[Any]
    weight: npt.NDArray[np.float64]


# Weight names whose unit osmnx defines (its graphs' edge attributes): a network from osmnx's
# graph or GeoDataFrames with these weights knows their unit. Nowhere else is a name trusted.
WEIGHT_UNITS = {"travel_time": "s", "length": "m"}

# Words of weight names that suggest a unit: such a name without a stated unit warns.
_UNIT_WORDS = re.compile(r"time|duration|second|minute|hour|length|dist|metre|meter|km|mile|feet|foot",
                         re.IGNORECASE)


def _stated_unit(where: str, weight_name: str, weight_unit: str | None, known: str | None = None,
                 stacklevel: int = 3) -> str | None:
    """The unit of the weights: the one given, else the one the source defines (`known`), else
    None; a name that suggests a unit with none stated warns (once per place in the caller's
    code, by Python's warning filter)."""
    if weight_unit is not None:
        if not isinstance(weight_unit, str):
            raise TypeError(f"{where}: weight_unit must be a text (\"s\", \"min\", \"m\") or None, got "
                            f"{type(weight_unit).__name__}")
        return weight_unit or None
    if known is not None:
        return known
    if isinstance(weight_name, str) and _UNIT_WORDS.search(weight_name):
        warnings.warn(f"{where}: the weights are named {weight_name!r}, which suggests a unit, but none is stated, "
                      f"so none is assumed: frames carry the bare weight and no minutes column. Pass "
                      f"weight_unit=... (\"s\" for seconds, \"min\", \"m\") to state it", UserWarning,
                      stacklevel=stacklevel)
    return None


#: A network of at least this many nodes whose largest strongly connected component holds
#: less than ONE_WAY_SHARE of them warns when made from a table: its roads are likely
#: two-way roads given once.
ONE_WAY_NODES = 20
ONE_WAY_SHARE = 0.5


def _warn_one_way(network: Network, where: str, option: str) -> Network:
    """`network`, after a UserWarning where few of its nodes can reach one another both ways."""
    graph = network.graph
    n = graph.node_count
    if n < ONE_WAY_NODES or graph.edge_count == 0:
        return network
    components = _nubrix._nx_components(graph, list(range(n)), strong=True)
    largest = max((len(c) for c in components), default=0)
    if largest < ONE_WAY_SHARE * n:
        fix = f"pass {option} to add the reverse direction of each row" if option else \
            "add each two-way road's reverse direction as a row of its own"
        warnings.warn(f"{where}: the largest strongly connected component holds {largest} of {n} nodes "
                      f"({largest / n:.1%}): every edge is one-way, so most trips have no route. If each two-way "
                      f"road is one row, {fix}", UserWarning, stacklevel=3)
    return network


def _read_only(values: npt.NDArray[Any], given: Any) -> npt.NDArray[Any]:
    """`values`, not writeable: a copy where it may share memory with the caller's `given`
    (whose array stays as the caller had it)."""
    if isinstance(given, np.ndarray) and np.may_share_memory(values, given):
        values = values.copy()
    values.setflags(write=False)
    return values


class Network:
    """A `Graph` together with the user's node ids and per-edge data, and the analyses run on
    it in those ids.

    Node number ``i`` of :attr:`graph` is the user's node ``node_ids[i]``; every per-edge
    array is in CSR edge order (the order of ``graph.to_coo()``).

    Build one from the data at hand with :meth:`from_networkx`, :meth:`from_geodataframes`
    (the output of osmnx's ``graph_to_gdfs``), :meth:`from_pandas_edgelist`,
    :meth:`from_scipy`, :meth:`from_osm` or :meth:`from_csv`; give it back with
    :meth:`to_networkx`, :meth:`to_geodataframes` and :meth:`to_scipy`.

    The analyses an analyst starts from are methods that take the user's node ids, and
    places as (latitude, longitude): :meth:`route`, :meth:`route_fragility`,
    :meth:`batch_fragility`, :meth:`alternative_routes`, :meth:`edge_fragility`,
    :meth:`betweenness`, :meth:`bridges`, :meth:`location_fragility`,
    :meth:`tiled_fragility`, :meth:`progressive_fragility`, :meth:`scenario_fragility`,
    :meth:`hazard_edge_probabilities` and :meth:`edges_in_polygon`. They build the
    contraction hierarchy and its index on first need (once, for every thread) and return
    results in the user's ids (:mod:`nubrix.results`: routes are lists of ids, edges are
    ``(u, v, key)`` of ids), which hold the network: ``nubrix.to_frame(result)``,
    ``nubrix.to_geodataframe(result)`` and ``nubrix.explore(result, column)`` need nothing
    more, and every edge list a method gives (``edges_in_polygon``, ``flood_closures``, a
    route's ``edges``) goes back into every method that takes edges (``blocked_edges=``,
    ``close_edges``, ``trip_delays``), which take ``(u, v)`` (every parallel edge u -> v) or
    ``(u, v, key)`` of ids. An id that is no node is a KeyError (`NodeNotFoundError`)
    naming the call, the argument, its position and the id
    (``Network.batch_fragility: pairs[17][1]: 123 is no node``); a pair that is no edge a
    KeyError (`EdgeNotFoundError`) naming it; an id of another type than the network's ids
    (an integer for a network of strings) a TypeError (`NodeIdTypeError`) naming the type
    the network holds. ``result.native`` is the library's record in node numbers, for the
    functions of `nubrix.nodes` (``nubrix.nodes.route_fragility(ch, index, graph, source,
    target)``, ...), the node-number layer.

    Attributes:
        graph: the native graph (read-only: a network of another graph is a new Network).
        node_ids: the user's ids in node order (int64 when every id is an integer,
            else object), a read-only array; assigning a new array (checked as the
            constructor checks it) renames the nodes.
        edge_keys: per CSR edge, the multigraph key of the edge, or None when the
            source had no keys.
        edge_data: extra per-edge columns in CSR edge order (for instance ``name`` and
            ``highway`` of OSM roads).
        edge_geometry: per CSR edge, an (k, 2) float64 array of (lat, lon) points from
            the first to the last node of the edge (the way's shape where it was
            loaded), or None where only the node coordinates are known. Held as an
            `EdgeLines`: ``edge_geometry[e]`` is edge e's array, and its ``points``
            and ``offsets`` give all of them at once.
        weight_name: the name of the weight in the source (``"length"``,
            ``"travel_time"``, ...), used as the attribute or column name on the way out.
        weight_unit: the unit of the weights (``"s"``, ``"min"``, ``"m"``), never guessed
            from the name: given here (every ``from_*`` constructor takes it too), or
            known from the source (``from_osm``: seconds; osmnx's ``travel_time`` and
            ``length`` through ``from_networkx``/``from_geodataframes``). Without it frames
            carry the bare weight and no minutes column, and a name that suggests a unit
            (``"travel_time"``, ``"length_km"``) warns (UserWarning).

    Warns (``from_geodataframes``, ``from_pandas_edgelist``, ``from_csv``):
        UserWarning: when the largest strongly connected component of a network of
        ``ONE_WAY_NODES`` (20) nodes or more holds less than ``ONE_WAY_SHARE`` (half) of
        them: a table of ways that gives each two-way road once loads as one-way edges.

    Examples:
        >>> import networkx as nx
        >>> net = Network.from_networkx(nx.DiGraph([("a", "b", {"weight": 2.0})]))
        >>> net.nodes(["b", "a"])
        array([1, 0], dtype=uint32)
        >>> net.route("a", "b").distance
        2.0
        >>> net.route("a", "b").path
        ['a', 'b']
    """

    _graph: _nubrix.Graph
    _node_ids: npt.NDArray[Any]
    _edge_keys: npt.NDArray[Any] | None
    _edge_geometry: EdgeLines | None
    _lazy_geometry: Callable[[], EdgeLines] | None
    _index: IdIndex | None
    _edges: Edges | None
    _hierarchy: tuple[_nubrix.CH, _nubrix.ShortcutIndex] | None
    _nearest: dict[bool, _nubrix.NearestNodeIndex]
    _box: tuple[float, float, float, float] | None
    _fingerprint: int | None

    def __init__(
        self,
        graph: _nubrix.Graph,
        node_ids: Sequence[Hashable] | npt.ArrayLike | None = None,
        *,
        edge_keys: npt.ArrayLike | None = None,
        edge_data: Mapping[str, npt.ArrayLike] | None = None,
        edge_geometry: EdgeLines | Sequence[npt.ArrayLike] | None = None,
        weight_name: str = "weight",
        weight_unit: str | None = None,
    ) -> None:
        if not isinstance(graph, _nubrix.Graph):
            raise TypeError(f"Network: graph must be a Graph, not {type(graph).__name__}")
        self._init_caches()
        self._graph = graph
        m = graph.edge_count
        if node_ids is None:
            ids = np.arange(graph.node_count, dtype=np.int64)
            ids.setflags(write=False)
            self._node_ids = ids
        else:
            self.node_ids = node_ids  # checked by the setter
        self._edge_keys = None
        self.edge_keys = edge_keys
        columns: dict[str, npt.NDArray[Any]] = {}
        for name, column in (edge_data or {}).items():
            values = np.asarray(column)
            if values.shape[:1] != (m,):
                raise ValueError(f"Network: edge column {name!r} must have one value per edge ({m})")
            columns[name] = values
        _convert.check_weight_column("Network", weight_name, columns)
        self.edge_data: dict[str, npt.NDArray[Any]] = columns
        if edge_geometry is not None and len(edge_geometry) != m:
            raise ValueError(f"Network: edge_geometry must have one line per edge ({m})")
        self.edge_geometry = edge_geometry
        self.weight_name = weight_name
        self._weight_unit = _stated_unit("Network", weight_name, weight_unit)
        _convert.with_length_m(self.edge_data, graph, None, weight_name, self._edge_geometry)

    @classmethod
    def _from_parts(cls, parts: _convert.Parts, where: str = "Network", weight_unit: str | None = None,
                    known: str | None = None) -> Network:
        """The network of a converter's parts, which the converter has checked."""
        net = cls.__new__(cls)
        net._init_caches()
        net._graph = parts.graph
        ids = parts.node_ids
        ids.setflags(write=False)
        net._node_ids = ids
        net._index = parts.id_index
        keys = parts.edge_keys
        if keys is not None:
            keys.setflags(write=False)
        net._edge_keys = keys
        net.edge_data = parts.edge_data
        net._edge_geometry = None
        net._lazy_geometry = parts.lines
        net.weight_name = parts.weight_name
        net._weight_unit = _stated_unit(where, parts.weight_name, weight_unit, known, stacklevel=4)
        return net

    @property
    def graph(self) -> _nubrix.Graph:
        """The native graph. It cannot be replaced (the hierarchy and the indexes made for it
        would no longer fit): a network of another graph is a new ``Network``."""
        return self._graph

    @property
    def node_ids(self) -> npt.NDArray[Any]:
        """The user's ids in node order (read-only; see the class attributes)."""
        return self._node_ids

    @node_ids.setter
    def node_ids(self, node_ids: Sequence[Hashable] | npt.ArrayLike) -> None:
        where = "Network"
        ids = id_array(node_ids, where)
        n = self._graph.node_count
        if ids.shape != (n,):
            raise ValueError(f"{where}: node_ids has {ids.shape[0] if ids.ndim else 0} ids for a graph of {n} nodes")
        index = IdIndex(ids, where)  # refuses an id given twice
        with self._lock:
            self._node_ids = _read_only(ids, node_ids)
            self._index = index
            self._edges = None
            self._fingerprint = None

    @property
    def edge_keys(self) -> npt.NDArray[Any] | None:
        """Per CSR edge, its multigraph key, or None (read-only; see the class attributes)."""
        return self._edge_keys

    @edge_keys.setter
    def edge_keys(self, edge_keys: npt.ArrayLike | None) -> None:
        keys = None
        if edge_keys is not None:
            keys = value_array(edge_keys)
            m = self._graph.edge_count
            if keys.shape != (m,):
                raise ValueError(f"Network: edge_keys must have one key per edge ({m})")
            sources, targets, _ = self._graph.to_coo()
            _convert.check_unique_edges("Network", self._node_ids, sources.astype(np.int64),
                                         targets.astype(np.int64), keys)
            keys = _read_only(keys, edge_keys)
        with self._lock:
            self._edge_keys = keys
            self._edges = None
            self._fingerprint = None

    @property
    def fingerprint(self) -> int:
        """A 64-bit digest of the graph (its ``fingerprint``), the node ids and the edge keys:
        what names this network's nodes and edges. Results record it, so that a result (an
        unpickled one too) is used only with the network it was computed on."""
        fingerprint = self._fingerprint
        if fingerprint is None:
            digest = hashlib.blake2b(digest_size=8)
            digest.update(int(self._graph.fingerprint).to_bytes(8, "little"))
            for values in (self._node_ids, self._edge_keys):
                if values is None:
                    digest.update(b"-")
                elif values.dtype == np.int64:
                    digest.update(b"i" + np.ascontiguousarray(values).tobytes())
                else:
                    digest.update(b"o" + repr(values.tolist()).encode("utf-8", "backslashreplace"))
            fingerprint = int.from_bytes(digest.digest(), "little")
            self._fingerprint = fingerprint
        return fingerprint

    @property
    def weight_unit(self) -> str | None:
        """The unit of the weights where it is known, never guessed: the ``weight_unit`` the
        network was made with, else the source's (``"s"`` for ``from_osm``'s travel times,
        osmnx's ``travel_time`` in seconds and ``length`` in metres through
        ``from_networkx``/``from_geodataframes``); None otherwise. Frames of results name
        their distance columns with it (``replacement_distance_s``, ``extra_minutes`` for
        seconds); without it they carry the bare weight."""
        return getattr(self, "_weight_unit", None)

    @property
    def edge_geometry(self) -> EdgeLines | None:
        """Per CSR edge, its (lat, lon) line, or None (see the class attributes)."""
        if self._edge_geometry is None and self._lazy_geometry is not None:
            self._edge_geometry = self._lazy_geometry()
            self._lazy_geometry = None
        return self._edge_geometry

    @edge_geometry.setter
    def edge_geometry(self, lines: EdgeLines | Sequence[npt.ArrayLike] | None) -> None:
        self._lazy_geometry = None
        self._edge_geometry = None if lines is None else EdgeLines.from_arrays(lines)

    def _init_caches(self) -> None:
        # Shapely lines of the source, turned into edge_geometry when first read.
        self._lazy_geometry = None
        self._lock = threading.RLock()
        self._index = None
        self._edges = None
        self._hierarchy = None
        self._queries = threading.local()  # a CHQuery per thread, over the one hierarchy
        self._nearest = {}
        self._box = None
        self._fingerprint = None

    # The caches are rebuilt on demand; the lock cannot travel. The state names the
    # attributes as they always were, so networks pickled before load the same way.
    _STATE_NAMES = {"graph": "_graph", "node_ids": "_node_ids", "edge_keys": "_edge_keys"}

    def __getstate__(self) -> dict[str, Any]:
        state = {"graph": self._graph, "node_ids": self._node_ids, "edge_keys": self._edge_keys,
                 "edge_data": self.edge_data, "weight_name": self.weight_name,
                 "_edge_geometry": self.edge_geometry, "_weight_unit": self.weight_unit}
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._init_caches()
        if "_weight_unit" not in state:  # pickled before units were stated: the unit its name gave then
            state = {**state, "_weight_unit": WEIGHT_UNITS.get(state.get("weight_name", ""))}
        for key, value in state.items():
            setattr(self, "_edge_geometry" if key == "_edge_geometry" else self._STATE_NAMES.get(key, key), value)
        for array in (self._node_ids, self._edge_keys):
            if array is not None:
                array.setflags(write=False)

    def __repr__(self) -> str:
        return f"Network(nodes={self.graph.node_count}, edges={self.graph.edge_count})"

    # ------------------------------------------------------------------ ids and edges

    def _id_index(self) -> IdIndex:
        index = self._index
        if index is None:
            with self._lock:
                if self._index is None:
                    self._index = IdIndex(self._node_ids, "Network")
                index = self._index
        return index

    @overload
    def nodes(self, ids: Iterable[Hashable] | npt.NDArray[Any]) -> npt.NDArray[np.uint32]: ...
    @overload
    def nodes(self, ids: Hashable) -> int: ...
    def nodes(self, ids: Any) -> Any:
        """The node numbers of the user's ids, in order.

        Vectorised: integer ids go through one ``np.searchsorted``. A single id (not a
        list, array or tuple of them) gives a single int. Tuple ids are looked up one
        at a time (``net.nodes([(1, 2)])``) since a bare tuple reads as a list of ids.

        Raises:
            KeyError: an id that is not a node (`NodeNotFoundError`), naming the first one
                and its place (``Network.nodes: ids[3]: 'x' is no node``).
            TypeError: a float or boolean, or an id of another type than the network's
                ids (`NodeIdTypeError`, naming the type the network holds).
            ValueError: a masked entry of a masked array (a missing id).
        """
        return self._lookup(ids, "Network.nodes")

    def _lookup(self, ids: Any, where: str) -> Any:
        if isinstance(ids, (str, bytes)) or not isinstance(ids, (Iterable, np.ndarray)):
            return self._node(ids, where, "ids")
        if isinstance(ids, np.ndarray) and ids.ndim == 0:
            return self._node(ids.item(), where, "ids")
        if isinstance(ids, np.ndarray):  # read flat, as a masked array too
            return self._numbers(ids, where, lambda i: f"ids[{i}]").astype(np.uint32)
        return self._numbers(list(ids), where, lambda i: f"ids[{i}]").astype(np.uint32)

    def _numbers(self, values: Any, where: str, label: Callable[[int], str]) -> npt.NDArray[np.int64]:
        """Node numbers of ids (a list or an array); an id that fails is named by the call, its
        place (`label` of its position) and the id: NodeNotFoundError (a KeyError) for no
        node, TypeError for an id of another type."""
        index = self._id_index()
        try:
            return index.lookup(values, where)
        except (KeyError, TypeError):
            items = np.asarray(values).reshape(-1).tolist() if isinstance(values, np.ndarray) else list(values)
            for i, item in enumerate(items):
                self._node(item, where, label(i))
            raise  # pragma: no cover  (one of the items fails alone too)

    def _node(self, node_id: Any, where: str, argument: str = "") -> int:
        """The node number of one id (a tuple is one id here), named as `argument` in errors."""
        place = f"{where}: {argument}" if argument else where
        try:
            return int(self._id_index().lookup(object_array([node_id]) if isinstance(node_id, tuple) else [node_id],
                                               place)[0])
        except TypeError:
            raise
        except KeyError:
            raise NodeNotFoundError(f"{place}: {node_id!r} is no node", node_id) from None

    def _node_pairs(self, pairs: Any, where: str, argument: str = "pairs") -> list[tuple[int, int]]:
        """(source, target) node numbers of pairs of ids: a sequence of 2-item sequences or a
        (k, 2) array."""
        if isinstance(pairs, np.ma.MaskedArray):
            masked = np.argwhere(np.broadcast_to(pairs.mask, pairs.shape))
            if masked.size:
                i, j = masked[0].tolist()[:2] if masked.shape[1] > 1 else (int(masked[0][0]), 0)
                raise ValueError(f"{where}: {argument}[{i}][{j}] is masked: a missing id is no node (drop the "
                                 "masked pairs, or fill them with ids)")
            pairs = pairs.data
        if isinstance(pairs, np.ndarray) and pairs.ndim == 2 \
                and pairs.shape[1] == 2 and pairs.dtype != object:
            sources, targets = pairs[:, 0], pairs[:, 1]
        else:
            items = list(pairs)
            for i, pair in enumerate(items):
                if isinstance(pair, (str, bytes)) or not isinstance(pair, (Sequence, np.ndarray)) or len(pair) != 2:
                    raise TypeError(f"{where}: {argument}[{i}] must be a (source, target) pair of node ids, "
                                    f"got {pair!r}")
            sources, targets = object_array([p[0] for p in items]), object_array([p[1] for p in items])
            sources, targets = value_array(sources), value_array(targets)
        found = (self._numbers(sources, where, lambda i: f"{argument}[{i}][0]"),
                 self._numbers(targets, where, lambda i: f"{argument}[{i}][1]"))
        return list(zip(found[0].tolist(), found[1].tolist()))

    def edge_indices(self, edges: Any, *, where: str = "Network.edge_indices",
                     argument: str = "edges") -> npt.NDArray[np.int64]:
        """The CSR indices of edges given in ids, sorted, each once.

        Parameters:
            edges: ``(u, v)`` pairs (every parallel edge u -> v) or ``(u, v, key)`` triples
                (that edge) of ids, mixed as needed; an `EdgeList` of this network (read by
                its indices; one of another network by its ids); or a boolean mask of one
                entry per CSR edge.

        Raises:
            KeyError: an id that is no node (`NodeNotFoundError`) or an edge that is not one
                of the network (`EdgeNotFoundError`), naming the argument, the position and
                the edge.
            TypeError: an entry that is no pair or triple, or an id of another type.
            ValueError: a mask of another length than the edge count.
        """
        m = self._graph.edge_count
        if isinstance(edges, EdgeList) and edges.fingerprint == self.fingerprint:
            return np.unique(edges.indices)
        if isinstance(edges, (np.ndarray, np.ma.MaskedArray)) and edges.dtype == bool:
            if edges.shape != (m,):
                raise ValueError(f"{where}: {argument} as a mask must have one entry per edge ({m}), got shape "
                                 f"{edges.shape}")
            return np.flatnonzero(np.asarray(edges)).astype(np.int64)
        if isinstance(edges, (str, bytes)) or not isinstance(edges, (Iterable, np.ndarray)):
            raise TypeError(f"{where}: {argument} must be (u, v) or (u, v, key) edges of node ids, or a boolean "
                            f"mask, got {type(edges).__name__}")
        items = edges.tolist() if isinstance(edges, np.ndarray) and edges.dtype != object else list(edges)
        for i, item in enumerate(items):
            if isinstance(item, (str, bytes)) or not isinstance(item, (Sequence, np.ndarray)) \
                    or len(item) not in (2, 3):
                raise TypeError(f"{where}: {argument}[{i}] must be a (u, v) or (u, v, key) edge of node ids, "
                                f"got {item!r}")
        if not items:
            return np.empty(0, dtype=np.int64)
        u = self._numbers(value_array(object_array([e[0] for e in items])), where, lambda i: f"{argument}[{i}][0]")
        v = self._numbers(value_array(object_array([e[1] for e in items])), where, lambda i: f"{argument}[{i}][1]")
        order, sorted_keys = _edge_index(self).by_index()
        wanted = (u << 32) | v
        low = np.searchsorted(sorted_keys, wanted, "left")
        high = np.searchsorted(sorted_keys, wanted, "right")
        keys = self.edges.key
        picked: list[npt.NDArray[np.int64]] = []
        for i, item in enumerate(items):
            run = order[low[i]:high[i]]
            shown = tuple(item.tolist() if isinstance(item, np.ndarray) else item)
            if run.size == 0:
                raise EdgeNotFoundError(f"{where}: {argument}[{i}]: {shown!r} is no edge (no edge "
                                        f"{shown[0]!r} -> {shown[1]!r})", shown)
            if len(item) == 3:
                run = np.sort(run)
                hits = [e for e, k in zip(run.tolist(), keys[run].tolist()) if k == shown[2]]
                if not hits:
                    raise EdgeNotFoundError(f"{where}: {argument}[{i}]: {shown!r} is no edge (the edges "
                                            f"{shown[0]!r} -> {shown[1]!r} have the keys {keys[run].tolist()})",
                                            shown)
                run = np.array(hits[:1], dtype=np.int64)
            picked.append(run.astype(np.int64))
        return np.unique(np.concatenate(picked))

    @property
    def edges(self) -> Edges:
        """Per CSR edge: ``u`` and ``v`` (the user ids of both ends), ``key`` and ``weight``.

        ``key`` is :attr:`edge_keys` where the source had keys, else the number of the
        edge among those with the same ends (0, 1, ...), as networkx numbers parallel
        edges added without keys.
        """
        edges = self._edges
        if edges is None:
            sources, targets, weights = self.graph.to_coo()
            keys = self._edge_keys if self._edge_keys is not None else _convert.parallel_ranks(sources, targets)
            edges = Edges(self._node_ids[sources], self._node_ids[targets], keys, weights)
            self._edges = edges
        return edges

    # ------------------------------------------------------------------ routing

    def hierarchy(self, *, progress: ProgressArg = None) -> tuple[_nubrix.CH, _nubrix.ShortcutIndex]:
        """The contraction hierarchy of :attr:`graph` and its `ShortcutIndex`, built on the
        first call and kept (the calls that follow, from any thread, return the same
        objects; threads that ask while it is built wait for it).

        ``progress`` (every long call of the Network takes it): None shows a tqdm bar when
        tqdm is installed and the output is interactive (a terminal or a notebook); True
        always, False never; a callable receives the fraction done (0.0 to 1.0, ending
        with 1.0).

        A graph of 20,000 nodes or more is built by the parallel build with the lazy
        refresh (``CHBuildConfig(parallel=True, lazy_refresh=True)``) on up to
        ``max_threads()`` threads, with about the same query work as the sequential
        ``build_ch``. Its hierarchy is the same whatever the thread cap, and its distances
        are those of any other hierarchy; among routes of equal length it may pick another
        than ``build_ch``'s would. Smaller graphs use ``build_ch``."""
        with Progress(progress, "Network.hierarchy") as report:
            return self._hierarchy_reporting(report, 1.0)

    def _hierarchy_reporting(self, report: Progress, until: float) -> tuple[_nubrix.CH, _nubrix.ShortcutIndex]:
        """hierarchy(), its build reported as the stage of `report` up to `until` when it is
        built now (an analysis gives the build the first half of its bar)."""
        # Below this many nodes the crew's start and the batches cost more than
        # they save (bench/bench_ch_build.py measures it).
        lazy_build_nodes = 20_000
        with self._lock:
            if self._hierarchy is None:
                if self.graph.node_count >= lazy_build_nodes:
                    config = _nubrix.CHBuildConfig()
                    config.parallel = True
                    config.lazy_refresh = True
                    ch = _nubrix.build_ch_with_config(self.graph, config, progress=report.part(until))
                else:
                    ch = _nubrix.build_ch(self.graph, progress=report.part(until))
                self._hierarchy = (ch, _nubrix.ShortcutIndex(ch))
            return self._hierarchy

    def _query(self) -> _nubrix.CHQuery:
        """This thread's query object over the hierarchy (a CHQuery serves one thread at a time)."""
        query: _nubrix.CHQuery | None = getattr(self._queries, "query", None)
        if query is None:
            query = _nubrix.CHQuery(self.hierarchy()[0])
            self._queries.query = query
        return query

    @overload
    def _done(self, result: _nubrix.RouteResult, **context: Any) -> Route: ...
    @overload
    def _done(self, result: _nubrix.FragilityResult, **context: Any) -> RouteFragility: ...
    @overload
    def _done(self, result: list[_nubrix.FragilityResult], **context: Any) -> list[RouteFragility]: ...
    @overload
    def _done(self, result: list[_nubrix.AlternateRouteResult], **context: Any) -> list[AlternativeRoute]: ...
    @overload
    def _done(self, result: _nubrix.EdgeFragilityResult, **context: Any) -> EdgeRatings: ...
    @overload
    def _done(self, result: _nubrix.BetweennessResult, **context: Any) -> Betweenness: ...
    @overload
    def _done(self, result: _nubrix.EdgeBridgeInfo, **context: Any) -> Bridges: ...
    @overload
    def _done(self, result: _nubrix.LocationFragilityResult, **context: Any) -> LocationFragility: ...
    @overload
    def _done(self, result: _nubrix.TiledFragilityResult, **context: Any) -> TiledFragility: ...
    @overload
    def _done(self, result: _nubrix.ProgressiveFragilityResult, **context: Any) -> ProgressiveFragility: ...
    @overload
    def _done(self, result: _nubrix.ScenarioResult, **context: Any) -> ScenarioFragility: ...
    @overload
    def _done(self, result: npt.NDArray[np.float64], **context: Any) -> npt.NDArray[np.float64]: ...
    @overload
    def _done(self, result: Any, **context: Any) -> Any: ...
    def _done(self, result: Any, **context: Any) -> Any:
        """`result` as the Network result type of its record (nubrix.results), holding this
        network and what the call knew (`context`)."""
        return _results.wrap(result, self, **context)

    def route(self, source: Hashable, target: Hashable) -> Route:
        """The shortest route from node `source` to node `target` (the user's ids).

        Returns:
            A `Route`: ``distance`` in the weights' unit (inf without a route), ``path`` the
            ids along it, ``edges`` its ``(u, v, key)`` edges of ids (for ``blocked_edges=``),
            ``length_m`` where the network has a ``length_m`` edge column;
            ``nubrix.to_geodataframe(route)`` gives it as a LineString.

        Raises:
            KeyError: an id that is no node. TypeError: an id of another type.
        """
        where = "Network.route"
        s, t = self._node(source, where, "source"), self._node(target, where, "target")
        return self._done(self._query().route(s, t), pair=(s, t))

    def route_fragility(self, source: Hashable, target: Hashable) -> RouteFragility:
        """How much longer the trip from `source` to `target` (the user's ids) gets when each
        edge of its shortest route fails: ``nubrix.nodes.route_fragility`` on this network.

        Returns:
            A `RouteFragility` in ids (``primary_path``, ``edge_fragilities``, ``bottleneck``;
            ``nubrix.to_geodataframe(result)`` gives one row per route edge, with its way
            shape).

        Raises:
            KeyError: an id that is no node. TypeError: an id of another type.
        """
        where = "Network.route_fragility"
        s, t = self._node(source, where, "source"), self._node(target, where, "target")
        ch, index = self.hierarchy()
        return self._done(_nubrix.route_fragility(ch, index, self.graph, s, t), pair=(s, t))

    def batch_fragility(self, pairs: Any, *, progress: ProgressArg = None) -> list[RouteFragility]:
        """`route_fragility` of many origin-destination pairs at once, in parallel.

        Parameters:
            pairs: (source, target) pairs of the user's ids: a sequence of pairs, or a (k, 2)
                array.
            progress: a progress bar, or a callable taking the fraction done (as :meth:`hierarchy`).

        Returns:
            One `RouteFragility` per pair, in order (``nubrix.to_frame`` gives one row per
            pair, named by the pair's ids).

        Raises:
            KeyError: an id that is no node, naming its place (``pairs[17][1]``).
            TypeError: an id of another type, or an item that is no pair.
        """
        node_pairs = self._node_pairs(pairs, "Network.batch_fragility")
        with Progress(progress, "Network.batch_fragility") as report:
            ch, index = self._hierarchy_reporting(report, 0.5)
            return self._done(_nubrix.batch_fragility(ch, index, self.graph, node_pairs, progress=report.part(1.0)),
                              pairs=node_pairs)

    def alternative_routes(self, source: Hashable, target: Hashable, *, max_alternatives: int = 3,
                           max_sharing: float = 0.8, max_stretch: float = 1.25,
                           local_optimality: float = 0.25) -> list[AlternativeRoute]:
        """Alternative routes from `source` to `target` (the user's ids) that a driver would
        take: ``nubrix.nodes.find_admissible_routes``, the via-node search of
        ``nubrix.nodes.find_alternative_routes`` keeping only admissible routes.

        Each route is the shortest route to a via node and on from it; it is kept when it
        passes no node twice (no U-turn, no excursion into a dead end), is locally optimal
        (every piece of it no longer than `local_optimality` times its length is a shortest
        path, checked by the T-test around its via node), is at most `max_stretch` times the
        shortest distance and shares less than `max_sharing` of its edges with the shortest
        route. The module's ``find_alternative_routes`` makes neither of the first two tests.

        How many of 400 random reachable pairs get 0 / 1 / 2 / 3 alternatives (defaults,
        ``bench/bench_alternatives.py``): New York (DIMACS travel times) 50% / 32% / 14% / 5%,
        Rome (DIMACS) 44% / 36% / 17% / 4%, the Monaco OSM extract 69% / 24% / 5% / 2% (the
        unfiltered via-node search: 9/8/9/74%, 9/10/9/73%, 38/30/19/13%, with 105, 79 and 101
        routes that pass a node twice). The tests cost one more distance query per candidate:
        up to 5 times the unfiltered search.

        Parameters:
            max_alternatives, max_sharing, max_stretch: as `ViaPathConfig`.
            local_optimality: the fraction of a route's length up to which every piece must be
                a shortest path, in [0, 1]; 0 keeps only the no-node-twice rule.

        Returns:
            At most `max_alternatives` routes (in the network's ids, as `route`), in the order
            found: smallest via-node search distance first; never the shortest route.

        Raises:
            KeyError: an id that is no node. TypeError: an id of another type.
            ValueError: a setting out of its range.
        """
        where = "Network.alternative_routes"
        s, t = self._node(source, where, "source"), self._node(target, where, "target")
        config = _nubrix.ViaPathConfig(max_alternatives=max_alternatives, max_sharing=max_sharing,
                                       max_stretch=max_stretch)
        return self._done(_nubrix.find_admissible_routes(self.hierarchy()[0], self.graph, s, t, config,
                                                         local_optimality))

    def edge_fragility(self, *, compute_ratio: bool = True, compute_stranded: bool = True,
                       directed: bool = True, progress: ProgressArg = None) -> EdgeRatings:
        """A rating of every edge: how much longer the trip over it gets without it, and
        whether it is a bridge. Keywords as `EdgeFragilityConfig`.

        Each edge u -> v is rated by the trip from u to v with every u -> v edge blocked, the
        question `route_fragility` answers for a trip over that edge
        (``nubrix.nodes.directed_edge_fragility``): ``replacement_distance`` is the detour (inf, and
        ``cut_off`` in frames, exactly when no u -> v route remains, as on most one-way
        segments), ``fragility_ratio`` the detour over the shortest u -> v distance. Parallel
        edges share their values, the two directions of a two-way road are rated apart, self
        loops change no trip (ratio 1, no replacement). ``is_bridge`` and ``stranded_count``
        are those of the undirected view.

        Parameters:
            directed: False rates each undirected node pair instead, both directions blocked
                and measured from the smaller node number to the larger
                (``nubrix.nodes.edge_fragility``), so a one-way edge gets the trip the other way.
            progress: a progress bar, or a callable taking the fraction done (as :meth:`hierarchy`).

        Cost: one blocked search per distinct directed pair (none for bridges and for an
        edge that is the only way out of u or into v), where ``directed=False`` makes one
        blocked and one plain search per undirected pair: on Rome (DIMACS, 3,400 nodes) and a
        two-way grid the directed rating takes about 1.5 times as long, on the Monaco extract
        (16,000 nodes) about 1.9 times (``bench/bench_directed_edge_fragility.py``).
        """
        config = _nubrix.EdgeFragilityConfig(compute_ratio=compute_ratio, compute_stranded=compute_stranded)
        rate = _nubrix.directed_edge_fragility if directed else _nubrix.edge_fragility
        with Progress(progress, "Network.edge_fragility") as report:
            ch, index = self._hierarchy_reporting(report, 0.5)
            return self._done(rate(ch, index, self.graph, config, progress=report.part(1.0)))

    def betweenness(self, *, sample_sources: int = 0, range_limit: float = 0.0, seed: int = 42,
                    deterministic: bool = False, edge_capacity: npt.ArrayLike | None = None,
                    progress: ProgressArg = None) -> Betweenness:
        """Shortest-path betweenness of every edge and node (Brandes):
        ``nubrix.nodes.edge_betweenness``. Keywords as `BetweennessConfig` (``edge_capacity``: one
        capacity per CSR edge, or None); ``progress`` as :meth:`hierarchy`."""
        config = _nubrix.BetweennessConfig(sample_sources=sample_sources, range_limit=range_limit, seed=seed,
                                           deterministic=deterministic)
        if edge_capacity is not None:
            config.edge_capacity = edge_capacity  # type: ignore[assignment]  # checked by the config
        with Progress(progress, "Network.betweenness") as report:
            return self._done(_nubrix.edge_betweenness(self.graph, config, progress=report.part(1.0)))

    def bridges(self) -> Bridges:
        """Which edges are bridges of the undirected view (their loss cuts the network) and
        how many nodes each cuts off: ``nubrix.nodes.bridge_edge_info``; ``.edges`` lists the
        bridges as ``(u, v, key)`` of ids."""
        return self._done(_nubrix.bridge_edge_info(self.graph))

    def _location_config(self, where: str, center: _nubrix.Coord, radius_meters: float,
                         strategy: _nubrix.SelectionStrategy | None, removal_fraction: float, monte_carlo_runs: int,
                         sample_count: int, angular_bins: int, betweenness_samples: int,
                         seed: int) -> _nubrix.LocationFragilityConfig:
        if isinstance(radius_meters, (bool, np.bool_)) or not isinstance(radius_meters, (int, float, np.integer,
                                                                                        np.floating)):
            raise TypeError(f"{where}: radius_meters must be a number of metres, not {type(radius_meters).__name__}")
        config = _nubrix.LocationFragilityConfig(
            center=center, radius_meters=float(radius_meters), removal_fraction=removal_fraction,
            monte_carlo_runs=monte_carlo_runs, sample_count=sample_count, angular_bins=angular_bins,
            betweenness_samples=betweenness_samples, seed=seed)
        if strategy is not None:
            config.strategy = strategy
        return config

    def location_fragility(self, center: Any, radius_meters: float, *,
                           strategy: _nubrix.SelectionStrategy | None = None, removal_fraction: float = 0.1,
                           monte_carlo_runs: int = 20, sample_count: int = 200, angular_bins: int = 8,
                           betweenness_samples: int = 100, seed: int = 42,
                           progress: ProgressArg = None) -> LocationFragility:
        """How cut off a place becomes as the roads around it fail: ``nubrix.nodes.location_fragility``.

        Parameters:
            center: the place, ``(lat, lon)`` in degrees, a `Coord` or a shapely Point.
            radius_meters: the radius of the area analysed, in metres.
            strategy: the removal order (`SelectionStrategy`; default ``MONTE_CARLO``); the other
                keywords as `LocationFragilityConfig`.
            progress: a progress bar, or a callable taking the fraction done (as :meth:`hierarchy`).

        Raises:
            ValueError: a place that is no coordinate, or a setting out of its range.
            TypeError: a place of another form.
        """
        where = "Network.location_fragility"
        config = self._location_config(where, _places.point(center, where), radius_meters, strategy,
                                       removal_fraction, monte_carlo_runs, sample_count, angular_bins,
                                       betweenness_samples, seed)
        with Progress(progress, where) as report:
            ch = self._hierarchy_reporting(report, 0.5)[0]
            return self._done(_nubrix.location_fragility(self.graph, ch, config, progress=report.part(1.0)),
                              center=config.center)

    def tiled_fragility(self, bounds: Any = None, tile_size_meters: float = 16000.0, *,
                        radius_meters: float = 80467.0, strategy: _nubrix.SelectionStrategy | None = None,
                        removal_fraction: float = 0.1, monte_carlo_runs: int = 20, sample_count: int = 200,
                        angular_bins: int = 8, betweenness_samples: int = 100,
                        seed: int = 42, progress: ProgressArg = None) -> TiledFragility:
        """`location_fragility` at the centre of every square tile of a box:
        ``nubrix.nodes.tiled_fragility_analysis``.

        Parameters:
            bounds: ``(min_lat, min_lon, max_lat, max_lon)`` in degrees (latitude first, unlike
                GeoPandas' ``total_bounds``); None for the box of the network's nodes.
            tile_size_meters: the side of each tile, in metres.
            radius_meters, strategy, ...: the location analysis run at every tile, as
                :meth:`location_fragility` takes them.
            progress: a progress bar, or a callable taking the fraction done (as :meth:`hierarchy`).

        Raises:
            ValueError: bounds that are no box of places, or a setting out of its range.
        """
        where = "Network.tiled_fragility"
        if bounds is None:
            min_lat, min_lon, max_lat, max_lon = self._coordinate_box(where)
        else:
            min_lat, min_lon, max_lat, max_lon = _places.box(bounds, where)
        location = self._location_config(where, _nubrix.Coord(), radius_meters, strategy, removal_fraction,
                                         monte_carlo_runs, sample_count, angular_bins, betweenness_samples, seed)
        config = _nubrix.TileConfig(min_lat=min_lat, min_lon=min_lon, max_lat=max_lat, max_lon=max_lon,
                                    tile_size_meters=tile_size_meters, location_config=location)
        with Progress(progress, where) as report:
            ch = self._hierarchy_reporting(report, 0.5)[0]
            return self._done(_nubrix.tiled_fragility_analysis(self.graph, ch, config, progress=report.part(1.0)),
                              config=config)

    @staticmethod
    def _county_config(where: str, boundary: Any, od_sample_count: int, betweenness_samples: int, seed: int,
                       weights: _nubrix.CountyFragilityWeights | None) -> _nubrix.CountyFragilityConfig:
        config = _nubrix.CountyFragilityConfig(boundary=_places.polygon(boundary, where),
                                               od_sample_count=od_sample_count,
                                               betweenness_samples=betweenness_samples, seed=seed)
        if weights is not None:
            config.weights = weights
        return config

    def progressive_fragility(self, boundary: Any, *, selection_strategy: _nubrix.SelectionStrategy | None = None,
                              k_max: int = 5, k_max_fraction: float = 0.0, monte_carlo_runs: int = 50,
                              base_seed: int = 42, recompute_mode: _nubrix.RecomputeMode | None = None,
                              critical_k_threshold: float = 0.7, jump_detection_delta: float = 0.15,
                              od_sample_count: int = 100, betweenness_samples: int = 0, seed: int = 42,
                              weights: _nubrix.CountyFragilityWeights | None = None,
                              progress: ProgressArg = None) -> ProgressiveFragility:
        """How an area degrades as more and more of its roads fail: ``nubrix.nodes.progressive_fragility``.

        Parameters:
            boundary: the area: (lat, lon) vertices, a `Polygon` or a shapely Polygon.
            selection_strategy: the removal order (default ``MONTE_CARLO``); the other keywords
                as `ProgressiveFragilityConfig`, and ``od_sample_count``, ``betweenness_samples``,
                ``seed`` and ``weights`` as the `CountyFragilityConfig` of the area.
            progress: a progress bar, or a callable taking the fraction done (as :meth:`hierarchy`).

        Raises:
            ValueError: a boundary vertex that is no place, or a setting out of its range.
        """
        where = "Network.progressive_fragility"
        config = _nubrix.ProgressiveFragilityConfig(
            base_config=self._county_config(where, boundary, od_sample_count, betweenness_samples, seed, weights),
            k_max=k_max, k_max_fraction=k_max_fraction, monte_carlo_runs=monte_carlo_runs, base_seed=base_seed,
            critical_k_threshold=critical_k_threshold, jump_detection_delta=jump_detection_delta)
        if selection_strategy is not None:
            config.selection_strategy = selection_strategy
        if recompute_mode is not None:
            config.recompute_mode = recompute_mode
        with Progress(progress, where) as report:
            ch, index = self._hierarchy_reporting(report, 0.5)
            return self._done(_nubrix.progressive_fragility(self.graph, ch, index, config, progress=report.part(1.0)))

    def scenario_fragility(self, boundary: Any, *, blocked_edges: Any = None, hazard_footprint: Any = None,
                           od_sample_count: int = 100, betweenness_samples: int = 0, seed: int = 42,
                           weights: _nubrix.CountyFragilityWeights | None = None) -> ScenarioFragility:
        """An area's fragility index before and after a scenario closes roads:
        ``nubrix.nodes.scenario_fragility``.

        Parameters:
            boundary: the area: (lat, lon) vertices, a `Polygon` or a shapely Polygon.
            blocked_edges: the closed roads as ``(u, v)`` or ``(u, v, key)`` edges of the user's
                ids (an `EdgeList` such as ``edges_in_polygon``'s or ``flood_closures``' as it
                is); each closes the road between its ends, both directions and every
                parallel edge.
            hazard_footprint: the closed area instead, as a polygon (read when blocked_edges is
                empty): every edge inside it closes.
            od_sample_count, betweenness_samples, seed, weights: as `CountyFragilityConfig`.

        Raises:
            KeyError: an id that is no node, or an edge that is no edge of the network.
            TypeError: an id of another type.
            ValueError: a vertex that is no place.
        """
        where = "Network.scenario_fragility"
        config = _nubrix.ScenarioConfig(
            baseline=self._county_config(where, boundary, od_sample_count, betweenness_samples, seed, weights))
        if blocked_edges is not None:
            config.blocked_edges = self._edge_pairs(blocked_edges, where, "blocked_edges")
        if hazard_footprint is not None:
            config.hazard_footprint = _places.polygon(hazard_footprint, where, "hazard_footprint")
        ch, index = self.hierarchy()
        return self._done(_nubrix.scenario_fragility(self.graph, ch, index, config))

    def hazard_edge_probabilities(self, zones: Iterable[tuple[Any, float]],
                                  baseline: float = 0.0) -> npt.NDArray[np.float64]:
        """Per CSR edge, its failure probability from hazard zones:
        ``nubrix.nodes.hazard_edge_probabilities``.

        Parameters:
            zones: (polygon, probability) pairs; each polygon as (lat, lon) vertices, a
                `Polygon` or a shapely Polygon. An edge takes the largest probability of the
                zones that hold both its ends.
            baseline: the probability of every edge outside all zones.

        Returns:
            One probability per CSR edge (``nubrix.edge_frame(network, probability=...)`` puts
            them beside the edges' ids).
        """
        where = "Network.hazard_edge_probabilities"
        native = []
        for i, zone in enumerate(zones):
            if not isinstance(zone, (tuple, list)) or len(zone) != 2:
                raise TypeError(f"{where}: zones[{i}] must be a (polygon, probability) pair, got {zone!r}")
            native.append((_places.polygon(zone[0], where, f"zones[{i}]"), zone[1]))
        return self._done(_nubrix.hazard_edge_probabilities(self.graph, native, baseline))

    def _edge_pairs(self, edges: Any, where: str, argument: str) -> list[tuple[int, int]]:
        """The (u, v) node numbers of edges given in ids (see :meth:`edge_indices`), each
        pair once, in CSR order."""
        at = self.edge_indices(edges, where=where, argument=argument)
        sources, targets, _ = self._graph.to_coo()
        pairs = dict.fromkeys(zip(sources[at].tolist(), targets[at].tolist()))
        return list(pairs)

    def edges_in_polygon(self, polygon: Any) -> EdgeList:
        """The edges with both ends inside a polygon: ``nubrix.nodes.edges_in_polygon``.

        Parameters:
            polygon: (lat, lon) vertices, a `Polygon` or a shapely Polygon.

        Returns:
            One ``(u, v, key)`` of the user's ids per CSR edge inside, in CSR order, as an
            `EdgeList`: ``blocked_edges=`` of :meth:`scenario_fragility` and
            ``nubrix.close_edges`` take it as it is, ``nubrix.to_frame(edges)`` gives a table
            and ``.native`` the (u, v) node numbers.
        """
        where = "Network.edges_in_polygon"
        pairs = _nubrix.edges_in_polygon(self.graph, _places.polygon(polygon, where, "polygon"))
        return self._edge_list_of_pairs(pairs)

    def _edge_list_of_pairs(self, pairs: Sequence[tuple[int, int]]) -> EdgeList:
        """The edges of node-number pairs that each name one CSR edge (the k-th entry of a
        pair its k-th parallel edge in CSR order), as an EdgeList."""
        if not pairs:
            return EdgeList._of(self, np.empty(0, dtype=np.int64))
        array = np.asarray(pairs, dtype=np.int64).reshape(-1, 2)
        return EdgeList._of(self, _edge_index(self).occurrence(array[:, 0], array[:, 1]))

    # ------------------------------------------------------------------ nearest nodes

    # A float is also array-like; NumPy 1.x's stubs make mypy call that an overlap.
    @overload
    def nearest_nodes(  # type: ignore[overload-overlap, unused-ignore]
        self, lat: float, lon: float, *, strongly_connected: bool = False, max_distance_m: float | None = None
    ) -> tuple[Any, float]: ...
    @overload
    def nearest_nodes(
        self, lat: npt.ArrayLike, lon: npt.ArrayLike, *, strongly_connected: bool = False,
        max_distance_m: float | None = None
    ) -> tuple[npt.NDArray[Any], npt.NDArray[np.float64]]: ...
    def nearest_nodes(self, lat: Any, lon: Any, *, strongly_connected: bool = False,
                      max_distance_m: float | None = None) -> tuple[Any, Any]:
        """The node nearest to each point by great-circle distance, and that distance.

        Exact: the distance is the library's haversine on a sphere of diameter
        12,742,000 m, and the nearest node is the one at the least such distance (of
        nodes at the same distance, the lowest node number). Note the argument order,
        latitude first (osmnx's ``nearest_nodes`` takes ``X`` = longitude first).

        A `NearestNodeIndex` (a k-d tree on the sphere, built natively on the first call and
        kept) answers each point in time that grows with the logarithm of the node count.

        Parameters:
            lat, lon: degrees, scalars or arrays of one shape.
            strongly_connected: search only the largest strongly connected component
                (every node of it reaches every other; of several as large, the one with
                the lowest node number), so routes between snapped points exist.
            max_distance_m: warn when a point lies farther than this from its nearest node.
                By default the warning comes for points more than 1,000 m outside the box of
                the network's nodes.

        Returns:
            ``(ids, metres)``: arrays of the points' shape, or an id and a float for
            scalar input.

        Warns:
            FarFromNetworkWarning: a point far from the network (see ``max_distance_m``), or
                outside its box where swapping latitude and longitude would put it inside
                (the message says so): the answer is still the nearest node.

        Raises:
            ValueError: the graph has no coordinates or no nodes, a point is not finite or
                out of range (latitude within [-90, 90], longitude within [-180, 180]), or
                max_distance_m is negative or NaN.
        """
        where = "Network.nearest_nodes"
        lat_a = np.asarray(lat, dtype=np.float64)
        lon_a = np.asarray(lon, dtype=np.float64)
        if lat_a.shape != lon_a.shape:
            raise ValueError(f"{where}: lat and lon must have one shape, got {lat_a.shape} and {lon_a.shape}")
        if max_distance_m is not None and not float(max_distance_m) >= 0:
            raise ValueError(f"{where}: max_distance_m must be a number >= 0 (metres) or None, got {max_distance_m!r}")
        flat_lat, flat_lon = lat_a.reshape(-1), lon_a.reshape(-1)
        _check_points(flat_lat, flat_lon, where)
        index = self._nearest_index(strongly_connected, where)
        nodes, metres = index.query(flat_lat, flat_lon)
        self._warn_far(flat_lat, flat_lon, metres, max_distance_m, where)
        ids = self.node_ids[nodes]
        if lat_a.ndim == 0:
            return ids[0], float(metres[0])
        return ids.reshape(lat_a.shape), metres.reshape(lat_a.shape)

    def _nearest_index(self, strongly_connected: bool, where: str) -> _nubrix.NearestNodeIndex:
        key = bool(strongly_connected)
        index = self._nearest.get(key)
        if index is None:
            if not self.graph.has_coordinates:
                raise ValueError(f"{where}: the graph has no node coordinates")
            if self.graph.node_count == 0:
                raise ValueError(f"{where}: the graph has no nodes")
            with self._lock:
                index = self._nearest.get(key)
                if index is None:
                    index = _nubrix.NearestNodeIndex(self.graph, strongly_connected=key)
                    self._nearest[key] = index
        return index

    def _coordinate_box(self, where: str) -> tuple[float, float, float, float]:
        """(min_lat, min_lon, max_lat, max_lon) of the nodes' coordinates."""
        box = self._box
        if box is None:
            if not self.graph.has_coordinates or self.graph.node_count == 0:
                raise ValueError(f"{where}: the graph has no node coordinates")
            coords = self.graph.node_coordinates()
            low, high = coords.min(axis=0), coords.max(axis=0)
            box = (float(low[0]), float(low[1]), float(high[0]), float(high[1]))
            self._box = box
        return box

    def _warn_far(self, lat: npt.NDArray[np.float64], lon: npt.NDArray[np.float64], metres: npt.NDArray[np.float64],
                  max_distance_m: float | None, where: str) -> None:
        """FarFromNetworkWarning, once per call, for points far from the network or whose
        latitude and longitude look swapped."""
        if lat.size == 0:
            return
        min_lat, min_lon, max_lat, max_lon = self._coordinate_box(where)
        inside = (lat >= min_lat) & (lat <= max_lat) & (lon >= min_lon) & (lon <= max_lon)
        if max_distance_m is None and inside.all():
            return
        swapped = ~inside & (lon >= min_lat) & (lon <= max_lat) & (lat >= min_lon) & (lat <= max_lon)
        if max_distance_m is not None:
            far = metres > float(max_distance_m)
            how = f"beyond max_distance_m={float(max_distance_m):g} m"
        else:
            far = np.zeros(lat.size, dtype=bool)
            out = np.flatnonzero(~inside)  # the distance to the box, for the points outside it only
            far[out] = np.asarray(haversine_m(lat[out], lon[out], np.clip(lat[out], min_lat, max_lat),
                                              np.clip(lon[out], min_lon, max_lon))) > FAR_MARGIN_M
            how = (f"outside the network's bounds (lat {min_lat:.6f} to {max_lat:.6f}, lon {min_lon:.6f} to "
                   f"{max_lon:.6f}) by more than {FAR_MARGIN_M:g} m")
        flagged = np.flatnonzero(far | swapped)
        if flagged.size == 0:
            return
        i = int(flagged[0])
        text = (f"{where}: point {i} (lat={lat[i]:.6f}, lon={lon[i]:.6f}) is {_metres(metres[i])} m from the "
                f"nearest node" + (f", {how}" if far[i] else ", outside the network's bounds"))
        if flagged.size > 1:
            text += f"; {flagged.size} of {lat.size} points are flagged so"
        if swapped[i]:
            text += (". Swapping latitude and longitude would put it inside the network's bounds: are the "
                     "coordinates given as (lon, lat)? Places here are (lat, lon)")
        warnings.warn(text, _nubrix.FarFromNetworkWarning, stacklevel=3)

    # ------------------------------------------------------------------ converters in

    @classmethod
    def from_networkx(
        cls,
        G: Any,
        weight: str | None = "weight",
        *,
        edge_attrs: Iterable[str] | None = None,
        geometry: bool = True,
        weight_unit: str | None = None,
    ) -> Network:
        """A network of a networkx graph, in its node ids and node order.

        A ``DiGraph`` gives its edges; a ``MultiDiGraph`` its parallel edges with their
        keys (:attr:`edge_keys`); an undirected graph each edge in both directions (a self
        loop once). Views (``G.subgraph(...)``, ``restricted_view``,
        ``to_undirected(as_view=True)``) are read as the graphs they show. Nodes with ``x``
        and ``y`` attributes (osmnx graphs: ``x`` is the longitude, ``y`` the latitude) give
        the node coordinates.

        Parameters:
            G: a networkx graph of any of the four classes.
            weight: the edge attribute holding the weight (osmnx: ``"length"`` in metres
                or ``"travel_time"`` in seconds). ``None`` gives every edge 1.0.
            edge_attrs: the edge attributes to keep as :attr:`edge_data` columns (``None``
                where an edge lacks one). By default every attribute that any edge has
                (osmnx's ``name``, ``highway``, ``bridge``, ``tunnel``, ..., and the columns
                :meth:`to_networkx` wrote), but the weight and ``geometry``; ``()`` keeps none.
            geometry: keep the shapely ``geometry`` attribute of edges (osmnx's curved
                roads) as :attr:`edge_geometry`, when any edge has one.

        Raises:
            ValueError: an edge without the weight attribute (naming it and the
                attributes it has), a negative or NaN weight, coordinates on some nodes
                only or out of range, a graph in a projected CRS, an edge geometry that
                is no line or not in degrees, or an edge attribute kept under the name of
                the weights (``weight=None`` with ``edge_attrs=["weight"]``).
            ImportError: networkx is not installed (``pip install 'nubrix[networkx]'``).
        """
        return cls._from_parts(_convert.from_networkx(G, weight, edge_attrs, geometry), "Network.from_networkx",
                               weight_unit, WEIGHT_UNITS.get(weight or ""))

    @classmethod
    def from_geodataframes(cls, nodes: Any, edges: Any, weight: str | None = "weight", *,
                           weight_unit: str | None = None) -> Network:
        """A network of the two GeoDataFrames of osmnx's ``graph_to_gdfs`` (or
        :meth:`to_geodataframes`).

        ``nodes`` is indexed by node id, with ``x`` (longitude) and ``y`` (latitude)
        columns or point geometries; ``edges`` is indexed by ``(u, v, key)`` (or has
        those columns; ``key`` is optional). Edge line geometries become
        :attr:`edge_geometry`, the other edge columns :attr:`edge_data` (with
        ``weight=None``, a column named ``weight`` is not kept: the weights, 1.0, go out
        under that name). Both frames must be in EPSG:4326 (``ox.project_graph(G,
        to_latlong=True)`` gives that back).

        Raises:
            ValueError: an edge end missing from ``nodes``, no weight column, a bad
                weight or coordinate, a projected CRS or edge lines that are not in
                degrees, an edge geometry that is no line, one (u, v, key) given twice,
                or a column label given twice.
            ImportError: pandas or geopandas is not installed (``pip install 'nubrix[geo]'``).
        """
        return _warn_one_way(cls._from_parts(_convert.from_geodataframes(nodes, edges, weight),
                                             "Network.from_geodataframes", weight_unit, WEIGHT_UNITS.get(weight or "")),
                             "Network.from_geodataframes", "")

    @classmethod
    def from_pandas_edgelist(
        cls,
        df: Any,
        source: str = "source",
        target: str = "target",
        weight: str | None = "weight",
        *,
        edge_key: str | None = None,
        edge_attrs: Iterable[str] = (),
        node_ids: Sequence[Hashable] | npt.ArrayLike | None = None,
        weight_unit: str | None = None,
    ) -> Network:
        """A network of a pandas edge list, as networkx's ``from_pandas_edgelist`` reads one.

        Ids may be any hashables (integers, strings, tuples); floats are refused (a float
        id column is usually an integer one with a missing value). Unsigned 64-bit ids of
        2**63 and above stay the integers they are. Nodes are numbered in the order first
        met, row by row, unless ``node_ids`` gives them all in order (which also adds nodes
        without edges).

        Parameters:
            df: a DataFrame with one row per directed edge.
            source, target: the id columns.
            weight: the weight column, or None for 1.0 on every edge.
            edge_key: a column of multigraph keys, kept as :attr:`edge_keys`.
            edge_attrs: further columns to keep as :attr:`edge_data`.
            node_ids: every node id, in node order.

        Raises:
            KeyError: a column that is not in ``df``.
            ValueError: a missing id, an id not in ``node_ids``, a negative or NaN weight,
                one (source, target, key) given twice, a column label given twice, or an
                edge attribute named as the weights (``weight=None`` with
                ``edge_attrs=["weight"]``).
            ImportError: pandas is not installed (``pip install 'nubrix[pandas]'``).
        """
        return _warn_one_way(cls._from_parts(_convert.from_pandas_edgelist(df, source, target, weight, edge_key,
                                                                           edge_attrs, node_ids),
                                             "Network.from_pandas_edgelist", weight_unit),
                             "Network.from_pandas_edgelist", "")

    @classmethod
    def from_scipy(cls, matrix: Any) -> Network:
        """A network of a square SciPy sparse matrix: entry ``(i, j)`` with value ``w`` is an
        edge ``i -> j`` of weight ``w``; node ids are 0 .. n-1.

        Every stored entry is an edge: parallel COO entries stay parallel edges (they
        are not summed), and an explicitly stored zero is an edge of weight 0. Dense
        arrays are refused, since they cannot tell a zero-weight edge from no edge.

        Raises:
            TypeError: not a SciPy sparse matrix or array, or complex values.
            ValueError: not square, or a negative or NaN entry.
        """
        return cls._from_parts(_convert.from_scipy(matrix))

    @classmethod
    def from_osm(
        cls,
        path: PathArg,
        speed_profile: Mapping[str, float] | None = None,
        *,
        metadata: bool = True,
        progress: ProgressArg = None,
    ) -> Network:
        """A road network read from an OpenStreetMap file by the library's loader
        (``load_osm_network``).

        Node ids are the OSM node ids, as osmnx names the same nodes, so a network of the
        file and osmnx's graph of it join on ids. Weights are travel times in seconds
        (``weight_name`` ``"travel_time"``). The :attr:`edge_data` column ``osmid`` holds the
        OSM way id of every edge (osmnx's name for it); with ``metadata``, every way tag the
        loader keeps (``name``, ``highway``, ``maxspeed``, ...) is a column of strings too
        ("" where the way has no such tag). Each edge joins consecutive nodes of a way, so
        the node coordinates are its geometry.

        An extract whose ways reference nodes it does not hold (a city cut from a larger
        file by a box, as most downloads are) loads: each way is cut into its runs of
        present nodes, and a UserWarning says how many ways were cut and how many gave no
        edge at all.

        Parameters:
            path: a PBF, XML, OPL or O5M file.
            speed_profile: highway class -> km/h; ``SpeedProfile.car()`` when None.
            metadata: read the way tags too.
            progress: a progress bar of the file read, or a callable (as :meth:`hierarchy`).

        Warns:
            UserWarning: ways referenced nodes missing from the file (naming how many were
                cut and dropped).
        """
        profile = dict(speed_profile) if speed_profile is not None else _nubrix.SpeedProfile.car()
        with Progress(progress, "Network.from_osm") as report:
            loaded = _convert.from_osm(path, profile, metadata, report.part(1.0))
        if loaded.ways_cut or loaded.ways_dropped:
            warnings.warn(
                f"Network.from_osm: {os.fsdecode(path)}: {loaded.ways_cut + loaded.ways_dropped} road ways reference "
                f"nodes the file does not hold (a clipped extract): {loaded.ways_cut} were cut into their runs of "
                f"present nodes, {loaded.ways_dropped} had no two present nodes in a row and were dropped. Roads "
                "leaving the extract end at its edge; for whole ways cut the extract with osmium extract "
                "--strategy complete_ways", UserWarning, stacklevel=2)
        return cls._from_parts(loaded.parts, "Network.from_osm", None, "s")

    @classmethod
    def from_csv(
        cls,
        path: PathArg,
        source: str = "source",
        target: str = "target",
        weight: str = "weight",
        *,
        bidirectional: bool = False,
        encoding: str = "utf-8",
        weight_unit: str | None = None,
    ) -> Network:
        """A network of a CSV edge list read by ``Graph.from_csv``, keeping the node names.

        ``Graph.from_csv`` numbers the nodes in the order their names are first met and
        drops the names; here they become :attr:`node_ids`, as strings (``"17"`` stays a
        string: the file does not say it is a number), decoded with ``encoding``. The file
        is read by the native reader (its parsing rules and errors hold) and once more for
        the names.

        Raises:
            ValueError: a node name that is not text in ``encoding`` (naming the line; a
                Latin-1 file needs ``encoding="latin-1"``).
        """
        network = cls._from_parts(_convert.from_csv(path, source, target, weight, bidirectional, encoding),
                                  "Network.from_csv", weight_unit)
        return network if bidirectional else _warn_one_way(network, "Network.from_csv", "bidirectional=True")

    # ------------------------------------------------------------------ converters out

    def to_networkx(self, *, multigraph: bool | None = None) -> Any:
        """The network as a networkx graph, in the user's node ids and node order.

        A ``MultiDiGraph`` (edges with their keys) when the network has keys or parallel
        edges, else a ``DiGraph``; ``multigraph`` forces one or the other. Nodes get ``x``
        (longitude) and ``y`` (latitude) where the graph has coordinates, and the graph
        ``crs`` "epsg:4326", as osmnx does; each edge its weight under
        :attr:`weight_name`, its :attr:`edge_data` values and, where known, a shapely
        ``geometry``.

        Raises:
            ValueError: ``multigraph=False`` for a network with parallel edges.
            ImportError: networkx is not installed (``pip install 'nubrix[networkx]'``).
        """
        return _convert.to_networkx(self.graph, self.node_ids, self.edges, self.edge_keys, self.edge_data,
                                    self.edge_geometry, self.weight_name, multigraph)

    def to_geodataframes(self) -> tuple[Any, Any]:
        """``(nodes, edges)`` GeoDataFrames shaped as osmnx's ``graph_to_gdfs`` gives them.

        ``nodes`` is indexed by node id (``osmid``) with ``y``, ``x`` and point
        ``geometry``; ``edges`` by ``(u, v, key)`` with the weight (under
        :attr:`weight_name`), the :attr:`edge_data` columns and line ``geometry``
        (the edge's shape where known, else the straight line between its nodes). CRS
        EPSG:4326, longitude first inside geometries. ``from_geodataframes(*frames)``
        gives the network back.

        Raises:
            ValueError: the graph has no node coordinates.
            ImportError: geopandas or shapely is not installed (``pip install 'nubrix[geo]'``).
        """
        return _convert.to_geodataframes(self.graph, self.node_ids, self.edges, self.edge_data,
                                         self.edge_geometry, self.weight_name)

    def to_scipy(self) -> Any:
        """The network as a SciPy ``coo_array`` (n x n): one entry per edge, parallel edges as
        separate entries (``.tocsr()`` sums them), zero weights as explicit zeros.

        Raises:
            ImportError: SciPy is not installed (``pip install 'nubrix[scipy]'``).
        """
        sparse = require("scipy.sparse", "Network.to_scipy")
        n = self.graph.node_count
        sources, targets, weights = self.graph.to_coo()
        make = getattr(sparse, "coo_array", sparse.coo_matrix)
        return make((weights, (sources, targets)), shape=(n, n))

    # ------------------------------------------------------------------ keeping and showing

    def save(self, path: PathArg) -> None:
        """Writes the network to one file that :meth:`load` reads back.

        The file holds the graph, the node ids, the edge keys, every :attr:`edge_data`
        column, the edge geometry, the weight's name and unit and, when it has been built,
        the contraction hierarchy with its index (a loaded network routes at once, without
        building it again). It is checksummed, and the file is written beside `path` and
        renamed over it when complete. Nothing in it is pickled: loading a file from
        elsewhere runs no code.

        Raises:
            TypeError: an object column (or id or key) holding values other than None,
                booleans, integers, floats, text, bytes and lists, tuples and dicts of them,
                naming the column; nothing is written then.
            OSError: the file cannot be written.
        """
        _network_file.save(self, path)

    @classmethod
    def load(cls, path: PathArg) -> Network:
        """The network that :meth:`save` wrote to `path`.

        The file is read whole and checked (its checksum, then each part as its reader
        checks it) before anything is built from it.

        Raises:
            ValueError: a file that is not a network file, truncated or damaged, or of a
                newer format version than this nubrix reads, naming the file.
            OSError: the file cannot be read.
        """

        def make(graph: _nubrix.Graph, ids: Any, keys: Any, columns: dict[str, Any], lines: Any, weight_name: str,
                 weight_unit: str | None, hierarchy: Any) -> Network:
            net = cls(graph, ids, edge_keys=keys, edge_data=columns,
                      edge_geometry=None if lines is None else EdgeLines(*lines), weight_name=weight_name,
                      weight_unit=weight_unit)
            if hierarchy is not None:
                if hierarchy[0].num_nodes != graph.node_count:
                    raise ValueError("the hierarchy is not of the graph")
                if graph.node_count:  # a trip from a node to itself checks that they belong together
                    _nubrix.route_fragility(hierarchy[0], hierarchy[1], graph, 0, 0)
                net._hierarchy = hierarchy
            return net

        loaded: Network = _network_file.load(cls, path, make)
        return loaded

    def to_file(self, path: PathArg, *, layers: Sequence[str] = ("nodes", "edges")) -> dict[str, str]:
        """Writes the nodes and edges of :meth:`to_geodataframes` for GIS tools, by extension:
        a GeoPackage (``.gpkg``) with a layer per frame, or GeoParquet (``.parquet``), one
        file per frame named ``<stem>_nodes.parquet`` and ``<stem>_edges.parquet`` beside
        `path` (only `path` itself when one layer is asked for).

        Ids, keys and values a GIS column cannot hold (tuples, lists, dicts) are written as
        their text; ``u``, ``v`` and ``key`` are columns of the edges, ``osmid`` of the
        nodes.

        Returns:
            Each layer written and the file it is in.

        Raises:
            ValueError: another extension, an unknown layer, or a network without node
                coordinates.
            ImportError: geopandas (and pyarrow for GeoParquet) is not installed.
        """
        return _network_file.to_file(self, path, layers)

    def explore(self, column: str | None = None, **options: Any) -> Any:
        """An interactive map of the edges coloured by the edge column `column` (an
        :attr:`edge_data` column, the weight under :attr:`weight_name`, or None for one
        colour): :func:`nubrix.explore` of the edges of :meth:`to_geodataframes`, which
        takes the `options` (``popup``, ``title``, ``path``, ``tiles``, ...)."""
        return _network_file.explore(self, column, options)

    def plot(self, column: str | None = None, *, ax: Any = None, **options: Any) -> Any:
        """The edges drawn with matplotlib (GeoPandas' ``plot``), coloured by the edge column
        `column` (None: one colour); `options` go to ``GeoDataFrame.plot`` (``cmap``,
        ``legend``, ``linewidth``, ...). Returns the matplotlib axes."""
        frame = _network_file.edge_frame(self, column, "Network.plot")
        if column is not None:
            options.setdefault("legend", True)
        return frame.plot(column=column, ax=ax, **options)


# ---------------------------------------------------------------------- helpers


def _metres(value: float) -> str:
    return "inf" if not np.isfinite(value) else str(int(round(float(value))))


def _check_points(lat: npt.NDArray[np.float64], lon: npt.NDArray[np.float64], where: str) -> None:
    bad = np.flatnonzero(~(np.abs(lat) <= 90.0) | ~(np.abs(lon) <= 180.0))
    if bad.size:
        i = int(bad[0])
        raise ValueError(
            f"{where}: point {i} (lat={lat[i]!r}, lon={lon[i]!r}) must have a latitude within [-90, 90] and a "
            "longitude within [-180, 180] (latitude comes first)"
        )
