"""County fragility index, analysis context, ensembles and weight sensitivity.

Every term is recomputed by tests/county_oracle.py (networkx bridges, scipy
distances and routes, numpy spectra, reference MT19937-64 draws) and the
composite from its formula; weights that keep one term alone (0, 0, 1, 0 ...)
expose that term through the composite, since the entry accessibility is not a
Python attribute. A context must give the index without a context wherever the
two read the same graph, and differ only in the entry accessibility (0.5).
"""
import gc
import math
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import networkx as nx
import numpy as np
import pytest

import _nubrix as nb
from bridge_oracle import bridge_cuts
from county_oracle import (Area, cell_ring, check_sampled, composite, connectivity_term, county_config,
                           dense_spectral, located_grid, middle_box, polygon, ring_contains, sampled_pairs,
                           ordered_sum, sampled_tuple, weights_of)
from fragility_oracle import hierarchy
from graph_helpers import coo_graph, edge_list

INF = math.inf
BASE = weights_of()
ALONE = {  # weights that keep one term
    "connectivity": weights_of(0, 1, 0, 0), "bridge": weights_of(1, 0, 0, 0),
    "accessibility": weights_of(0, 0, 1, 0), "fragility": weights_of(0, 0, 0, 1),
}


def with_weights(config, weights):
    copy = county_config(weights=weights, betweenness_samples=config.betweenness_samples,
                         od_sample_count=config.od_sample_count, seed=config.seed)
    copy.boundary = config.boundary
    return copy


def plain_fields(result):
    """Every exposed field except the betweenness (whose parallel sums may differ in the last bits)."""
    return (result.composite_index, result.bridges.bridges, result.algebraic_connectivity,
            result.kirchhoff_index_value, sampled_tuple(result), result.fragility_p25, result.fragility_p50,
            result.fragility_p75, result.fragility_p90, result.fragility_p99, result.subgraph_nodes,
            result.subgraph_edges, result.entry_point_count)


def same_betweenness(a, b):
    np.testing.assert_allclose(a.edge_scores, b.edge_scores, rtol=1e-12, atol=1e-9)
    np.testing.assert_allclose(a.node_scores, b.node_scores, rtol=1e-12, atol=1e-9)
    assert a.sources_used == b.sources_used


@pytest.fixture(scope="module", params=[0, 1, 2])
def lattice(request):
    return middle_box(request.param)


# ---------------------------------------------------------------------------------------------
# the index against the oracles


def test_every_term_and_field_matches_the_oracles(lattice):
    g, ch, index, ring, area = lattice
    result = nb.county_fragility_index(g, ch, index, county_config(ring))

    assert (result.subgraph_nodes, result.subgraph_edges) == (area.n, len(area.edges))
    assert result.entry_point_count == len(area.entries)
    assert result.bridges.bridges == sorted(area_bridges(area))
    fiedler, kirchhoff = dense_spectral(area.n, area.edges)
    assert result.algebraic_connectivity == pytest.approx(fiedler, rel=1e-9, abs=1e-12)
    assert result.kirchhoff_index_value == pytest.approx(kirchhoff, rel=1e-9)
    check_networkx_betweenness(area, result.betweenness)
    expected = area.sampled(42, 100)
    check_sampled(result, expected)
    reachable = any(not math.isinf(d) for *_, d in expected)
    assert [result.fragility_p25, result.fragility_p50, result.fragility_p75, result.fragility_p90,
            result.fragility_p99] == [1.0 if reachable else 0.0] * 5

    accessibility = area.accessibility()
    terms = (connectivity_term(result.algebraic_connectivity), area.bridge_term(), 1.0 - accessibility,
             area.fragility_term(42, 100))
    assert result.composite_index == pytest.approx(composite(BASE, *terms), rel=1e-12)
    # Each term alone, through weights that keep only it.
    for which, value in zip(["connectivity", "bridge", "accessibility", "fragility"], terms):
        alone = nb.county_fragility_index(g, ch, index, county_config(ring, ALONE[which]))
        assert alone.composite_index == pytest.approx(value, rel=1e-12, abs=1e-15), which


def area_bridges(area):
    return list(bridge_cuts(area.n, area.edges))


def check_networkx_betweenness(area, betweenness):
    """All-source scores against networkx on the area (no parallel edges in these lattices)."""
    d = nx.DiGraph()
    d.add_nodes_from(range(area.n))
    d.add_weighted_edges_from(area.edges)
    assert d.number_of_edges() == len(area.edges)
    edge = nx.edge_betweenness_centrality(d, normalized=False, weight="weight")
    node = nx.betweenness_centrality(d, normalized=False, weight="weight")
    np.testing.assert_allclose(betweenness.edge_scores, [edge[(u, v)] for u, v, _ in area.edges], rtol=1e-9,
                               atol=1e-9)
    np.testing.assert_allclose(betweenness.node_scores, [node[i] for i in range(area.n)], rtol=1e-9, atol=1e-9)
    assert betweenness.sources_used == area.n


@pytest.mark.parametrize("samples, seed", [(5, 42), (5, 7), (12, 3)])
def test_betweenness_sample_follows_the_config(lattice, samples, seed):
    g, ch, index, ring, area = lattice
    result = nb.county_fragility_index(g, ch, index, county_config(ring, betweenness_samples=samples, seed=seed))
    config = nb.BetweennessConfig()
    config.sample_sources, config.seed = samples, seed
    same_betweenness(result.betweenness, nb.edge_betweenness(area.area_graph, config))
    assert result.betweenness.sources_used == samples


