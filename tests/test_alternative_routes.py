"""Alternative routes by the via-node method on a contraction hierarchy."""
import math

import numpy as np
import pytest

import _nubrix as nb
from graph_helpers import random_graph as random_coo_graph
from graph_helpers import weighted_graph as csr_graph
from scipy_oracle import scipy_distances

INF = math.inf


def config(max_stretch=1.25, max_sharing=0.8, max_alternatives=3):
    c = nb.ViaPathConfig()
    c.max_stretch, c.max_sharing, c.max_alternatives = max_stretch, max_sharing, max_alternatives
    return c


def with_leaves(hub, first, count):
    """Two-way leaves on `hub`. Leaves are contracted first and their hub late, so
    the hub ranks above the few other nodes and lies in both search spaces."""
    return [(hub, first + i, 1.0) for i in range(count)]


def shortest_route(ch, source, target):
    return nb.route(nb.CHQuery(ch), source, target)


# --- worked examples ----------------------------------------------------------------------


def test_source_equal_to_target_and_unreachable_target_give_nothing():
    g = csr_graph(3, [(0, 1, 1.0), (1, 2, 1.0)])
    ch = nb.build_ch(g)
    assert nb.find_alternative_routes(ch, 1, 1) == []
    assert nb.find_alternative_routes(ch, 2, 0) == []


def test_path_graph_has_no_alternative():
    g = csr_graph(6, [(i, i + 1, 1.0) for i in range(5)], two_way=True)
    ch = nb.build_ch(g)
    assert nb.find_alternative_routes(ch, 0, 5) == []
    # The nodes beyond the ends would only give loops far above the stretch bound.
    assert nb.find_alternative_routes(ch, 1, 4) == []


def test_other_side_of_a_square():
    # One-way square 0 -> 1 -> 3 and 0 -> 2 -> 3 with equal weights: whichever side
    # is the shortest route, the other one is an alternative of stretch 1.
    g = csr_graph(14, [(0, 1, 1.0), (1, 3, 1.0), (0, 2, 1.0), (2, 3, 1.0)] + with_leaves(2, 4, 10)
                  + [(4 + i, 2, 1.0) for i in range(10)])
    ch = nb.build_ch(g)
    shortest = shortest_route(ch, 0, 3).path
    routes = nb.find_alternative_routes(ch, 0, 3)
    assert [r.path for r in routes] == [[0, 2, 3] if shortest == [0, 1, 3] else [0, 1, 3]]
    assert (routes[0].distance, routes[0].stretch, routes[0].sharing) == (2.0, 1.0, 0.0)


STRETCH_GRAPH = [(0, 2, 1.0), (2, 1, 1.0), (0, 3, 1.25), (3, 1, 1.25)] + with_leaves(3, 4, 10)


@pytest.mark.parametrize("max_stretch, kept", [(1.25, True), (np.nextafter(1.25, 0.0), False), (2.0, True)])
def test_stretch_equal_to_the_bound_is_accepted(max_stretch, kept):
    # Shortest 0 -> 2 -> 1 (2); via node 3 gives 0 -> 3 -> 1 (2.5), stretch 1.25 exactly.
    ch = nb.build_ch(csr_graph(14, STRETCH_GRAPH, two_way=True))
    routes = nb.find_alternative_routes(ch, 0, 1, config(max_stretch=max_stretch))
    assert [(r.path, r.distance, r.stretch, r.sharing) for r in routes] == \
        ([([0, 3, 1], 2.5, 1.25, 0.0)] if kept else [])


SHARING_GRAPH = [(0, 2, 1.0), (2, 1, 1.0), (2, 3, 0.5), (3, 1, 1.0)] + with_leaves(3, 4, 10)


@pytest.mark.parametrize("max_sharing, kept", [(1 / 3, False), (np.nextafter(1 / 3, 1.0), True), (0.0, False)])
def test_sharing_equal_to_the_bound_is_refused(max_sharing, kept):
    # Via node 3 gives 0 -> 2 -> 3 -> 1, whose first edge of three is on the shortest route.
    ch = nb.build_ch(csr_graph(14, SHARING_GRAPH, two_way=True))
    routes = nb.find_alternative_routes(ch, 0, 1, config(max_sharing=max_sharing))
    assert [(r.path, r.stretch, r.sharing) for r in routes] == ([([0, 2, 3, 1], 1.25, 1 / 3)] if kept else [])


def test_route_found_through_several_via_nodes_is_returned_once():
    # Every node of the long side of a ring gives the same long route.
    n = 10
    ch = nb.build_ch(csr_graph(n, [(i, (i + 1) % n, 1.0) for i in range(n)], two_way=True))
    routes = nb.find_alternative_routes(ch, 1, 5, config(max_stretch=3.0, max_sharing=1.0, max_alternatives=100))
    paths = [tuple(r.path) for r in routes]
    assert len(paths) == len(set(paths))
    assert (1, 0, 9, 8, 7, 6, 5) in paths


def test_no_alternatives_wanted():
    ch = nb.build_ch(csr_graph(14, STRETCH_GRAPH, two_way=True))
    assert nb.find_alternative_routes(ch, 0, 1, config(max_alternatives=0)) == []


# --- against the definition on random graphs ------------------------------------------------


def random_graph(seed, n, m, two_way):
    def weight(rng, k):
        return rng.integers(1, 8, k) if seed % 2 else rng.uniform(0.5, 4.0, k)
    return random_coo_graph(np.random.default_rng(seed), n, m, weight, two_way)


