"""How fragile is a long drive across a real road network?

Loads an OpenStreetMap file (by default the bundled Monaco extract) into a travel-time
graph, contracts it into a hierarchy, picks two far-apart places that can reach each
other, and rates every edge of the fastest route between them by how much longer the
trip becomes when that edge fails. Prints a summary and writes the route as a GeoJSON
Feature that any map viewer opens.

    python examples/road_fragility.py [path/to/area.osm.pbf] [--out route.geojson]

The file must hold complete ways (every node a way references): extracts cut by
`osmium extract --strategy complete_ways` or the regional downloads are.
"""
import argparse
import math
import time
from pathlib import Path

import numpy as np

import _nubrix as nb

HERE = Path(__file__).resolve().parent


def haversine_m(lat1, lon1, lat2, lon2):
    p1, p2 = np.radians(lat1), np.radians(lat2)
    a = np.sin((p2 - p1) / 2) ** 2 + np.cos(p1) * np.cos(p2) * np.sin(np.radians(lon2 - lon1) / 2) ** 2
    return 12_742_000.0 * np.arctan2(np.sqrt(a), np.sqrt(1 - a))


def far_apart_pair(graph):
    """A source and a target reachable from it, about as far apart as the network allows."""
    coords = graph.node_coordinates()
    lat, lon = coords[:, 0], coords[:, 1]
    centre = int(np.argmin(haversine_m(lat, lon, lat.mean(), lon.mean())))
    reach = np.isfinite(nb.dijkstra(graph, centre).distances)
    # Start at the reachable node farthest from the centre, then go as far as possible.
    candidates = np.flatnonzero(reach)
    source = int(candidates[np.argmax(haversine_m(lat[candidates], lon[candidates], lat[centre], lon[centre]))])
    reach = np.isfinite(nb.dijkstra(graph, source).distances)
    candidates = np.flatnonzero(reach)
    target = int(candidates[np.argmax(haversine_m(lat[candidates], lon[candidates], lat[source], lon[source]))])
    return source, target


def minutes(seconds):
    return f"{seconds / 60.0:.1f} min"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("osm", nargs="?", default=str(HERE / "data" / "monaco.osm.pbf"),
                        help="OSM file (.osm.pbf, .osm, .opl, .o5m, optionally .gz/.bz2)")
    parser.add_argument("--out", default="route.geojson", help="GeoJSON file to write")
    args = parser.parse_args()

    t0 = time.perf_counter()
    graph = nb.load_osm_graph(args.osm, nb.SpeedProfile.car())
    print(f"loaded     {graph} from {args.osm} in {time.perf_counter() - t0:.2f} s "
          f"(weights: travel time in seconds)")
    if graph.edge_count == 0:
        print("no roads in this file")
        return

    t0 = time.perf_counter()
    ch = nb.build_ch(graph)
    index = nb.ShortcutIndex(ch)
    print(f"hierarchy  {ch} and {index} in {time.perf_counter() - t0:.2f} s")

    source, target = far_apart_pair(graph)
    coords = graph.node_coordinates()
    crow = haversine_m(*coords[source], *coords[target])
    t0 = time.perf_counter()
    result = nb.route_fragility(ch, index, graph, source, target)
    elapsed = time.perf_counter() - t0
    entries = result.edge_fragilities
    print(f"route      node {source} ({coords[source][0]:.5f}, {coords[source][1]:.5f}) -> node {target} "
          f"({coords[target][0]:.5f}, {coords[target][1]:.5f}), {crow / 1000:.2f} km apart")
    print(f"           {len(entries)} edges, {minutes(result.primary_distance)} by car")
    print(f"fragility  every route edge blocked in turn: {len(entries)} detours in {elapsed * 1e3:.0f} ms "
          f"on up to {nb.max_threads()} threads")

    b = result.bottleneck()
    if b is not None:
        if math.isfinite(b.fragility_ratio):
            detour = f"the trip takes {minutes(b.replacement_distance)} (x{b.fragility_ratio:.3f})"
        else:
            detour = "the destination is cut off"
        print(f"bottleneck edge #{result.bottleneck_index()} {b.source} -> {b.target}: without it {detour}")
        ratios = np.array([e.fragility_ratio for e in entries])
        cut = int(np.isinf(ratios).sum())
        print(f"ratios     median x{np.median(ratios):.3f}; {int((ratios > 1.0).sum())} of {len(ratios)} "
              f"edges lengthen the trip when they fail, {cut} cut it off")

    out = Path(args.out)
    out.write_text(nb.route_to_geojson(graph, result.primary_path, result))
    print(f"geojson    route written to {out.resolve()}")


if __name__ == "__main__":
    main()
