"""Inputs that must belong to the graph they are given with: node ids in config lists,
per-edge and per-node arrays, metadata, elevation and border edges of another graph,
and hierarchies, indexes, landmarks, contexts, assignments, elevations and tags built
from another graph of the same size (by the fingerprint they carry of their graph).
Each is refused with a ValueError naming the argument, where it was once read as far
as it went and a wrong or empty result came back as a success."""
import copy
import math
import os
import pickle
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _nubrix as nb
import nubrix
from county_oracle import county_config
from format_versions import elevation_v1, hierarchy_v4, region_v1
from graph_helpers import coo_graph
from location_oracle import located_random_graph
from reduced_oracle import box, graph_at, grid_regions, jittered_grid
from region_oracle import region_spec

N = 60
RING = [(44.99, 6.99), (44.99, 7.06), (45.06, 7.06), (45.06, 6.99)]


MONACO = nubrix.datasets.monaco()


class Inputs:
    def __init__(self, monaco_pbf):
        self.g = located_random_graph(5, N, "two-way")
        self.m = self.g.edge_count
        self.ch = nb.build_ch(self.g)
        self.index = nb.ShortcutIndex(self.ch)
        self.monaco, self.monaco_metadata = nb.load_osm_graph_with_metadata(str(monaco_pbf))
        # Two grids with the same regions but other roads: border edges of one pass
        # every region-index check on the other.
        self.grid = jittered_grid(10, 3)
        self.other_grid = jittered_grid(10, 4)
        regions = grid_regions(10, 2)
        self.assignment = nb.assign_nodes_to_regions(self.grid, regions)
        other_assignment = nb.assign_nodes_to_regions(self.other_grid, regions)
        self.other_border = nb.summarize_border_edges(self.other_grid, other_assignment)
        # Contexts of the same area on another graph, and on the same roads with
        # the nodes placed elsewhere (same node and edge counts).
        self.other = located_random_graph(6, N + 20, "two-way")
        self.other_context = area_context(self.other)
        tails, heads, weights = self.g.to_coo()
        moved = coo_graph(N, zip(tails.tolist(), heads.tolist(), weights.tolist()),
                          coords=self.g.node_coordinates()[::-1])
        self.moved_context = area_context(moved)
        self.own_context = area_context(self.g)


def area_context(graph):
    c = nb.AnalysisContextConfig()
    c.boundary = county_config(RING).boundary
    ch = nb.build_ch(graph)
    context = nb.build_analysis_context(graph, ch, nb.ShortcutIndex(ch), c)
    assert context.valid()
    return context


def with_context(s, context):
    return nb.county_fragility_with_context(s.g, s.ch, s.index, county_config(RING, od_sample_count=10), context)


@pytest.fixture(scope="module")
def inputs():
    return Inputs(MONACO)


def scenario(blocked):
    c = nb.ScenarioConfig()
    c.baseline = county_config(RING, od_sample_count=20)
    c.blocked_edges = blocked
    return c


def cascade(triggers=(), capacity=()):
    c = nb.CascadeFragilityConfig()
    c.trigger_edges = list(triggers)
    b = nb.BetweennessConfig()
    b.edge_capacity = list(capacity)
    c.betweenness_config = b
    return c


def capacity(values):
    c = nb.BetweennessConfig()
    c.edge_capacity = values
    return c


def sampler(weights):
    c = nb.SamplerConfig()
    c.strategy = nb.SamplingStrategy.IMPORTANCE_WEIGHTED
    c.weights = weights
    return c


def provided(centrals):
    g = graph_at([(5, 2), (5, 5), (5, 12), (5, 15)], [(1, 2), (2, 1), (0, 1), (3, 2)])
    a = nb.assign_nodes_to_regions(g, [region_spec(box(0, 0, 10, 10), "L"), region_spec(box(0, 10, 10, 20), "R")])
    c = nb.ReducedGraphConfig()
    c.method = nb.ReducedGraphConfig.Centrality.PROVIDED
    c.precomputed_centrals = centrals
    return nb.build_reduced_geography_graph(g, nb.build_ch(g), a, nb.summarize_border_edges(g, a), c)


def outside(operation, entry):
    return f"{operation}: {entry} names a node outside the graph (node count {N})"


