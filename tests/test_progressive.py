"""Progressive fragility: every level of every strategy's curve against a brute-force
recomputation (progressive_oracle: scipy on the area without the removed links), the
Monte Carlo statistics from the per-run values, the greedy orders against networkx
betweenness and brute-force county indexes, the curve's summary, the argument checks
and degenerate areas, and the Python API's records."""
import math

import pytest

import _nubrix as nb
from county_oracle import polygon
from graph_helpers import coo_graph
from location_oracle import located_random_graph
from progressive_oracle import NO_EDGE, Progressive, level_stats, removal_count

S = nb.SelectionStrategy
R = nb.RecomputeMode
# The random graphs lie in [45, 45.05] x [7, 7.05]; this box leaves out a strip.
RING = [(44.99, 6.99), (44.99, 7.06), (45.04, 7.06), (45.04, 6.99)]
KINDS = ["two-way", "one-way", "parallel"]


def config(ring=RING, strategy=S.MONTE_CARLO, od=None, seed=None, **fields):
    c = nb.ProgressiveFragilityConfig()
    c.base_config.boundary = polygon(ring)
    c.selection_strategy = strategy
    if od is not None:
        c.base_config.od_sample_count = od
    if seed is not None:
        c.base_config.seed = seed
    for name, value in fields.items():
        setattr(c, name, value)
    return c


def hierarchy(g):
    ch = nb.build_ch(g)
    return ch, nb.ShortcutIndex(ch)


@pytest.fixture(scope="module", params=[(KINDS[i % 3], seed) for i, seed in enumerate((4, 11, 23))],
                ids=lambda p: f"{p[0]}-{p[1]}")
def small(request):
    kind, seed = request.param
    g = located_random_graph(seed, 24 + seed % 7, kind)
    return (g, *hierarchy(g), Progressive(g, RING))


def fields(r):
    """Every field of a result, for equality across runs."""
    return (r.auc_raw, r.auc_normalized, r.auc_excess, r.critical_k, r.jump_detected, r.jump_at_k, r.jump_magnitude,
            list(r.removal_sequence), r.strategy_used, r.subgraph_nodes, r.subgraph_edges, r.k_max_used,
            [(lv.k, lv.mean_composite, lv.std_composite, lv.p25, lv.p50, lv.p75, lv.p90, lv.iqr,
              lv.fraction_disconnected, list(lv.run_values), lv.removed_edge) for lv in r.curve])


def check_summary(r, c):
    """The summary fields recomputed from the curve."""
    m = [lv.mean_composite for lv in r.curve]
    k = r.k_max_used
    assert len(m) == k + 1 and m[0] == 0.0 and r.curve[0].k == 0
    assert r.auc_raw == pytest.approx(sum(m), rel=1e-12, abs=1e-15)
    assert r.auc_normalized == pytest.approx(sum(m) / (k + 1), rel=1e-12, abs=1e-15)
    assert r.auc_excess == pytest.approx(sum(m) / k, rel=1e-12, abs=1e-15)
    assert r.critical_k == next((i for i in range(1, k + 1) if m[i] > c.critical_k_threshold), -1)
    threshold, best, at = 0.01 * c.jump_detection_delta, 0.0, -1
    for i in range(1, k + 1):
        step = m[i] - m[i - 1]
        if step > threshold and step > best:
            best, at = step, i
    assert (r.jump_detected, r.jump_at_k, r.jump_magnitude) == (at > 0, at, best)


# --- the strategies against brute force ------------------------------------------------


