"""Closure-risk tiers and seasonal multipliers against the rules recomputed in numpy."""
import math
import pickle
import re
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import _nubrix as nb
from graph_helpers import MONACO_PBF, graph

T = nb.ClosureRiskTier
RANKS = {"motorway": 0, "motorway_link": 0, "trunk": 1, "trunk_link": 1, "primary": 2, "primary_link": 2,
         "secondary": 3, "secondary_link": 3, "tertiary": 4, "tertiary_link": 4, "residential": 5,
         "unclassified": 5, "service": 6, "living_street": 6}


def reference_tiers(g, elevation, labels, ranks=RANKS, moderate=900.0, high=1200.0, severe=1500.0):
    """Tier values per CSR edge: the higher end's elevation (NaN when both ends
    lack one or an end is past the data) against the road class's rank."""
    src, dst, _ = g.to_coo()
    elev = np.asarray(elevation, dtype=np.float64)
    known = (src < len(elev)) & (dst < len(elev))
    padded = np.append(elev, np.nan)
    x = np.where(known, np.fmax(padded[np.minimum(src, len(elev))], padded[np.minimum(dst, len(elev))]), np.nan)
    rank = np.array([ranks.get(label, 5) for label in labels] if labels else [5] * len(src), dtype=np.int64)
    return np.select(
        [np.isnan(x) & (rank >= 5), np.isnan(x), (x >= severe) & (rank >= 4), (x >= high) & (rank >= 3),
         x >= moderate],
        [1, 0, 3, 2, 1], 0)


def tier_values(risk):
    return np.array([t.value for t in risk.edge_tiers], dtype=np.int64)


def one_edge_per_case(cases):
    """Edge i runs from node 2i to node 2i + 1, with the elevations of the case."""
    g = graph(2 * len(cases), [(2 * i, 2 * i + 1) for i in range(len(cases))])
    elevation = nb.elevation_from_array([h for case in cases for h in case[1:3]])
    return g, elevation, [case[0] for case in cases]


NAN = math.nan
# label, elevation of u, elevation of v, tier with the 14-class table
WORKED = [
    ("motorway", 2000.0, 100.0, T.MODERATE),
    ("secondary", 1600.0, NAN, T.HIGH),
    ("tertiary", 1500.0, 1500.0, T.SEVERE),
    ("tertiary_link", 1499.999, 0.0, T.HIGH),
    ("residential", 1199.0, 1100.0, T.MODERATE),
    ("residential", 899.99, 899.0, T.LOW),
    ("primary_link", NAN, 1300.0, T.MODERATE),
    ("motorway", NAN, NAN, T.LOW),
    ("trunk", NAN, NAN, T.LOW),
    ("tertiary", NAN, NAN, T.LOW),
    ("residential", NAN, NAN, T.MODERATE),
    ("service", NAN, NAN, T.MODERATE),
    ("footway", NAN, NAN, T.MODERATE),
    ("Motorway", NAN, NAN, T.MODERATE),
    ("", NAN, NAN, T.MODERATE),
    ("Motorway", 1500.0, 0.0, T.SEVERE),
    ("living_street", 1200.0, 0.0, T.HIGH),
    ("unclassified", 900.0, -5.0, T.MODERATE),
]


def test_worked_examples():
    g, elevation, labels = one_edge_per_case(WORKED)
    risk = nb.classify_closure_risk(g, elevation, labels)
    assert risk.edge_tiers == [case[3] for case in WORKED]
    assert tier_values(risk).tolist() == reference_tiers(g, elevation.node_elevation, labels).tolist()
    assert all(type(t) is T for t in risk.edge_tiers)


def test_config_without_a_table_ranks_every_edge_5():
    g, elevation, labels = one_edge_per_case(WORKED)
    risk = nb.classify_closure_risk(g, elevation, labels, nb.ClosureRiskConfig())
    assert tier_values(risk).tolist() == reference_tiers(g, elevation.node_elevation, [], ranks={}).tolist()
    assert risk.edge_tiers[0] == T.SEVERE and risk.edge_tiers[7] == T.MODERATE
    # No labels at all: every edge has rank 5 under the default table too.
    assert nb.classify_closure_risk(g, elevation).edge_tiers == risk.edge_tiers


def test_defaults_and_the_default_argument():
    config = nb.ClosureRiskConfig.defaults()
    assert (config.moderate_elevation, config.high_elevation, config.severe_elevation) == (900.0, 1200.0, 1500.0)
    plain = nb.ClosureRiskConfig()
    assert (plain.moderate_elevation, plain.high_elevation, plain.severe_elevation) == (900.0, 1200.0, 1500.0)
    assert not hasattr(config, "class_ranks")
    with pytest.raises(AttributeError):
        config.class_ranks = {}
    g, elevation, labels = one_edge_per_case(WORKED)
    assert (nb.classify_closure_risk(g, elevation, labels).edge_tiers
            == nb.classify_closure_risk(g, elevation, labels, config).edge_tiers)
    # New thresholds keep the road-class table.
    config.moderate_elevation, config.high_elevation, config.severe_elevation = 100.0, 200.0, 300.0
    risk = nb.classify_closure_risk(g, elevation, labels, config)
    expected = reference_tiers(g, elevation.node_elevation, labels, moderate=100.0, high=200.0, severe=300.0)
    assert tier_values(risk).tolist() == expected.tolist()
    # Changing a config obtained from defaults() leaves the module's default alone.
    assert nb.classify_closure_risk(g, elevation, labels).edge_tiers == [case[3] for case in WORKED]
    assert nb.ClosureRiskConfig.defaults().high_elevation == 1200.0


