"""Scenario comparison: the county index of a region without and with closed pairs.

The baseline is checked against a direct county_fragility_index call; the
scenario's sampled pairs against scipy on the area graph without the closed pairs
(both directions), its composite against the formula on its terms
(tests/county_oracle.py); the bridge count against networkx's bridges of the
whole graph; the footprint against edges_in_polygon.
"""
import math

import pytest

import _nubrix as nb
from bridge_oracle import bridge_cuts
from county_oracle import (cell_ring, composite, connectivity_term, county_config, located_grid, middle_box,
                           polygon, sampled_tuple, weights_of)
from fragility_oracle import hierarchy
from graph_helpers import coo_graph

INF = math.inf


def scenario_config(baseline, blocked=None, footprint=None):
    c = nb.ScenarioConfig()
    c.baseline = baseline
    if blocked is not None:
        c.blocked_edges = blocked
    if footprint is not None:
        c.hazard_footprint = polygon(footprint)
    return c


def same_index(a, b):
    """Every field of two county results; the betweenness to rounding (parallel sums)."""
    assert (a.composite_index, a.bridges.bridges, a.algebraic_connectivity, a.kirchhoff_index_value,
            sampled_tuple(a), a.fragility_p25, a.fragility_p50, a.fragility_p75, a.fragility_p90, a.fragility_p99,
            a.subgraph_nodes, a.subgraph_edges, a.entry_point_count) == \
        (b.composite_index, b.bridges.bridges, b.algebraic_connectivity, b.kirchhoff_index_value,
         sampled_tuple(b), b.fragility_p25, b.fragility_p50, b.fragility_p75, b.fragility_p90, b.fragility_p99,
         b.subgraph_nodes, b.subgraph_edges, b.entry_point_count)
    assert a.betweenness.edge_scores == pytest.approx(b.betweenness.edge_scores, rel=1e-12, abs=1e-9)


def check_closed_samples(result, expected):
    """sampled_fragilities against Area.closed_sampled."""
    assert len(result.sampled_fragilities) == len(expected)
    for r, (u, v, d, e) in zip(result.sampled_fragilities, expected):
        if math.isinf(d):
            assert (r.primary_distance, r.primary_path, len(r.edge_fragilities)) == (INF, [], 0)
            continue
        assert (r.primary_distance, r.primary_path) == (d, [u, v])
        (entry,) = r.edge_fragilities
        assert (entry.source, entry.target, entry.replacement_distance) == (u, v, e)
        assert entry.fragility_ratio == (INF if math.isinf(e) else e / d)


def fragility_term(samples):
    ratios = sorted(e / d for _, _, d, e in samples if not math.isinf(d) and not math.isinf(e))
    return 1.0 - 1.0 / (1.0 + sum(ratios) / len(ratios)) if ratios else 1.0 - 0.5


@pytest.fixture(scope="module", params=[0, 1, 2])
def lattice(request):
    return middle_box(request.param)


def closures(g, area):
    """Area edges around the box's middle row (some listed one way only: the index closes both),
    one pair leaving the box and one that is no edge (a pair naming no node is refused)."""
    s, t, _ = g.to_coo()
    inside = [(int(u), int(v)) for u, v in zip(s, t) if int(u) in area.local and int(v) in area.local]
    middle = [(u, v) for u, v in inside if 4 * 11 + 3 <= u <= 4 * 11 + 7 or 4 * 11 + 3 <= v <= 4 * 11 + 7]
    leaving = next((int(u), int(v)) for u, v in zip(s, t) if int(u) in area.local and int(v) not in area.local)
    return middle + [leaving, (0, 98)]


