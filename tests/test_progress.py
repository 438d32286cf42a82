"""Progress of long calls: the fractions a callable receives, the bar, silence, errors, Ctrl-C."""
import os

import pandas as pd
import pytest

import _nubrix as nb
import nubrix
from nubrix import _progress
from same_values import assert_same
from test_misuse import GRID, SMALL, assert_interrupted

MONACO_BOX = [(43.725, 7.410), (43.725, 7.425), (43.740, 7.425), (43.740, 7.410)]
CENTRE = (43.7325, 7.4175)


@pytest.fixture(scope="module")
def monaco():
    return nubrix.Network.from_osm(nubrix.datasets.monaco(), progress=False)


@pytest.fixture(scope="module")
def built(monaco):
    monaco.hierarchy(progress=False)
    return monaco


def stochastic(net, progress):
    ch, index = net.hierarchy()
    config = nb.StochasticFragilityConfig()
    config.monte_carlo_runs = 6
    config.od_sample_count = 20
    return nb.stochastic_fragility(net.graph, ch, index, [0.05] * net.graph.edge_count, config, progress=progress)


def exposure(net, progress):
    raster = nubrix.read_raster(nubrix.datasets.monaco_elevation())
    return nubrix.raster_exposure(net, raster, thresholds=[50.0], progress=progress)


# Each long call, on a network built before (so that only the call itself reports).
CALLS = {
    "hierarchy": lambda net, progress: nubrix.Network(net.graph, net.node_ids).hierarchy(progress=progress),
    "build_ch": lambda net, progress: nb.build_ch(net.graph, progress=progress),
    "from_osm": lambda net, progress: nubrix.Network.from_osm(nubrix.datasets.monaco(), progress=progress).graph,
    "edge_fragility": lambda net, progress: net.edge_fragility(progress=progress),
    "batch_fragility": lambda net, progress: net.batch_fragility(
        [(a, b) for a, b in zip(net.node_ids[:40], net.node_ids[-40:])], progress=progress),
    "betweenness": lambda net, progress: net.betweenness(sample_sources=60, progress=progress),
    "betweenness-deterministic": lambda net, progress: net.betweenness(sample_sources=30, deterministic=True,
                                                                       progress=progress),
    "location_fragility": lambda net, progress: net.location_fragility(
        CENTRE, 600.0, monte_carlo_runs=5, sample_count=30, progress=progress),
    "tiled_fragility": lambda net, progress: net.tiled_fragility(
        (43.728, 7.412, 43.738, 7.422), 400.0, radius_meters=300.0, monte_carlo_runs=3, sample_count=20,
        progress=progress),
    "progressive_fragility": lambda net, progress: net.progressive_fragility(
        MONACO_BOX, monte_carlo_runs=5, k_max=3, od_sample_count=20, progress=progress),
    "progressive_fragility-greedy": lambda net, progress: net.progressive_fragility(
        MONACO_BOX, selection_strategy=nb.SelectionStrategy.GREEDY_FRAGILITY, k_max=2, od_sample_count=10,
        progress=progress),
    "stochastic_fragility": stochastic,
    "raster_exposure": exposure,
}


def assert_fractions(seen):
    assert seen[0] == 0.0 and seen[-1] == 1.0, seen
    assert all(0.0 <= f <= 1.0 for f in seen), seen
    assert all(a < b for a, b in zip(seen, seen[1:])), seen


@pytest.mark.parametrize("name", CALLS)
def test_a_callable_sees_growing_fractions_to_one_and_the_result_is_unchanged(built, thread_cap, name, capsys):
    thread_cap(4)
    seen = []
    with_progress = CALLS[name](built, seen.append)
    assert_fractions(seen)
    silent = CALLS[name](built, False)
    if isinstance(silent, pd.DataFrame):
        pd.testing.assert_frame_equal(with_progress, silent)
    else:
        assert_same(with_progress, silent)
    assert capsys.readouterr().err == ""  # neither False nor a callable draws a bar


