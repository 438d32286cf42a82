"""Networks from and to networkx, pandas, GeoPandas, SciPy, OSM and CSV files.

Every converter gathers whole columns first (ids, ends, weights, keys) and maps ids to
node numbers in one vectorised pass; the graph is then made by one ``Graph.from_coo``
call. Edges are handed over already sorted by source (a stable sort, so each node keeps
the order of its edges in the input), which makes the permutation applied to keys,
columns and geometries the one the graph has, whatever the native sort.

A converter returns the parts of a network (`Parts`), checked; `Network` builds itself
from them. This module knows nothing of `Network`, so the package reads one way: the
native module, the conversions, the network, the frames. The conversions out take the
network's parts the same way.
"""
from __future__ import annotations

import os
from collections.abc import Callable, Hashable, Iterable, Mapping, Sequence
from itertools import chain, repeat
from operator import is_not, itemgetter, methodcaller
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

import _nubrix

from ._geodesic import segment_lengths
from ._ids import IdIndex, id_array, object_array, plain, value_array
from ._lines import EdgeLines
from ._optional import require

_MISSING = object()
_values = methodcaller("values")
_second = itemgetter(1)
_BLOCK = 256  # sources per block of the networkx traversal
_get_x, _get_y, _get_geometry = methodcaller("get", "x"), methodcaller("get", "y"), methodcaller("get", "geometry")
_item_x, _item_y = itemgetter("x"), itemgetter("y")
_NUMBER_TYPES = (int, float, np.integer, np.floating)
_NOT_NUMBERS = (bool, np.bool_)
_MAX_NODES = 0xFFFFFFFF - 1
_INT64_MAX = int(np.iinfo(np.int64).max)

#: The edge attributes of osmnx graphs that ``from_networkx`` keeps without being asked,
#: where any edge has them: the road's name, class, number, speed limit, lanes, one-way
#: flag and OSM way id(s).
OSMNX_EDGE_ATTRS = ("name", "highway", "ref", "maxspeed", "lanes", "oneway", "osmid")

# shapely's type ids of lines (a closed ring is a line that ends where it starts).
_LINE_TYPE_IDS = (1, 2)


class Parts(NamedTuple):
    """What a network is made of, as a converter found and checked it."""

    graph: _nubrix.Graph
    node_ids: npt.NDArray[Any]
    # The id index, where the converter built it (its ids then are known to be unique);
    # None where the ids are unique by construction and the index waits for its first use.
    id_index: IdIndex | None
    edge_keys: npt.NDArray[Any] | None
    edge_data: dict[str, npt.NDArray[Any]]
    # Makes the edge lines when they are first read (shapely lines of the source).
    lines: Callable[[], EdgeLines] | None
    weight_name: str


def _dict_get(mapping: Any, key: str) -> Any:
    return mapping.get(key)


def _all_numbers(values: list[Any]) -> bool:
    return all(issubclass(t, _NUMBER_TYPES) and not issubclass(t, _NOT_NUMBERS) for t in set(map(type, values)))


def _column(values: list[Any]) -> npt.NDArray[Any]:
    """An edge column: numeric when every value is a number, boolean when every one is a
    bool, else objects as they are. The types are looked at once each, not per value."""
    kinds = set(map(type, values))
    if kinds and all(issubclass(t, _NUMBER_TYPES) and not issubclass(t, _NOT_NUMBERS) for t in kinds):
        return np.array(values)
    if kinds == {bool}:
        return np.array(values, dtype=bool)
    return object_array(values)


def _edge_name(ids: npt.NDArray[Any], src: npt.NDArray[np.int64], tgt: npt.NDArray[np.int64],
               keys: npt.NDArray[Any] | None, i: int) -> str:
    ends = (ids[src[i]], ids[tgt[i]]) + (() if keys is None else (keys[i],))
    return repr(tuple(plain(v) for v in ends))


def _check_weights(where: str, weights: npt.NDArray[np.float64], ids: npt.NDArray[Any],
                   src: npt.NDArray[np.int64], tgt: npt.NDArray[np.int64], keys: npt.NDArray[Any] | None) -> None:
    bad = np.flatnonzero(~(weights >= 0))  # negative or NaN; infinity is allowed
    if bad.size:
        i = int(bad[0])
        raise ValueError(f"{where}: weight of edge {_edge_name(ids, src, tgt, keys, i)} must be non-negative "
                         f"and not NaN, got {weights[i]!r}")


def _check_coords(where: str, lat: npt.NDArray[np.float64], lon: npt.NDArray[np.float64], ids: npt.NDArray[Any]) -> None:
    bad = np.flatnonzero(~(np.abs(lat) <= 90.0) | ~(np.abs(lon) <= 180.0))
    if bad.size:
        i = int(bad[0])
        raise ValueError(f"{where}: node {plain(ids[i])!r} has y (latitude) {lat[i]!r} and x (longitude) {lon[i]!r}; "
                         "expected degrees, latitude within [-90, 90] and longitude within [-180, 180] "
                         "(a projected graph? project it back to EPSG:4326 first)")


