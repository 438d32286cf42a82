"""Networks from and to networkx, pandas, GeoPandas, SciPy and CSV files.

Every converter gathers whole columns first (ids, ends, weights, keys) and maps ids to
node numbers in one vectorised pass; the graph is then made by one ``Graph.from_coo``
call. Edges are handed over already sorted by source (a stable sort, so each node keeps
the order of its edges in the input), which makes the permutation applied to keys,
columns and geometries the one the graph has, whatever the native sort.
"""
from __future__ import annotations

import os
from collections.abc import Hashable, Iterable, Sequence
from itertools import chain, repeat
from operator import is_not, itemgetter, methodcaller
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

import _nubrix

from ._ids import IdIndex, id_array, object_array, plain, value_array
from ._lines import EdgeLines
from ._optional import require

if TYPE_CHECKING:
    from .network import Network

_MISSING = object()
_values = methodcaller("values")
_second = itemgetter(1)
_BLOCK = 256  # sources per block of the networkx traversal
_get_x, _get_y, _get_geometry = methodcaller("get", "x"), methodcaller("get", "y"), methodcaller("get", "geometry")
_item_x, _item_y = itemgetter("x"), itemgetter("y")
_NUMBER_TYPES = (int, float, np.integer, np.floating)
_NOT_NUMBERS = (bool, np.bool_)
_MAX_NODES = 0xFFFFFFFF - 1


def _all_numbers(values: list[Any]) -> bool:
    return all(issubclass(t, _NUMBER_TYPES) and not issubclass(t, _NOT_NUMBERS) for t in set(map(type, values)))


def _column(values: list[Any]) -> npt.NDArray[Any]:
    """An edge column: numeric when every value is a number, else objects as they are."""
    if values and _all_numbers(values):
        return np.array(values)
    if values and all(type(v) is bool for v in values):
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


def assemble(
    cls: type[Network],
    where: str,
    ids: npt.NDArray[Any],
    index: IdIndex | None,
    src: npt.NDArray[np.int64],
    tgt: npt.NDArray[np.int64],
    weights: npt.NDArray[np.float64],
    *,
    coords: npt.NDArray[np.float64] | None = None,
    keys: npt.NDArray[Any] | None = None,
    edge_data: dict[str, npt.NDArray[Any]] | None = None,
    shapes: Sequence[Any] | None = None,
    weight_name: str = "weight",
) -> Network:
    """The network of edges given in input order, put into CSR order (stable by source).

    `shapes` are shapely lines (or None) per edge, turned into the edge geometry when it
    is first read (the graph alone is then made without that cost)."""
    n = ids.size
    if n > _MAX_NODES:
        raise ValueError(f"{where}: at most {_MAX_NODES} nodes, got {n}")
    _check_weights(where, weights, ids, src, tgt, keys)
    order = np.argsort(src, kind="stable")
    graph = _nubrix.Graph.from_coo(n, src[order].astype(np.uint32), tgt[order].astype(np.uint32),
                                   weights[order], coords)
    net = cls(
        graph,
        ids,
        edge_keys=None if keys is None else keys[order],
        edge_data={name: column[order] for name, column in (edge_data or {}).items()},
        weight_name=weight_name,
    )
    net._index = index
    if shapes is not None and coords is not None:
        shapely = require("shapely", where)
        given, ends = shapes, (src[order], tgt[order])

        def lines() -> EdgeLines:
            column = np.empty(len(given), dtype=object)
            column[:] = given
            return _edge_geometry(shapely, column[order], coords, *ends)

        net._lazy_geometry = lines
    return net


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


# ---------------------------------------------------------------------- networkx


def from_networkx(cls: type[Network], G: Any, weight: str | None, edge_attrs: Iterable[str], geometry: bool) -> Network:
    where = "Network.from_networkx"
    nx = require("networkx", where)
    if not isinstance(G, nx.Graph):
        raise TypeError(f"{where}: G must be a networkx graph, not {type(G).__name__}")
    multi = G.is_multigraph()
    attrs = list(edge_attrs)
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
    # the direction it was not drawn in when the geometry is made.
    factories = ("adjlist_outer_dict_factory", "adjlist_inner_dict_factory", "edge_key_dict_factory")
    dict_based = all(getattr(G, f, dict) is dict for f in (*factories, "edge_attr_dict_factory"))
    # The unbound methods skip making a bound method object per call.
    values = dict.values if dict_based else _values
    want_lines = geometry and coords is not None
    neighbours = list(map(_second, G.adjacency()))
    targets: list[Any] = []
    pairs: list[int] = []     # per source, its neighbours
    parallel: list[int] = []  # per neighbour, its edges (multigraphs)
    key_list: list[Any] = []
    dicts: list[dict[str, Any]] = []
    found: list[Any] | None = []
    lines: list[Any] = []
    by_weight = itemgetter(weight) if weight is not None else None
    # Block by block of sources, every column of the block is read while its dicts are
    # still in the processor's cache: the whole graph's dicts do not fit, and one pass
    # per column over all of them costs a cache miss per dict each time.
    for start in range(0, len(neighbours), _BLOCK):
        block = neighbours[start:start + _BLOCK]
        targets.extend(chain.from_iterable(block))
        pairs.extend(map(len, block))
        if multi:
            per_pair = list(chain.from_iterable(map(values, block)))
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

    columns = {a: _column([d.get(a) for d in dicts]) for a in attrs}
    # (list.count(None) would call shapely's __eq__, written in Python, on each line)
    shapes = lines if want_lines and any(map(is_not, lines, repeat(None))) else None

    return assemble(cls, where, ids, None, src, tgt, weights, coords=coords, keys=keys, edge_data=columns,
                    shapes=shapes, weight_name=weight or "weight")


