"""Long calls release the interpreter lock; query objects lock themselves; objects built
from others pickle as those objects.

While a long call runs, another Python thread keeps running: it samples the clock many
times inside the call's interval, read by C code on either side of the call (with the lock
held it could take no sample at all; lock_probe.py). A short call is run again until the
sampler got its turns, as a loaded machine may not give it one in a few milliseconds. A
timer thread can therefore raise KeyboardInterrupt in the main thread, as Ctrl-C does, and
that ends the call within about a second of work (with the lock held the timer could not
even run until the call was over).

Threads that share one CHQuery or BlockedCHQuery get the answers of sequential calls
(scipy's Dijkstra is the oracle), also while another thread holds the object for a long
validation, and so does a child forked meanwhile.
"""
import _thread
import copy
import os
import pickle
import resource
import select
import signal
import tempfile
import threading
import time
import warnings
from functools import partial
from types import SimpleNamespace

import numpy as np
import pytest

import _nubrix as nb
from county_oracle import cell_ring, county_config, located_grid, polygon, sampled_tuple
from graph_helpers import coo_graph, load_dimacs
from lock_probe import ticks_once
from scipy_oracle import scipy_distances

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
INTERRUPT_AFTER = 0.2  # seconds into the call


# ---------------------------------------------------------------------------------------------
# inputs


@pytest.fixture(scope="module")
def grid():
    """A 120 x 120 grid and its hierarchy: the matrix, validations and samplers run for
    seconds on it."""
    g = nb.make_grid_graph(120, 120)
    ch = nb.build_ch(g)
    return SimpleNamespace(g=g, ch=ch, idx=nb.ShortcutIndex(ch))


@pytest.fixture(scope="module")
def ladder():
    """A 2 x 60,000 ladder and its hierarchy: a route of 60,000 edges, and blocked searches
    that cross the whole graph."""
    g = nb.make_grid_graph(2, 60_000)
    ch = nb.build_ch(g)
    return SimpleNamespace(g=g, ch=ch, idx=nb.ShortcutIndex(ch), n=g.node_count)


@pytest.fixture(scope="module")
def ny(data_dir):
    """New York's road graph (264,346 nodes) with coordinates."""
    dimacs = data_dir / "dimacs"
    return load_dimacs(dimacs / "USA-road-t.NY.gr.gz", dimacs / "USA-road-d.NY.co.gz")


@pytest.fixture(scope="module")
def ny_far(ny):
    """A node of New York as far from node 0 as any."""
    d = nb.dijkstra(ny, 0).distances
    return int(np.argmax(np.where(np.isfinite(d), d, -1.0)))


def placed_graph(n=250_000):
    """n nodes scattered over New York with 4 n edges between nearby ids."""
    rng = np.random.default_rng(1)
    coords = np.column_stack([rng.uniform(40.5, 40.9, n), rng.uniform(-74.2, -73.7, n)])
    s = rng.integers(0, n, 4 * n).astype(np.uint32)
    t = ((s + rng.integers(1, 50, 4 * n)) % n).astype(np.uint32)
    return nb.Graph.from_coo(n, s, t, rng.uniform(1.0, 9.0, 4 * n), coords=coords)


def dispersed(target_count):
    config = nb.SamplerConfig()
    config.strategy = nb.SamplingStrategy.CLUSTER_DISPERSED
    config.target_count = target_count
    return config


def parallel_build():
    config = nb.CHBuildConfig()
    config.parallel = True
    return config


def points_and_ring(side=100, vertices=300_000, spread=0.003):
    """side x side points on a grid of 0.01 degrees inside the latitude band of a zigzag
    ring of `vertices` vertices spread over `spread` degrees of longitude: every point walks
    the whole ring."""
    lat, lon = np.meshgrid(np.linspace(40.0, 40.01, side), np.linspace(-74.0, -73.99, side))
    points = nb.Graph.from_coo(side * side, np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros(0),
                               coords=np.column_stack([lat.ravel(), lon.ravel()]))
    ring = nb.Polygon()
    ring.vertices = [nb.Coord(40.0 + 0.01 * (i % 2), -74.0 + i * (spread / vertices)) for i in range(vertices)]
    return points, ring