def test_baseline_is_the_county_index_and_the_scenario_closes_pairs_both_ways(lattice):
    g, ch, index, ring, area = lattice
    baseline = county_config(ring)
    closed = closures(g, area)
    result = nb.scenario_fragility(g, ch, index, scenario_config(baseline, closed))

    same_index(result.baseline, nb.county_fragility_index(g, ch, index, baseline))
    expected = area.closed_sampled(42, 100, closed)
    assert any(e != d for _, _, d, e in expected), "the closures change no sampled distance"
    check_closed_samples(result.scenario, expected)

    # What the closures do not touch is the baseline's.
    s, b = result.scenario, result.baseline
    assert (s.bridges.bridges, s.algebraic_connectivity, s.kirchhoff_index_value, s.entry_point_count,
            s.subgraph_nodes, s.subgraph_edges) == (b.bridges.bridges, b.algebraic_connectivity,
                                                    b.kirchhoff_index_value, b.entry_point_count, b.subgraph_nodes,
                                                    b.subgraph_edges)
    terms = (connectivity_term(s.algebraic_connectivity), area.bridge_term(), 1.0 - area.accessibility(),
             fragility_term(expected))
    assert s.composite_index == pytest.approx(composite(baseline.weights, *terms), rel=1e-12)
    assert result.delta_composite == s.composite_index - b.composite_index
    assert result.delta_composite > 0.0
    assert result.relative_change == result.delta_composite / b.composite_index
    assert result.edges_blocked == len(closed)


def test_nothing_closed_changes_nothing(lattice):
    g, ch, index, ring, _ = lattice
    result = nb.scenario_fragility(g, ch, index, scenario_config(county_config(ring, od_sample_count=30, seed=5)))
    same_index(result.scenario, result.baseline)
    assert (result.delta_composite, result.relative_change, result.edges_blocked, result.bridges_blocked) == \
        (0.0, 0.0, 0, 0)


def test_a_given_list_overrides_the_footprint_and_an_empty_one_reads_it(lattice):
    g, ch, index, ring, area = lattice
    baseline = county_config(ring, od_sample_count=60)
    footprint = cell_ring(3, 3, 5, 6)
    found = nb.edges_in_polygon(g, polygon(footprint))
    assert found

    listed = closures(g, area)[:3]
    given = nb.scenario_fragility(g, ch, index, scenario_config(baseline, listed, footprint))
    assert given.edges_blocked == 3
    check_closed_samples(given.scenario, area.closed_sampled(42, 60, listed))

    read = nb.scenario_fragility(g, ch, index, scenario_config(baseline, footprint=footprint))
    assert read.edges_blocked == len(found)
    check_closed_samples(read.scenario, area.closed_sampled(42, 60, found))
    same_index(read.scenario, nb.scenario_fragility(g, ch, index, scenario_config(baseline, found)).scenario)


def bridged_graph():
    """Two triangles 0-1-2 and 3-4-5 (two-way), the two-way bridge 2-3, the two-way bridge 5-6,
    and a one-way bridge 6 -> 7; all near (40, -75)."""
    coords = [(40.0 + 0.001 * i, -75.0 + 0.001 * (i % 3)) for i in range(8)]
    two_way = [(0, 1), (1, 2), (2, 0), (3, 4), (4, 5), (5, 3), (2, 3), (5, 6)]
    edges = [(u, v, 1.0 + 0.1 * k) for k, (u, v) in enumerate(two_way)]
    edges += [(v, u, w) for u, v, w in edges] + [(6, 7, 2.0)]
    return coo_graph(8, edges, coords=coords)


@pytest.mark.parametrize("closed, bridges", [
    ([(2, 3), (3, 2)], 1),                  # a two-way bridge listed both ways counts once
    ([(2, 3)], 0),                          # one direction alone is rounded away
    ([(2, 3), (3, 2), (0, 1)], 1),          # a pair that is no bridge does not count
    ([(2, 3), (5, 6), (7, 6)], 1),          # three bridge entries: 3 // 2
    ([(3, 2), (6, 5), (6, 7), (7, 6)], 2),  # either direction, one-way bridges included
    ([(2, 3), (2, 3)], 1),                  # duplicates count as entries
    ([(2, 2), (0, 7), (7, 0)], 0),          # a self loop, pairs that are no edge
])
def test_bridges_blocked_halves_the_bridge_entries(closed, bridges):
    g = bridged_graph()
    s, t, _ = g.to_coo()
    assert sorted(bridge_cuts(8, list(zip(s.tolist(), t.tolist())))) == [(2, 3), (5, 6), (6, 7)]
    ch, index = hierarchy(g)
    result = nb.scenario_fragility(g, ch, index, scenario_config(county_config(cell_ring(0, 0, 9, 9)), closed))
    assert (result.edges_blocked, result.bridges_blocked) == (len(closed), bridges)


