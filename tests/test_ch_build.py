"""Hierarchy builds: exactness of sequential and parallel builds, the build
configuration, and hierarchy validation."""

import os
import re
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import _nubrix as nb
from ch_graphs import (BUILD_CONFIGS, build, clique_on_path_edges, coo_graph, grid_edges, parallel_build,
                       random_graphs, star_graph)
from graph_helpers import assert_costs_within, load_dimacs


def random_multigraphs(kind):
    return random_graphs(seed=100 + len(kind), count=120)


def grids_with_ties(kind):
    rng = np.random.default_rng(5)
    return [(rows * cols, grid_edges(rows, cols, weights)) for rows, cols, weights in
            ((6, 7, None), (9, 9, rng), (1, 12, None))]


def graphs_with_dense_nodes(kind):
    # 24- and 30-node cliques on long paths: their nodes hold several times the
    # average number of arcs, which the build treats as the dense top.
    rng = np.random.default_rng(9)
    return [(clique + path, clique_on_path_edges(rng, clique, path, integer_weights))
            for clique, path, integer_weights in ((24, 126, True), (24, 126, False), (30, 200, True))]


# Each family takes the build kind (the random multigraphs differ from kind to kind).
GRAPH_FAMILIES = {
    "random multigraphs": random_multigraphs,
    "grids with ties": grids_with_ties,
    "dense nodes": graphs_with_dense_nodes,
}


@pytest.mark.parametrize("family", list(GRAPH_FAMILIES))
@pytest.mark.parametrize("kind", list(BUILD_CONFIGS))
def test_every_build_validates_exhaustively(kind, family):
    for n, edges in GRAPH_FAMILIES[family](kind):
        g = coo_graph(n, edges)
        report = nb.validate(g, nb.CHQuery(build(g, kind)), "exhaustive")
        assert report.passed and report.mismatches == 0, (kind, n, edges, report)
        assert report.pairs_tested == n * (n - 1)
        assert report.max_absolute_error <= 1e-9


def test_build_ch_with_a_fresh_config_is_build_ch(tmp_path):
    for n, edges in random_graphs(seed=7, count=10, max_nodes=30):
        g = coo_graph(n, edges)
        nb.build_ch(g).save(str(tmp_path / "a.nbch"))
        nb.build_ch_with_config(g, nb.CHBuildConfig()).save(str(tmp_path / "b.nbch"))
        assert (tmp_path / "a.nbch").read_bytes() == (tmp_path / "b.nbch").read_bytes()


@pytest.mark.parametrize("batch", [1, 2, 7, 0])
def test_parallel_builds_repeat_exactly(tmp_path, batch):
    g = coo_graph(150, grid_edges(10, 15, np.random.default_rng(batch)))
    files = []
    for i in range(3):
        build(g, f"parallel-b{batch}" if batch else "parallel-auto").save(str(tmp_path / f"{i}.nbch"))
        files.append((tmp_path / f"{i}.nbch").read_bytes())
    assert files[0] == files[1] == files[2]


def test_build_config_fields():
    config = nb.CHBuildConfig()
    assert config.parallel is False and config.batch_size == 0
    config.parallel = 1
    assert config.parallel is True
    config.batch_size = 4294967295
    assert config.batch_size == 4294967295
    for bad in (-1, 2**32, 1.5):
        with pytest.raises(TypeError):
            config.batch_size = bad
    with pytest.raises(AttributeError):
        config.edge_difference_weight  # noqa: B018 - only the two fields are exposed
    with pytest.raises(AttributeError):
        config.unknown = 1


def test_hierarchy_record():
    ch = nb.build_ch(coo_graph(3, [(0, 1, 1.0), (1, 2, 1.0)]))
    assert repr(ch) == "CH(nodes=3, up_edges=1, down_edges=1)"
    assert ch.num_nodes == 3
    with pytest.raises(AttributeError):
        ch.num_nodes = 4
    assert repr(nb.build_ch(coo_graph(0, []))) == "CH(nodes=0, up_edges=0, down_edges=0)"
    with pytest.raises(TypeError):
        nb.build_ch(None)


