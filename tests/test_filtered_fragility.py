"""Filtered route fragility: bridge, hierarchy-level and landmark screens settle
route edges before any blocked query; the rest are verified exactly."""
import math

import numpy as np
import pytest

import _nubrix as nb
from fragility_oracle import (INF, WORKED_EXAMPLES, check_route_entries, csr_graph, hierarchy, random_graph,
                              result_tuple)

NO_SCREENS = {"use_ch_level_filter": False, "use_alt_filter": False}


def config(**fields):
    c = nb.FilterConfig()
    for k, v in fields.items():
        setattr(c, k, v)
    return c


def bridges_on(graph, path):
    s, t, _ = graph.to_coo()
    flags = nb.bridge_edge_info(graph).is_bridge
    bridges = {(min(a, b), max(a, b)) for a, b, f in zip(s.tolist(), t.tolist(), flags) if f}
    return [(min(a, b), max(a, b)) in bridges for a, b in zip(path, path[1:])]


@pytest.fixture(scope="module")
def road():
    """Two-way random graph with dead-end branches, so routes cross bridges."""
    g = random_graph(31, 80, "parallel", integer_weights=False, extra=60)
    ch, si = hierarchy(g)
    return g, ch, si, nb.precompute_landmarks(g, 4, 42)


def pairs(count, n=80, seed=9):
    return [(s, t) for s, t in np.random.default_rng(seed).integers(0, n, (count, 2)).tolist() if s != t]


def test_defaults():
    c = nb.FilterConfig()
    assert (c.ch_level_percentile, c.skip_ratio_threshold, c.use_ch_level_filter, c.use_alt_filter) == (
        0.8, 1.05, True, True)


def test_source_equals_target_gives_the_default_result(road):
    g, ch, si, lm = road
    r = nb.filtered_route_fragility(ch, si, g, lm, 5, 5)
    assert (r.primary_distance, r.primary_path, r.edge_fragilities) == (INF, [], [])
    assert (r.edges_screened, r.edges_computed) == (0, 0)
    assert not r.valid() and repr(r) == "FragilityResult(no path)"


def test_without_screens_entries_are_exact(road):
    # Only bridges are screened, and a bridge on the route has no replacement: every
    # entry must equal scipy's distance without the edge, and route_fragility's.
    g, ch, si, lm = road
    seen_bridge = False
    for s, t in pairs(30):
        r = nb.filtered_route_fragility(ch, si, g, lm, s, t, config(**NO_SCREENS))
        check_route_entries(g, r, s, t)
        plain = nb.route_fragility(ch, si, g, s, t)
        assert result_tuple(r) == result_tuple(plain)
        on_bridge = bridges_on(g, r.primary_path)
        seen_bridge |= any(on_bridge)
        assert r.edges_screened == sum(on_bridge)
        assert r.edges_computed == len(on_bridge) - sum(on_bridge)
    assert seen_bridge


def test_a_bridge_is_screened_in_either_direction():
    # The bridge pair (1, 2) is listed as 1 -> 2; the route 3 -> 0 crosses it as
    # 2 -> 1. (The values: tests/test_fragility_examples.py.)
    x = WORKED_EXAMPLES["bridge crossed against its listing"]
    g = csr_graph(x["n"], x["edges"])
    ch, si = hierarchy(g)
    lm = nb.precompute_landmarks(g, 0, 42)
    r = nb.filtered_route_fragility(ch, si, g, lm, 3, 0, config(**NO_SCREENS))
    assert r.primary_path == [3, 2, 1, 0] and r.edge_fragilities[1].replacement_distance == INF
    assert (r.edges_screened, r.edges_computed) == (1, 2)


@pytest.mark.parametrize("percentile, screens_all", [(0.0, True), (-1.0, True), (math.nan, True),
                                                     (1.0, False), (5.0, False)])
