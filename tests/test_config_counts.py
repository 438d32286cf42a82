"""Counts from configs and failure rounds: memory follows the graph and the work done.

Each case sets one count to 2^31 - 1 on a 400-node graph and runs in a child process
whose address space is limited to 2.5 GiB: the call either gives its result quickly
or refuses the count with a ValueError naming the field, before anything is
allocated; never MemoryError, a crash or a kill. Counts that fit are still
honoured in full (the result holds as many entries as the count asks for).
"""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _nubrix as nb
from graph_helpers import CHILD_PEAK_KIB
from location_oracle import CENTER, located_random_graph

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
BIG = 2**31 - 1
LIMIT = 5 << 29  # 2.5 GiB of address space in the child
TESTS = os.path.dirname(os.path.abspath(__file__))

SETUP = f"""
import resource, sys, time
sys.path.insert(0, {TESTS!r})
import numpy as np
import _nubrix as nb
from county_oracle import county_config
from location_oracle import located_random_graph
from reduced_oracle import grid_regions, jittered_grid
BIG = {BIG}
g = located_random_graph(5, 400, "two-way")
ch = nb.build_ch(g)
index = nb.ShortcutIndex(ch)
RING = [(44.99, 6.99), (44.99, 7.06), (45.06, 7.06), (45.06, 6.99)]

def county(**fields):
    return county_config(RING, **{{"od_sample_count": 20, "betweenness_samples": 10, **fields}})

def place(**fields):
    c = nb.LocationFragilityConfig()
    c.center = nb.Coord(45.025, 7.025)
    c.radius_meters = 3000.0
    for name, value in fields.items():
        setattr(c, name, value)
    return c

def with_fields(c, **fields):
    for name, value in fields.items():
        setattr(c, name, value)
    return c

def tiles(location):
    t = with_fields(nb.TileConfig(), min_lat=45.0, max_lat=45.05, min_lon=7.0, max_lon=7.05, tile_size_meters=3000.0)
    t.location_config = location
    return t

def reduced():
    grid = jittered_grid(20, 3)
    a = nb.assign_nodes_to_regions(grid, grid_regions(20, 3))
    return nb.build_reduced_geography_graph(grid, nb.build_ch(grid), a, nb.summarize_border_edges(grid, a))

def rounds(*given):
    r = np.full(g.edge_count, np.nan)
    r[:len(given)] = given
    return r

resource.setrlimit(resource.RLIMIT_AS, ({LIMIT}, {LIMIT}))
"""