@pytest.mark.parametrize("seed, draws", [(42, 100), (7, 30), (123456789, 1)])
def test_sampled_pairs_follow_the_reference_draws(lattice, seed, draws):
    g, ch, index, ring, area = lattice
    result = nb.county_fragility_index(g, ch, index, county_config(ring, seed=seed, od_sample_count=draws))
    check_sampled(result, area.sampled(seed, draws))


def test_sampled_pairs_cover_unreachable_destinations():
    """A one-way chain in the box: pairs against its direction are unreachable and stay default."""
    coords = [(40.0, -75.0 + 0.01 * i) for i in range(8)]
    g = coo_graph(8, [(i, i + 1, 1.0 + 0.1 * i) for i in range(7)], coords=coords)
    ch, index = hierarchy(g)
    ring = cell_ring(0, 0, 0, 7)
    area = Area(g, ring)
    result = nb.county_fragility_index(g, ch, index, county_config(ring, od_sample_count=40))
    expected = area.sampled(42, 40)
    assert any(math.isinf(d) for *_, d in expected) and any(not math.isinf(d) for *_, d in expected)
    check_sampled(result, expected)
    # Every pair is a bridge: 7 bridges over floor(7 / 2) = 3; the entry term is 1 (no entry point).
    assert result.bridges.bridges == [(i, i + 1) for i in range(7)]
    assert nb.county_fragility_index(g, ch, index, county_config(ring, ALONE["bridge"])).composite_index == 7 / 3


def star_graph():
    """Node 0 at the centre, 1..4 around it (two-way spokes), 5 far away (joined to 4)."""
    coords = [(40.0, -75.0), (40.01, -75.0), (39.99, -75.0), (40.0, -74.99), (40.0, -75.01), (41.0, -75.0)]
    edges = [(0, k, 1.0 + k / 10) for k in range(1, 5)] + [(4, 5, 3.0)]
    return coo_graph(6, edges, coords=coords, two_way=True)


@pytest.mark.parametrize("ring, nodes, edges", [
    ([], 0, 0),                                                        # no vertices
    ([(50.0, 10.0), (50.1, 10.0), (50.1, 10.1)], 0, 0),              # holds no node
    ([(39.0, -76.0), (42.0, -74.0)], 0, 0),                          # two vertices
    ([(39.995, -75.005), (39.995, -74.995), (40.005, -74.995), (40.005, -75.005)], 1, 0),  # the centre alone
    ([(39.98, -75.02), (39.98, -74.98), (40.02, -74.98), (40.02, -75.02)], 5, 8),         # the star, no far node
])
def test_degenerate_areas(ring, nodes, edges):
    g = star_graph()
    ch, index = hierarchy(g)
    result = nb.county_fragility_index(g, ch, index, county_config(ring))
    assert (result.subgraph_nodes, result.subgraph_edges) == (nodes, edges)
    if nodes == 0:
        assert result.composite_index == 0.0
        assert (result.entry_point_count, result.sampled_fragilities, result.bridges.bridges) == (0, [], [])
        assert (result.betweenness.edge_scores, result.betweenness.node_scores) == ([], [])
        assert (result.algebraic_connectivity, result.kirchhoff_index_value, result.fragility_p50) == (0, 0, 0)
        return
    if nodes == 1:
        # No pair can be drawn; one entry point, so accessibility 0; no edge, so 0 bridges over 1.
        assert result.sampled_fragilities == [] and result.fragility_p99 == 0.0
        assert result.entry_point_count == 1
        assert result.composite_index == composite(BASE, 1.0, 0.0, 1.0, 0.5)
        return
    # The star: four bridges over floor(8 / 2); node 4 is the only entry point.
    assert result.bridges.bridges == [(0, 1), (0, 2), (0, 3), (0, 4)]
    assert result.entry_point_count == 1
    tc = connectivity_term(result.algebraic_connectivity)
    assert result.composite_index == pytest.approx(composite(BASE, tc, 1.0, 1.0, 0.5), rel=1e-15)


def test_no_draws_and_disconnected_areas_take_the_neutral_terms(lattice):
    g, ch, index, ring, area = lattice
    result = nb.county_fragility_index(g, ch, index, county_config(ring, ALONE["fragility"], od_sample_count=0))
    assert result.sampled_fragilities == [] and result.fragility_p50 == 0.0
    assert result.composite_index == 0.5
    # Two separate halves: algebraic connectivity 0, connectivity term 1.
    coords = [(40.0, -75.0 + 0.01 * i) for i in range(6)]
    split = coo_graph(6, [(0, 1, 1.0), (1, 2, 1.0), (3, 4, 1.0), (4, 5, 1.0)], coords=coords, two_way=True)
    ch2, index2 = hierarchy(split)
    r = nb.county_fragility_index(split, ch2, index2, county_config(cell_ring(0, 0, 0, 5), ALONE["connectivity"]))
    assert (r.algebraic_connectivity, r.composite_index) == (0.0, 1.0)


