"""Results and configs of the routing and analysis families through pickle, copy and
deepcopy.

Each analysis runs once on a small input that gives its result every kind of value
(unreachable pairs, infinite and NaN ratios, parallel edges, one-way roads, nested
records) and once on real data (the Monaco extract, Rome's DIMACS graph). The
loaded object must be the original exactly: the same type, every public attribute
bit for bit (NaN and the sign of zero included), the same pickle bytes again, and
every method and every call that takes it (reconstruct_path, the GeoJSON and JSON
Lines writers, capacity_weighted_importance) answers bit for bit as for the
original. A config loaded from a pickle must drive its analysis to the same result
as the original. Damaged or forged states are ValueErrors naming the class,
before anything reads them.
"""
import copy
import math
import pickle

import numpy as np
import pytest

import _nubrix as nb
from county_oracle import polygon
from fragility_oracle import hierarchy
from graph_helpers import coo_graph, load_dimacs
from location_oracle import located_random_graph
from same_values import assert_same, is_record, public_fields

S = nb.SelectionStrategy
# The random located graphs lie in [45, 45.05] x [7, 7.05]; this box leaves out a strip.
RING = [(44.99, 6.99), (44.99, 7.06), (45.04, 7.06), (45.04, 6.99)]
MONACO_CENTER = nb.Coord(43.73, 7.42)
MONACO_TRIP = (13512, 4621)

# Every record class of these families that an analysis returns, alone or inside
# another record; each must come out of at least one case below.
RESULT_CLASSES = {
    "RouteResult", "ValidationReport", "DijkstraResult", "EdgeFragility", "FragilityResult",
    "AlternateRouteResult", "FragilityValidationReport", "EdgeFragilityResult", "FilteredFragilityResult",
    "BetweennessResult", "NetworkDisruption", "CountyFragilityResult", "UncertaintyResult",
    "WeightSensitivityResult", "LocationKLevel", "LocationFragilityResult", "TileResult", "TiledFragilityResult",
    "ScenarioResult", "StochasticFragilityResult", "CascadeFragilityResult", "CascadeAlphaPoint", "KLevelResult",
    "ProgressiveFragilityResult", "BridgeResult", "EdgeBridgeInfo", "BridgeClassification",
    "CountyFragilityWeights", "Coord",
}


# ---------------------------------------------------------------------------------------------
# comparison


def record_types(value, found=None):
    """Names of the record classes in value, nested ones included."""
    found = set() if found is None else found
    if isinstance(value, (list, tuple)):
        for item in value:
            record_types(item, found)
    elif is_record(value):
        found.add(type(value).__name__)
        for name in public_fields(type(value)):
            record_types(getattr(value, name), found)
    return found


def round_trips(value):
    """(how, copy of value) by pickle at protocols 2 and 5 (buffers in band and out of band),
    copy.copy and copy.deepcopy."""
    yield "protocol 2", pickle.loads(pickle.dumps(value, protocol=2))
    yield "protocol 5", pickle.loads(pickle.dumps(value, protocol=5))
    buffers = []
    data = pickle.dumps(value, protocol=5, buffer_callback=buffers.append)
    yield "protocol 5 out of band", pickle.loads(data, buffers=buffers)
    yield "copy", copy.copy(value)
    yield "deepcopy", copy.deepcopy(value)


# ---------------------------------------------------------------------------------------------
# inputs


@pytest.fixture(scope="module")
def parallel():
    """Two-way roads with parallel copies and dead ends, with coordinates."""
    g = located_random_graph(11, 30, "parallel")
    return (g, *hierarchy(g))


@pytest.fixture(scope="module")
def one_way():
    g = located_random_graph(17, 28, "one-way")
    return (g, *hierarchy(g))


@pytest.fixture(scope="module")
def zero():
    """Zero-weight roads: the trip 0 -> 1 has length 0, and so has its detour (ratio 0/0,
    NaN); node 4 is cut off, node 3 only reached through the bridge 1 -> 3."""
    g = coo_graph(5, [(0, 1, 0.0), (0, 1, 0.0), (0, 2, 0.0), (2, 1, 0.0), (1, 3, 2.5), (3, 1, 2.5), (1, 0, 1.0)],
                  coords=[(45.0, 7.0), (45.001, 7.0), (45.0, 7.001), (45.002, 7.0), (45.01, 7.01)])
    return (g, *hierarchy(g))


@pytest.fixture(scope="module")
def monaco(monaco_pbf):
    g = nb.load_osm_graph(str(monaco_pbf), nb.SpeedProfile.car())
    return (g, *hierarchy(g))


@pytest.fixture(scope="module")
def rome(data_dir):
    g = load_dimacs(data_dir / "dimacs" / "rome99.gr")
    return (g, *hierarchy(g))


def farthest(graph, source=0):
    d = np.asarray(nb.dijkstra(graph, source).distances)
    return source, int(np.argmax(np.where(np.isfinite(d), d, -1.0)))


def with_fields(obj, **fields):
    for name, value in fields.items():
        setattr(obj, name, value)
    return obj


def county(ring=RING, **fields):
    c = nb.CountyFragilityConfig()
    c.boundary = polygon(ring)
    return with_fields(c, **fields)


def location(center, **fields):
    return with_fields(nb.LocationFragilityConfig(), center=center, **fields)


# ---------------------------------------------------------------------------------------------
# the analyses: name -> (fixture, run(env) -> (value, follow-up calls on the value))


