"""Inter-region fragility: the worked examples, every run value against a fresh scipy
search with the closed border edges removed (reference MT19937-64 shuffles), and
independence from the thread count."""
import functools
import math

import numpy as np
import pytest

import _nubrix as nb
from graph_helpers import load_dimacs
from reduced_oracle import box, graph_at, grid_regions, inter_region_model, jittered_grid
from region_oracle import region_spec

LEFT, RIGHT, FAR = box(0, 0, 10, 10), box(0, 10, 10, 20), box(0, 20, 10, 30)


def reduced_of(graph, regions):
    a = nb.assign_nodes_to_regions(graph, regions)
    return nb.build_reduced_geography_graph(graph, nb.build_ch(graph), a, nb.summarize_border_edges(graph, a)), a


def config(k_max=20, runs=10, seed=42):
    c = nb.InterRegionFragilityConfig()
    c.k_max, c.monte_carlo_runs, c.seed = k_max, runs, seed
    return c


def flat(result):
    """Every field of a result, floats by their exact text."""
    return [(p.source_region, p.target_region, repr(p.baseline_seconds), repr(p.auc_inflation),
             repr(p.auc_disconnection), p.shared_border_edges, p.k_used,
             [(lv.k, repr(lv.mean_seconds), repr(lv.std_seconds), repr(lv.disconnected_frac),
               [repr(x) for x in lv.run_values]) for lv in p.curve]) for p in result.pairs]


@pytest.fixture(scope="module")
def one_road():
    # L: 0 - 1 - 2, R: 3 - 4 - 5 on a line; the only link between them is the road 2 <-> 3.
    g = graph_at([(5, 2), (5, 5), (5, 8), (5, 12), (5, 15), (5, 18)],
                 [(0, 1), (1, 0), (1, 2), (2, 1), (2, 3), (3, 2), (3, 4), (4, 3), (4, 5), (5, 4)],
                 [1, 2, 3, 4, 5, 6, 7, 8, 9, 10])
    return reduced_of(g, [region_spec(LEFT, "L"), region_spec(RIGHT, "R")])[0]


def test_config_defaults():
    c = nb.InterRegionFragilityConfig()
    assert (c.k_max, c.monte_carlo_runs, c.seed) == (20, 10, 42)
    with pytest.raises(TypeError):
        c.k_max = -1


def test_one_road_between_two_regions(one_road):
    (p,) = nb.inter_region_fragility(one_road).pairs
    assert (p.source_region, p.target_region, p.baseline_seconds) == ("L", "R", 15.0)  # 1 -> 2 -> 3 -> 4: 3 + 5 + 7
    assert (p.shared_border_edges, p.k_used) == (2, 2)
    assert [lv.k for lv in p.curve] == [2, 1, 0]
    # Both entries close the one road, each direction of it: the road stays closed until the
    # second of them is reopened too, so only level 0 reaches R.
    assert [lv.disconnected_frac for lv in p.curve] == [1.0, 1.0, 0.0]
    assert [lv.run_values for lv in p.curve] == [[math.inf] * 10] * 2 + [[15.0] * 10]
    assert (p.curve[0].mean_seconds, p.curve[0].std_seconds) == (0.0, 0.0)
    assert p.auc_disconnection == pytest.approx(2 / 3)
    assert p.auc_inflation == 0.0


@pytest.mark.parametrize("k_max, runs, levels", [(0, 3, [0]), (1, 3, [1, 0]), (20, 0, [2, 1, 0])])
def test_level_counts(one_road, k_max, runs, levels):
    (p,) = nb.inter_region_fragility(one_road, config(k_max, runs)).pairs
    assert p.k_used == levels[0] and [lv.k for lv in p.curve] == levels
    assert all(len(lv.run_values) == runs for lv in p.curve)
    if runs == 0:
        assert all((lv.mean_seconds, lv.std_seconds, lv.disconnected_frac) == (0, 0, 0) for lv in p.curve)
        assert (p.auc_inflation, p.auc_disconnection) == (0.0, 0.0)
    if k_max == 0:
        assert p.curve[0].run_values == [p.baseline_seconds] * runs


def test_pairs_are_oriented_by_their_first_crossing_edge():
    # L -> R only by the one-way 2 -> 3 and R -> F only by the one-way 4 -> 6: neither pair can be
    # travelled backwards, and each pair's source is the tail of its first crossing edge.
    g = graph_at([(5, 5), (5, 8), (5, 9), (5, 12), (5, 15), (5, 22), (5, 25)],
                 [(0, 2), (2, 0), (2, 3), (3, 4), (4, 3), (4, 6), (5, 6), (6, 5), (1, 0)],
                 [1, 1, 2, 1, 1, 4, 1, 1, 1])
    r, _ = reduced_of(g, [region_spec(LEFT, "L"), region_spec(RIGHT, "R"), region_spec(FAR, "F")])
    pairs = nb.inter_region_fragility(r, config(runs=2)).pairs
    assert [(p.source_region, p.target_region, p.baseline_seconds) for p in pairs] == \
        [("L", "R", 4.0), ("R", "F", 4.0)]


