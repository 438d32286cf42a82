"""Stratified origin-destination sampling: the draws against a Python model on the
reference engine, distances against scipy, strata quotas, and the Python API."""
import math

import numpy as np
import pytest

import _nubrix as nb
from ch_graphs import grid_edges
from graph_helpers import weighted_graph
from reference_rng import Mt19937_64, bounded
from scipy_oracle import scipy_distances


def model(dist, total=1000, strata=10, long_weight=3.0, threshold=0.0, seed=42):
    """The sampler's steps on the reference engine, with distances read from the
    all-pairs matrix `dist`. Returns the pairs and, per stratum, (lower edge,
    upper edge, quota, accepted, attempts used)."""
    n = len(dist)
    if n <= 1:
        return [], []
    rng = Mt19937_64(seed)
    pilot = []
    for _ in range(min(n * (n - 1) // 2, 500)):
        d, f = bounded(rng, n), bounded(rng, n)
        if d != f and math.isfinite(dist[d][f]):
            pilot.append(dist[d][f])
    if not pilot:
        return [], []
    s = sorted(pilot)
    c = len(s)
    k = min(c, strata)
    if k == 0:
        return [], []
    edges = [0.0] + [s[c * j // k] for j in range(1, k)] + [math.inf]
    t = threshold
    if t == 0.0 and c >= 10:
        t = s[7 * c // 10]
    weights = [1.0] * k
    if t > 0:
        weights = [long_weight if (edges[j + 1] + edges[j]) * 0.5 > t else 1.0 for j in range(k)]
    wsum = 0.0
    for w in weights:
        wsum += w
    quotas = []
    for w in weights:
        share = float(total) * w / wsum
        quotas.append(min(int(share), total) if share >= 1.0 else 0)
    for j in range(k):
        if sum(quotas) >= total:
            break
        quotas[j] += 1
    pairs, strata_report = [], []
    for j in range(k):
        need, attempts = quotas[j], 0
        while attempts < 20 * quotas[j] and need > 0:
            attempts += 1
            d, f = bounded(rng, n), bounded(rng, n)
            if d == f:
                continue
            if edges[j] <= dist[d][f] < edges[j + 1]:
                pairs.append((d, f))
                need -= 1
        strata_report.append((edges[j], edges[j + 1], quotas[j], quotas[j] - need, attempts))
    return pairs, strata_report


def config(**fields):
    c = nb.SamplingConfig()
    for name, value in fields.items():
        setattr(c, name, value)
    return c


def random_one_way_graph(seed, n, m):
    """A random directed graph with integer weights (exact hierarchy distances) and
    many one-way edges, so the direction of a pair matters."""
    rng = np.random.default_rng(seed)
    edges = [(i, (i + 1) % n, float(rng.integers(1, 9))) for i in range(n)]  # a ring: strongly connected
    for _ in range(m):
        u, v = (int(x) for x in rng.integers(0, n, 2))
        edges.append((u, v, float(rng.integers(1, 30))))
    return weighted_graph(n, edges)


def with_hierarchy(g):
    return g, nb.build_ch(g), scipy_distances(g).tolist()


@pytest.fixture(scope="module")
def ring():
    return with_hierarchy(random_one_way_graph(7, 90, 140))


@pytest.fixture(scope="module")
def city_grid():
    rng = np.random.default_rng(3)
    return with_hierarchy(weighted_graph(20 * 20, grid_edges(20, 20, rng)))


@pytest.mark.parametrize(
    "fields",
    [
        {},
        {"total_samples": 57, "distance_strata": 4, "seed": 9},
        {"total_samples": 40, "distance_strata": 7, "long_distance_threshold": 25.0, "long_distance_weight": 5.5},
        {"total_samples": 33, "long_distance_threshold": -1.0},  # every stratum weighs 1
        {"total_samples": 30, "long_distance_weight": 0.0},
        {"total_samples": 0},
        {"distance_strata": 0},
        {"total_samples": 25, "distance_strata": 1000},  # one stratum per pilot distance at most
    ],
    ids=["defaults", "four-strata", "threshold", "negative-threshold", "zero-weight", "no-samples", "no-strata",
         "more-strata-than-pilot"],
)
def test_pairs_follow_the_model_draw_for_draw(ring, fields):
    g, ch, dist = ring
    c = config(**fields)
    expected, _ = model(dist, c.total_samples, c.distance_strata, c.long_distance_weight,
                        c.long_distance_threshold, c.seed)
    got = nb.stratified_sample(g, ch, c)
    assert got == expected
    if c.total_samples and c.distance_strata:
        assert got


@pytest.mark.parametrize(
    "n, edges",
    [
        (2, [(0, 1, 1.0), (1, 0, 1.0)]),  # one pilot pair
        (5, [(i, i + 1, 1.0) for i in range(4)]),  # a one-way path: few finite pilot distances
        (32, [(i, (i + 1) % 32, 1.0) for i in range(32)]),  # 496 pilot pairs
        (33, [(i, (i + 1) % 33, 1.0) for i in range(33)]),  # 500
        # Two components: pairs across them are never accepted.
        (12, [(i, i + 1, 1.0) for i in range(5)] + [(i + 1, i, 1.0) for i in range(5)]
         + [(i, i + 1, 2.0) for i in range(6, 11)] + [(i + 1, i, 2.0) for i in range(6, 11)]),
        (6, []),  # no edge: nothing finite, nothing sampled
    ],
    ids=["two-nodes", "one-way-path", "ring-32", "ring-33", "two-components", "edgeless"],
)
def test_small_graphs_follow_the_model(n, edges):
    g, ch, dist = with_hierarchy(weighted_graph(n, edges))
    expected, _ = model(dist, total=20, strata=4, seed=5)
    got = nb.stratified_sample(g, ch, config(total_samples=20, distance_strata=4, seed=5))
    assert got == expected
    for d, f in got:
        assert d != f and math.isfinite(dist[d][f])


def test_strata_quotas_are_met_or_their_budget_spent(city_grid):
    g, ch, dist = city_grid
    pairs = nb.stratified_sample(g, ch, config(total_samples=600, distance_strata=8, seed=11))
    expected, report = model(dist, total=600, strata=8, seed=11)
    assert pairs == expected
    assert sum(q for _, _, q, _, _ in report) == 600
    # Long strata (midpoint above the 70th pilot percentile) get three times the
    # quota, up to the one extra pair that the first strata may receive.
    assert 3 * report[0][2] - 3 <= report[-1][2] <= 3 * report[0][2]
    at = 0
    for low, high, quota, accepted, attempts in report:
        assert accepted == quota or attempts == 20 * quota
        for d, f in pairs[at:at + accepted]:  # stratum by stratum, each pair inside its band
            assert d != f and low <= dist[d][f] < high
        at += accepted
    assert at == len(pairs)
    # The strata cover the trip lengths: long trips are well represented.
    lengths = np.array([dist[d][f] for d, f in pairs])
    assert np.mean(lengths > np.median(np.asarray(dist)[np.isfinite(dist)])) > 0.5


def test_quotas_follow_the_weights():
    # Ten samples over three strata of a ring whose trips are 1 .. 39 long; with
    # the threshold at 30 only the last stratum is long: quotas 2, 2, 6.
    g, ch, dist = with_hierarchy(weighted_graph(40, [(i, (i + 1) % 40, 1.0) for i in range(40)]))
    _, report = model(dist, total=10, strata=3, threshold=30.0, seed=4)
    got = nb.stratified_sample(g, ch, config(total_samples=10, distance_strata=3, long_distance_threshold=30.0,
                                             seed=4))
    assert [q for _, _, q, _, _ in report] == [2, 2, 6]
    assert len(got) == sum(a for _, _, _, a, _ in report)


def test_same_result_for_any_thread_count(city_grid, thread_cap):
    g, ch, _ = city_grid
    c = config(total_samples=200, seed=3)
    thread_cap(1)
    one = nb.stratified_sample(g, ch, c)
    thread_cap(4)
    assert nb.stratified_sample(g, ch, c) == one


def test_defaults_and_default_argument(ring):
    c = nb.SamplingConfig()
    assert (c.total_samples, c.distance_strata, c.long_distance_weight, c.long_distance_threshold, c.seed) == (
        1000, 10, 3.0, 0.0, 42)
    assert not hasattr(c, "node_weights")
    with pytest.raises(TypeError):
        nb.SamplingConfig(5)
    g, ch, _ = ring
    assert nb.stratified_sample(g, ch) == nb.stratified_sample(g, ch, nb.SamplingConfig())
    assert nb.stratified_sample(graph=g, ch=ch, config=config(total_samples=3)) == nb.stratified_sample(
        g, ch, config(total_samples=3))


def test_one_node_graph_gives_no_pairs():
    g = weighted_graph(1, [(0, 0, 1.0)])
    assert nb.stratified_sample(g, nb.build_ch(g)) == []


@pytest.mark.parametrize(
    "fields, error",
    [
        ({"long_distance_weight": -1.0}, ValueError),
        ({"long_distance_weight": math.nan}, ValueError),
        ({"long_distance_weight": math.inf}, ValueError),
    ],
)
def test_bad_weights_are_refused(ring, fields, error):
    g, ch, _ = ring
    with pytest.raises(error, match="long_distance_weight"):
        nb.stratified_sample(g, ch, config(**fields))


def test_hierarchy_of_another_graph_is_refused(ring):
    g, _, _ = ring
    other = weighted_graph(3, [(0, 1, 1.0), (1, 2, 1.0)])
    with pytest.raises(ValueError, match="hierarchy must belong to the graph"):
        nb.stratified_sample(g, nb.build_ch(other))


@pytest.mark.parametrize("value", [-1, 2**32, 1.5])
def test_integer_fields_refuse_bad_values(value):
    c = nb.SamplingConfig()
    with pytest.raises(TypeError):
        c.total_samples = value
    assert c.total_samples == 1000


def test_arguments_that_do_not_convert_raise_type_error(ring):
    g, ch, _ = ring
    with pytest.raises(TypeError):
        nb.stratified_sample(None, ch)
    with pytest.raises(TypeError):
        nb.stratified_sample(g, None)
    with pytest.raises(TypeError):
        nb.stratified_sample(g, ch, nb.SamplerConfig())