def _check_crs(where: str, crs: Any) -> None:
    """Refuses a CRS other than EPSG:4326 (None passes: the coordinate ranges are checked)."""
    if crs is None or (isinstance(crs, str) and crs.strip().lower() == "epsg:4326"):
        return  # osmnx's own spelling, without asking pyproj
    try:
        pyproj = require("pyproj", where)
        epsg = pyproj.CRS.from_user_input(crs).to_epsg()
    except ImportError:
        epsg = 4326 if str(crs).strip().lower() in ("epsg:4326", "wgs84", "wgs 84") else None
    if epsg != 4326:
        raise ValueError(f"{where}: coordinates must be longitude/latitude in EPSG:4326, got CRS {crs!s} "
                         "(osmnx: ox.project_graph(G, to_latlong=True); GeoPandas: .to_crs(4326))")


def check_unique_edges(where: str, ids: npt.NDArray[Any], src: npt.NDArray[np.int64], tgt: npt.NDArray[np.int64],
                        keys: npt.NDArray[Any]) -> None:
    """Refuses two edges with one (u, v, key): networkx, osmnx and GeoPandas' (u, v, key)
    index hold one edge per triple, so the second would vanish on the way out."""
    if keys.size < 2:
        return
    codes = _hashable_codes(where, keys) if keys.dtype == object else keys.astype(np.int64, copy=False)
    order = np.lexsort((codes, tgt, src))
    same = ((src[order][1:] == src[order][:-1]) & (tgt[order][1:] == tgt[order][:-1])
            & (codes[order][1:] == codes[order][:-1]))
    twice = np.flatnonzero(same)
    if twice.size:
        i = int(order[twice[0] + 1])
        raise ValueError(f"{where}: edge {_edge_name(ids, src, tgt, keys, i)} is given twice (u, v and key must "
                         "name one edge; give parallel edges different keys)")


def _hashable_codes(where: str, values: npt.NDArray[Any]) -> npt.NDArray[np.int64]:
    """A number per distinct key (keys equal under ==, such as 1 and 1.0, share one, as they
    do in networkx)."""
    numbers: dict[Any, int] = {}
    try:
        return np.fromiter((numbers.setdefault(v, len(numbers)) for v in values.tolist()), dtype=np.int64,
                           count=values.size)
    except TypeError:
        bad = next(v for v in values.tolist() if not isinstance(v, Hashable))
        raise TypeError(f"{where}: edge keys must be hashable, got {type(bad).__name__} {bad!r}") from None


def _check_shapes(where: str, shapely: Any, column: npt.NDArray[Any], ids: npt.NDArray[Any],
                  src: npt.NDArray[np.int64], tgt: npt.NDArray[np.int64], keys: npt.NDArray[Any] | None) -> None:
    """Edge geometries must be lines (or missing) in degrees: a point, a polygon or a line in
    a projected CRS (metres) would be drawn and exported as EPSG:4326 lines, or fail in GEOS
    long after the network was made."""
    present = np.fromiter(map(is_not, column.tolist(), repeat(None)), dtype=bool, count=column.size)
    is_geometry = shapely.is_geometry(column)
    bad = np.flatnonzero(present & ~is_geometry)
    if bad.size:
        i = int(bad[0])
        raise ValueError(f"{where}: edge {_edge_name(ids, src, tgt, keys, i)} has geometry {column[i]!r} "
                         f"({type(column[i]).__name__}); expected a shapely LineString or None")
    types = shapely.get_type_id(column)
    bad = np.flatnonzero(is_geometry & ~np.isin(types, _LINE_TYPE_IDS) & ~shapely.is_empty(column))
    if bad.size:
        i = int(bad[0])
        raise ValueError(f"{where}: edge {_edge_name(ids, src, tgt, keys, i)} has a {column[i].geom_type} as "
                         "geometry; edge geometry must be a LineString (longitude, latitude) from the edge's first "
                         "node to its last")
    bounds = shapely.bounds(column)  # NaN rows for None and empty lines
    lon_ok = (np.abs(bounds[:, 0]) <= 180.0) & (np.abs(bounds[:, 2]) <= 180.0)
    lat_ok = (np.abs(bounds[:, 1]) <= 90.0) & (np.abs(bounds[:, 3]) <= 90.0)
    shown = ~np.isnan(bounds).all(axis=1)
    bad = np.flatnonzero(shown & ~(lon_ok & lat_ok))
    if bad.size:
        i = int(bad[0])
        x, y = shapely.get_coordinates(column[i])[0].tolist()
        raise ValueError(f"{where}: edge {_edge_name(ids, src, tgt, keys, i)} has a geometry point ({x!r}, {y!r}) "
                         "that is not (longitude, latitude) in degrees (longitude within [-180, 180], latitude "
                         "within [-90, 90]): lines in a projected CRS? project them to EPSG:4326 first "
                         "(GeoPandas: .to_crs(4326))")