# name: (call, message start of the refusal)
CASES = {
    "location-angular-bins": ("nb.location_fragility(g, ch, place(angular_bins=BIG))",
                              "location_fragility: angular_bins = 2147483647 needs"),
    "location-monte-carlo-runs": ("nb.location_fragility(g, ch, place(monte_carlo_runs=BIG))",
                                  "location_fragility: monte_carlo_runs = 2147483647 needs"),
    "tiled-angular-bins": ("nb.tiled_fragility_analysis(g, ch, tiles(place(angular_bins=BIG)))",
                           "tiled_fragility_analysis: location_config.angular_bins = 2147483647 needs"),
    "tiled-monte-carlo-runs": ("nb.tiled_fragility_analysis(g, ch, tiles(place(monte_carlo_runs=BIG)))",
                               "location_fragility: monte_carlo_runs = 2147483647 needs"),
    "county-od-sample-count": ("nb.county_fragility_index(g, ch, index, county(od_sample_count=BIG))",
                               "county_fragility_index: od_sample_count = 2147483647 needs"),
    "progressive-monte-carlo-runs": (
        "nb.progressive_fragility(g, ch, index, with_fields(nb.ProgressiveFragilityConfig(), base_config=county(), "
        "monte_carlo_runs=BIG))", "progressive_fragility: monte_carlo_runs = 2147483647 needs"),
    "progressive-od-sample-count": (
        "nb.progressive_fragility(g, ch, index, with_fields(nb.ProgressiveFragilityConfig(), "
        "base_config=county(od_sample_count=BIG), monte_carlo_runs=2))",
        "progressive_fragility: base_config.od_sample_count = 2147483647 needs"),
    "progressive-betweenness-od-sample-count": (
        "nb.progressive_fragility(g, ch, index, with_fields(nb.ProgressiveFragilityConfig(), "
        "base_config=county(od_sample_count=BIG), selection_strategy=nb.SelectionStrategy.GREEDY_BETWEENNESS))",
        "progressive_fragility: base_config.od_sample_count = 2147483647 needs"),
    "scenario-od-sample-count": (
        "nb.scenario_fragility(g, ch, index, with_fields(nb.ScenarioConfig(), baseline=county(od_sample_count=BIG), "
        "blocked_edges=[(0, 1)]))", "scenario_fragility: baseline.od_sample_count = 2147483647 needs"),
    "ensemble-num-runs": (
        "nb.ensemble_fragility(g, ch, index, with_fields(nb.EnsembleConfig(), base_config=county(), num_runs=BIG))",
        "ensemble_fragility: num_runs = 2147483647 needs"),
    "ensemble-od-sample-count": (
        "nb.ensemble_fragility(g, ch, index, with_fields(nb.EnsembleConfig(), base_config=county(od_sample_count=BIG), "
        "num_runs=2))", "ensemble_fragility: base_config.od_sample_count = 2147483647 needs"),
    "sensitivity-grid-points": (
        "nb.weight_sensitivity(g, ch, index, with_fields(nb.WeightSensitivityConfig(), base_config=county(), "
        "grid_points=BIG))", "weight_sensitivity: grid_points = 2147483647 needs"),
    "sensitivity-od-sample-count": (
        "nb.weight_sensitivity(g, ch, index, with_fields(nb.WeightSensitivityConfig(), "
        "base_config=county(od_sample_count=BIG)))",
        "weight_sensitivity: base_config.od_sample_count = 2147483647 needs"),
    "stochastic-monte-carlo-runs": (
        "nb.stochastic_fragility(g, ch, index, np.full(g.edge_count, 0.1), "
        "with_fields(nb.StochasticFragilityConfig(), monte_carlo_runs=BIG))",
        "stochastic_fragility: monte_carlo_runs = 2147483647 needs"),
    "stochastic-od-sample-count": (
        "nb.stochastic_fragility(g, ch, index, np.full(g.edge_count, 0.1), "
        "with_fields(nb.StochasticFragilityConfig(), od_sample_count=BIG, monte_carlo_runs=2))",
        "stochastic_fragility: od_sample_count = 2147483647 needs"),
    "inter-region-monte-carlo-runs": (
        "nb.inter_region_fragility(reduced(), with_fields(nb.InterRegionFragilityConfig(), monte_carlo_runs=BIG))",
        "inter_region_fragility: monte_carlo_runs = 2147483647 needs"),
    "stratified-total-samples": ("nb.stratified_sample(g, ch, with_fields(nb.SamplingConfig(), total_samples=BIG))",
                                 "stratified_sample: total_samples = 2147483647 needs"),
    "simplify-degradation-samples": (
        "nb.simplify_graph(g, ch, index, with_fields(nb.SimplificationConfig(), degradation_samples=BIG))",
        "simplify_graph: degradation_samples = 2147483647 needs"),
    "disruption-largest-round": ("nb.network_disruption(g, rounds(BIG))",
                                 "network_disruption: the largest failure_round = 2147483647 needs"),
    "disruption-rounds-near-the-limit": ("nb.network_disruption(g, rounds(0, BIG, BIG - 1, 3))",
                                         "network_disruption: the largest failure_round = 2147483647 needs"),
    # Counts that only bound the work or are clamped to the graph: a quick normal result.
    "location-sample-count": ("nb.location_fragility(g, ch, place(sample_count=BIG))", None),
    "county-betweenness-samples": ("nb.county_fragility_index(g, ch, index, county(betweenness_samples=BIG))", None),
    "progressive-k-max": ("nb.progressive_fragility(g, ch, index, with_fields(nb.ProgressiveFragilityConfig(), "
                          "base_config=county(), k_max=BIG, monte_carlo_runs=2))", None),
    "inter-region-k-max": ("nb.inter_region_fragility(reduced(), with_fields(nb.InterRegionFragilityConfig(), "
                           "k_max=BIG, monte_carlo_runs=2))", None),
    "sampler-target-count": ("nb.EdgeSampler(g).sample(with_fields(nb.SamplerConfig(), target_count=BIG))", None),
    "stratified-distance-strata": (
        "nb.stratified_sample(g, ch, with_fields(nb.SamplingConfig(), distance_strata=BIG, total_samples=50))", None),
    "alternatives": ("nb.find_alternative_routes(ch, 0, 5, with_fields(nb.ViaPathConfig(), max_alternatives=BIG))",
                     None),
    "landmarks": ("nb.precompute_landmarks(g, BIG)", None),
    # Capped at the node count, the count still asks for 2 x 20,000^2 distances.
    "landmarks-large-graph": ("nb.precompute_landmarks(nb.make_tree_with_bridges(20000, 0), BIG)",
                              "precompute_landmarks: num_landmarks = 2147483647 needs"),
    "natural-connectivity-lanczos-steps": ("nb.natural_connectivity(g, 1, BIG)", None),
    "natural-connectivity-lanczos-steps-large-graph": (
        "nb.natural_connectivity(nb.make_tree_with_bridges(20000, 0), 1, BIG)",
        "natural_connectivity: lanczos_steps = 2147483647 needs"),
}


