"""Results as pandas DataFrames and GeoPandas GeoDataFrames.

``to_frame(result, network)`` turns a result of the library into a DataFrame, one row per
thing the result rates; ``to_geodataframe(result, network)`` adds the geometry of each row in
EPSG:4326 (longitude, latitude). Both dispatch on the result's type through one table,
``PARTS``, and a result with several tables (a location's summary and its curve, say) gives
the one named by ``part``:

===================================  =====================  ============================================
result                               part (first: default)  one row per
===================================  =====================  ============================================
RouteResult (Network.route)          route                  the route (LineString)
FragilityResult (route, filtered,    edges                  route edge, in route order (LineString)
hershberger_suri, bernstein_approx)
list of FragilityResult (batch)      pairs                  origin-destination pair (its route)
list of AlternateRouteResult         routes                 alternative route (its path)
EdgeFragilityResult                  edges                  CSR edge
BetweennessResult                    edges, nodes           CSR edge; node (Point)
ClosureRiskData                      edges                  CSR edge
EdgeBridgeInfo                       edges                  CSR edge
BridgeResult, BridgeClassification   edges                  bridge pair
NetworkDisruption                    edges, rounds          CSR edge; failure round (no geometry)
CascadeFragilityResult               edges                  failed edge
list of CascadeAlphaPoint            curve                  tolerance (no geometry)
list of (u, v) pairs, EdgeList       edges                  pair, read as an edge; EdgeList's edges
StochasticFragilityResult            runs, edges            Monte Carlo run (no geometry); CSR edge
LocationFragilityResult              summary, curve, runs,  the place (Point: pass ``center``); level;
                                     removals               run and level; removed edge
TiledFragilityResult, TileResults    tiles                  tile (Polygon), with its row and column
ProgressiveFragilityResult           curve, runs, removals  level; run and level; removed edge
CountyFragilityResult, list of it    summary                county (Polygon: pass ``regions``)
UncertaintyResult                    runs                   ensemble run (no geometry)
ScenarioResult                       summary                baseline and scenario (no geometry)
WeightSensitivityResult              grid                   weights of the grid (no geometry)
RegionAssignment                     regions                region (Polygon)
InterRegionFragilityResult           pairs, curve           region pair; pair and level (no geometry)
===================================  =====================  ============================================

Conventions:

* Rows of edges carry ``edge`` (the CSR index, missing where a pair names no edge), ``u`` and
  ``v`` (the user's node ids, from ``network.node_ids``), ``key`` where the network has edge
  keys, and the network's ``edge_data`` columns (road ``name``, ``highway`` class, ...). A
  route edge is the lightest of the parallel edges of its step (the one a shortest path
  takes); in a list of pairs the k-th entry of a pair is its k-th parallel edge in CSR order
  (as ``edge_failure_round`` reads a removal sequence), and a bridge pair, listed smaller id
  first, is its first edge in either direction.
* Distances in the graph's weight unit end in that unit: ``replacement_distance_s`` when the
  unit is ``"s"``. The unit is the ``weight_unit`` argument, else the network's ``weight_unit``
  attribute where it has one; without either the name has no suffix (``replacement_distance``).
  Ratios, risks, fractions and counts have no unit.
* Infinite values stay ``inf``; a node id of 4294967295 (no node) becomes a missing id
  (``pd.NA`` for integer ids, ``None`` for others); NaN stays NaN where the library uses it
  for "never" (``stranded_round``).
* Fragility rows (route edges, edges of ``edge_fragility``, the bottleneck of each pair of a
  batch) also carry a column to colour maps by: ``cut_off`` (True where the failure leaves no
  replacement: the trip is cut off) and the extra time of the detour, ``extra_minutes`` where
  the weights are seconds (``extra_distance_m`` in metres, ``extra_distance`` without a unit),
  finite wherever the trip is not cut off and missing (NaN) where it is. A ratio column with
  one infinite value would leave one colour for every other row; ``frame.plot(column=
  "extra_minutes", missing_kwds={"color": "black"})`` draws the cut-off rows apart.
* Geometry is built for all rows at once (``shapely.linestrings`` / ``shapely.polygons``), from
  the OSM way shape where ``network.edge_geometry`` holds it, else from the node coordinates.
  A route of fewer than two nodes has no geometry (None).

A result of a :class:`nubrix.Network` method (:mod:`nubrix.results`) is read as the library's
record it holds, on its network; given a network too, that must be the result's (the same
:attr:`~nubrix.Network.fingerprint`: graph and ids), which gives an unpickled result its
ids back. For such results ``pairs`` are in the network's ids. The network is the one given,
else the one the result was computed on. Every result of the library records the fingerprint of the
graph it was computed on (``graph_fingerprint``), and a network of another graph is refused,
as is one whose weights are of another unit than those of the result's own network. Without a
network, ``to_frame`` names nodes by their numbers and leaves out what needs the graph (``edge``
of pairs, keys, edge data); ``to_geodataframe`` always needs the network.
"""
from __future__ import annotations

import math
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

import _nubrix

from ._optional import require
from ._edges import EdgeIndex as _EdgeIndex, edge_index as _edge_index
from ._tiles import TileResults, tile_grid
from .network import Network
from .results import NetworkResult, unwrap

#: The node id the library uses for "no node" (in removed-edge pairs and predecessors).
INVALID_NODE = 0xFFFFFFFF

#: The coordinate reference system of every geometry: longitude and latitude in degrees.
CRS = "EPSG:4326"

IntArray = npt.NDArray[np.int64]
FloatArray = npt.NDArray[np.float64]


# ---------------------------------------------------------------------------------------------
# What a builder gives back


@dataclass
class Table:
    """Columns of a frame in order, and how to make its geometry when asked (None: it has none)."""

    columns: dict[str, Any]
    geometry: Callable[[], Any] | None = None
    rows: int | None = None


@dataclass
class _Context:
    """The network (or None), the weight unit and the keyword options of one call."""

    network: Network | None
    unit: str | None
    options: dict[str, Any] = field(default_factory=dict)

    def weight_name(self, name: str) -> str:
        return f"{name}_{self.unit}" if self.unit else name

    def extra(self, name: str = "extra") -> tuple[str, float]:
        """(column name, factor) of a distance over the trip's: minutes where the weights are
        seconds (``extra_minutes``, the column maps colour by), else in the weight unit
        (``extra_distance_m``, ``extra_distance``)."""
        if self.unit == "s":
            return f"{name}_minutes", 1.0 / 60.0
        return self.weight_name(f"{name}_distance"), 1.0

    def need_network(self, what: str) -> Network:
        if self.network is None:
            raise ValueError(f"{what} needs the network the result was computed on (network=...)")
        return self.network


# ---------------------------------------------------------------------------------------------
# Columns


def _pandas() -> Any:
    return require("pandas", "nubrix.to_frame")


def _nullable(values: npt.NDArray[Any], missing: npt.NDArray[np.bool_]) -> Any:
    """An integer array with pandas' missing value where `missing` holds."""
    pd = _pandas()
    kind = "UInt64" if values.dtype.kind == "u" else "Int64"
    return pd.arrays.IntegerArray(np.where(missing, 0, values).astype(kind.lower()), missing)