def assemble(
    where: str,
    ids: npt.NDArray[Any],
    index: IdIndex | None,
    src: npt.NDArray[np.int64],
    tgt: npt.NDArray[np.int64],
    weights: npt.NDArray[np.float64],
    *,
    coords: npt.NDArray[np.float64] | None = None,
    keys: npt.NDArray[Any] | None = None,
    keys_unique: bool = False,
    edge_data: dict[str, npt.NDArray[Any]] | None = None,
    shapes: Sequence[Any] | None = None,
    weight_name: str = "weight",
) -> Parts:
    """The parts of the network of edges given in input order, put into CSR order (stable by
    source).

    `shapes` are shapely lines (or None) per edge, checked here and turned into the edge
    geometry when it is first read (the graph alone is then made without that cost).
    `keys_unique` says the source cannot hold one (u, v, key) twice (networkx)."""
    n = ids.size
    if n > _MAX_NODES:
        raise ValueError(f"{where}: at most {_MAX_NODES} nodes, got {n}")
    _check_weights(where, weights, ids, src, tgt, keys)
    if keys is not None and not keys_unique:
        check_unique_edges(where, ids, src, tgt, keys)
    columns = dict(edge_data or {})
    check_weight_column(where, weight_name, columns)
    shapely = None
    if shapes is not None and coords is not None:
        shapely = require("shapely", where)
        given = object_array(shapes)
        _check_shapes(where, shapely, given, ids, src, tgt, keys)
    order = np.argsort(src, kind="stable")
    graph = _nubrix.Graph.from_coo(n, src[order].astype(np.uint32), tgt[order].astype(np.uint32),
                                   weights[order], coords)
    lines = None
    data = {name: column[order] for name, column in columns.items()}
    if shapely is not None and coords is not None:
        ends = (src[order], tgt[order])
        known_coords = coords

        def make_lines() -> EdgeLines:
            return _edge_geometry(shapely, given[order], known_coords, *ends)

        lines = make_lines
        with_length_m(data, graph, (shapely, given[order]), weight_name)
    elif coords is not None:
        with_length_m(data, graph, None, weight_name)
    return Parts(graph, ids, index, None if keys is None else keys[order], data, lines, weight_name)


def with_length_m(edge_data: dict[str, npt.NDArray[Any]], graph: _nubrix.Graph, shapes: tuple[Any, Any] | None,
                  weight_name: str = "weight", lines: EdgeLines | None = None) -> None:
    """Adds ``length_m``, each edge's geodesic length in metres (along its line where it has
    one, else between its nodes), to the columns of a graph with coordinates, unless the
    source gave that column (or the weights have that name). `shapes` is (shapely, the
    edges' lines or None) in CSR order; `lines` the edges' lines as the network holds them."""
    if "length_m" in edge_data or weight_name == "length_m" or not graph.has_coordinates:
        return
    if lines is not None:
        owner = lines.owners()
        same = owner[1:] == owner[:-1]
        points = lines.points
        steps = segment_lengths(points[:-1, 0][same], points[:-1, 1][same], points[1:, 0][same], points[1:, 1][same])
        edge_data["length_m"] = np.bincount(owner[1:][same], weights=steps, minlength=len(lines))
        return
    sources, targets, _ = graph.to_coo()
    coords = graph.node_coordinates()
    lengths = segment_lengths(coords[sources, 0], coords[sources, 1], coords[targets, 0], coords[targets, 1])
    if shapes is not None:
        shapely, geoms = shapes
        drawn: npt.NDArray[np.intp] = (np.flatnonzero(~shapely.is_missing(geoms) & ~shapely.is_empty(geoms))
                                       if len(geoms) else np.zeros(0, dtype=np.intp))
        if len(drawn):
            points, owner = shapely.get_coordinates(geoms[drawn], return_index=True)  # (lon, lat)
            same = owner[1:] == owner[:-1]
            steps = segment_lengths(points[:-1, 1][same], points[:-1, 0][same], points[1:, 1][same],
                                    points[1:, 0][same])
            lengths[drawn] = np.bincount(owner[1:][same], weights=steps, minlength=len(drawn))
    edge_data["length_m"] = lengths


def check_weight_column(where: str, weight_name: str, edge_data: Mapping[str, Any]) -> None:
    """An edge column may not have the weights' name: both would go out under it
    (``to_networkx``, ``to_geodataframes``), the column hiding the weights routing used."""
    if weight_name in edge_data:
        raise ValueError(f"{where}: edge column {weight_name!r} has the name of the weights, under which they go "
                         f"out (to_networkx, to_geodataframes); rename the column, or name the weights otherwise "
                         f"(weight_name)")