def to_networkx(net: Network, multigraph: bool | None) -> Any:
    where = "Network.to_networkx"
    nx = require("networkx", where)
    edges = net.edges
    parallel = bool((edges.key != 0).any()) if net.edge_keys is None else _has_parallel(net)
    multi = (net.edge_keys is not None or parallel) if multigraph is None else multigraph
    if not multi and parallel:
        raise ValueError(f"{where}: the network has parallel edges; a DiGraph cannot hold them (multigraph=True)")
    G = nx.MultiDiGraph() if multi else nx.DiGraph()
    ids = net.node_ids.tolist()
    if net.graph.has_coordinates:
        G.graph["crs"] = "epsg:4326"
        G.add_nodes_from(zip(ids, ({"y": y, "x": x} for y, x in net.graph.node_coordinates().tolist())))
    else:
        G.add_nodes_from(ids)
    names = [net.weight_name, *net.edge_data]
    columns = [edges.weight.tolist(), *(c.tolist() for c in net.edge_data.values())]
    if net.edge_geometry is not None:
        shapely = require("shapely", where)
        names.append("geometry")
        columns.append(list(_shapely_lines(shapely, net.edge_geometry)))
    data = [{k: v for k, v in zip(names, row) if v is not None} for row in zip(*columns)]
    if multi:
        G.add_edges_from(zip(edges.u.tolist(), edges.v.tolist(), edges.key.tolist(), data))
    else:
        G.add_edges_from(zip(edges.u.tolist(), edges.v.tolist(), data))
    return G


def _has_parallel(net: Network) -> bool:
    from .network import _parallel_ranks

    sources, targets, _ = net.graph.to_coo()
    return bool((_parallel_ranks(sources, targets) > 0).any())


def _shapely_lines(shapely: Any, lines: EdgeLines) -> npt.NDArray[np.object_]:
    """The lines as shapely LineStrings (longitude first), in one call."""
    if not len(lines):
        return np.empty(0, dtype=object)
    out: npt.NDArray[np.object_] = shapely.linestrings(lines.points[:, ::-1], indices=lines.owners())
    return out


# ---------------------------------------------------------------------- GeoPandas


def to_geodataframes(net: Network) -> tuple[Any, Any]:
    where = "Network.to_geodataframes"
    gpd = require("geopandas", where)  # first: the extra that installs it brings pandas too
    pd = require("pandas", where)
    shapely = require("shapely", where)
    if not net.graph.has_coordinates:
        raise ValueError(f"{where}: the graph has no node coordinates")
    coords = net.graph.node_coordinates()
    lat, lon = coords[:, 0], coords[:, 1]
    node_index = pd.Index(net.node_ids, name="osmid", tupleize_cols=False)
    nodes = gpd.GeoDataFrame({"y": lat, "x": lon}, index=node_index,
                             geometry=shapely.points(lon, lat), crs="EPSG:4326")
    edges = net.edges
    if net.edge_geometry is not None:
        lines = _shapely_lines(shapely, net.edge_geometry)
    else:
        sources, targets, _ = net.graph.to_coo()
        ends = np.stack((coords[sources][:, ::-1], coords[targets][:, ::-1]), axis=1)
        lines = shapely.linestrings(ends) if ends.size else np.empty(0, dtype=object)
    edge_index = pd.MultiIndex.from_arrays([edges.u, edges.v, edges.key], names=["u", "v", "key"])
    columns: dict[str, Any] = {net.weight_name: edges.weight}
    columns.update(net.edge_data)
    frame = gpd.GeoDataFrame(columns, index=edge_index, geometry=gpd.GeoSeries(lines, index=edge_index),
                             crs="EPSG:4326")
    return nodes, frame


