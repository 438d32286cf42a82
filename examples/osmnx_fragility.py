"""From osmnx to a fragility map: an osmnx road graph, rated with route and location fragility,
the results as GeoDataFrames, drawn on one map.

    python examples/osmnx_fragility.py [area.osm.pbf] [--from LAT,LON] [--to LAT,LON]
        [--tile-size 400] [--radius 800] [--png fragility.png]

Offline from the bundled Monaco extract: `osmium tags-filter` keeps the car roads of the file
as OSM XML, `osmnx.graph_from_xml` reads them, osmnx adds speeds and travel times (seconds), and
`nubrix.Network.from_networkx` makes the network, with OSM ids, edge keys, road names and way
shapes. Then, with the network's hierarchy:

- `route_fragility` between the two places (snapped to the nearest junction): one row per route
  edge with the trip's time without it (`replacement_distance_s`, inf where its loss cuts the
  destination off) and the ratio to the trip's time;
- `location_fragility` at the origin, and `tiled_fragility_analysis` over the route's
  surroundings: one polygon per tile with its isolation risk, row and column.

Every result becomes a GeoDataFrame with `nubrix.to_geodataframe`, and the map (the roads in
grey, tiles shaded by isolation risk, the route coloured by the extra minutes of each edge's
failure (`extra_minutes`), cut-off edges in black, the origin marked) is written as a PNG.
"""

import argparse
import subprocess
import sys
import tempfile
import time
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

import _nubrix as nb
import nubrix

DEFAULT_OSM = nubrix.datasets.monaco()
# By the casino, and in Fontvieille.
CASINO, FONTVIEILLE = (43.7396, 7.4276), (43.7285, 7.4150)
# The road classes the car speed profile knows: the roads osmnx reads from the file.
CAR_ROADS = sorted(nb.SpeedProfile.car())


@dataclass
class Frames:
    """The results of one run as GeoDataFrames (EPSG:4326)."""

    route: Any   # one LineString per route edge
    place: Any   # one Point: the origin's isolation risk
    tiles: Any   # one Polygon per tile
    roads: Any   # one LineString per edge of the network