# name: (call on the inputs, the whole message)
CASES = {
    "scenario-blocked-edges": (
        lambda s: nb.scenario_fragility(s.g, s.ch, s.index, scenario([(0, 1), (3, N)])),
        outside("scenario_fragility", "blocked_edges[1] = (3, 60)")),
    "scenario-blocked-edges-far": (
        lambda s: nb.scenario_fragility(s.g, s.ch, s.index, scenario([(4294967295, 0)])),
        outside("scenario_fragility", "blocked_edges[0] = (4294967295, 0)")),
    "cascade-trigger-edges": (
        lambda s: nb.cascade_fragility(s.g, cascade(triggers=[(N + 5, 0)])),
        outside("cascade_fragility", "trigger_edges[0] = (65, 0)")),
    "cascade-vs-alpha-trigger-edges": (
        lambda s: nb.cascade_vs_alpha(s.g, cascade(triggers=[(0, 1), (1, N)]), [0.1, 0.2]),
        outside("cascade_vs_alpha", "trigger_edges[1] = (1, 60)")),
    "cascade-edge-capacity": (
        lambda s: nb.cascade_fragility(s.g, cascade(capacity=[1.0] * (s.m - 1))),
        "cascade_fragility: betweenness_config.edge_capacity must be empty or have one entry per edge ({m}), "
        "got {m1}"),
    "failure-round-removal-sequence": (
        lambda s: nb.edge_failure_round(s.g, [(0, 1), (N, 0)]),
        outside("edge_failure_round", "removal_sequence[1] = (60, 0)")),
    "betweenness-edge-capacity-short": (
        lambda s: nb.edge_betweenness(s.g, capacity([1.0] * (s.m - 1))),
        "edge_betweenness: edge_capacity must be empty or have one entry per edge ({m}), got {m1}"),
    "betweenness-edge-capacity-long": (
        lambda s: nb.edge_betweenness(s.g, capacity([1.0] * (s.m + 1))),
        "edge_betweenness: edge_capacity must be empty or have one entry per edge ({m}), got {m+1}"),
    "sampler-weights-short": (
        lambda s: nb.EdgeSampler(s.g).sample(sampler([1.0] * 3)),
        "EdgeSampler.sample: weights must be empty or have one entry per edge ({m}), got 3"),
    "sampler-weights-long": (
        lambda s: nb.EdgeSampler(s.g).sample_pairs(sampler([1.0] * (s.m + 1))),
        "EdgeSampler.sample: weights must be empty or have one entry per edge ({m}), got {m+1}"),
    "coarsen-border-of-another-graph": (
        lambda s: nb.coarsen_graph(s.grid, s.assignment, s.other_border),
        "coarsen_graph: border_edges must be summarize_border_edges of this graph and assignment"),
    "reduced-border-of-another-graph": (
        lambda s: nb.build_reduced_geography_graph(s.grid, nb.build_ch(s.grid), s.assignment, s.other_border),
        "build_reduced_geography_graph: border must be summarize_border_edges of this graph and assignment "
        "(expected 32 crossing edges between 4 region pairs, got "),
    "county-context-of-another-graph": (
        lambda s: with_context(s, s.other_context),
        "county_fragility_with_context: the context must belong to the graph (context built on a graph of 80 "
        "nodes and {other_m} edges, graph has 60 nodes and {m} edges"),
    "county-context-of-the-same-roads-placed-elsewhere": (
        lambda s: with_context(s, s.moved_context),
        "county_fragility_with_context: the context must belong to the graph (area node 0 is input node "),
    "confidence-metadata-of-another-graph": (
        lambda s: nb.estimate_osm_confidence(s.g, s.monaco_metadata),
        "estimate_osm_confidence: metadata must have one entry per edge ({m}), got {monaco_m}"),
    "closure-risk-elevation-of-another-graph": (
        lambda s: nb.classify_closure_risk(s.g, nb.elevation_from_array(np.full(N + 1, 1000.0))),
        "classify_closure_risk: elevation must be empty or have one entry per node (60), got 61"),
    "provided-centrals-out-of-range": (
        lambda s: provided([0, 4]),
        "ReducedGraphConfig::PROVIDED: precomputed_centrals[1] = 4 names a node outside the graph (node count 4)"),
}