def assignment_call():
    """assign_nodes_to_regions of a million points to one region bounded by a zigzag ring
    (the assignment stops between blocks of points, so each block must be quick)."""
    points, ring = points_and_ring(side=1000, vertices=3000, spread=0.01)
    spec = nb.RegionSpec()
    spec.region_id = "zigzag"
    spec.boundary = ring
    return partial(nb.assign_nodes_to_regions, points, [spec])


def hazard_call():
    """hazard_edge_probabilities of a chain through the points of points_and_ring under one
    zone bounded by its ring: every node walks the whole ring once."""
    points, ring = points_and_ring()
    n = points.node_count
    chain = nb.Graph.from_coo(n, np.arange(n - 1, dtype=np.uint32), np.arange(1, n, dtype=np.uint32),
                              np.ones(n - 1), coords=points.node_coordinates())
    return partial(nb.hazard_edge_probabilities, chain, [(ring, 0.5)])


def category_filter(graph):
    """A filter passing the edges of categories 0 to 2 of five, assigned in turn."""
    labels = nb.EdgeCategoryLabels()
    labels.categories = (np.arange(graph.edge_count) % 5).tolist()
    return nb.make_category_filter(labels, 2)


def unscreened():
    config = nb.FilterConfig()
    config.use_ch_level_filter = False
    config.use_alt_filter = False
    return config


def samples(total):
    config = nb.SamplingConfig()
    config.total_samples = total
    return config


def segments(count):
    rng = np.random.default_rng(1)
    return rng.uniform(0, 1, (count, 2)), rng.uniform(0, 1, (count, 2)), np.ones(count)


# ---------------------------------------------------------------------------------------------
# the interpreter lock and Ctrl-C


def interrupted_once(call):
    """Runs call() on the main thread while another thread ticks and a timer thread
    interrupts the main thread INTERRUPT_AFTER seconds in, as Ctrl-C does. Returns the ticks
    taken inside the call, and the wall-clock and process CPU seconds from the interrupt to the
    KeyboardInterrupt."""
    fired, outcome = [], {}

    def interrupt():
        fired.append((time.perf_counter(), cpu_seconds()))
        _thread.interrupt_main()

    def run():
        timer = threading.Timer(INTERRUPT_AFTER, interrupt)
        try:
            try:
                timer.start()
                call()
                outcome["finished"] = True
            except KeyboardInterrupt:
                outcome["stopped"] = (time.perf_counter(), cpu_seconds())
            finally:
                timer.cancel()
                timer.join()
            time.perf_counter()  # a late interrupt is raised here at the latest
        except KeyboardInterrupt:
            outcome["late"] = True

    # Under a shell that starts commands with SIGINT ignored, interrupt_main would do nothing.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        # A ticker that sleeps between samples, so that the CPU time after the interrupt is
        # the call's own work.
        ticks = ticks_once(run, spin=False)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert "stopped" in outcome, f"the call was not interrupted ({outcome}, {ticks} ticks)"
    return ticks, outcome["stopped"][0] - fired[0][0], outcome["stopped"][1] - fired[0][1]


