"""Stochastic fragility: every run recomputed in Python from the same draws (the
reference MT19937-64) with scipy distances on the graph without the failed pairs,
the statistics recomputed from the run values, and the cases whose answer is known
without any model (nothing fails, a certain bridge failure)."""
import math

import numpy as np
import pytest

import _nubrix as nb
from ch_graphs import all_pairs, coo_graph, grid_edges, random_edges
from reference_rng import MASK64, Mt19937_64, bounded, uniform01

T = nb.StochasticTarget


def setup(n, edges):
    g = coo_graph(n, edges)
    ch = nb.build_ch(g)
    return g, ch, nb.ShortcutIndex(ch)


def config(**fields):
    c = nb.StochasticFragilityConfig()
    for k, v in fields.items():
        setattr(c, k, v)
    return c


def csr_edges(g):
    s, t, w = g.to_coo()
    return [(int(a), int(b), float(c)) for a, b, c in zip(s, t, w)]


# ---------------------------------------------------------------- the Python model

def model_probes(n, dist, c):
    """Probe pairs and baselines as the draws and the acceptance rule give them."""
    probes = []

    def offer(s, t):
        if s != t and s < n and t < n and 0.0 < dist[s, t] < math.inf:
            probes.append((s, t, dist[s, t]))

    if n == 0:
        return probes
    if c.target == T.INTER_REGION:
        for s, t in c.od_pairs:
            offer(s, t)
        return probes
    rng = Mt19937_64(c.seed)
    attempts = c.od_sample_count * 40 + 100
    centre = c.center if c.center < n else 0
    for _ in range(attempts):
        if len(probes) >= c.od_sample_count:
            break
        if c.target == T.LOCATION_ISOLATION:
            offer(centre, bounded(rng, n))
        else:
            first = bounded(rng, n)
            second = bounded(rng, n)
            offer(second, first)
    return probes


def model_runs(n, edges, probs, c):
    """(run values, disconnected shares, failure counts) of the runs."""
    dist = all_pairs(n, edges)
    probes = model_probes(n, dist, c)
    values, disconnected, counts = [], [], [0] * len(edges)
    if not probes or c.monte_carlo_runs == 0:
        return probes, values, disconnected, counts
    clamped = [min(p, 1.0) for p in probs]  # NaN stays NaN and fails the p > 0 test
    for r in range(c.monte_carlo_runs):
        rng = Mt19937_64((c.seed + r + 1) & MASK64)
        failed = set()
        for e, p in enumerate(clamped):
            if p > 0.0 and p > uniform01(rng):
                failed.add((edges[e][0], edges[e][1]))
                counts[e] += 1
        d = all_pairs(n, edges, failed)
        ratios = [d[s, t] / base for s, t, base in probes if d[s, t] < math.inf]
        values.append(sum(ratios) / len(ratios) if ratios else 0.0)
        disconnected.append((len(probes) - len(ratios)) / len(probes))
    return probes, values, disconnected, counts