@pytest.mark.parametrize("case", CASES)
def test_inputs_of_another_graph_are_refused_naming_the_argument(inputs, case):
    call, message = CASES[case]
    message = message.format(m=inputs.m, m1=inputs.m - 1, monaco_m=inputs.monaco.edge_count,
                             other_m=inputs.other.edge_count,
                             **{"m+1": inputs.m + 1})
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        call(inputs)


def test_matching_inputs_are_still_read(inputs):
    """The same calls with inputs of their own graph: accepted, and read whole."""
    s = inputs
    r = nb.scenario_fragility(s.g, s.ch, s.index, scenario([(0, 1), (3, N - 1)]))
    assert r.edges_blocked == 2
    full = nb.edge_betweenness(s.g, capacity([2.0] * s.m))
    assert full.criticality == [x / 2.0 for x in full.edge_scores]
    weights = [0.0] * s.m
    weights[7] = 1.0
    assert nb.EdgeSampler(s.g).sample(sampler(weights)) == [7]  # the one edge of positive weight
    border = nb.summarize_border_edges(s.grid, s.assignment)
    assert nb.coarsen_graph(s.grid, s.assignment, border).graph.edge_count > 0
    reduced = nb.build_reduced_geography_graph(s.grid, nb.build_ch(s.grid), s.assignment, border)
    assert reduced.graph.edge_count > 0
    county = with_context(s, s.own_context)
    assert county.subgraph_nodes > 0 and len(county.sampled_fragilities) == 10
    confidence = nb.estimate_osm_confidence(s.monaco, s.monaco_metadata)
    assert len(confidence.scores) == s.monaco.edge_count
    risk = nb.classify_closure_risk(s.g, nb.elevation_from_array(np.full(N, 1600.0)))
    assert len(risk.edge_tiers) == s.m
    # No elevation anywhere: roads of unknown class are MODERATE.
    assert nb.classify_closure_risk(s.g, nb.elevation_from_array([])).edge_tiers == [nb.ClosureRiskTier.MODERATE] * s.m
    tails, heads, _ = s.g.to_coo()  # CSR order
    rounds = nb.edge_failure_round(s.g, [(N - 1, N - 1), (int(tails[0]), int(heads[0]))])
    assert rounds[0] == 2.0 and sum(not math.isnan(x) for x in rounds) <= 2
    assert provided([0, 4294967295]).central_of == {"L": 0}


# ---------------------------------------------------------------------------------------------
# Objects built from another graph of the same size: refused by the fingerprint of the
# graph they were built from, where counts alone let them through and they answered for
# the other graph.

def path_graph(weight):
    return nb.Graph.from_edges(3, [(0, 1, weight), (1, 2, weight)])


def reweighted(g, factor):
    """The same nodes (coordinates included) and edges, every weight times `factor`."""
    tails, heads, weights = g.to_coo()
    coords = g.node_coordinates() if g.has_coordinates else None
    return nb.Graph.from_coo(g.node_count, tails, heads, weights * factor, coords)


def moved(g):
    """The same edges and weights, the nodes at each other's coordinates."""
    tails, heads, weights = g.to_coo()
    return nb.Graph.from_coo(g.node_count, tails, heads, weights, g.node_coordinates()[::-1].copy())


def write_flat_tile(directory, name, height=1500):
    """A 3-arc-second SRTM tile of one height."""
    np.full((1201, 1201), height, dtype=">i2").tofile(str(directory / name))


class Others:
    """Objects of `g` (Inputs.g) and of graphs of its size: `heavier` (same edges, other
    weights) and `elsewhere` (same edges and weights, nodes moved)."""

    def __init__(self, s, tile_dir):
        self.g = s.g
        self.heavier = reweighted(s.g, 3.0)
        self.elsewhere = moved(s.g)
        self.heavier_ch = nb.build_ch(self.heavier)
        self.heavier_index = nb.ShortcutIndex(self.heavier_ch)
        self.heavier_landmarks = nb.precompute_landmarks(self.heavier, 3, 1)
        self.heavier_context = area_context(self.heavier)
        self.monaco_heavier = reweighted(s.monaco, 2.0)
        self.grid_elsewhere = moved(s.grid)
        self.elsewhere_assignment = nb.assign_nodes_to_regions(self.grid_elsewhere, grid_regions(10, 2))
        write_flat_tile(tile_dir, "N45E007.hgt")
        self.elsewhere_elevation = nb.load_srtm_elevation(self.elsewhere, str(tile_dir))


