"""Inputs that must belong to the graph they are given with: node ids in config lists,
per-edge and per-node arrays, metadata, elevation and border edges of another graph.
Each is refused with a ValueError naming the argument, where it was once read as far
as it went and a wrong or empty result came back as a success."""
import math
import re
from pathlib import Path

import numpy as np
import pytest

import _nubrix as nb
from county_oracle import county_config
from graph_helpers import coo_graph
from location_oracle import located_random_graph
from reduced_oracle import box, graph_at, grid_regions, jittered_grid
from region_oracle import region_spec

N = 60
RING = [(44.99, 6.99), (44.99, 7.06), (45.06, 7.06), (45.06, 6.99)]


MONACO = Path(__file__).resolve().parents[1] / "examples" / "data" / "monaco.osm.pbf"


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
