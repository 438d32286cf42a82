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
road network in grey and the route coloured by fragility.

    python examples/road_fragility.py [area.osm.pbf] [--from LAT,LON --to LAT,LON]
                                      [--out route.geojson] [--png route.png] [--top 10]

The file must hold complete ways (every node a way references): extracts cut with
`osmium extract --strategy complete_ways` and the regional downloads are.
"""
import argparse
import json
import math
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

import _nubrix as nb

HERE = Path(__file__).resolve().parent
DEFAULT_OSM = HERE / "data" / "monaco.osm.pbf"
EARTH_DIAMETER_M = 12_742_000.0
MISSING_NODES = "location for one or more nodes not found in node location index"
FAR_SNAP_M = 1000.0


def haversine_m(lat1, lon1, lat2, lon2):
    """Great-circle distance in metres (degrees in, NumPy arrays or scalars)."""
    p1, p2 = np.radians(lat1), np.radians(lat2)
    a = np.sin((p2 - p1) / 2) ** 2 + np.cos(p1) * np.cos(p2) * np.sin(np.radians(lon2 - lon1) / 2) ** 2
    return EARTH_DIAMETER_M * np.arctan2(np.sqrt(a), np.sqrt(1 - a))


def place(text):
    """argparse type of --from and --to: "LAT,LON" in degrees."""
    try:
        lat, lon = (float(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not LAT,LON (for example 43.7384,7.4246)") from None
    if not (-90.0 <= lat <= 90.0 and -180.0 <= lon <= 180.0):
        raise argparse.ArgumentTypeError(f"{text!r} is outside latitude [-90, 90] or longitude [-180, 180]")
    return lat, lon


def load_roads(path):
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


def undirected_pairs(a, b):
    """The distinct unordered node pairs of the edges a[i] -> b[i], as two arrays (smaller id first)."""
    keys = np.unique(np.minimum(a, b).astype(np.int64) << 32 | np.maximum(a, b))
    return keys >> 32, keys & 0xFFFFFFFF


@dataclass
class Network:
    """Node masks of the parts of a road graph that the places are chosen from."""
    strong: np.ndarray     # the largest strongly connected component: every node reaches every other
    core: np.ndarray       # the largest 2-edge-connected part of it: no single closure splits it
    junctions: np.ndarray  # core nodes with three or more distinct neighbours in the core


def network_parts(graph):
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


def far_apart(coords, mask):
    """Two nodes of `mask` far apart: the one farthest from the centre, then the one farthest from it."""
    nodes = np.flatnonzero(mask)
    lat, lon = coords[nodes, 0], coords[nodes, 1]
    centre = np.argmin(haversine_m(lat, lon, lat.mean(), lon.mean()))
    first = np.argmax(haversine_m(lat, lon, lat[centre], lon[centre]))
    second = np.argmax(haversine_m(lat, lon, lat[first], lon[first]))
    return int(nodes[first]), int(nodes[second])


def snap(coords, mask, lat, lon):
    """(node of `mask` nearest to (lat, lon), its distance in metres)."""
    nodes = np.flatnonzero(mask)
    metres = haversine_m(coords[nodes, 0], coords[nodes, 1], lat, lon)
    best = int(np.argmin(metres))
    return int(nodes[best]), float(metres[best])


def route_edge_ids(graph, path):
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
    def edges(self):
        return self.last - self.first + 1

    @property
    def cut_off(self):
        return math.isinf(self.replacement)

    @property
    def road(self):
        """The road's name, or what it is when it has none."""
        if self.name:
            return self.name
        kind = self.highway.replace("_", " ") or "road"
        return f"unnamed {kind}" + ("" if kind.endswith(("road", "street")) else " road")

    @property
    def label(self):
        details = [part for part in (self.highway if self.name else "", self.ref) if part]
        return f"{self.road} ({', '.join(details)})" if details else self.road


def road_of(columns, edge):
    """(name, ref, highway) of a CSR edge; a named road is one road whatever its ref."""
    return tuple(columns[key][edge] if columns[key] else "" for key in ("name", "ref", "highway"))


def route_stretches(result, graph, metadata, edge_ids):
    """The route cut into stretches: a new one starts where the road changes (its name and class, or
    its ref and class when it has no name) or where failures turn from cutting the destination off to
    only lengthening the trip. A stretch carries the figures of its worst edge."""
    columns = {key: metadata.get(key) for key in ("name", "ref", "highway")}
    coords = graph.node_coordinates()
    path = np.asarray(result.primary_path)
    steps = haversine_m(coords[path[:-1], 0], coords[path[:-1], 1], coords[path[1:], 0], coords[path[1:], 1])
    primary = result.primary_distance
    stretches = []
    for i, (entry, edge) in enumerate(zip(result.edge_fragilities, edge_ids)):
        name, ref, highway = road_of(columns, edge)
        cut = math.isinf(entry.replacement_distance)
        last = stretches[-1] if stretches else None
        same_road = last is not None and (last.name, last.highway) == (name, highway) and (
            name or last.ref == ref)
        if not same_road or last.cut_off != cut:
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


def stretches_geojson(stretches, result, coords):
    """A FeatureCollection with one LineString per stretch, in route order ([lon, lat] positions)."""
    path = result.primary_path
    features = []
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