def test_pairs_without_central_or_route_are_left_out():
    # F has no central (HIGHEST_DEGREE: its only node has no out-edge); L and R are joined one way, R -> L.
    g = graph_at([(5, 5), (5, 15), (5, 25)], [(1, 0), (1, 2)], [1, 1])
    a = nb.assign_nodes_to_regions(g, [region_spec(LEFT, "L"), region_spec(RIGHT, "R"), region_spec(FAR, "F")])
    c = nb.ReducedGraphConfig()
    c.method = nb.ReducedGraphConfig.Centrality.HIGHEST_DEGREE
    r = nb.build_reduced_geography_graph(g, nb.build_ch(g), a, nb.summarize_border_edges(g, a), c)
    assert r.central_of == {"R": 0}
    assert nb.inter_region_fragility(r).pairs == []
    # The central of L (node 0) cannot reach its border node 1, so R is out of its reach.
    cut, _ = reduced_of(graph_at([(5, 5), (5, 8), (5, 15)], [(1, 0), (1, 2)]),
                        [region_spec(LEFT, "L"), region_spec(RIGHT, "R")])
    assert cut.central_of == {"L": 0, "R": 1} and nb.inter_region_fragility(cut).pairs == []
    lone, _ = reduced_of(graph_at([(5, 5), (5, 15)]), [region_spec(LEFT, "L"), region_spec(RIGHT, "R")])
    assert lone.valid() and nb.inter_region_fragility(lone).pairs == []  # no adjacent regions
    empty, _ = reduced_of(graph_at([(5, 5)]), [])
    assert nb.inter_region_fragility(empty).pairs == []


LAYOUTS = {
    "ring": (12, 3, {(2, 2)}),            # 8 boxes around an unassigned corner: detours between any two
    "halves": (10, 2, {(1, 0), (1, 1)}),  # two boxes side by side: closing every crossing edge cuts them apart
}


@functools.lru_cache(maxsize=None)
def layout_case(name):
    side, cells, skip = LAYOUTS[name]
    g = jittered_grid(side, seed=3)
    reduced, a = reduced_of(g, grid_regions(side, cells, skip))
    return g, a, reduced


@pytest.fixture
def grid_case():
    return layout_case("ring")


@pytest.mark.parametrize("layout, k_max, runs, seed", [("ring", 5, 4, 42), ("ring", 40, 2, 2**64 - 1),
                                                       ("halves", 40, 3, 7)])
def test_run_values_match_fresh_searches(layout, k_max, runs, seed):
    g, a, reduced = layout_case(layout)
    result = nb.inter_region_fragility(reduced, config(k_max, runs, seed))
    model = inter_region_model(reduced, g, a, k_max, runs, seed)
    assert [(p.source_region, p.target_region) for p in result.pairs] == [m[:2] for m in model]
    assert len(model) == (1 if layout == "halves" else 10)
    for p, (_, _, base, n_edges, levels) in zip(result.pairs, model):
        assert p.baseline_seconds == pytest.approx(base, rel=1e-12)
        assert (p.shared_border_edges, p.k_used) == (n_edges, min(k_max, n_edges))
        assert [lv.k for lv in p.curve] == list(range(p.k_used, -1, -1))
        for lv, want in zip(p.curve, levels):
            np.testing.assert_allclose(lv.run_values, want, rtol=1e-12)
            connected = [x for x in want if np.isfinite(x)]
            assert lv.disconnected_frac == pytest.approx(1 - len(connected) / runs)
            assert lv.mean_seconds == pytest.approx(np.mean(connected) if connected else 0.0, rel=1e-12)
            assert lv.std_seconds == pytest.approx(np.std(connected, ddof=1) if len(connected) > 1 else 0.0,
                                                   rel=1e-9, abs=1e-9)
        assert p.curve[-1].run_values == [p.baseline_seconds] * runs
        means = [lv.mean_seconds for lv in p.curve]
        assert p.auc_inflation == pytest.approx(sum(m / base - 1 for m in means if m > 0) / len(means), rel=1e-12)
        assert p.auc_disconnection == pytest.approx(np.mean([lv.disconnected_frac for lv in p.curve]))
    if layout == "halves":
        assert result.pairs[0].curve[0].run_values == [math.inf] * runs
    else:
        assert all(p.auc_inflation > 0 for p in result.pairs)


