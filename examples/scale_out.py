"""Fragility of a whole region on a Dask cluster: thousands of trips and location tiles at once.

Loads an OpenStreetMap file (by default the bundled Monaco extract), builds the hierarchy and its
shortcut index once, ships the three to every worker once, then runs two analyses split into tasks:

- batch fragility over an O-D sample drawn with `stratified_sample`, one `batch_fragility` call
  per chunk of pairs;
- location fragility at the centre of every tile of a grid over the network's bounding box (the
  tiles `tiled_fragility_analysis` rates), one `location_fragility` call per tile, a few tiles
  per task.

Dask's progress bar shows each run. The pairs are written as JSON Lines (the library's
`write_fragility_jsonl`) and the tiles as a GeoJSON FeatureCollection (one Point per tile, from
`location_fragility_to_geojson`). Every stage prints its time; unless --no-compare is given, both
analyses also run in this one process on all its cores, are checked to be identical bit for bit,
and the speed-up over that one process is printed.

    python examples/scale_out.py [area.osm.pbf] [--scheduler tcp://host:8786 | --workers 2
        --threads-per-worker 4] [--pairs 2000] [--chunk-size 250] [--tile-size 250]
        [--radius 2000] [--tiles-per-task 32] [--ship path|scatter] [--shared-dir DIR]
        [--out-pairs pairs.jsonl] [--out-tiles tiles.geojson] [--no-compare] [--no-progress]

Without --scheduler a LocalCluster of worker processes runs on this machine. Workers of a
cluster started by hand must declare the resource that keeps one native call at a time on a
worker and, for --ship path (the default), see --shared-dir:
`dask worker tcp://host:8786 --nthreads 8 --resources nubrix=1`.

This file is the command line (options, stages, printing, output files) over the library's
`nubrix.dask` (shipping the network, the tasks and their runs), which says why the gathered
results equal one process's bit for bit. `main(argv)` runs the command from other scripts.
"""
import argparse
import json
import os
import sys
import tempfile
import time
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, TypeVar

import dask
import numpy as np
from distributed import Client, LocalCluster

import _nubrix as nb
import nubrix
from nubrix.dask import (KEEP_CLIENT_THREADS, RESOURCE, fragility_on_cluster, prepare_workers, release_network,
                         same_results, same_tiles, ship_network, strided, tile_summary, tiles_on_cluster)

DEFAULT_OSM = nubrix.datasets.monaco()

R = TypeVar("R")


# ---------------------------------------------------------------------------------------------
# Output