def draw_map(path, graph, coords, result, title, top):
    """PNG map: the road network in grey, the route coloured by the extra minutes a failure of
    each edge costs, cut-off edges in black. Returns False when matplotlib is not installed."""
    try:
        import matplotlib
    except ImportError:
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection

    sources, targets, _ = graph.to_coo()
    ends = undirected_pairs(sources, targets)
    lines = np.stack([coords[ends[0]][:, ::-1], coords[ends[1]][:, ::-1]], axis=1)
    route = np.asarray(result.primary_path)
    steps = np.stack([coords[route[:-1]][:, ::-1], coords[route[1:]][:, ::-1]], axis=1)
    extra = np.array([e.replacement_distance for e in result.edge_fragilities]) - result.primary_distance
    cut = np.isinf(extra)
    minutes = np.where(cut, np.nan, extra / 60.0)

    fig, ax = plt.subplots(figsize=(11, 8.5), dpi=130)
    ax.add_collection(LineCollection(lines, colors="#c4c4c4", linewidths=0.5, zorder=1))
    ax.add_collection(LineCollection(steps, colors="#303030", linewidths=4.6, zorder=2, capstyle="round"))
    top_minutes = max(float(np.nanmax(minutes)) if np.isfinite(minutes).any() else 0.0, 0.1)
    norm = matplotlib.colors.Normalize(0.0, top_minutes)
    coloured = LineCollection(steps[~cut], array=minutes[~cut], cmap="plasma", norm=norm, linewidths=3.2,
                              zorder=3, capstyle="round")
    ax.add_collection(coloured)
    if cut.any():
        ax.add_collection(LineCollection(steps[cut], colors="black", linewidths=3.2, zorder=3,
                                         label="failure cuts the destination off"))
        ax.legend(loc="lower left", fontsize=9)
    bar = fig.colorbar(coloured, ax=ax, shrink=0.75, pad=0.02)
    bar.set_label("extra minutes when this edge fails")

    for node, text, colour in ((route[0], "from", "#1a9850"), (route[-1], "to", "#d73027")):
        ax.plot(coords[node, 1], coords[node, 0], "o", ms=11, color=colour, mec="white", mew=2, zorder=5)
        ax.annotate(text, (coords[node, 1], coords[node, 0]), xytext=(8, 8), textcoords="offset points",
                    fontsize=11, fontweight="bold", color=colour, zorder=5)
    for rank, s in enumerate(top, start=1):
        middle = route[(s.first + s.last + 1) // 2]
        ax.annotate(f"{rank}", (coords[middle, 1], coords[middle, 0]), xytext=(0, 0), textcoords="offset points",
                    ha="center", va="center", fontsize=8, fontweight="bold", color="black", zorder=6,
                    bbox={"boxstyle": "circle,pad=0.25", "fc": "white", "ec": "black", "lw": 0.8})

    lat, lon = coords[route, 0], coords[route, 1]
    margin = max(lat.max() - lat.min(), (lon.max() - lon.min()) * math.cos(math.radians(lat.mean())), 0.01) * 0.15
    ax.set_ylim(lat.min() - margin, lat.max() + margin)
    ax.set_xlim(lon.min() - margin / math.cos(math.radians(lat.mean())),
                lon.max() + margin / math.cos(math.radians(lat.mean())))
    ax.set_aspect(1.0 / math.cos(math.radians(lat.mean())))
    ax.set_xlabel("longitude")
    ax.set_ylabel("latitude")
    ax.set_title(title + ("\nnumbered: the most fragile stretches, as ranked in the report" if top else ""),
                 fontsize=11)
    ax.text(0.995, 0.005, "Map data (c) OpenStreetMap contributors, ODbL", transform=ax.transAxes, ha="right",
            va="bottom", fontsize=7, color="#404040", bbox={"fc": "white", "ec": "none", "alpha": 0.8, "pad": 1})
    fig.savefig(path, bbox_inches="tight")
    plt.close(fig)
    return True


def minutes(seconds):
    return f"{seconds / 60.0:.1f} min"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("osm", nargs="?", default=str(DEFAULT_OSM),
                        help="OSM file with complete ways (.osm.pbf, .osm, .opl, .o5m, optionally .gz/.bz2)")
    parser.add_argument("--from", dest="origin", type=place, metavar="LAT,LON", help="where the trip starts")
    parser.add_argument("--to", dest="destination", type=place, metavar="LAT,LON", help="where the trip ends")
    parser.add_argument("--out", default="route.geojson", help="GeoJSON file to write (default route.geojson)")
    parser.add_argument("--png", default="route.png", help="PNG map to write (default route.png)")
    parser.add_argument("--top", type=int, default=10, help="how many stretches to list (default 10)")
    args = parser.parse_args(argv)
    if (args.origin is None) != (args.destination is None):
        parser.error("--from and --to go together")
    if args.top < 1:
        parser.error("--top must be at least 1")
    if not Path(args.osm).is_file():
        parser.error(f"{args.osm}: no such file")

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
    by_road = {}
    for s in stretches:
        if s.name:
            by_road[s.name] = by_road.get(s.name, 0.0) + s.length_m
    via = sorted(by_road, key=by_road.get, reverse=True)[:3]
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

    def where(s):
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
    except OSError as error:
        sys.exit(f"cannot write {error.filename or args.out}: {error.strerror or error}")
    print(f"geojson    {len(stretches)} stretches with their ratio, extra seconds and road written to {out.resolve()}")
    if drawn:
        print(f"map        {Path(args.png).resolve()} (network in grey, route coloured by extra minutes) "
              f"in {time.perf_counter() - t0:.2f} s")
    else:
        print("map        not drawn: matplotlib is not installed (pip install matplotlib)")


if __name__ == "__main__":
    main()
