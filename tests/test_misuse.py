"""Misuse and hostile input: fork, thread caps, hash flooding, pipes, uninitialised objects,
Ctrl-C during long calls, and the messages of bad paths and headers."""

import inspect
import json
import multiprocessing
import os
import resource
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import _nubrix as nb
from graph_helpers import CHILD_PEAK_KIB, assert_costs_within

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def run_python(code, timeout=120, **kwargs):
    """Runs code in a fresh interpreter that imports the same module."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, **kwargs)


def processors():
    return len(os.sched_getaffinity(0))


# ---------------------------------------------------------------------------------------------
# fork and the thread cap


def _kernels_in_child(_=None):
    """Runs each kernel that once hung in a forked child; returns what it saw."""
    g = nb.make_grid_graph(40, 40)
    ch = nb.build_ch(g)
    index = nb.ShortcutIndex(ch)
    m = nb.CHQuery(ch).distance_matrix(list(range(0, 1600, 3)), list(range(0, 1600, 5)))
    pairs = [(i, 1599 - i) for i in range(0, 40, 2)]
    batch = nb.batch_fragility(ch, index, g, pairs)
    route = nb.route_fragility(ch, index, g, 0, 1599)
    landmarks = nb.precompute_landmarks(g, 4)
    threads_here = nb.max_threads()
    seen = []
    t = threading.Thread(target=lambda: seen.append(
        (nb.max_threads(), float(nb.CHQuery(ch).distance_matrix([0], [1599])[0, 0]))))
    t.start()
    t.join()
    return (float(m.sum()), len(batch), route.primary_distance, landmarks.lower_bound(0, 1599) > 0,
            threads_here, seen[0])


# The pool is made in a fresh interpreter, whose only threads are the module's own: the
# threads other libraries leave behind in the test process (osmium's workers, an executor's
# manager, a sanitizer's allocator mid-call) can hold a lock at the fork and hang the child,
# which says nothing about this module.
POOL_IN_FRESH_INTERPRETER = """
    import json, multiprocessing, sys, warnings
    sys.path.insert(0, {tests!r})
    import _nubrix as nb
    from test_misuse import _kernels_in_child
    warnings.simplefilter("ignore", DeprecationWarning)  # fork of a multi-threaded process
    nb.set_max_threads({threads})
    expected = _kernels_in_child()  # the parent has now run every parallel kernel
    with multiprocessing.get_context({method!r}).Pool(2) as pool:
        got = pool.map_async(_kernels_in_child, range(2)).get(timeout=200)
    print(json.dumps([expected, got]))
