"""Fragility analyses spread over a Dask cluster: the network shipped once to every worker, then
one task per chunk of trips or tiles, with results equal bit for bit to one call in this process.

Needs ``dask[distributed]`` (``pip install 'nubrix[dask]'``); ``import nubrix`` does not import
it, ``import nubrix.dask`` does (and says which extra to install when it is missing).

    from distributed import Client, LocalCluster
    import nubrix.dask as nd

    cluster = LocalCluster(n_workers=2, threads_per_worker=4, resources={nd.RESOURCE: 1})
    with Client(cluster) as client:
        nd.prepare_workers(client)
        network, seconds, size = nd.ship_network(client, graph, ch, index, shared_dir="/shared/nubrix")
        results = nd.fragility_on_cluster(client, network, pairs, chunk_size=250)
        tiles = nd.tiles_on_cluster(client, network, tile_config)
        nd.release_network(client, network)

Workers: every worker needs the same ``nubrix`` installation as the client (tasks and plugins
name this module's functions and classes) and must declare one unit of the resource
:data:`RESOURCE` (``dask worker ... --resources nubrix=1``), which keeps one native call at a
time on a worker; :func:`prepare_workers` checks it and caps each worker's kernels at its
thread count.

Why the results are identical to one process's: the pairs of a batch are independent (each
result is route_fragility of its own pair), so chunks put back in the pairs' order are the one
call on all pairs; every tile runs location_fragility with exactly the config
tiled_fragility_analysis gives it (its centre, computed with the same floating-point operations,
and the user's seed unchanged: that call draws the same numbers on every tile too), and the
summary is added up in tile order as that call does. No seed is derived per chunk, so the
chunking changes no draw. Ctrl-C cancels the run and returns once no worker runs a task of it.
"""
from __future__ import annotations

import asyncio
import copy
import pickle
import sys
import time
import uuid
import warnings
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import TYPE_CHECKING, Any, TypeVar

import _nubrix as nb

from ._optional import require
from ._progress import Progress, ProgressArg
from ._tiles import TileResults, tile_centers, tile_count, tile_grid

distributed = require("distributed", "nubrix.dask")
if TYPE_CHECKING:
    from distributed import Client
WorkerPlugin: Any = distributed.WorkerPlugin

__all__ = [
    "RESOURCE", "KEEP_CLIENT_THREADS", "NetworkHandle", "Pair", "TileResults", "ThreadCap", "NetworkFiles",
    "network_of", "ship_network", "release_network", "shipped_bytes", "native_threads", "prepare_workers",
    "fragility_chunk", "location_tiles", "running_tasks", "run_tasks", "strided", "tasks_held", "undealt",
    "fragility_on_cluster", "tile_count", "tile_grid", "tile_centers", "tile_configs", "tile_summary",
    "tiles_on_cluster", "same_results", "same_tiles",
]

# A worker runs one native call at a time, on all of its threads (the thread cap below). Dask
# would otherwise start one task per worker thread, each spreading over all those threads, and a
# worker of T threads would run T x T of them. Every task holds one unit of this resource, and
# each worker declares one.
RESOURCE = "nubrix"

# A LocalCluster's nannies live in the client's process and, before starting a worker, write
# OMP_NUM_THREADS=1 into that process's own environment (dask's pre-spawn-environ), where
# every process started from it later (a spawn pool, another cluster) would inherit it and
# run its kernels on one thread. Workers get their cap from set_max_threads instead: make a
# LocalCluster inside ``dask.config.set(KEEP_CLIENT_THREADS)``.
KEEP_CLIENT_THREADS: dict[str, Any] = {"distributed.nanny.pre-spawn-environ.OMP_NUM_THREADS": None}

Pair = tuple[int, int]
#: What tasks take as the network: a NetworkFiles plugin's name, or the future of the scattered
#: (graph, ch, index).
NetworkHandle = Any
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
        """Caps the worker's native threads (the plugin's count, else the worker's)."""
        nb.set_max_threads(self.threads or int(worker.state.nthreads))


class NetworkFiles(WorkerPlugin):  # type: ignore[misc]
    """The network read by every worker from files they all see: the graph and hierarchy files,
    and the shortcut index built again on the worker (it has no file of its own: its pickle is
    its hierarchy too). A worker that joins later, or is restarted after a crash, reads them
    when it joins."""

    def __init__(self, graph_path: Path, ch_path: Path, name: str | None = None) -> None:
        self.graph_path = str(graph_path)
        self.ch_path = str(ch_path)
        self.name = name or f"nubrix-network-{uuid.uuid4().hex[:12]}"
        self.graph: nb.Graph | None = None
        self.ch: nb.CH | None = None
        self.index: nb.ShortcutIndex | None = None

    def __getstate__(self) -> dict[str, str]:
        return {"graph_path": self.graph_path, "ch_path": self.ch_path, "name": self.name}

    def __setstate__(self, state: dict[str, str]) -> None:
        self.__dict__.update(state)
        self.graph = self.ch = self.index = None

    async def setup(self, worker: Any) -> None:
        """Loads the network on the worker (see load)."""
        # Off the event loop, so that the worker can answer the scheduler while the files load.
        await asyncio.get_running_loop().run_in_executor(None, self.load)

    def load(self) -> None:
        """Reads the graph and hierarchy files and builds the shortcut index."""
        self.graph = nb.Graph.load(self.graph_path)
        self.ch = nb.CH.load(self.ch_path)
        self.index = nb.ShortcutIndex(self.ch)

    def teardown(self, worker: Any) -> None:
        """Lets go of the network when the plugin leaves the worker."""
        self.graph = self.ch = self.index = None


