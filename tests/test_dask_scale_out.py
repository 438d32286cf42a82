"""Scale-out on Dask (nubrix.dask, and its command examples/scale_out.py) on a real LocalCluster
of two worker processes: results gathered from the workers equal one call in this process bit for bit (batch fragility in
chunks, location fragility tile by tile against tiled_fragility_analysis), a worker killed during a
run costs only its tasks, each worker caps its kernels at its thread count, Ctrl-C cancels the run
and leaves no worker busy, and results come back as the library's own types."""
import importlib.util
import json
import os
import signal
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import _nubrix as nb

distributed = pytest.importorskip("distributed", reason="dask[distributed] is not installed (requirements-dask.txt)")
import dask  # noqa: E402  (installed with distributed)

import nubrix  # noqa: E402
import nubrix.dask as nd  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "scale_out.py"
THREADS = 2
SEED = 20240607


@pytest.fixture(scope="module")
def so():
    spec = importlib.util.spec_from_file_location("scale_out", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def monaco(monaco_pbf):
    graph = nb.load_osm_graph(str(monaco_pbf), nb.SpeedProfile.car())
    ch = nb.build_ch(graph)
    return graph, ch, nb.ShortcutIndex(ch)


@pytest.fixture(scope="module")
def client():
    # The active memory manager would drop the scattered network's copies between runs.
    with dask.config.set({"distributed.scheduler.active-memory-manager.start": False, **nd.KEEP_CLIENT_THREADS}):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=THREADS, processes=True,
                                           dashboard_address=None, memory_limit=0, resources={nd.RESOURCE: 1})
    # The cluster closes the nanny of a worker that has not joined again within this time
    # (read when the worker is lost): a killed worker restarting on a loaded machine
    # (the sanitized suite) can take longer than the default 15 s.
    with dask.config.set({"distributed.deploy.lost-worker-timeout": "300s"}), distributed.Client(cluster) as c:
        nd.prepare_workers(c, THREADS)
        yield c
    cluster.close()


@pytest.fixture(scope="module")
def files(client, monaco, tmp_path_factory):
    """The network read from files by every worker, present and future."""
    network, _, _ = nd.ship_network(client, *monaco, how="path", shared_dir=tmp_path_factory.mktemp("network"))
    return network


@pytest.fixture
def scattered(client, monaco):
    """The network scattered to both workers, afresh for each test: a scattered copy lost with
    its worker is not made again, so a test that kills workers would leave later ones without."""
    network, _, _ = nd.ship_network(client, *monaco, how="scatter")
    yield network
    nd.release_network(client, network)


@pytest.fixture
def shipped(request, files):
    """The network shipped the way the test's `how` parameter names."""
    return files if request.param == "path" else request.getfixturevalue("scattered")


@pytest.fixture(scope="module")
def pairs(monaco):
    """A stratified sample with a duplicated pair, a pair from a node to itself and the same
    trip both ways, so that chunks hold results of every kind."""
    graph, ch, _ = monaco
    config = nb.SamplingConfig()
    config.total_samples = 40
    config.seed = SEED
    sample = nb.stratified_sample(graph, ch, config)
    s, t = sample[0]
    return sample[:20] + [(s, t), (s, s), (t, s)] + sample[20:]


@pytest.fixture(scope="module")
def alone(monaco, pairs):
    """The one call on all pairs, in this process."""
    graph, ch, index = monaco
    return nb.batch_fragility(ch, index, graph, pairs)


def fields(result):
    """Every value of a FragilityResult, read through its attributes (not through pickling)."""
    return (result.primary_distance, list(result.primary_path),
            [(e.source, e.target, e.replacement_distance, e.fragility_ratio) for e in result.edge_fragilities])


def location_fields(result):
    return (result.isolation_risk, result.auc_normalized, result.baseline_isolation_risk, result.strategy_used,
            result.directional_coverage, list(result.directional_fragility), result.directional_asymmetry,
            [tuple(edge) for edge in result.removal_sequence], result.reachable_nodes, result.sp_edges_total,
            result.sp_edges_removed, result.subgraph_nodes, result.subgraph_edges,
            [(lv.k, lv.mean_isolation_risk, lv.std_isolation_risk, lv.p50, lv.p90, lv.mean_disconnected_frac,
              lv.mean_distance_inflation, list(lv.run_values)) for lv in result.curve])


