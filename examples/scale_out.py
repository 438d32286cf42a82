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

Why the results are identical to one process's: the pairs of a batch are independent (each
result is route_fragility of its own pair), so chunks put back in the pairs' order are the one
call on all pairs; every tile runs location_fragility with exactly the config
tiled_fragility_analysis gives it (its centre, computed with the same floating-point operations,
and the user's seed unchanged: that call draws the same numbers on every tile too), and the
summary is added up in tile order as that call does. No seed is derived per chunk, so the
chunking changes no draw. Ctrl-C cancels the run and returns once no worker runs a task of it.
"""
import argparse
import asyncio
import copy
import json
import math
import os
import pickle
import sys
import tempfile
import time
import uuid
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, TypeVar

import dask
import distributed
import numpy as np
from distributed import Client, LocalCluster, WorkerPlugin

import _nubrix as nb

HERE = Path(__file__).resolve().parent
DEFAULT_OSM = HERE / "data" / "monaco.osm.pbf"

# A worker runs one native call at a time, on all of its threads (the thread cap below). Dask
# would otherwise start one task per worker thread, each spreading over all those threads, and a
# worker of T threads would run T x T of them. Every task holds one unit of this resource, and
# each worker declares one.
RESOURCE = "nubrix"

# tiled_fragility.cpp's constants, spelled as that file spells them, so the grid is its grid.
METRES_PER_DEGREE = 111320.0
PI = 3.141592653589793

Pair = tuple[int, int]
Network = Any  # what tasks take: a NetworkFiles plugin's name, or the scattered (graph, ch, index)
T = TypeVar("T")
R = TypeVar("R")


# ---------------------------------------------------------------------------------------------
# Worker set-up


class ThreadCap(WorkerPlugin):  # type: ignore[misc]  # distributed is untyped
    """Caps the parallel kernels of every worker process, present and future (a restarted worker
    runs the plugin again), at `threads`, or at the worker's own thread count when None. Dask's
    nanny starts workers with OMP_NUM_THREADS=1, so without the cap every kernel would run on one
    thread; with it, workers sharing a machine use threads x workers cores."""

    name = "nubrix-thread-cap"

    def __init__(self, threads: int | None = None) -> None:
        self.threads = threads

    def setup(self, worker: Any) -> None:
        nb.set_max_threads(self.threads or int(worker.state.nthreads))


class NetworkFiles(WorkerPlugin):  # type: ignore[misc]
    """The network read by every worker from files they all see: the graph and hierarchy files,
    and the shortcut index built again on the worker (it has no file of its own: its pickle is
    its hierarchy too). A worker that joins later, or is restarted after a crash, reads them
    when it joins."""

    def __init__(self, graph_path: Path, ch_path: Path) -> None:
        self.graph_path = str(graph_path)
        self.ch_path = str(ch_path)
        self.name = f"nubrix-network-{uuid.uuid4().hex[:12]}"
        self.graph: nb.Graph | None = None
        self.ch: nb.CH | None = None
        self.index: nb.ShortcutIndex | None = None

    def __getstate__(self) -> dict[str, str]:
        return {"graph_path": self.graph_path, "ch_path": self.ch_path, "name": self.name}

    def __setstate__(self, state: dict[str, str]) -> None:
        self.__dict__.update(state)
        self.graph = self.ch = self.index = None

    async def setup(self, worker: Any) -> None:
        # Off the event loop, so that the worker can answer the scheduler while the files load.
        await asyncio.get_running_loop().run_in_executor(None, self.load)

    def load(self) -> None:
        self.graph = nb.Graph.load(self.graph_path)
        self.ch = nb.CH.load(self.ch_path)
        self.index = nb.ShortcutIndex(self.ch)

    def teardown(self, worker: Any) -> None:
        self.graph = self.ch = self.index = None


def network_of(network: Network) -> tuple[nb.Graph, nb.CH, nb.ShortcutIndex]:
    """(graph, ch, index) on the worker that runs a task: `network` is either the name of a
    NetworkFiles plugin of the worker or that tuple (the scattered future, which Dask has
    replaced by its value)."""
    if isinstance(network, str):
        plugin = distributed.get_worker().plugins[network]
        return plugin.graph, plugin.ch, plugin.index
    graph, ch, index = network
    return graph, ch, index


def ship_network(client: Client, graph: nb.Graph, ch: nb.CH, index: nb.ShortcutIndex, how: str = "path",
                 shared_dir: str | Path | None = None) -> tuple[Network, float, int]:
    """Puts graph, hierarchy and shortcut index on every worker once. Returns (the network handle
    that tasks take, seconds until every worker had them, bytes each worker read or was sent).

    path (the default): saved into `shared_dir`, a folder every worker reads (the caller removes
    it after the run), then every worker, and every worker that joins or is restarted later,
    loads the files and builds the shortcut index itself (NetworkFiles). scatter: pickled here as one value (graph and hierarchy as their binary
    formats, their arrays out of band; the index as its hierarchy, so that is sent once) and sent
    to every worker with broadcast=True; each worker then rebuilds the index as it unpickles it.

    path is the default because it is the cheaper and the sturdier. Both cost each worker the
    same hierarchy load and index build, but scatter adds the pickling here and a copy sent from
    here to each worker: on New York (bench/bench_dask.py, 67 MiB per worker) path took 2.0 to
    2.3 s for 1, 2 and 4 workers, scatter 5.4, 6.6 and 11.6 s. And a scattered value is Dask's to manage:
    the active memory manager drops the copies that no queued task waits for (dask/dask#11148),
    so it must be off for broadcast=True to hold, and a value whose last copy dies with its
    worker cannot be computed again, where the files are simply read again by the restarted
    worker. scatter remains for clusters without a disk that every worker sees."""
    start = time.perf_counter()
    if how == "scatter":
        if client.amm.running():
            raise ValueError("ship_network: scatter needs the scheduler's active memory manager off, or it drops "
                             "the copies of the network that no queued task waits for; start the scheduler with "
                             "distributed.scheduler.active-memory-manager.start: false, or ship by path")
        network = (graph, ch, index)
        [future] = client.scatter([network], broadcast=True, hash=False)  # hash=False: no hashing 100 MB
        return future, time.perf_counter() - start, shipped_bytes(network)
    if how != "path":
        raise ValueError(f"ship_network: how must be 'path' or 'scatter', got {how!r}")
    if shared_dir is None:
        raise ValueError("ship_network: shipping by path needs shared_dir, a folder every worker reads")
    folder = Path(shared_dir)
    folder.mkdir(parents=True, exist_ok=True)
    graph_path, ch_path = folder / "network.nbrx", folder / "network.nbch"
    graph.save(graph_path)
    ch.save(ch_path)
    plugin = NetworkFiles(graph_path, ch_path)
    client.register_plugin(plugin)  # returns once every worker has loaded the files
    return plugin.name, time.perf_counter() - start, graph_path.stat().st_size + ch_path.stat().st_size


def release_network(client: Client, network: Network) -> None:
    """Frees the network on the workers (the plugin that holds it, or the scattered value)."""
    if isinstance(network, str):
        client.unregister_worker_plugin(network)
    else:
        client.cancel([network], force=True)


def shipped_bytes(value: object) -> int:
    """Bytes that pickle protocol 5 sends for `value`, out-of-band buffers included."""
    buffers: list[pickle.PickleBuffer] = []
    head = pickle.dumps(value, protocol=5, buffer_callback=buffers.append)
    return len(head) + sum(b.raw().nbytes for b in buffers)


def native_threads() -> int:
    """The thread cap of this process's kernels (for client.run, which cannot ship the bound
    function itself)."""
    return nb.max_threads()


def prepare_workers(client: Client, threads: int | None = None) -> dict[str, int]:
    """Readies the workers of `client` and returns each one's thread cap: waits for one, checks
    that they declare RESOURCE (SystemExit saying how to start them otherwise), sends them this
    file when it was imported rather than run (Client.upload_file, which workers that join
    later get too: tasks and plugins name its functions and classes, and a worker unpickles them
    by importing it; run as a script, Dask ships them by value) and caps their kernels."""
    client.wait_for_workers(1)
    resources = client.run_on_scheduler(
        lambda dask_scheduler: {address: dict(ws.resources) for address, ws in dask_scheduler.workers.items()})
    lacking = sorted(address for address, r in resources.items() if r.get(RESOURCE, 0) < 1)
    if len(lacking) == len(resources):
        sys.exit(f"no worker declares the resource {RESOURCE}=1, which keeps one native call at a time on a "
                 f"worker: start the workers with\n    dask worker SCHEDULER --nthreads N --resources {RESOURCE}=1")
    if lacking:
        print(f"note: {len(lacking)} worker(s) lack the resource {RESOURCE}=1 and get no tasks: {', '.join(lacking)}")
    if __name__ != "__main__":
        client.upload_file(__file__)
    client.register_plugin(ThreadCap(threads))
    caps: dict[str, int] = client.run(native_threads)
    return caps


# ---------------------------------------------------------------------------------------------
# Tasks and their runs


def fragility_chunk(network: Network, pairs: list[Pair]) -> list[nb.FragilityResult]:
    """One task: batch_fragility of one chunk of pairs, on all the worker's threads, the longest
    trips first; the results come back in the pairs' order. The threads take the pairs in list
    order, so a long trip left for the end keeps one thread busy while the others idle, and a
    worker starts its next chunk only when the last trip is done: with the sample's short trips
    first, that cost New York's 8-thread worker several percent per chunk. A trip's hierarchy
    distance (microseconds) stands for its cost; each result depends on its own pair alone."""
    graph, ch, index = network_of(network)
    query = nb.CHQuery(ch)
    order = sorted(range(len(pairs)), key=lambda i: -query.distance(*pairs[i]))
    results = nb.batch_fragility(ch, index, graph, [pairs[i] for i in order])
    out: list[Any] = [None] * len(pairs)
    for at, i in enumerate(order):
        out[i] = results[at]
    return out


def location_tiles(network: Network, configs: list[nb.LocationFragilityConfig]) -> list[nb.LocationFragilityResult]:
    """One task: location_fragility of each config, the tiles spread over the worker's threads
    with each tile's own loops on its thread, as tiled_fragility_analysis spreads them (a tile
    alone gains little from more threads: much of it runs on one). The thread cap is process
    wide, so it is 1 while the tiles run and restored after; the task holds the worker's one
    unit of RESOURCE, so no other native call runs meanwhile. Results do not depend on the
    thread count."""
    graph, ch, _ = network_of(network)
    cap = nb.max_threads()
    threads = min(cap, len(configs))
    if threads <= 1:
        return [nb.location_fragility(graph, ch, config) for config in configs]
    nb.set_max_threads(1)
    try:
        with ThreadPoolExecutor(threads) as pool:
            return list(pool.map(lambda config: nb.location_fragility(graph, ch, config), configs))
    finally:
        nb.set_max_threads(cap)


def running_tasks(client: Client) -> dict[str, int]:
    """Tasks still running on each worker, cancelled ones included (a native call that has
    started runs to its end: cancelling drops its result)."""
    counts: dict[str, int] = client.run(lambda dask_worker: dask_worker.state.executing_count)
    return counts


def run_tasks(client: Client, fn: Callable[[Network, list[T]], list[R]], network: Network, parts: list[list[T]],
              name: str, show_progress: bool = False, idle_timeout: float = 600.0) -> list[list[R]]:
    """fn(network, part) for every part, one task each (keys name-<run>-<i>) holding the worker's
    RESOURCE; their results in the order of `parts`. On Ctrl-C (or any error) the tasks made so
    far are cancelled, so no queued task starts; after Ctrl-C it also waits until the tasks
    already running have ended, so that the cluster is idle when KeyboardInterrupt reaches the
    caller. Making the tasks is inside that guard too: Ctrl-C can come while they are made."""
    run = uuid.uuid4().hex[:8]
    futures: list[Any] = []
    try:
        for i, part in enumerate(parts):
            futures.append(client.submit(fn, network, part, key=f"{name}-{run}-{i}", resources={RESOURCE: 1}))
        if show_progress:
            distributed.progress(futures, complete=False)  # complete=False: not the network's own key
            print()
        results: list[list[R]] = client.gather(futures)
        return results
    except KeyboardInterrupt:
        client.cancel(futures, force=True)
        print(f"\ncancelled {len(futures)} tasks; waiting for the native calls already running to end",
              file=sys.stderr)
        deadline = time.monotonic() + idle_timeout
        while sum(running_tasks(client).values()) and time.monotonic() < deadline:
            time.sleep(0.1)
        raise
    except BaseException:
        client.cancel(futures, force=True)
        raise


def strided(items: Sequence[T], size: int) -> list[list[T]]:
    """`items` dealt into ceil(len / size) chunks of at most `size`: chunk i holds items i, i + k,
    i + 2k, ... (k chunks). stratified_sample lists its pairs stratum by stratum, short trips
    first, and a tile grid runs from empty corners to a dense centre; dealt this way every chunk
    holds some of everything and costs about the same, so no long chunk is left for the end."""
    if size < 1:
        raise ValueError(f"chunk size must be >= 1, got {size}")
    count = max(1, -(-len(items) // size))
    return [list(items[i::count]) for i in range(count)]


def undealt(parts: list[list[T]]) -> list[T]:
    """The items of strided chunks back in their first order."""
    out: list[Any] = [None] * sum(len(part) for part in parts)
    for i, part in enumerate(parts):
        out[i::len(parts)] = part
    return out


def fragility_on_cluster(client: Client, network: Network, pairs: Sequence[Pair], chunk_size: int,
                         show_progress: bool = False) -> list[nb.FragilityResult]:
    """batch_fragility(ch, index, graph, pairs) with one task per chunk of at most `chunk_size`
    pairs: the same list, in the same order (each result depends on its own pair alone)."""
    chunks = strided(list(pairs), chunk_size)
    return undealt(run_tasks(client, fragility_chunk, network, chunks, "batch_fragility", show_progress))


def tile_count(span: float, step: float) -> int:
    """ceil(span / step), at least 1 (0 and NaN give 1), as tiled_fragility.cpp counts tiles; an
    infinite quotient gives a count past any limit."""
    q = span / step
    if not q > 0:
        return 1
    return math.ceil(q) if math.isfinite(q) else 1 << 64


def tile_centers(config: nb.TileConfig) -> tuple[int, int, list[nb.Coord]]:
    """(rows, cols, centres) of tiled_fragility_analysis's grid (tiled_fragility.h): the same
    double operations in the same order, so the centres are the same bit for bit. A box or tile
    size that call refuses is a ValueError here too."""
    edges = (config.min_lat, config.max_lat, config.min_lon, config.max_lon)
    if not all(math.isfinite(edge) for edge in edges):
        raise ValueError(f"tile_centers: the box edges must be finite, got {edges}")
    if config.min_lat > config.max_lat or config.min_lon > config.max_lon:
        raise ValueError(f"tile_centers: the box must have min <= max, got lat {config.min_lat} .. "
                         f"{config.max_lat}, lon {config.min_lon} .. {config.max_lon}")
    if not (math.isfinite(config.tile_size_meters) and config.tile_size_meters > 0):
        raise ValueError(f"tile_centers: tile_size_meters must be a finite number > 0, got {config.tile_size_meters}")
    dlat = config.tile_size_meters / METRES_PER_DEGREE
    mid = ((config.max_lat + config.min_lat) * 0.5 * PI) / 180.0
    dlon = config.tile_size_meters / (math.cos(mid) * METRES_PER_DEGREE)
    rows = tile_count(config.max_lat - config.min_lat, dlat)
    cols = tile_count(config.max_lon - config.min_lon, dlon)
    if rows * cols > 0xFFFFFFFF:
        raise ValueError(f"tile_centers: the grid of {rows} x {cols} tiles must have at most 4294967295 tiles "
                         f"(raise tile_size_meters)")
    centers = [nb.Coord((i + 0.5) * dlat + config.min_lat, (j + 0.5) * dlon + config.min_lon)
               for i in range(rows) for j in range(cols)]
    return rows, cols, centers


def tile_configs(config: nb.TileConfig) -> tuple[int, int, list[nb.Coord], list[nb.LocationFragilityConfig]]:
    """(rows, cols, centres, one LocationFragilityConfig per tile): the location config with the
    tile's centre, as tiled_fragility_analysis gives each tile (the seed unchanged)."""
    rows, cols, centers = tile_centers(config)
    configs = []
    for center in centers:
        local = copy.deepcopy(config.location_config)
        local.center = center
        configs.append(local)
    return rows, cols, centers, configs