"""


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_kernels_work_in_child_processes(method):
    code = POOL_IN_FRESH_INTERPRETER.format(tests=str(Path(__file__).parent), threads=processors(), method=method)
    out = run_python(code, timeout=240)
    assert out.returncode == 0, out.stderr
    expected, got = json.loads(out.stdout)
    assert len(got) == 2
    for g in got:
        assert g[:4] == expected[:4]
        # A child's other threads have all processors again; the forking thread of a forked
        # child runs its kernels on itself.
        assert g[5] == [processors(), expected[5][1]]
        assert g[4] == (1 if method == "fork" and processors() > 1 else processors())


@pytest.mark.parametrize("n", [2**31 - 1, 100000, 10**9])
def test_huge_thread_caps_are_clamped_to_the_processors(thread_cap, n):
    thread_cap(n)
    assert nb.max_threads() == processors()
    g = nb.make_grid_graph(30, 30)
    ch = nb.build_ch(g)
    assert nb.CHQuery(ch).distance_matrix(list(range(900)), [899]).shape == (900, 1)


@pytest.mark.parametrize("n", ["100000", "2147483647"])
def test_thread_count_from_the_environment_is_clamped_to_the_processors(n):
    # The OpenMP default (OMP_NUM_THREADS) gets the clamp of set_max_threads: per-thread
    # workspaces sized from it stay small and the kernels run.
    code = """
        import _nubrix as nb
        g = nb.make_grid_graph(30, 30)
        config = nb.CHBuildConfig()
        config.parallel = True
        ch = nb.build_ch_with_config(g, config)
        q = nb.CHQuery(ch)
        m = q.distance_matrix(list(range(900)), list(range(0, 900, 7)))
        index = nb.ShortcutIndex(ch)
        batch = nb.batch_fragility(ch, index, g, [(i, 899 - i) for i in range(0, 60, 3)])
        print(nb.max_threads(), m.shape, float(m[0, -1]), len(batch))
    """
    # An address-space limit keeps an unclamped count from taking the machine down with it.
    limit = None if SANITIZED else (lambda: resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30)))
    out = run_python(code, env={**os.environ, "OMP_NUM_THREADS": n}, preexec_fn=limit)
    assert out.returncode == 0, out.stderr
    threads, *rest = out.stdout.split(maxsplit=1)
    assert int(threads) == processors()
    assert rest == ["(900, 129) 55.0 20\n"]


# ---------------------------------------------------------------------------------------------
# hash flooding

M1, M2 = 0xBF58476D1CE4E5B9, 0x94D049BB133111EB
GOLDEN = 0x9E3779B97F4A7C15
MASK = (1 << 64) - 1


def unmix(y):
    """Inverse of the splitmix64 finaliser, vectorised over uint64 arrays."""
    y = y.copy()
    y ^= (y >> np.uint64(31)) ^ (y >> np.uint64(62))
    y *= np.uint64(pow(M2, -1, 1 << 64))
    y ^= (y >> np.uint64(27)) ^ (y >> np.uint64(54))
    y *= np.uint64(pow(M1, -1, 1 << 64))
    y ^= (y >> np.uint64(30)) ^ (y >> np.uint64(60))
    return y


def colliding_keys(count, slots, rng):
    """Keys that an unsalted table of `slots` slots (finaliser of key ^ GOLDEN * (shift + 1),
    top bits) would all put into slot 0: what an attacker who knows the hash can make."""
    shift = 64 - (slots.bit_length() - 1)
    low = rng.integers(0, 1 << (64 - shift), size=count, dtype=np.uint64)
    keys = unmix(low) ^ np.uint64((GOLDEN * (shift + 1)) & MASK)
    return np.unique(keys)


def test_crafted_blocked_pairs_cost_what_random_ones_cost():
    rng = np.random.default_rng(7)
    g = nb.make_grid_graph(20, 20)
    ch = nb.build_ch(g)
    query = nb.BlockedCHQuery(ch, nb.ShortcutIndex(ch), g)
    # 20,000 pairs end in a table of 65,536 slots.
    crafted = colliding_keys(20000, 65536, rng)
    random = rng.integers(0, 1 << 63, size=crafted.size, dtype=np.uint64)
    as_pairs = lambda keys: [(int(k >> np.uint64(32)), int(k & np.uint64(0xFFFFFFFF))) for k in keys]
    crafted_pairs, random_pairs = as_pairs(crafted), as_pairs(random)
    expected = query.distance_blocking(0, 399, [])
    assert query.distance_blocking(0, 399, crafted_pairs) == expected
    assert_costs_within(lambda: query.distance_blocking(0, 399, crafted_pairs),
                        lambda: query.distance_blocking(0, 399, random_pairs), 5, 0.02)


def ch_file_with_map(path, num_nodes, keys):
    """A version-4 hierarchy file of num_nodes isolated nodes whose middle map holds keys."""
    def vec(fmt, values):
        return struct.pack("<Q", len(values)) + struct.pack("<%d%s" % (len(values), fmt), *values)
    n = num_nodes
    body = b"NBCH" + struct.pack("<II", 4, n)
    for _ in range(2):  # up and down overlays: offsets, targets, weights, middles
        body += vec("I", [0] * (n + 1)) + vec("I", []) + vec("d", []) + vec("I", [])
    body += vec("I", list(range(n))) + vec("I", list(range(n)))
    entries = np.zeros(len(keys), dtype=[("key", "<u8"), ("middle", "<u4")])
    entries["key"] = keys
    entries["middle"] = 0xFFFFFFFF
    Path(path).write_bytes(body + struct.pack("<I", len(keys)) + entries.tobytes())


def test_crafted_hierarchy_file_is_refused_as_fast_as_a_random_one(tmp_path):
    rng = np.random.default_rng(11)
    crafted = colliding_keys(200000, 1 << 19, rng)
    random = rng.integers(0, 1 << 63, size=crafted.size, dtype=np.uint64)
    ch_file_with_map(tmp_path / "crafted.ch", 3, crafted)
    ch_file_with_map(tmp_path / "random.ch", 3, random)

    def load(name):
        with pytest.raises(RuntimeError, match="middle map pair out of range"):
            nb.CH.load(str(tmp_path / name))

    assert_costs_within(lambda: load("crafted.ch"), lambda: load("random.ch"), 5, 0.05, repeats=2)


def test_hierarchy_files_do_not_depend_on_the_process(tmp_path):
    """Tables are salted per process; the file writes its map in key order all the same."""
    code = """
        import sys, _nubrix as nb
        nb.build_ch(nb.make_grid_graph(15, 15)).save(sys.argv[1])
    """
    for name in ("a.ch", "b.ch"):
        subprocess.run([sys.executable, "-c", textwrap.dedent(code), str(tmp_path / name)], check=True)
    assert (tmp_path / "a.ch").read_bytes() == (tmp_path / "b.ch").read_bytes()


# ---------------------------------------------------------------------------------------------
# unseekable streams


@pytest.mark.skipif(SANITIZED, reason="an address-space limit does not mix with the sanitizer's shadow memory")
@pytest.mark.parametrize("kind", ["graph", "hierarchy", "regions"])
def test_forged_count_through_a_pipe_stays_within_the_bytes_present(kind):
    # 2^29 u32 entries would be 2 GiB; the child may map at most 1.5 GiB in all.
    body = b"\0" * 4096
    if kind == "graph":
        head = b"NBRX" + struct.pack("<II", 2, 0) + struct.pack("<Q", 1 << 29)
        call, message = "nb.Graph.load('/dev/stdin')", "RuntimeError: Failed to read vector data"
    elif kind == "hierarchy":
        head = b"NBCH" + struct.pack("<II", 4, 5) + struct.pack("<Q", 1 << 29)
        call, message = "nb.CH.load('/dev/stdin')", "RuntimeError: Failed to read vector data"
    else:
        # 2^23 regions, whose counts the 32 MiB of zeros hold, but not one record.
        head = b"NUBR" + struct.pack("<IIII", 1, 0, 1 << 23, 0)
        body = b"\0" * (4 << 23)
        call = "nb.load_region_assignment('/dev/stdin')"
        message = "RuntimeError: Invalid region assignment file (truncated: the file ends within a region_id)"
    code = f"""
        import resource, _nubrix as nb
        resource.setrlimit(resource.RLIMIT_AS, (3 << 29, 3 << 29))
        try:
            {call}
        except RuntimeError as e:
            print("RuntimeError:", e)
        print("peak", {CHILD_PEAK_KIB})
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], input=head + body, capture_output=True,
                         timeout=120)
    stdout = out.stdout.decode()
    assert out.returncode == 0, out.stderr.decode()
    assert message in stdout
    peak_kib = int(stdout.split("peak")[1])
    assert peak_kib < 400 * 1024, stdout