def geojson_and_jsonl(graph, pair, tmp_path):
    """Calls that take a FragilityResult: the GeoJSON route and the JSON Lines record."""
    def jsonl(result):
        path = tmp_path / "out.jsonl"
        nb.write_fragility_jsonl([result], [pair], str(path))
        return path.read_bytes()
    return [lambda r: nb.route_to_geojson(graph, list(r.primary_path), r), jsonl,
            lambda r: r.valid(), lambda r: r.bottleneck_index(), lambda r: r.bottleneck()]


def fragility_case(analysis):
    def run(env, tmp_path):
        g, ch, index = env
        pair = farthest(g)
        return analysis(g, ch, index, pair), geojson_and_jsonl(g, pair, tmp_path)
    return run


def dijkstra_case(env, tmp_path):
    g = env[0]
    return nb.dijkstra(g, 0), [lambda r: [nb.reconstruct_path(r, 0, t) for t in range(g.node_count)]]


def batch_case(env, tmp_path):
    g, ch, index = env
    pairs = [farthest(g), (1, 1), (0, g.node_count - 1), (3, 0)]

    def jsonl(results):
        nb.write_fragility_jsonl(results, pairs, str(tmp_path / "batch.jsonl"))
        return (tmp_path / "batch.jsonl").read_bytes()
    return nb.batch_fragility(ch, index, g, pairs), [jsonl]


def betweenness_case(sample_sources):
    def run(env, tmp_path):
        g = env[0]
        capacity = np.linspace(0.0, 3.0, g.edge_count)
        config = with_fields(nb.BetweennessConfig(), sample_sources=sample_sources, seed=5, edge_capacity=capacity)
        return nb.edge_betweenness(g, config), [lambda r: nb.capacity_weighted_importance(r, capacity)]
    return run


def disruption_case(env, tmp_path):
    g = env[0]
    rounds = nb.failure_sequence_from_probabilities(np.full(g.edge_count, 0.3), 20, 4, 9, False)
    return nb.network_disruption(g, rounds), []


def location_case(strategy, center=None, **fields):
    def run(env, tmp_path):
        g, ch, _ = env
        where = center or nb.Coord(45.025, 7.025)
        config = location(where, strategy=strategy, radius_meters=5000.0, angular_bins=6, removal_fraction=0.3,
                          monte_carlo_runs=4, sample_count=25, betweenness_samples=10, seed=3)
        config = with_fields(config, **fields)
        return nb.location_fragility(g, ch, config), [lambda r: nb.location_fragility_to_geojson(r, where)]
    return run


def tiled_case(env, tmp_path):
    g, ch, _ = env
    config = with_fields(nb.TileConfig(), min_lat=45.0, max_lat=45.05, min_lon=7.0, max_lon=7.05,
                         tile_size_meters=2500.0)
    config.location_config = location(nb.Coord(), radius_meters=3000.0, monte_carlo_runs=3, sample_count=20)
    return nb.tiled_fragility_analysis(g, ch, config), [
        lambda r: [nb.location_fragility_to_geojson(t.fragility, t.center) for t in r.tiles]]


def county_case(env, tmp_path):
    g, ch, index = env
    return nb.county_fragility_index(g, ch, index, county(od_sample_count=15, seed=4)), []


def context_case(env, tmp_path):
    g, ch, index = env
    context_config = with_fields(nb.AnalysisContextConfig(), boundary=polygon(RING), simplify=False)
    context = nb.build_analysis_context(g, ch, index, context_config)
    return nb.county_fragility_with_context(g, ch, index, county(od_sample_count=12), context), []


def ensemble_case(env, tmp_path):
    g, ch, index = env
    config = with_fields(nb.EnsembleConfig(), base_config=county(od_sample_count=8), num_runs=3, base_seed=7)
    return nb.ensemble_fragility(g, ch, index, config), []


def sensitivity_case(env, tmp_path):
    g, ch, index = env
    config = with_fields(nb.WeightSensitivityConfig(), base_config=county(od_sample_count=8), grid_points=3)
    return nb.weight_sensitivity(g, ch, index, config), []


def scenario_case(env, tmp_path):
    g, ch, index = env
    s, t, _ = g.to_coo()
    config = with_fields(nb.ScenarioConfig(), baseline=county(od_sample_count=15),
                         blocked_edges=[(int(s[i]), int(t[i])) for i in range(0, g.edge_count, 7)])
    return nb.scenario_fragility(g, ch, index, config), []


def stochastic_case(env, tmp_path):
    g, ch, index = env
    config = with_fields(nb.StochasticFragilityConfig(), monte_carlo_runs=9, od_sample_count=12, seed=3,
                         exceedance_thresholds=[1.0, 1.2, 2.0])
    probabilities = np.linspace(0.0, 0.4, g.edge_count)
    return nb.stochastic_fragility(g, ch, index, probabilities, config), []


def cascade_case(env, tmp_path):
    g = env[0]
    s, t, _ = g.to_coo()
    config = with_fields(nb.CascadeFragilityConfig(), alpha=0.05, trigger_edges=[(int(s[0]), int(t[0]))])
    return nb.cascade_fragility(g, config), []


def cascade_sweep_case(env, tmp_path):
    g = env[0]
    s, t, _ = g.to_coo()
    config = with_fields(nb.CascadeFragilityConfig(), trigger_edges=[(int(s[1]), int(t[1]))])
    return nb.cascade_vs_alpha(g, config, [0.0, 0.1, 1.0]), []