def _edge_geometry(shapely: Any, geoms: npt.NDArray[Any], coords: npt.NDArray[np.float64],
                   src: npt.NDArray[np.int64], tgt: npt.NDArray[np.int64]) -> EdgeLines:
    """Each edge's line from its first to its last node where it has one (a line drawn
    the other way, as undirected graphs may keep them, is turned round), else the
    straight line between its nodes. `geoms` holds shapely lines (lon, lat) or None."""
    m = geoms.size
    given = np.flatnonzero(~shapely.is_missing(geoms) & ~shapely.is_empty(geoms)) if m else np.zeros(0, np.int64)
    counts = np.full(m, 2, dtype=np.int64)
    points_given, owner = shapely.get_coordinates(geoms[given], return_index=True)
    given_counts = np.bincount(owner, minlength=given.size)
    counts[given] = given_counts
    offsets = np.concatenate(([0], np.cumsum(counts)))
    points = np.empty((int(offsets[-1]), 2))
    straight = np.ones(m, dtype=bool)
    straight[given] = False
    first = offsets[:-1][straight]
    points[first], points[first + 1] = coords[src[straight]], coords[tgt[straight]]
    within = np.arange(len(points_given)) - np.repeat(np.concatenate(([0], np.cumsum(given_counts)))[:-1], given_counts)
    points[offsets[given][owner] + within] = points_given[:, ::-1]
    lines = EdgeLines(points, offsets)
    start = points[offsets[given]]
    backwards = np.zeros(m, dtype=bool)
    backwards[given] = (np.hypot(*(start - coords[tgt[given]]).T) < np.hypot(*(start - coords[src[given]]).T))
    return lines.take(np.arange(m), reverse=backwards) if backwards.any() else lines


def parallel_ranks(sources: npt.NDArray[np.uint32], targets: npt.NDArray[np.uint32]) -> npt.NDArray[np.int64]:
    """For each edge, how many edges with the same ends come before it (0, 1, ...)."""
    pair = (sources.astype(np.uint64) << np.uint64(32)) | targets.astype(np.uint64)
    order = np.argsort(pair, kind="stable")
    sorted_pair = pair[order]
    starts = np.r_[True, sorted_pair[1:] != sorted_pair[:-1]] if pair.size else np.zeros(0, dtype=bool)
    group_start = np.maximum.accumulate(np.where(starts, np.arange(pair.size), 0)) if pair.size else order
    ranks = np.empty(pair.size, dtype=np.int64)
    ranks[order] = np.arange(pair.size) - group_start
    return ranks


# ---------------------------------------------------------------------- networkx