@pytest.mark.parametrize("name", ["edge_fragility", "betweenness", "from_osm"])
def test_a_bar_only_when_asked_or_interactive(built, name, capsys):
    CALLS[name](built, None)  # the captured stderr is no terminal
    assert capsys.readouterr().err == ""
    CALLS[name](built, True)
    err = capsys.readouterr().err
    assert "100%|" in err and "|" in err, err


def test_a_network_call_that_builds_the_hierarchy_shows_one_growing_sequence(monaco):
    net = nubrix.Network(monaco.graph, monaco.node_ids)
    seen = []
    net.edge_fragility(progress=seen.append)
    assert_fractions(seen)
    assert 0.5 in seen  # the build filled the first half
    assert net._hierarchy is not None


class Stop(Exception):
    pass


def stop_inside(fraction):
    if 0.0 < fraction < 1.0:
        raise Stop(fraction)


# Calls that run for seconds: the callable, raising on the first fraction strictly between 0 and
# 1, ends each early; a kernel that never advanced its counter would only report 1.0 at the end.
LONG = {
    "build_ch": lambda: nb.build_ch(nb.make_grid_graph(400, 400), progress=stop_inside),
    "edge_betweenness": lambda: nb.edge_betweenness(nb.make_grid_graph(200, 200), progress=stop_inside),
    "batch_fragility": lambda: long_batch(),
}


def long_batch():
    g = nb.make_grid_graph(120, 120)
    ch = nb.build_ch(g)
    return nb.batch_fragility(ch, nb.ShortcutIndex(ch), g, [(i, 14399 - i) for i in range(0, 7200, 3)] * 100,
                              progress=stop_inside)


@pytest.mark.parametrize("name", LONG)
def test_an_exception_of_the_callable_ends_the_call_midway(thread_cap, name):
    thread_cap(4)
    with pytest.raises(Stop) as raised:
        LONG[name]()
    assert 0.0 < raised.value.args[0] < 1.0
    # The module is usable afterwards, and the next call reports from zero again.
    seen = []
    nb.build_ch(nb.make_grid_graph(5, 5), progress=seen.append)
    assert seen == [0.0, 1.0]


@pytest.mark.parametrize("progress, error", [
    (3, "edge_betweenness: progress must be a callable taking the fraction done, None or False, got int"),
    (True, "edge_betweenness: progress must be a callable taking the fraction done, None or False, got bool"),
])
def test_the_module_functions_take_a_callable_or_none(progress, error):
    with pytest.raises(TypeError, match=error):
        nb.edge_betweenness(nb.make_grid_graph(3, 3), progress=progress)


def test_the_network_refuses_a_progress_of_another_kind(built):
    with pytest.raises(TypeError, match="Network.betweenness: progress must be None, True, False or a callable"):
        built.betweenness(progress="yes")


def test_interactive_only_on_a_terminal(monkeypatch, tmp_path):
    master, slave = os.openpty()
    with os.fdopen(slave, "w") as terminal, open(tmp_path / "log", "w") as log:
        monkeypatch.setattr("sys.stderr", terminal)
        assert _progress.interactive()
        monkeypatch.setattr("sys.stderr", log)
        assert not _progress.interactive()
        monkeypatch.setattr("sys.stderr", None)
        assert not _progress.interactive()
    os.close(master)


@pytest.mark.parametrize("setup, work", [
    (SMALL, "nb.build_ch(nb.make_grid_graph(600, 600), progress=seen.append)"),
    (GRID, "nb.batch_fragility(ch, nb.ShortcutIndex(ch), g, [(i, 14399 - i) for i in range(0, 7200, 3)] * 200, "
           "progress=seen.append)"),
    (SMALL, "nb.edge_betweenness(nb.make_grid_graph(300, 300), progress=seen.append)"),
], ids=["build", "batch-fragility", "betweenness"])
def test_ctrl_c_still_ends_a_call_that_reports_progress(setup, work):
    # The build looks for Ctrl-C from its first pass over the priorities of 360,000 nodes on.
    assert_interrupted(setup + "\n    seen = []\n", work, delay=0.5)