def test_a_footprint_over_a_two_way_bridge_counts_it_once():
    g = bridged_graph()
    ch, index = hierarchy(g)
    coords = g.node_coordinates()
    ring = [(coords[2][0] - 1e-4, -75.01), (coords[2][0] - 1e-4, -74.99), (coords[3][0] + 1e-4, -74.99),
            (coords[3][0] + 1e-4, -75.01)]  # holds nodes 2 and 3 alone
    config = scenario_config(county_config(cell_ring(0, 0, 9, 9)), footprint=ring)
    result = nb.scenario_fragility(g, ch, index, config)
    assert nb.edges_in_polygon(g, polygon(ring)) == [(2, 3), (3, 2)]
    assert (result.edges_blocked, result.bridges_blocked) == (2, 1)


def test_relative_change_is_zero_without_a_positive_baseline(lattice):
    g, ch, index, ring, area = lattice
    # A negative connectivity weight makes both composites negative; they still differ.
    weights = weights_of(bridge=0.0, connectivity=-10.0, accessibility=0.0, fragility=1.0)
    result = nb.scenario_fragility(g, ch, index, scenario_config(county_config(ring, weights), closures(g, area)))
    assert result.baseline.composite_index < 0.0 and result.delta_composite > 0.0
    assert result.relative_change == 0.0
    # An area without nodes: both indexes are the zero result.
    empty = nb.scenario_fragility(g, ch, index, scenario_config(county_config(cell_ring(20, 20, 21, 21)), [(0, 1)]))
    assert (empty.baseline.composite_index, empty.scenario.composite_index, empty.delta_composite,
            empty.relative_change, empty.edges_blocked) == (0.0, 0.0, 0.0, 0.0, 1)


def test_config_fields_are_views_and_copies():
    c = nb.ScenarioConfig()
    assert (c.blocked_edges, c.hazard_footprint.vertices) == ([], [])
    assert (c.baseline.od_sample_count, c.baseline.seed, c.baseline.betweenness_samples) == (100, 42, 0)
    assert c.baseline.weights.bridge_weight == 0.3 and c.baseline.boundary.vertices == []
    c.baseline.seed = 7  # a view: changes the config
    c.hazard_footprint.vertices = [nb.Coord(1.0, 2.0)] * 3
    assert (c.baseline.seed, len(c.hazard_footprint.vertices)) == (7, 3)
    other = nb.CountyFragilityConfig()
    other.od_sample_count = 9
    c.baseline = other  # assignment copies
    other.od_sample_count = 10
    assert c.baseline.od_sample_count == 9
    c.blocked_edges.append((1, 2))  # a new list on every read
    assert c.blocked_edges == []
    with pytest.raises(TypeError):
        nb.ScenarioResult()
    with pytest.raises(TypeError):
        c.baseline = nb.ScenarioConfig()


def test_result_views_and_errors(lattice):
    g, ch, index, ring, area = lattice
    result = nb.scenario_fragility(g, ch, index, scenario_config(county_config(ring, od_sample_count=10)))
    baseline = result.baseline
    del result
    assert isinstance(baseline, nb.CountyFragilityResult) and baseline.subgraph_nodes == area.n
    other_g = located_grid(0, 3, 3)
    other_ch, other_index = hierarchy(other_g)
    with pytest.raises(ValueError, match="^scenario_fragility: the hierarchy must belong to the graph"):
        nb.scenario_fragility(g, other_ch, index, nb.ScenarioConfig())
    with pytest.raises(ValueError, match="^scenario_fragility: the shortcut index must belong"):
        nb.scenario_fragility(g, ch, other_index, nb.ScenarioConfig())
    with pytest.raises(TypeError):
        nb.scenario_fragility(g, ch, index, None)
    with pytest.raises(TypeError):
        nb.scenario_fragility(g, ch, index)