def from_networkx(G: Any, weight: str | None, edge_attrs: Iterable[str] | None, geometry: bool) -> Parts:
    where = "Network.from_networkx"
    nx = require("networkx", where)
    if not isinstance(G, nx.Graph):
        raise TypeError(f"{where}: G must be a networkx graph, not {type(G).__name__}")
    multi = G.is_multigraph()
    nodes = list(G)
    ids = id_array(nodes, where)
    # networkx keeps each node once, so no check for ids given twice is needed here; the
    # index for Network.nodes is built when first used.
    number_of = dict(zip(nodes, range(len(nodes))))

    coords = None
    # The node attribute dicts in node order; NodeView's lookup is a Python call per node.
    store = getattr(G, "_node", None)
    node_dicts = list(store.values()) if type(store) is dict else list(map(G.nodes.__getitem__, nodes))
    try:
        xs, ys = list(map(_item_x, node_dicts)), list(map(_item_y, node_dicts))
    except KeyError:
        xs, ys = list(map(_get_x, node_dicts)), list(map(_get_y, node_dicts))
    missing = xs.count(None) + ys.count(None)
    if missing < 2 * len(nodes):
        if missing:
            first = next(i for i, (x, y) in enumerate(zip(xs, ys)) if x is None or y is None)
            raise ValueError(f"{where}: node {plain(ids[first])!r} has no x and y, but other nodes "
                             "have: give every node both or none")
        if not (_all_numbers(xs) and _all_numbers(ys)):
            bad = next(i for i, (x, y) in enumerate(zip(xs, ys)) if not _all_numbers([x, y]))
            raise ValueError(f"{where}: node {plain(ids[bad])!r} has x {xs[bad]!r} and y {ys[bad]!r}; "
                             "both must be numbers")
        _check_crs(where, G.graph.get("crs"))
        lat, lon = np.array(ys, dtype=np.float64), np.array(xs, dtype=np.float64)
        _check_coords(where, lat, lon, ids)
        coords = np.column_stack((lat, lon))

    # The adjacency dicts are read directly and flattened by itertools in C: the edge
    # views build a tuple per edge through generator layers and cost several times more.
    # An undirected graph's adjacency holds each edge from both ends (a self loop once),
    # which is the pair of directed edges wanted; the shared line is turned round for
    # the direction it was not drawn in when the geometry is made. Views (G.subgraph,
    # restricted_view, to_undirected(as_view=True)) hold filtering mappings, not dicts:
    # they are read through their own values().
    factories = ("adjlist_outer_dict_factory", "adjlist_inner_dict_factory", "edge_key_dict_factory")
    dict_based = (type(getattr(G, "_adj", None)) is dict
                  and all(getattr(G, f, dict) is dict for f in (*factories, "edge_attr_dict_factory")))
    # The unbound methods skip making a bound method object per call.
    values = dict.values if dict_based else _values
    want_lines = geometry and coords is not None
    neighbours = list(map(_second, G.adjacency()))
    targets: list[Any] = []
    pairs: list[int] = []     # per source, its neighbours
    parallel: list[int] = []  # per neighbour, its edges (multigraphs)
    key_list: list[Any] = []
    dicts: list[Any] = []
    found: list[Any] | None = []
    lines: list[Any] = []
    by_weight = itemgetter(weight) if weight is not None else None
    # The attributes kept as columns: those asked for, or osmnx's road attributes (kept
    # where some edge has one). An attribute that is the weight itself is the weights.
    wanted = [a for a in (OSMNX_EDGE_ATTRS if edge_attrs is None else edge_attrs) if a != weight]
    get = dict.get if dict_based else _dict_get
    attr_values: dict[str, list[Any]] = {a: [] for a in wanted}
    # Block by block of sources, every column of the block is read while its dicts are
    # still in the processor's cache: the whole graph's dicts do not fit, and one pass
    # per column over all of them costs a cache miss per dict each time.
    for start in range(0, len(neighbours), _BLOCK):
        block = neighbours[start:start + _BLOCK]
        if not dict_based:
            # A view's len() may count what it then hides (edge_subgraph counts a
            # neighbour none of whose edges it shows): its mappings are read as they iterate.
            block = list(map(dict, block))
        targets.extend(chain.from_iterable(block))
        pairs.extend(map(len, block))
        if multi:
            per_pair = list(chain.from_iterable(map(values, block)))
            if not dict_based:
                per_pair = list(map(dict, per_pair))
            parallel.extend(map(len, per_pair))
            key_list.extend(chain.from_iterable(per_pair))
            block_dicts = list(chain.from_iterable(map(values, per_pair)))
        else:
            block_dicts = list(chain.from_iterable(map(values, block)))
        dicts.extend(block_dicts)
        if by_weight is not None and found is not None:
            try:
                found.extend(map(by_weight, block_dicts))
            except KeyError:
                found = None  # an edge without it: named below
        if want_lines:
            lines.extend(map(dict.get, block_dicts, repeat("geometry")) if dict_based
                         else map(_get_geometry, block_dicts))
        for a, found_values in attr_values.items():
            found_values.extend(map(get, block_dicts, repeat(a)))
    m = len(dicts)
    tgt = np.fromiter(map(number_of.__getitem__, targets), dtype=np.int64, count=len(targets))
    owners = list(G.adj)
    numbers = (np.arange(len(nodes), dtype=np.int64) if owners == nodes
               else np.fromiter(map(number_of.__getitem__, owners), dtype=np.int64, count=len(owners)))
    src = np.repeat(numbers, pairs)
    keys = None
    if multi:
        src, tgt = np.repeat(src, parallel), np.repeat(tgt, parallel)
        keys = value_array(key_list)

    if weight is None:
        weights = np.ones(m, dtype=np.float64)
    else:
        if found is None:
            found = [d.get(weight, _MISSING) for d in dicts]
        if not _all_numbers(found):
            i = next(i for i, w in enumerate(found) if not _all_numbers([w]))
            name = _edge_name(ids, src, tgt, keys, i)
            if found[i] is _MISSING:
                raise ValueError(f"{where}: edge {name} has no {weight!r} attribute (it has {sorted(dicts[i])}); "
                                 "pass the attribute that holds the weight, or weight=None to give every edge 1.0")
            raise ValueError(f"{where}: {weight!r} of edge {name} must be a number, got {found[i]!r}")
        weights = np.array(found, dtype=np.float64)

    if edge_attrs is None:
        # Every other attribute that some edge has too (bridge, tunnel, length, columns a
        # network wrote out), so that a graph's attributes come through.
        seen = set().union(*dicts) if dicts else set()
        for a in sorted(seen - set(attr_values) - {weight or "weight", "geometry"}, key=str):
            attr_values[a] = list(map(get, dicts, repeat(a)))
    columns = {a: _column(got) for a, got in attr_values.items()
               if edge_attrs is not None or any(map(is_not, got, repeat(None)))}
    # (list.count(None) would call shapely's __eq__, written in Python, on each line)
    shapes = lines if want_lines and any(map(is_not, lines, repeat(None))) else None

    # networkx keys each edge by (u, v, key) in dicts: never one triple twice.
    return assemble(where, ids, None, src, tgt, weights, coords=coords, keys=keys, keys_unique=True,
                    edge_data=columns, shapes=shapes, weight_name=weight or "weight")


