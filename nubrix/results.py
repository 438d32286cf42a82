"""Results of :class:`nubrix.Network`'s analyses, in the network's own ids.

Each analysis method of a Network returns one of the types here. It holds the library's
record of the answer (in node numbers, :attr:`NetworkResult.native`) together with the
network, and names nodes and edges by the network's ids wherever the record names them:
routes are lists of ids, route edges are ``(u, v, key)`` of ids, and edge lists are
of the class :class:`EdgeList`. Every other attribute of the record reads through unchanged
(``result.primary_distance``, ``result.fragility_ratio``, ...).

Because a result knows its network, ``nubrix.to_frame(result)``,
``nubrix.to_geodataframe(result)`` and ``nubrix.explore(result, column)`` need no second
argument, and an edge list goes back into any Network method that takes edges.

A result pickles without its network: its record and the network's
:attr:`~nubrix.Network.fingerprint` (graph and ids). Unpickled, it answers in ids again
once given its network, ``result.bind(network)``, or through the frames
(``nubrix.to_frame(result, network)``); a network of another graph or other ids is refused.
"""
from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any, Generic, NamedTuple, TypeVar

import numpy as np
import numpy.typing as npt

import _nubrix

from ._edges import edge_index as _edge_index

if TYPE_CHECKING:
    from typing_extensions import Self

    from .network import Network

__all__ = [
    "AlternativeRoute", "Bridges", "EdgeList", "EdgeRatings", "LocationFragility", "NetworkMismatchError",
    "NetworkResult", "ProgressiveFragility", "Route", "RouteEdge", "RouteFragility", "ScenarioFragility",
    "Tile", "TiledFragility", "Betweenness", "Level", "unwrap", "wrap",
]

N = TypeVar("N")

#: The node number the library uses for "no node".
_NO_NODE = 0xFFFFFFFF


class NetworkMismatchError(ValueError):
    """A result used with a network it was not computed on (another graph, or other ids)."""


def _check_network(network: Any, fingerprint: int, what: str) -> Network:
    from .network import Network

    if not isinstance(network, Network):
        raise TypeError(f"{what}: network must be a nubrix.Network, not {type(network).__name__}")
    if network.fingerprint != fingerprint:
        raise NetworkMismatchError(
            f"{what}: the result was computed on the network of fingerprint {fingerprint:#018x}, not on "
            f"{network!r} of fingerprint {network.fingerprint:#018x} (another graph or other ids): pass the "
            "network the result was computed on")
    return network


def _unbound(kind: str) -> NetworkMismatchError:
    return NetworkMismatchError(
        f"{kind}: this result was unpickled without its network; result.bind(network) gives it back its ids "
        "(the network it was computed on, checked by its fingerprint)")


def _ids_of(network: Network, nodes: Sequence[int] | npt.NDArray[Any]) -> list[Any]:
    """The ids of node numbers as Python objects; None for "no node"."""
    numbers = np.asarray(nodes, dtype=np.int64).reshape(-1)
    valid = numbers != _NO_NODE
    if valid.all():
        return list(network.node_ids[numbers].tolist())
    out: list[Any] = [None] * len(numbers)
    for i, value in zip(np.flatnonzero(valid).tolist(), network.node_ids[numbers[valid]].tolist()):
        out[i] = value
    return out


def _id_pairs(network: Network, pairs: Sequence[tuple[int, int]]) -> list[tuple[Any, Any]]:
    flat = _ids_of(network, [x for pair in pairs for x in pair])
    return list(zip(flat[0::2], flat[1::2]))


def _path_edges(network: Network, path: Sequence[int]) -> npt.NDArray[np.int64]:
    """CSR index of the edge each step of a node path takes: the lightest u -> v."""
    nodes = np.asarray(path, dtype=np.int64)
    if nodes.size < 2:
        return np.empty(0, dtype=np.int64)
    return _edge_index(network).lightest(nodes[:-1], nodes[1:])