def test_hierarchy_level_threshold(road, percentile, screens_all):
    # 0 (and anything that would index below the array) takes the smallest rank, so
    # every non-bridge edge passes; 1.0 and above take the largest rank, which one
    # node alone holds, so no edge does.
    g, ch, si, lm = road
    c = config(ch_level_percentile=percentile, use_alt_filter=False)
    routes = 0
    for s, t in pairs(15):
        r = nb.filtered_route_fragility(ch, si, g, lm, s, t, c)
        if not r.valid():
            continue
        routes += 1
        on_bridge = bridges_on(g, r.primary_path)
        for e, bridge in zip(r.edge_fragilities, on_bridge):
            if bridge:
                assert e.fragility_ratio == INF
            elif screens_all:
                assert (e.replacement_distance, e.fragility_ratio) == (r.primary_distance, 1.0)
        assert r.edges_computed == (0 if screens_all else len(on_bridge) - sum(on_bridge))
        assert r.edges_screened + r.edges_computed == len(r.edge_fragilities)
        if not screens_all:
            check_route_entries(g, r, s, t)
    assert routes > 5


def test_landmark_screen_applies_strictly_below_the_threshold(road):
    g, ch, si, lm = road
    tested = 0
    for s, t in pairs(30):
        bound = lm.lower_bound(s, t)
        plain = nb.route_fragility(ch, si, g, s, t)
        if not plain.valid() or bound <= 0:
            continue
        tested += 1
        q = plain.primary_distance / bound
        non_bridges = len(plain.edge_fragilities) - sum(bridges_on(g, plain.primary_path))
        above = nb.filtered_route_fragility(ch, si, g, lm, s, t,
                                            config(use_ch_level_filter=False, skip_ratio_threshold=q * 1.0001))
        assert (above.edges_screened, above.edges_computed) == (len(plain.edge_fragilities), 0)
        assert all(e.fragility_ratio in (1.0, INF) for e in above.edge_fragilities)
        at = nb.filtered_route_fragility(ch, si, g, lm, s, t,
                                         config(use_ch_level_filter=False, skip_ratio_threshold=q))
        assert at.edges_computed == non_bridges
    assert tested > 5


def test_landmark_screen_needs_landmarks(road):
    g, ch, si, _ = road
    empty = nb.precompute_landmarks(g, 0, 42)
    c = config(use_ch_level_filter=False, skip_ratio_threshold=1e9)
    for s, t in pairs(10):
        r = nb.filtered_route_fragility(ch, si, g, empty, s, t, c)
        plain = nb.route_fragility(ch, si, g, s, t)
        assert result_tuple(r) == result_tuple(plain)


def test_default_config_screens(road):
    g, ch, si, lm = road
    for s, t in pairs(10):
        assert result_tuple(nb.filtered_route_fragility(ch, si, g, lm, s, t)) == result_tuple(
            nb.filtered_route_fragility(ch, si, g, lm, s, t, nb.FilterConfig()))


def test_errors(road):
    g, ch, si, lm = road
    with pytest.raises(IndexError):
        nb.filtered_route_fragility(ch, si, g, lm, 80, 0)
    other = random_graph(1, 30, "two-way")
    och, osi = hierarchy(other)
    with pytest.raises(ValueError, match="must belong"):
        nb.filtered_route_fragility(ch, si, g, nb.precompute_landmarks(other, 2, 42), 0, 1)
    with pytest.raises(ValueError, match="must belong"):
        nb.filtered_route_fragility(och, osi, g, lm, 0, 1)
    with pytest.raises(TypeError):
        nb.filtered_route_fragility(ch, si, g, None, 0, 1)


def test_result_is_a_fragility_result(road):
    g, ch, si, lm = road
    r = nb.filtered_route_fragility(ch, si, g, lm, *pairs(1)[0])
    assert isinstance(r, nb.FragilityResult) and type(r) is nb.FilteredFragilityResult
    assert repr(r).startswith("FragilityResult(")
    assert r.edges_screened + r.edges_computed == len(r.edge_fragilities)
    with pytest.raises(AttributeError):
        r.edges_screened = 0
