"""A graph in the user's own node ids."""
from __future__ import annotations

import os
import threading
from collections.abc import Callable, Hashable, Iterable, Mapping, Sequence
from typing import Any, NamedTuple, overload

import numpy as np
import numpy.typing as npt

import _nubrix

from ._ids import IdIndex, id_array, object_array, value_array
from ._lines import EdgeLines

__all__ = ["EdgeLines", "Edges", "Network", "haversine_m"]
from ._optional import require

PathArg = str | bytes | os.PathLike[str] | os.PathLike[bytes]

# The earth diameter of the library's great-circle distance (core/geometry.cpp), metres.
EARTH_DIAMETER_M = 12_742_000.0
_RAD = 0.017453292519943295  # pi / 180, as the native haversine writes it


class Edges(NamedTuple):
    """Per CSR edge: the user ids of both ends, the multigraph key and the weight."""

    u: npt.NDArray[Any]
    v: npt.NDArray[Any]
    key: npt.NDArray[Any]
    weight: npt.NDArray[np.float64]


# Weight names whose unit is known, as osmnx and the OSM loader name them.
WEIGHT_UNITS = {"travel_time": "s", "length": "m"}


class Network:
    """A `Graph` together with the user's node ids and per-edge data.

    Node number ``i`` of :attr:`graph` is the user's node ``node_ids[i]``; every per-edge
    array is in CSR edge order (the order of ``graph.to_coo()``).

    Build one from the data at hand with :meth:`from_networkx`, :meth:`from_geodataframes`
    (the output of osmnx's ``graph_to_gdfs``), :meth:`from_pandas_edgelist`,
    :meth:`from_scipy`, :meth:`from_osm` or :meth:`from_csv`; give it back with
    :meth:`to_networkx`, :meth:`to_geodataframes` and :meth:`to_scipy`.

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
            loaded), or None where only the node coordinates are known. Held as an
            `EdgeLines`: ``edge_geometry[e]`` is edge e's array, and its ``points``
            and ``offsets`` give all of them at once.
        weight_name: the name of the weight in the source (``"length"``,
            ``"travel_time"``, ...), used as the attribute or column name on the way out.

    Examples:
        >>> import networkx as nx
        >>> net = Network.from_networkx(nx.DiGraph([("a", "b", {"weight": 2.0})]))
        >>> net.nodes(["b", "a"])
        array([1, 0], dtype=uint32)
    """

    _edge_geometry: EdgeLines | None
    _lazy_geometry: Callable[[], EdgeLines] | None

    def __init__(
        self,
        graph: _nubrix.Graph,
        node_ids: Sequence[Hashable] | npt.ArrayLike | None = None,
        *,
        edge_keys: npt.ArrayLike | None = None,
        edge_data: Mapping[str, npt.ArrayLike] | None = None,
        edge_geometry: EdgeLines | Sequence[npt.ArrayLike] | None = None,
        weight_name: str = "weight",
    ) -> None:
        if not isinstance(graph, _nubrix.Graph):
            raise TypeError(f"Network: graph must be a Graph, not {type(graph).__name__}")
        self._init_caches()
        n = graph.node_count
        m = graph.edge_count
        ids = np.arange(n, dtype=np.int64) if node_ids is None else id_array(node_ids, "Network")
        if ids.shape != (n,):
            raise ValueError(f"Network: node_ids has {ids.shape[0] if ids.ndim else 0} ids for a graph of {n} nodes")
        self.graph = graph
        self.node_ids: npt.NDArray[Any] = ids
        self.edge_keys: npt.NDArray[Any] | None = None
        if edge_keys is not None:
            self.edge_keys = value_array(edge_keys)
            if self.edge_keys.shape != (m,):
                raise ValueError(f"Network: edge_keys must have one key per edge ({m})")
        self.edge_data: dict[str, npt.NDArray[Any]] = {}
        for name, column in (edge_data or {}).items():
            values = np.asarray(column)
            if values.shape[:1] != (m,):
                raise ValueError(f"Network: edge column {name!r} must have one value per edge ({m})")
            self.edge_data[name] = values
        if edge_geometry is not None and len(edge_geometry) != m:
            raise ValueError(f"Network: edge_geometry must have one line per edge ({m})")
        self.edge_geometry = edge_geometry
        self.weight_name = weight_name

    @property
    def weight_unit(self) -> str | None:
        """The unit of the weights where their name tells it: ``"s"`` for ``travel_time``
        (OSM loads, osmnx travel times), ``"m"`` for ``length``; None otherwise. Frames of
        results name their distance columns with it (``replacement_distance_s``)."""
        return WEIGHT_UNITS.get(self.weight_name)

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
        self._lock = threading.Lock()
        self._index: IdIndex | None = None
        self._edges: Edges | None = None
        self._hierarchy: tuple[_nubrix.CH, _nubrix.ShortcutIndex] | None = None
        self._trees: dict[bool, tuple[Any, npt.NDArray[np.int64]]] = {}

    # The caches are rebuilt on demand; the lock cannot travel.
    def __getstate__(self) -> dict[str, Any]:
        state = {k: v for k, v in self.__dict__.items() if not k.startswith("_")}
        state["_edge_geometry"] = self.edge_geometry
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        self._init_caches()

    def __repr__(self) -> str:
        return f"Network(nodes={self.graph.node_count}, edges={self.graph.edge_count})"

    # ------------------------------------------------------------------ ids and edges

    def _id_index(self) -> IdIndex:
        if self._index is None:
            self._index = IdIndex(self.node_ids, "Network")
        return self._index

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
            KeyError: an id that is not a node, naming the first one.
            TypeError: a float or boolean given for integer ids.
        """
        index = self._id_index()
        if isinstance(ids, (str, bytes)) or not isinstance(ids, (Iterable, np.ndarray)):
            return int(index.lookup([ids])[0])
        if isinstance(ids, np.ndarray) and ids.ndim == 0:
            return int(index.lookup(ids.reshape(1))[0])
        return index.lookup(ids).astype(np.uint32)

    @property
    def edges(self) -> Edges:
        """Per CSR edge: ``u`` and ``v`` (the user ids of both ends), ``key`` and ``weight``.

        ``key`` is :attr:`edge_keys` where the source had keys, else the number of the
        edge among those with the same ends (0, 1, ...), as networkx numbers parallel
        edges added without keys.
        """
        if self._edges is None:
            sources, targets, weights = self.graph.to_coo()
            keys = self.edge_keys if self.edge_keys is not None else _parallel_ranks(sources, targets)
            self._edges = Edges(self.node_ids[sources], self.node_ids[targets], keys, weights)
        return self._edges

    # ------------------------------------------------------------------ routing

    def hierarchy(self) -> tuple[_nubrix.CH, _nubrix.ShortcutIndex]:
        """The contraction hierarchy of :attr:`graph` and its `ShortcutIndex`, built on the
        first call and kept (the calls that follow return the same objects)."""
        with self._lock:
            if self._hierarchy is None:
                ch = _nubrix.build_ch(self.graph)
                self._hierarchy = (ch, _nubrix.ShortcutIndex(ch))
            return self._hierarchy

    # ------------------------------------------------------------------ nearest nodes

    # A float is also array-like; NumPy 1.x's stubs make mypy call that an overlap.
    @overload
    def nearest_nodes(  # type: ignore[overload-overlap, unused-ignore]
        self, lat: float, lon: float, *, strongly_connected: bool = False
    ) -> tuple[Any, float]: ...
    @overload
    def nearest_nodes(
        self, lat: npt.ArrayLike, lon: npt.ArrayLike, *, strongly_connected: bool = False
    ) -> tuple[npt.NDArray[Any], npt.NDArray[np.float64]]: ...
    def nearest_nodes(self, lat: Any, lon: Any, *, strongly_connected: bool = False) -> tuple[Any, Any]:
        """The node nearest to each point by great-circle distance, and that distance.

        Exact: the distance is the library's haversine on a sphere of diameter
        12,742,000 m, and the nearest node is the one at the least such distance (of
        nodes at the same distance, the lowest node number). Note the argument order,
        latitude first (osmnx's ``nearest_nodes`` takes ``X`` = longitude first).

        Parameters:
            lat, lon: degrees, scalars or arrays of one shape.
            strongly_connected: search only the largest strongly connected component
                (every node of it reaches every other), so routes between snapped
                points exist.

        Returns:
            ``(ids, metres)``: arrays of the points' shape, or an id and a float for
            scalar input.

        Raises:
            ValueError: the graph has no coordinates, or a point is not finite or out
                of range (latitude within [-90, 90], longitude within [-180, 180]).
        """
        lat_a = np.asarray(lat, dtype=np.float64)
        lon_a = np.asarray(lon, dtype=np.float64)
        if lat_a.shape != lon_a.shape:
            raise ValueError(f"Network.nearest_nodes: lat and lon must have one shape, got {lat_a.shape} and {lon_a.shape}")
        flat_lat, flat_lon = lat_a.reshape(-1), lon_a.reshape(-1)
        _check_points(flat_lat, flat_lon, "Network.nearest_nodes")
        tree, members = self._tree(strongly_connected)
        coords = self.graph.node_coordinates()
        nodes = _nearest(tree, members, coords, flat_lat, flat_lon)
        metres = haversine_m(flat_lat, flat_lon, coords[nodes, 0], coords[nodes, 1])
        ids = self.node_ids[nodes]
        if lat_a.ndim == 0:
            return ids[0], float(metres[0])
        return ids.reshape(lat_a.shape), metres.reshape(lat_a.shape)

    def _tree(self, strongly_connected: bool) -> tuple[Any, npt.NDArray[np.int64]]:
        with self._lock:
            if strongly_connected not in self._trees:
                spatial = require("scipy.spatial", "Network.nearest_nodes")
                if not self.graph.has_coordinates:
                    raise ValueError("Network.nearest_nodes: the graph has no node coordinates")
                if self.graph.node_count == 0:
                    raise ValueError("Network.nearest_nodes: the graph has no nodes")
                coords = self.graph.node_coordinates()
                if strongly_connected:
                    members = self._largest_strong_component()
                else:
                    members = np.arange(self.graph.node_count, dtype=np.int64)
                points = _unit_vectors(coords[members, 0], coords[members, 1])
                self._trees[strongly_connected] = (spatial.cKDTree(points), members)
            return self._trees[strongly_connected]

    def _largest_strong_component(self) -> npt.NDArray[np.int64]:
        """Node numbers of the largest strongly connected component (of several as large,
        the one holding the lowest node number)."""
        sparse = require("scipy.sparse", "Network.nearest_nodes")
        csgraph = require("scipy.sparse.csgraph", "Network.nearest_nodes")
        n = self.graph.node_count
        sources, targets, _ = self.graph.to_coo()
        arcs = sparse.csr_matrix((np.ones(sources.size, dtype=np.int8), (sources, targets)), shape=(n, n))
        _, label = csgraph.connected_components(arcs, directed=True, connection="strong")
        sizes = np.bincount(label)
        biggest = np.flatnonzero(sizes == sizes.max())
        first_node = np.full(biggest.size, n)
        for j, comp in enumerate(biggest):
            first_node[j] = np.argmax(label == comp)
        chosen = biggest[np.argmin(first_node)]
        return np.flatnonzero(label == chosen).astype(np.int64)

    # ------------------------------------------------------------------ converters in

    @classmethod
    def from_networkx(
        cls,
        G: Any,
        weight: str | None = "weight",
        *,
        edge_attrs: Iterable[str] = (),
        geometry: bool = True,
    ) -> Network:
        """A network of a networkx graph, in its node ids and node order.

        A ``DiGraph`` gives its edges; a ``MultiDiGraph`` its parallel edges with their
        keys (:attr:`edge_keys`); an undirected graph each edge in both directions (a self
        loop once). Nodes with ``x`` and ``y`` attributes (osmnx graphs: ``x`` is the
        longitude, ``y`` the latitude) give the node coordinates.

        Parameters:
            G: a networkx graph of any of the four classes.
            weight: the edge attribute holding the weight (osmnx: ``"length"`` in metres
                or ``"travel_time"`` in seconds). ``None`` gives every edge 1.0.
            edge_attrs: further edge attributes to keep as :attr:`edge_data` columns
                (``None`` where an edge lacks one).
            geometry: keep the shapely ``geometry`` attribute of edges (osmnx's curved
                roads) as :attr:`edge_geometry`, when any edge has one.

        Raises:
            ValueError: an edge without the weight attribute (naming it and the
                attributes it has), a negative or NaN weight, coordinates on some nodes
                only or out of range, or a graph in a projected CRS.
            ImportError: networkx is not installed (``pip install 'nubrix[networkx]'``).
        """
        from . import _convert

        return _convert.from_networkx(cls, G, weight, edge_attrs, geometry)

    @classmethod
    def from_geodataframes(cls, nodes: Any, edges: Any, weight: str | None = "weight") -> Network:
        """A network of the two GeoDataFrames of osmnx's ``graph_to_gdfs`` (or
        :meth:`to_geodataframes`).

        ``nodes`` is indexed by node id, with ``x`` (longitude) and ``y`` (latitude)
        columns or point geometries; ``edges`` is indexed by ``(u, v, key)`` (or has
        those columns; ``key`` is optional). Edge line geometries become
        :attr:`edge_geometry`, the other edge columns :attr:`edge_data`. Both frames must
        be in EPSG:4326 (``ox.project_graph(G, to_latlong=True)`` gives that back).

        Raises:
            ValueError: an edge end missing from ``nodes``, no weight column, a bad
                weight or coordinate, or a projected CRS.
            ImportError: pandas or geopandas is not installed (``pip install 'nubrix[geo]'``).
        """
        from . import _convert

        return _convert.from_geodataframes(cls, nodes, edges, weight)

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
    ) -> Network:
        """A network of a pandas edge list, as networkx's ``from_pandas_edgelist`` reads one.

        Ids may be any hashables (integers, strings, tuples); floats are refused (a float
        id column is usually an integer one with a missing value). Nodes are numbered in
        the order first met, row by row, unless ``node_ids`` gives them all in order
        (which also adds nodes without edges).

        Parameters:
            df: a DataFrame with one row per directed edge.
            source, target: the id columns.
            weight: the weight column, or None for 1.0 on every edge.
            edge_key: a column of multigraph keys, kept as :attr:`edge_keys`.
            edge_attrs: further columns to keep as :attr:`edge_data`.
            node_ids: every node id, in node order.

        Raises:
            KeyError: a column that is not in ``df``.
            ValueError: a missing id, an id not in ``node_ids``, a negative or NaN weight.
            ImportError: pandas is not installed (``pip install 'nubrix[pandas]'``).
        """
        from . import _convert

        return _convert.from_pandas_edgelist(cls, df, source, target, weight, edge_key, edge_attrs, node_ids)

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
        from . import _convert

        return _convert.from_scipy(cls, matrix)

    @classmethod
    def from_osm(
        cls,
        path: PathArg,
        speed_profile: Mapping[str, float] | None = None,
        *,
        metadata: bool = True,
    ) -> Network:
        """A road network read from an OpenStreetMap file by the library's loader.

        Weights are travel times in seconds (``weight_name`` ``"travel_time"``). With
        ``metadata``, every way tag the loader keeps (``name``, ``highway``,
        ``maxspeed``, ...) is an :attr:`edge_data` column of strings ("" where the way
        has no such tag). Node ids are the node numbers (the loader does not keep OSM
        node ids); each edge joins consecutive nodes of a way, so the node coordinates
        are its geometry.

        Parameters:
            path: a PBF, XML, OPL or O5M file with complete ways.
            speed_profile: highway class -> km/h; ``SpeedProfile.car()`` when None.
            metadata: read the way tags too (``load_osm_graph_with_metadata``).
        """
        profile = dict(speed_profile) if speed_profile is not None else _nubrix.SpeedProfile.car()
        if not metadata:
            return cls(_nubrix.load_osm_graph(path, profile), weight_name="travel_time")
        graph, tags = _nubrix.load_osm_graph_with_metadata(path, profile)
        columns = {key: object_array(tags.get(key)) for key in tags.keys}
        return cls(graph, edge_data=columns, weight_name="travel_time")

    @classmethod
    def from_csv(
        cls,
        path: PathArg,
        source: str = "source",
        target: str = "target",
        weight: str = "weight",
        *,
        bidirectional: bool = False,
    ) -> Network:
        """A network of a CSV edge list read by ``Graph.from_csv``, keeping the node names.

        ``Graph.from_csv`` numbers the nodes in the order their names are first met and
        drops the names; here they become :attr:`node_ids`, as strings (``"17"`` stays a
        string: the file does not say it is a number). The file is read by the native
        reader (its parsing rules and errors hold) and once more for the names.
        """
        from . import _convert

        return _convert.from_csv(cls, path, source, target, weight, bidirectional)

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
        from . import _convert

        return _convert.to_networkx(self, multigraph)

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
        from . import _convert

        return _convert.to_geodataframes(self)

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


# ---------------------------------------------------------------------- helpers


def haversine_m(
    lat1: npt.ArrayLike, lon1: npt.ArrayLike, lat2: npt.ArrayLike, lon2: npt.ArrayLike
) -> npt.NDArray[np.float64]:
    """Great-circle distance in metres between (lat1, lon1) and (lat2, lon2), in degrees,
    vectorised; the library's own formula (core/geometry.cpp), operation for operation."""
    la1, lo1 = np.asarray(lat1, dtype=np.float64), np.asarray(lon1, dtype=np.float64)
    la2, lo2 = np.asarray(lat2, dtype=np.float64), np.asarray(lon2, dtype=np.float64)
    s1 = np.sin((la2 - la1) * _RAD * 0.5)
    s2 = np.sin((lo2 - lo1) * _RAD * 0.5)
    h = np.cos(la1 * _RAD) * np.cos(la2 * _RAD) * s2 * s2 + s1 * s1
    out: npt.NDArray[np.float64] = np.arctan2(np.sqrt(h), np.sqrt(1 - h)) * EARTH_DIAMETER_M
    return out