def to_networkx(graph: _nubrix.Graph, node_ids: npt.NDArray[Any], edges: Any, edge_keys: npt.NDArray[Any] | None,
                edge_data: Mapping[str, npt.NDArray[Any]], edge_geometry: EdgeLines | None, weight_name: str,
                multigraph: bool | None) -> Any:
    """The networkx graph of a network's parts (`edges` as ``Network.edges`` gives them)."""
    where = "Network.to_networkx"
    nx = require("networkx", where)
    parallel = bool((edges.key != 0).any()) if edge_keys is None else _has_parallel(graph)
    multi = (edge_keys is not None or parallel) if multigraph is None else multigraph
    if not multi and parallel:
        raise ValueError(f"{where}: the network has parallel edges; a DiGraph cannot hold them (multigraph=True)")
    G = nx.MultiDiGraph() if multi else nx.DiGraph()
    ids = node_ids.tolist()
    if graph.has_coordinates:
        G.graph["crs"] = "epsg:4326"
        G.add_nodes_from(zip(ids, ({"y": y, "x": x} for y, x in graph.node_coordinates().tolist())))
    else:
        G.add_nodes_from(ids)
    names = [weight_name, *edge_data]
    columns = [edges.weight.tolist(), *(c.tolist() for c in edge_data.values())]
    if edge_geometry is not None:
        shapely = require("shapely", where)
        names.append("geometry")
        columns.append(list(shapely_lines(shapely, edge_geometry)))
    data = [{k: v for k, v in zip(names, row) if v is not None} for row in zip(*columns)]
    if multi:
        G.add_edges_from(zip(edges.u.tolist(), edges.v.tolist(), edges.key.tolist(), data))
    else:
        G.add_edges_from(zip(edges.u.tolist(), edges.v.tolist(), data))
    return G


def _has_parallel(graph: _nubrix.Graph) -> bool:
    sources, targets, _ = graph.to_coo()
    return bool((parallel_ranks(sources, targets) > 0).any())


def shapely_lines(shapely: Any, lines: EdgeLines) -> npt.NDArray[np.object_]:
    """The lines as shapely LineStrings (longitude first), in one call."""
    if not len(lines):
        return np.empty(0, dtype=object)
    out: npt.NDArray[np.object_] = shapely.linestrings(lines.points[:, ::-1], indices=lines.owners())
    return out


# ---------------------------------------------------------------------- GeoPandas


def to_geodataframes(graph: _nubrix.Graph, node_ids: npt.NDArray[Any], edges: Any,
                     edge_data: Mapping[str, npt.NDArray[Any]], edge_geometry: EdgeLines | None,
                     weight_name: str) -> tuple[Any, Any]:
    """osmnx-shaped (nodes, edges) GeoDataFrames of a network's parts."""
    where = "Network.to_geodataframes"
    gpd = require("geopandas", where)  # first: the extra that installs it brings pandas too
    pd = require("pandas", where)
    shapely = require("shapely", where)
    if not graph.has_coordinates:
        raise ValueError(f"{where}: the graph has no node coordinates")
    coords = graph.node_coordinates()
    lat, lon = coords[:, 0], coords[:, 1]
    node_index = pd.Index(node_ids, name="osmid", tupleize_cols=False)
    nodes = gpd.GeoDataFrame({"y": lat, "x": lon}, index=node_index,
                             geometry=shapely.points(lon, lat), crs="EPSG:4326")
    if edge_geometry is not None:
        lines = shapely_lines(shapely, edge_geometry)
    else:
        sources, targets, _ = graph.to_coo()
        ends = np.stack((coords[sources][:, ::-1], coords[targets][:, ::-1]), axis=1)
        lines = shapely.linestrings(ends) if ends.size else np.empty(0, dtype=object)
    edge_index = pd.MultiIndex.from_arrays([edges.u, edges.v, edges.key], names=["u", "v", "key"])
    columns: dict[str, Any] = {weight_name: edges.weight}
    columns.update(edge_data)
    frame = gpd.GeoDataFrame(columns, index=edge_index, geometry=gpd.GeoSeries(lines, index=edge_index),
                             crs="EPSG:4326")
    return nodes, frame


def _check_columns(where: str, frame: Any, what: str, wanted: Iterable[Any]) -> None:
    """Refuses a column label given twice among those used: ``frame[name]`` is then a
    DataFrame, not a column."""
    labels = list(frame.columns)
    twice = [name for name in dict.fromkeys(wanted) if labels.count(name) > 1]
    if twice:
        raise ValueError(f"{where}: {what} has {len(twice)} column label{'s' if len(twice) > 1 else ''} given "
                         f"more than once: {twice!r} (each column used must have its own label)")


