"""Admissible alternative routes: the via-node search keeping routes that pass no node twice
and are locally optimal. Checked by brute force: scipy's Dijkstra on every short piece of
each route, the T-test redone in Python over the unfiltered via-node search, and stretch
and sharing recomputed from scipy's shortest route."""
import math

import numpy as np
import pytest
from scipy.sparse.csgraph import dijkstra

import _nubrix as nb
import nubrix
from fragility_oracle import csr_graph, random_graph
from graph_helpers import lightest_weights
from scipy_oracle import scipy_matrix

ALPHA = 0.25


def grid(rows, seed):
    """Two-way grid with random non-integer weights: many alternatives, no ties."""
    rng = np.random.default_rng(seed)
    edges = []
    for r in range(rows):
        for c in range(rows):
            i = r * rows + c
            for j in ([i + 1] if c + 1 < rows else []) + ([i + rows] if r + 1 < rows else []):
                w = float(rng.uniform(1.0, 3.0))
                edges += [(i, j, w), (j, i, w * float(rng.uniform(0.9, 1.1)))]
    return csr_graph(rows * rows, edges)


GRAPHS = {
    "grid": lambda: grid(9, 1),
    "two-way": lambda: random_graph(4, 80, "two-way", integer_weights=False, extra=160),
    "one-way": lambda: random_graph(5, 80, "one-way", integer_weights=False, extra=240),
    "parallel": lambda: random_graph(6, 60, "parallel", integer_weights=False, extra=120),
}


def lengths(graph, path):
    best = lightest_weights(graph)
    return np.concatenate([[0.0], np.cumsum([best[(a, b)] for a, b in zip(path, path[1:])])])


def locally_optimal(route, position, distance_from, reach):
    """Every piece path[i..j] no longer than reach is a shortest path (within rounding)."""
    path = route.path
    for i in range(len(path)):
        for j in range(i + 1, len(path)):
            piece = position[j] - position[i]
            if piece > reach:
                break
            if not piece <= distance_from(path[i])[path[j]] * (1 + 1e-9):
                return False
    return True


def check_routes(graph, s, t, routes, config, distance_from):
    """Simple, locally optimal, bounded stretch and sharing; distance and stretch exact."""
    best = distance_from(s)[t]
    _, pred = dijkstra(scipy_matrix(graph), directed=True, indices=s, return_predecessors=True)
    shortest, x = [], t
    while x >= 0:
        shortest.append(x)
        x = pred[x]
    shortest_edges = set(zip(shortest[::-1], shortest[::-1][1:]))
    assert len(routes) <= config.max_alternatives
    for r in routes:
        path = r.path
        assert path[0] == s and path[-1] == t
        assert len(set(path)) == len(path), path  # no node twice
        position = lengths(graph, path)
        assert math.isclose(r.distance, position[-1], rel_tol=1e-12)
        assert math.isclose(r.stretch, r.distance / best, rel_tol=1e-12) and r.stretch <= config.max_stretch
        shared = sum((a, b) in shortest_edges for a, b in zip(path, path[1:])) / (len(path) - 1)
        assert math.isclose(r.sharing, shared) and r.sharing < config.max_sharing
        assert path != shortest[::-1]
        assert locally_optimal(r, position, distance_from, ALPHA * r.distance)


@pytest.mark.parametrize("name", sorted(GRAPHS))
def test_routes_are_simple_locally_optimal_and_bounded(name):
    graph = GRAPHS[name]()
    ch = nb.build_ch(graph)
    everything = dijkstra(scipy_matrix(graph), directed=True)
    config = nb.ViaPathConfig(max_alternatives=3, max_stretch=1.4)
    rng = np.random.default_rng(3)
    found = looping = 0
    for _ in range(60):
        s, t = (int(v) for v in rng.integers(0, graph.node_count, 2))
        routes = nb.find_admissible_routes(ch, graph, s, t, config)
        check_routes(graph, s, t, routes, config, lambda x: everything[x])
        found += len(routes)
        looping += sum(len(set(r.path)) < len(r.path) for r in nb.find_alternative_routes(ch, s, t, config))
    assert found >= 10
    if name != "one-way":
        assert looping > 0  # the fixture shows what the admissible search leaves out


def via_t_test(graph, route, via, everything, reach):
    path = route.path
    position = lengths(graph, path)
    x = via
    while x > 0 and not position[via] - position[x] > reach:
        x -= 1
    y = via
    while y + 1 < len(path) and not position[y] - position[via] > reach:
        y += 1
    return position[y] - position[x] <= everything[path[x]][path[y]] * (1 + 1e-9)