def progressive_case(strategy):
    def run(env, tmp_path):
        g, ch, index = env
        config = with_fields(nb.ProgressiveFragilityConfig(), base_config=county(od_sample_count=10),
                             selection_strategy=strategy, k_max=3, monte_carlo_runs=3)
        return nb.progressive_fragility(g, ch, index, config), []
    return run


def bridge_info_case(env, tmp_path):
    return nb.bridge_edge_info(env[0]), []


def classification_case(env, tmp_path):
    g = env[0]
    labels = nb.EdgeCategoryLabels()
    labels.categories = [i % 3 for i in range(g.edge_count)]
    return nb.classify_bridges(g, nb.make_category_filter(labels, 0)), []  # both kinds of bridge


CASES = {
    "route": ("parallel", lambda env, tmp: (nb.route(nb.CHQuery(env[1]), *farthest(env[0])), [])),
    "route-no-path": ("zero", lambda env, tmp: (nb.route(nb.CHQuery(env[1]), 0, 4), [])),
    "validate": ("one_way", lambda env, tmp: (nb.validate(env[0], nb.CHQuery(env[1]), "exhaustive"), [])),
    "dijkstra-parallel": ("parallel", dijkstra_case),
    "dijkstra-one-way": ("one_way", dijkstra_case),
    "dijkstra-unreachable": ("zero", dijkstra_case),
    "route-fragility": ("parallel", fragility_case(lambda g, ch, i, p: nb.route_fragility(ch, i, g, *p))),
    "route-fragility-one-way": ("one_way", fragility_case(lambda g, ch, i, p: nb.route_fragility(ch, i, g, *p))),
    "route-fragility-nan": ("zero", fragility_case(lambda g, ch, i, p: nb.route_fragility(ch, i, g, 0, 1))),
    "route-fragility-bridge": ("zero", fragility_case(lambda g, ch, i, p: nb.route_fragility(ch, i, g, 0, 3))),
    "route-fragility-no-path": ("zero", fragility_case(lambda g, ch, i, p: nb.route_fragility(ch, i, g, 0, 4))),
    "hershberger-suri": ("one_way", fragility_case(lambda g, ch, i, p: nb.hershberger_suri(g, *p))),
    "bernstein": ("parallel", fragility_case(lambda g, ch, i, p: nb.bernstein_approx(
        g, *p, with_fields(nb.BernsteinConfig(), epsilon=0.3)))),
    "filtered": ("parallel", fragility_case(lambda g, ch, i, p: nb.filtered_route_fragility(
        ch, i, g, nb.precompute_landmarks(g, 4, 3), *p))),
    "filtered-unscreened": ("one_way", fragility_case(lambda g, ch, i, p: nb.filtered_route_fragility(
        ch, i, g, nb.precompute_landmarks(g, 4, 3), *p,
        with_fields(nb.FilterConfig(), use_ch_level_filter=False, use_alt_filter=False)))),
    "batch-fragility": ("parallel", batch_case),
    "alternatives": ("parallel", lambda env, tmp: (nb.find_alternative_routes(
        env[1], *farthest(env[0]), with_fields(nb.ViaPathConfig(), max_stretch=2.0, max_sharing=0.95)), [])),
    "validate-fragility": ("one_way", lambda env, tmp: (nb.validate_fragility(env[1], env[2], env[0], 20), [])),
    "validate-shortcuts": ("parallel", lambda env, tmp: (
        nb.validate_shortcut_interaction(env[1], env[2], env[0], 20), [])),
    "edge-fragility": ("parallel", lambda env, tmp: (nb.edge_fragility(env[1], env[2], env[0]), [])),
    "edge-fragility-no-ratio": ("one_way", lambda env, tmp: (nb.edge_fragility(
        env[1], env[2], env[0], with_fields(nb.EdgeFragilityConfig(), compute_ratio=False)), [])),
    "betweenness": ("parallel", betweenness_case(0)),
    "disruption": ("one_way", disruption_case),
    "county": ("parallel", county_case),
    "county-context": ("one_way", context_case),
    "ensemble": ("parallel", ensemble_case),
    "weight-sensitivity": ("one_way", sensitivity_case),
    "scenario": ("parallel", scenario_case),
    "stochastic": ("parallel", stochastic_case),
    "cascade": ("parallel", cascade_case),
    "cascade-vs-alpha": ("one_way", cascade_sweep_case),
    "location-monte-carlo": ("parallel", location_case(S.MONTE_CARLO)),
    "location-greedy-betweenness": ("one_way", location_case(S.GREEDY_BETWEENNESS)),
    "location-greedy-fragility": ("parallel", location_case(S.GREEDY_FRAGILITY)),
    "tiled": ("parallel", tiled_case),
    "progressive-monte-carlo": ("parallel", progressive_case(S.MONTE_CARLO)),
    "progressive-greedy-betweenness": ("one_way", progressive_case(S.GREEDY_BETWEENNESS)),
    "progressive-greedy-fragility": ("parallel", progressive_case(S.GREEDY_FRAGILITY)),
    "bridge-info": ("parallel", bridge_info_case),
    "bridge-classification": ("parallel", classification_case),
    # real data
    "monaco-route-fragility": ("monaco", lambda env, tmp: (
        nb.route_fragility(env[1], env[2], env[0], *MONACO_TRIP), geojson_and_jsonl(env[0], MONACO_TRIP, tmp))),
    "monaco-dijkstra": ("monaco", lambda env, tmp: (nb.dijkstra(env[0], MONACO_TRIP[0]), [
        lambda r: nb.reconstruct_path(r, MONACO_TRIP[0], MONACO_TRIP[1])])),
    "monaco-alternatives": ("monaco", lambda env, tmp: (nb.find_alternative_routes(env[1], *MONACO_TRIP), [])),
    "monaco-location-monte-carlo": ("monaco", location_case(S.MONTE_CARLO, MONACO_CENTER, radius_meters=1000.0,
                                                            removal_fraction=0.02)),
    "monaco-location-greedy-fragility": ("monaco", location_case(S.GREEDY_FRAGILITY, MONACO_CENTER,
                                                                 radius_meters=1000.0, removal_fraction=0.01)),
    "monaco-bridge-info": ("monaco", bridge_info_case),
    "rome-betweenness": ("rome", betweenness_case(16)),
    "rome-disruption": ("rome", disruption_case),
    "rome-validate": ("rome", lambda env, tmp: (nb.validate(env[0], nb.CHQuery(env[1]), "sampled", 200), [])),
}