def cpu_seconds():
    """CPU time of the whole process, every thread."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def interrupted(call, attempts=3):
    """interrupted_once, run again (up to `attempts` times) while fewer than 3 ticks fell in the
    call: on a loaded machine the ticker may get few turns in the 0.2 s before the interrupt."""
    for _ in range(attempts):
        ticks, seconds, cpu = interrupted_once(call)
        if ticks >= 3:
            break
    return ticks, seconds, cpu


# Each call runs for many seconds on its input; the interrupt comes 0.2 s in.
INTERRUPTED = {
    "parallel-build": lambda x: partial(nb.build_ch_with_config, nb.make_grid_graph(400, 400), parallel_build()),
    "distance-matrix": lambda x: partial(nb.CHQuery(x.grid.ch).distance_matrix, list(range(3000)),
                                         list(range(9600))),
    "validate-fragility": lambda x: partial(nb.validate_fragility, x.grid.ch, x.grid.idx, x.grid.g,
                                            sample_count=1_000_000),
    "landmarks": lambda x: partial(nb.precompute_landmarks, x.ny, 32),
    "dispersed-edges": lambda x: partial(nb.EdgeSampler(placed_graph()).sample, dispersed(1_000_000)),
    # Its input is copied while the lock is held; kept small enough that the copy ends well
    # before the interrupt even on a loaded machine, while the indirect sort still runs for seconds.
    "failure-sequence": lambda x: partial(nb.failure_sequence_from_probabilities,
                                          np.random.default_rng(1).random(6_000_000), -1, 0, 1, True),
    "validate": lambda x: partial(nb.validate, x.ladder.g, nb.CHQuery(x.ladder.ch), "sampled", 1_000_000),
    "validate-shortcut-interaction": lambda x: partial(nb.validate_shortcut_interaction, x.grid.ch, x.grid.idx,
                                                       x.grid.g, sample_count=1_000_000),
    "filtered-route-fragility": lambda x: partial(nb.filtered_route_fragility, x.ladder.ch, x.ladder.idx, x.ladder.g,
                                                  nb.precompute_landmarks(x.ladder.g, 4), 0, x.ladder.n - 1,
                                                  unscreened()),
    "stratified-sample": lambda x: partial(nb.stratified_sample, x.grid.g, x.grid.ch, samples(1_000_000)),
    "edges-in-polygon": lambda x: partial(nb.edges_in_polygon, *points_and_ring()),
    "hazard-edge-probabilities": lambda x: hazard_call(),
    "extract-subgraph": lambda x: partial(nb.extract_subgraph, *points_and_ring()),
    "assign-nodes-to-regions": lambda x: assignment_call(),
    "graph-from-endpoints": lambda x: partial(nb.graph_from_endpoints, *segments(1_000_000), 9, False),
}


class Inputs:
    """The module's fixtures by attribute, made only when a case asks for one."""

    def __init__(self, request):
        self._request = request

    def __getattr__(self, name):
        return self._request.getfixturevalue(name)


@pytest.mark.parametrize("case", INTERRUPTED)
def test_long_calls_let_threads_run_and_stop_at_ctrl_c(case, request):
    call = INTERRUPTED[case](Inputs(request))
    ticks, seconds, cpu = interrupted(call)
    assert ticks >= 3
    # About a second from Ctrl-C to the exception. On a loaded machine the wall clock runs on
    # while the call waits for a core, so the work done after the interrupt (CPU time, on at
    # most max_threads() threads) is what must stay within that second.
    limit = 5.0 if SANITIZED else 1.5
    assert seconds < limit or cpu < limit * nb.max_threads(), (seconds, cpu)


def blocked_rungs(ladder):
    """Every rung of the ladder blocked: the search crosses all of it on the rails."""
    cols = ladder.n // 2
    return [(c, cols + c) for c in range(1, cols - 1)]


def save_and_load(obj, cls):
    """Writes obj to its file and reads it back, in a folder of its own."""
    def run():
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "saved")
            obj.save(path)
            cls.load(path)
    return run


# Calls that do not stop at Ctrl-C (or end too soon for it) but run long enough for the
# other thread to tick.
TICKING = {
    "shortcut-index": lambda x: partial(nb.ShortcutIndex, x.ladder.ch),
    "graph-file": lambda x: save_and_load(x.ny, nb.Graph),
    "ch-file": lambda x: save_and_load(x.ladder.ch, nb.CH),
    "hershberger-suri": lambda x: partial(nb.hershberger_suri, x.ny, 0, x.ny_far),
    "bernstein-approx": lambda x: partial(nb.bernstein_approx, x.ny, 0, x.ny_far),
    "dijkstra-pair": lambda x: partial(nb.dijkstra_pair, x.ny, 0, x.ny_far),
    "edge-failure-round": lambda x: partial(nb.edge_failure_round, x.ny,
                                            list(zip(x.ny.to_coo()[0].tolist(), x.ny.to_coo()[1].tolist()))),
    "network-disruption": lambda x: partial(nb.network_disruption, x.ny, np.arange(x.ny.edge_count) % 100.0),
    "classify-bridges": lambda x: partial(nb.classify_bridges, x.ny, category_filter(x.ny)),
    "blocked-query": lambda x: partial(nb.BlockedCHQuery(x.ladder.ch, x.ladder.idx, x.ladder.g).distance_blocking,
                                       0, x.ladder.n - 1, blocked_rungs(x.ladder)),
    "make-grid-graph": lambda x: partial(nb.make_grid_graph, 1000, 1000),
    "make-random-graph": lambda x: partial(nb.make_random_graph, 300_000, 2_000_000),
    "make-tree-with-bridges": lambda x: partial(nb.make_tree_with_bridges, 500_000, 500_000),
    "tiger-counties": lambda x: partial(nb.load_tiger_counties,
                                        str(x.data_dir / "boundaries" / "cb_2023_us_county_20m.geojson")),
    "openflights": lambda x: partial(nb.load_openflights_network, str(x.data_dir / "openflights" / "airports.dat"),
                                     str(x.data_dir / "openflights" / "routes.dat")),
}