@pytest.fixture(scope="module")
def others(inputs, tmp_path_factory):
    return Others(inputs, tmp_path_factory.mktemp("srtm"))


def built_from_another(operation, what, differs="different edges or weights"):
    return f"{operation}: the {what} was built from another graph (same node count, {differs})"


def location_config():
    c = nb.LocationFragilityConfig()
    c.center = nb.Coord(45.025, 7.025)
    c.radius_meters = 3000.0
    c.monte_carlo_runs = 2
    return c


def progressive_config():
    """The greedy-fragility strategy: the one that reads the hierarchy."""
    c = nb.ProgressiveFragilityConfig()
    c.base_config = county_config(RING, od_sample_count=5)
    c.selection_strategy = nb.SelectionStrategy.GREEDY_FRAGILITY
    c.k_max = 2
    return c


def sample_config():
    c = nb.SamplingConfig()
    c.total_samples = 5
    return c


AT_COORDINATES = "nodes at other coordinates"

# name: (call on (inputs, others), the whole message)
OF_ANOTHER_GRAPH = {
    "route-fragility-hierarchy": (
        lambda s, o: nb.route_fragility(o.heavier_ch, o.heavier_index, s.g, 0, 5),
        built_from_another("route_fragility", "hierarchy")),
    "route-fragility-index": (
        lambda s, o: nb.route_fragility(s.ch, o.heavier_index, s.g, 0, 5),
        built_from_another("route_fragility", "shortcut index")),
    "batch-fragility": (
        lambda s, o: nb.batch_fragility(o.heavier_ch, o.heavier_index, s.g, [(0, 5)]),
        built_from_another("batch_fragility", "hierarchy")),
    "edge-fragility": (
        lambda s, o: nb.edge_fragility(o.heavier_ch, o.heavier_index, s.g),
        built_from_another("edge_fragility", "hierarchy")),
    "filtered-fragility-landmarks": (
        lambda s, o: nb.filtered_route_fragility(s.ch, s.index, s.g, o.heavier_landmarks, 0, 5),
        built_from_another("filtered_route_fragility", "landmark data")),
    "blocked-query": (
        lambda s, o: nb.BlockedCHQuery(o.heavier_ch, o.heavier_index, s.g),
        built_from_another("BlockedCHQuery", "hierarchy")),
    "location-fragility": (
        lambda s, o: nb.location_fragility(s.g, o.heavier_ch, location_config()),
        built_from_another("location_fragility", "hierarchy")),
    "county-index": (
        lambda s, o: nb.county_fragility_index(s.g, o.heavier_ch, o.heavier_index, county_config(RING)),
        built_from_another("county_fragility_index", "hierarchy")),
    "county-context": (
        lambda s, o: with_context(s, o.heavier_context),
        built_from_another("county_fragility_with_context", "context")),
    "progressive-fragility": (
        lambda s, o: nb.progressive_fragility(s.g, o.heavier_ch, o.heavier_index, progressive_config()),
        built_from_another("progressive_fragility", "hierarchy")),
    "stratified-sample": (
        lambda s, o: nb.stratified_sample(s.g, o.heavier_ch, sample_config()),
        built_from_another("stratified_sample", "hierarchy")),
    "confidence-metadata": (
        lambda s, o: nb.estimate_osm_confidence(o.monaco_heavier, s.monaco_metadata),
        built_from_another("estimate_osm_confidence", "metadata")),
    "closure-risk-elevation": (
        lambda s, o: nb.classify_closure_risk(s.g, o.elsewhere_elevation),
        built_from_another("classify_closure_risk", "elevation", AT_COORDINATES)),
    "border-edges-assignment": (
        lambda s, o: nb.summarize_border_edges(s.grid, o.elsewhere_assignment),
        built_from_another("summarize_border_edges", "assignment", AT_COORDINATES)),
    "boundary-nodes-assignment": (
        lambda s, o: nb.boundary_nodes(s.grid, o.elsewhere_assignment),
        built_from_another("boundary_nodes", "assignment", AT_COORDINATES)),
    "coarsen-assignment": (
        lambda s, o: nb.coarsen_graph(s.grid, o.elsewhere_assignment,
                                      nb.summarize_border_edges(o.grid_elsewhere, o.elsewhere_assignment)),
        built_from_another("coarsen_graph", "assignment", AT_COORDINATES)),
    "reduced-graph-assignment": (
        lambda s, o: nb.build_reduced_geography_graph(
            s.grid, nb.build_ch(s.grid), o.elsewhere_assignment,
            nb.summarize_border_edges(o.grid_elsewhere, o.elsewhere_assignment)),
        built_from_another("build_reduced_geography_graph", "assignment", AT_COORDINATES)),
}