def from_geodataframes(nodes: Any, edges: Any, weight: str | None) -> Parts:
    where = "Network.from_geodataframes"
    require("geopandas", where)  # first: the extra that installs it brings pandas too
    pd = require("pandas", where)
    for frame in (nodes, edges):
        if not isinstance(frame, pd.DataFrame):
            raise TypeError(f"{where}: nodes and edges must be (Geo)DataFrames, not {type(frame).__name__}")
        _check_crs(where, getattr(frame, "crs", None))
    _check_columns(where, nodes, "nodes", ["x", "y", "geometry"])
    ids = id_array(nodes.index.to_numpy(), where)
    index = IdIndex(ids, where)

    if "x" in nodes.columns and "y" in nodes.columns:
        lon, lat = _numbers(where, nodes["x"], "x"), _numbers(where, nodes["y"], "y")
    elif "geometry" in nodes.columns:
        points = nodes.geometry
        if not (points.geom_type == "Point").all():
            raise ValueError(f"{where}: nodes need x and y columns or point geometries")
        lon, lat = points.x.to_numpy(dtype=np.float64), points.y.to_numpy(dtype=np.float64)
    else:
        raise ValueError(f"{where}: nodes need x (longitude) and y (latitude) columns or point geometries")
    _check_coords(where, lat, lon, ids)
    coords = np.column_stack((lat, lon))

    names = [n for n in edges.index.names if n is not None]
    table = edges.reset_index() if {"u", "v"} <= set(names) else edges
    _check_columns(where, table, "edges", table.columns)  # every column is used: ends, weight, key or data
    for column in ("u", "v"):
        if column not in table.columns:
            raise KeyError(f"{where}: edges need u and v (as index levels or columns), got {list(table.columns)}")
    us, vs = table["u"].to_numpy(), table["v"].to_numpy()
    try:
        src, tgt = index.lookup(us), index.lookup(vs)
    except KeyError as error:
        raise ValueError(f"{where}: edge end {error.args[0]!r} is not a node of the nodes frame") from None
    keys = value_array(table["key"].to_numpy()) if "key" in table.columns else None
    weight_name = weight or "weight"
    if weight is None:
        weights = np.ones(len(table), dtype=np.float64)
    else:
        if weight not in table.columns:
            raise KeyError(f"{where}: edges have no {weight!r} column (columns: {list(table.columns)}); "
                           "name the weight column, or weight=None to give every edge 1.0")
        weights = _numbers(where, table[weight], weight)
    shapes = list(table["geometry"].to_numpy()) if "geometry" in table.columns else None
    # With weight=None the weights (1.0) go out under "weight": a column of that name
    # would hide them there, so it is not kept.
    skip = {"u", "v", "key", "geometry", weight_name}
    columns = {str(c): table[c].to_numpy() for c in table.columns if c not in skip}
    return assemble(where, ids, index, src, tgt, weights, coords=coords, keys=keys, edge_data=columns,
                    shapes=shapes, weight_name=weight_name)


def _numbers(where: str, series: Any, name: str) -> npt.NDArray[np.float64]:
    if series.dtype.kind not in "iuf":
        raise TypeError(f"{where}: column {name!r} must hold numbers, got dtype {series.dtype}")
    out: npt.NDArray[np.float64] = series.to_numpy(dtype=np.float64)
    return out


# ---------------------------------------------------------------------- pandas


def _beyond_int64(column: Any) -> bool:
    """Whether an unsigned column holds values that int64 cannot (2**63 and above)."""
    return bool(column.dtype == np.uint64 and len(column) and int(column.max()) > _INT64_MAX)


def from_pandas_edgelist(df: Any, source: str, target: str, weight: str | None, edge_key: str | None,
                         edge_attrs: Iterable[str], node_ids: Sequence[Hashable] | npt.ArrayLike | None) -> Parts:
    where = "Network.from_pandas_edgelist"
    pd = require("pandas", where)
    if not isinstance(df, pd.DataFrame):
        raise TypeError(f"{where}: df must be a pandas DataFrame, not {type(df).__name__}")
    attrs = list(edge_attrs)
    used = [source, target, *([weight] if weight else []), *([edge_key] if edge_key else []), *attrs]
    for column in used:
        if column not in df.columns:
            raise KeyError(f"{where}: df has no column {column!r} (columns: {list(df.columns)})")
    _check_columns(where, df, "df", used)
    us, vs = df[source], df[target]
    for name, col in ((source, us), (target, vs)):
        if col.dtype.kind in "fcb" and len(col):
            raise TypeError(f"{where}: column {name!r} holds {col.dtype} values; node ids must be integers, "
                            "strings or other hashables (a whole-number column with a missing value reads as "
                            "floats: drop those rows and convert with .astype('int64'))")
        missing = np.flatnonzero(col.isna().to_numpy())
        if missing.size:
            raise ValueError(f"{where}: column {name!r} has no id in row {df.index[missing[0]]!r}")
    if node_ids is not None:
        ids = id_array(node_ids, where)
        index = IdIndex(ids, where)
        try:
            src, tgt = index.lookup(us.to_numpy()), index.lookup(vs.to_numpy())
        except KeyError as error:
            raise ValueError(f"{where}: edge end {error.args[0]!r} is not in node_ids") from None
    else:
        # Node numbers in the order ids are first met, row by row: source, then target.
        # Integer columns share int64 unless a value needs more (2**63 and above in a
        # uint64 column): then every id is a Python int, so that no value wraps round
        # onto another.
        integers = us.dtype.kind in "iu" and vs.dtype.kind in "iu"
        wide = integers and (_beyond_int64(us) or _beyond_int64(vs))
        both = np.empty(2 * len(df), dtype=np.int64 if integers and not wide else object)
        if wide:
            both[0::2], both[1::2] = us.to_numpy().tolist(), vs.to_numpy().tolist()
        else:
            both[0::2], both[1::2] = us.to_numpy(dtype=both.dtype), vs.to_numpy(dtype=both.dtype)
        codes, uniques = pd.factorize(both)
        ids = id_array(uniques if isinstance(uniques, np.ndarray) else np.asarray(uniques), where)
        index = IdIndex(ids, where)
        src, tgt = codes[0::2].astype(np.int64), codes[1::2].astype(np.int64)
    keys = value_array(df[edge_key].to_numpy()) if edge_key else None
    weights = np.ones(len(df), dtype=np.float64) if weight is None else _numbers(where, df[weight], weight)
    # An attribute that is the weight column itself is the weights: not kept twice.
    columns = {str(a): df[a].to_numpy() for a in attrs if a != weight}
    return assemble(where, ids, index, src, tgt, weights, keys=keys, edge_data=columns,
                    weight_name=weight or "weight")