@pytest.mark.parametrize("name", sorted(GRAPHS))
@pytest.mark.parametrize("alpha", [0.0, 0.1, 0.25, 0.5])
def test_the_routes_kept_are_the_via_node_routes_that_pass(name, alpha):
    """The admissible list is the via-node search's list with max_alternatives lifted,
    filtered by simplicity and the T-test redone here, cut at max_alternatives: in that order,
    no route that passes left out, none that fails kept."""
    graph = GRAPHS[name]()
    ch = nb.build_ch(graph)
    everything = dijkstra(scipy_matrix(graph), directed=True)
    rng = np.random.default_rng(11)
    config = nb.ViaPathConfig(max_alternatives=2, max_stretch=1.5)
    unlimited = nb.ViaPathConfig(max_alternatives=10**6, max_stretch=1.5)
    for _ in range(40):
        s, t = (int(v) for v in rng.integers(0, graph.node_count, 2))
        got = [r.path for r in nb.find_admissible_routes(ch, graph, s, t, config, alpha)]
        kept = 0
        for r in nb.find_alternative_routes(ch, s, t, unlimited):
            simple = len(set(r.path)) == len(r.path)
            # The via node is one whose two legs are shortest paths; with several such
            # nodes the test at each is asked (all pass: must be kept; none: must not).
            vias = [k for k in range(1, len(r.path) - 1)
                    if math.isclose(lengths(graph, r.path[:k + 1])[-1], everything[s][r.path[k]], rel_tol=1e-12)
                    and math.isclose(lengths(graph, r.path[k:])[-1], everything[r.path[k]][t], rel_tol=1e-12)]
            passes = [alpha == 0.0 or via_t_test(graph, r, k, everything, alpha * r.distance) for k in vias]
            if kept < len(got) and r.path == got[kept]:
                assert simple and any(passes), (s, t, r.path)
                kept += 1
            else:
                assert not (simple and all(passes)) or kept == config.max_alternatives, (s, t, r.path)
        assert kept == len(got), (s, t)


def test_monaco_routes_are_simple_and_locally_optimal(monaco_pbf):
    net = nubrix.Network.from_osm(str(monaco_pbf))
    graph = net.graph
    matrix = scipy_matrix(graph)
    ch = net.hierarchy()[0]
    rng = np.random.default_rng(5)
    config = nb.ViaPathConfig()
    query = nb.CHQuery(ch)
    checked = looping = 0
    while checked < 15:
        s, t = (int(v) for v in rng.integers(0, graph.node_count, 2))
        if not query.distance(s, t) < math.inf:
            continue
        looping += sum(len(set(r.path)) < len(r.path) for r in nb.find_alternative_routes(ch, s, t, config))
        ids = net.node_ids
        routes = net.alternative_routes(ids[s], ids[t])
        assert all(list(route.path) == [ids[v] for v in route.native.path] for route in routes)
        whole = dijkstra(matrix, directed=True, indices=s)
        for r in (route.native for route in routes):  # in node numbers, as the module's search gives them
            # Dijkstra from each route node as far as the longest piece to check, from the
            # source over the whole network.
            rows = dict(zip(r.path, dijkstra(matrix, directed=True, indices=r.path, limit=ALPHA * r.distance * 1.001)))
            rows[s] = whole
            check_routes(graph, s, t, [r], config, rows.__getitem__)
            checked += 1
    assert looping > 0


@pytest.mark.parametrize("call, error, message", [
    (lambda ch, g: nb.find_admissible_routes(ch, g, 0, 5, nb.ViaPathConfig(), 1.5), ValueError, "local_optimality"),
    (lambda ch, g: nb.find_admissible_routes(ch, g, 0, 5, nb.ViaPathConfig(), math.nan), ValueError,
     "local_optimality"),
    (lambda ch, g: nb.find_admissible_routes(ch, g, 0, 5, nb.ViaPathConfig(), -0.1), ValueError, "local_optimality"),
    (lambda ch, g: nb.find_admissible_routes(ch, g, 0, 10**4), IndexError, "target"),
    (lambda ch, g: nb.find_admissible_routes(ch, grid(8, 1), 0, 5), ValueError, "must belong"),
])
def test_bad_input(call, error, message):
    g = grid(9, 1)
    with pytest.raises(error, match=message):
        call(nb.build_ch(g), g)


def test_same_node_and_unreachable_give_no_route():
    g = csr_graph(3, [(0, 1, 1.0), (1, 0, 1.0)])
    ch = nb.build_ch(g)
    assert nb.find_admissible_routes(ch, g, 0, 0) == []
    assert nb.find_admissible_routes(ch, g, 0, 2) == []