def monaco_tiles(graph, tile_size, radius, strategy=nb.SelectionStrategy.MONTE_CARLO):
    """A TileConfig over the middle of Monaco: some tiles on dense streets, some on few nodes."""
    coords = graph.node_coordinates()
    (lat0, lon0), (lat1, lon1) = coords.min(axis=0), coords.max(axis=0)
    config = nb.TileConfig()
    config.min_lat, config.max_lat = lat0 + 0.3 * (lat1 - lat0), lat0 + 0.6 * (lat1 - lat0)
    config.min_lon, config.max_lon = lon0 + 0.4 * (lon1 - lon0), lon0 + 0.7 * (lon1 - lon0)
    config.tile_size_meters = tile_size
    config.location_config.radius_meters = radius
    config.location_config.strategy = strategy
    config.location_config.monte_carlo_runs = 6
    config.location_config.sample_count = 40
    config.location_config.seed = SEED
    return config


def test_every_worker_caps_its_kernels_at_its_threads(client):
    caps = client.run(nd.native_threads)
    assert caps == client.nthreads() and set(caps.values()) == {THREADS}, caps


@pytest.mark.parametrize("shipped, chunk_size", [
    ("path", 1),          # one pair per task
    ("path", 6),          # uneven chunks, each dealt pairs from every stratum
    ("path", 10_000),     # one chunk
    ("scatter", 6),       # the network unpickled on each worker
], indirect=["shipped"])
def test_batch_in_chunks_equals_one_call(client, shipped, pairs, alone, chunk_size):
    gathered = nd.fragility_on_cluster(client, shipped, pairs, chunk_size)
    assert [fields(r) for r in gathered] == [fields(r) for r in alone]
    assert nd.same_results(gathered, alone)  # bit for bit, every field of the pickled state


@pytest.mark.parametrize("run", ["pairs", "tiles"])
def test_a_progress_callable_sees_every_task_end(client, monaco, files, pairs, alone, run, capsys):
    seen = []
    if run == "pairs":
        gathered = nd.fragility_on_cluster(client, files, pairs, 2, progress=seen.append)
        assert nd.same_results(gathered, alone)
        tasks = (len(pairs) + 1) // 2
    else:
        graph, ch, _ = monaco
        config = monaco_tiles(graph, tile_size=400.0, radius=1200.0, strategy=nb.SelectionStrategy.MONTE_CARLO)
        tiles = nd.tiles_on_cluster(client, files, config, 4, progress=seen.append)
        tasks = (len(tiles.results) + 3) // 4
    assert seen == [0.0] + [done / tasks for done in range(1, tasks + 1)]
    nd.fragility_on_cluster(client, files, pairs, 2, progress=False)
    nd.fragility_on_cluster(client, files, pairs, 2)  # stderr captured: no terminal, no bar
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("strategy, tiles_per_task", [
    (nb.SelectionStrategy.MONTE_CARLO, 1),     # random removal orders: the same draws on every tile
    (nb.SelectionStrategy.MONTE_CARLO, 5),
    (nb.SelectionStrategy.MONTE_CARLO, 1000),  # one task
    (nb.SelectionStrategy.GREEDY_BETWEENNESS, 5),
    (nb.SelectionStrategy.GREEDY_FRAGILITY, 5),
], ids=["monte-carlo-1", "monte-carlo-5", "monte-carlo-all", "greedy-betweenness-5", "greedy-fragility-5"])
def test_tiles_apart_equal_the_tiled_analysis(client, monaco, files, strategy, tiles_per_task):
    graph, ch, _ = monaco
    config = monaco_tiles(graph, tile_size=400.0, radius=1200.0, strategy=strategy)
    tiles = nd.tiles_on_cluster(client, files, config, tiles_per_task)
    rows, cols, centers, results = tiles
    whole = nb.tiled_fragility_analysis(graph, ch, config)
    assert (rows, cols) == (whole.rows, whole.cols) and rows * cols > 10
    assert [(c.lat, c.lon) for c in centers] == [(t.center.lat, t.center.lon) for t in whole.tiles]
    assert [location_fields(r) for r in results] == [location_fields(t.fragility) for t in whole.tiles]
    assert len({r.isolation_risk for r in results}) > 3  # tiles that tell one another apart
    assert nd.same_tiles(centers, results, whole)
    summary = nd.tile_summary(centers, results)
    assert (summary["mean_isolation_risk"], summary["max_isolation_risk"], summary["min_isolation_risk"]) == (
        whole.mean_isolation_risk, whole.max_isolation_risk, whole.min_isolation_risk)
    if importlib.util.find_spec("geopandas") is not None:  # the tiles map as the one call's do
        network = nubrix.Network(graph)
        apart = nubrix.to_geodataframe(tiles, network, config=config)
        assert apart.equals(nubrix.to_geodataframe(whole, network, config=config))