_built = {}


def build(name, request, tmp_path):
    if name not in _built:
        fixture, run = CASES[name]
        _built[name] = run(request.getfixturevalue(fixture), tmp_path)
    return _built[name]


@pytest.mark.parametrize("name", CASES)
def test_results_come_back_exactly(name, request, tmp_path):
    value, follow_ups = build(name, request, tmp_path)
    assert record_types(value), f"{name} returned no record"
    for protocol in (2, 5):
        data = pickle.dumps(value, protocol=protocol)
        assert pickle.dumps(pickle.loads(data), protocol=protocol) == data
    expected = [call(value) for call in follow_ups]
    for how, loaded in round_trips(value):
        assert_same(value, loaded, f"{name} ({how})")
        if is_record(value) and " object at 0x" not in repr(value):
            assert repr(loaded) == repr(value)
        for i, call in enumerate(follow_ups):
            assert_same(expected[i], call(loaded), f"{name} ({how}), follow-up {i}")


def test_every_result_class_is_covered(request, tmp_path):
    found = set()
    for name in CASES:
        record_types(build(name, request, tmp_path)[0], found)
    assert RESULT_CLASSES <= found, sorted(RESULT_CLASSES - found)


def test_a_derived_result_keeps_its_base_fields(parallel):
    g, ch, index = parallel
    source, target = farthest(g)
    r = nb.filtered_route_fragility(ch, index, g, nb.precompute_landmarks(g, 4, 3), source, target)
    name, revision, values = r.__getstate__()
    assert (name, len(values)) == ("FilteredFragilityResult", 6)  # the base's fingerprint last
    base = nb.route_fragility(ch, index, g, source, target).__getstate__()[2]
    assert_same(values[:2], base[:2])
    assert (values[3], values[4]) == (r.edges_screened, r.edges_computed)
    loaded = pickle.loads(pickle.dumps(r))
    assert isinstance(loaded, nb.FragilityResult) and loaded.edges_computed == r.edges_computed


def test_nested_views_pickle_as_values_of_their_own(parallel):
    """Items of a result's lists and its nested records are views that keep the result
    alive; each pickles alone as an independent copy."""
    g, ch, index = parallel
    f = nb.route_fragility(ch, index, g, *farthest(g))
    c = nb.county_fragility_index(g, ch, index, county(od_sample_count=6))
    loc = nb.location_fragility(g, ch, location(nb.Coord(45.025, 7.025), radius_meters=5000.0, monte_carlo_runs=3))
    views = [f.edge_fragilities[2], f.bottleneck(), c.bridges, c.betweenness, c.sampled_fragilities[0], loc.curve[1]]
    copies = [pickle.loads(pickle.dumps(v, protocol=5)) for v in views]
    expected = [copy.deepcopy(v) for v in views]
    del f, c, loc, views
    for made, want in zip(copies, expected):
        assert_same(made, want)


def test_existing_reprs_are_unchanged(parallel, zero):
    g, ch, index = parallel
    source, target = farthest(g)
    r = nb.route(nb.CHQuery(ch), source, target)
    assert repr(r) == f"RouteResult(distance={r.distance:f}, path_len={len(r.path)})"
    assert repr(nb.route(nb.CHQuery(zero[1]), 0, 4)) == "RouteResult(no path)"
    f = nb.route_fragility(ch, index, g, source, target)
    assert repr(f) == (f"FragilityResult(distance={f.primary_distance:f}, path_len={len(f.primary_path)}, "
                       f"edges={len(f.edge_fragilities)})")
    e = f.edge_fragilities[0]
    ratio = "inf" if math.isinf(e.fragility_ratio) else f"{e.fragility_ratio:f}"
    assert repr(e) == f"EdgeFragility(edge=({e.source},{e.target}), ratio={ratio})"
    assert repr(nb.route_fragility(zero[1], zero[2], zero[0], 0, 4)) == "FragilityResult(no path)"
    v = nb.validate(g, nb.CHQuery(ch), "exhaustive")
    assert repr(v) == f"ValidationReport(passed=True, tested={v.pairs_tested}, mismatches=0)"
    w = nb.validate_fragility(ch, index, g, 5)
    assert repr(w) == (f"FragilityValidationReport(passed=True, pairs={w.pairs_tested}, edges={w.edges_tested}, "
                       "mismatches=0)")
    a = nb.find_alternative_routes(ch, source, target, with_fields(nb.ViaPathConfig(), max_stretch=2.0))[0]
    assert repr(a) == f"AlternateRouteResult(distance={a.distance:f}, stretch={a.stretch:f}, sharing={a.sharing:f})"
    loc = nb.location_fragility(g, ch, location(nb.Coord(45.025, 7.025), radius_meters=5000.0))
    assert repr(loc) == (f"LocationFragilityResult(isolation_risk={loc.isolation_risk:f}, "
                         f"reachable={loc.reachable_nodes}, sp_edges={loc.sp_edges_total})")


