"""How fragile is a drive across a real road network, and on which roads?

Loads an OpenStreetMap file (by default the bundled Monaco extract) into a travel-time
graph with its road names and classes, contracts it into a hierarchy, and finds the
fastest route between two places: the ones given with --from and --to (each snapped
to the nearest node of the network's largest strongly connected component), or two
far-apart junctions of the network's 2-edge-connected core. Every edge of the route
is then blocked in turn and the whole trip measured again. The report names the
stretches of road whose failure costs the most extra minutes and, apart from them,
those whose failure cuts the destination off. The route is written as a GeoJSON
FeatureCollection with one LineString per stretch, and drawn as a PNG map with the
road network in grey and the route coloured by fragility, its axes in plain degrees and
the most fragile stretches numbered, clear of one another and of the trip's ends. The
same map is written as a self-contained interactive page (Leaflet inlined, no network
needed) with a popup per stretch: road, class, extra minutes and ratio.

    python examples/road_fragility.py [area.osm.pbf] [--from LAT,LON --to LAT,LON]
                                      [--out route.geojson] [--png route.png] [--html route.html] [--top 10]

Places are decimal degrees, south and west negative, given as written:
--from -23.5614,-46.6559 and --from=-23.5614,-46.6559 are the same.

The file must hold complete ways (every node a way references): extracts cut with
`osmium extract --strategy complete_ways` and the regional downloads are.
"""
import argparse
import json
import math
import re
import sys
import time
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TypeVar, cast

import numpy as np
import numpy.typing as npt
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

import _nubrix as nb
import nubrix
from nubrix.explore import map_html

DEFAULT_OSM = nubrix.datasets.monaco()
EARTH_DIAMETER_M = 12_742_000.0
MISSING_NODES = "location for one or more nodes not found in node location index"
FAR_SNAP_M = 1000.0

FloatArray = npt.NDArray[np.float64]
BoolArray = npt.NDArray[np.bool_]
Degrees = FloatArray | float | np.floating[Any]
Box = tuple[float, float, float, float]  # x0, y0, x1, y1 in pixels
Key = TypeVar("Key")


def as_segments(array: "np.ndarray[Any, Any]") -> Sequence[Any]:
    """An (n, 2, 2) array of line segments, which matplotlib takes as it is (its annotations
    ask for a sequence)."""
    return cast(Sequence[Any], array)


def haversine_m(lat1: Degrees, lon1: Degrees, lat2: Degrees, lon2: Degrees) -> Any:
    """Great-circle distance in metres (degrees in, NumPy arrays or scalars)."""
    p1, p2 = np.radians(lat1), np.radians(lat2)
    a = np.sin((p2 - p1) / 2) ** 2 + np.cos(p1) * np.cos(p2) * np.sin(np.radians(lon2 - lon1) / 2) ** 2
    return EARTH_DIAMETER_M * np.arctan2(np.sqrt(a), np.sqrt(1 - a))