# ---------------------------------------------------------------------------------------------
# entry accessibility at the 5000-node limit


def ladder(columns, extra):
    """Two two-way rails of `columns` + 2 columns (rungs weigh 1.5, rail edges 1.0), pendant
    outside nodes under the first 11 columns of rail A, and `extra` nodes inside: a node X
    whose one edge leads to an outside dead end (an entry point that reaches no other entry
    and that none reaches; renumbered to id 2), then an isolated node. The box holds the
    first `columns` columns of both rails and the extras. With 14 entry points the pairs of
    the large-area rule are entries (11, 2), (11, 9), (11, 8), (11, 10), (11, 5), so X fails
    one of them."""
    length = columns + 2
    lon = lambda i: -75.0 + i * 1e-4
    coords = [(40.0, lon(i)) for i in range(length)] + [(40.001, lon(i)) for i in range(length)]
    coords += [(39.99, lon(j)) for j in range(11)]
    edges = []
    for i in range(length - 1):
        edges += [(i, i + 1, 1.0), (length + i, length + i + 1, 1.0)]
    edges += [(i, length + i, 1.5) for i in range(length)]
    edges += [(j, 2 * length + j, 1.0) for j in range(11)]
    edges += [(b, a, w) for a, b, w in edges]
    x = len(coords)
    coords += [(40.0005, lon(5)), (40.0005, lon(7))][:extra] + [(39.98, lon(5))]
    edges.append((x, len(coords) - 1, 1.0))
    # Renumber X to id 2: the third entry point in id order.
    order = [0, 1, x] + [u for u in range(2, len(coords)) if u != x]
    new = {u: i for i, u in enumerate(order)}
    g = coo_graph(len(coords), [(new[a], new[b], w) for a, b, w in edges], coords=[coords[u] for u in order])
    ring = [(39.9995, lon(-0.5)), (39.9995, lon(columns - 0.5)), (40.0015, lon(columns - 0.5)),
            (40.0015, lon(-0.5))]
    return g, ring


@pytest.mark.parametrize("columns, extra, rule", [(2499, 2, "route fragility"), (2500, 1, "distances")])
def test_entry_accessibility_rule_changes_above_5000_nodes(columns, extra, rule):
    g, ring = ladder(columns, extra)
    ch, index = hierarchy(g)
    area = Area(g, ring)
    assert area.n == {"route fragility": 5000, "distances": 5001}[rule]
    expected = area.accessibility()
    assert 0.0 < expected < 1.0
    for seed in (42, 5):  # the pairs are chosen with the fixed seed 42, whatever the config's seed
        result = nb.county_fragility_index(g, ch, index, county_config(ring, ALONE["accessibility"], seed=seed,
                                                                       od_sample_count=0, betweenness_samples=1))
        assert result.composite_index == pytest.approx(1.0 - expected, rel=1e-12)


# ---------------------------------------------------------------------------------------------
# the analysis context


def context_of(g, ch, index, ring, simplify=True):
    config = nb.AnalysisContextConfig()
    config.boundary = polygon(ring)
    config.simplify = simplify
    return nb.build_analysis_context(g, ch, index, config)


def test_unsimplified_context_differs_only_in_the_accessibility(lattice):
    g, ch, index, ring, area = lattice
    assert area.n <= 100
    context = context_of(g, ch, index, ring)
    assert context.valid() and not context.simplified
    for samples in (0, 4):
        config = county_config(ring, betweenness_samples=samples, seed=9)
        plain = nb.county_fragility_index(g, ch, index, config)
        cached = nb.county_fragility_with_context(g, ch, index, config, context)
        assert plain_fields(cached)[1:] == plain_fields(plain)[1:]
        same_betweenness(cached.betweenness, plain.betweenness)
        ta = 1.0 - (0.5 if len(area.entries) >= 2 else 0.0)
        tb = area.bridge_term()
        expected = composite(BASE, connectivity_term(plain.algebraic_connectivity), tb, ta, 0.5)
        assert cached.composite_index == pytest.approx(expected, rel=1e-15)


def working_graph(g, ring):
    """The degree-2 contraction of the area, through simplify_graph (no protected nodes), with
    its node map into input ids."""
    area = Area(g, ring)
    config = nb.SimplificationConfig()
    config.preserve_bridges = False
    config.estimate_degradation = False
    config.emit_geometry = False
    simple = nb.simplify_graph(area.area_graph, config=config)
    return area, simple.graph, [area.nodes[i] for i in simple.new_to_original]