# ---------------------------------------------------------------------------------------------
# objects that never ran __init__


def module_classes():
    return [cls for _, cls in inspect.getmembers(nb, inspect.isclass) if cls.__module__ == "_nubrix"]


@pytest.mark.parametrize("cls", module_classes(), ids=lambda c: c.__name__)
def test_every_member_of_an_uninitialised_object_raises_type_error(cls):
    obj = cls.__new__(cls)
    for name, member in vars(cls).items():  # what the class itself defines
        if name.startswith("__") and name not in ("__repr__", "__len__", "__getitem__", "__eq__"):
            continue
        if isinstance(member, property):
            with pytest.raises(TypeError):
                getattr(obj, name)
        elif callable(member) and not isinstance(member, (staticmethod, classmethod)):
            try:
                getattr(obj, name)()
            except TypeError:
                pass  # uninitialised, or arguments missing: both refuse before any native work
            else:
                pytest.fail(f"{cls.__name__}.{name} ran on an uninitialised object")


def uninitialised(cls):
    return cls.__new__(cls)


@pytest.mark.parametrize("call", [
    lambda: nb.reconstruct_path(uninitialised(nb.DijkstraResult), 0, 1),
    lambda: uninitialised(nb.LandmarkData).lower_bound(0, 1),
    lambda: uninitialised(nb.FragilityResult).bottleneck(),
    lambda: uninitialised(nb.Graph).node_count,
    lambda: nb.build_ch(uninitialised(nb.Graph)),
    lambda: nb.dijkstra(uninitialised(nb.Graph), 0),
    lambda: nb.CHQuery(uninitialised(nb.CH)),
    lambda: nb.extract_subgraph(nb.make_grid_graph(3, 3), uninitialised(nb.Polygon)),
    lambda: nb.route_to_geojson(nb.make_grid_graph(3, 3), [0, 1], uninitialised(nb.FragilityResult)),
    lambda: nb.bridge_edge_info(uninitialised(nb.Graph)),
], ids=["reconstruct_path", "lower_bound", "bottleneck", "node_count", "build_ch", "dijkstra", "CHQuery",
        "polygon", "geojson", "released-lock"])