def test_validate_modes_and_report():
    g = coo_graph(40, grid_edges(5, 8))
    q = nb.CHQuery(nb.build_ch(g))
    report = nb.validate(g, q)
    assert repr(report) == "ValidationReport(passed=True, tested=10000, mismatches=0)"
    assert report.max_absolute_error == 0.0
    # Only the exact text "exhaustive" tests every ordered pair.
    assert nb.validate(g, q, "exhaustive").pairs_tested == 40 * 39
    for mode in ("Exhaustive", "", "sampled", "anything"):
        assert nb.validate(g, q, mode, 77).pairs_tested == 77
    assert nb.validate(g, q, pairs=0).pairs_tested == 0
    assert nb.validate(graph=g, ch_query=q, mode="sampled", pairs=5).passed
    one = coo_graph(1, [])
    r = nb.validate(one, nb.CHQuery(nb.build_ch(one)))
    assert r.passed and r.pairs_tested == 0
    with pytest.raises(ValueError):
        nb.validate(coo_graph(41, []), q)
    with pytest.raises(TypeError):
        nb.validate(q, g)


@pytest.mark.parametrize("kind", ["sequential", "parallel-auto"])
def test_rome_road_graph_validates(data_dir, kind):
    g = load_dimacs(data_dir / "dimacs" / "rome99.gr")
    assert g.node_count == 3353
    report = nb.validate(g, nb.CHQuery(build(g, kind)), "sampled", 2000)
    assert report.passed and report.pairs_tested == 2000


def test_hub_builds_stay_near_linear():
    # A star of 50,000 leaves (both directions): its centre would need 2.5 billion
    # shortcuts. It must be contracted last, by both builds, without any shortcut;
    # a build that were quadratic in the centre's degree would not finish here.
    leaves = 50_000
    g = star_graph(leaves)
    for ch in (nb.build_ch(g), parallel_build(g)):
        assert repr(ch) == f"CH(nodes={leaves + 1}, up_edges={leaves}, down_edges={leaves})"
        q = nb.CHQuery(ch)
        for a, b in ((1, 2), (17, 40_000), (49_999, 3)):
            assert q.route(a, b).path == [a, 0, b]
            assert q.distance(a, b) == (1.0 + a % 5) + (1.0 + b % 7)



@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
@pytest.mark.parametrize("cap", [1, 2])
def test_parallel_build_stays_within_the_thread_cap(tmp_path, cap):
    """The build's own worker threads obey set_max_threads like every parallel loop; the
    hierarchy (fixed by the batch size, not by the crew) is the one built without a cap.
    The build holds the interpreter lock, so another process counts the threads."""
    code = f"""
        import _nubrix as nb
        g = nb.make_grid_graph(120, 120)
        config = nb.CHBuildConfig()
        config.parallel = True
        nb.build_ch_with_config(g, config).save({str(tmp_path / "uncapped.nbch")!r})
        nb.set_max_threads({cap})
        print("start", flush=True)
        nb.build_ch_with_config(g, config).save({str(tmp_path / "capped.nbch")!r})
    """
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "start"
        tasks = f"/proc/{child.pid}/task"
        before, counts = len(os.listdir(tasks)), []
        while child.poll() is None:
            try:
                counts.append(len(os.listdir(tasks)))
            except OSError:  # the child has just ended
                break
            time.sleep(0.0005)
        assert child.wait(timeout=120) == 0
    finally:
        if child.poll() is None:
            child.kill()
    # The interpreter's thread works in the crew: cap - 1 threads more at the most.
    assert len(counts) > 10 and max(counts) - before <= cap - 1
    assert (tmp_path / "capped.nbch").read_bytes() == (tmp_path / "uncapped.nbch").read_bytes()