def _node_ids(ctx: _Context, nodes: npt.ArrayLike) -> Any:
    """The user's ids of node numbers; INVALID_NODE (or any number outside the graph) is missing."""
    numbers = np.asarray(nodes, dtype=np.int64).reshape(-1)
    ids = ctx.network.node_ids if ctx.network is not None else None
    n = len(ids) if ids is not None else INVALID_NODE
    missing = (numbers < 0) | (numbers >= n) | (numbers == INVALID_NODE)
    if ids is None:
        return numbers if not missing.any() else _nullable(numbers, missing)
    out = _gather(ids, np.where(missing, -1, numbers))
    if ids.dtype == object:  # ids as given (pandas would infer its string dtype, missing as NaN)
        return _pandas().Series(out, dtype=object)
    return out


def _gather(values: npt.NDArray[Any], at: IntArray) -> Any:
    """values[at], missing where at is -1 (NaN for floats, NA for integers and booleans, None
    for others)."""
    missing = at < 0
    if not missing.any():
        return values[at]
    picked = values[np.where(missing, 0, at)] if len(values) else np.zeros(len(at), dtype=values.dtype)
    if values.dtype.kind in "iu":
        return _nullable(picked, missing)
    if values.dtype.kind == "b":
        return _pandas().arrays.BooleanArray(picked, missing)
    if values.dtype.kind == "f":
        return np.where(missing, np.nan, picked)
    out = picked.astype(object)
    out[missing] = None
    return out


def _edge_ids(edges: IntArray) -> Any:
    """CSR edge indices, missing where -1."""
    return _nullable(edges, edges < 0) if (edges < 0).any() else edges


def _edge_columns(ctx: _Context, edges: IntArray, u: IntArray | None = None, v: IntArray | None = None
                  ) -> dict[str, Any]:
    """edge, u, v, key and the network's edge data of CSR edges (-1: none, then u and v name the
    pair's nodes)."""
    network = ctx.network
    columns: dict[str, Any] = {}
    if network is None:  # no graph to name edges by: the nodes the result gives
        columns["u"] = _node_ids(ctx, u if u is not None else np.empty(0))
        columns["v"] = _node_ids(ctx, v if v is not None else np.empty(0))
        return columns
    index = _edge_index(network)
    if u is None or v is None:
        u, v = index.sources[edges], index.targets[edges]
    columns["edge"] = _edge_ids(edges)
    columns["u"] = _node_ids(ctx, u)
    columns["v"] = _node_ids(ctx, v)
    if network.edge_keys is not None:
        columns["key"] = _gather(network.edge_keys, edges)
    for name, values in network.edge_data.items():
        if name not in columns:
            columns[name] = _gather(values, edges)
    return columns


def _pairs_array(pairs: Sequence[tuple[int, int]] | npt.ArrayLike) -> tuple[IntArray, IntArray]:
    array = np.asarray(pairs, dtype=np.int64).reshape(-1, 2)
    return array[:, 0], array[:, 1]


# ---------------------------------------------------------------------------------------------
# Geometry, all rows at once


def _shapely() -> Any:
    return require("shapely", "nubrix.to_geodataframe")


def _coordinates(network: Network) -> FloatArray:
    coords = network.graph.node_coordinates()
    if len(coords) != network.graph.node_count:
        raise ValueError("to_geodataframe: the network's graph has no node coordinates, so its rows have no place "
                         "(load it with coordinates, or use to_frame)")
    return coords


def _edge_pieces(network: Network, edges: IntArray, u: IntArray, v: IntArray) -> tuple[FloatArray, IntArray]:
    """(points as [lat, lon] rows, points per edge) of each edge: its way shape where the network
    has one, else the straight line between its two nodes; an edge whose node is missing has 0."""
    coords = _coordinates(network)
    n = len(coords)
    ends_ok = (u >= 0) & (u < n) & (v >= 0) & (v < n)
    counts = np.where(ends_ok, 2, 0).astype(np.int64)
    shaped = np.zeros(len(edges), dtype=bool)
    if network.edge_geometry is not None:
        _, offsets = _edge_index(network).geometry_points(network)
        has = edges >= 0
        lengths = np.zeros(len(edges), dtype=np.int64)
        lengths[has] = offsets[edges[has] + 1] - offsets[edges[has]]
        shaped = lengths >= 2
        counts[shaped] = lengths[shaped]
    total = int(counts.sum())
    out = np.empty((total, 2), dtype=np.float64)
    starts = np.zeros(len(edges), dtype=np.int64)
    if len(edges):
        np.cumsum(counts[:-1], out=starts[1:])
    straight = ends_ok & ~shaped
    out[starts[straight]] = coords[u[straight]]
    out[starts[straight] + 1] = coords[v[straight]]
    if shaped.any():
        points, offsets = _edge_index(network).geometry_points(network)
        lengths = counts[shaped]
        source = np.repeat(offsets[edges[shaped]] - np.cumsum(lengths) + lengths, lengths) + np.arange(lengths.sum())
        target = np.repeat(starts[shaped] - np.cumsum(lengths) + lengths, lengths) + np.arange(lengths.sum())
        out[target] = points[source]
    return out, counts


def _lines(points: FloatArray, counts: IntArray) -> Any:
    """One LineString per entry of `counts` (points in [lat, lon] rows); None where fewer than two."""
    shapely = _shapely()
    if len(counts) and (counts == 2).all():  # straight edges only: one (k, 2, 2) block, no index
        return shapely.linestrings(points[:, ::-1].reshape(-1, 2, 2))
    result = np.full(len(counts), None, dtype=object)
    keep = counts >= 2
    if keep.any():
        rows = np.repeat(np.arange(len(counts)), counts)
        take = keep[rows]
        kept_rank = np.cumsum(keep) - 1  # shapely numbers the lines it makes 0, 1, 2, ... without gaps
        lines = shapely.linestrings(points[take][:, ::-1], indices=kept_rank[rows[take]])
        result[keep] = lines
    return result


def _edge_lines(network: Network, edges: IntArray, u: IntArray | None = None, v: IntArray | None = None) -> Any:
    index = _edge_index(network)
    if u is None or v is None:
        u, v = index.sources[edges], index.targets[edges]
    return _lines(*_edge_pieces(network, edges, u, v))


def _path_lines(network: Network, paths: Sequence[Sequence[int]]) -> Any:
    """One LineString per node path, through the shapes of the lightest edge of each step."""
    index = _edge_index(network)
    steps = np.fromiter((max(len(p) - 1, 0) for p in paths), dtype=np.int64, count=len(paths))
    nodes = [np.asarray(p, dtype=np.int64) for p in paths if len(p) >= 2]
    u = np.concatenate([p[:-1] for p in nodes]) if nodes else np.empty(0, dtype=np.int64)
    v = np.concatenate([p[1:] for p in nodes]) if nodes else np.empty(0, dtype=np.int64)
    edges = index.lightest(u, v)
    points, counts = _edge_pieces(network, edges, u, v)
    # Every step after the first of its path starts where the last one ended: drop that point.
    first_step = np.zeros(len(u), dtype=bool)
    first_step[np.cumsum(steps[steps > 0])[:-1]] = True
    if len(u):
        first_step[0] = True
    piece_start = np.zeros(len(u), dtype=np.int64)
    if len(u):
        np.cumsum(counts[:-1], out=piece_start[1:])
    keep = np.ones(len(points), dtype=bool)
    drop = ~first_step & (counts > 0)
    keep[piece_start[drop]] = False
    counts = counts - drop
    path_of_step = np.repeat(np.arange(len(paths)), steps)
    per_path = np.bincount(path_of_step, weights=counts, minlength=len(paths)).astype(np.int64)
    return _lines(points[keep], per_path)