def test_two_way_and_parallel_crossings_stay_closed_while_any_entry_is(thread_cap):
    # L (0, 1, 2) and R (3, 4, 5) are joined by the road 2 <-> 3 (3 each way) with a parallel
    # 2 -> 3 of 7, and by the road 1 <-> 4 (10 each way): five crossing entries on two node pairs.
    # Level k of every run is a fresh search with the first k entries of the run's order closed.
    g = graph_at([(5, 2), (5, 5), (5, 8), (5, 12), (5, 15), (5, 18)],
                 [(0, 1), (1, 0), (1, 2), (2, 1), (2, 3), (3, 2), (2, 3), (1, 4), (4, 1), (3, 4), (4, 3), (4, 5),
                  (5, 4)],
                 [1, 1, 2, 2, 3, 3, 7, 10, 10, 1, 1, 1, 1])
    reduced, a = reduced_of(g, [region_spec(LEFT, "L"), region_spec(RIGHT, "R")])
    for threads in (1, 3):
        thread_cap(threads)
        (p,) = nb.inter_region_fragility(reduced, config(k_max=20, runs=8, seed=5)).pairs
        ((_, _, base, n_edges, levels),) = inter_region_model(reduced, g, a, 20, 8, 5)
        assert (p.shared_border_edges, p.k_used, p.baseline_seconds) == (5, 5, base)
        assert [lv.run_values for lv in p.curve] == levels
    # With every entry closed R is out of reach; one entry fewer leaves a road closed in each run.
    assert p.curve[0].disconnected_frac == 1.0
    assert all(math.isinf(x) or x > base for x in p.curve[1].run_values)


def test_new_york_run_values_match_fresh_searches(data_dir):
    # Staten Island's north shore in 3 x 3 boxes: nearly every crossing road runs both ways, so
    # most runs close some road with two entries. Every run value is a fresh scipy search with
    # the run's first k crossing edges removed.
    dimacs = data_dir / "dimacs"
    ny = load_dimacs(dimacs / "USA-road-t.NY.gr.gz", dimacs / "USA-road-d.NY.co.gz")
    lat0, lon0, lat1, lon1 = 40.60, -74.12, 40.64, -74.06
    ring = nb.Polygon()
    ring.vertices = [nb.Coord(a, b) for a, b in box(lat0, lon0, lat1, lon1) + [(lat0, lon0)]]
    g = nb.extract_subgraph(ny, ring).graph
    dlat, dlon = (lat1 - lat0) / 3, (lon1 - lon0) / 3
    regions = [region_spec(box(lat0 + a * dlat, lon0 + b * dlon, lat0 + (a + 1) * dlat, lon0 + (b + 1) * dlon),
                           f"r{a}{b}") for a in range(3) for b in range(3)]
    reduced, a = reduced_of(g, regions)
    result = nb.inter_region_fragility(reduced, config(k_max=20, runs=4, seed=7))
    model = inter_region_model(reduced, g, a, 20, 4, 7)
    assert [(p.source_region, p.target_region) for p in result.pairs] == [m[:2] for m in model]
    assert len(model) == 14
    for p, (_, _, _, _, levels) in zip(result.pairs, model):
        for lv, want in zip(p.curve, levels):
            np.testing.assert_allclose(lv.run_values, want, rtol=1e-12)


def test_seeds_shift_the_runs(grid_case):
    _, _, reduced = grid_case
    first = nb.inter_region_fragility(reduced, config(6, 3, seed=100)).pairs
    again = nb.inter_region_fragility(reduced, config(6, 3, seed=100)).pairs
    shifted = nb.inter_region_fragility(reduced, config(6, 3, seed=101)).pairs
    for p, q, s in zip(first, again, shifted):
        for a, b, c in zip(p.curve, q.curve, s.curve):
            assert a.run_values == b.run_values
            assert a.run_values[1:] == c.run_values[:2]


def test_results_are_the_same_for_any_thread_count(grid_case, thread_cap):
    _, _, reduced = grid_case
    results = []
    for threads in (1, 3, 8):
        thread_cap(threads)
        results.append(flat(nb.inter_region_fragility(reduced, config(8, 6, 5))))
    assert results[0] == results[1] == results[2]


def test_nested_records_keep_their_parent_alive(one_road):
    curve = nb.inter_region_fragility(one_road).pairs[0].curve
    values = curve[2].run_values
    values[0] = -1.0
    assert curve[2].run_values[0] == 15.0  # a new list on every read
    assert curve[2].k == 0