def bundled_graph(rng, n, pairs, per_pair, integer_weights):
    """A random graph of n nodes whose `pairs` random node pairs are each joined by
    `per_pair` parallel edges of mixed weights (zero, infinite, ties, one direction
    only for some pairs), plus a sparse background of single edges, in shuffled
    order; some bundles are self loops."""
    edges = []
    for k in range(pairs):
        a, b = (int(x) for x in rng.integers(0, n, 2))
        if k % 5 == 0:
            b = a
        count = int(rng.integers(1, per_pair + 1))
        w = rng.integers(0, 6, count).astype(float) if integer_weights else rng.uniform(0.0, 9.0, count)
        w[rng.random(count) < 0.05] = np.inf
        edges += [(a, b, float(x)) for x in w]
        if k % 3:
            edges += [(b, a, float(x) + 0.5) for x in w[::-1]]
    for _ in range(2 * n):
        a, b = (int(x) for x in rng.integers(0, n, 2))
        edges.append((a, b, float(rng.integers(1, 8))))
    order = rng.permutation(len(edges))
    return coo_graph(n, [edges[i] for i in order])


@pytest.mark.parametrize("kind", ["sequential", "parallel-b2", "parallel-auto"])
@pytest.mark.parametrize("per_pair", [3, 12, 60])
def test_many_parallel_edges_give_exact_distances_and_routes(kind, per_pair):
    from scipy_oracle import scipy_distances
    from fragility_oracle import distance_without, same_distance
    from graph_helpers import lightest_weights

    rng = np.random.default_rng(per_pair + len(kind))
    for case in range(6):
        n = int(rng.integers(2, 40))
        g = bundled_graph(rng, n, pairs=int(rng.integers(1, 3 * n)), per_pair=per_pair, integer_weights=case % 2 == 0)
        ch = build(g, kind)
        q = nb.CHQuery(ch)
        expected = scipy_distances(g)
        np.testing.assert_allclose(q.distance_matrix(list(range(n)), list(range(n))), expected, rtol=1e-12, atol=1e-9)
        lightest = lightest_weights(g)
        bq = nb.BlockedCHQuery(ch, nb.ShortcutIndex(ch), g)
        for s, t in rng.integers(0, n, (30, 2)).tolist():
            route = q.route(s, t)
            if np.isinf(expected[s, t]):
                assert route.path == []
                continue
            # The route runs over edges of the graph and weighs what scipy says.
            assert route.path[0] == s and route.path[-1] == t
            steps = list(zip(route.path, route.path[1:]))
            assert same_distance(sum(lightest[p] for p in steps), float(expected[s, t]))
            if steps:
                blocked = [steps[len(steps) // 2]]
                assert same_distance(bq.distance_blocking(s, t, blocked), distance_without(g, blocked, s, t))


def test_parallel_edges_that_enter_the_build_as_one_arc_stay_final_edges():
    # 20 parallel edges 0 -> 1 (weights 20 down to 1) and one 1 -> 2: every edge of
    # the graph stays a final edge, in one overlay or the other.
    edges = [(0, 1, float(w)) for w in range(20, 0, -1)] + [(1, 2, 1.0)]
    g = coo_graph(3, edges)
    for ch in (nb.build_ch(g), parallel_build(g)):
        up, down = (int(x) for x in re.fullmatch(r"CH\(nodes=3, up_edges=(\d+), down_edges=(\d+)\)", repr(ch)).groups())
        assert up + down == 21
        route = nb.CHQuery(ch).route(0, 2)
        assert route.path == [0, 1, 2] and route.distance == 2.0


def chain_of_bundles(bundle):
    """Nodes 0 - 1 - 2 - 3, each neighbouring pair joined by `bundle` parallel
    edges each way with distinct weights."""
    rng = np.random.default_rng(bundle)
    edges = []
    for a in range(3):
        w = rng.uniform(1.0, 10.0, bundle)
        edges += [(a, a + 1, float(x)) for x in w] + [(a + 1, a, float(x)) for x in w[::-1]]
    return coo_graph(4, edges)


@pytest.mark.parametrize("kind", ["sequential", "parallel-auto"])
def test_build_time_grows_near_linearly_with_parallel_edges(kind):
    # Every in-arc of a node meets every out-arc: counted edge by edge, four times
    # the parallel edges would cost sixteen times as much.
    small, large = chain_of_bundles(1000), chain_of_bundles(4000)
    assert_costs_within(lambda: build(large, kind), lambda: build(small, kind), 8, 0.02)