def run_limited(call):
    code = SETUP + textwrap.dedent(f"""
        start = time.monotonic()
        try:
            {call}
            print("RESULT")
        except ValueError as e:
            print("ValueError:", e)
        print("seconds", time.monotonic() - start)
        print("peak", {CHILD_PEAK_KIB})
    """)
    env = dict(os.environ, OMP_NUM_THREADS="2")
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=240, env=env)


@pytest.mark.skipif(SANITIZED, reason="an address-space limit does not mix with the sanitizer's shadow memory")
@pytest.mark.parametrize("case", CASES)
def test_huge_counts_give_a_result_or_name_their_field(case):
    call, refusal = CASES[case]
    out = run_limited(call)
    assert out.returncode == 0, out.stderr[-2000:]
    if refusal is None:
        assert "RESULT" in out.stdout, out.stdout
    else:
        line = next(x for x in out.stdout.splitlines() if x.startswith("ValueError:"))
        assert line.startswith("ValueError: " + refusal), line
        assert "more than this process can hold (2684354560 bytes)" in line
    assert float(out.stdout.split("seconds")[1].split()[0]) < 60.0, out.stdout
    assert int(out.stdout.split("peak")[1]) < 1024 * 1024, out.stdout  # KiB: well below the limit


# ---------------------------------------------------------------------------------------------
# counts that fit are honoured in full


@pytest.fixture(scope="module")
def located():
    g = located_random_graph(5, 120, "two-way")
    return g, nb.build_ch(g)


def test_the_disruption_curve_keeps_every_stage_up_to_the_largest_round(located):
    g, _ = located
    r = np.full(g.edge_count, np.nan)
    r[0], r[1] = 3.0, 200000.0
    d = nb.network_disruption(g, r)
    assert len(d.severed_fraction) == 200001
    # Stages 0 .. 2 miss both edges, 3 .. 199999 the second only; the last stage has every edge.
    assert d.severed_fraction[200000] == d.severed_fraction[4] == d.severed_fraction[199999]
    assert d.severed_fraction[0] == d.severed_fraction[2]


def test_many_sectors_and_runs_are_all_reported(located):
    g, ch = located
    c = nb.LocationFragilityConfig()
    c.center = nb.Coord(*CENTER)
    c.radius_meters = 3000.0
    c.angular_bins = 100000
    c.monte_carlo_runs = 300
    r = nb.location_fragility(g, ch, c)
    assert len(r.directional_fragility) == 100000
    assert r.curve and all(len(level.run_values) == 300 for level in r.curve)




# Counts whose memory is known by what the refusal says it holds, as bytes for a count c (a
# double is 8 bytes): (case, bytes for c).
MEMORY_OF_COUNT = [
    ("stochastic-monte-carlo-runs", lambda c: 3 * 8 * c),  # three values per run
    ("disruption-largest-round", lambda c: 8 * (c + 1)),   # one entry per stage 0..c
    ("landmarks-large-graph", lambda c: 2 * c * 20000 * 8),  # two tables of one entry per node
]


@pytest.mark.skipif(SANITIZED, reason="an address-space limit does not mix with the sanitizer's shadow memory")
@pytest.mark.parametrize("case, need", MEMORY_OF_COUNT, ids=[row[0] for row in MEMORY_OF_COUNT])
def test_a_count_between_the_ceilings_is_refused(case, need):
    """A count whose entries need 1.4 times what the process can hold: more than it can hold,
    less than twice it, so a check that counted half the bytes per entry would let it through
    (and the allocation would fail). The refusal names the bytes the entries take."""
    call, refusal = CASES[case]
    count = 1
    while need(count * 2) <= 1.4 * LIMIT:
        count *= 2
    low, high = count, count * 2  # the largest count needing at most 1.4 times the limit
    while high - low > 1:
        mid = (low + high) // 2
        low, high = (mid, high) if need(mid) <= 1.4 * LIMIT else (low, mid)
    count = low
    assert LIMIT < need(count) < 2 * LIMIT
    out = run_limited(call.replace("BIG", str(count)))
    assert out.returncode == 0, out.stderr[-2000:]
    line = next((x for x in out.stdout.splitlines() if x.startswith("ValueError:")), out.stdout)
    assert line.startswith("ValueError: " + refusal.replace(str(BIG), str(count))), line
    assert f" needs {need(count)} bytes " in line and "more than this process can hold (2684354560 bytes)" in line