def test_monte_carlo_levels_are_the_runs_scores(small):
    g, ch, index, o = small
    c = config(od=30, monte_carlo_runs=5, k_max=6, base_seed=9)
    r = nb.progressive_fragility(g, ch, index, c)
    runs = o.monte_carlo(c)
    k = removal_count(len(o.local), c)
    assert (r.k_max_used, r.subgraph_nodes, r.subgraph_edges) == (k, o.n, len(o.local))
    assert [lv.k for lv in r.curve] == list(range(k + 1))
    assert list(r.curve[0].run_values) == [] and r.curve[0].std_composite == 0.0
    for j, lv in enumerate(r.curve[1:], start=1):
        values = [run[j - 1] for run in runs]
        assert list(lv.run_values) == values  # in run order
        mean, std, p25, p50, p75, p90, iqr, disconnected = level_stats(list(lv.run_values))
        assert lv.mean_composite == pytest.approx(mean, rel=1e-12, abs=1e-15)
        assert lv.std_composite == pytest.approx(std, rel=1e-9, abs=1e-15)
        assert (lv.p25, lv.p50, lv.p75, lv.p90, lv.iqr, lv.fraction_disconnected) == (p25, p50, p75, p90, iqr,
                                                                                        disconnected)
    assert r.removal_sequence == [] and all(lv.removed_edge == NO_EDGE for lv in r.curve)
    assert r.strategy_used == S.MONTE_CARLO
    check_summary(r, c)


def betweenness_scores(o):
    """networkx edge betweenness of the area (weighted, directed, every source) per candidate."""
    nx = pytest.importorskip("networkx")
    G = nx.DiGraph()
    G.add_nodes_from(range(o.n))
    for u, v, w in o.area.edges:
        G.add_edge(u, v, weight=w)
    score = nx.edge_betweenness_centrality(G, normalized=False, weight="weight")
    return [score[e] for e in o.local]


@pytest.mark.parametrize("seed, kind", [(5, "one-way"), (8, "two-way"), (13, "one-way")])
def test_greedy_betweenness_removes_by_betweenness(seed, kind):
    g = located_random_graph(seed, 30, kind, simple=True)  # one edge, hence one score, per pair
    ch, index = hierarchy(g)
    o = Progressive(g, RING)
    c = config(strategy=S.GREEDY_BETWEENNESS, od=5, seed=3, k_max=7)
    r = nb.progressive_fragility(g, ch, index, c)
    k = removal_count(len(o.local), c)
    scores = betweenness_scores(o)
    removed = [o.candidates.index(e) for e in r.removal_sequence]
    # Scores never rise along the order and nothing left behind beats what was taken.
    taken = [scores[i] for i in removed]
    assert all(a >= b - 1e-9 for a, b in zip(taken, taken[1:]))
    assert max((scores[i] for i in range(len(scores)) if i not in removed), default=-1) <= taken[-1] + 1e-9
    if kind == "one-way":  # no equal pairs of directions: ties are zero scores, kept in candidate order
        expected = sorted(range(len(scores)), key=lambda i: (-round(scores[i], 9), i))[:k]
        assert removed == expected
    values = o.betweenness_levels(c, removed)
    assert [lv.k for lv in r.curve] == list(range(k + 1))
    assert [lv.mean_composite for lv in r.curve[1:]] == pytest.approx(values, rel=1e-12, abs=1e-15)
    assert [lv.removed_edge for lv in r.curve] == [NO_EDGE] + list(r.removal_sequence)
    assert all((lv.std_composite, lv.p50, lv.fraction_disconnected, list(lv.run_values)) == (0.0, 0.0, 0.0, [])
               for lv in r.curve)
    check_summary(r, c)


@pytest.mark.parametrize("mode", [R.FULL_RECOMPUTE, R.FAST_APPROXIMATE])
def test_greedy_fragility_takes_the_largest_county_index(small, mode):
    g, ch, index, o = small
    c = config(strategy=S.GREEDY_FRAGILITY, od=60, seed=5, k_max=3, recompute_mode=mode)
    r = nb.progressive_fragility(g, ch, index, c)
    intact = nb.county_fragility_index(g, ch, index, c.base_config)
    sequence, values = o.greedy_fragility(c, intact, mode == R.FAST_APPROXIMATE)
    assert r.removal_sequence == sequence
    assert [lv.mean_composite for lv in r.curve[1:]] == pytest.approx(values, rel=1e-12)
    assert [lv.removed_edge for lv in r.curve] == [NO_EDGE] + sequence
    assert [lv.k for lv in r.curve] == list(range(len(sequence) + 1))
    check_summary(r, c)