def _points(lat: npt.ArrayLike, lon: npt.ArrayLike) -> Any:
    return _shapely().points(np.asarray(lon, dtype=np.float64), np.asarray(lat, dtype=np.float64))


def _rings(rings: Sequence[Sequence[_nubrix.Coord]]) -> Any:
    """One Polygon per ring of Coords (closed if open); None for a ring of fewer than 3 vertices."""
    shapely = _shapely()
    counts = np.fromiter((len(r) for r in rings), dtype=np.int64, count=len(rings))
    result = np.full(len(rings), None, dtype=object)
    keep = counts >= 3
    if keep.any():
        flat = np.array([(c.lon, c.lat) for r, k in zip(rings, keep) if k for c in r], dtype=np.float64)
        rows = np.repeat(np.arange(int(keep.sum())), counts[keep])
        result[keep] = shapely.polygons(shapely.linearrings(flat, indices=rows))
    return result


# ---------------------------------------------------------------------------------------------
# Builders, one per result type and part


def _route_edges(result: _nubrix.FragilityResult, ctx: _Context) -> Table:
    entries = result.edge_fragilities
    u = np.fromiter((e.source for e in entries), dtype=np.int64, count=len(entries))
    v = np.fromiter((e.target for e in entries), dtype=np.int64, count=len(entries))
    edges = _edge_index(ctx.network).lightest(u, v) if ctx.network is not None else np.full(len(u), -1, np.int64)
    columns = {"step": np.arange(len(entries), dtype=np.int64), **_edge_columns(ctx, edges, u, v)}
    replacement = np.fromiter((e.replacement_distance for e in entries), dtype=np.float64, count=len(entries))
    columns[ctx.weight_name("replacement_distance")] = replacement
    columns["fragility_ratio"] = np.fromiter((e.fragility_ratio for e in entries), dtype=np.float64,
                                             count=len(entries))
    columns.update(_extra_columns(ctx, replacement, np.full(len(entries), result.primary_distance)))
    return Table(columns, lambda: _edge_lines(ctx.need_network("route edges"), edges, u, v), len(entries))


def _extra_columns(ctx: _Context, replacement: FloatArray, base: FloatArray, prefix: str = "") -> dict[str, Any]:
    """``cut_off`` (no replacement: the failure cuts the trip off) and the extra time or distance
    over `base` (``extra_minutes`` where the weights are seconds), missing (NaN) where cut off:
    a finite column to colour maps by, whose missing rows GeoPandas' ``missing_kwds`` draws
    apart, where a ratio column with one infinite value leaves one colour for all the others."""
    cut = np.isinf(replacement) & (replacement > 0)
    name, factor = ctx.extra()
    with np.errstate(invalid="ignore"):
        extra = np.where(cut, np.nan, (replacement - base) * factor)
    return {f"{prefix}cut_off": cut, f"{prefix}{name}": extra}


def _batch_pairs(results: Sequence[_nubrix.FragilityResult], ctx: _Context) -> Table:
    pairs = ctx.options.get("pairs")
    count = len(results)
    if pairs is not None:
        if len(pairs) != count:
            raise ValueError(f"to_frame: pairs has {len(pairs)} entries for {count} results")
        origin, destination = _pairs_array(pairs)
    else:  # the ends of each route; a pair without a route has none
        paths = [r.primary_path for r in results]
        origin = np.array([p[0] if p else INVALID_NODE for p in paths], dtype=np.int64)
        destination = np.array([p[-1] if p else INVALID_NODE for p in paths], dtype=np.int64)
    worst = [r.bottleneck() for r in results]
    primary = np.array([r.primary_distance for r in results], dtype=np.float64)
    worst_replacement = np.array([w.replacement_distance if w else np.nan for w in worst], dtype=np.float64)
    no_route = np.array([w is None for w in worst], dtype=bool)
    extra = _extra_columns(ctx, worst_replacement, primary, "bottleneck_")
    pd = _pandas()
    columns: dict[str, Any] = {
        "pair": np.arange(count, dtype=np.int64),
        "origin": _node_ids(ctx, origin),
        "destination": _node_ids(ctx, destination),
        ctx.weight_name("primary_distance"): primary,
        "route_edges": np.array([len(r.edge_fragilities) for r in results], dtype=np.int64),
        "cut_off_edges": np.array([sum(math.isinf(e.replacement_distance) for e in r.edge_fragilities)
                                   for r in results], dtype=np.int64),
        "bottleneck_u": _node_ids(ctx, [w.source if w else INVALID_NODE for w in worst]),
        "bottleneck_v": _node_ids(ctx, [w.target if w else INVALID_NODE for w in worst]),
        ctx.weight_name("bottleneck_replacement_distance"): worst_replacement,
        "bottleneck_fragility_ratio": np.array([w.fragility_ratio if w else np.nan for w in worst], dtype=np.float64),
        # A pair without a route has no bottleneck: neither cut off nor not.
        "bottleneck_cut_off": pd.arrays.BooleanArray(extra["bottleneck_cut_off"], no_route),
        **{name: values for name, values in extra.items() if name != "bottleneck_cut_off"},
    }
    return Table(columns, lambda: _path_lines(ctx.need_network("routes"), [r.primary_path for r in results]), count)


def _route(result: _nubrix.RouteResult, ctx: _Context) -> Table:
    network = ctx.network
    path = list(result.path)
    # The trip asked (a Network's route remembers it), else the ends of the path.
    ends = list(ctx.options.get("pair") or (path[0] if path else INVALID_NODE, path[-1] if path else INVALID_NODE))
    columns: dict[str, Any] = {
        "origin": _node_ids(ctx, ends[:1]),
        "destination": _node_ids(ctx, ends[1:]),
        ctx.weight_name("distance"): np.array([result.distance], dtype=np.float64),
        "nodes": np.array([len(path)], dtype=np.int64),
    }
    if network is not None and "length_m" in network.edge_data and len(path) >= 2:
        nodes = np.asarray(path, dtype=np.int64)
        steps = _edge_index(network).lightest(nodes[:-1], nodes[1:])
        columns["length_m"] = np.array([np.asarray(network.edge_data["length_m"], dtype=np.float64)[steps].sum()])
    return Table(columns, lambda: _path_lines(ctx.need_network("routes"), [path]), 1)