def tile_summary(centers: Sequence[nb.Coord], results: Sequence[nb.LocationFragilityResult]) -> dict[str, Any]:
    """Mean, largest and smallest isolation risk and the centre of the first tile with the
    largest, added up in tile order from the starting values tiled_fragility_analysis uses."""
    largest, smallest, total, where = 0.0, 1.0, 0.0, nb.Coord(0.0, 0.0)
    for center, result in zip(centers, results):
        risk = result.isolation_risk
        if risk > largest:
            largest, where = risk, center
        if risk < smallest:
            smallest = risk
        total += risk
    mean = total / len(results) if results else 0.0
    return {"mean_isolation_risk": mean, "max_isolation_risk": largest, "min_isolation_risk": smallest,
            "max_risk_location": [where.lat, where.lon]}


def tiles_on_cluster(client: Client, network: Network, config: nb.TileConfig, tiles_per_task: int = 32,
                     show_progress: bool = False
                     ) -> tuple[int, int, list[nb.Coord], list[nb.LocationFragilityResult]]:
    """(rows, cols, centres, results) of tiled_fragility_analysis(graph, ch, config), one task per
    `tiles_per_task` tiles."""
    rows, cols, centers, configs = tile_configs(config)
    parts = strided(configs, tiles_per_task)
    results = undealt(run_tasks(client, location_tiles, network, parts, "location_fragility", show_progress))
    return rows, cols, centers, results