def test_fast_mode_makes_the_same_choices_shifted_alike(small):
    g, ch, index, _ = small
    full = nb.progressive_fragility(g, ch, index, config(strategy=S.GREEDY_FRAGILITY, k_max=3))
    fast = nb.progressive_fragility(g, ch, index, config(strategy=S.GREEDY_FRAGILITY, k_max=3,
                                                         recompute_mode=R.FAST_APPROXIMATE))
    assert fast.removal_sequence == full.removal_sequence
    shifts = [a.mean_composite - b.mean_composite for a, b in zip(fast.curve[1:], full.curve[1:])]
    assert shifts == pytest.approx([shifts[0]] * len(shifts), abs=1e-12)


@pytest.mark.parametrize("strategy", [S.MONTE_CARLO, S.GREEDY_BETWEENNESS, S.GREEDY_FRAGILITY])
def test_same_result_on_any_thread_count(thread_cap, strategy):
    g = located_random_graph(77, 160, "parallel")
    ch, index = hierarchy(g)
    c = config(strategy=strategy, k_max=4, monte_carlo_runs=9, od=40)
    thread_cap(1)
    one = fields(nb.progressive_fragility(g, ch, index, c))
    thread_cap(4)
    assert fields(nb.progressive_fragility(g, ch, index, c)) == one


def test_a_level_that_cuts_off_every_trip_scores_one():
    """Two nodes joined both ways: removing either direction closes the link, so every
    run's level 1 reaches no pair, scores 1.0 and counts as disconnected."""
    g = coo_graph(2, [(0, 1, 2.0), (1, 0, 2.0)], coords=[(45.01, 7.01), (45.02, 7.02)])
    ch, index = hierarchy(g)
    r = nb.progressive_fragility(g, ch, index, config(monte_carlo_runs=3))
    assert r.k_max_used == 1
    level = r.curve[1]
    assert list(level.run_values) == [1.0, 1.0, 1.0]
    assert (level.mean_composite, level.fraction_disconnected, level.p90) == (1.0, 1.0, 1.0)
    assert (r.critical_k, r.jump_at_k, r.jump_magnitude) == (1, 1, 1.0)
    b = nb.progressive_fragility(g, ch, index, config(strategy=S.GREEDY_BETWEENNESS))
    assert b.curve[1].mean_composite == 1.0 and b.removal_sequence == [b.curve[1].removed_edge]


# --- k, arguments and degenerate areas ---------------------------------------------------


def path_graph(edges):
    """A path of `edges` one-way edges 0 -> 1 -> ..., all inside RING."""
    n = edges + 1
    return coo_graph(n, [(i, i + 1, 1.0 + i) for i in range(edges)],
                     coords=[(45.0 + 0.03 * i / n, 7.01) for i in range(n)])


@pytest.mark.parametrize("edges, k_max, fraction, k", [
    (10, 0, 0.3, 3), (7, 0, 0.5, 3), (3, 0, 0.5, 1), (10, 5, 0.01, 0), (10, 20, 0.0, 9),
    (10, 0, math.inf, 9), (10, 0, 3.0e38, 9), (10, 2, -1.0, 2), (6, 1, 0.99, 5),
])
def test_k_from_the_candidate_count(edges, k_max, fraction, k):
    g = path_graph(edges)
    ch, index = hierarchy(g)
    c = config(k_max=k_max, k_max_fraction=fraction, monte_carlo_runs=2)
    r = nb.progressive_fragility(g, ch, index, c)
    assert r.k_max_used == k
    assert len(r.curve) == (k + 1 if k else 0)
    assert (r.subgraph_nodes, r.subgraph_edges) == (edges + 1, edges)