def _alternatives(routes: Sequence[_nubrix.AlternateRouteResult], ctx: _Context) -> Table:
    paths = [r.path for r in routes]
    columns = {
        "route": np.arange(len(routes), dtype=np.int64),
        "origin": _node_ids(ctx, [p[0] if p else INVALID_NODE for p in paths]),
        "destination": _node_ids(ctx, [p[-1] if p else INVALID_NODE for p in paths]),
        ctx.weight_name("distance"): np.array([r.distance for r in routes], dtype=np.float64),
        "stretch": np.array([r.stretch for r in routes], dtype=np.float64),
        "sharing": np.array([r.sharing for r in routes], dtype=np.float64),
        "nodes": np.array([len(p) for p in paths], dtype=np.int64),
    }
    return Table(columns, lambda: _path_lines(ctx.need_network("routes"), paths), len(routes))


def _per_edge(ctx: _Context, values: Mapping[str, npt.ArrayLike], what: str) -> Table:
    """A table of one row per CSR edge of the network's graph, with the given columns."""
    # pandas Categoricals (closure tiers) stay as they are; anything else becomes an array.
    arrays: dict[str, Any] = {name: column if hasattr(column, "categories") else np.asarray(column)
                              for name, column in values.items()}
    lengths = {name: len(column) for name, column in arrays.items()}
    m = ctx.network.graph.edge_count if ctx.network is not None else (max(lengths.values()) if lengths else 0)
    wrong = {name: n for name, n in lengths.items() if n != m}
    if wrong:
        raise ValueError(f"{what}: the network's graph has {m} edges, but {wrong} (values per edge expected: "
                         f"is this the network the result was computed on?)")
    edges = np.arange(m, dtype=np.int64)
    columns: dict[str, Any] = _edge_columns(ctx, edges) if ctx.network is not None else {"edge": edges}
    _keep_clashing_edge_data(columns, arrays, ctx)
    columns.update(arrays)
    return Table(columns, lambda: _edge_lines(ctx.need_network(what), edges), m)


def _keep_clashing_edge_data(columns: dict[str, Any], results: Mapping[str, Any], ctx: _Context) -> None:
    """An edge data column named like a result column (an attribute ``max`` or ``length_m``
    beside the exposure's statistics) stays, renamed ``edge_<name>`` (``edge_edge_<name>``
    when that is taken too) and in its place: the result keeps its documented name."""
    data = ctx.network.edge_data if ctx.network is not None else {}
    clashes = [name for name in data if name in results and name in columns]
    if not clashes:
        return
    taken = set(columns) | set(results)
    renamed: dict[str, str] = {}
    for name in clashes:
        new = f"edge_{name}"
        while new in taken:
            new = f"edge_{new}"
        taken.add(new)
        renamed[name] = new
    kept = {renamed.get(name, name): values for name, values in columns.items()}
    columns.clear()
    columns.update(kept)


def _edge_fragility(result: _nubrix.EdgeFragilityResult, ctx: _Context) -> Table:
    replacement = np.asarray(result.replacement_distance, dtype=np.float64)
    ratio = np.asarray(result.fragility_ratio, dtype=np.float64)
    values: dict[str, npt.ArrayLike] = {
        ctx.weight_name("replacement_distance"): replacement,
        "fragility_ratio": ratio,
        "is_bridge": result.is_bridge.astype(bool),
        "stranded_count": result.stranded_count,
    }
    # The detour between the edge's end nodes over their distance without a failure, the
    # distance the ratio divides by (replacement / ratio). An edge whose ratio was not
    # computed (a self loop; compute_ratio off: no replacement, ratio 1) is neither cut off
    # nor has a detour.
    with np.errstate(divide="ignore", invalid="ignore"):
        unblocked = replacement / ratio
    rated = np.where(np.isinf(replacement) & ~np.isinf(ratio), np.nan, replacement)
    values.update(_extra_columns(ctx, rated, unblocked))
    return _per_edge(ctx, values, "EdgeFragilityResult")


def _betweenness_edges(result: _nubrix.BetweennessResult, ctx: _Context) -> Table:
    values: dict[str, npt.ArrayLike] = {"betweenness": np.asarray(result.edge_scores, dtype=np.float64)}
    if len(result.criticality):
        values["criticality"] = np.asarray(result.criticality, dtype=np.float64)
    return _per_edge(ctx, values, "BetweennessResult")


def _per_node(ctx: _Context, values: Mapping[str, npt.ArrayLike], what: str) -> Table:
    arrays = {name: np.asarray(column) for name, column in values.items()}
    n = ctx.network.graph.node_count if ctx.network is not None else (
        max(len(a) for a in arrays.values()) if arrays else 0)
    wrong = {name: len(a) for name, a in arrays.items() if len(a) != n}
    if wrong:
        raise ValueError(f"{what}: the network's graph has {n} nodes, but {wrong} (values per node expected)")
    nodes = np.arange(n, dtype=np.int64)
    columns: dict[str, Any] = {"node": nodes, "id": _node_ids(ctx, nodes), **arrays}

    def geometry() -> Any:
        coords = _coordinates(ctx.need_network(what))
        return _points(coords[:, 0], coords[:, 1])

    return Table(columns, geometry, n)


def _betweenness_nodes(result: _nubrix.BetweennessResult, ctx: _Context) -> Table:
    return _per_node(ctx, {"betweenness": np.asarray(result.node_scores, dtype=np.float64)}, "BetweennessResult")


CLOSURE_TIERS = ("LOW", "MODERATE", "HIGH", "SEVERE")


def _closure_risk(result: _nubrix.ClosureRiskData, ctx: _Context) -> Table:
    pd = _pandas()
    tiers = np.array([tier.value for tier in result.edge_tiers], dtype=np.int64)
    names = pd.Categorical.from_codes(tiers, categories=list(CLOSURE_TIERS), ordered=True)
    return _per_edge(ctx, {"closure_risk": names}, "ClosureRiskData")


def _bridge_info(result: _nubrix.EdgeBridgeInfo, ctx: _Context) -> Table:
    return _per_edge(ctx, {"is_bridge": result.is_bridge.astype(bool), "cut_size": result.cut_size},
                     "EdgeBridgeInfo")


def _pair_edges(ctx: _Context, pairs: Sequence[tuple[int, int]], rule: str, extra: Mapping[str, Any] | None = None,
                order_name: str | None = "order") -> Table:
    """Rows of node pairs read as edges of the network (see the module's conventions)."""
    u, v = _pairs_array(pairs)
    if ctx.network is None:
        edges = np.full(len(u), -1, dtype=np.int64)
    else:
        index = _edge_index(ctx.network)
        if rule == "either":  # a bridge pair (smaller, larger): its edge in either direction
            edges = index.lightest(u, v)
            back = edges < 0
            edges[back] = index.lightest(v[back], u[back])
        else:
            edges = index.occurrence(u, v)
    columns: dict[str, Any] = {order_name: np.arange(len(u), dtype=np.int64)} if order_name else {}
    columns.update(_edge_columns(ctx, edges, u, v))
    columns.update(extra or {})
    return Table(columns, lambda: _edge_lines(ctx.need_network("edges"), edges, u, v), len(u))


def _bridges(result: _nubrix.BridgeResult, ctx: _Context) -> Table:
    return _pair_edges(ctx, result.bridges, "either", order_name=None)