@pytest.mark.parametrize("case", OF_ANOTHER_GRAPH)
def test_objects_built_from_another_graph_of_the_same_size_are_refused(inputs, others, case):
    call, message = OF_ANOTHER_GRAPH[case]
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call(inputs, others)


def test_the_hierarchy_of_a_reweighted_path_is_refused():
    """0 -> 1 -> 2 weighing 1 each, and the same edges weighing 5: the hierarchy of the
    second once gave the first a route of 10.0."""
    a, b = path_graph(1.0), path_graph(5.0)
    ch_b = nb.build_ch(b)
    with pytest.raises(ValueError, match=re.escape(built_from_another("route_fragility", "hierarchy"))):
        nb.route_fragility(ch_b, nb.ShortcutIndex(ch_b), a, 0, 2)
    ch_a = nb.build_ch(a)
    assert nb.route_fragility(ch_a, nb.ShortcutIndex(ch_a), a, 0, 2).primary_distance == 2.0


def copies_of_g(g):
    """Graphs equal to g made otherwise: from its arrays, through pickle and its file form."""
    tails, heads, weights = g.to_coo()
    return {
        "from-coo": nb.Graph.from_coo(g.node_count, tails, heads, weights, g.node_coordinates()),
        "pickle": pickle.loads(pickle.dumps(g)),
        "copy": copy.copy(g),
    }


@pytest.mark.parametrize("kind", ["from-coo", "pickle", "copy"])
def test_objects_are_accepted_with_an_equal_graph(inputs, others, kind):
    s = inputs
    g = copies_of_g(s.g)[kind]
    assert nb.route_fragility(s.ch, s.index, g, 0, 5).primary_distance == \
        nb.route_fragility(s.ch, s.index, s.g, 0, 5).primary_distance
    nb.BlockedCHQuery(s.ch, s.index, g)
    nb.filtered_route_fragility(s.ch, s.index, g, nb.precompute_landmarks(s.g, 3, 1), 0, 5)
    config = county_config(RING, od_sample_count=10)
    assert nb.county_fragility_with_context(g, s.ch, s.index, config, s.own_context).subgraph_nodes == \
        with_context(s, s.own_context).subgraph_nodes


def test_a_zero_weight_of_either_sign_is_the_same_graph():
    plus, minus = path_graph(0.0), nb.Graph.from_edges(3, [(0, 1, -0.0), (1, 2, -0.0)])
    assert np.signbit(minus.to_coo()[2]).all()
    ch = nb.build_ch(plus)
    assert nb.route_fragility(ch, nb.ShortcutIndex(ch), minus, 0, 2).primary_distance == 0.0


def test_each_object_checks_only_what_it_was_made_from(inputs, others):
    """A hierarchy is made from edges and weights, an assignment and elevations from
    coordinates: each stays usable with a graph that differs only in the other part."""
    s, o = inputs, others
    # The same edges and weights placed elsewhere (or without coordinates): the hierarchy fits.
    tails, heads, weights = s.g.to_coo()
    bare = nb.Graph.from_coo(s.g.node_count, tails, heads, weights)
    for g in (o.elsewhere, bare):
        assert nb.route_fragility(s.ch, s.index, g, 0, 5).primary_distance == \
            nb.route_fragility(s.ch, s.index, s.g, 0, 5).primary_distance
    # The same nodes with other weights: the assignment and the elevations fit.
    assignment = nb.assign_nodes_to_regions(s.grid, grid_regions(10, 2))
    assert nb.summarize_border_edges(reweighted(s.grid, 2.0), assignment).unassigned_edges == \
        nb.summarize_border_edges(s.grid, assignment).unassigned_edges
    assert len(nb.classify_closure_risk(reweighted(o.elsewhere, 2.0), o.elsewhere_elevation).edge_tiers) == s.m