@pytest.mark.parametrize("box, tile_size", [
    ((43.7302, 43.7511, 7.4031, 7.4402), 250.0),     # Monaco
    ((43.73, 43.73, 7.41, 7.41), 500.0),             # a point: one tile
    ((-23.60, -23.55, -46.70, -46.62), 333.3),       # south and west of Greenwich
    ((69.60, 69.70, 18.80, 19.10), 1000.0),          # far north: wide longitude steps
    ((0.0, 0.0089831117499102, 0.0, 0.02), 1000.0),  # a span of one tile size to rounding
], ids=["monaco", "point", "south-west", "far-north", "one-tile-span"])
def test_tile_grid_is_the_tiled_analysis_grid(monaco, box, tile_size):
    graph, ch, _ = monaco
    config = nb.TileConfig()
    config.min_lat, config.max_lat, config.min_lon, config.max_lon = box
    config.tile_size_meters = tile_size
    config.location_config.radius_meters = 1.0  # no network to rate: only the grid is compared
    rows, cols, centers = nd.tile_centers(config)
    whole = nb.tiled_fragility_analysis(graph, ch, config)
    assert (rows, cols) == (whole.rows, whole.cols)
    assert [(c.lat, c.lon) for c in centers] == [(t.center.lat, t.center.lon) for t in whole.tiles]


@pytest.mark.parametrize("box, tile_size", [
    ((float("nan"), 1.0, 0.0, 1.0), 100.0),
    ((0.0, float("inf"), 0.0, 1.0), 100.0),
    ((1.0, 0.0, 0.0, 1.0), 100.0),
    ((0.0, 1.0, 1.0, 0.0), 100.0),
    ((0.0, 1.0, 0.0, 1.0), 0.0),
    ((0.0, 1.0, 0.0, 1.0), -5.0),
    ((0.0, 1.0, 0.0, 1.0), float("nan")),
    ((0.0, 1.0, 0.0, 1.0), float("inf")),
    ((-80.0, 80.0, -180.0, 180.0), 1e-3),  # far more than 2^32 - 1 tiles
])
def test_tile_grid_refuses_what_the_tiled_analysis_refuses(monaco, box, tile_size):
    graph, ch, _ = monaco
    config = nb.TileConfig()
    config.min_lat, config.max_lat, config.min_lon, config.max_lon = box
    config.tile_size_meters = tile_size
    with pytest.raises(ValueError):
        nb.tiled_fragility_analysis(graph, ch, config)
    with pytest.raises(ValueError):
        nd.tile_centers(config)


def test_results_come_back_as_the_librarys_types(client, monaco, files, scattered, pairs):
    graph, ch, index = monaco
    batch = client.submit(nd.fragility_chunk, scattered, pairs[:5], resources={nd.RESOURCE: 1}).result()
    assert [type(r) for r in batch] == [nb.FragilityResult] * 5
    assert all(type(e) is nb.EdgeFragility for r in batch for e in r.edge_fragilities)
    assert [fields(r) for r in batch] == [fields(nb.route_fragility(ch, index, graph, s, t)) for s, t in pairs[:5]]
    assert batch[0].bottleneck_index() == nb.route_fragility(ch, index, graph, *pairs[0]).bottleneck_index()

    config = nb.LocationFragilityConfig()
    config.center = nb.Coord(43.7384, 7.4246)
    config.radius_meters = 800.0
    config.monte_carlo_runs = 4
    [location] = client.submit(nd.location_tiles, files, [config], resources={nd.RESOURCE: 1}).result()
    assert type(location) is nb.LocationFragilityResult
    assert all(type(level) is nb.LocationKLevel for level in location.curve) and location.curve
    assert location_fields(location) == location_fields(nb.location_fragility(graph, ch, config))