class NetworkResult(Generic[N]):
    """A library record `native` (node numbers) of an analysis of `network`, read in its ids.

    Attributes not defined here read through to the record. ``native`` is the record itself,
    for the module functions in node numbers; ``network`` the network it was computed on.
    """

    __slots__ = ("_native", "_network", "_fingerprint", "_context")

    _native: N
    _network: Network | None
    _fingerprint: int
    _context: dict[str, Any]

    def __init__(self, native: N, network: Network, **context: Any) -> None:
        self._native = native
        self._network = network
        self._fingerprint = network.fingerprint
        self._context = context

    @property
    def native(self) -> N:
        """The library's record, in node numbers (for the module's functions)."""
        return self._native

    def __eq__(self, other: object) -> bool:
        """Equal to a result of the same kind, on a network of the same fingerprint, whose
        record is equal."""
        if type(other) is not type(self):
            return NotImplemented
        assert isinstance(other, NetworkResult)
        return self._fingerprint == other._fingerprint and bool(self._native == other._native)

    __hash__ = None  # type: ignore[assignment]  # results are compared by value

    @property
    def network(self) -> Network:
        """The network the result was computed on.

        Raises:
            NetworkMismatchError: the result was unpickled and not yet bound (:meth:`bind`).
        """
        if self._network is None:
            raise _unbound(type(self).__name__)
        return self._network

    @property
    def fingerprint(self) -> int:
        """The :attr:`~nubrix.Network.fingerprint` of the network it was computed on."""
        return self._fingerprint

    @property
    def context(self) -> dict[str, Any]:
        """What the call knew that the record does not hold (the place of a location
        analysis, the tile config of a tiled one, the pairs of a batch), by keyword."""
        return dict(self._context)

    def bind(self, network: Network) -> Self:
        """This result on `network` (an unpickled result gets its ids back).

        Raises:
            NetworkMismatchError: a network of another graph or other ids than the result's.
        """
        _check_network(network, self._fingerprint, f"{type(self).__name__}.bind")
        out = self.__copy__()
        out._network = network
        return out

    def __getattr__(self, name: str) -> Any:
        if name.startswith("__") or name in NetworkResult.__slots__:
            raise AttributeError(name)
        own = getattr(type(self), name, None)
        if isinstance(own, property) and own.fget is not None:
            return own.fget(self)  # a property of ours that raised AttributeError: its own message
        return getattr(self._native, name)

    def __dir__(self) -> list[str]:
        return sorted(set(super().__dir__()) | {n for n in dir(self._native) if not n.startswith("_")})

    def __copy__(self) -> Self:
        out = type(self).__new__(type(self))
        out._native, out._network, out._fingerprint, out._context = (self._native, self._network, self._fingerprint,
                                                                      dict(self._context))
        return out

    def __deepcopy__(self, memo: dict[int, Any]) -> Self:
        return self.__copy__()  # the record is read-only and the network is shared, not copied

    def __getstate__(self) -> tuple[Any, int, dict[str, Any]]:
        return (self._native, self._fingerprint, self._context)

    def __setstate__(self, state: tuple[Any, int, dict[str, Any]]) -> None:
        self._native, self._fingerprint, self._context = state
        self._network = None

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._native!r})"


class RouteEdge(NamedTuple):
    """One edge of a route in the network's ids, and how much longer the trip gets without it."""

    source: Any
    target: Any
    key: Any
    replacement_distance: float
    fragility_ratio: float


class _PathMixin:
    """Ids, edges and ``length_m`` of a route whose node path the subclass names."""

    __slots__ = ()

    def _nodes(self) -> Sequence[int]:
        raise NotImplementedError

    if TYPE_CHECKING:
        @property
        def network(self) -> Network: ...

    def _route_edges(self) -> npt.NDArray[np.int64]:
        return _path_edges(self.network, self._nodes())

    @property
    def edges(self) -> EdgeList:
        """The route's edges as ``(u, v, key)`` of ids, in route order: of parallel edges, the
        lightest (the one a shortest route takes)."""
        return EdgeList._of(self.network, self._route_edges())

    @property
    def length_m(self) -> float:
        """The route's length in metres: the network's ``length_m`` edge column summed over
        the route's edges.

        Raises:
            AttributeError: the network has no ``length_m`` edge column.
        """
        network = self.network
        column = network.edge_data.get("length_m")
        if column is None:
            raise AttributeError(f"{type(self).__name__}.length_m: the network has no 'length_m' edge column "
                                 f"(its columns: {sorted(network.edge_data)})")
        return float(np.asarray(column, dtype=np.float64)[self._route_edges()].sum())