# Objects that went through a pickle keep the check, and so do those read from the
# hierarchy, region and elevation files written now; those read from the versions
# written before, which have no place for it, are checked by their counts, as before.
ROUND_TRIPS = {
    "pickle": lambda obj, tmp: pickle.loads(pickle.dumps(obj, protocol=5)),
    "pickle-0": lambda obj, tmp: pickle.loads(pickle.dumps(obj, protocol=0)),
    "deepcopy": lambda obj, tmp: copy.deepcopy(obj),
}


@pytest.mark.parametrize("how", ROUND_TRIPS)
def test_pickled_objects_keep_the_check(inputs, others, how, tmp_path):
    s, o = inputs, others
    trip = ROUND_TRIPS[how]
    ch, index = trip((o.heavier_ch, o.heavier_index), tmp_path)
    with pytest.raises(ValueError, match=re.escape(built_from_another("route_fragility", "hierarchy"))):
        nb.route_fragility(ch, index, s.g, 0, 5)
    with pytest.raises(ValueError, match=re.escape(built_from_another("BlockedCHQuery", "hierarchy"))):
        nb.BlockedCHQuery(ch, index, s.g)
    with pytest.raises(ValueError, match=re.escape(built_from_another("filtered_route_fragility", "landmark data"))):
        nb.filtered_route_fragility(s.ch, s.index, s.g, trip(o.heavier_landmarks, tmp_path), 0, 5)
    with pytest.raises(ValueError, match=re.escape(built_from_another("estimate_osm_confidence", "metadata"))):
        nb.estimate_osm_confidence(o.monaco_heavier, trip(s.monaco_metadata, tmp_path))
    with pytest.raises(ValueError, match="the assignment was built from another graph"):
        nb.summarize_border_edges(s.grid, trip(o.elsewhere_assignment, tmp_path))
    with pytest.raises(ValueError, match="the elevation was built from another graph"):
        nb.classify_closure_risk(s.g, trip(o.elsewhere_elevation, tmp_path))
    with pytest.raises(ValueError, match="the context was built from another graph"):
        with_context(s, trip(o.heavier_context, tmp_path))
    # ... and what was built from the graph stays usable with it.
    own = trip((s.ch, s.index), tmp_path)
    assert nb.route_fragility(*own, s.g, 0, 5).primary_distance == nb.route_fragility(s.ch, s.index, s.g, 0, 5).primary_distance


def saved_as(path, save, older):
    """Saves through `save(path)`, then rewrites the file in its older version."""
    save(str(path))
    path.write_bytes(older(path.read_bytes()))
    return str(path)


def test_objects_read_from_older_files_are_checked_by_their_counts(inputs, others, tmp_path):
    s, o = inputs, others
    loaded = nb.CH.load(saved_as(tmp_path / "h.nbch", o.heavier_ch.save, hierarchy_v4))
    nb.route_fragility(loaded, nb.ShortcutIndex(loaded), s.g, 0, 5)  # unknown origin: accepted
    path = saved_as(tmp_path / "a.nubr", lambda p: nb.save_region_assignment(o.elsewhere_assignment, p), region_v1)
    nb.summarize_border_edges(s.grid, nb.load_region_assignment(path))
    path = saved_as(tmp_path / "e.nelv", lambda p: nb.save_elevation(o.elsewhere_elevation, p), elevation_v1)
    nb.classify_closure_risk(s.g, nb.load_elevation(path))
    with pytest.raises(ValueError, match="the hierarchy must belong to the graph"):
        nb.route_fragility(loaded, nb.ShortcutIndex(loaded), path_graph(1.0), 0, 2)