def _bridge_classes(result: _nubrix.BridgeClassification, ctx: _Context) -> Table:
    return _pair_edges(ctx, result.bridges, "either", {"bridge_type": [t.name for t in result.types]},
                       order_name=None)


def _disruption_edges(result: _nubrix.NetworkDisruption, ctx: _Context) -> Table:
    return _per_edge(ctx, {"stranded_round": result.stranded_round}, "NetworkDisruption")


def _disruption_rounds(result: _nubrix.NetworkDisruption, ctx: _Context) -> Table:
    fractions = np.asarray(result.severed_fraction, dtype=np.float64)
    return Table({"round": np.arange(len(fractions), dtype=np.int64), "severed_fraction": fractions})


def _cascade(result: _nubrix.CascadeFragilityResult, ctx: _Context) -> Table:
    return _pair_edges(ctx, result.failed_edges, "occurrence")


def _cascade_curve(points: Sequence[_nubrix.CascadeAlphaPoint], ctx: _Context) -> Table:
    return Table({"alpha": np.array([p.alpha for p in points], dtype=np.float64),
                  "cascade_fraction": np.array([p.cascade_fraction for p in points], dtype=np.float64),
                  "iterations": np.array([p.iterations for p in points], dtype=np.int64)})


def _edge_pairs(pairs: Sequence[tuple[int, int]], ctx: _Context) -> Table:
    return _pair_edges(ctx, pairs, "occurrence")


def _stochastic_runs(result: _nubrix.StochasticFragilityResult, ctx: _Context) -> Table:
    values = np.asarray(result.run_values, dtype=np.float64)
    return Table({"run": np.arange(len(values), dtype=np.int64), "value": values,
                  "disconnected_fraction": np.asarray(result.run_disconnected, dtype=np.float64)})


def _stochastic_edges(result: _nubrix.StochasticFragilityResult, ctx: _Context) -> Table:
    return _per_edge(ctx, {"failure_frequency": np.asarray(result.edge_failure_frequency, dtype=np.float64)},
                     "StochasticFragilityResult")


LOCATION_FIELDS = ("isolation_risk", "baseline_isolation_risk", "auc_normalized", "directional_coverage",
                   "directional_asymmetry", "reachable_nodes", "sp_edges_total", "sp_edges_removed",
                   "subgraph_nodes", "subgraph_edges")


def _location_columns(results: Sequence[_nubrix.LocationFragilityResult]) -> dict[str, Any]:
    columns: dict[str, Any] = {}
    for name in LOCATION_FIELDS:
        kind = np.float64 if name in LOCATION_FIELDS[:5] else np.int64
        columns[name] = np.array([getattr(r, name) for r in results], dtype=kind)
    columns["strategy"] = [r.strategy_used.name for r in results]
    return columns


def _center(value: Any) -> tuple[float, float]:
    if isinstance(value, _nubrix.Coord):
        return value.lat, value.lon
    lat, lon = value
    return float(lat), float(lon)


def _location_summary(result: _nubrix.LocationFragilityResult, ctx: _Context) -> Table:
    center = ctx.options.get("center")
    columns: dict[str, Any] = {}
    if center is not None:
        lat, lon = _center(center)
        columns = {"center_lat": np.array([lat]), "center_lon": np.array([lon])}
    columns.update(_location_columns([result]))

    def geometry() -> Any:
        if center is None:
            raise ValueError("to_geodataframe: a LocationFragilityResult does not hold its place: pass "
                             "center=config.center (a Coord or (lat, lon))")
        return _points(columns["center_lat"], columns["center_lon"])

    return Table(columns, geometry, 1)


def _location_curve(result: _nubrix.LocationFragilityResult, ctx: _Context) -> Table:
    levels = result.curve
    names = ("mean_isolation_risk", "std_isolation_risk", "p50", "p90", "mean_disconnected_frac",
             "mean_distance_inflation")
    columns: dict[str, Any] = {"k": np.array([lv.k for lv in levels], dtype=np.int64)}
    for name in names:
        columns[name] = np.array([getattr(lv, name) for lv in levels], dtype=np.float64)
    columns["runs"] = np.array([len(lv.run_values) for lv in levels], dtype=np.int64)
    return Table(columns)


def _runs_of_levels(levels: Sequence[Any], value: str) -> Table:
    """One row per run value of each level: k, run, value (long form, for plotting bands)."""
    counts = np.array([len(lv.run_values) for lv in levels], dtype=np.int64)
    ks = np.array([lv.k for lv in levels], dtype=np.int64)
    runs = np.concatenate([np.arange(c, dtype=np.int64) for c in counts]) if len(levels) else np.empty(0, np.int64)
    values = np.concatenate([np.asarray(lv.run_values, dtype=np.float64) for lv in levels]) if len(levels) \
        else np.empty(0)
    return Table({"k": np.repeat(ks, counts), "run": runs, value: values})


def _location_runs(result: _nubrix.LocationFragilityResult, ctx: _Context) -> Table:
    return _runs_of_levels(result.curve, "isolation_risk")


def _location_removals(result: _nubrix.LocationFragilityResult, ctx: _Context) -> Table:
    return _pair_edges(ctx, result.removal_sequence, "occurrence")


def _tiles(result: _nubrix.TiledFragilityResult, ctx: _Context) -> Table:
    return _tile_table(TileResults(result.rows, result.cols, [t.center for t in result.tiles],
                                   [t.fragility for t in result.tiles]), ctx)


def _tile_table(result: TileResults, ctx: _Context) -> Table:
    """One row per tile, numbered row by row from the south-west, with its polygon: from the
    TileConfig (``config=``) exactly as the tiling lays it, else from the steps between centres."""
    at = np.arange(len(result.results), dtype=np.int64)
    cols = max(result.cols, 1)
    columns: dict[str, Any] = {
        "tile": at, "row": at // cols, "col": at % cols,
        "center_lat": np.array([c.lat for c in result.centers], dtype=np.float64),
        "center_lon": np.array([c.lon for c in result.centers], dtype=np.float64),
    }
    columns.update(_location_columns(result.results))

    def geometry() -> Any:
        config = ctx.options.get("config")
        if config is not None:
            grid = tile_grid(config)
            if (grid.rows, grid.cols) != (result.rows, result.cols):
                raise ValueError(f"to_geodataframe: config makes {grid.rows} x {grid.cols} tiles, the result has "
                                 f"{result.rows} x {result.cols}: is it the config of this result?")
            south = columns["row"] * grid.dlat + grid.min_lat
            north = (columns["row"] + 1) * grid.dlat + grid.min_lat
            west = columns["col"] * grid.dlon + grid.min_lon
            east = (columns["col"] + 1) * grid.dlon + grid.min_lon
        else:  # the steps between neighbouring centres
            if result.rows < 2 or result.cols < 2:
                raise ValueError(f"to_geodataframe: a grid of {result.rows} x {result.cols} tiles does not show "
                                 f"the tile size along both axes: pass config=the TileConfig of this result")
            lat, lon = columns["center_lat"], columns["center_lon"]
            dlat, dlon = lat[cols] - lat[0], lon[1] - lon[0]
            south, north = lat - 0.5 * dlat, lat + 0.5 * dlat
            west, east = lon - 0.5 * dlon, lon + 0.5 * dlon
        return _shapely().box(west, south, east, north, ccw=True)

    return Table(columns, geometry, len(at))