@pytest.mark.parametrize("case", TICKING)
def test_other_calls_let_threads_run(case, request, ticks_during):
    call = TICKING[case](Inputs(request))
    assert ticks_during(call) >= 3


# ---------------------------------------------------------------------------------------------
# threads sharing one query object


@pytest.fixture(scope="module")
def roads():
    """A random directed multigraph with what routing must get right: ties (integer weights),
    zero weights, parallel edges, self loops, one-way edges, and nodes that lead nowhere
    else (290 to 299: 290 and 291 lead to each other, 295 is reached from 0)."""
    rng = np.random.default_rng(7)
    n = 300
    edges = []
    for _ in range(900):
        u, v = (int(a) for a in rng.integers(0, 290, 2))
        edges.append((u, v, float(rng.integers(0, 6))))
    edges += [(i, i + 1, 1.0) for i in range(289)] + [(i + 1, i, 2.0) for i in range(289)]
    edges += [(5, 6, 0.0), (5, 6, 0.0), (7, 7, 1.0), (290, 291, 1.0), (291, 290, 1.0), (0, 295, 3.0)]
    g = coo_graph(n, edges)
    ch = nb.build_ch(g)
    return SimpleNamespace(g=g, ch=ch, idx=nb.ShortcutIndex(ch), n=n, edges=edges,
                           expected=scipy_distances(g))


def run_threads(work, count):
    """Runs work(i) on `count` threads started together; returns their results in order and
    re-raises the first exception any of them raised."""
    start = threading.Barrier(count)
    results, errors = [None] * count, []

    def body(i):
        try:
            start.wait()
            results[i] = work(i)
        except BaseException as e:  # noqa: B902 -- handed to the main thread
            errors.append(e)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def test_threads_sharing_a_query_get_the_answers_of_sequential_calls(roads):
    """Four threads on one CHQuery: matrices (computed with the lock released) and point
    queries interleave; every answer equals scipy's, and a route is a path of that length."""
    q = nb.CHQuery(roads.ch)
    rng = np.random.default_rng(3)
    origins = rng.integers(0, roads.n, 60).tolist() + [0, 0, 295]  # repeated rows
    targets = rng.integers(0, roads.n, 80).tolist() + [5, 6, 6]
    weight = {}
    for u, v, w in roads.edges:
        weight[(u, v)] = min(w, weight.get((u, v), np.inf))

    def work(i):
        found = []
        for k in range(20):
            found.append(("matrix", q.distance_matrix(origins, targets)))
            s, t = origins[(i * 20 + k) % len(origins)], targets[(i * 7 + k) % len(targets)]
            found.append(("distance", s, t, q.distance(s, t)))
            found.append(("route", s, t, nb.route(q, s, t) if k % 2 else q.route(s, t)))
        return found

    for found in run_threads(work, 4):
        for item in found:
            if item[0] == "matrix":
                np.testing.assert_array_equal(item[1], roads.expected[np.ix_(origins, targets)])
            elif item[0] == "distance":
                assert item[3] == roads.expected[item[1], item[2]]
            else:
                _, s, t, r = item
                assert r.distance == roads.expected[s, t]
                if np.isfinite(r.distance):
                    assert r.path[0] == s and r.path[-1] == t
                    assert sum(weight[(a, b)] for a, b in zip(r.path, r.path[1:])) == r.distance