def test_objects_read_from_files_keep_the_check(inputs, others, tmp_path):
    """The hierarchy, region and elevation files carry the graph's fingerprint: what is read
    from them is refused with another graph of the same size, as the objects saved were."""
    s, o = inputs, others
    o.heavier_ch.save(str(tmp_path / "h.nbch"))
    ch = nb.CH.load(str(tmp_path / "h.nbch"))
    index = nb.ShortcutIndex(ch)
    for call, operation in ((lambda: nb.route_fragility(ch, index, s.g, 0, 5), "route_fragility"),
                            (lambda: nb.BlockedCHQuery(ch, index, s.g), "BlockedCHQuery"),
                            (lambda: nb.location_fragility(s.g, ch, location_config()), "location_fragility")):
        with pytest.raises(ValueError, match="^" + re.escape(built_from_another(operation, "hierarchy")) + "$"):
            call()
    nb.save_region_assignment(o.elsewhere_assignment, str(tmp_path / "a.nubr"))
    with pytest.raises(ValueError, match="^" + re.escape(built_from_another("summarize_border_edges", "assignment",
                                                                           AT_COORDINATES)) + "$"):
        nb.summarize_border_edges(s.grid, nb.load_region_assignment(str(tmp_path / "a.nubr")))
    nb.save_elevation(o.elsewhere_elevation, str(tmp_path / "e.nelv"))
    with pytest.raises(ValueError, match="^" + re.escape(built_from_another("classify_closure_risk", "elevation",
                                                                           AT_COORDINATES)) + "$"):
        nb.classify_closure_risk(s.g, nb.load_elevation(str(tmp_path / "e.nelv")))
    # ... and each is accepted with its own graph.
    s.ch.save(str(tmp_path / "own.nbch"))
    own = nb.CH.load(str(tmp_path / "own.nbch"))
    assert nb.route_fragility(own, nb.ShortcutIndex(own), s.g, 0, 5).primary_distance == \
        nb.route_fragility(s.ch, s.index, s.g, 0, 5).primary_distance
    nb.summarize_border_edges(o.grid_elsewhere, nb.load_region_assignment(str(tmp_path / "a.nubr")))
    assert len(nb.classify_closure_risk(o.elsewhere, nb.load_elevation(str(tmp_path / "e.nelv"))).edge_tiers) == s.m


def test_the_hierarchy_of_a_reweighted_path_is_refused_after_a_file(tmp_path):
    """The hierarchy of 0 -> 1 -> 2 weighing 5 each, saved and loaded, once gave the path of
    weights 1 a route of 10.0."""
    a, b = path_graph(1.0), path_graph(5.0)
    nb.build_ch(b).save(str(tmp_path / "b.nbch"))
    ch_b = nb.CH.load(str(tmp_path / "b.nbch"))
    with pytest.raises(ValueError, match=re.escape(built_from_another("route_fragility", "hierarchy"))):
        nb.route_fragility(ch_b, nb.ShortcutIndex(ch_b), a, 0, 2)


def older_hierarchy_state(ch):
    """The revision-1 state of `ch`: the version-4 file's bytes, then the fingerprint."""
    name, revision, data = ch.__getstate__()
    assert (name, revision) == ("CH", 2)
    return name, 1, hierarchy_v4(data), struct.unpack_from("<Q", bytes(data), 12)[0]


def test_states_pickled_before_the_fingerprint_still_load(inputs, others):
    """States without the fingerprint (as pickled before it existed) load, unchecked."""
    s, o = inputs, others
    name, revision, data, fingerprint = older_hierarchy_state(o.heavier_ch)
    assert fingerprint > 0
    old = nb.CH.__new__(nb.CH)
    old.__setstate__((name, revision, data))
    nb.route_fragility(old, nb.ShortcutIndex(old), s.g, 0, 5)
    # With the fingerprint after the data (revision 1 as last written), it is checked.
    old = nb.CH.__new__(nb.CH)
    old.__setstate__((name, revision, data, fingerprint))
    with pytest.raises(ValueError, match=re.escape(built_from_another("route_fragility", "hierarchy"))):
        nb.route_fragility(old, nb.ShortcutIndex(old), s.g, 0, 5)
    for obj in (o.heavier_landmarks, o.elsewhere_assignment, o.elsewhere_elevation, s.monaco_metadata):
        name, revision, values = obj.__getstate__()
        loaded = type(obj).__new__(type(obj))
        loaded.__setstate__((name, revision, values[:-1]))
        assert pickle.dumps(loaded) != pickle.dumps(obj) and values[-1] > 0
    loaded = nb.LandmarkData.__new__(nb.LandmarkData)
    loaded.__setstate__(o.heavier_landmarks.__getstate__()[:2] + (o.heavier_landmarks.__getstate__()[2][:-1],))
    nb.filtered_route_fragility(s.ch, s.index, s.g, loaded, 0, 5)