# ---------------------------------------------------------------------------------------------
# configs


def long_capacity():
    return [float(i) / 4 for i in range(10)]


# Every settable field set away from its default (nested records and lists included).
CONFIGS = {
    "CHBuildConfig": lambda: dict(parallel=True, batch_size=7, lazy_refresh=True),
    "ViaPathConfig": lambda: dict(max_stretch=1.5, max_sharing=0.5, max_alternatives=5),
    "BernsteinConfig": lambda: dict(epsilon=0.25),
    "EdgeFragilityConfig": lambda: dict(compute_ratio=False, compute_stranded=False),
    "FilterConfig": lambda: dict(ch_level_percentile=0.5, skip_ratio_threshold=1.2, use_ch_level_filter=False,
                                 use_alt_filter=False),
    "BetweennessConfig": lambda: dict(sample_sources=5, range_limit=12.5, seed=7, deterministic=True,
                                      edge_capacity=long_capacity()),
    "KirchhoffConfig": lambda: dict(num_probes=4, seed=9),
    "CountyFragilityWeights": lambda: dict(bridge_weight=0.1, connectivity_weight=0.2, accessibility_weight=0.3,
                                           fragility_weight=0.4),
    "CountyFragilityConfig": lambda: dict(boundary=polygon(RING), betweenness_samples=3, od_sample_count=9, seed=5,
                                          weights=with_fields(nb.CountyFragilityWeights(), bridge_weight=1.0)),
    "AnalysisContextConfig": lambda: dict(boundary=polygon(RING), simplify=False),
    "EnsembleConfig": lambda: dict(base_config=county(od_sample_count=3), num_runs=2, base_seed=11),
    "WeightSensitivityConfig": lambda: dict(base_config=county(seed=8), perturbation_range=0.3, grid_points=3),
    "SamplingConfig": lambda: dict(total_samples=40, distance_strata=3, long_distance_weight=2.0,
                                   long_distance_threshold=5.0, seed=6),
    "SamplerConfig": lambda: dict(strategy=nb.SamplingStrategy.IMPORTANCE_WEIGHTED, target_count=7,
                                  weights=long_capacity(), proportional=False, grid_rows=3, grid_cols=4,
                                  min_spacing_m=50.0, seed=2),
    "LocationFragilityConfig": lambda: dict(center=nb.Coord(43.73, 7.42), radius_meters=2000.0, angular_bins=12,
                                            removal_fraction=0.25, sample_count=30, strategy=S.GREEDY_FRAGILITY,
                                            monte_carlo_runs=3, betweenness_samples=9, seed=4),
    "TileConfig": lambda: dict(min_lat=45.0, max_lat=45.05, min_lon=7.0, max_lon=7.05, tile_size_meters=2500.0,
                               location_config=location(nb.Coord(1.0, 2.0), angular_bins=3)),
    "ScenarioConfig": lambda: dict(baseline=county(seed=3), blocked_edges=[(1, 2), (2, 1), (0, 5)],
                                   hazard_footprint=polygon(RING[:3])),
    "StochasticFragilityConfig": lambda: dict(monte_carlo_runs=5, seed=1, target=nb.StochasticTarget.INTER_REGION,
                                              od_sample_count=3, center=2, od_pairs=[(0, 1), (2, 3)],
                                              exceedance_thresholds=[1.1, 4.0]),
    "CascadeFragilityConfig": lambda: dict(alpha=0.5, trigger_edges=[(0, 1)],
                                           betweenness_config=with_fields(nb.BetweennessConfig(), sample_sources=4),
                                           max_iterations=3),
    "ProgressiveFragilityConfig": lambda: dict(base_config=county(od_sample_count=4),
                                               selection_strategy=S.GREEDY_BETWEENNESS, k_max=2, k_max_fraction=0.5,
                                               monte_carlo_runs=2, base_seed=3,
                                               recompute_mode=nb.RecomputeMode.FAST_APPROXIMATE,
                                               critical_k_threshold=0.5, jump_detection_delta=0.25),
    "EdgeCategoryLabels": lambda: dict(categories=[3, 1, 4, 1, 5, 9, 2, 6]),
}


def full_config(name):
    fields = CONFIGS[name]()
    return with_fields(getattr(nb, name)(), **fields), fields


@pytest.mark.parametrize("name", CONFIGS)
def test_configs_round_trip_and_compare_by_value(name):
    config, fields = full_config(name)
    cls = type(config)
    assert cls.__hash__ is None
    assert set(fields) == {n for n, m in vars(cls).items() if isinstance(m, property) and m.fset is not None}
    for how, loaded in round_trips(config):
        assert loaded == config and not (loaded != config), how
        assert repr(loaded) == repr(config)
        assert pickle.dumps(loaded, protocol=5) == pickle.dumps(config, protocol=5)
    text = repr(config)
    assert text.startswith(name + "(") and " object at 0x" not in text
    positions = [text.index(f"{field}=") for field in fields]
    assert positions == sorted(positions)  # declaration order
    for field in fields:  # each field takes part in the comparison
        other = copy.deepcopy(config)
        setattr(other, field, getattr(cls(), field))
        assert other != config, field