def from_geodataframes(cls: type[Network], nodes: Any, edges: Any, weight: str | None) -> Network:
    where = "Network.from_geodataframes"
    require("geopandas", where)  # first: the extra that installs it brings pandas too
    pd = require("pandas", where)
    for frame in (nodes, edges):
        if not isinstance(frame, pd.DataFrame):
            raise TypeError(f"{where}: nodes and edges must be (Geo)DataFrames, not {type(frame).__name__}")
        _check_crs(where, getattr(frame, "crs", None))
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
    for column in ("u", "v"):
        if column not in table.columns:
            raise KeyError(f"{where}: edges need u and v (as index levels or columns), got {list(table.columns)}")
    us, vs = table["u"].to_numpy(), table["v"].to_numpy()
    try:
        src, tgt = index.lookup(us), index.lookup(vs)
    except KeyError as error:
        raise ValueError(f"{where}: edge end {error.args[0]!r} is not a node of the nodes frame") from None
    keys = value_array(table["key"].to_numpy()) if "key" in table.columns else None
    if weight is None:
        weights = np.ones(len(table), dtype=np.float64)
    else:
        if weight not in table.columns:
            raise KeyError(f"{where}: edges have no {weight!r} column (columns: {list(table.columns)}); "
                           "name the weight column, or weight=None to give every edge 1.0")
        weights = _numbers(where, table[weight], weight)
    shapes = list(table["geometry"].to_numpy()) if "geometry" in table.columns else None
    skip = {"u", "v", "key", "geometry", weight}
    columns = {str(c): table[c].to_numpy() for c in table.columns if c not in skip}
    return assemble(cls, where, ids, index, src, tgt, weights, coords=coords, keys=keys, edge_data=columns,
                    shapes=shapes, weight_name=weight or "weight")


def _numbers(where: str, series: Any, name: str) -> npt.NDArray[np.float64]:
    if series.dtype.kind not in "iuf":
        raise TypeError(f"{where}: column {name!r} must hold numbers, got dtype {series.dtype}")
    out: npt.NDArray[np.float64] = series.to_numpy(dtype=np.float64)
    return out


# ---------------------------------------------------------------------- pandas


def from_pandas_edgelist(cls: type[Network], df: Any, source: str, target: str, weight: str | None,
                         edge_key: str | None, edge_attrs: Iterable[str],
                         node_ids: Sequence[Hashable] | npt.ArrayLike | None) -> Network:
    where = "Network.from_pandas_edgelist"
    pd = require("pandas", where)
    if not isinstance(df, pd.DataFrame):
        raise TypeError(f"{where}: df must be a pandas DataFrame, not {type(df).__name__}")
    attrs = list(edge_attrs)
    for column in [source, target, *([weight] if weight else []), *([edge_key] if edge_key else []), *attrs]:
        if column not in df.columns:
            raise KeyError(f"{where}: df has no column {column!r} (columns: {list(df.columns)})")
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
        integers = us.dtype.kind in "iu" and vs.dtype.kind in "iu"
        both = np.empty(2 * len(df), dtype=np.int64 if integers else object)
        both[0::2], both[1::2] = us.to_numpy(dtype=both.dtype), vs.to_numpy(dtype=both.dtype)
        codes, uniques = pd.factorize(both)
        ids = id_array(uniques if isinstance(uniques, np.ndarray) else np.asarray(uniques), where)
        index = IdIndex(ids, where)
        src, tgt = codes[0::2].astype(np.int64), codes[1::2].astype(np.int64)
    keys = value_array(df[edge_key].to_numpy()) if edge_key else None
    weights = np.ones(len(df), dtype=np.float64) if weight is None else _numbers(where, df[weight], weight)
    columns = {str(a): df[a].to_numpy() for a in attrs}
    return assemble(cls, where, ids, index, src, tgt, weights, keys=keys, edge_data=columns,
                    weight_name=weight or "weight")


# ---------------------------------------------------------------------- SciPy


def from_scipy(cls: type[Network], matrix: Any) -> Network:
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
    return assemble(cls, where, ids, index, coo.row.astype(np.int64), coo.col.astype(np.int64),
                    coo.data.astype(np.float64))


# ---------------------------------------------------------------------- CSV


def _fields(line: bytes) -> list[bytes]:
    """Fields of a line as Graph.from_csv splits them: at commas, blanks trimmed, quotes
    meaning nothing, and no further field after a comma that ends the line."""
    parts = line.split(b",")
    if len(parts) > 1 and parts[-1] == b"":
        parts.pop()
    return [p.strip(b" ") for p in parts]


def from_csv(cls: type[Network], path: Any, source: str, target: str, weight: str, bidirectional: bool) -> Network:
    where = "Network.from_csv"
    graph = _nubrix.Graph.from_csv(path, source, target, weight, bidirectional)
    names: dict[bytes, int] = {}
    with open(os.fsencode(path) if isinstance(path, str) else path, "rb") as file:
        header = True
        columns = (0, 1, 2)
        for line in file:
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
            names.setdefault(fields[columns[0]], len(names))
            names.setdefault(fields[columns[1]], len(names))
    if len(names) != graph.node_count:
        raise RuntimeError(f"{where}: read {len(names)} node names but the graph has {graph.node_count} nodes")
    ids = object_array([name.decode("utf-8", errors="replace") for name in names])
    return cls(graph, ids, weight_name=weight)