def network_of(network: NetworkHandle) -> tuple[nb.Graph, nb.CH, nb.ShortcutIndex]:
    """(graph, ch, index) on the worker that runs a task: `network` is either the name of a
    NetworkFiles plugin of the worker or that tuple (the scattered future, which Dask has
    replaced by its value)."""
    if isinstance(network, str):
        plugin = distributed.get_worker().plugins[network]
        return plugin.graph, plugin.ch, plugin.index
    graph, ch, index = network
    return graph, ch, index


def ship_network(client: Client, graph: nb.Graph, ch: nb.CH, index: nb.ShortcutIndex, how: str = "path",
                 shared_dir: str | Path | None = None) -> tuple[NetworkHandle, float, int]:
    """Puts graph, hierarchy and shortcut index on every worker once. Returns (the network handle
    that tasks take, seconds until every worker had them, bytes each worker read or was sent).

    path (the default): saved into `shared_dir`, a folder every worker reads (the caller removes
    it after the run), then every worker, and every worker that joins or is restarted later,
    loads the files and builds the shortcut index itself (NetworkFiles). Each shipment writes
    files of its own, named after its handle (``nubrix-network-<id>.nbrx`` and ``.nbch``), so
    networks shipped into one folder never overwrite one another: a worker that joins or is
    restarted later reads each network's own files. scatter: pickled here as one value (graph and hierarchy as their binary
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
    # A fixed file name would let a second network shipped here overwrite the first one's
    # files, which its plugin reads again on every worker that joins or restarts later.
    name = f"nubrix-network-{uuid.uuid4().hex}"
    graph_path, ch_path = folder / f"{name}.nbrx", folder / f"{name}.nbch"
    graph.save(graph_path)
    ch.save(ch_path)
    plugin = NetworkFiles(graph_path, ch_path, name)
    client.register_plugin(plugin)  # returns once every worker has loaded the files
    return plugin.name, time.perf_counter() - start, graph_path.stat().st_size + ch_path.stat().st_size


def release_network(client: Client, network: NetworkHandle) -> None:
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
    """Readies the workers of `client` (a ``distributed.Client``) and returns each one's thread
    cap (worker address -> threads): waits for one worker, checks that they declare
    :data:`RESOURCE`, and caps their kernels at `threads`, or at each worker's own thread count
    when None (:class:`ThreadCap`, which workers that join later run too).

    Raises RuntimeError, saying how to start them, when no worker declares the resource; a
    RuntimeWarning names the workers that lack it (they get no tasks)."""
    client.wait_for_workers(1)
    resources = client.run_on_scheduler(
        lambda dask_scheduler: {address: dict(ws.resources) for address, ws in dask_scheduler.workers.items()})
    lacking = sorted(address for address, r in resources.items() if r.get(RESOURCE, 0) < 1)
    if len(lacking) == len(resources):
        raise RuntimeError(f"no worker declares the resource {RESOURCE}=1, which keeps one native call at a time "
                           f"on a worker: start the workers with\n    dask worker SCHEDULER --nthreads N "
                           f"--resources {RESOURCE}=1\nor, for a cluster in this process,\n"
                           f"    LocalCluster(..., resources={{{RESOURCE!r}: 1}})\n"
                           f"(in Python: resources={{nubrix.dask.RESOURCE: 1}})")
    if lacking:
        warnings.warn(f"{len(lacking)} worker(s) lack the resource {RESOURCE}=1 and get no tasks: "
                      f"{', '.join(lacking)}", RuntimeWarning, stacklevel=2)
    client.register_plugin(ThreadCap(threads))
    caps: dict[str, int] = client.run(native_threads)
    return caps


# ---------------------------------------------------------------------------------------------
# Tasks and their runs


def fragility_chunk(network: NetworkHandle, pairs: list[Pair]) -> list[nb.FragilityResult]:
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


def location_tiles(network: NetworkHandle, configs: list[nb.LocationFragilityConfig]) -> list[nb.LocationFragilityResult]:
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


def tasks_held(client: Client, prefix: str) -> int:
    """Tasks whose key starts with `prefix` that the scheduler or any worker still holds, in any
    state (queued, running, cancelled while running, or a result kept in memory)."""
    on_workers: dict[str, int] = client.run(
        lambda dask_worker: sum(str(key).startswith(prefix) for key in list(dask_worker.state.tasks)))
    on_scheduler: int = client.run_on_scheduler(
        lambda dask_scheduler: sum(str(key).startswith(prefix) for key in list(dask_scheduler.tasks)))
    return on_scheduler + sum(on_workers.values())


def run_tasks(client: Client, fn: Callable[[NetworkHandle, list[T]], list[R]], network: NetworkHandle, parts: list[list[T]],
              name: str, show_progress: bool = False, idle_timeout: float = 600.0,
              progress: ProgressArg = None) -> list[list[R]]:
    """fn(network, part) for every part, one task each (keys name-<run>-<i>) holding the worker's
    RESOURCE; their results in the order of `parts`. On Ctrl-C (or any error) the tasks made so
    far are cancelled, so no queued task starts; after Ctrl-C it also waits until the tasks
    already running have ended, so that the cluster is idle when KeyboardInterrupt reaches the
    caller. Making the tasks is inside that guard too: Ctrl-C can come while they are made.
    Without `show_progress` (distributed's own bar), `progress` shows the tasks done: a tqdm
    bar (None: when the output is interactive; True, False) or a callable taking the fraction
    done."""
    prefix = f"{name}-{uuid.uuid4().hex[:8]}-"
    futures: list[Any] = []
    try:
        for i, part in enumerate(parts):
            futures.append(client.submit(fn, network, part, key=f"{prefix}{i}", resources={RESOURCE: 1}))
        if show_progress:
            distributed.progress(futures, complete=False)  # complete=False: not the network's own key
            print()
        else:
            with Progress(progress, f"nubrix.dask {name}") as report:
                tick = report.part(1.0)
                if tick is not None:
                    for done, _ in enumerate(distributed.as_completed(futures), 1):
                        tick(done / len(futures))
        results: list[list[R]] = client.gather(futures)
        return results
    except KeyboardInterrupt:
        # Ctrl-C can land inside submit, after the task went to the scheduler but before its
        # future was kept: cancel that key too (cancelling a key never sent does nothing).
        cancelled = list(futures)
        if len(futures) < len(parts):
            cancelled.append(distributed.Future(f"{prefix}{len(futures)}", client))
        client.cancel(cancelled, force=True)
        print(f"\ncancelled {len(futures)} tasks; waiting for the native calls already running to end",
              file=sys.stderr)
        # The cancellation reaches the scheduler after this call returns, and a worker asked
        # between two short tasks may be about to start the next one: wait until neither the
        # scheduler nor any worker holds a task of this run.
        deadline = time.monotonic() + idle_timeout
        while tasks_held(client, prefix) and time.monotonic() < deadline:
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


def fragility_on_cluster(client: Client, network: NetworkHandle, pairs: Sequence[Pair], chunk_size: int,
                         show_progress: bool = False, *, progress: ProgressArg = None) -> list[nb.FragilityResult]:
    """batch_fragility(ch, index, graph, pairs) with one task per chunk of at most `chunk_size`
    pairs: the same list, in the same order (each result depends on its own pair alone).
    `progress`: the chunks done, as :func:`run_tasks` shows them."""
    chunks = strided(list(pairs), chunk_size)
    return undealt(run_tasks(client, fragility_chunk, network, chunks, "batch_fragility", show_progress,
                             progress=progress))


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


def tiles_on_cluster(client: Client, network: NetworkHandle, config: nb.TileConfig, tiles_per_task: int = 32,
                     show_progress: bool = False, *, progress: ProgressArg = None) -> TileResults:
    """The tiles of tiled_fragility_analysis(graph, ch, config), one task per `tiles_per_task`
    tiles, as a :class:`TileResults` named tuple of four fields: ``rows``, ``cols``,
    ``centers`` (one Coord per tile, row by row from the south-west) and ``results`` (one
    LocationFragilityResult per tile). Tile i's centre and result equal
    ``tiled_fragility_analysis(graph, ch, config).tiles[i].center`` and ``.fragility`` bit
    for bit; :func:`tile_summary` adds up that call's summary (mean, largest and smallest
    risk), :func:`same_tiles` compares the two, and ``nubrix.to_geodataframe(tiles, network,
    config=config)`` gives one polygon per tile. A box or tile size that call refuses is a
    ValueError before any task. `progress`: the tasks done, as :func:`run_tasks` shows them."""
    rows, cols, centers, configs = tile_configs(config)
    parts = strided(configs, tiles_per_task)
    results = undealt(run_tasks(client, location_tiles, network, parts, "location_fragility", show_progress,
                                progress=progress))
    return TileResults(rows, cols, centers, results)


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