def test_point_queries_wait_for_a_validation_holding_the_query(roads):
    """validate() searches in the query's own arrays with the lock released; point queries
    from other threads meanwhile wait for it instead of searching in the same arrays, and
    the validation finds no mismatch."""
    q = nb.CHQuery(roads.ch)
    report = []
    validation = threading.Thread(target=lambda: report.append(nb.validate(roads.g, q, "sampled", 100_000)))
    validation.start()
    time.sleep(0.1)  # the validation holds the query by now
    assert validation.is_alive()
    pairs = [(s, t) for s in range(0, roads.n, 7) for t in range(3, roads.n, 11)]
    answers = run_threads(lambda i: [q.distance(s, t) for s, t in pairs[i::3]], 3)
    validation.join()
    for i, found in enumerate(answers):
        assert found == [roads.expected[s, t] for s, t in pairs[i::3]]
    assert report[0].passed and report[0].mismatches == 0 and report[0].pairs_tested == 100_000


def graph_without(graph, blocked):
    """The graph without every edge whose (tail, head) pair is blocked."""
    s, t, w = graph.to_coo()
    blocked = set(blocked)
    keep = np.array([(a, b) not in blocked for a, b in zip(s.tolist(), t.tolist())], bool)
    return nb.Graph.from_coo(graph.node_count, s[keep], t[keep], w[keep])


@pytest.mark.parametrize("network", ["roads", "grid"])
def test_threads_sharing_a_blocked_query_get_the_answers_of_sequential_calls(network, request):
    """Each of four threads blocks its own edges on one BlockedCHQuery, whose searches run
    with the lock released: its answers are those of scipy on the graph without them. On
    the grid each search takes milliseconds, so the threads' searches overlap."""
    net = request.getfixturevalue(network)
    g = net.g
    query = nb.BlockedCHQuery(net.ch, net.idx, g)
    rng = np.random.default_rng(5)
    s, t, _ = g.to_coo()
    pairs = sorted({(a, b) for a, b in zip(s.tolist(), t.tolist()) if a != b})
    blocked_sets = [[pairs[j] for j in rng.choice(len(pairs), 40, replace=False)] for _ in range(4)]
    trips = [(int(a), int(b)) for a, b in rng.integers(0, g.node_count, (40, 2))]
    sources = sorted({a for a, _ in trips})
    expected = []
    for blocked in blocked_sets:
        rows = scipy_distances(graph_without(g, blocked), sources)
        expected.append([rows[sources.index(a), b] for a, b in trips])

    def work(i):
        return [query.distance_blocking(a, b, blocked_sets[i]) for a, b in trips]

    assert run_threads(work, 4) == expected


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")
def test_a_child_forked_while_a_thread_holds_the_query_can_use_it(roads):
    """A thread holds the query's lock for a long validation while the process forks; the
    thread does not exist in the child, whose queries must not wait for it forever."""
    q = nb.CHQuery(roads.ch)
    validation = threading.Thread(target=lambda: nb.validate(roads.g, q, "sampled", 100_000))
    validation.start()
    time.sleep(0.2)  # the validation holds the query by now
    assert validation.is_alive()
    read, write = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:  # the child answers one query and leaves at once
        try:
            os.write(write, repr(float(q.distance(0, 289))).encode())
        finally:
            os._exit(0)
    os.close(write)
    try:
        ready, _, _ = select.select([read], [], [], 60)
        answer = os.read(read, 100).decode() if ready else None
    finally:
        if not ready:
            os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(read)
        validation.join()
    assert answer == repr(float(roads.expected[0, 289]))


# ---------------------------------------------------------------------------------------------
# pickling objects that refer to others


PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_queries_pickle_as_what_they_are_built_from(roads, protocol):
    """A query pickles as its hierarchy (an index as its hierarchy and its own arrays, a
    blocked query as its hierarchy, index and graph), so the hierarchy shared by all of them
    is stored once and shared again after loading."""
    q = nb.CHQuery(roads.ch)
    blocked = nb.BlockedCHQuery(roads.ch, roads.idx, roads.g)
    data = pickle.dumps((roads.ch, q, roads.idx, blocked), protocol)
    assert len(data) < len(pickle.dumps((roads.ch, roads.g, roads.idx), protocol)) + 1000
    ch, q2, idx, blocked2 = pickle.loads(data)
    assert type(q2) is nb.CHQuery and type(blocked2) is nb.BlockedCHQuery
    assert q2.__reduce_ex__(protocol)[1][0] is ch
    inputs = blocked2.__reduce_ex__(protocol)[1]
    assert inputs[0] is ch and inputs[1] is idx and type(inputs[2]) is nb.Graph
    sources, targets = list(range(0, roads.n, 13)), list(range(0, roads.n, 17))
    np.testing.assert_array_equal(q2.distance_matrix(sources, targets), roads.expected[np.ix_(sources, targets)])
    assert q2.route(0, 289).path == q.route(0, 289).path
    cut = [(5, 6), (0, 1), (1, 2)]
    for s, t in [(0, 289), (4, 6), (295, 0)]:
        assert blocked2.distance_blocking(s, t, cut) == blocked.distance_blocking(s, t, cut)