class Route(_PathMixin, NetworkResult[_nubrix.RouteResult]):
    """A shortest route (:meth:`Network.route`): ``distance`` in the weights' unit (inf
    without a route), ``path`` the ids from the source to the target (empty without a route)."""

    __slots__ = ()

    def _nodes(self) -> Sequence[int]:
        return self._native.path

    @property
    def distance(self) -> float:
        """The route's distance in the weights' unit; inf where there is no route."""
        return float(self._native.distance)

    @property
    def path(self) -> list[Any]:
        """The ids along the route, source first."""
        return _ids_of(self.network, self._native.path)

    def __repr__(self) -> str:
        path = self.path if self._network is not None else self._native.path
        return f"Route(distance={self.distance!r}, path={path!r})"


class RouteFragility(_PathMixin, NetworkResult[_nubrix.FragilityResult]):
    """How much longer a trip gets when each edge of its shortest route fails
    (:meth:`Network.route_fragility`), in the network's ids."""

    __slots__ = ()

    def _nodes(self) -> Sequence[int]:
        return self._native.primary_path

    @property
    def primary_path(self) -> list[Any]:
        """The ids along the shortest route (empty without a route)."""
        return _ids_of(self.network, self._native.primary_path)

    @property
    def primary_path_array(self) -> npt.NDArray[Any]:
        """:attr:`primary_path` as an array of the network's id type."""
        return self.network.node_ids[self._native.primary_path_array]

    def _rated(self, entries: Sequence[_nubrix.EdgeFragility]) -> list[RouteEdge]:
        network = self.network
        pairs = [(e.source, e.target) for e in entries]
        ids = _id_pairs(network, pairs)
        if entries:
            u = np.array([p[0] for p in pairs], dtype=np.int64)
            v = np.array([p[1] for p in pairs], dtype=np.int64)
            keys = network.edges.key[_edge_index(network).lightest(u, v)].tolist()
        else:
            keys = []
        return [RouteEdge(a, b, k, float(e.replacement_distance), float(e.fragility_ratio))
                for (a, b), k, e in zip(ids, keys, entries)]

    @property
    def edge_fragilities(self) -> list[RouteEdge]:
        """Per route edge in route order: its ends and key in ids, the replacement distance
        (inf where its loss cuts the trip off) and the ratio to the route's distance."""
        return self._rated(self._native.edge_fragilities)

    def bottleneck(self) -> RouteEdge | None:
        """The route edge whose loss lengthens the trip most, or None without a route."""
        worst = self._native.bottleneck()
        return None if worst is None else self._rated([worst])[0]

    def __repr__(self) -> str:
        return (f"RouteFragility(primary_distance={self._native.primary_distance!r}, "
                f"edges={len(self._native.edge_fragilities)}, valid={self._native.valid()!r})")


class AlternativeRoute(_PathMixin, NetworkResult[_nubrix.AlternateRouteResult]):
    """One alternative route (:meth:`Network.alternative_routes`): ``path`` in ids,
    ``distance``, ``stretch`` and ``sharing``."""

    __slots__ = ()

    def _nodes(self) -> Sequence[int]:
        return self._native.path

    @property
    def path(self) -> list[Any]:
        """The ids along the route, source first."""
        return _ids_of(self.network, self._native.path)

    @property
    def path_array(self) -> npt.NDArray[Any]:
        """:attr:`path` as an array of the network's id type."""
        return self.network.node_ids[np.asarray(self._native.path, dtype=np.int64)]

    def __repr__(self) -> str:
        return (f"AlternativeRoute(distance={self._native.distance!r}, stretch={self._native.stretch!r}, "
                f"sharing={self._native.sharing!r}, nodes={len(self._native.path)})")


class EdgeRatings(NetworkResult[Any]):
    """A rating of every CSR edge (:meth:`Network.edge_fragility`): its arrays hold one value
    per edge in the order of :attr:`Network.edges` (whose ``u``, ``v`` and ``key`` name them)."""

    __slots__ = ()


class Betweenness(NetworkResult[_nubrix.BetweennessResult]):
    """Betweenness of every CSR edge and node (:meth:`Network.betweenness`), in the order of
    :attr:`Network.edges` and :attr:`Network.node_ids`."""

    __slots__ = ()


class Bridges(NetworkResult[_nubrix.EdgeBridgeInfo]):
    """Which CSR edges are bridges (:meth:`Network.bridges`): ``is_bridge`` and ``cut_size``
    per edge, and :attr:`edges`, the bridges themselves in ids."""

    __slots__ = ()

    @property
    def edges(self) -> EdgeList:
        """The bridge edges as ``(u, v, key)`` of ids, in CSR order."""
        return EdgeList._of(self.network, np.flatnonzero(np.asarray(self._native.is_bridge) != 0))