def test_config_reprs_read_like_their_constructor_call():
    config, _ = full_config("LocationFragilityConfig")
    assert repr(config) == (
        "LocationFragilityConfig(center=Coord(lat=43.73, lon=7.42), radius_meters=2000.0, angular_bins=12, "
        "removal_fraction=0.25, sample_count=30, strategy=SelectionStrategy.GREEDY_FRAGILITY, monte_carlo_runs=3, "
        "betweenness_samples=9, seed=4)")
    # single-precision fields show the value typed in, not its double expansion
    assert "removal_fraction=0.1," in repr(nb.LocationFragilityConfig())
    assert "k_max_fraction=0.3," in repr(with_fields(nb.ProgressiveFragilityConfig(), k_max_fraction=0.3))
    betweenness, _ = full_config("BetweennessConfig")
    # Lists are shown whole (up to 100 items), so the repr types back in.
    assert "edge_capacity=[0.0, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 2.25]" in repr(betweenness)
    assert repr(nb.CountyFragilityWeights()) == ("CountyFragilityWeights(bridge_weight=0.3, connectivity_weight=0.25, "
                                                 "accessibility_weight=0.25, fragility_weight=0.2)")
    assert repr(nb.ViaPathConfig()) == "ViaPathConfig(max_stretch=1.25, max_sharing=0.8, max_alternatives=3)"


def grid_env(request):
    return request.getfixturevalue("parallel")


# config name -> analysis(env, config); the analysis run with a loaded config must give
# the same result, compared through its pickle bytes.
CONFIG_CALLS = {
    "CHBuildConfig": lambda env, c: nb.CHQuery(nb.build_ch_with_config(env[0], c)).distance_matrix(
        list(range(env[0].node_count)), list(range(env[0].node_count))),
    "ViaPathConfig": lambda env, c: nb.find_alternative_routes(env[1], *farthest(env[0]), c),
    "BernsteinConfig": lambda env, c: nb.bernstein_approx(env[0], *farthest(env[0]), c),
    "EdgeFragilityConfig": lambda env, c: nb.edge_fragility(env[1], env[2], env[0], c),
    "FilterConfig": lambda env, c: nb.filtered_route_fragility(env[1], env[2], env[0], nb.precompute_landmarks(
        env[0], 4, 3), *farthest(env[0]), c),
    "BetweennessConfig": lambda env, c: nb.edge_betweenness(env[0], with_fields(
        c, edge_capacity=np.linspace(1.0, 2.0, env[0].edge_count))),
    "KirchhoffConfig": lambda env, c: nb.kirchhoff_index(env[0], c),
    "CountyFragilityConfig": lambda env, c: nb.county_fragility_index(env[0], env[1], env[2], c),
    "AnalysisContextConfig": lambda env, c: nb.county_fragility_with_context(
        env[0], env[1], env[2], county(), nb.build_analysis_context(env[0], env[1], env[2], c)),
    "EnsembleConfig": lambda env, c: nb.ensemble_fragility(env[0], env[1], env[2], c),
    "WeightSensitivityConfig": lambda env, c: nb.weight_sensitivity(env[0], env[1], env[2], c),
    "SamplingConfig": lambda env, c: nb.stratified_sample(env[0], env[1], c),
    "SamplerConfig": lambda env, c: nb.EdgeSampler(env[0]).sample(with_fields(
        c, weights=np.linspace(0.0, 1.0, env[0].edge_count))),
    "LocationFragilityConfig": lambda env, c: nb.location_fragility(env[0], env[1], with_fields(
        c, center=nb.Coord(45.02, 7.03), radius_meters=5000.0)),
    "TileConfig": lambda env, c: nb.tiled_fragility_analysis(env[0], env[1], c),
    "ScenarioConfig": lambda env, c: nb.scenario_fragility(env[0], env[1], env[2], with_fields(
        c, baseline=county(od_sample_count=9))),
    "StochasticFragilityConfig": lambda env, c: nb.stochastic_fragility(
        env[0], env[1], env[2], np.full(env[0].edge_count, 0.2), c),
    "CascadeFragilityConfig": lambda env, c: nb.cascade_fragility(env[0], c),
    "ProgressiveFragilityConfig": lambda env, c: nb.progressive_fragility(env[0], env[1], env[2], c),
    "EdgeCategoryLabels": lambda env, c: nb.classify_bridges(env[0], nb.make_category_filter(with_fields(
        c, categories=[i % 4 for i in range(env[0].edge_count)]), 2)),
}


@pytest.mark.parametrize("name", CONFIG_CALLS)
def test_a_loaded_config_gives_the_same_result(name, request):
    env = grid_env(request)
    config, _ = full_config(name)
    call = CONFIG_CALLS[name]
    first = call(env, config)
    loaded = pickle.loads(pickle.dumps(config, protocol=5))
    again = call(env, loaded)
    assert_same(first, again)
    if not isinstance(first, (float, np.ndarray)):
        assert pickle.dumps(again) == pickle.dumps(first)


# ---------------------------------------------------------------------------------------------
# damaged and forged states