def place(text: str) -> tuple[float, float]:
    """LAT,LON in decimal degrees."""
    try:
        lat, lon = (float(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected LAT,LON in decimal degrees, got {text!r}") from None
    return lat, lon


def osm_roads_xml(pbf: Path, folder: Path) -> Path:
    """The car roads of an OSM file as OSM XML (osmnx reads XML), cut with osmium."""
    out = folder / "roads.osm"
    command = ["osmium", "tags-filter", str(pbf), f"w/highway={','.join(CAR_ROADS)}", "-o", str(out),
               "--overwrite"]
    try:
        subprocess.run(command, check=True, capture_output=True, text=True)
    except FileNotFoundError:
        sys.exit("osmium is not installed: apt-get install osmium-tool")
    except subprocess.CalledProcessError as error:
        sys.exit(f"{pbf}: osmium could not read it: {error.stderr.strip()}")
    return out


def osmnx_graph(xml: Path) -> Any:
    """The strongly connected road graph of an OSM XML file, with travel times in seconds."""
    import osmnx as ox

    graph = ox.graph_from_xml(xml)
    graph = ox.truncate.largest_component(graph, strongly=True)
    graph = ox.routing.add_edge_speeds(graph, fallback=30.0)
    return ox.routing.add_edge_travel_times(graph)


def nearest_node(network: nubrix.Network, lat: float, lon: float) -> int:
    """Node number nearest to (lat, lon) (degrees of longitude shrunk to those of latitude)."""
    coords = network.graph.node_coordinates()
    squeeze = np.cos(np.radians(lat))
    return int(np.argmin((coords[:, 0] - lat) ** 2 + ((coords[:, 1] - lon) * squeeze) ** 2))


def route_box(coords: npt.NDArray[np.float64], margin: float = 0.003) -> tuple[float, float, float, float]:
    """(min_lat, max_lat, min_lon, max_lon) around the points, `margin` degrees wider."""
    (lat0, lon0), (lat1, lon1) = coords.min(axis=0), coords.max(axis=0)
    return lat0 - margin, lat1 + margin, lon0 - margin, lon1 + margin


def fragility_frames(network: nubrix.Network, origin: tuple[float, float], destination: tuple[float, float],
                     tile_size: float, radius: float, runs: int = 8) -> Frames:
    """Route, location and tiled fragility on `network` (weights in seconds), as GeoDataFrames."""
    graph = network.graph
    ch = nb.build_ch(graph)
    index = nb.ShortcutIndex(ch)
    source, target = nearest_node(network, *origin), nearest_node(network, *destination)
    result = nb.route_fragility(ch, index, graph, source, target)
    route = nubrix.to_geodataframe(result, network, weight_unit="s")

    config = nb.LocationFragilityConfig()
    config.center = nb.Coord(*origin)
    config.radius_meters = radius
    config.monte_carlo_runs = runs
    location = nb.location_fragility(graph, ch, config)
    where = nubrix.to_geodataframe(location, network, center=config.center)

    tiling = nb.TileConfig()
    coords = graph.node_coordinates()[result.primary_path or [source, target]]
    tiling.min_lat, tiling.max_lat, tiling.min_lon, tiling.max_lon = route_box(coords)
    tiling.tile_size_meters = tile_size
    tiling.location_config = config
    tiles = nubrix.to_geodataframe(nb.tiled_fragility_analysis(graph, ch, tiling), network, config=tiling)
    return Frames(route=route, place=where, tiles=tiles, roads=nubrix.edge_geodataframe(network))


def draw_map(frames: Frames, path: Path, title: str) -> None:
    """The roads in grey, tiles shaded by isolation risk, the route coloured by the extra minutes
    of each edge's failure (edges whose loss cuts the destination off in black), the origin as a
    white dot."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(9, 8))
    frames.tiles.plot(ax=ax, column="isolation_risk", cmap="Reds", alpha=0.45, edgecolor="white",
                      linewidth=0.3, legend=True, legend_kwds={"label": "isolation risk of the tile", "shrink": 0.6})
    box = frames.tiles.total_bounds
    frames.roads.cx[box[0]:box[2], box[1]:box[3]].plot(ax=ax, color="0.6", linewidth=0.4)
    # extra_minutes is finite where a detour exists and missing where the edge's failure cuts
    # the destination off (cut_off): those are drawn apart, in black.
    frames.route.plot(ax=ax, column="extra_minutes", cmap="viridis", linewidth=3.0, legend=True,
                      legend_kwds={"label": "route edge: extra minutes if it fails", "shrink": 0.6},
                      missing_kwds={"color": "black"})
    frames.place.plot(ax=ax, color="white", edgecolor="black", markersize=60, zorder=5)
    ax.set_xlim(box[0], box[2])
    ax.set_ylim(box[1], box[3])
    ax.set_aspect(1 / np.cos(np.radians((box[1] + box[3]) / 2)))
    ax.locator_params(axis="x", nbins=5)
    ax.set_title(title)
    ax.set_xlabel("longitude")
    ax.set_ylabel("latitude")
    fig.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(fig)


def road_name(name: Any) -> str:
    """osmnx's name of a road: a string, a list of the names of the ways merged into the edge,
    or missing (None, or NaN in a frame)."""
    if isinstance(name, str) and name:
        return name
    if isinstance(name, list) and name:
        return " / ".join(map(str, name))
    return "unnamed"


def report(frames: Frames) -> str:
    """A few lines on what the frames hold."""
    route, tiles, place_row = frames.route, frames.tiles, frames.place.iloc[0]
    cut = route["cut_off"].to_numpy()
    lines = [f"route: {len(route)} edges, {int(cut.sum())} of which cut the destination off when lost"]
    longer = route[~cut].nlargest(3, "fragility_ratio")
    for row in longer.itertuples():
        lines.append(f"  {row.u} -> {row.v} ({road_name(getattr(row, 'name', None))}): "
                     f"ratio {row.fragility_ratio:.2f}")
    lines.append(f"origin: isolation risk {place_row['isolation_risk']:.3f}")
    worst = tiles.loc[tiles["isolation_risk"].idxmax()]
    lines.append(f"tiles: {len(tiles)} in {tiles['row'].max() + 1} rows, most fragile at row {worst['row']}, "
                 f"column {worst['col']} (risk {worst['isolation_risk']:.3f})")
    return "\n".join(lines)


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("osm", nargs="?", type=Path, default=DEFAULT_OSM, help="OSM file (default: Monaco)")
    parser.add_argument("--from", dest="origin", type=place, default=CASINO, help="origin LAT,LON")
    parser.add_argument("--to", dest="destination", type=place, default=FONTVIEILLE, help="destination LAT,LON")
    parser.add_argument("--tile-size", type=float, default=400.0, help="tile side in metres (default 400)")
    parser.add_argument("--radius", type=float, default=800.0, help="location radius in metres (default 800)")
    parser.add_argument("--runs", type=int, default=8, help="Monte Carlo runs per location (default 8)")
    parser.add_argument("--png", type=Path, default=Path("fragility.png"), help="map file (default fragility.png)")
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    start = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="nubrix-osmnx-") as folder:
        xml = args.osm if args.osm.suffix in (".osm", ".xml") else osm_roads_xml(args.osm, Path(folder))
        graph = osmnx_graph(xml)
    network = nubrix.Network.from_networkx(graph, weight="travel_time")
    print(f"osmnx graph: {graph.number_of_nodes()} nodes, {graph.number_of_edges()} edges "
          f"({time.perf_counter() - start:.1f} s); {network}")
    start = time.perf_counter()
    frames = fragility_frames(network, args.origin, args.destination, args.tile_size, args.radius, args.runs)
    print(f"fragility and frames: {time.perf_counter() - start:.1f} s")
    print(report(frames))
    draw_map(frames, args.png, f"Route and place fragility, {args.osm.name}")
    print(f"map: {args.png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