@pytest.mark.parametrize("ring, strategy, fields_, message", [
    (RING[:2], S.MONTE_CARLO, dict(k_max=0, monte_carlo_runs=0, od=0), "boundary polygon must have at least 3"),
    ([], S.GREEDY_FRAGILITY, {}, "boundary polygon must have at least 3 vertices"),
    (RING, S.MONTE_CARLO, dict(k_max=0, monte_carlo_runs=0), "k_max must be > 0 or k_max_fraction must be > 0"),
    (RING, S.MONTE_CARLO, dict(k_max=0, k_max_fraction=math.nan), "k_max must be > 0 or k_max_fraction must be"),
    (RING, S.MONTE_CARLO, dict(monte_carlo_runs=0, od=0), "monte_carlo_runs must be > 0 for MONTE_CARLO strategy"),
    (RING, S.GREEDY_BETWEENNESS, dict(od=0), "od_sample_count must be > 0 for MC/greedy-betweenness"),
    (RING, S.MONTE_CARLO, dict(od=0), "od_sample_count must be > 0 for MC/greedy-betweenness"),
])
def test_argument_errors_in_their_order(small, ring, strategy, fields_, message):
    g, ch, index, _ = small
    fields_ = dict(fields_)
    od = fields_.pop("od", None)
    with pytest.raises(ValueError, match=f"^progressive_fragility: {message}"):
        nb.progressive_fragility(g, ch, index, config(ring, strategy, od=od, **fields_))


def test_greedy_fragility_accepts_no_draws_and_refuses_another_graphs_hierarchy(small):
    g, ch, index, o = small
    r = nb.progressive_fragility(g, ch, index, config(strategy=S.GREEDY_FRAGILITY, od=0, k_max=2))
    # Without draws every candidate scores alike: the first ones in list order go.
    assert r.removal_sequence == o.candidates[:2]
    other = path_graph(3)
    other_ch, other_index = hierarchy(other)
    with pytest.raises(ValueError, match="hierarchy must belong to the graph"):
        nb.progressive_fragility(g, other_ch, other_index, config(strategy=S.GREEDY_FRAGILITY))
    # The other strategies do not read the hierarchy.
    assert nb.progressive_fragility(g, other_ch, other_index, config(k_max=2, monte_carlo_runs=2)).k_max_used == 2


def test_a_strategy_outside_the_enum_is_refused_before_any_run():
    c = nb.ProgressiveFragilityConfig()
    with pytest.raises(ValueError, match=r"^ProgressiveFragilityConfig\.selection_strategy: the value 7 is no member "
                                         r"of SelectionStrategy \(GREEDY_FRAGILITY, GREEDY_BETWEENNESS, MONTE_CARLO\)$"):
        c.selection_strategy = S(7)
    assert c.selection_strategy == S.MONTE_CARLO


@pytest.mark.parametrize("strategy", [S.MONTE_CARLO, S.GREEDY_FRAGILITY, S.GREEDY_BETWEENNESS])
def test_degenerate_areas_give_a_result_without_curve(small, strategy):
    g, ch, index, _ = small
    lat, lon = g.node_coordinates()[0]
    nothing = [(44.5, 6.5), (44.5, 6.6), (44.6, 6.6)]
    one_node = [(lat - 1e-9, lon - 1e-9), (lat - 1e-9, lon + 1e-9), (lat + 1e-9, lon + 1e-9), (lat + 1e-9, lon - 1e-9)]
    for ring in (nothing, one_node):
        r = nb.progressive_fragility(g, ch, index, config(ring, strategy))
        assert r.strategy_used == strategy
        assert (r.subgraph_nodes, r.subgraph_edges, r.k_max_used, r.curve, r.removal_sequence) == (0, 0, 0, [], [])
        assert (r.critical_k, r.jump_at_k, r.jump_detected, r.auc_raw) == (-1, -1, False, 0.0)
    # One edge: the subgraph counts are filled, but there is nothing to choose from.
    single = coo_graph(3, [(0, 1, 1.0)], coords=[(45.01, 7.01), (45.02, 7.02), (46.0, 7.0)])
    s_ch, s_index = hierarchy(single)
    r = nb.progressive_fragility(single, s_ch, s_index, config(strategy=strategy))
    assert (r.subgraph_nodes, r.subgraph_edges, r.k_max_used, r.curve) == (2, 1, 0, [])