@pytest.fixture(scope="module")
def samples(parallel, zero):
    """One object of each class whose state the damage table edits."""
    g, ch, index = parallel
    source, target = farthest(g)
    location_result = nb.location_fragility(g, ch, location(nb.Coord(45.025, 7.025), radius_meters=5000.0,
                                                             monte_carlo_runs=3))
    return {
        "DijkstraResult": nb.dijkstra(g, 0),
        "FragilityResult": nb.route_fragility(ch, index, g, source, target),
        "RouteResult": nb.route(nb.CHQuery(ch), source, target),
        "ValidationReport": nb.validate(g, nb.CHQuery(ch)),
        "EdgeFragilityResult": nb.edge_fragility(ch, index, g),
        "LocationFragilityResult": location_result,
        "TiledFragilityResult": nb.tiled_fragility_analysis(g, ch, with_fields(
            nb.TileConfig(), min_lat=45.0, max_lat=45.01, min_lon=7.0, max_lon=7.01,
            location_config=location(nb.Coord(), radius_meters=2000.0, monte_carlo_runs=2))),
        "KLevelResult": nb.progressive_fragility(g, ch, index, with_fields(
            nb.ProgressiveFragilityConfig(), base_config=county(od_sample_count=4), k_max=1,
            monte_carlo_runs=2)).curve[0],
        "BridgeClassification": nb.classify_bridges(g, nb.make_category_filter(nb.EdgeCategoryLabels(), 0)),
        "LocationFragilityConfig": location(nb.Coord(1.0, 2.0)),
        "BetweennessConfig": with_fields(nb.BetweennessConfig(), edge_capacity=[1.0, 2.0]),
        "LandmarkData": nb.precompute_landmarks(g, 4, 3),
    }


def replaced(state, index, value):
    name, revision, values = state
    return name, revision, values[:index] + (value,) + values[index + 1:]


def forged_predecessors(state, change):
    name, revision, (distances, predecessors) = state
    predecessors = predecessors.copy()
    change(predecessors)
    return name, revision, (distances, predecessors)


# (class, damage(state) -> damaged state, words of the message)
DAMAGE = {
    "not a tuple": ("RouteResult", lambda s: list(s), "expected a tuple"),
    "two items": ("RouteResult", lambda s: s[:2], "expected a tuple"),
    "four items": ("RouteResult", lambda s: s + (1,), "expected a tuple"),
    "another class's state": ("RouteResult", lambda s: ("FragilityResult",) + s[1:], "state of 'FragilityResult'"),
    "class name as bytes": ("RouteResult", lambda s: (b"RouteResult",) + s[1:], "state of b'RouteResult'"),
    "newer revision": ("FragilityResult", lambda s: (s[0], 2, s[2]), "revision 2"),
    "revision as text": ("FragilityResult", lambda s: (s[0], "1", s[2]), "revision '1'"),
    "values as a list": ("FragilityResult", lambda s: (s[0], s[1], list(s[2])), "values must be a tuple"),
    # The last value (the graph fingerprint) came later and may be absent: one before it may not.
    "a value missing": ("FragilityResult", lambda s: (s[0], s[1], s[2][:-2]), "2 values, expected 4"),
    "a value too many": ("RouteResult", lambda s: (s[0], s[1], s[2] + (None,)), "3 values, expected 2"),
    "int for a float": ("FragilityResult", lambda s: replaced(s, 0, 4), "'primary_distance' must be float"),
    "list for an array": ("FragilityResult", lambda s: replaced(s, 1, s[2][1].tolist()), "'primary_path'"),
    "array of another dtype": ("FragilityResult", lambda s: replaced(s, 1, s[2][1].astype(np.int64)),
                               "'primary_path'"),
    "two-dimensional array": ("DijkstraResult", lambda s: replaced(s, 0, s[2][0].reshape(1, -1)), "'distances'"),
    "another record in a list": ("FragilityResult", lambda s: replaced(s, 2, [nb.Coord(1.0, 2.0)]),
                                 "'edge_fragilities'"),
    "None for a list": ("FragilityResult", lambda s: replaced(s, 2, None), "'edge_fragilities'"),
    "int for a bool": ("ValidationReport", lambda s: replaced(s, 0, 1), "'passed'"),
    "negative count": ("ValidationReport", lambda s: replaced(s, 1, -1), "'pairs_tested'"),
    "count past 32 bits": ("ValidationReport", lambda s: replaced(s, 2, 2 ** 32), "'mismatches'"),
    "float for a count": ("ValidationReport", lambda s: replaced(s, 1, 3.0), "'pairs_tested'"),
    "bool array for bytes": ("EdgeFragilityResult", lambda s: replaced(s, 3, s[2][3].astype(bool)), "'is_bridge'"),
    "int for an enum": ("LocationFragilityResult", lambda s: replaced(s, 8, 2), "'strategy_used'"),
    "enum of another kind": ("LocationFragilityResult", lambda s: replaced(s, 8, nb.RecomputeMode.FULL_RECOMPUTE),
                             "'strategy_used'"),
    "text for a pair": ("KLevelResult", lambda s: replaced(s, 10, "ab"), "'removed_edge'"),
    "short pair": ("KLevelResult", lambda s: replaced(s, 10, (1,)), "'removed_edge'"),
    "None for a nested record": ("TiledFragilityResult", lambda s: replaced(s, 6, None), "'max_risk_location'"),
    "text for a list of enums": ("BridgeClassification", lambda s: replaced(s, 1, "xy"), "'types'"),
    "a config with a bad field": ("LocationFragilityConfig", lambda s: replaced(s, 0, (43.7, 7.4)), "'center'"),
    "float32 array for float64": ("BetweennessConfig", lambda s: replaced(s, 4, s[2][4].astype(np.float32)),
                                  "'edge_capacity'"),
    "predecessors shorter than distances": ("DijkstraResult", lambda s: (s[0], s[1], (s[2][0], s[2][1][:-1])),
                                            "predecessors has 29 entries, distances 30"),
    "predecessor past the nodes": ("DijkstraResult",
                                   lambda s: forged_predecessors(s, lambda p: p.__setitem__(1, len(p))),
                                   "predecessors[1] = 30 is not a node id below 30"),
    "predecessor far past the nodes": ("DijkstraResult",
                                       lambda s: forged_predecessors(s, lambda p: p.__setitem__(5, 2 ** 32 - 2)),
                                       "predecessors[5]"),
}