def test_the_command_writes_what_one_process_computes(so, client, monaco, monaco_pbf, tmp_path, capsys):
    out_pairs, out_tiles = tmp_path / "pairs.jsonl", tmp_path / "tiles.geojson"
    code = so.main([str(monaco_pbf), "--scheduler", client.scheduler.address, "--shared-dir", str(tmp_path / "net"),
                    "--pairs", "24", "--chunk-size", "5", "--seed", str(SEED), "--tile-size", "900", "--radius",
                    "700", "--tiles-per-task", "9", "--out-pairs", str(out_pairs), "--out-tiles", str(out_tiles),
                    "--no-progress"])
    printed = capsys.readouterr().out
    assert code == 0 and printed.count("identical to one call") == 2, printed

    graph = monaco[0]
    build = nb.CHBuildConfig()
    build.parallel = True  # the command's hierarchy: the same for any thread count
    ch = nb.build_ch_with_config(graph, build)
    index = nb.ShortcutIndex(ch)
    sampling = nb.SamplingConfig()
    sampling.total_samples = 24
    sampling.seed = SEED
    pairs = nb.stratified_sample(graph, ch, sampling)
    nb.write_fragility_jsonl(nb.batch_fragility(ch, index, graph, pairs), pairs, str(tmp_path / "alone.jsonl"))
    assert out_pairs.read_bytes() == (tmp_path / "alone.jsonl").read_bytes()

    tiles = json.loads(out_tiles.read_text(encoding="utf-8"))
    config = nb.TileConfig()
    config.min_lat, config.max_lat, config.min_lon, config.max_lon = so.network_box(graph)
    config.tile_size_meters = 900.0
    config.location_config.radius_meters = 700.0
    config.location_config.seed = SEED
    whole = nb.tiled_fragility_analysis(graph, ch, config)
    assert (tiles["summary"]["rows"], tiles["summary"]["cols"]) == (whole.rows, whole.cols)
    assert tiles["summary"]["mean_isolation_risk"] == whole.mean_isolation_risk
    assert [f["properties"]["isolation_risk"] for f in tiles["features"]] == [
        t.fragility.isolation_risk for t in whole.tiles]
    assert [f["geometry"]["coordinates"] for f in tiles["features"]] == [
        [t.center.lon, t.center.lat] for t in whole.tiles]
    assert [(f["properties"]["row"], f["properties"]["col"]) for f in tiles["features"]] == [
        (i, j) for i in range(whole.rows) for j in range(whole.cols)]