def test_uninitialised_objects_passed_to_native_code_raise_type_error(call):
    with pytest.raises(TypeError, match="never initialised"):
        call()


# ---------------------------------------------------------------------------------------------
# Ctrl-C


def interrupt_after_start(code, delay=0.5, timeout=300):
    """Starts code in a fresh interpreter, sends SIGINT `delay` seconds after it prints "start"
    (from this process: a thread of the child could not run while the call holds the
    interpreter lock), and returns its output and the seconds from the signal to its exit.
    The child raises KeyboardInterrupt on SIGINT even when started with SIGINT ignored (as
    commands started in the background by a non-interactive shell are)."""
    code = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n" + textwrap.dedent(code)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "start"
        time.sleep(delay)
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
        return out, err, child.returncode, time.perf_counter() - sent
    finally:
        if child.poll() is None:
            child.kill()


SMALL = """
    import _nubrix as nb
    config = nb.CHBuildConfig()
    config.parallel = True
"""
GRID = SMALL + """
    g = nb.make_grid_graph(120, 120)
    ch = nb.build_ch(g)
"""


PLACED = SMALL + """
    import numpy as np
    rng = np.random.default_rng(1)
    n = 250_000
    coords = np.column_stack([rng.uniform(40.5, 40.9, n), rng.uniform(-74.2, -73.7, n)])
    s = rng.integers(0, n, 4 * n).astype(np.uint32)
    t = ((s + rng.integers(1, 50, 4 * n)) % n).astype(np.uint32)
    g = nb.Graph.from_coo(n, s, t, rng.uniform(1.0, 9.0, 4 * n), coords=coords)
    sampler = nb.SamplerConfig()
    sampler.strategy = nb.SamplingStrategy.CLUSTER_DISPERSED
    sampler.target_count = 4 * n
"""
SIMPLIFY = SMALL + """
    g = nb.make_grid_graph(40, 40)  # the simplified graph's hierarchy is built before the signal
    ch = nb.build_ch(g)
    simplify = nb.SimplificationConfig()
    simplify.estimate_degradation = True
    simplify.degradation_samples = 50_000_000
"""
STRATIFIED = GRID + """
    sampling = nb.SamplingConfig()
    sampling.total_samples = 2_000_000_000
"""


def assert_interrupted(setup, work, delay):
    """Runs `work` after `setup` in a child, sends Ctrl-C `delay` seconds after it starts,
    and checks that KeyboardInterrupt ended it within about a second."""
    code = setup + f"""
    print("start", flush=True)
    try:
        {work}
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
    """
    # The time from the signal to the child's exit is wall-clock: a machine loaded by other
    # processes may stretch one run, so a run within the bound out of three passes (a call
    # that does not stop runs its several seconds every time).
    limit = 5.0 if SANITIZED else 1.5
    took = []
    for _ in range(3):
        out, err, returncode, seconds = interrupt_after_start(code, delay=delay)
        assert returncode == 0, err
        assert out.split() == ["interrupted"]
        took.append(seconds)
        if seconds < limit:
            return
    raise AssertionError(f"Ctrl-C ended the call only after {took} s, not within {limit} s in any of three runs")