def same_results(a: Sequence[object], b: Sequence[object]) -> bool:
    """True when two lists of results are equal bit for bit in every field: their pickled states
    (every field, each double as its 8 bytes) are compared one by one."""
    return len(a) == len(b) and all(pickle.dumps(x, protocol=5) == pickle.dumps(y, protocol=5) for x, y in zip(a, b))


def same_tiles(centers: Sequence[nb.Coord], results: Sequence[nb.LocationFragilityResult],
               whole: nb.TiledFragilityResult) -> bool:
    """True when tiles rated apart equal the one call's TiledFragilityResult: centres, results
    and summary, bit for bit."""
    summary = {"mean_isolation_risk": whole.mean_isolation_risk, "max_isolation_risk": whole.max_isolation_risk,
               "min_isolation_risk": whole.min_isolation_risk,
               "max_risk_location": [whole.max_risk_location.lat, whole.max_risk_location.lon]}
    return ([(c.lat, c.lon) for c in centers] == [(t.center.lat, t.center.lon) for t in whole.tiles]
            and same_results(results, [t.fragility for t in whole.tiles])
            and pickle.dumps(tile_summary(centers, results)) == pickle.dumps(summary))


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

    caps = prepare_workers(client, args.threads_per_worker)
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


# A LocalCluster's nannies live in this process and, before starting a worker, write
# OMP_NUM_THREADS=1 into this process's own environment (dask's pre-spawn-environ), where
# every process started from here later (a spawn pool, another cluster) would inherit it and
# run its kernels on one thread. Workers get their cap from set_max_threads instead.
KEEP_CLIENT_THREADS: dict[str, Any] = {"distributed.nanny.pre-spawn-environ.OMP_NUM_THREADS": None}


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