def place(text: str) -> tuple[float, float]:
    """argparse type of --from and --to: "LAT,LON" in degrees."""
    try:
        lat, lon = (float(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not LAT,LON in degrees (for example 43.7384,7.4246 "
                                         f"or -23.5614,-46.6559)") from None
    if not (-90.0 <= lat <= 90.0 and -180.0 <= lon <= 180.0):
        raise argparse.ArgumentTypeError(f"{text!r} is outside latitude [-90, 90] or longitude [-180, 180]")
    return lat, lon


PLACE_VALUE = re.compile(r"-\.?\d")  # how the LAT,LON of a southern or western place starts


def attach_place_values(argv: Sequence[str], options: Sequence[str], place_options: set[str]) -> list[str]:
    """argv with each value that starts with "-" and follows a place option (--from, --to or an
    abbreviation argparse would take for one; `options` are all the parser's option strings)
    attached to it as "--from=-23.56,-46.65". argparse otherwise takes such a value for an option
    and stops with "expected one argument". Only values that start as a negative number are
    attached, so a missing value (--from --to ...) is still reported as missing."""
    out: list[str]
    out, rest = [], list(argv)
    while rest:
        arg = rest.pop(0)
        if arg == "--":
            return out + [arg] + rest
        option = arg if arg in options else None
        if option is None and arg.startswith("--") and "=" not in arg:
            matches = [o for o in options if o.startswith(arg)]
            option = matches[0] if len(matches) == 1 else None
        if option in place_options and rest and PLACE_VALUE.match(rest[0]):
            arg = f"{arg}={rest.pop(0)}"
        out.append(arg)
    return out


def load_roads(path: str | Path) -> tuple[nb.Graph, nb.EdgeMetadata]:
    """(graph, metadata) of an OSM file; a file the loader refuses ends the program with a short message."""
    try:
        return nb.load_osm_graph_with_metadata(str(path))
    except RuntimeError as error:
        if MISSING_NODES in str(error):
            sys.exit(f"{path}: some ways of this extract reference nodes that are not in the file, so it "
                     f"cannot be read as a road network.\nCut the extract again with complete ways, for example:\n"
                     f"    osmium extract --strategy complete_ways --bbox LEFT,BOTTOM,RIGHT,TOP "
                     f"-o area.osm.pbf larger-area.osm.pbf")
        sys.exit(f"{path}: cannot be read as an OSM file: {error}")


def undirected_pairs(a: npt.NDArray[Any], b: npt.NDArray[Any]) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """The distinct unordered node pairs of the edges a[i] -> b[i], as two arrays (smaller id first)."""
    keys = np.unique(np.minimum(a, b).astype(np.int64) << 32 | np.maximum(a, b))
    return keys >> 32, keys & 0xFFFFFFFF


@dataclass
class Network:
    """Node masks of the parts of a road graph that the places are chosen from."""
    strong: BoolArray     # the largest strongly connected component: every node reaches every other
    core: BoolArray       # the largest 2-edge-connected part of it: no single closure splits it
    junctions: BoolArray  # core nodes with three or more distinct neighbours in the core


def network_parts(graph: nb.Graph) -> Network:
    n = graph.node_count
    sources, targets, weights = graph.to_coo()
    arcs = coo_matrix((np.ones(len(sources), dtype=np.int8), (sources, targets)), shape=(n, n)).tocsr()
    _, label = connected_components(arcs, directed=True, connection="strong")
    strong = label == np.argmax(np.bincount(label))

    inside = strong[sources] & strong[targets]
    component = nb.Graph.from_coo(n, sources[inside], targets[inside], weights[inside])
    is_bridge = nb.bridge_edge_info(component).is_bridge.astype(bool)
    a, b = sources[inside][~is_bridge], targets[inside][~is_bridge]
    a, b = a[a != b], b[a != b]
    links = coo_matrix((np.ones(len(a), dtype=np.int8), (a, b)), shape=(n, n)).tocsr()
    _, label = connected_components(links, directed=False)
    core = label == np.argmax(np.bincount(label[strong], minlength=label.max() + 1))
    core &= strong

    both = core[a] & core[b]
    degree = np.bincount(np.concatenate(undirected_pairs(a[both], b[both])), minlength=n)
    return Network(strong=strong, core=core, junctions=core & (degree >= 3))


def far_apart(coords: FloatArray, mask: BoolArray) -> tuple[int, int]:
    """Two nodes of `mask` far apart: the one farthest from the centre, then the one farthest from it."""
    nodes = np.flatnonzero(mask)
    lat, lon = coords[nodes, 0], coords[nodes, 1]
    centre = np.argmin(haversine_m(lat, lon, lat.mean(), lon.mean()))
    first = np.argmax(haversine_m(lat, lon, lat[centre], lon[centre]))
    second = np.argmax(haversine_m(lat, lon, lat[first], lon[first]))
    return int(nodes[first]), int(nodes[second])


def snap(coords: FloatArray, mask: BoolArray, lat: float, lon: float) -> tuple[int, float]:
    """(node of `mask` nearest to (lat, lon), its distance in metres)."""
    nodes = np.flatnonzero(mask)
    metres = haversine_m(coords[nodes, 0], coords[nodes, 1], lat, lon)
    best = int(np.argmin(metres))
    return int(nodes[best]), float(metres[best])


def route_edge_ids(graph: nb.Graph, path: Sequence[int]) -> npt.NDArray[np.int64]:
    """CSR index of the edge each step of `path` uses: the lightest of its parallel edges."""
    sources, targets, weights = graph.to_coo()
    rows = np.searchsorted(sources, np.arange(graph.node_count + 1))
    ids = []
    for u, v in zip(path[:-1], path[1:]):
        row = np.arange(rows[u], rows[u + 1])
        row = row[targets[row] == v]
        ids.append(int(row[np.argmin(weights[row])]))
    return np.array(ids, dtype=np.int64)


@dataclass
class Stretch:
    """Consecutive route edges of one road whose failure has the same kind of effect."""
    first: int            # index of its first edge in the route (and in edge_fragilities)
    last: int             # index of its last edge
    name: str             # OSM name ("" when the road has none)
    ref: str              # OSM ref numbers met along it, in route order, joined by "/"
    highway: str          # OSM highway class
    worst: int            # index of the edge whose failure costs the most
    replacement: float    # trip time in seconds without that edge (inf: cut off)
    ratio: float          # replacement / primary distance, as the library gives it
    extra: float          # replacement - primary distance, seconds (inf: cut off)
    length_m: float

    @property
    def edges(self) -> int:
        return self.last - self.first + 1

    @property
    def cut_off(self) -> bool:
        return math.isinf(self.replacement)

    @property
    def road(self) -> str:
        """The road's name, or what it is when it has none."""
        if self.name:
            return self.name
        kind = self.highway.replace("_", " ") or "road"
        return f"unnamed {kind}" + ("" if kind.endswith(("road", "street")) else " road")

    @property
    def label(self) -> str:
        details = [part for part in (self.highway if self.name else "", self.ref) if part]
        return f"{self.road} ({', '.join(details)})" if details else self.road


def road_of(columns: dict[str, list[str]], edge: int) -> tuple[str, ...]:
    """(name, ref, highway) of a CSR edge; a named road is one road whatever its ref."""
    return tuple(columns[key][edge] if columns[key] else "" for key in ("name", "ref", "highway"))


def route_stretches(result: nb.FragilityResult, graph: nb.Graph, metadata: nb.EdgeMetadata,
                    edge_ids: npt.NDArray[np.int64]) -> list[Stretch]:
    """The route cut into stretches: a new one starts where the road changes (its name and class, or
    its ref and class when it has no name) or where failures turn from cutting the destination off to
    only lengthening the trip. A stretch carries the figures of its worst edge."""
    columns = {key: metadata.get(key) for key in ("name", "ref", "highway")}
    coords = graph.node_coordinates()
    path = np.asarray(result.primary_path)
    steps = haversine_m(coords[path[:-1], 0], coords[path[:-1], 1], coords[path[1:], 0], coords[path[1:], 1])
    primary = result.primary_distance
    stretches: list[Stretch] = []
    for i, (entry, edge) in enumerate(zip(result.edge_fragilities, edge_ids)):
        name, ref, highway = road_of(columns, edge)
        cut = math.isinf(entry.replacement_distance)
        last = stretches[-1] if stretches else None
        same_road = last is not None and (last.name, last.highway) == (name, highway) and (
            name or last.ref == ref)
        if last is None or not same_road or last.cut_off != cut:
            stretches.append(Stretch(first=i, last=i, name=name, ref=ref, highway=highway, worst=i,
                                     replacement=entry.replacement_distance, ratio=entry.fragility_ratio,
                                     extra=entry.replacement_distance - primary, length_m=float(steps[i])))
            continue
        last.last = i
        last.length_m += float(steps[i])
        if ref and ref not in last.ref.split("/"):
            last.ref = f"{last.ref}/{ref}" if last.ref else ref
        if entry.replacement_distance > last.replacement:
            last.worst, last.replacement, last.ratio = i, entry.replacement_distance, entry.fragility_ratio
            last.extra = entry.replacement_distance - primary
    return stretches


def stretches_geojson(stretches: list[Stretch], result: nb.FragilityResult, coords: FloatArray) -> dict[str, Any]:
    """A FeatureCollection with one LineString per stretch, in route order ([lon, lat] positions)."""
    path = result.primary_path
    features: list[dict[str, Any]] = []
    for s in stretches:
        nodes = path[s.first:s.last + 2]
        finite = not s.cut_off
        features.append({
            "type": "Feature",
            "geometry": {"type": "LineString", "coordinates": [[float(coords[v, 1]), float(coords[v, 0])] for v in nodes]},
            "properties": {
                "road": s.road, "name": s.name, "ref": s.ref, "highway": s.highway,
                "cut_off": s.cut_off,
                "ratio": s.ratio if finite else None,
                "extra_seconds": s.extra if finite else None,
                "replacement_seconds": s.replacement if finite else None,
                "primary_seconds": result.primary_distance,
                "length_m": s.length_m,
                "first_edge": s.first, "last_edge": s.last, "worst_edge": s.worst,
                "from_node": int(nodes[0]), "to_node": int(nodes[-1]),
            },
        })
    return {"type": "FeatureCollection", "features": features}


def route_page(stretches: list[Stretch], result: nb.FragilityResult, graph: nb.Graph, coords: FloatArray,
               title: str) -> str:
    """The interactive map: the network near the route in grey, each stretch coloured by the
    extra minutes its worst failure costs (cut-off stretches apart), with a popup per stretch."""
    route = stretches_geojson(stretches, result, coords)
    for feature, s in zip(route["features"], stretches):
        properties = feature["properties"]
        properties["class"] = s.highway.replace("_", " ")
        properties["extra minutes"] = math.inf if s.cut_off else s.extra / 60.0
        properties["ratio"] = math.inf if s.cut_off else s.ratio
        properties["if it fails"] = "cuts the destination off" if s.cut_off else f"+{minutes(s.extra)}"
        properties["length m"] = round(s.length_m, 1)
    # The network around the route (its box and a third of its size again on each side), each
    # road once whatever its directions: one MultiLineString, drawn without popups.
    path = np.asarray(result.primary_path)
    lat0, lon0 = coords[path].min(axis=0)
    lat1, lon1 = coords[path].max(axis=0)
    pad_lat, pad_lon = max((lat1 - lat0) / 3, 0.002), max((lon1 - lon0) / 3, 0.002)
    sources, targets, _ = graph.to_coo()
    a, b = np.minimum(sources, targets), np.maximum(sources, targets)
    keep = a != b
    for end in (a, b):
        keep &= (coords[end, 0] >= lat0 - pad_lat) & (coords[end, 0] <= lat1 + pad_lat)
        keep &= (coords[end, 1] >= lon0 - pad_lon) & (coords[end, 1] <= lon1 + pad_lon)
    pairs = np.unique(np.stack([a[keep], b[keep]], axis=1), axis=0)
    lines = [[[float(coords[u, 1]), float(coords[u, 0])], [float(coords[v, 1]), float(coords[v, 0])]]
             for u, v in pairs]
    network = {"type": "FeatureCollection", "features": [
        {"type": "Feature", "geometry": {"type": "MultiLineString", "coordinates": lines}, "properties": {}}]}
    return map_html(route, "extra minutes", background=network, title=title,
                    popup=["road", "class", "if it fails", "extra minutes", "ratio", "length m"],
                    attribution="Map data \u00a9 OpenStreetMap contributors, ODbL")


MAP_GAP_PX = 3.0  # least room between two things placed over the map (pixels)
MAP_MIN_SIDE = 0.6  # the map's narrower side, at least this share of its wider side


@dataclass
class MapLayout:
    """What a written map shows, in pixels of the figure (boxes are x0, y0, x1, y1): the tick labels
    in view of each axis as (text, box), the axes' offset texts ("" when none), and the boxes of
    what is placed over the route: the "from" and "to" markers, their words ("from label", "to
    label"), the stretch numbers ("1", "2", ...), the legend and the attribution line; `frame`
    is the box of the axes."""
    x_ticks: list[tuple[str, Box]]
    y_ticks: list[tuple[str, Box]]
    offsets: list[str]
    boxes: dict[str, Box]
    frame: Box


def boxes_overlap(a: Box, b: Box, gap: float = 0.0) -> bool:
    """Whether boxes (x0, y0, x1, y1) come closer than `gap` to each other."""
    return a[0] < b[2] + gap and b[0] < a[2] + gap and a[1] < b[3] + gap and b[1] < a[3] + gap


def overlapping_pairs(boxes: dict[Key, Box], gap: float = 0.0) -> list[tuple[Key, Key]]:
    """The pairs of names of `boxes` (a dict) whose boxes overlap."""
    names = list(boxes)
    return [(p, q) for i, p in enumerate(names) for q in names[i + 1:] if boxes_overlap(boxes[p], boxes[q], gap)]


def _box(extent: Any) -> Box:
    return (float(extent.x0), float(extent.y0), float(extent.x1), float(extent.y1))


def _inside(box: Box, frame: Box, gap: float = 0.0) -> bool:
    return (box[0] >= frame[0] + gap and box[1] >= frame[1] + gap
            and box[2] <= frame[2] - gap and box[3] <= frame[3] - gap)


def _covered(box: Box, points: FloatArray) -> int:
    """How many of the points (an n x 2 array of pixels) lie in `box`."""
    return int(np.count_nonzero((points[:, 0] >= box[0]) & (points[:, 0] <= box[2])
                                & (points[:, 1] >= box[1]) & (points[:, 1] <= box[3])))


def _dense(points: FloatArray, step: float) -> tuple[FloatArray, FloatArray]:
    """Points every `step` pixels along the polyline `points` (n x 2), in order, and their
    distances from its start."""
    at = np.concatenate([[0.0], np.cumsum(np.hypot(*np.diff(points, axis=0).T))])
    t = np.arange(0.0, at[-1] + step / 2, step) if at[-1] > 0.0 else np.zeros(1)
    return np.column_stack([np.interp(t, at, points[:, 0]), np.interp(t, at, points[:, 1])]), t


def _along(points: FloatArray, step: float) -> FloatArray:
    """Points every `step` pixels along the polyline `points`, nearest the middle of it first."""
    dense, t = _dense(points, step)
    return dense[np.argsort(np.abs(t - t[-1] / 2), kind="stable")]


def _fit_ticks(fig: Any, axis: Any, view: tuple[float, float], nbins: int = 10) -> None:
    """Round-step degree ticks whose labels leave room between them: fewer ticks until they do."""
    from matplotlib.ticker import MaxNLocator

    while True:
        axis.set_major_locator(MaxNLocator(nbins=nbins, steps=[1, 2, 5, 10]))
        fig.canvas.draw()
        boxes = dict(enumerate(box for _, box in tick_labels(axis, view, fig.canvas.get_renderer())))
        if nbins <= 2 or not overlapping_pairs(boxes, gap=2 * MAP_GAP_PX):
            return
        nbins -= 1


def tick_labels(axis: Any, view: tuple[float, float], renderer: Any) -> list[tuple[str, Box]]:
    """(text, box) of the tick labels of a drawn axis within `view` (its limits)."""
    lo, hi = sorted(view)
    slack = (hi - lo) * 1e-9
    return [(label.get_text(), _box(label.get_window_extent(renderer)))
            for loc, label in zip(axis.get_majorticklocs(), axis.get_majorticklabels())
            if lo - slack <= loc <= hi + slack]


def draw_map(path: str, graph: nb.Graph, coords: FloatArray, result: nb.FragilityResult, title: str,
             top: list[Stretch]) -> MapLayout | None:
    """PNG map: the road network in grey, the route coloured by the extra minutes a failure of
    each edge costs, cut-off edges in black, the `top` stretches numbered by rank. Axis ticks are
    plain degrees; the numbers, the endpoints' words and the legend are placed clear of one
    another, of the endpoints and of the attribution line. Returns the MapLayout of the written
    map, or None when matplotlib is not installed."""
    try:
        import matplotlib
    except ImportError:
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection
    from matplotlib.lines import Line2D
    from matplotlib.ticker import ScalarFormatter

    route = np.asarray(result.primary_path)
    steps = np.stack([coords[route[:-1]][:, ::-1], coords[route[1:]][:, ::-1]], axis=1)
    extra = np.array([e.replacement_distance for e in result.edge_fragilities]) - result.primary_distance
    cut = np.isinf(extra)
    minutes = np.where(cut, np.nan, extra / 60.0)

    fig, ax = plt.subplots(figsize=(11, 8.5), dpi=130)
    ax.add_collection(LineCollection(as_segments(steps), colors="#303030", linewidths=4.6, zorder=2, capstyle="round"))
    top_minutes = max(float(np.nanmax(minutes)) if np.isfinite(minutes).any() else 0.0, 0.1)
    norm = matplotlib.colors.Normalize(0.0, top_minutes)
    coloured = LineCollection(as_segments(steps[~cut]), array=minutes[~cut], cmap="plasma", norm=norm, linewidths=3.2,
                              zorder=3, capstyle="round")
    ax.add_collection(coloured)
    if cut.any():
        ax.add_collection(LineCollection(as_segments(steps[cut]), colors="black", linewidths=3.2, zorder=3))
    bar = fig.colorbar(coloured, ax=ax, shrink=0.75, pad=0.02)
    bar.set_label("extra minutes when this edge fails")

    lat, lon = coords[route, 0], coords[route, 1]
    lon_per_lat = 1.0 / math.cos(math.radians(lat.mean()))  # degrees of longitude as long as one of latitude
    margin = max(lat.max() - lat.min(), (lon.max() - lon.min()) / lon_per_lat, 0.01) * 0.15
    # Half the height and width of the view in degrees of latitude; the narrower side is widened
    # to MAP_MIN_SIDE of the other, so that a route running north-south leaves room for the
    # numbers, the legend and the attribution.
    half = np.array([lat.max() - lat.min(), (lon.max() - lon.min()) / lon_per_lat]) / 2 + margin
    half = np.maximum(half, half.max() * MAP_MIN_SIDE)
    middle_lat, middle_lon = (lat.max() + lat.min()) / 2, (lon.max() + lon.min()) / 2
    ax.set_ylim(middle_lat - half[0], middle_lat + half[0])
    ax.set_xlim(middle_lon - half[1] * lon_per_lat, middle_lon + half[1] * lon_per_lat)
    ax.set_aspect(lon_per_lat)
    ax.set_xlabel("longitude (degrees)")
    ax.set_ylabel("latitude (degrees)")
    for axis in (ax.xaxis, ax.yaxis):  # plain degrees: no offset, no scientific notation
        formatter = ScalarFormatter(useOffset=False)
        formatter.set_scientific(False)
        axis.set_major_formatter(formatter)
    ax.set_title(title + ("\nnumbered: the most fragile stretches, as ranked in the report" if top else ""),
                 fontsize=11)
    attribution = ax.text(0.995, 0.005, "Map data (c) OpenStreetMap contributors, ODbL", transform=ax.transAxes,
                          ha="right", va="bottom", fontsize=7, color="#404040", zorder=7,
                          bbox={"fc": "white", "ec": "none", "alpha": 0.8, "pad": 1})
    ends = {}
    for word, node, colour in (("from", route[0], "#1a9850"), ("to", route[-1], "#d73027")):
        (marker,) = ax.plot(coords[node, 1], coords[node, 0], "o", ms=11, color=colour, mec="white", mew=2, zorder=5)
        ends[word] = (node, colour, marker)

    # The layout is fixed from here on (limits, aspect, colour bar, title): place things in pixels.
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    _fit_ticks(fig, ax.xaxis, ax.get_xlim())
    _fit_ticks(fig, ax.yaxis, ax.get_ylim())
    frame = _box(ax.get_window_extent(renderer))
    to_px = ax.transData.transform
    route_px = _dense(to_px(np.column_stack([lon, lat])), 2.0)[0]
    taken = {"attribution": _box(attribution.get_bbox_patch().get_window_extent(renderer))}
    taken.update({word: _box(marker.get_window_extent(renderer)) for word, (_, _, marker) in ends.items()})

    words = {}
    for word, (node, colour, _) in ends.items():  # each word beside its marker, off the route where it can
        text = ax.annotate(word, (coords[node, 1], coords[node, 0]), xytext=(8, 8), textcoords="offset points",
                           fontsize=11, fontweight="bold", color=colour, zorder=6)
        best = None
        for dx, dy, ha, va in ((8, 8, "left", "bottom"), (8, -8, "left", "top"), (-8, 8, "right", "bottom"),
                               (-8, -8, "right", "top"), (12, 0, "left", "center"), (-12, 0, "right", "center"),
                               (0, 12, "center", "bottom"), (0, -12, "center", "top")):
            text.set_position((dx, dy))
            text.set_ha(ha)
            text.set_va(va)
            box = _box(text.get_window_extent(renderer))
            if not _inside(box, frame) or any(boxes_overlap(box, other, MAP_GAP_PX) for other in taken.values()):
                continue
            score = _covered(box, route_px)
            if best is None or score < best[0]:
                best = (score, (dx, dy), ha, va)
        if best is not None:
            text.set_position(best[1])
            text.set_ha(best[2])
            text.set_va(best[3])
        taken[f"{word} label"] = _box(text.get_window_extent(renderer))
        words[word] = text

    numbers = {}
    for rank, s in enumerate(top, start=1):  # on its stretch where there is room, else beside it
        number = dict(text=f"{rank}", textcoords="offset points", ha="center", va="center", fontsize=8,
                      fontweight="bold", color="black", zorder=6,
                      bbox={"boxstyle": "circle,pad=0.25", "fc": "white", "ec": "black", "lw": 0.8})
        probe = ax.annotate(xy=(lon[0], lat[0]), xytext=(0, 0), **number)
        probe.draw(renderer)
        size = _box(probe.get_bbox_patch().get_window_extent(renderer))
        probe.remove()
        radius = np.array([(size[2] - size[0]) / 2, (size[3] - size[1]) / 2])

        def box_at(centre: FloatArray) -> Box:
            return (centre[0] - radius[0], centre[1] - radius[1], centre[0] + radius[0], centre[1] + radius[1])

        def free(centre: FloatArray) -> bool:
            box = box_at(centre)
            return _inside(box, frame) and not any(boxes_overlap(box, o, MAP_GAP_PX) for o in taken.values())

        nodes = route[s.first:s.last + 2]
        along = _along(to_px(np.column_stack([coords[nodes, 1], coords[nodes, 0]])), 2.0)
        anchor = along[0]
        spot = next((p for p in along if free(p)), None)
        if spot is not None:
            xy = tuple(ax.transData.inverted().transform(spot))
            label = ax.annotate(xy=xy, xytext=(0, 0), **number)
        else:  # on a leader line to the middle of the stretch, at the nearest free place
            angles = np.radians(np.arange(45.0, 405.0, 22.5))
            for reach in np.arange(2.5, 40.0, 1.0) * radius.max():
                ring = [p for p in (anchor + reach * np.array([math.cos(a), math.sin(a)]) for a in angles) if free(p)]
                if ring:
                    spot = min(ring, key=lambda p: _covered(box_at(p), route_px))
                    break
            else:
                spot = anchor
            xy = tuple(ax.transData.inverted().transform(anchor))
            label = ax.annotate(xy=xy, xytext=tuple((spot - anchor) * 72.0 / fig.dpi),
                                arrowprops={"arrowstyle": "-", "color": "black", "lw": 0.8, "shrinkA": 0,
                                            "shrinkB": 0}, **number)
        taken[f"{rank}"] = box_at(spot)
        numbers[f"{rank}"] = label

    legend = None
    if cut.any():  # in a corner clear of the route and of everything placed, else under the axes
        handles = [Line2D([], [], color="black", lw=3.2, label="failure cuts the destination off")]
        for loc in ("upper left", "upper right", "lower left", "upper center", "lower center", "center left",
                    "center right"):
            legend = ax.legend(handles=handles, loc=loc, fontsize=9)
            box = _box(legend.get_window_extent(renderer))
            if _inside(box, frame) and not _covered(box, route_px) and not any(
                    boxes_overlap(box, o, MAP_GAP_PX) for o in taken.values()):
                break
        else:
            fig.canvas.draw()
            below = ax.transAxes.inverted().transform(
                (0.0, ax.xaxis.label.get_window_extent(renderer).y0 - MAP_GAP_PX))[1]
            legend = ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(0.0, below), fontsize=9)
        legend.set_zorder(7)

    sources, targets, _ = graph.to_coo()
    ends_of_roads = undirected_pairs(sources, targets)
    lines = np.stack([coords[ends_of_roads[0]][:, ::-1], coords[ends_of_roads[1]][:, ::-1]], axis=1)
    ax.add_collection(LineCollection(as_segments(lines), colors="#c4c4c4", linewidths=0.5, zorder=1), autolim=False)
    fig.savefig(path, bbox_inches="tight")

    # What the written map shows, read back from its artists.
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    boxes = {"attribution": _box(attribution.get_bbox_patch().get_window_extent(renderer))}
    for word, (_, _, marker) in ends.items():
        boxes[word] = _box(marker.get_window_extent(renderer))
        boxes[f"{word} label"] = _box(words[word].get_window_extent(renderer))
    for name, label in numbers.items():
        boxes[name] = _box(label.get_bbox_patch().get_window_extent(renderer))
    if legend is not None:
        boxes["legend"] = _box(legend.get_window_extent(renderer))
    layout = MapLayout(x_ticks=tick_labels(ax.xaxis, ax.get_xlim(), renderer),
                       y_ticks=tick_labels(ax.yaxis, ax.get_ylim(), renderer),
                       offsets=[ax.xaxis.get_offset_text().get_text(), ax.yaxis.get_offset_text().get_text()],
                       boxes=boxes, frame=_box(ax.get_window_extent(renderer)))
    plt.close(fig)
    return layout


def minutes(seconds: float) -> str:
    return f"{seconds / 60.0:.1f} min"


def parse_args(argv: Sequence[str] | None = None) -> argparse.Namespace:
    """The command line (sys.argv[1:] when argv is None), checked; a bad one ends the program with
    argparse's usage message."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("osm", nargs="?", default=str(DEFAULT_OSM),
                        help="OSM file with complete ways (.osm.pbf, .osm, .opl, .o5m, optionally .gz/.bz2)")
    places = [parser.add_argument("--from", dest="origin", type=place, metavar="LAT,LON",
                                  help="where the trip starts, in degrees (south and west negative: "
                                       "--from -23.5614,-46.6559)"),
              parser.add_argument("--to", dest="destination", type=place, metavar="LAT,LON",
                                  help="where the trip ends, in degrees")]
    others = [parser.add_argument("--out", default="route.geojson",
                                  help="GeoJSON file to write (default route.geojson)"),
              parser.add_argument("--png", default="route.png", help="PNG map to write (default route.png)"),
              parser.add_argument("--html", default="route.html",
                                  help="interactive map to write, a self-contained page (default route.html)"),
              parser.add_argument("--top", type=int, default=10, help="how many stretches to list (default 10)")]
    options = [s for action in places + others for s in action.option_strings] + ["-h", "--help"]
    argv = sys.argv[1:] if argv is None else argv
    args = parser.parse_args(attach_place_values(argv, options, {s for a in places for s in a.option_strings}))
    if (args.origin is None) != (args.destination is None):
        parser.error("--from and --to go together")
    if args.top < 1:
        parser.error("--top must be at least 1")
    if not Path(args.osm).is_file():
        parser.error(f"{args.osm}: no such file")
    return args


def main(argv: Sequence[str] | None = None) -> None:
    args = parse_args(argv)
    t0 = time.perf_counter()
    graph, metadata = load_roads(args.osm)
    print(f"loaded     {graph} from {args.osm} in {time.perf_counter() - t0:.2f} s "
          f"(weights: travel time in seconds; road names and classes kept)")
    if graph.edge_count == 0:
        sys.exit(f"{args.osm}: no roads in this file")
    coords = graph.node_coordinates()

    t0 = time.perf_counter()
    net = network_parts(graph)
    n = graph.node_count
    print(f"network    {int(net.strong.sum()):,} of {n:,} nodes reach one another; {int(net.core.sum()):,} of them "
          f"stay connected whatever single road closes, {int(net.junctions.sum()):,} junctions among them "
          f"({time.perf_counter() - t0:.2f} s)")

    t0 = time.perf_counter()
    ch = nb.build_ch(graph)
    index = nb.ShortcutIndex(ch)
    print(f"hierarchy  {ch} and {index} in {time.perf_counter() - t0:.2f} s")

    if args.origin is not None:
        source, source_m = snap(coords, net.strong, *args.origin)
        target, target_m = snap(coords, net.strong, *args.destination)
        for word, (lat, lon), node, metres in (("from", args.origin, source, source_m),
                                               ("to  ", args.destination, target, target_m)):
            far = "  (far away: is this place inside the extract?)" if metres > FAR_SNAP_M else ""
            print(f"{'places' if word == 'from' else '':<10} {word} {lat:.5f}, {lon:.5f} snapped {metres:,.0f} m "
                  f"to node {node} ({coords[node, 0]:.5f}, {coords[node, 1]:.5f}){far}")
        if source == target:
            sys.exit(f"both places snap to node {source}: there is no trip to rate")
    else:
        pool = net.junctions if net.junctions.sum() >= 2 else net.core if net.core.sum() >= 2 else net.strong
        if pool.sum() < 2:
            sys.exit(f"{args.osm}: no two places of this network can reach each other")
        source, target = far_apart(coords, pool)
        kind = ("junctions of the core" if pool is net.junctions else "nodes of the core" if pool is net.core
                else "nodes of the largest strongly connected component")
        print(f"places     from node {source} ({coords[source, 0]:.5f}, {coords[source, 1]:.5f}) to node {target} "
              f"({coords[target, 0]:.5f}, {coords[target, 1]:.5f}): far-apart {kind}, "
              f"{haversine_m(*coords[source], *coords[target]) / 1000:.2f} km apart")

    t0 = time.perf_counter()
    result = nb.route_fragility(ch, index, graph, source, target)
    elapsed = time.perf_counter() - t0
    entries = result.edge_fragilities
    edge_ids = route_edge_ids(graph, result.primary_path)
    stretches = route_stretches(result, graph, metadata, edge_ids)
    length_km = sum(s.length_m for s in stretches) / 1000.0
    by_road: dict[str, float] = {}
    for s in stretches:
        if s.name:
            by_road[s.name] = by_road.get(s.name, 0.0) + s.length_m
    via = sorted(by_road, key=by_road.__getitem__, reverse=True)[:3]
    print(f"trip       {length_km:.2f} km, {minutes(result.primary_distance)} by car over {len(entries)} edges"
          + (f", mostly on {', '.join(via)}" if via else ""))
    print(f"fragility  every route edge blocked in turn: {len(entries)} detours in {elapsed * 1e3:.0f} ms "
          f"on up to {nb.max_threads()} threads")

    replacement = np.array([e.replacement_distance for e in entries])
    cut_edges = int(np.isinf(replacement).sum())
    longer_edges = int((np.isfinite(replacement) & (replacement > result.primary_distance)).sum())
    same_edges = len(entries) - cut_edges - longer_edges
    print(f"edges      {cut_edges} cut the destination off when they fail, {longer_edges} lengthen the trip, "
          f"{same_edges} leave it as fast (an equally fast way round)")

    longer = sorted((s for s in stretches if not s.cut_off and s.extra > 0), key=lambda s: (-s.extra, s.first))
    cut = [s for s in stretches if s.cut_off]
    starts = np.concatenate([[0.0], np.cumsum([s.length_m for s in stretches])]) / 1000.0
    at_km = {s.first: starts[k] for k, s in enumerate(stretches)}

    def where(s: Stretch) -> str:
        begin = at_km[s.first]
        return (f"km {begin:.2f}-{begin + s.length_m / 1000:.2f} of the route, "
                f"{s.edges} edge{'s' if s.edges > 1 else ''}")

    print(f"stretches  {len(stretches)} (consecutive edges of one road); the {min(args.top, len(longer))} whose "
          f"failure costs the most:" if longer else f"stretches  {len(stretches)}; no failure lengthens the trip")
    for rank, s in enumerate(longer[:args.top], start=1):
        print(f"  {rank:>2} {'+' + minutes(s.extra):>10}  x{s.ratio:.3f}  {s.label}: {where(s)}")
    if cut:
        print(f"cut off    {len(cut)} stretches whose failure leaves no way to the destination:")
        for s in cut[:args.top]:
            print(f"            {s.label}: {where(s)}")
        if len(cut) > args.top:
            print(f"            and {len(cut) - args.top} more (see the GeoJSON)")
    else:
        print("cut off    none: no single failure on the route leaves the destination unreachable")

    t0 = time.perf_counter()
    out = Path(args.out)
    title = (f"{Path(args.osm).name}: fastest route, {length_km:.1f} km, {minutes(result.primary_distance)}; "
             f"colour = extra minutes if one edge fails")
    try:
        out.write_text(json.dumps(stretches_geojson(stretches, result, coords), allow_nan=False, ensure_ascii=False),
                       encoding="utf-8")
        drawn = draw_map(args.png, graph, coords, result, title, longer[:min(args.top, 5)])
        page = None
        try:
            page = route_page(stretches, result, graph, coords, title)
        except FileNotFoundError as missing:
            print(f"page       not written: {missing}")
        if page is not None:
            Path(args.html).write_text(page, encoding="utf-8")
    except OSError as error:
        sys.exit(f"cannot write {error.filename or args.out}: {error.strerror or error}")
    print(f"geojson    {len(stretches)} stretches with their ratio, extra seconds and road written to {out.resolve()}")
    if drawn is not None:
        print(f"map        {Path(args.png).resolve()} (network in grey, route coloured by extra minutes) "
              f"in {time.perf_counter() - t0:.2f} s")
    else:
        print("map        not drawn: matplotlib is not installed (pip install matplotlib)")
    if page is not None:
        print(f"page       {Path(args.html).resolve()} (the same map, interactive: a popup per stretch; opens offline)")


if __name__ == "__main__":
    main()