def _unit_vectors(lat: npt.NDArray[np.float64], lon: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    phi, lam = lat * _RAD, lon * _RAD
    cos_phi = np.cos(phi)
    return np.column_stack((cos_phi * np.cos(lam), cos_phi * np.sin(lam), np.sin(phi)))


def _check_points(lat: npt.NDArray[np.float64], lon: npt.NDArray[np.float64], where: str) -> None:
    bad = np.flatnonzero(~(np.abs(lat) <= 90.0) | ~(np.abs(lon) <= 180.0))
    if bad.size:
        i = int(bad[0])
        raise ValueError(
            f"{where}: point {i} (lat={lat[i]!r}, lon={lon[i]!r}) must have a latitude within [-90, 90] and a "
            "longitude within [-180, 180] (latitude comes first)"
        )


# Chord lengths on the unit sphere are computed to about 1e-16; two candidates closer
# than this in chord length are compared again by haversine, so float noise in the
# tree's distances never decides between them.
_TIE_RELATIVE = 1e-9
_TIE_ABSOLUTE = 1e-12


def _nearest(
    tree: Any,
    members: npt.NDArray[np.int64],
    coords: npt.NDArray[np.float64],
    lat: npt.NDArray[np.float64],
    lon: npt.NDArray[np.float64],
) -> npt.NDArray[np.int64]:
    """Node numbers nearest by haversine, via a k-d tree on unit vectors.

    The chord between two points of the sphere grows with the arc between them, so the
    nearest by chord is the nearest by arc. Where the second-nearest chord is within
    float noise of the first, every node in that small ball is compared by haversine,
    and equal distances go to the lowest node number.
    """
    if lat.size == 0:
        return np.empty(0, dtype=np.int64)
    points = _unit_vectors(lat, lon)
    if members.size == 1:
        return np.full(lat.size, members[0], dtype=np.int64)
    # The queries run on the library's thread cap (set_max_threads), as its kernels do.
    dist, pos = tree.query(points, k=2, workers=_nubrix.max_threads())
    radius = dist[:, 0] * (1 + _TIE_RELATIVE) + _TIE_ABSOLUTE
    nodes: npt.NDArray[np.int64] = members[pos[:, 0]]
    for i in np.flatnonzero(dist[:, 1] <= radius):
        candidates = members[np.asarray(tree.query_ball_point(points[i], radius[i]), dtype=np.int64)]
        if candidates.size == 0:
            continue
        metres = haversine_m(lat[i], lon[i], coords[candidates, 0], coords[candidates, 1])
        best = np.lexsort((candidates, metres))[0]
        nodes[i] = candidates[best]
    return nodes


def _parallel_ranks(sources: npt.NDArray[np.uint32], targets: npt.NDArray[np.uint32]) -> npt.NDArray[np.int64]:
    """For each edge, how many edges with the same ends come before it (0, 1, ...)."""
    pair = (sources.astype(np.uint64) << np.uint64(32)) | targets.astype(np.uint64)
    order = np.argsort(pair, kind="stable")
    sorted_pair = pair[order]
    starts = np.r_[True, sorted_pair[1:] != sorted_pair[:-1]] if pair.size else np.zeros(0, dtype=bool)
    group_start = np.maximum.accumulate(np.where(starts, np.arange(pair.size), 0)) if pair.size else order
    ranks = np.empty(pair.size, dtype=np.int64)
    ranks[order] = np.arange(pair.size) - group_start
    return ranks