def _progressive_curve(result: _nubrix.ProgressiveFragilityResult, ctx: _Context) -> Table:
    levels = result.curve
    columns: dict[str, Any] = {"k": np.array([lv.k for lv in levels], dtype=np.int64)}
    for name in ("mean_composite", "std_composite", "p25", "p50", "p75", "p90", "iqr", "fraction_disconnected"):
        columns[name] = np.array([getattr(lv, name) for lv in levels], dtype=np.float64)
    removed = np.array([lv.removed_edge for lv in levels], dtype=np.int64).reshape(-1, 2)
    columns["removed_u"] = _node_ids(ctx, removed[:, 0])
    columns["removed_v"] = _node_ids(ctx, removed[:, 1])
    columns["runs"] = np.array([len(lv.run_values) for lv in levels], dtype=np.int64)
    return Table(columns)


def _progressive_runs(result: _nubrix.ProgressiveFragilityResult, ctx: _Context) -> Table:
    return _runs_of_levels(result.curve, "composite")


def _progressive_removals(result: _nubrix.ProgressiveFragilityResult, ctx: _Context) -> Table:
    return _pair_edges(ctx, result.removal_sequence, "occurrence")


def _county_columns(results: Sequence[_nubrix.CountyFragilityResult]) -> dict[str, Any]:
    columns: dict[str, Any] = {}
    for name in ("composite_index", "algebraic_connectivity", "kirchhoff_index_value", "fragility_p25",
                 "fragility_p50", "fragility_p75", "fragility_p90", "fragility_p99"):
        columns[name.removesuffix("_value")] = np.array([getattr(r, name) for r in results], dtype=np.float64)
    columns["bridges"] = np.array([len(r.bridges.bridges) for r in results], dtype=np.int64)
    for name in ("entry_point_count", "subgraph_nodes", "subgraph_edges"):
        columns[name] = np.array([getattr(r, name) for r in results], dtype=np.int64)
    return columns


def _region_polygons(regions: Sequence[Any]) -> Any:
    rings = [r.boundary.vertices if isinstance(r, _nubrix.RegionSpec) else r.vertices for r in regions]
    return _rings(rings)


def _counties(results: Sequence[_nubrix.CountyFragilityResult], ctx: _Context) -> Table:
    regions = ctx.options.get("regions")
    columns: dict[str, Any] = {}
    if regions is not None:
        if len(regions) != len(results):
            raise ValueError(f"to_frame: regions has {len(regions)} entries for {len(results)} results")
        specs = [r for r in regions if isinstance(r, _nubrix.RegionSpec)]
        if len(specs) == len(regions):
            columns = {"region_id": [r.region_id for r in specs], "label": [r.label for r in specs]}
    columns.update(_county_columns(results))

    def geometry() -> Any:
        if regions is None:
            raise ValueError("to_geodataframe: county results do not hold their boundaries: pass regions=the "
                             "RegionSpecs (or Polygons) they were computed for, in the same order")
        return _region_polygons(regions)

    return Table(columns, geometry, len(results))


def _county(result: _nubrix.CountyFragilityResult, ctx: _Context) -> Table:
    regions = ctx.options.get("regions")
    if regions is not None and not isinstance(regions, Sequence):
        ctx.options["regions"] = [regions]
    return _counties([result], ctx)


def _ensemble_runs(result: _nubrix.UncertaintyResult, ctx: _Context) -> Table:
    runs = result.ensemble
    return Table({"run": np.arange(len(runs), dtype=np.int64), **_county_columns(runs)})


def _scenario(result: _nubrix.ScenarioResult, ctx: _Context) -> Table:
    return Table({"case": ["baseline", "scenario"], **_county_columns([result.baseline, result.scenario])})


def _weight_grid(result: _nubrix.WeightSensitivityResult, ctx: _Context) -> Table:
    grid = result.weight_grid
    columns: dict[str, Any] = {name: np.array([getattr(w, name) for w in grid], dtype=np.float64)
                               for name in ("connectivity_weight", "bridge_weight", "accessibility_weight",
                                            "fragility_weight")}
    columns["composite_index"] = np.asarray(result.composite_values, dtype=np.float64)
    return Table(columns)


def _regions(result: _nubrix.RegionAssignment, ctx: _Context) -> Table:
    regions = result.regions
    columns = {"region": np.arange(len(regions), dtype=np.int64),
               "region_id": [r.region_id for r in regions], "label": [r.label for r in regions],
               "node_count": np.asarray(result.region_node_counts, dtype=np.int64)}
    return Table(columns, lambda: _region_polygons(regions), len(regions))


def _inter_region_pairs(result: _nubrix.InterRegionFragilityResult, ctx: _Context) -> Table:
    pairs = result.pairs
    columns: dict[str, Any] = {"source_region": [p.source_region for p in pairs],
                               "target_region": [p.target_region for p in pairs]}
    for name, kind in (("baseline_seconds", np.float64), ("auc_inflation", np.float64),
                       ("auc_disconnection", np.float64), ("k_used", np.int64), ("shared_border_edges", np.int64)):
        columns[name] = np.array([getattr(p, name) for p in pairs], dtype=kind)
    return Table(columns)


def _inter_region_curve(result: _nubrix.InterRegionFragilityResult, ctx: _Context) -> Table:
    rows = [(p.source_region, p.target_region, lv) for p in result.pairs for lv in p.curve]
    return Table({"source_region": [r[0] for r in rows], "target_region": [r[1] for r in rows],
                  "k": np.array([r[2].k for r in rows], dtype=np.int64),
                  "mean_seconds": np.array([r[2].mean_seconds for r in rows], dtype=np.float64),
                  "std_seconds": np.array([r[2].std_seconds for r in rows], dtype=np.float64),
                  "disconnected_frac": np.array([r[2].disconnected_frac for r in rows], dtype=np.float64)})


Builder = Callable[[Any, _Context], Table]