class _RemovalMixin:
    __slots__ = ()

    if TYPE_CHECKING:
        @property
        def network(self) -> Network: ...

    @property
    def removal_sequence(self) -> list[tuple[Any, Any]]:
        """The removed edges as (u, v) of ids, in removal order."""
        native: Any = getattr(self, "_native")
        return _id_pairs(self.network, native.removal_sequence)


class LocationFragility(_RemovalMixin, NetworkResult[_nubrix.LocationFragilityResult]):
    """How cut off a place becomes (:meth:`Network.location_fragility`); it remembers its
    place (``center``) for the frames."""

    __slots__ = ()

    @property
    def center(self) -> _nubrix.Coord | None:
        """The place analysed."""
        center: _nubrix.Coord | None = self._context.get("center")
        return center


class Tile(NamedTuple):
    """One tile of a tiled analysis: its centre and the analysis of its place."""

    center: _nubrix.Coord
    fragility: LocationFragility


class TiledFragility(NetworkResult[_nubrix.TiledFragilityResult]):
    """Location fragility at every tile of a box (:meth:`Network.tiled_fragility`); it
    remembers its ``config`` for the tile polygons of the frames."""

    __slots__ = ()

    @property
    def tiles(self) -> list[Tile]:
        """Every tile, row by row, its analysis in ids."""
        network = self.network
        return [Tile(t.center, LocationFragility(t.fragility, network, center=t.center)) for t in self._native.tiles]


class Level(NetworkResult[_nubrix.KLevelResult]):
    """One level of a progressive analysis: ``k`` roads failed, the statistics of its runs,
    and ``removed_edge``, the edge removed at this level, in ids."""

    __slots__ = ()

    @property
    def removed_edge(self) -> tuple[Any, Any]:
        """(u, v) in ids of the edge removed at this level (None, None where none was)."""
        return _id_pairs(self.network, [self._native.removed_edge])[0]


class ProgressiveFragility(_RemovalMixin, NetworkResult[_nubrix.ProgressiveFragilityResult]):
    """How an area degrades as more of its roads fail (:meth:`Network.progressive_fragility`)."""

    __slots__ = ()

    @property
    def curve(self) -> list[Level]:
        """Per level k, its statistics and the edge removed, in ids."""
        network = self.network
        return [Level(level, network) for level in self._native.curve]


class ScenarioFragility(NetworkResult[_nubrix.ScenarioResult]):
    """An area's fragility before and after a scenario (:meth:`Network.scenario_fragility`)."""

    __slots__ = ()


class EdgeList(list[tuple[Any, Any, Any]]):
    """Edges of a network as ``(u, v, key)`` of its ids, one entry per CSR edge.

    Given by :meth:`Network.edges_in_polygon`, :func:`nubrix.flood_closures`,
    :attr:`Route.edges` and :attr:`Bridges.edges`; taken by every Network method and function
    that takes edges (``blocked_edges=``, ``close_edges``, ``trip_delays``), which read it by
    its CSR indices (:attr:`indices`) when it is of their own network; it is read-only
    (``list(edges)`` gives a list to change, read by its ids). ``native`` gives the
    (u, v) node-number pairs for the module's functions; ``nubrix.to_frame(edges)`` a table.
    """

    indices: npt.NDArray[np.int64]
    fingerprint: int
    _network: Network | None

    @classmethod
    def _of(cls, network: Network, indices: Iterable[int] | npt.NDArray[Any]) -> EdgeList:
        at = np.asarray(indices, dtype=np.int64).reshape(-1)
        edges = network.edges
        out = cls(zip(edges.u[at].tolist(), edges.v[at].tolist(), edges.key[at].tolist()))
        at.setflags(write=False)
        out.indices = at
        out.fingerprint = network.fingerprint
        out._network = network
        return out

    @property
    def network(self) -> Network:
        """The network of the edges."""
        if self._network is None:
            raise _unbound("EdgeList")
        return self._network

    @property
    def native(self) -> list[tuple[int, int]]:
        """The (u, v) node numbers of each edge, in order (as ``nubrix.nodes.edges_in_polygon``
        gives them)."""
        sources, targets, _ = self.network.graph.to_coo()
        return list(zip(sources[self.indices].tolist(), targets[self.indices].tolist()))

    def bind(self, network: Network) -> EdgeList:
        """These edges on `network` (an unpickled list gets its network back), checked by
        the fingerprint."""
        _check_network(network, self.fingerprint, "EdgeList.bind")
        return EdgeList._of(network, self.indices)

    def _read_only(self, *args: Any, **kwargs: Any) -> Any:
        """Refused: an EdgeList is read-only (``list(edges)`` gives a list to change).

        Raises:
            TypeError: always.
        """
        raise TypeError("EdgeList is read-only (its entries are the edges its indices name): list(edges) gives a "
                        "list to change")

    append = extend = insert = remove = pop = clear = sort = reverse = _read_only
    __setitem__ = __delitem__ = __iadd__ = __imul__ = _read_only

    def __copy__(self) -> EdgeList:
        out = _edge_list(list(self), self.indices, self.fingerprint)
        out._network = self._network
        return out

    def __deepcopy__(self, memo: dict[int, Any]) -> EdgeList:
        return self.__copy__()  # ids are immutable values; the network is shared, not copied

    def __reduce__(self) -> Any:
        return (_edge_list, (list(self), np.asarray(self.indices), self.fingerprint))

    def __repr__(self) -> str:
        return f"EdgeList({list.__repr__(self)})"