# ---------------------------------------------------------------------- SciPy


def from_scipy(matrix: Any) -> Parts:
    where = "Network.from_scipy"
    sparse = require("scipy.sparse", where)
    if not sparse.issparse(matrix):
        raise TypeError(f"{where}: matrix must be a SciPy sparse matrix or array, not {type(matrix).__name__} "
                        "(for a dense array, say which entries are edges: scipy.sparse.coo_array(dense) keeps the "
                        "nonzero ones)")
    rows, cols = matrix.shape
    if rows != cols:
        raise ValueError(f"{where}: matrix must be square, got shape {matrix.shape}")
    if matrix.dtype.kind == "c":
        raise TypeError(f"{where}: matrix must hold real weights, got {matrix.dtype}")
    coo = matrix.tocoo(copy=False)
    ids = np.arange(rows, dtype=np.int64)
    index = IdIndex(ids, where)
    return assemble(where, ids, index, coo.row.astype(np.int64), coo.col.astype(np.int64),
                    coo.data.astype(np.float64))


# ---------------------------------------------------------------------- OSM


class OsmParts(NamedTuple):
    """A network read from an OSM file, and the ways a clipped extract lost nodes from."""

    parts: Parts
    ways_cut: int
    ways_dropped: int


def from_osm(path: Any, speed_profile: dict[str, float], metadata: bool,
             progress: Callable[[float], None] | None = None) -> OsmParts:
    loaded = _nubrix.load_osm_network(path, speed_profile, metadata=metadata, cut_clipped_ways=True,
                                      progress=progress)
    columns: dict[str, npt.NDArray[Any]] = {}
    tags = loaded.metadata
    if tags is not None:
        columns = {key: object_array(tags.get(key)) for key in tags.keys}
    # The way of each edge, under osmnx's name for it.
    columns["osmid"] = np.array(loaded.way_ids, dtype=np.int64)
    with_length_m(columns, loaded.graph, None, "travel_time")
    parts = Parts(loaded.graph, np.array(loaded.node_ids, dtype=np.int64), None, None, columns, None, "travel_time")
    return OsmParts(parts, int(loaded.ways_cut), int(loaded.ways_dropped))


# ---------------------------------------------------------------------- CSV


def _fields(line: bytes) -> list[bytes]:
    """Fields of a line as Graph.from_csv splits them: at commas, blanks trimmed, quotes
    meaning nothing, and no further field after a comma that ends the line."""
    parts = line.split(b",")
    if len(parts) > 1 and parts[-1] == b"":
        parts.pop()
    return [p.strip(b" ") for p in parts]


def from_csv(path: Any, source: str, target: str, weight: str, bidirectional: bool, encoding: str) -> Parts:
    where = "Network.from_csv"
    graph = _nubrix.Graph.from_csv(path, source, target, weight, bidirectional)
    names: dict[bytes, int] = {}
    first_line: list[int] = []  # per name, the line it was first met on
    with open(os.fsencode(path) if isinstance(path, str) else path, "rb") as file:
        header = True
        columns = (0, 1, 2)
        for number, line in enumerate(file, start=1):
            if header:
                line = line.removeprefix(b"\xef\xbb\xbf")
            line = line.removesuffix(b"\n").removesuffix(b"\r")
            if header:
                header = False
                found = {}
                for k, field in enumerate(_fields(line)):
                    for name in (source, target, weight):
                        if field == name.encode():
                            found[name] = k
                            break
                columns = (found[source], found[target], found[weight])
                last = max(columns)
                continue
            if not line:
                continue
            fields = _fields(line)
            if len(fields) <= last:
                continue
            for field in (fields[columns[0]], fields[columns[1]]):
                if field not in names:
                    names[field] = len(names)
                    first_line.append(number)
    if len(names) != graph.node_count:
        raise RuntimeError(f"{where}: read {len(names)} node names but the graph has {graph.node_count} nodes")
    # Names are decoded strictly: bytes that are not text in the encoding stop the load
    # rather than turn into U+FFFD, which would make two names (Latin-1 "M\xfchle" and
    # "M\xf6hle") one node id.
    decoded = []
    for i, raw in enumerate(names):
        try:
            decoded.append(raw.decode(encoding))
        except UnicodeDecodeError as error:
            raise ValueError(f"{where}: {os.fsdecode(path)}: line {first_line[i]}: node name {raw!r} is not "
                             f"{encoding} text ({error.reason} at byte {error.start}); pass the file's encoding, "
                             "for instance encoding='latin-1'") from None
    ids = object_array(decoded)
    return Parts(graph, ids, IdIndex(ids, where), None, {}, None, weight)
