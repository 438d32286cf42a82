"""Calls that reuse what a graph and a hierarchy keep between calls (incoming edges, bridges,
sorted ranks, the latitude index and the search workspaces lent to each call): a call's answer
never depends on the calls made before it, on another graph searched in between (of the same
size or another), or on other threads searching the same graph at the same time. Each answer
is checked against the same call made first on fresh copies of the graph and hierarchy, whose
caches are empty."""
import copy
import math
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import _nubrix as nb
from fragility_oracle import check_route_entries, result_tuple

MANY = 8


def road_grid(side, seed):
    """A side x side street grid around (40.7, -74.0), 100 m apart: random travel times, one
    street in five one-way, a few dead ends and parallel roads; every node has a coordinate."""
    rng = np.random.default_rng(seed)
    ids = np.arange(side * side).reshape(side, side)
    pairs = np.concatenate([np.stack([ids[:, :-1].ravel(), ids[:, 1:].ravel()]),
                            np.stack([ids[:-1, :].ravel(), ids[1:, :].ravel()])], axis=1).T
    keep = rng.random(len(pairs)) > 0.08  # gaps make dead ends and detours
    pairs = pairs[keep]
    w = rng.integers(5, 60, len(pairs)).astype(np.float64)
    one_way = rng.random(len(pairs)) < 0.2
    s = np.concatenate([pairs[:, 0], pairs[~one_way, 1]])
    t = np.concatenate([pairs[:, 1], pairs[~one_way, 0]])
    w = np.concatenate([w, w[~one_way]])
    dup = rng.integers(0, len(s), len(s) // 20)  # parallel roads, some of equal weight
    s, t = np.concatenate([s, s[dup]]), np.concatenate([t, t[dup]])
    w = np.concatenate([w, w[dup] + rng.integers(0, 2, len(dup))])
    r, c = np.divmod(np.arange(side * side), side)
    coords = np.stack([40.7 + r * 0.0009, -74.0 + c * 0.0012], axis=1)
    return nb.Graph.from_coo(side * side, s.astype(np.uint32), t.astype(np.uint32), w, coords)


def disc(lat, lon, radius_m, vertices=12):
    p = nb.Polygon()
    pts = [nb.Coord(lat + math.cos(2 * math.pi * i / vertices) * radius_m / 111320,
                    lon + math.sin(2 * math.pi * i / vertices) * radius_m / (111320 * math.cos(math.radians(lat))))
           for i in range(vertices)]
    p.vertices = pts + [pts[0]]
    return p


def inputs(graph):
    """What a call needs besides the graph: hierarchy, shortcut index, landmarks."""
    ch = nb.build_ch(graph)
    return graph, ch, nb.ShortcutIndex(ch), nb.precompute_landmarks(graph, 3, 7)


def fresh(graph, ch):
    """Copies with empty caches: nothing kept from any earlier call."""
    g = copy.deepcopy(graph)
    c = copy.deepcopy(ch)
    return g, c, nb.ShortcutIndex(c), nb.precompute_landmarks(g, 3, 7)


def workload(graph, seed):
    """The calls made on one graph, each a (name, function of (graph, ch, index, landmarks))
    whose value compares with ==. Pairs near and far, one-edge routes and dead ends."""
    n = graph.node_count
    rng = np.random.default_rng(seed)
    s, t, _ = graph.to_coo()
    edges = rng.integers(0, len(s), 4)
    pairs = [(int(s[e]), int(t[e])) for e in edges] + [tuple(int(x) for x in rng.integers(0, n, 2)) for _ in range(4)]
    lat, lon = graph.node_coordinates()[n // 2 + int(math.isqrt(n)) // 2]
    location = nb.LocationFragilityConfig()
    location.center, location.radius_meters, location.monte_carlo_runs = nb.Coord(lat, lon), 500.0, 5
    stochastic = nb.StochasticFragilityConfig()
    stochastic.monte_carlo_runs, stochastic.od_sample_count, stochastic.seed = 6, 5, seed
    probabilities = np.where(rng.random(len(s)) < 0.1, 0.4, 0.0)
    origins, destinations = rng.integers(0, n, 20).tolist(), rng.integers(0, n, 20).tolist()

    def route(p):
        return lambda g, ch, idx, lm: result_tuple(nb.route_fragility(ch, idx, g, *p))

    def filtered(p):
        def call(g, ch, idx, lm):
            r = nb.filtered_route_fragility(ch, idx, g, lm, *p)
            return (r.primary_distance, r.primary_path, r.edges_screened, r.edges_computed,
                    [(e.source, e.target, e.replacement_distance) for e in r.edge_fragilities])
        return call

    def alternatives(p):
        return lambda g, ch, idx, lm: [(a.path, a.distance, a.sharing) for a in nb.find_alternative_routes(ch, *p)]

    def blocked(p):
        return lambda g, ch, idx, lm: nb.BlockedCHQuery(ch, idx, g).distance_blocking(p[0], p[1], [p])

    def location_call(g, ch, idx, lm):
        r = nb.location_fragility(g, ch, location)
        return (r.subgraph_nodes, r.reachable_nodes, [level.run_values for level in r.curve], r.removal_sequence)

    def subgraph_call(g, ch, idx, lm):
        r = nb.extract_subgraph(g, disc(lat, lon, 400))
        return list(r.new_to_original), [a.tolist() for a in r.graph.to_coo()]

    calls = []
    for i, p in enumerate(pairs):
        calls += [(f"route {i}", route(p)), (f"filtered {i}", filtered(p)), (f"alternatives {i}", alternatives(p)),
                  (f"blocked {i}", blocked(p)),
                  (f"dijkstra_pair {i}", lambda g, ch, idx, lm, p=p: nb.dijkstra_pair(g, *p)),
                  (f"hershberger_suri {i}", lambda g, ch, idx, lm, p=p: result_tuple(nb.hershberger_suri(g, *p)))]
    calls += [
        ("batch", lambda g, ch, idx, lm: [result_tuple(r) for r in nb.batch_fragility(ch, idx, g, pairs)]),
        ("matrix 2x3", lambda g, ch, idx, lm: nb.CHQuery(ch).distance_matrix(origins[:2], destinations[:3]).tolist()),
        ("matrix 20x20", lambda g, ch, idx, lm: nb.CHQuery(ch).distance_matrix(origins, destinations).tolist()),
        ("subgraph", subgraph_call),
        ("edges_in_polygon", lambda g, ch, idx, lm: nb.edges_in_polygon(g, disc(lat, lon, 300))),
        ("location", location_call),
        ("stochastic", lambda g, ch, idx, lm: nb.stochastic_fragility(g, ch, idx, probabilities, stochastic)
         .run_values),
        ("edge_fragility", lambda g, ch, idx, lm: nb.edge_fragility(ch, idx, g).replacement_distance.tolist()),
    ]
    return calls


GRAPHS = {"A": (25, 1), "B": (25, 2), "small": (8, 3)}  # B: A's size, other streets and weights


@pytest.fixture(scope="module")
def cases():
    """Per graph: its inputs, its calls and each call's answer on fresh copies."""
    out = {}
    for name, (side, seed) in GRAPHS.items():
        graph = road_grid(side, seed)
        made = inputs(graph)
        calls = workload(graph, seed)
        expected = {label: call(*fresh(graph, made[1])) for label, call in calls}
        out[name] = (made, calls, expected)
    return out


def run_all(cases, name, order=None):
    made, calls, expected = cases[name]
    for label, call in (calls if order is None else [calls[i] for i in order]):
        assert call(*made) == expected[label], (name, label)


@pytest.mark.parametrize("threads", [1, MANY])
@pytest.mark.parametrize("sequence", ["A B A", "A small A", "small A small B"])
def test_interleaved_graphs_answer_as_on_fresh_copies(cases, thread_cap, threads, sequence):
    thread_cap(threads)
    for name in sequence.split():
        run_all(cases, name)
    # Again in reverse order: what the previous calls left must not matter.
    for name in reversed(sequence.split()):
        made, calls, expected = cases[name]
        for label, call in reversed(calls):
            assert call(*made) == expected[label], (name, label)


def test_threads_calling_on_one_graph_at_once_answer_as_alone(cases):
    made, calls, expected = cases["A"]
    rng = np.random.default_rng(11)
    orders = [rng.permutation(len(calls)) for _ in range(MANY)]
    start = threading.Barrier(MANY)

    def worker(order):
        start.wait()
        return [(calls[i][0], calls[i][1](*made)) for i in order for _ in range(2)]

    with ThreadPoolExecutor(MANY) as pool:
        for answers in pool.map(worker, orders):
            for label, value in answers:
                assert value == expected[label], label


def test_first_calls_from_many_threads_build_what_the_graph_keeps_once(cases):
    # A graph none of whose derived data exists yet, first searched by eight threads at once.
    graph = road_grid(25, 1)
    made = inputs(graph)
    _, calls, expected = cases["A"]
    routes = [c for c in calls if c[0].startswith(("route", "batch", "subgraph", "filtered"))]
    start = threading.Barrier(MANY)

    def worker(_):
        start.wait()
        return [(label, call(*made)) for label, call in routes]

    with ThreadPoolExecutor(MANY) as pool:
        for answers in pool.map(worker, range(MANY)):
            for label, value in answers:
                assert value == expected[label], label


def test_route_answers_hold_against_scipy_after_other_graphs(cases):
    # The fresh answers themselves, checked against the oracle once.
    made, calls, _ = cases["B"]
    run_all(cases, "small")
    g, ch, idx, _ = made
    s, t, _ = g.to_coo()
    for e in range(0, len(s), max(1, len(s) // 12)):
        r = nb.route_fragility(ch, idx, g, int(s[e]), int(t[e]))
        check_route_entries(g, r, int(s[e]), int(t[e]))


def test_threshold_scale_is_checked_and_kept():
    before = nb.parallel_threshold_scale()
    try:
        assert nb.set_parallel_threshold_scale(2.5) == 2.5 and nb.parallel_threshold_scale() == 2.5
        for bad in (-1.0, math.nan, math.inf):
            with pytest.raises(ValueError, match="set_parallel_threshold_scale: scale must be a finite number >= 0"):
                nb.set_parallel_threshold_scale(bad)
        assert nb.parallel_threshold_scale() == 2.5
    finally:
        nb.set_parallel_threshold_scale(before)