def test_copies_of_a_query_share_or_copy_its_hierarchy(roads):
    """copy.copy gives a new query (its own search arrays) over the same hierarchy;
    copy.deepcopy one over a copy of the hierarchy."""
    q = nb.CHQuery(roads.ch)
    shallow, deep = copy.copy(q), copy.deepcopy(q)
    assert shallow is not q and shallow.__reduce_ex__(4)[1][0] is roads.ch
    assert deep.__reduce_ex__(4)[1][0] is not roads.ch
    for other in (shallow, deep):
        assert [other.distance(0, t) for t in range(roads.n)] == roads.expected[0].tolist()


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_an_edge_sampler_pickles_as_its_graph(protocol):
    g = placed_graph(2000)
    sampler = nb.EdgeSampler(g)
    g2, sampler2 = pickle.loads(pickle.dumps((g, sampler), protocol))
    assert sampler2.__reduce_ex__(protocol)[1][0] is g2
    for strategy, count in [(nb.SamplingStrategy.UNIFORM_RANDOM, 500), (nb.SamplingStrategy.CLUSTER_DISPERSED, 50),
                            (nb.SamplingStrategy.SPATIALLY_STRATIFIED, 300)]:
        config = nb.SamplerConfig()
        config.strategy, config.target_count = strategy, count
        assert sampler2.sample(config) == sampler.sample(config)
        assert sampler2.sample_pairs(config) == sampler.sample_pairs(config)


@pytest.fixture(scope="module")
def county_area():
    g = located_grid(3, 14, 16)
    ch = nb.build_ch(g)
    return g, ch, nb.ShortcutIndex(ch), cell_ring(2, 2, 11, 12)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_an_analysis_context_pickles_as_what_it_is_built_from(county_area, protocol):
    """The context is built again on load from the graph, hierarchy, index and the config
    as it was (a later change to the config object does not reach the pickle); the index
    with the loaded context equals the index with the original."""
    g, ch, idx, ring = county_area
    context_config = nb.AnalysisContextConfig()
    context_config.boundary = polygon(ring)
    context = nb.build_analysis_context(g, ch, idx, context_config)
    context_config.boundary = polygon(cell_ring(0, 0, 1, 1))
    g2, ch2, idx2, context2 = pickle.loads(pickle.dumps((g, ch, idx, context), protocol))
    assert type(context2) is nb.AnalysisContext
    assert (context2.valid(), context2.simplified) == (context.valid(), context.simplified) == (True, True)
    inputs = context2.__getstate__()
    assert inputs[0] is g2 and inputs[1] is ch2 and inputs[2] is idx2
    config = county_config(ring, od_sample_count=30)
    before = nb.county_fragility_with_context(g, ch, idx, config, context)
    after = nb.county_fragility_with_context(g2, ch2, idx2, config, context2)
    assert (after.composite_index, after.subgraph_nodes, after.bridges.bridges, sampled_tuple(after)) == (
        before.composite_index, before.subgraph_nodes, before.bridges.bridges, sampled_tuple(before))


@pytest.mark.parametrize("state", [(), (1, 2, 3, 4), "graph"], ids=["empty", "numbers", "text"])
def test_a_forged_context_state_is_refused(county_area, state):
    g, ch, idx, _ = county_area
    blank = nb.AnalysisContext.__new__(nb.AnalysisContext)
    with pytest.raises(ValueError, match="AnalysisContext pickle state"):
        blank.__setstate__(state)
    with pytest.raises(ValueError, match="AnalysisContext pickle state"):
        blank.__setstate__((ch, g, idx, nb.AnalysisContextConfig()))  # out of order