#: Result type -> {part: builder}; the first part is the default. Lists are looked up by the
#: type of their items, with ``list`` before it ("list of FragilityResult" is (list, FragilityResult)).
PARTS: dict[Any, dict[str, Builder]] = {
    _nubrix.RouteResult: {"route": _route},
    _nubrix.FragilityResult: {"edges": _route_edges},
    (list, _nubrix.FragilityResult): {"pairs": _batch_pairs},
    (list, _nubrix.AlternateRouteResult): {"routes": _alternatives},
    _nubrix.EdgeFragilityResult: {"edges": _edge_fragility},
    _nubrix.BetweennessResult: {"edges": _betweenness_edges, "nodes": _betweenness_nodes},
    _nubrix.ClosureRiskData: {"edges": _closure_risk},
    _nubrix.EdgeBridgeInfo: {"edges": _bridge_info},
    _nubrix.BridgeResult: {"edges": _bridges},
    _nubrix.BridgeClassification: {"edges": _bridge_classes},
    _nubrix.NetworkDisruption: {"edges": _disruption_edges, "rounds": _disruption_rounds},
    _nubrix.CascadeFragilityResult: {"edges": _cascade},
    (list, _nubrix.CascadeAlphaPoint): {"curve": _cascade_curve},
    (list, tuple): {"edges": _edge_pairs},
    _nubrix.StochasticFragilityResult: {"runs": _stochastic_runs, "edges": _stochastic_edges},
    _nubrix.LocationFragilityResult: {"summary": _location_summary, "curve": _location_curve,
                                      "runs": _location_runs, "removals": _location_removals},
    _nubrix.TiledFragilityResult: {"tiles": _tiles},
    TileResults: {"tiles": _tile_table},
    _nubrix.ProgressiveFragilityResult: {"curve": _progressive_curve, "runs": _progressive_runs,
                                         "removals": _progressive_removals},
    _nubrix.CountyFragilityResult: {"summary": _county},
    (list, _nubrix.CountyFragilityResult): {"summary": _counties},
    _nubrix.UncertaintyResult: {"runs": _ensemble_runs},
    _nubrix.ScenarioResult: {"summary": _scenario},
    _nubrix.WeightSensitivityResult: {"grid": _weight_grid},
    _nubrix.RegionAssignment: {"regions": _regions},
    _nubrix.InterRegionFragilityResult: {"pairs": _inter_region_pairs, "curve": _inter_region_curve},
}


def _type_name(result: Any) -> str:
    if type(result) in (list, tuple) and result:
        return f"list of {type(result[0]).__name__}"
    return type(result).__name__


def _builders(result: Any) -> dict[str, Builder]:
    own = next((k for k in type(result).__mro__ if k in PARTS), None)
    if own is not None:  # TileResults is a tuple with a table of its own
        return PARTS[own]
    if isinstance(result, (list, tuple)):
        kinds = {type(item) for item in result}
        if len(kinds) > 1:
            raise TypeError(f"nubrix.to_frame: a list of results must hold one type, got "
                            f"{sorted(k.__name__ for k in kinds)}")
        key: Any = (list, next(iter(kinds)))
        if key not in PARTS:  # a subclass (FilteredFragilityResult) takes its base's builder
            key = next(((list, k) for k in next(iter(kinds)).__mro__ if (list, k) in PARTS), key)
    else:
        key = type(result)
    if key not in PARTS:
        supported = sorted(f"list of {k[1].__name__}" if isinstance(k, tuple) else k.__name__ for k in PARTS)
        raise TypeError(f"nubrix.to_frame: no table for {_type_name(result)}; results with one: "
                        f"{', '.join(supported)}")
    return PARTS[key]


def _recorded_fingerprints(result: Any) -> set[int]:
    """The graph fingerprints a result records (every item of a list, every tile), 0 for
    items that record none (results pickled before they did, plain pairs)."""
    if isinstance(result, TileResults):
        items: Sequence[Any] = result.results
    elif type(result) in (list, tuple):
        items = result
    else:
        items = [result]
    return {int(getattr(item, "graph_fingerprint", 0)) for item in items}


def _describe(network: Network) -> str:
    unit = f" ({network.weight_unit})" if network.weight_unit else ""
    return (f"{network!r} of fingerprint {network.graph.fingerprint:#018x}, weights {network.weight_name!r}"
            f"{unit}")


def _resolve_network(result: Any, network: Network | None, weight_unit: str | None, feature: str,
                     owner: Network | None = None) -> Network | None:
    """The network to join to `result`: the one given, else `owner`, the one the result was
    computed on (a Network method's result holds it). A network of another graph than the result's (by the fingerprint the result
    records), or with weights of another unit than those of the network the result came from,
    is a ValueError naming both; results that record no fingerprint are checked by their counts
    as the tables are built."""
    if network is not None and not isinstance(network, Network):
        raise TypeError(f"{feature}: network must be a nubrix.Network, not {type(network).__name__}")
    if network is None:
        network = owner
    if network is None:
        return None
    recorded = _recorded_fingerprints(result) - {0}
    if len(recorded) > 1:
        raise ValueError(f"{feature}: the results were computed on {len(recorded)} different graphs (fingerprints "
                         f"{', '.join(f'{f:#018x}' for f in sorted(recorded))}); a table joins one network")
    if recorded and recorded != {network.graph.fingerprint}:
        found = next(iter(recorded))
        origin = f" ({owner!r})" if owner is not None and owner is not network else ""
        raise ValueError(f"{feature}: the result was computed on the graph of fingerprint {found:#018x}{origin}, "
                         f"not on the graph of the network given, {_describe(network)}: pass the network the "
                         f"result was computed on")
    if owner is not None and owner is not network and not _same_unit(owner, network):
        raise ValueError(f"{feature}: the result was computed on weights {owner.weight_name!r}"
                         f"{f' ({owner.weight_unit})' if owner.weight_unit else ''}, but the network given holds "
                         f"{network.weight_name!r}{f' ({network.weight_unit})' if network.weight_unit else ''}: "
                         f"its distance columns would be named in the wrong unit")
    if owner is not None and weight_unit is not None and owner.weight_unit is not None \
            and weight_unit != owner.weight_unit:
        raise ValueError(f"{feature}: weight_unit={weight_unit!r}, but the result was computed on weights "
                         f"{owner.weight_name!r} ({owner.weight_unit})")
    return network


def _same_unit(a: Network, b: Network) -> bool:
    """Whether two networks' weights are of one unit: equal units where both are known, equal
    weight names where neither is and both are named (an unknown unit, or the default name
    "weight", says nothing against the other)."""
    if a.weight_unit is not None and b.weight_unit is not None:
        return a.weight_unit == b.weight_unit
    if a.weight_unit is None and b.weight_unit is None and "weight" not in (a.weight_name, b.weight_name):
        return a.weight_name == b.weight_name
    return True


def has_table(result: Any) -> bool:
    """Whether `result` is of a type :func:`to_frame` makes a table of."""
    if isinstance(result, NetworkResult) or (isinstance(result, list) and result
                                             and isinstance(result[0], NetworkResult)):
        result = [r.native for r in result] if isinstance(result, list) else result.native
    if type(result) in (list, tuple) and len(result) == 0:
        return False
    try:
        _builders(result)
    except TypeError:
        return False
    return True


def _table(result: Any, network: Network | None, part: str | None, weight_unit: str | None,
           options: dict[str, Any], feature: str = "nubrix.to_frame") -> tuple[Table, str]:
    if network is not None and not isinstance(network, Network):
        raise TypeError(f"{feature}: network must be a nubrix.Network, not {type(network).__name__}")
    given = result
    result, owner, remembered = unwrap(result, network, feature)
    in_ids = result is not given
    if network is None:
        network = owner
    network = _resolve_network(result, network, weight_unit, feature, owner)
    unit = weight_unit if weight_unit is not None else getattr(network, "weight_unit", None)
    options = {k: v for k, v in options.items() if v is not None}
    if in_ids and "pairs" in options and network is not None:  # the pairs of a Network's batch are in ids
        options["pairs"] = network._node_pairs(options["pairs"], feature)
    if "pairs" not in options and "node_pairs" in remembered:
        options["pairs"] = remembered["node_pairs"]
    # What the Network method remembered (the place of a location analysis, the config of a
    # tiled one, the pairs of a batch) counts as given, unless the caller gives it.
    ctx = _Context(network, unit or None, {**remembered, **options})
    if type(result) in (list, tuple) and len(result) == 0:
        return Table({}, lambda: np.empty(0, dtype=object), 0), "empty"
    builders = _builders(result)
    name = part if part is not None else next(iter(builders))
    if name not in builders:
        raise ValueError(f"nubrix.to_frame: {_type_name(result)} has the parts {list(builders)}, not {part!r}")
    return builders[name](result, ctx), name