def _blank(cls):
    return cls.__new__(cls)


class Forged:
    """Pickles as `cls` rebuilt from `state` (cls.__new__, then __setstate__), the way a
    damaged pickle would arrive."""

    def __init__(self, cls, state):
        self.cls, self.state = cls, state

    def __reduce__(self):
        return _blank, (self.cls,), self.state


@pytest.mark.parametrize("damage", DAMAGE)
def test_damaged_states_are_refused(damage, samples):
    cls_name, change, words = DAMAGE[damage]
    original = samples[cls_name]
    cls = type(original)
    state = change(original.__getstate__())
    for protocol in (2, 5):
        with pytest.raises(ValueError, match=f"^{cls_name} pickle state: ") as error:
            pickle.loads(pickle.dumps(Forged(cls, state), protocol=protocol))
        assert words in str(error.value)
    fresh = cls.__new__(cls)
    with pytest.raises(ValueError):
        fresh.__setstate__(state)
    with pytest.raises(TypeError, match="never initialised"):
        fresh.__getstate__()  # a refused state leaves nothing half built behind


def test_a_loaded_cycle_of_predecessors_is_caught_by_reconstruct_path(samples):
    d = samples["DijkstraResult"]
    name, revision, (distances, predecessors) = d.__getstate__()
    cycle = predecessors.copy()
    cycle[1], cycle[2] = 2, 1  # valid node ids, but no tree: the walk from 2 never ends
    loaded = pickle.loads(pickle.dumps(Forged(nb.DijkstraResult, (name, revision, (distances, cycle)))))
    with pytest.raises(ValueError, match="predecessors must form a tree"):
        nb.reconstruct_path(loaded, 0, 2)


def test_the_edge_filter_is_a_function_and_does_not_pickle():
    edge_filter = nb.make_category_filter(nb.EdgeCategoryLabels(), 0)
    for attempt in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError, match="cannot pickle '_nubrix.EdgeFilter' object"):
            attempt(edge_filter)


class Broadcast:
    """Pickles as np.broadcast_to(np.zeros(1, dtype), shape): a view of one element that
    stands for all of `shape`, made while the pickle loads. The pickle holds a few bytes."""

    def __init__(self, dtype, shape):
        self.dtype, self.shape = dtype, shape

    def __reduce__(self):
        return np.broadcast_to, (np.zeros(1, self.dtype), self.shape)


def strided(dtype, count, stride):
    """A view of `count` elements `stride` bytes apart over a buffer of its own."""
    base = np.zeros(count * max(stride, 1) + 16, np.uint8)
    return np.lib.stride_tricks.as_strided(base.view(dtype), shape=(count,), strides=(stride,))


# (class, index of an array field, the array that replaces it, words of the message). The huge
# views would ask for terabytes if they were copied.
SHARED_MEMORY = {
    "1-D broadcast": ("DijkstraResult", 0, Broadcast(np.float64, (2 ** 40,)),
                      "field 'distances': an array of 1099511627776 elements in 8 bytes"),
    "1-D overlapping elements": ("DijkstraResult", 0, strided(np.float64, 30, 4),
                                 "field 'distances': an array of 30 elements in 124 bytes"),
    "uint32 broadcast": ("FragilityResult", 1, Broadcast(np.uint32, (2 ** 40,)), "field 'primary_path'"),
    "2-D landmark table": ("LandmarkData", 1, Broadcast(np.float64, (1, 2 ** 40)), "field 'from_landmark'"),
}


@pytest.mark.parametrize("case", SHARED_MEMORY)
def test_arrays_whose_elements_share_memory_are_refused(case, samples):
    cls_name, index, array, words = SHARED_MEMORY[case]
    original = samples[cls_name]
    state = replaced(original.__getstate__(), index, array)
    with pytest.raises(ValueError, match=f"^{cls_name} pickle state: ") as error:
        if isinstance(array, Broadcast):  # the view is made as the pickle loads
            data = pickle.dumps(Forged(type(original), state), protocol=5)
            assert len(data) < 10_000
            pickle.loads(data)
        else:  # pickle would copy the view into an array of its own
            type(original).__new__(type(original)).__setstate__(state)
    assert words in str(error.value)


def test_arrays_of_any_strides_with_their_own_bytes_load(samples):
    d = samples["DijkstraResult"]
    name, revision, (distances, predecessors) = d.__getstate__()
    spaced = np.zeros(2 * len(distances))
    backwards = spaced[::-2]  # every other element, from the end
    backwards[:] = distances
    assert backwards.strides[0] == -16
    loaded = nb.DijkstraResult.__new__(nb.DijkstraResult)
    loaded.__setstate__((name, revision, (backwards, predecessors)))
    np.testing.assert_array_equal(loaded.distances, d.distances)
    one = nb.DijkstraResult.__new__(nb.DijkstraResult)  # a single element may be a broadcast view
    one.__setstate__((name, revision, (np.broadcast_to(np.zeros(1), (1,)), np.zeros(1, np.uint32))))
    assert one.distances.tolist() == [0.0]