# --- the Python records -------------------------------------------------------------------


def test_config_defaults_and_views():
    c = nb.ProgressiveFragilityConfig()
    assert (c.selection_strategy, c.k_max, c.k_max_fraction, c.monte_carlo_runs, c.base_seed, c.recompute_mode,
            c.critical_k_threshold, c.jump_detection_delta) == (S.MONTE_CARLO, 5, 0.0, 50, 42, R.FULL_RECOMPUTE,
                                                                0.7, 0.15)
    b, d = c.base_config, nb.CountyFragilityConfig()
    assert (b.boundary.vertices, b.betweenness_samples, b.od_sample_count, b.seed) == ([], 0, 100, 42)
    assert (b.weights.bridge_weight, b.weights.connectivity_weight, b.weights.accessibility_weight,
            b.weights.fragility_weight) == (d.weights.bridge_weight, d.weights.connectivity_weight,
                                            d.weights.accessibility_weight, d.weights.fragility_weight)
    b.seed = 99  # a view into the config
    assert c.base_config.seed == 99
    d.od_sample_count = 7
    c.base_config = d  # copied in
    d.od_sample_count = 8
    assert c.base_config.od_sample_count == 7
    c.k_max_fraction = 0.1
    assert c.k_max_fraction == pytest.approx(0.1, rel=1e-7) and c.k_max_fraction != 0.1  # single precision
    with pytest.raises(TypeError):
        c.selection_strategy = 1
    with pytest.raises(TypeError):
        c.recompute_mode = 0
    with pytest.raises(TypeError):
        c.k_max = -1
    assert [m for m in R.__members__] == ["FULL_RECOMPUTE", "FAST_APPROXIMATE"]
    assert (int(R.FULL_RECOMPUTE), int(R.FAST_APPROXIMATE)) == (0, 1)
    g = path_graph(2)
    with pytest.raises(ValueError, match="boundary polygon must have at least 3 vertices"):
        nb.progressive_fragility(g, *hierarchy(g), nb.ProgressiveFragilityConfig())


@pytest.mark.parametrize("name", ["KLevelResult", "ProgressiveFragilityResult"])
def test_output_records_have_no_constructor(name):
    with pytest.raises(TypeError, match="No constructor defined!$"):
        getattr(nb, name)()


def test_results_are_read_only_views_that_keep_their_owner(small):
    g, ch, index, _ = small
    r = nb.progressive_fragility(g, ch, index, config(strategy=S.GREEDY_BETWEENNESS, k_max=2))
    level = r.curve[2]
    expected = (level.k, level.mean_composite, level.removed_edge)
    del r
    assert (level.k, level.mean_composite, level.removed_edge) == expected
    with pytest.raises(AttributeError):
        level.k = 5
    with pytest.raises(TypeError):
        nb.progressive_fragility(g, ch, index)
    with pytest.raises(TypeError):
        nb.progressive_fragility(g, ch, None, config())
    assert nb.progressive_fragility.__doc__.splitlines()[2] == \
        "Progressive elimination fragility: degradation curve under sequential edge removal"


def test_the_call_releases_the_interpreter_lock(ticks_during):
    g = located_random_graph(3, 900, "two-way")
    ch, index = hierarchy(g)
    c = config(od=200, monte_carlo_runs=40, k_max=40)
    assert ticks_during(lambda: nb.progressive_fragility(g, ch, index, c)) >= 3