@pytest.mark.parametrize("seed", [3, 4])
def test_simplified_context_measures_the_contraction(seed):
    g = located_grid(seed, 14, 16, keep=0.7)
    ch, index = hierarchy(g)
    ring = cell_ring(1, 1, 12, 14)
    area, work, to_original = working_graph(g, ring)
    assert area.n > 100 and work.node_count < area.n
    context = context_of(g, ch, index, ring)
    assert context.valid() and context.simplified
    result = nb.county_fragility_with_context(g, ch, index, county_config(ring, od_sample_count=60, seed=seed),
                                              context)
    wedges = edge_list(work)
    assert (result.subgraph_nodes, result.subgraph_edges) == (work.node_count, len(wedges))
    assert result.bridges.bridges == sorted(bridge_cuts(work.node_count, wedges))
    # Entry points: working nodes whose input node has a neighbour outside the whole area.
    entries = [u for u in to_original if u in area.outside_neighbors]
    assert result.entry_point_count == len(entries)
    check_sampled(result, sampled_pairs(work, to_original, seed, 60))
    betweenness = nb.BetweennessConfig()
    same_betweenness(result.betweenness, nb.edge_betweenness(work, betweenness))
    ta = 1.0 - (0.5 if len(entries) >= 2 else 0.0)
    tb = len(result.bridges.bridges) / max(1, len(wedges) // 2)
    expected = composite(BASE, connectivity_term(result.algebraic_connectivity), tb, ta, 0.5)
    assert result.composite_index == pytest.approx(expected, rel=1e-15)
    # Without simplification the context's graph is the area itself.
    plain = nb.county_fragility_index(g, ch, index, county_config(ring, od_sample_count=60, seed=seed))
    unsimplified = context_of(g, ch, index, ring, simplify=False)
    assert not unsimplified.simplified
    cached = nb.county_fragility_with_context(g, ch, index, county_config(ring, od_sample_count=60, seed=seed),
                                              unsimplified)
    assert plain_fields(cached)[1:] == plain_fields(plain)[1:]


def test_invalid_context_falls_back_to_the_boundary(lattice):
    g, ch, index, ring, area = lattice
    empty = context_of(g, ch, index, [(50.0, 10.0), (50.1, 10.0), (50.1, 10.1)])
    assert (empty.valid(), empty.simplified) == (False, False)
    config = county_config(ring, betweenness_samples=3)
    assert plain_fields(nb.county_fragility_with_context(g, ch, index, config, empty)) == \
        plain_fields(nb.county_fragility_index(g, ch, index, config))


def test_context_gives_its_own_area_whatever_the_config_boundary(lattice):
    g, ch, index, ring, area = lattice
    context = context_of(g, ch, index, ring)
    elsewhere = county_config(cell_ring(0, 0, 1, 1))
    assert plain_fields(nb.county_fragility_with_context(g, ch, index, elsewhere, context)) == \
        plain_fields(nb.county_fragility_with_context(g, ch, index, county_config(ring), context))


def chain(n):
    """A two-way chain of n + 2 nodes whose first n lie in the box."""
    coords = [(40.0, -75.0 + 0.001 * i) for i in range(n + 2)]
    g = coo_graph(n + 2, [(i, i + 1, 1.0 + (i % 3) / 7) for i in range(n + 1)], coords=coords, two_way=True)
    return g, [(39.99, -75.0005), (39.99, -75.0 + 0.001 * (n - 0.5)), (40.01, -75.0 + 0.001 * (n - 0.5)),
               (40.01, -75.0005)]


@pytest.mark.parametrize("n, simplified, working", [(100, False, 100), (101, True, 2)])
def test_contraction_starts_above_100_nodes(n, simplified, working):
    g, ring = chain(n)
    ch, index = hierarchy(g)
    context = context_of(g, ch, index, ring)
    assert context.simplified is simplified
    result = nb.county_fragility_with_context(g, ch, index, county_config(ring), context)
    assert result.subgraph_nodes == working
    # Only the chain's last area node leads out of the area; the first node's neighbour lies
    # inside, so the contraction's kept end 0 is no entry point.
    assert result.entry_point_count == 1


def test_context_outlives_its_inputs(lattice):
    g, ch, index, ring, area = lattice
    copy = coo_graph(g.node_count, edge_list(g), coords=g.node_coordinates())
    ch2, index2 = hierarchy(copy)
    context = context_of(copy, ch2, index2, ring)
    expected = plain_fields(nb.county_fragility_with_context(copy, ch2, index2, county_config(ring), context))
    del copy, ch2, index2
    gc.collect()
    assert plain_fields(nb.county_fragility_with_context(g, ch, index, county_config(ring), context)) == expected


def test_mismatched_hierarchy_is_refused(lattice):
    g, ch, index, ring, area = lattice
    other_ch, other_index = hierarchy(star_graph())
    with pytest.raises(ValueError, match="hierarchy must belong to the graph"):
        nb.county_fragility_index(g, other_ch, other_index, county_config(ring))
    with pytest.raises(ValueError, match="hierarchy must belong to the graph"):
        context_of(g, other_ch, other_index, ring)


# ---------------------------------------------------------------------------------------------
# ensembles


def ensemble_config(base, runs, base_seed=42):
    config = nb.EnsembleConfig()
    config.base_config = base
    config.num_runs = runs
    config.base_seed = base_seed
    return config


def statistics(values):
    s = sorted(values)
    n = len(s)
    mean = ordered_sum(s) / n
    std = math.sqrt(ordered_sum((x - mean) * (x - mean) for x in s) / (n - 1)) if n >= 2 else 0.0
    return (mean, std, s[0], s[-1], s[25 * n // 100], s[n // 2], s[75 * n // 100], std / mean if mean > 0 else 0.0)


def uncertainty_tuple(u):
    return (u.mean_composite, u.std_composite, u.min_composite, u.max_composite, u.composite_p25,
            u.composite_p50, u.composite_p75, u.coefficient_of_variation)


@pytest.fixture(scope="module")
def big_lattice():
    """A lattice whose box holds more than 64 nodes (Kirchhoff then depends on the seed)."""
    g = located_grid(5, 12, 12)
    ch, index = hierarchy(g)
    return g, ch, index, cell_ring(1, 1, 10, 10)


@pytest.mark.parametrize("runs, samples", [(1, 0), (2, 6), (5, 6), (6, 0)])
def test_ensemble_runs_are_single_indexes_with_consecutive_seeds(big_lattice, runs, samples):
    g, ch, index, ring = big_lattice
    base = county_config(ring, betweenness_samples=samples, od_sample_count=30)
    result = nb.ensemble_fragility(g, ch, index, ensemble_config(base, runs, base_seed=1000))
    assert len(result.ensemble) == runs
    for i, run in enumerate(result.ensemble):
        single = nb.county_fragility_index(g, ch, index, county_config(ring, betweenness_samples=samples,
                                                                       od_sample_count=30, seed=1000 + i))
        assert plain_fields(run) == plain_fields(single)
        same_betweenness(run.betweenness, single.betweenness)
    kirchhoff = {run.kirchhoff_index_value for run in result.ensemble}
    assert len(kirchhoff) == runs  # the probes follow the run's seed
    assert uncertainty_tuple(result) == statistics([r.composite_index for r in result.ensemble])
    if runs == 1:
        assert (result.std_composite, result.coefficient_of_variation) == (0.0, 0.0)


@pytest.mark.parametrize("samples", [0, 6])
def test_ensemble_does_not_depend_on_the_thread_count(big_lattice, thread_cap, samples):
    g, ch, index, ring = big_lattice
    config = ensemble_config(county_config(ring, betweenness_samples=samples, od_sample_count=30), 6)
    results = []
    for threads in (1, 4):
        thread_cap(threads)
        results.append(nb.ensemble_fragility(g, ch, index, config))
    a, b = results
    assert uncertainty_tuple(a) == uncertainty_tuple(b)
    for x, y in zip(a.ensemble, b.ensemble):
        assert plain_fields(x) == plain_fields(y)
        # A sample on each run's thread, or one all-source betweenness shared by the runs
        # from a parallel loop: identical bit for bit either way.
        assert x.betweenness.edge_scores == y.betweenness.edge_scores
        assert x.betweenness.node_scores == y.betweenness.node_scores


@pytest.mark.parametrize("samples", [0, 100])
def test_index_betweenness_does_not_depend_on_the_thread_count(thread_cap, samples):
    # About 200 area nodes: every node (or 100) a source, more than the 64 blocks of the
    # parallel loop. Lengths 1 and 2 give many equal paths, so scores are sums of fractions
    # whose rounding depends on the order of the sums.
    rng = np.random.default_rng(11)
    coords = [(40.0 + r * 0.01, -75.0 + c * 0.01) for r in range(16) for c in range(16)]
    pairs = [(u, u + 1) for u in range(256) if u % 16 != 15] + [(u, u + 16) for u in range(240)]
    g = coo_graph(256, [(u, v, float(rng.integers(1, 3))) for u, v in pairs], coords=coords, two_way=True)
    ch, index = hierarchy(g)
    config = county_config(cell_ring(1, 1, 14, 14), betweenness_samples=samples, od_sample_count=30)
    results = []
    for threads in (1, 3, 8):
        thread_cap(threads)
        results.append(nb.county_fragility_index(g, ch, index, config))
    assert results[0].betweenness.sources_used == (results[0].subgraph_nodes if samples == 0 else samples) > 64
    for other in results[1:]:
        assert other.betweenness.edge_scores == results[0].betweenness.edge_scores
        assert other.betweenness.node_scores == results[0].betweenness.node_scores
        assert plain_fields(other) == plain_fields(results[0])


def test_ensemble_without_runs_and_with_defaults(lattice):
    g, ch, index, ring, area = lattice
    empty = nb.ensemble_fragility(g, ch, index, ensemble_config(county_config(ring), 0))
    assert empty.ensemble == [] and uncertainty_tuple(empty) == (0.0,) * 8
    default = nb.ensemble_fragility(g, ch, index, nb.EnsembleConfig())
    assert len(default.ensemble) == 20 and uncertainty_tuple(default) == (0.0,) * 8


def test_ensemble_items_outlive_their_result(lattice):
    g, ch, index, ring, area = lattice
    result = nb.ensemble_fragility(g, ch, index, ensemble_config(county_config(ring, od_sample_count=10), 3))
    first, second = result.ensemble, result.ensemble
    assert first is not second
    assert plain_fields(first[1]) == plain_fields(second[1])
    expected = plain_fields(first[2])
    item = first[2]
    del result, first, second
    gc.collect()
    assert plain_fields(item) == expected


# ---------------------------------------------------------------------------------------------
# weight sensitivity


def sensitivity_config(base, r=0.2, grid=5):
    config = nb.WeightSensitivityConfig()
    config.base_config = base
    config.perturbation_range = r
    config.grid_points = grid
    return config


def expected_sensitivity(base, terms, r, grid):
    """The study recomputed from the four terms: (grid, composites, sensitivities, min, max)."""
    names = ["bridge_weight", "connectivity_weight", "accessibility_weight", "fragility_weight"]
    grid_out, values, sens = [], [], []
    lo_all, hi_all = INF, 0.0
    for name in names:
        b = getattr(base, name)
        lo, hi = INF, 0.0
        for i in range(grid):
            p = ((r + r) * i) / (grid - 1) - r
            w = {n: getattr(base, n) for n in names}
            w[name] = max((p + 1.0) * b, 0.0)
            total = ((w["connectivity_weight"] + w["bridge_weight"]) + w["accessibility_weight"]) \
                + w["fragility_weight"]
            if total > 0:
                w = {n: v / total for n, v in w.items()}
            c = composite(weights_of(w["bridge_weight"], w["connectivity_weight"], w["accessibility_weight"],
                                     w["fragility_weight"]), *terms)
            grid_out.append(tuple(w[n] for n in names))
            values.append(c)
            lo_all, hi_all, lo, hi = min(lo_all, c), max(hi_all, c), min(lo, c), max(hi, c)
        divisor = (r + r) * b
        sens.append((hi - lo) / divisor if divisor > 0 else 0.0)
    return grid_out, values, sens, lo_all, hi_all


def weights_tuple(w):
    return (w.bridge_weight, w.connectivity_weight, w.accessibility_weight, w.fragility_weight)


def check_study(result, expected):
    grid, values, sens, lo, hi = expected
    assert [weights_tuple(w) for w in result.weight_grid] == grid
    np.testing.assert_allclose(result.composite_values, values, rtol=1e-12)
    np.testing.assert_allclose([result.sensitivity_bridge, result.sensitivity_connectivity,
                                result.sensitivity_accessibility, result.sensitivity_fragility], sens,
                               rtol=1e-9, atol=1e-12)
    assert result.composite_min == pytest.approx(lo, rel=1e-12)
    assert result.composite_max == pytest.approx(hi, rel=1e-12)


@pytest.mark.parametrize("base_weights, r, grid", [
    (BASE, 0.2, 5),
    (weights_of(0.5, 0.1, 0.0, 0.4), 0.3, 4),     # a zero base weight: sensitivity 0
    (weights_of(0.3, 0.25, 0.25, 0.2), 1.5, 3),  # changes below -1 clip the weight to 0
])
def test_weight_study_matches_the_recomputed_grid(lattice, base_weights, r, grid):
    g, ch, index, ring, area = lattice
    base = county_config(ring, base_weights, od_sample_count=40)
    one = nb.county_fragility_index(g, ch, index, base)
    terms = (connectivity_term(one.algebraic_connectivity), area.bridge_term(), 1.0 - area.accessibility(),
             area.fragility_term(42, 40))
    result = nb.weight_sensitivity(g, ch, index, sensitivity_config(base, r, grid))
    assert len(result.weight_grid) == len(result.composite_values) == 4 * grid
    check_study(result, expected_sensitivity(base_weights, terms, r, grid))


@pytest.mark.parametrize("shape", ["chain", "star"])
def test_weight_study_of_composites_above_one(shape):
    """A one-way chain or star that is the whole graph: every pair a bridge (bridge term 2),
    no entry point (accessibility term 1): every composite exceeds 1, and the smallest
    composite, of each weight and over all, is a real one, not a start value of 1."""
    coords = [(40.0, -75.0 + 0.01 * i) for i in range(9)]
    edges = [(i, i + 1, 1.0) for i in range(8)] if shape == "chain" else [(0, i, 1.0) for i in range(1, 9)]
    g = coo_graph(9, edges, coords=coords)
    ch, index = hierarchy(g)
    ring = cell_ring(0, 0, 0, 8)
    base = county_config(ring, od_sample_count=20)
    one = nb.county_fragility_index(g, ch, index, base)
    terms = (connectivity_term(one.algebraic_connectivity), 2.0, 1.0, 0.5)
    assert one.composite_index == pytest.approx(composite(BASE, *terms), rel=1e-15)
    result = nb.weight_sensitivity(g, ch, index, sensitivity_config(base))
    assert min(result.composite_values) > 1.0
    expected = expected_sensitivity(BASE, terms, 0.2, 5)
    assert expected[3] == min(expected[1]) > 1.0
    check_study(result, expected)
    assert result.composite_min == min(result.composite_values)
    assert result.sensitivity_bridge > 0.0


@pytest.mark.parametrize("grid", [0, 1])
def test_weight_study_needs_two_grid_points(lattice, grid):
    g, ch, index, ring, area = lattice
    with pytest.raises(ValueError, match="^weight_sensitivity: grid_points must be >= 2$"):
        nb.weight_sensitivity(g, ch, index, sensitivity_config(county_config(ring), 0.2, grid))


def test_weight_study_with_the_default_config(lattice):
    g, ch, index, ring, area = lattice
    result = nb.weight_sensitivity(g, ch, index, nb.WeightSensitivityConfig())
    assert len(result.weight_grid) == 20 and result.composite_values == [0.0] * 20
    assert weights_tuple(result.weight_grid[0]) == (0.24 / 0.94, 0.25 / 0.94, 0.25 / 0.94, 0.2 / 0.94)
    assert (result.composite_min, result.composite_max) == (0.0, 0.0)
    assert [result.sensitivity_bridge, result.sensitivity_connectivity, result.sensitivity_accessibility,
            result.sensitivity_fragility] == [0.0] * 4


# ---------------------------------------------------------------------------------------------
# a real county boundary


def test_real_county_boundary_on_a_generated_graph(data_dir):
    """District of Columbia (cartographic boundary 2023) over a lattice spanning its box."""
    counties = nb.load_tiger_counties(str(data_dir / "boundaries" / "cb_2023_us_county_20m.geojson"))
    dc = next(r for r in counties if r.region_id == "11001")
    ring = [(v.lat, v.lon) for v in dc.boundary.vertices]
    lats, lons = [p[0] for p in ring], [p[1] for p in ring]
    rows, cols = 22, 20
    step_lat, step_lon = (max(lats) - min(lats)) / (rows - 3), (max(lons) - min(lons)) / (cols - 3)
    g = located_grid(11, rows, cols, lat0=min(lats) - step_lat + 1e-7, lon0=min(lons) - step_lon + 1e-7,
                     step=step_lat)
    coords = g.node_coordinates()
    coords[:, 1] = min(lons) - step_lon + 1e-7 + (np.arange(g.node_count) % cols) * step_lon
    g = coo_graph(g.node_count, edge_list(g), coords=coords)
    ch, index = hierarchy(g)
    area = Area(g, ring)
    assert 100 < area.n < g.node_count
    assert area.n == sum(ring_contains(ring, lat, lon) for lat, lon in coords)

    config = county_config(od_sample_count=50)
    config.boundary = dc.boundary
    result = nb.county_fragility_index(g, ch, index, config)
    assert (result.subgraph_nodes, result.entry_point_count) == (area.n, len(area.entries))
    assert result.bridges.bridges == sorted(area_bridges(area))
    check_sampled(result, area.sampled(42, 50))
    terms = (connectivity_term(result.algebraic_connectivity), area.bridge_term(), 1.0 - area.accessibility(), 0.5)
    assert result.composite_index == pytest.approx(composite(BASE, *terms), rel=1e-12)

    context_config = nb.AnalysisContextConfig()
    context_config.boundary = dc.boundary
    context = nb.build_analysis_context(g, ch, index, context_config)
    assert context.valid()
    cached = nb.county_fragility_with_context(g, ch, index, config, context)
    _, work, _ = working_graph(g, ring)
    assert cached.subgraph_nodes == (work.node_count if context.simplified else area.n)


# ---------------------------------------------------------------------------------------------
# the Python API


def test_config_defaults():
    w = nb.CountyFragilityWeights()
    assert weights_tuple(w) == (0.3, 0.25, 0.25, 0.2)
    c = nb.CountyFragilityConfig()
    assert (c.boundary.vertices, c.betweenness_samples, c.od_sample_count, c.seed) == ([], 0, 100, 42)
    assert weights_tuple(c.weights) == (0.3, 0.25, 0.25, 0.2)
    a = nb.AnalysisContextConfig()
    assert (a.boundary.vertices, a.simplify) == ([], True)
    e = nb.EnsembleConfig()
    assert (e.num_runs, e.base_seed, e.base_config.od_sample_count, e.base_config.seed) == (20, 42, 100, 42)
    s = nb.WeightSensitivityConfig()
    assert (s.perturbation_range, s.grid_points, s.base_config.betweenness_samples) == (0.2, 5, 0)


@pytest.mark.parametrize("name", ["CountyFragilityWeights", "CountyFragilityConfig", "AnalysisContextConfig",
                                  "EnsembleConfig", "WeightSensitivityConfig"])
def test_constructors_take_no_positional_arguments(name):
    # Fields go by keyword only (Class(field=value)); an unknown one is a TypeError.
    with pytest.raises(TypeError):
        getattr(nb, name)(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'no_such_field'"):
        getattr(nb, name)(no_such_field=1)


@pytest.mark.parametrize("make, field, bad", [
    (nb.CountyFragilityConfig, "od_sample_count", -1),
    (nb.CountyFragilityConfig, "od_sample_count", 2**32),
    (nb.CountyFragilityConfig, "betweenness_samples", 1.0),
    (nb.CountyFragilityConfig, "seed", 2**64),
    (nb.CountyFragilityConfig, "seed", -1),
    (nb.EnsembleConfig, "num_runs", 1.5),
    (nb.EnsembleConfig, "base_seed", 2**64),
    (nb.WeightSensitivityConfig, "grid_points", -2),
    (nb.CountyFragilityConfig, "weights", nb.Polygon()),
    (nb.CountyFragilityConfig, "boundary", nb.CountyFragilityWeights()),
])
def test_attributes_refuse_values_that_do_not_fit(make, field, bad):
    obj = make()

    def snapshot():
        value = getattr(obj, field)
        if field == "weights":
            return weights_tuple(value)
        if field == "boundary":
            return [(v.lat, v.lon) for v in value.vertices]
        return value

    before = snapshot()
    with pytest.raises(TypeError):
        setattr(obj, field, bad)
    assert snapshot() == before


def test_attribute_conversions():
    c = nb.CountyFragilityConfig()
    c.seed = 2**64 - 1
    e = nb.EnsembleConfig()
    e.base_seed = 2**64 - 1
    c.weights.bridge_weight = 1  # an int into a float attribute
    assert (c.seed, e.base_seed, c.weights.bridge_weight) == (2**64 - 1, 2**64 - 1, 1.0)
    s = nb.WeightSensitivityConfig()
    s.perturbation_range = 2
    assert s.perturbation_range == 2.0


def test_class_attributes_are_views_and_assignments_copy():
    c = nb.CountyFragilityConfig()
    c.weights.bridge_weight = 0.9
    assert c.weights.bridge_weight == 0.9
    w = nb.CountyFragilityWeights()
    c.weights = w
    w.bridge_weight = 0.1
    assert c.weights.bridge_weight == 0.3
    e = nb.EnsembleConfig()
    e.base_config.od_sample_count = 7
    assert e.base_config.od_sample_count == 7
    view = e.base_config
    del e
    gc.collect()
    assert view.od_sample_count == 7  # the view keeps its parent alive
    c.boundary.vertices = [nb.Coord(1.0, 2.0)] * 3
    assert len(c.boundary.vertices) == 3


def test_functions_have_no_default_config(lattice):
    g, ch, index, ring, area = lattice
    for f in (nb.county_fragility_index, nb.build_analysis_context, nb.ensemble_fragility, nb.weight_sensitivity):
        with pytest.raises(TypeError):
            f(g, ch, index)
    with pytest.raises(TypeError):
        nb.county_fragility_with_context(g, ch, index, county_config(ring), None)
    result = nb.county_fragility_index(graph=g, ch=ch, shortcut_index=index, config=county_config(ring))
    assert result.subgraph_nodes == area.n
    assert nb.county_fragility_index.__doc__.splitlines()[2] == "Compute county-level fragility index within polygon"


def test_concurrent_indexes_from_python_threads(lattice):
    g, ch, index, ring, area = lattice
    config = county_config(ring, betweenness_samples=4)
    expected = plain_fields(nb.county_fragility_index(g, ch, index, config))
    out = []

    def work():
        out.append(plain_fields(nb.county_fragility_index(g, ch, index, config)))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert out == [expected] * 4


@pytest.fixture(scope="module")
def slow_case():
    """An area whose index takes a while (all-source betweenness on about 1,500 nodes)."""
    g = located_grid(8, 40, 40, keep=0.95)
    ch, index = hierarchy(g)
    return g, ch, index, cell_ring(0, 0, 39, 39)


@pytest.mark.parametrize("call", ["index", "with context", "ensemble", "sensitivity"])
def test_long_calls_release_the_interpreter_lock(slow_case, call, ticks_during):
    """Another Python thread keeps running while the call runs: it takes many samples of the
    clock inside the call's interval (with the lock held it could take at most one, just
    before the native call starts)."""
    g, ch, index, ring = slow_case
    config = county_config(ring, od_sample_count=400)
    context = context_of(g, ch, index, ring) if call == "with context" else None
    run = {
        "index": lambda: nb.county_fragility_index(g, ch, index, config),
        "with context": lambda: nb.county_fragility_with_context(g, ch, index, config, context),
        "ensemble": lambda: nb.ensemble_fragility(g, ch, index, ensemble_config(config, 3)),
        "sensitivity": lambda: nb.weight_sensitivity(g, ch, index, sensitivity_config(config)),
    }[call]
    assert ticks_during(run) >= 3


@pytest.mark.parametrize("call", ["index", "ensemble", "sensitivity", "scenario"])
def test_path_lengths_that_overflow_are_unreachable(call):
    """Weights of 1e308 along a two-way path: every sum of two overflows to infinity, which
    is not reachable (it once wrote past the betweenness search's arrays). Run in a child,
    so a crash fails the test."""
    code = f"""
        import sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        import _nubrix as nb
        from county_oracle import cell_ring, county_config
        from graph_helpers import coo_graph
        coords = [(40.0, -75.0 + 0.01 * i) for i in range(4)]
        g = coo_graph(4, [(0, 1, 1e308), (1, 2, 1e308), (2, 3, 1e308)], coords=coords, two_way=True)
        ch = nb.build_ch(g)
        index = nb.ShortcutIndex(ch)
        config = county_config(cell_ring(0, 0, 0, 3), betweenness_samples=0, od_sample_count=10)
        if "{call}" == "index":
            r = nb.county_fragility_index(g, ch, index, config)
            print(r.betweenness.edge_scores, r.betweenness.node_scores, r.composite_index)
        elif "{call}" == "ensemble":
            e = nb.EnsembleConfig()
            e.base_config, e.num_runs = config, 4
            r = nb.ensemble_fragility(g, ch, index, e)
            print(r.ensemble[3].betweenness.edge_scores, r.ensemble[3].betweenness.node_scores, r.mean_composite)
        elif "{call}" == "sensitivity":
            w = nb.WeightSensitivityConfig()
            w.base_config = config
            print(nb.weight_sensitivity(g, ch, index, w).composite_max)
        else:
            s = nb.ScenarioConfig()
            s.baseline, s.blocked_edges = config, [(1, 2)]
            r = nb.scenario_fragility(g, ch, index, s)
            print(r.baseline.betweenness.edge_scores, r.baseline.betweenness.node_scores, r.scenario.composite_index)
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    if call != "sensitivity":  # each edge carries its own pair only
        assert out.stdout.startswith("[1.0, 1.0, 1.0, 1.0, 1.0, 1.0] [0.0, 0.0, 0.0, 0.0] "), out.stdout