BAD_FINGERPRINTS = {
    "negative": -1,
    "too large": 2**64,
    "text": "12",
    "float": 1.0,
    "bool": True,
}


@pytest.mark.parametrize("case", BAD_FINGERPRINTS)
def test_a_forged_hierarchy_fingerprint_is_refused(others, case):
    name, revision, data, _ = older_hierarchy_state(others.heavier_ch)
    ch = nb.CH.__new__(nb.CH)
    with pytest.raises(ValueError, match="^CH pickle state: the graph fingerprint must be an integer from 0 to "):
        ch.__setstate__((name, revision, data, BAD_FINGERPRINTS[case]))


def test_a_hierarchy_state_with_fields_beyond_the_fingerprint_is_refused(others):
    with pytest.raises(ValueError, match=r"^CH pickle state: expected a tuple \(class name, revision, data\)"):
        nb.CH.__new__(nb.CH).__setstate__(older_hierarchy_state(others.heavier_ch) + (0,))
    # Revision 2 has the fingerprint inside the data, and nothing after it.
    with pytest.raises(ValueError, match=r"^CH pickle state: expected a tuple \(class name, revision, data\)"):
        nb.CH.__new__(nb.CH).__setstate__(others.heavier_ch.__getstate__() + (0,))


def test_a_fingerprint_after_the_data_must_agree_with_the_one_inside(others):
    """A revision-1 state holding the data of the version written now (which has the
    fingerprint inside) and another fingerprint after it is refused."""
    name, _, data = others.heavier_ch.__getstate__()
    inside = struct.unpack_from("<Q", bytes(data), 12)[0]
    for fingerprint in (inside, 0):
        nb.CH.__new__(nb.CH).__setstate__((name, 1, data, fingerprint))
    with pytest.raises(ValueError, match="^CH pickle state: the graph fingerprint after the data is not the one "
                                         "inside it$"):
        nb.CH.__new__(nb.CH).__setstate__((name, 1, data, inside ^ 1))


def test_fingerprints_agree_across_processes(inputs):
    """A hierarchy pickled in another interpreter (its own hash seed) is accepted with an
    equal graph made here and refused with a reweighted one."""
    script = textwrap.dedent("""
        import pickle, sys
        import _nubrix as nb
        g = nb.Graph.from_edges(4, [(0, 1, 1.0), (1, 2, 2.0), (2, 3, 0.5), (3, 0, 4.0)])
        sys.stdout.buffer.write(pickle.dumps(nb.build_ch(g)))
    """)
    env = dict(os.environ, PYTHONHASHSEED="12345")
    ch = pickle.loads(subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, env=env).stdout)
    edges = [(0, 1, 1.0), (1, 2, 2.0), (2, 3, 0.5), (3, 0, 4.0)]
    assert nb.route_fragility(ch, nb.ShortcutIndex(ch), nb.Graph.from_edges(4, edges), 0, 3).primary_distance == 3.5
    other = nb.Graph.from_edges(4, [(u, v, w * 2) for u, v, w in edges])
    with pytest.raises(ValueError, match="the hierarchy was built from another graph"):
        nb.route_fragility(ch, nb.ShortcutIndex(ch), other, 0, 3)


def test_the_fingerprint_is_a_fixed_function_of_the_graph():
    """Pinned values: a pickle made by one build is checked by another, so the hash must
    never change (nor depend on the process)."""
    def stored(ch):  # where the hierarchy file keeps it, after the node count
        return struct.unpack_from("<Q", bytes(ch.__getstate__()[2]), 12)[0]

    assert stored(nb.build_ch(path_graph(1.0))) == 8574892051316336875
    assert stored(nb.build_ch(path_graph(5.0))) == 4748227403267788663
    located = nb.Graph.from_coo(2, [0], [1], [1.0], [[43.0, 7.0], [43.5, 7.5]])
    assert nb.assign_nodes_to_regions(located, []).__getstate__()[2][-1] == 8295699864508256646