def wait_until(condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting")
        time.sleep(0.02)


def busy_workers(client, prefix):
    return [worker for worker, keys in client.processing().items()
            if any(str(key).startswith(prefix) for key in keys)]


@pytest.mark.parametrize("shipped", ["path", "scatter"], indirect=True)
def test_a_worker_killed_mid_run_costs_only_its_tasks(client, shipped, pairs, alone):
    pids = client.run(os.getpid)
    with ThreadPoolExecutor(1) as pool:
        run = pool.submit(nd.fragility_on_cluster, client, shipped, pairs, 2)
        busy = []

        def running():  # keeps what it saw: a worker can be between two tasks when asked again
            busy[:] = busy_workers(client, "batch_fragility")
            return bool(busy) or run.done()

        wait_until(running)
        assert busy, "the run ended before a worker could be killed"
        victim = busy[0]
        os.kill(pids[victim], signal.SIGKILL)
        gathered = run.result(timeout=120)
    assert nd.same_results(gathered, alone)
    client.wait_for_workers(2, timeout=240)
    caps = client.run(nd.native_threads)  # the nanny's new worker ran the thread cap on joining
    assert victim not in caps and len(caps) == 2 and set(caps.values()) == {THREADS}, caps


def test_ctrl_c_cancels_the_run_and_leaves_no_worker_busy(client, files, pairs):
    main, ended, dropped = threading.main_thread().ident, threading.Event(), threading.Event()

    def interrupt_when_running():
        wait_until(lambda: busy_workers(client, "batch_fragility") or ended.is_set())
        while not ended.is_set():
            signal.pthread_kill(main, signal.SIGINT)  # as Ctrl-C in a terminal: the main thread's SIGINT
            while not (ended.wait(0.02) or dropped.is_set()):
                pass
            dropped.clear()  # dropped: press it again, as the user would

    # Python drops a KeyboardInterrupt raised inside a garbage-collector callback (Dask installs
    # one in this process) and reports it as unraisable.
    def unraisable(report, previous=sys.unraisablehook):
        if issubclass(report.exc_type, KeyboardInterrupt):
            dropped.set()
        else:
            previous(report)

    # A runner started in the background may hand Python SIGINT ignored, and Python then
    # installs no KeyboardInterrupt handler: install it, as an interactive session has it.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    previous_hook, sys.unraisablehook = sys.unraisablehook, unraisable
    interrupter = threading.Thread(target=interrupt_when_running)
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            nd.fragility_on_cluster(client, files, pairs * 8, 1)
    finally:
        ended.set()
        interrupter.join()
        signal.signal(signal.SIGINT, previous)
        sys.unraisablehook = previous_hook
    assert sum(nd.running_tasks(client).values()) == 0
    assert nd.tasks_held(client, "batch_fragility") == 0  # none queued, running or kept anywhere
    left = client.run_on_scheduler(
        lambda dask_scheduler: [str(k) for k in dask_scheduler.tasks if str(k).startswith("batch_fragility")])
    assert left == []


def test_workers_without_the_resource_are_refused_with_how_to_start_them():
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False, dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as c:
        with pytest.raises(RuntimeError, match=f"--resources {nd.RESOURCE}=1"):
            nd.prepare_workers(c)


def small_network(weight):
    """A 4 x 4 grid whose every edge weighs `weight`: two of them differ in every distance."""
    grid = nb.make_grid_graph(4, 4)
    sources, targets, _ = grid.to_coo()
    graph = nb.Graph.from_coo(16, sources, targets, [float(weight)] * len(sources))
    ch = nb.build_ch(graph)
    return graph, ch, nb.ShortcutIndex(ch)


def test_networks_shipped_into_one_folder_keep_their_own_files_across_a_restart(tmp_path):
    """Two networks shipped by path into one folder: after client.restart() every worker reads
    each network's own files again, so each handle answers with its own network."""
    a, b = small_network(1.0), small_network(3.0)
    pairs = [(0, 15), (3, 12), (5, 5)]
    with dask.config.set(nd.KEEP_CLIENT_THREADS):
        cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                           dashboard_address=None, memory_limit=0, resources={nd.RESOURCE: 1})
    with cluster, distributed.Client(cluster) as client:
        nd.prepare_workers(client, 1)
        first, _, _ = nd.ship_network(client, *a, shared_dir=tmp_path)
        second, _, _ = nd.ship_network(client, *b, shared_dir=tmp_path)
        client.restart()
        for handle, (graph, ch, index) in ((first, a), (second, b)):
            gathered = nd.fragility_on_cluster(client, handle, pairs, chunk_size=2)
            assert [r.primary_distance for r in gathered] == [r.primary_distance for r in
                                                               nb.batch_fragility(ch, index, graph, pairs)]
        assert [r.primary_distance for r in nd.fragility_on_cluster(client, first, pairs, 2)] == [6.0, 6.0, 0.0]
    assert first != second and len(list(tmp_path.iterdir())) == 4  # two files per network


def test_the_resource_error_says_how_to_declare_it_in_python_too():
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False, dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as c:
        with pytest.raises(RuntimeError, match=r"LocalCluster\(\.\.\., resources=\{'nubrix': 1\}\)"):
            nd.prepare_workers(c)


def test_tiles_on_cluster_is_documented_as_what_it_returns():
    assert nd.TileResults._fields == ("rows", "cols", "centers", "results")
    doc = " ".join(nd.tiles_on_cluster.__doc__.split())
    assert "TileResults" in doc and all(f"``{field}``" in doc for field in nd.TileResults._fields)
    guide = (ROOT / "docs" / "user_guide" / "beyond_one_machine.md").read_text()
    assert "# = tiled_fragility_analysis(...).tiles" not in guide and "TileResults(rows, cols, centers, results)" in guide