def check_statistics(res, c):
    v = np.array(res.run_values)
    runs = len(v)
    s = np.sort(v)
    assert res.mean == pytest.approx(s.sum() / runs, rel=1e-12)
    assert res.std_dev == pytest.approx(v.std(ddof=1) if runs > 1 else 0.0, rel=1e-9, abs=1e-12)
    assert res.p50 == s[runs // 2]
    assert res.p90 == s[min(runs * 9 // 10, runs - 1)]
    assert res.p99 == s[min(runs * 99 // 100, runs - 1)]
    assert res.mean_disconnected_fraction == pytest.approx(np.mean(res.run_disconnected), rel=1e-12)
    assert res.exceedance == [float((v > t).sum()) / runs for t in c.exceedance_thresholds]


def grid_case(rows=4, cols=5, seed=3):
    rng = np.random.default_rng(seed)
    return rows * cols, grid_edges(rows, cols, rng)


def random_case(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(5, 13))
    return n, random_edges(rng, n, 3 * n, integer_weights=seed % 2 == 0)


def probabilities(rng, m):
    """Mostly in [0, 1], with zeros, negatives, values above 1 and NaN."""
    p = rng.uniform(-0.1, 0.6, m)
    p[rng.random(m) < 0.15] = 0.0
    p[rng.random(m) < 0.05] = 1.5
    p[rng.random(m) < 0.05] = np.nan
    return p.tolist()


CASES = [
    ("grid od", lambda: grid_case(), dict(od_sample_count=12, monte_carlo_runs=9)),
    ("grid location", lambda: grid_case(), dict(target=T.LOCATION_ISOLATION, center=7, od_sample_count=6,
                                                monte_carlo_runs=5)),
    ("grid inter-region", lambda: grid_case(), dict(target=T.INTER_REGION, od_pairs=[(0, 19), (19, 0), (5, 14)],
                                                    monte_carlo_runs=4)),
    ("random multigraph a", lambda: random_case(11), dict(od_sample_count=8, monte_carlo_runs=6, seed=9)),
    ("random multigraph b", lambda: random_case(12), dict(od_sample_count=8, monte_carlo_runs=6, seed=2**64 - 2)),
    ("random multigraph c", lambda: random_case(13), dict(target=T.LOCATION_ISOLATION, od_sample_count=5,
                                                          monte_carlo_runs=3)),
    # more pairs than are measured together (1024), rejected ones among them
    ("grid inter-region long list", lambda: grid_case(),
     dict(target=T.INTER_REGION, od_pairs=[(i % 20, (7 * i + 3) % 23) for i in range(2500)], monte_carlo_runs=3)),
]


@pytest.mark.parametrize("name, make, fields", CASES, ids=[c[0] for c in CASES])
def test_runs_match_the_python_model(name, make, fields, thread_cap):
    n, listed = make()
    g, ch, si = setup(n, listed)
    edges = csr_edges(g)
    probs = probabilities(np.random.default_rng(len(name)), len(edges))
    c = config(exceedance_thresholds=[1.0, 1.05, 1.5, math.nan], **fields)
    probes, values, disconnected, counts = model_runs(n, edges, probs, c)

    results = []
    for threads in (1, 4):
        thread_cap(threads)
        results.append(nb.stochastic_fragility(g, ch, si, probs, c))
    res = results[0]
    assert res.probe_pairs == len(probes)
    assert res.runs == (c.monte_carlo_runs if probes else 0)
    assert res.run_values == pytest.approx(values, rel=1e-12)
    assert res.run_disconnected == disconnected
    if probes:
        assert res.edge_failure_frequency == [k / c.monte_carlo_runs for k in counts]
        check_statistics(res, c)
    # any thread count gives the same result, bit for bit
    fields_of = ["mean", "std_dev", "p50", "p90", "p99", "mean_disconnected_fraction", "exceedance", "run_values",
                 "run_disconnected", "edge_failure_frequency", "runs", "probe_pairs"]
    assert [getattr(results[1], f) for f in fields_of] == [getattr(res, f) for f in fields_of]


def test_nothing_fails_when_every_probability_is_zero():
    n, edges = grid_case(5, 5)
    g, ch, si = setup(n, edges)
    res = nb.stochastic_fragility(g, ch, si, [0.0] * g.edge_count, config(monte_carlo_runs=7, od_sample_count=10))
    assert res.probe_pairs == 10 and res.runs == 7
    assert res.run_values == [1.0] * 7
    assert res.run_disconnected == [0.0] * 7
    assert res.exceedance == [0.0, 0.0, 0.0]
    assert res.edge_failure_frequency == [0.0] * g.edge_count
    assert (res.mean, res.std_dev, res.p50, res.p99) == (1.0, 0.0, 1.0, 1.0)


def two_clusters():
    """Two 3x3 grids joined by one two-way bridge 8 <-> 9."""
    left = grid_edges(3, 3)
    right = [(u + 9, v + 9, w) for u, v, w in grid_edges(3, 3)]
    return 18, left + right + [(8, 9, 2.0), (9, 8, 2.0)]


def test_a_certain_bridge_failure_cuts_every_probe_across_it():
    n, listed = two_clusters()
    g, ch, si = setup(n, listed)
    edges = csr_edges(g)
    probs = [1.0 if {u, v} == {8, 9} else 0.0 for u, v, _ in edges]
    probs[edges.index((8, 9, 2.0))] = 7.0  # clamped to 1
    c = config(target=T.INTER_REGION, od_pairs=[(0, 17), (12, 3), (9, 5)], monte_carlo_runs=5)
    res = nb.stochastic_fragility(g, ch, si, probs, c)
    assert res.probe_pairs == 3
    assert res.run_values == [0.0] * 5
    assert res.run_disconnected == [1.0] * 5
    assert res.mean_disconnected_fraction == 1.0
    freq = dict(zip(((u, v) for u, v, _ in edges), res.edge_failure_frequency))
    assert freq[(8, 9)] == 1.0 and freq[(9, 8)] == 1.0
    assert sum(res.edge_failure_frequency) == 2.0


def test_a_failed_pair_blocks_its_parallel_edges_but_counts_only_itself():
    # 0 -> 1 twice (weights 1 and 2) and a detour 0 -> 2 -> 1 of length 10
    g, ch, si = setup(3, [(0, 1, 1.0), (0, 1, 2.0), (0, 2, 5.0), (2, 1, 5.0)])
    res = nb.stochastic_fragility(g, ch, si, [1.0, 0.0, 0.0, 0.0],
                                  config(target=T.INTER_REGION, od_pairs=[(0, 1)], monte_carlo_runs=3))
    assert res.run_values == [10.0] * 3
    assert res.edge_failure_frequency == [1.0, 0.0, 0.0, 0.0]


def test_single_run_and_no_run():
    n, edges = grid_case()
    g, ch, si = setup(n, edges)
    probs = [0.3] * g.edge_count
    one = nb.stochastic_fragility(g, ch, si, probs, config(monte_carlo_runs=1))
    assert one.runs == 1 and one.std_dev == 0.0
    assert one.p50 == one.p90 == one.p99 == one.run_values[0] == one.mean
    none = nb.stochastic_fragility(g, ch, si, probs, config(monte_carlo_runs=0, od_sample_count=4))
    assert none.runs == 0 and none.probe_pairs == 4
    assert none.run_values == none.run_disconnected == none.edge_failure_frequency == none.exceedance == []
    assert (none.mean, none.std_dev, none.p50, none.mean_disconnected_fraction) == (0.0, 0.0, 0.0, 0.0)


@pytest.mark.parametrize("fields", [
    dict(target=T.LOCATION_ISOLATION, center=3),  # node 3 has no out-edge
    dict(target=T.INTER_REGION, od_pairs=[(1, 1), (2, 9 + 7), (3, 0)]),  # equal ends, no node, no path
    dict(od_sample_count=0),
], ids=["isolated centre", "every pair rejected", "no probe wanted"])
def test_no_probe_gives_the_early_result(fields):
    g, ch, si = setup(9, [(0, 1, 1.0), (1, 2, 1.0), (2, 0, 1.0)])
    res = nb.stochastic_fragility(g, ch, si, [0.5] * 3, config(**fields))
    assert (res.probe_pairs, res.runs, res.run_values, res.edge_failure_frequency) == (0, 0, [], [])


def test_location_isolation_without_a_centre_starts_at_node_zero():
    n, edges = grid_case()
    g, ch, si = setup(n, edges)
    c = config(target=T.LOCATION_ISOLATION, od_sample_count=5, monte_carlo_runs=1)
    assert c.center == 4294967295
    res = nb.stochastic_fragility(g, ch, si, [0.0] * g.edge_count, c)
    probes = model_probes(n, all_pairs(n, csr_edges(g)), c)
    assert res.probe_pairs == len(probes) == 5 and all(s == 0 for s, _, _ in probes)


def test_a_threshold_equal_to_a_run_value_does_not_count():
    g, ch, si = setup(3, [(0, 1, 1.0), (0, 2, 1.0), (2, 1, 1.0)])
    c = config(target=T.INTER_REGION, od_pairs=[(0, 1)], monte_carlo_runs=3, exceedance_thresholds=[2.0, 1.999])
    res = nb.stochastic_fragility(g, ch, si, [1.0, 0.0, 0.0], c)
    assert res.run_values == [2.0] * 3
    assert res.exceedance == [0.0, 1.0]


def test_mismatched_inputs_are_refused():
    n, edges = grid_case()
    g, ch, si = setup(n, edges)
    with pytest.raises(ValueError, match="^stochastic_fragility: edge_probabilities length must equal edge_count$"):
        nb.stochastic_fragility(g, ch, si, [0.1] * (g.edge_count - 1))
    other_g, other_ch, other_si = setup(5, [(0, 1, 1.0)])
    with pytest.raises(ValueError, match="stochastic_fragility: the hierarchy must belong to the graph"):
        nb.stochastic_fragility(g, other_ch, si, [0.1] * g.edge_count)
    with pytest.raises(ValueError, match="stochastic_fragility: the shortcut index must belong"):
        nb.stochastic_fragility(g, ch, other_si, [0.1] * g.edge_count)
    with pytest.raises(TypeError):
        nb.stochastic_fragility(g, ch, si, "0.5")


def test_config_defaults_and_fields():
    c = nb.StochasticFragilityConfig()
    assert (c.monte_carlo_runs, c.seed, c.target, c.od_sample_count, c.center) == (
        100, 42, T.OD_DISTANCE_INFLATION, 50, 4294967295)
    assert c.od_pairs == [] and c.exceedance_thresholds == [1.5, 2.0, 3.0]
    assert [int(x) for x in (T.OD_DISTANCE_INFLATION, T.LOCATION_ISOLATION, T.INTER_REGION)] == [0, 1, 2]
    assert T.INTER_REGION != 2 and T(2) == T.INTER_REGION
    with pytest.raises(TypeError):
        c.target = 1
    with pytest.raises(TypeError):
        nb.StochasticFragilityResult()
    c.od_pairs.append((1, 2))
    assert c.od_pairs == []


def test_omitted_config_equals_a_default_one():
    n, edges = grid_case(6, 6)
    g, ch, si = setup(n, edges)
    probs = [0.05] * g.edge_count
    a = nb.stochastic_fragility(g, ch, si, probs)
    b = nb.stochastic_fragility(g, ch, si, probs, nb.StochasticFragilityConfig())
    assert a.runs == 100 and a.probe_pairs == 50
    assert a.run_values == b.run_values and a.edge_failure_frequency == b.edge_failure_frequency