def to_frame(result: Any, network: Network | None = None, *, part: str | None = None,
             weight_unit: str | None = None, pairs: Sequence[tuple[int, int]] | None = None,
             center: Any = None, config: _nubrix.TileConfig | None = None,
             regions: Sequence[Any] | None = None) -> Any:
    """A result of the library as a pandas DataFrame (see the module's table for each type).

    Parameters
    ----------
    result:
        A result object, or a list of them (``batch_fragility``'s, ``find_alternative_routes``',
        ``cascade_vs_alpha``'s, county results, or ``(u, v)`` pairs such as ``nubrix.nodes.edges_in_polygon``'s),
        or a result of a :class:`nubrix.Network` method (an ``EdgeList`` too).
    network:
        The :class:`nubrix.Network` the result was computed on: its node ids name the rows'
        nodes, and its edges, keys and edge data are joined to per-edge rows. Not needed for a
        result made by a method of the Network (its own network is used); a network given
        wins, once checked.
    part:
        Which table of a result with several (``"curve"`` of a LocationFragilityResult, ...).
    weight_unit:
        The unit of the graph's weights, ending the names of distance columns (``"s"``).
    pairs:
        For a batch: the origin-destination pairs it was given (else the ends of each route;
        a pair without a route then has missing ids).
    center:
        For a LocationFragilityResult: its place (``config.center``).
    config:
        For a TiledFragilityResult: its TileConfig (tile polygons of grids of one row or column).
    regions:
        For county results: the RegionSpecs (or Polygons) they were computed for.

    Raises
    ------
    TypeError
        For a result without a table, naming its type.
    ValueError
        For a part the result does not have; a network of another graph than the result's
        (the result's ``graph_fingerprint`` is not the network's ``graph.fingerprint``; a
        result pickled before results recorded it: a network of another size), or whose
        weights are of another unit than those of the network the result came from, naming
        both.

    Examples
    --------
    >>> import nubrix
    >>> g = nubrix.Graph.from_edges(3, [(0, 1, 60.0), (1, 2, 60.0), (0, 2, 180.0)])
    >>> net = nubrix.Network(g, ["a", "b", "c"], weight_name="travel_time", weight_unit="s")
    >>> ch, index = net.hierarchy()
    >>> frame = nubrix.to_frame(nubrix.nodes.route_fragility(ch, index, g, 0, 2), net)
    >>> frame[["u", "v", "fragility_ratio", "cut_off", "extra_minutes"]]
       u  v  fragility_ratio  cut_off  extra_minutes
    0  a  b              1.5    False            1.0
    1  b  c              1.5    False            1.0
    """
    table, _ = _table(result, network, part, weight_unit,
                      dict(pairs=pairs, center=center, config=config, regions=regions), "nubrix.to_frame")
    return _frame(table)


def to_geodataframe(result: Any, network: Network | None = None, *, part: str | None = None,
                    weight_unit: str | None = None, pairs: Sequence[tuple[int, int]] | None = None, center: Any = None,
                    config: _nubrix.TileConfig | None = None, regions: Sequence[Any] | None = None) -> Any:
    """A result as a geopandas GeoDataFrame in EPSG:4326: the columns of :func:`to_frame` and a
    ``geometry`` of LineStrings (edges, routes), Points (places, nodes) or Polygons (tiles,
    regions). Arguments as for :func:`to_frame`.

    Raises
    ------
    TypeError
        For a result without a table, or a table without geometry (curves and runs: use
        :func:`to_frame`).
    ValueError
        Where there is no network (none given, and the result was not made by a Network
        method), the network has no coordinates, is not the result's (as for
        :func:`to_frame`), or a place, tile size or boundary is needed and not given (the
        message names the argument).
    """
    table, name = _table(result, network, part, weight_unit,
                         dict(pairs=pairs, center=center, config=config, regions=regions), "nubrix.to_geodataframe")
    if table.geometry is None:
        raise TypeError(f"nubrix.to_geodataframe: the {name!r} table of {_type_name(result)} has no geometry; "
                        f"use nubrix.to_frame")
    return _geodataframe(table, "nubrix.to_geodataframe")


def _frame(table: Table) -> Any:
    pd = _pandas()
    rows = table.rows if table.rows is not None else len(next(iter(table.columns.values()), ()))
    return pd.DataFrame(table.columns, index=pd.RangeIndex(rows))


def _geodataframe(table: Table, feature: str) -> Any:
    gpd = require("geopandas", feature)
    frame = _frame(table)
    assert table.geometry is not None
    geometry = gpd.GeoSeries(table.geometry(), crs=CRS, index=frame.index)
    return gpd.GeoDataFrame(frame, geometry=geometry, crs=CRS)


def edge_frame(network: Network, columns: Mapping[str, npt.ArrayLike] | None = None, **values: npt.ArrayLike) -> Any:
    """A DataFrame of one row per CSR edge of `network`: edge, u, v, key, the edge data, then
    the given per-edge arrays (``failure_round`` from ``edge_failure_round``, hazard
    probabilities, capacities). Each array must have one value per edge. An edge data column
    named like a given array (``max``, ``length_m``) is kept as ``edge_<name>``."""
    return _frame(_per_edge(_Context(network, None), {**(columns or {}), **values}, "edge_frame"))


def edge_geodataframe(network: Network, columns: Mapping[str, npt.ArrayLike] | None = None,
                      **values: npt.ArrayLike) -> Any:
    """:func:`edge_frame` with each edge's LineString (EPSG:4326)."""
    table = _per_edge(_Context(network, None), {**(columns or {}), **values}, "edge_geodataframe")
    return _geodataframe(table, "nubrix.edge_geodataframe")


def node_frame(network: Network, columns: Mapping[str, npt.ArrayLike] | None = None, **values: npt.ArrayLike) -> Any:
    """A DataFrame of one row per node of `network`: node (its number), id (the user's id),
    then the given per-node arrays (node betweenness, elevations)."""
    return _frame(_per_node(_Context(network, None), {**(columns or {}), **values}, "node_frame"))


def node_geodataframe(network: Network, columns: Mapping[str, npt.ArrayLike] | None = None,
                      **values: npt.ArrayLike) -> Any:
    """:func:`node_frame` with each node's Point (EPSG:4326)."""
    table = _per_node(_Context(network, None), {**(columns or {}), **values}, "node_geodataframe")
    return _geodataframe(table, "nubrix.node_geodataframe")