@pytest.mark.parametrize("setup, work", [
    (SMALL, "nb.build_ch(nb.make_grid_graph(600, 600))"),
    (SMALL, "nb.build_ch_with_config(nb.make_grid_graph(600, 600), config)"),
    (GRID, "nb.batch_fragility(ch, nb.ShortcutIndex(ch), g, [(i, 14399 - i) for i in range(0, 7200, 3)] * 200)"),
    (GRID, "nb.CHQuery(ch).distance_matrix(list(range(3000)), list(range(0, 14400, 2)))"),
    (STRATIFIED, "nb.stratified_sample(g, ch, sampling)"),
    (PLACED, "nb.EdgeSampler(g).sample(sampler)"),
    (SIMPLIFY, "nb.simplify_graph(g, ch, None, simplify)"),
    (GRID, "nb.validate_fragility(ch, nb.ShortcutIndex(ch), g, sample_count=1_000_000)"),
], ids=["build", "parallel-build", "batch-fragility", "distance-matrix-holding-the-lock", "stratified-sample",
        "dispersed-edges", "simplify-with-degradation", "validate-fragility"])
def test_ctrl_c_ends_a_long_call_within_about_a_second(setup, work):
    assert_interrupted(setup, work, delay=0.3)


def test_the_query_object_still_answers_after_an_interrupted_matrix():
    code = GRID + """
    q = nb.CHQuery(ch)
    print("start", flush=True)
    try:
        q.distance_matrix(list(range(3000)), list(range(0, 14400, 2)))
    except KeyboardInterrupt:
        pass
    print(q.distance(0, 14399) == nb.dijkstra(g, 0).distances[14399])
    """
    out, err, returncode, _ = interrupt_after_start(code, delay=0.3)
    assert returncode == 0, err
    assert out.split() == ["True"]


STAR = SMALL + """
    import numpy as np
    rng = np.random.default_rng(1)
    n = 100_000
    coords = np.column_stack([40 + rng.uniform(-0.003, 0.003, n), -74 + rng.uniform(-0.003, 0.003, n)])
    coords[0] = (40, -74)
    leaves = np.arange(1, n, dtype=np.uint32)
    hub = np.zeros(n - 1, np.uint32)
    g = nb.Graph.from_coo(n, np.concatenate([hub, leaves]), np.concatenate([leaves, hub]), np.ones(2 * (n - 1)),
                          coords=coords)
    place = nb.LocationFragilityConfig()
    place.center = nb.Coord(40, -74)
    place.radius_meters = 500
"""
RANDOM = SMALL + """
    import numpy as np
    rng = np.random.default_rng(1)
    n = 2_000_000
    g = nb.Graph.from_coo(n, rng.integers(0, n, 6 * n).astype(np.uint32), rng.integers(0, n, 6 * n).astype(np.uint32),
                          np.ones(6 * n))
    probabilities = rng.random(16_000_000)
    segments = rng.uniform(0, 1, (1_000_000, 2)), rng.uniform(0, 1, (1_000_000, 2)), np.ones(1_000_000)
"""
# 10,000 points on a grid inside the latitude band of a 300,000-vertex zigzag ring:
# every point walks the whole ring.
POINTS = SMALL + """
    import numpy as np
    lat, lon = np.meshgrid(np.linspace(40.0, 40.01, 100), np.linspace(-74.0, -73.99, 100))
    points = nb.Graph.from_coo(10_000, np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros(0),
                               coords=np.column_stack([lat.ravel(), lon.ravel()]))
    ring = nb.Polygon()
    ring.vertices = [nb.Coord(40.0 + 0.01 * (i % 2), -74.0 + i * 1e-8) for i in range(300_000)]
"""