@pytest.fixture(scope="module")
def monaco_roads():
    g, metadata = nb.load_osm_graph_with_metadata(MONACO_PBF)
    return g, metadata["highway"]


def test_monaco_roads_against_the_reference(monaco_roads):
    g, labels = monaco_roads
    rng = np.random.default_rng(3)
    n = g.node_count
    elevation = rng.uniform(500.0, 1800.0, n)
    elevation[rng.random(n) < 0.1] = np.nan
    # Heights for the first 90 % of the nodes only: elevation of another graph.
    short = elevation[: int(n * 0.9)]
    with pytest.raises(ValueError, match=re.escape(
            f"classify_closure_risk: elevation must be empty or have one entry per node ({n}), got {len(short)}")):
        nb.classify_closure_risk(g, nb.elevation_from_array(short), labels)
    for data in (elevation,):
        risk = nb.classify_closure_risk(g, nb.elevation_from_array(data), labels)
        expected = reference_tiers(g, data, labels)
        assert tier_values(risk).tolist() == expected.tolist()
        assert np.bincount(expected, minlength=4).min() > 0  # every tier occurs
        fractions = [risk.tier_fraction(t) for t in (T.LOW, T.MODERATE, T.HIGH, T.SEVERE)]
        assert fractions == (np.bincount(expected, minlength=4) / g.edge_count).tolist()
        assert math.isclose(sum(fractions), 1.0)
        multipliers = np.array(nb.seasonal_weight_multipliers(risk, 1.25, 2.0, 4.5))
        assert multipliers.tolist() == np.array([1.0, 1.25, 2.0, 4.5])[expected].tolist()
        defaults = np.array(nb.seasonal_weight_multipliers(risk))
        assert defaults.tolist() == np.array([1.0, 1.0, 1.5, 3.0])[expected].tolist()


@pytest.mark.parametrize("delta", [-1, 1])
def test_label_list_of_the_wrong_length(monaco_roads, delta):
    g, labels = monaco_roads
    elevation = nb.elevation_from_array([])
    wrong = labels[:delta] if delta < 0 else labels + ["motorway"]
    with pytest.raises(ValueError, match="^classify_closure_risk: edge_labels must be empty or hold one label"):
        nb.classify_closure_risk(g, elevation, wrong)


def test_arguments_of_the_wrong_type():
    g, elevation, labels = one_edge_per_case(WORKED[:2])
    with pytest.raises(TypeError):
        nb.classify_closure_risk(g, elevation, ["motorway", 3])
    with pytest.raises(TypeError):
        nb.classify_closure_risk(g, None, labels)
    with pytest.raises(TypeError):
        nb.classify_closure_risk(g, elevation, labels, None)


def test_large_graph_from_several_threads():
    """Above the size where the lock is released: same answers, also concurrently."""
    g = nb.make_grid_graph(130, 130)
    assert g.edge_count >= 1 << 16
    rng = np.random.default_rng(5)
    names = list(RANKS) + ["footway", ""]
    labels = [names[i] for i in rng.integers(0, len(names), g.edge_count)]
    values = rng.uniform(0.0, 2000.0, g.node_count)
    values[rng.random(g.node_count) < 0.2] = np.nan
    elevation = nb.elevation_from_array(values)
    expected = reference_tiers(g, values, labels).tolist()
    with ThreadPoolExecutor(max_workers=3) as pool:
        results = list(pool.map(lambda _: nb.classify_closure_risk(g, elevation, labels), range(3)))
    for risk in results:
        assert tier_values(risk).tolist() == expected


def test_multipliers_and_fractions_of_small_cases():
    g, elevation, labels = one_edge_per_case(WORKED[:6])
    risk = nb.classify_closure_risk(g, elevation, labels)  # MODERATE, HIGH, SEVERE, HIGH, MODERATE, LOW
    assert nb.seasonal_weight_multipliers(risk, 1.0, 1.5, 3.0) == [1.0, 1.5, 3.0, 1.5, 1.0, 1.0]
    assert nb.seasonal_weight_multipliers(risk, tier3_multiplier=9.0, tier1_multiplier=2.0) == [
        2.0, 1.5, 9.0, 1.5, 2.0, 1.0]
    assert [risk.tier_fraction(t) for t in (T.LOW, T.MODERATE, T.HIGH, T.SEVERE)] == [1 / 6, 2 / 6, 2 / 6, 1 / 6]
    none_high = nb.classify_closure_risk(g, nb.elevation_from_array([]), labels)
    assert none_high.tier_fraction(T.HIGH) == 0.0
    empty = nb.classify_closure_risk(nb.Graph([], [], []), nb.elevation_from_array([]))
    assert empty.edge_tiers == [] and empty.tier_fraction(T.LOW) == 0.0
    assert nb.seasonal_weight_multipliers(empty) == []
    assert risk.edge_tiers is not risk.edge_tiers


def test_tier_enum_and_classes():
    assert [(t.name, t.value) for t in T.__members__.values()] == [
        ("LOW", 0), ("MODERATE", 1), ("HIGH", 2), ("SEVERE", 3)]
    assert T(2) == T.HIGH and int(T.HIGH) == 2 and T.HIGH != 2
    assert pickle.loads(pickle.dumps(T.SEVERE)) == T.SEVERE
    assert not hasattr(nb, "SEVERE")
    with pytest.raises(TypeError):
        T.LOW < T.HIGH
    with pytest.raises(TypeError):
        nb.ClosureRiskData()