CONFIGS = [config(), config(2.0, 0.9, 10), config(1.5, 0.5, 5), config(3.0, 1.0, 50)]


def check_routes(graph, ch, source, target, cfg, routes):
    """Each route is a real path made of two shortest legs through a via node off the
    shortest route, within the stretch bound, below the sharing bound, and new."""
    n = graph.node_count
    s, t, w = graph.to_coo()
    weight = {}
    for a, b, c in zip(s.tolist(), t.tolist(), w.tolist()):
        weight[(a, b)] = min(c, weight.get((a, b), INF))
    from_source = scipy_distances(graph, [source])[0]
    to_target = scipy_distances(graph, [target], reverse=True)[0]
    primary = shortest_route(ch, source, target)
    best, shortest = primary.distance, primary.path
    assert best == pytest.approx(from_source[target], rel=1e-12)
    shortest_edges = set(zip(shortest, shortest[1:]))
    assert len(routes) <= cfg.max_alternatives
    assert len({tuple(r.path) for r in routes}) == len(routes)
    for r in routes:
        path = r.path
        assert path[0] == source and path[-1] == target and path != shortest
        assert all(0 <= v < n for v in path)
        edges = list(zip(path, path[1:]))
        length = math.fsum(weight[e] for e in edges)  # KeyError: not an edge of the graph
        assert r.distance == pytest.approx(length, rel=1e-12)
        assert r.stretch == r.distance / best
        assert best <= r.distance and r.stretch <= cfg.max_stretch
        assert r.sharing == sum(e in shortest_edges for e in edges) / len(edges)
        assert r.sharing < cfg.max_sharing
        # Some node off the shortest route splits the path into two shortest legs.
        prefix = np.concatenate([[0.0], np.cumsum([weight[e] for e in edges])])
        assert any(path[k] not in shortest
                   and math.isclose(prefix[k], from_source[path[k]], rel_tol=1e-12, abs_tol=1e-12)
                   and math.isclose(prefix[-1] - prefix[k], to_target[path[k]], rel_tol=1e-12, abs_tol=1e-12)
                   for k in range(1, len(path) - 1)), path


@pytest.mark.parametrize("seed, n, m, two_way", [(s, n, m, s % 3 != 0) for s, (n, m) in
                                                 enumerate([(15, 30), (40, 70), (80, 160), (150, 260)] * 3)])
def test_routes_follow_the_definition(seed, n, m, two_way):
    g = random_graph(seed, n, m if two_way else 2 * m, two_way)
    ch = nb.build_ch(g)
    found = 0
    for source, target in [(0, n - 1), (1, n // 2), (n // 3, 2), (n - 2, 3)]:
        for cfg in CONFIGS:
            routes = nb.find_alternative_routes(ch, source, target, cfg)
            check_routes(g, ch, source, target, cfg, routes)
            found += len(routes)
            # The cap only stops the acceptance loop earlier: a smaller cap keeps a prefix.
            capped = nb.find_alternative_routes(ch, source, target, config(cfg.max_stretch, cfg.max_sharing, 1))
            assert [r.path for r in capped] == [r.path for r in routes[:1]]
    assert found > 0


# --- binding ------------------------------------------------------------------------------


def test_config_defaults_and_types():
    c = nb.ViaPathConfig()
    assert (c.max_stretch, c.max_sharing, c.max_alternatives) == (1.25, 0.8, 3)
    c.max_stretch = 2  # an int is accepted as a float
    assert c.max_stretch == 2.0 and isinstance(c.max_stretch, float)
    for bad in (-1, 2**32, 1.5):
        with pytest.raises(TypeError):
            c.max_alternatives = bad
    assert c.max_alternatives == 3


def test_omitted_config_is_a_fresh_default():
    ch = nb.build_ch(csr_graph(14, STRETCH_GRAPH, two_way=True))
    routes = nb.find_alternative_routes(ch, 0, 1)
    assert [r.path for r in routes] == [r.path for r in nb.find_alternative_routes(ch, 0, 1, nb.ViaPathConfig())]
    assert [r.path for r in routes] == [[0, 3, 1]]


def test_result_record():
    ch = nb.build_ch(csr_graph(14, STRETCH_GRAPH, two_way=True))
    (r,) = nb.find_alternative_routes(ch, source=0, target=1, config=nb.ViaPathConfig())
    assert repr(r) == "AlternateRouteResult(distance=2.500000, stretch=1.250000, sharing=0.000000)"
    with pytest.raises(AttributeError):
        r.distance = 1.0
    path = r.path
    path.append(99)
    assert r.path == [0, 3, 1]


@pytest.mark.parametrize("source, target", [(14, 0), (0, 14)])
def test_node_ids_out_of_range(source, target):
    ch = nb.build_ch(csr_graph(14, STRETCH_GRAPH, two_way=True))
    with pytest.raises(IndexError):
        nb.find_alternative_routes(ch, source, target)


@pytest.mark.parametrize("args", [(None, 0, 1), ("graph", 0, 1), ("ch", -1, 0), ("ch", 0, 1, None)])
def test_wrong_argument_types(args):
    g = csr_graph(14, STRETCH_GRAPH, two_way=True)
    ch = nb.build_ch(g)
    args = tuple({"graph": g, "ch": ch}.get(a, a) if isinstance(a, str) else a for a in args)
    with pytest.raises(TypeError):
        nb.find_alternative_routes(*args)