@pytest.mark.parametrize("setup, work", [
    (SMALL, "g = nb.make_grid_graph(30, 30); nb.validate(g, nb.CHQuery(nb.build_ch(g)), 'sampled', 500_000)"),
    (SMALL, "nb.natural_connectivity(nb.make_grid_graph(1, 1_000_000), 1, 400)"),
    (RANDOM, "nb.bridge_edge_info(g)"),
    (RANDOM, "nb.failure_sequence_from_probabilities(probabilities, -1, 0, 1, True)"),
    (RANDOM, "nb.graph_from_endpoints(*segments, 9, False)"),
    (POINTS, "nb.edges_in_polygon(points, ring)"),
    (STAR, "nb.location_fragility(g, nb.build_ch(g), place)"),
], ids=["validate", "natural-connectivity", "bridge-edge-info", "failure-sequence", "graph-from-endpoints",
        "edges-in-polygon", "location-fragility-of-a-hub"])
def test_ctrl_c_ends_long_measures_and_builders_within_about_a_second(setup, work):
    """Each call runs for several seconds on its input; the signal comes while it runs."""
    assert_interrupted(setup, work, delay=0.5)


# ---------------------------------------------------------------------------------------------
# messages


@pytest.mark.parametrize("call", [
    lambda d: nb.Graph.load(d),
    lambda d: nb.CH.load(d),
    lambda d: nb.Graph.from_csv(d),
    lambda d: nb.make_grid_graph(2, 2).save(d),
    lambda d: nb.build_ch(nb.make_grid_graph(2, 2)).save(d),
    lambda d: nb.load_elevation(d),
    lambda d: nb.save_elevation(nb.elevation_from_array([1.0]), d),
    lambda d: nb.load_region_assignment(d),
    lambda d: nb.save_region_assignment(nb.assign_nodes_to_regions(nb.make_grid_graph(2, 2), []), d),
    lambda d: nb.write_fragility_jsonl([], [], d),
], ids=["graph-load", "ch-load", "csv", "graph-save", "ch-save", "elevation-load", "elevation-save", "regions-load",
        "regions-save", "jsonl"])
def test_a_directory_is_called_a_directory(tmp_path, call):
    with pytest.raises(RuntimeError, match=f"{tmp_path} is a directory"):
        call(str(tmp_path))


def test_csv_byte_order_mark_is_skipped(tmp_path):
    path = tmp_path / "edges.csv"
    path.write_bytes(b"\xef\xbb\xbf" + "source,target,weight\na,b,1.5\nb,c,2\n".encode())
    g = nb.Graph.from_csv(str(path))
    assert g.node_count == 3
    assert list(g.to_coo()[2]) == [1.5, 2.0]


def test_column_names_with_nul_are_shown_whole(tmp_path):
    path = tmp_path / "edges.csv"
    path.write_text("source,target,weight\n0,1,1\n")
    with pytest.raises(RuntimeError, match=r"Source column not found: src\\x00tail"):
        nb.Graph.from_csv(str(path), source_col="src\0tail")


def test_filtered_fragility_docstring_says_which_screens_misrate():
    doc = nb.filtered_route_fragility.__doc__
    assert "Route fragility with filter-then-verify pipeline" in doc
    assert "use_ch_level_filter" in doc and "use_alt_filter" in doc and "route_fragility" in doc


def test_filtered_fragility_without_heuristic_screens_is_route_fragility():
    """What the docstring promises: both heuristic screens off give the exact values."""
    g = nb.make_grid_graph(12, 12)
    ch = nb.build_ch(g)
    index = nb.ShortcutIndex(ch)
    config = nb.FilterConfig()
    config.use_ch_level_filter = False
    config.use_alt_filter = False
    landmarks = nb.precompute_landmarks(g, 4)
    exact = nb.route_fragility(ch, index, g, 0, 143)
    filtered = nb.filtered_route_fragility(ch, index, g, landmarks, 0, 143, config)
    got = [(e.source, e.target, e.replacement_distance) for e in filtered.edge_fragilities]
    assert got == [(e.source, e.target, e.replacement_distance) for e in exact.edge_fragilities]