def tiles_geojson(rows: int, cols: int, centers: Sequence[nb.Coord],
                  results: Sequence[nb.LocationFragilityResult]) -> dict[str, Any]:
    """FeatureCollection of one Point per tile (location_fragility_to_geojson's feature, with the
    tile's row and column), and the summary as a foreign member."""
    features = []
    for at, (center, result) in enumerate(zip(centers, results)):
        for feature in json.loads(nb.location_fragility_to_geojson(result, center))["features"]:
            feature["properties"].update(row=at // cols, col=at % cols)
            features.append(feature)
    summary = dict(tile_summary(centers, results), rows=rows, cols=cols)
    return {"type": "FeatureCollection", "features": features, "summary": summary}


# ---------------------------------------------------------------------------------------------
# The command


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("osm", nargs="?", default=str(DEFAULT_OSM), help="OpenStreetMap file (default: Monaco)")
    parser.add_argument("--scheduler", help="address of a running scheduler (default: a LocalCluster here)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the LocalCluster (default 2)")
    parser.add_argument("--threads-per-worker", type=int,
                        help="threads of each worker (default: this machine's cores / workers for the "
                             "LocalCluster, each worker's own thread count on a cluster)")
    parser.add_argument("--pairs", type=int, default=2000, help="O-D pairs to sample (default 2000)")
    parser.add_argument("--seed", type=int, default=42, help="seed of the sample and of every tile's analysis")
    parser.add_argument("--chunk-size", type=int, default=250, help="pairs per task (default 250)")
    parser.add_argument("--tile-size", type=float, default=250.0, help="tile side in metres (default 250)")
    parser.add_argument("--radius", type=float, default=2000.0,
                        help="radius of each tile's location analysis in metres (default 2000)")
    parser.add_argument("--tiles-per-task", type=int, default=32,
                        help="tiles per task, run side by side on the worker's threads (default 32)")
    parser.add_argument("--ship", choices=("path", "scatter"), default="path",
                        help="have every worker read the network from --shared-dir (default) or scatter it to "
                             "them (needs the scheduler's active memory manager off)")
    parser.add_argument("--shared-dir", help="folder every worker reads, for --ship path (default: a temporary one)")
    parser.add_argument("--out-pairs", default="pairs.jsonl", help="JSON Lines of the pairs (default pairs.jsonl)")
    parser.add_argument("--out-tiles", default="tiles.geojson", help="GeoJSON of the tiles (default tiles.geojson)")
    parser.add_argument("--no-compare", action="store_true", help="skip the one-process runs (and the speed-up)")
    parser.add_argument("--no-progress", action="store_true", help="no progress bars")
    args = parser.parse_args(argv)
    for name in ("workers", "pairs", "chunk_size", "tiles_per_task"):
        if getattr(args, name) < 1:
            parser.error(f"--{name.replace('_', '-')} must be >= 1")
    if args.threads_per_worker is not None and args.threads_per_worker < 1:
        parser.error("--threads-per-worker must be >= 1")
    if args.shared_dir is None and args.ship == "path" and args.scheduler is not None:
        parser.error("--ship path on a cluster needs --shared-dir, a folder every worker reads")
    return args


def network_box(graph: nb.Graph) -> tuple[float, float, float, float]:
    """(min_lat, max_lat, min_lon, max_lon) of the nodes' coordinates."""
    coords = graph.node_coordinates()
    lat0, lon0 = np.nanmin(coords, axis=0)
    lat1, lon1 = np.nanmax(coords, axis=0)
    return float(lat0), float(lat1), float(lon0), float(lon1)


def timed(fn: Callable[[], R]) -> tuple[float, R]:
    """(seconds, fn())."""
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


Stage = tuple[str, float, float | None, str]  # name, seconds here, seconds on one process or None, note


def run(args: argparse.Namespace, client: Client, shared_dir: str, stages: list[Stage]) -> None:
    """Loads the network, ships it, runs both analyses on the cluster (and in this process
    unless --no-compare), writes the outputs; each stage is appended to `stages`."""
    seconds, graph = timed(lambda: nb.load_osm_graph(args.osm, nb.SpeedProfile.car()))
    stages.append(("load", seconds, None, f"{graph} from {args.osm}"))
    build = nb.CHBuildConfig()
    build.parallel = True
    start = time.perf_counter()
    ch = nb.build_ch_with_config(graph, build)
    index = nb.ShortcutIndex(ch)
    stages.append(("hierarchy", time.perf_counter() - start, None, f"{ch}, {index}"))

    try:
        caps = prepare_workers(client, args.threads_per_worker)
    except RuntimeError as error:  # no worker declares the resource: say how to start them
        sys.exit(str(error))
    network, seconds, size = ship_network(client, graph, ch, index, args.ship, shared_dir)
    stages.append(("ship", seconds, None, f"by {args.ship}, {size / 1e6:.1f} MB for each of {len(caps)} workers "
                                          f"(threads {', '.join(str(c) for c in sorted(caps.values()))})"))

    sampling = nb.SamplingConfig()
    sampling.total_samples = args.pairs
    sampling.seed = args.seed
    seconds, pairs = timed(lambda: nb.stratified_sample(graph, ch, sampling))
    stages.append(("sample", seconds, None, f"{len(pairs)} stratified O-D pairs"))

    progress = not args.no_progress
    if progress:
        print(f"batch fragility of {len(pairs)} pairs, {args.chunk_size} per task")
    seconds, results = timed(lambda: fragility_on_cluster(client, network, pairs, args.chunk_size, progress))
    single: float | None = None
    note = f"{len(strided(pairs, args.chunk_size))} tasks"
    if not args.no_compare:
        single, alone = timed(lambda: nb.batch_fragility(ch, index, graph, pairs))
        note += ", identical to one call" if same_results(results, alone) else ", DIFFERENT from one call"
    stages.append(("pairs", seconds, single, note))

    tiling = nb.TileConfig()
    tiling.min_lat, tiling.max_lat, tiling.min_lon, tiling.max_lon = network_box(graph)
    tiling.tile_size_meters = args.tile_size
    tiling.location_config.radius_meters = args.radius
    tiling.location_config.seed = args.seed
    if progress:
        print(f"location fragility on tiles of {args.tile_size:g} m, {args.tiles_per_task} per task")
    seconds, (rows, cols, centers, tiles) = timed(
        lambda: tiles_on_cluster(client, network, tiling, args.tiles_per_task, progress))
    single = None
    note = f"{rows} x {cols} tiles, {len(strided(centers, args.tiles_per_task))} tasks"
    if not args.no_compare:
        single, whole = timed(lambda: nb.tiled_fragility_analysis(graph, ch, tiling))
        note += ", identical to one call" if same_tiles(centers, tiles, whole) else ", DIFFERENT from one call"
    stages.append(("tiles", seconds, single, note))
    release_network(client, network)

    start = time.perf_counter()
    nb.write_fragility_jsonl(results, pairs, str(args.out_pairs))
    with open(args.out_tiles, "w", encoding="utf-8") as f:
        json.dump(tiles_geojson(rows, cols, centers, tiles), f)
    stages.append(("write", time.perf_counter() - start, None, f"{args.out_pairs}, {args.out_tiles}"))


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    cluster = None
    if args.scheduler is None:
        if args.threads_per_worker is None:
            args.threads_per_worker = max(1, (os.cpu_count() or 1) // args.workers)
        # Scattered copies last only with the active memory manager off (see ship_network).
        with dask.config.set({"distributed.scheduler.active-memory-manager.start": args.ship != "scatter",
                              **KEEP_CLIENT_THREADS}):
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=args.threads_per_worker,
                                   processes=True, resources={RESOURCE: 1}, dashboard_address=None)
    stages: list[Stage] = []
    try:
        # The LocalCluster's workers see this machine's temporary folder.
        with Client(args.scheduler or cluster) as client, tempfile.TemporaryDirectory(prefix="nubrix-") as scratch:
            run(args, client, args.shared_dir or scratch, stages)
    except KeyboardInterrupt:
        print("interrupted: the run was cancelled and no task of it is left on the cluster", file=sys.stderr)
        return 130
    finally:
        if cluster is not None:
            cluster.close()

    print(f"{'stage':<10} {'here':>9} {'one process':>12} {'speed-up':>9}")
    for stage, seconds, single, note in stages:
        alone = f"{single:10.2f} s" if single is not None else ""
        ratio = f"{single / seconds:8.2f}x" if single is not None and seconds > 0 else ""
        print(f"{stage:<10} {seconds:7.2f} s {alone:>12} {ratio:>9}  {note}")
    return 1 if any("DIFFERENT" in note for *_, note in stages) else 0


if __name__ == "__main__":
    sys.exit(main())