def _edge_list(items: list[tuple[Any, Any, Any]], indices: npt.NDArray[np.int64], fingerprint: int) -> EdgeList:
    out = EdgeList(items)
    at = np.array(indices, dtype=np.int64)
    at.setflags(write=False)
    out.indices = at
    out.fingerprint = fingerprint
    out._network = None
    return out


def unwrap(result: Any, network: Network | None = None, what: str = "nubrix.to_frame"
           ) -> tuple[Any, Network | None, dict[str, Any]]:
    """(record, the network it was computed on, context) of a Network result or a list of
    them. A `network` given must be the result's (checked by the fingerprint:
    NetworkMismatchError for another) and stands for it where the result has none (an
    unpickled one). Anything else comes back as it is, with no network and no context."""
    if isinstance(result, list) and result and all(isinstance(r, NetworkResult) for r in result):
        prints = {r._fingerprint for r in result}
        if len(prints) > 1:
            raise NetworkMismatchError(f"{what}: the results were computed on {len(prints)} different networks; "
                                       "a table joins one network")
        own = next((r._network for r in result if r._network is not None), None)
        if network is not None:
            _check_network(network, next(iter(prints)), what)
        else:
            network = own
        contexts = [r._context for r in result]
        merged: dict[str, Any] = {}
        if all("pair" in c for c in contexts):
            merged["node_pairs"] = [c["pair"] for c in contexts]
        return [r._native for r in result], network, merged
    if isinstance(result, (NetworkResult, EdgeList)):
        own = result._network
        if network is not None:
            _check_network(network, result.fingerprint, what)
            if own is None:
                result, own = result.bind(network), network
        if own is None:
            return (result._native if isinstance(result, NetworkResult) else list(result)), None, {}
        if isinstance(result, EdgeList):
            return result.native, own, {"edge_indices": result.indices}
        return result._native, own, dict(result._context)
    return result, None, {}


#: The Network result type of each library record; a record of any other type becomes a
#: plain `NetworkResult`.
KINDS: dict[type, type[NetworkResult[Any]]] = {
    _nubrix.RouteResult: Route,
    _nubrix.FragilityResult: RouteFragility,
    _nubrix.AlternateRouteResult: AlternativeRoute,
    _nubrix.EdgeFragilityResult: EdgeRatings,
    _nubrix.BetweennessResult: Betweenness,
    _nubrix.EdgeBridgeInfo: Bridges,
    _nubrix.LocationFragilityResult: LocationFragility,
    _nubrix.TiledFragilityResult: TiledFragility,
    _nubrix.ProgressiveFragilityResult: ProgressiveFragility,
    _nubrix.ScenarioResult: ScenarioFragility,
}


def _kind(native: Any) -> type[NetworkResult[Any]]:
    return next((KINDS[k] for k in type(native).__mro__ if k in KINDS), NetworkResult)


def wrap(result: Any, network: Network, *, pairs: Sequence[tuple[int, int]] | None = None, **context: Any) -> Any:
    """`result` of an analysis of `network` as its Network result type: a list element by
    element (with `pairs`, the node pair each element answers), an array as it is."""
    if isinstance(result, np.ndarray):
        return result
    if isinstance(result, list):
        contexts = [dict(context, pair=p) for p in pairs] if pairs is not None else [context] * len(result)
        return [_kind(item)(item, network, **c) for item, c in zip(result, contexts)]
    return _kind(result)(result, network, **context)
