"""Location fragility and its tiled form: every curve level against a brute-force
measure (scipy on the graph without the closed pairs), the three strategies'
removal orders against their definitions, the degenerate places, the Python
API's records, and the tile grid."""
import math
import pickle

import numpy as np
import pytest

import _nubrix as nb
from graph_helpers import coo_graph, load_dimacs, located_graph
from location_oracle import CENTER, Location, config, key, level_stats, located_random_graph, ring_polygon

S = nb.SelectionStrategy
KINDS = ["two-way", "one-way", "parallel"]


@pytest.fixture(scope="module", params=[(KINDS[i % 3], seed) for i, seed in enumerate((3, 17, 29, 41, 58, 60))],
                ids=lambda p: f"{p[0]}-{p[1]}")
def small(request):
    kind, seed = request.param
    g = located_random_graph(seed, 30 + seed % 11, kind)
    return g, nb.build_ch(g)


def summary(r):
    """Every field of a result, for equality across runs."""
    return (r.isolation_risk, r.auc_normalized, r.baseline_isolation_risk, r.directional_coverage,
            list(r.directional_fragility), r.directional_asymmetry, list(r.removal_sequence), r.strategy_used,
            r.reachable_nodes, r.sp_edges_total, r.sp_edges_removed, r.subgraph_nodes, r.subgraph_edges,
            [(lv.k, lv.mean_isolation_risk, lv.std_isolation_risk, lv.p50, lv.p90, lv.mean_disconnected_frac,
              lv.mean_distance_inflation, list(lv.run_values)) for lv in r.curve])


def check_common(r, o, closed_final):
    assert r.reachable_nodes == o.reachable
    assert r.sp_edges_total == len(o.sp) and r.sp_edges_removed == o.k
    assert r.subgraph_nodes == o.n
    assert len(r.curve) == o.k + 1
    for lv in r.curve:
        assert lv.mean_disconnected_frac == 0.0 and lv.mean_distance_inflation == 0.0
    means = [lv.mean_isolation_risk for lv in r.curve]
    assert r.auc_normalized == pytest.approx(sum(means) / len(means), rel=1e-12, abs=1e-15)
    assert r.isolation_risk == next(lv.mean_isolation_risk for lv in r.curve if lv.k == o.k)
    assert r.baseline_isolation_risk == next(lv.mean_isolation_risk for lv in r.curve if lv.k == 0)
    coverage, fragility, asymmetry = o.final(closed_final)
    assert r.directional_coverage == coverage
    assert list(r.directional_fragility) == fragility
    assert r.directional_asymmetry == pytest.approx(asymmetry, rel=1e-12, abs=1e-15)


# --- the three strategies against brute force ----------------------------------------


def test_monte_carlo_levels_are_the_runs_risks(small):
    g, ch = small
    c = config(monte_carlo_runs=5)
    r = nb.location_fragility(g, ch, c)
    o = Location(g, c)
    assert o.k >= 2
    runs = [o.curve(o.monte_carlo_order(run)) for run in range(5)]
    assert [lv.k for lv in r.curve] == list(range(o.k, -1, -1))
    for i, lv in enumerate(r.curve):
        values = [run[i] for run in runs]
        assert list(lv.run_values) == values  # in run order
        mean, std, p50, p90 = level_stats(values)
        assert lv.mean_isolation_risk == pytest.approx(mean, rel=1e-12, abs=1e-15)
        assert lv.std_isolation_risk == pytest.approx(std, rel=1e-9, abs=1e-15)
        assert (lv.p50, lv.p90) == (p50, p90)
    assert r.removal_sequence == [] and r.strategy_used == S.MONTE_CARLO
    first = o.monte_carlo_order(0)[:o.k]
    check_common(r, o, {key(u, v) for u, v, _ in first})


def betweenness_order(g, o):
    """Shortest-path edges by descending edge betweenness over every source
    (networkx, weighted, directed), ties by (tail, head) then list order."""
    nx = pytest.importorskip("networkx")
    G = nx.DiGraph()
    G.add_nodes_from(range(g.node_count))
    for u, v, w in zip(*(a.tolist() for a in g.to_coo())):
        G.add_edge(u, v, weight=w)
    score = nx.edge_betweenness_centrality(G, normalized=False, weight="weight")
    ranked = sorted(range(len(o.sp)), key=lambda i: (-round(score[o.sp[i][:2]], 6), o.sp[i][0], o.sp[i][1], i))
    return [o.sp[i] for i in ranked]


@pytest.mark.parametrize("seed, kind", [(5, "two-way"), (8, "one-way"), (12, "two-way")])
def test_greedy_betweenness_removes_by_betweenness(seed, kind):
    g = located_random_graph(seed, 40, kind, simple=True)  # one edge, hence one score, per pair
    c = config(strategy=S.GREEDY_BETWEENNESS, betweenness_samples=1000, removal_fraction=0.2)
    r = nb.location_fragility(g, nb.build_ch(g), c)
    o = Location(g, c)
    order = betweenness_order(g, o)
    assert r.removal_sequence == [e[:2] for e in order[:o.k]]
    values = o.curve(order)
    assert [lv.k for lv in r.curve] == list(range(o.k, -1, -1))
    assert [lv.mean_isolation_risk for lv in r.curve] == values
    assert [list(lv.run_values) for lv in r.curve] == [[v] for v in values]
    assert all((lv.std_isolation_risk, lv.p50, lv.p90) == (0.0, 0.0, 0.0) for lv in r.curve)
    check_common(r, o, {key(u, v) for u, v, _ in order[:o.k]})


def test_greedy_fragility_takes_the_riskiest_edge_each_step(small):
    g, ch = small
    c = config(strategy=S.GREEDY_FRAGILITY, removal_fraction=0.15)
    r = nb.location_fragility(g, ch, c)
    o = Location(g, c)
    sequence, risks = o.greedy_fragility()
    assert r.removal_sequence == sequence
    assert [lv.k for lv in r.curve] == list(range(o.k + 1))
    assert r.curve[0].mean_isolation_risk == 0.0 and list(r.curve[0].run_values) == []
    assert [lv.mean_isolation_risk for lv in r.curve[1:]] == risks
    assert [list(lv.run_values) for lv in r.curve[1:]] == [[x] for x in risks]
    assert r.baseline_isolation_risk == 0.0
    check_common(r, o, {key(u, v) for u, v in sequence})


# --- several entries of one node pair ---------------------------------------------------


def doubled_pairs():
    """The place 0 reaches 1 by two identical edges (2) beside a heavier one (7), both
    ways; 1 - 2 is a road, 3 a neighbour of 0 with a one-way detour 3 -> 2 (6), and 4
    hangs off 2 by a road (3) and off 0 by a one-way 0 -> 4 (9). Both 0 -> 1 edges lie
    on shortest paths, so a removal of every shortest-path edge holds the pair {0, 1}
    twice."""
    coords = [CENTER, (45.028, 7.025), (45.031, 7.027), (45.025, 7.029), (45.022, 7.031)]
    edges = [(0, 1, 2), (0, 1, 2), (0, 1, 7), (1, 0, 2), (1, 0, 2), (1, 2, 1), (2, 1, 1), (0, 3, 1), (3, 0, 1),
             (3, 2, 6), (2, 4, 3), (4, 2, 3), (0, 4, 9)]
    return located_graph(coords, [e[:2] for e in edges], [e[2] for e in edges])


def duplicated_pairs_in(order):
    keys = [key(u, v) for u, v, _ in order]
    return len(keys) - len(set(keys))


@pytest.mark.parametrize("graph", ["hand-made", "parallel-3", "parallel-60"])
def test_a_pair_stays_closed_while_any_of_its_entries_is_removed(graph):
    # Every level equals a fresh search with exactly the first k entries removed: putting back
    # the later of two entries of one pair leaves the pair closed.
    g = doubled_pairs() if graph == "hand-made" else located_random_graph(int(graph[9:]), 40, "parallel")
    ch = nb.build_ch(g)
    c = config(monte_carlo_runs=6, removal_fraction=1.0 if graph == "hand-made" else 0.6)
    r = nb.location_fragility(g, ch, c)
    o = Location(g, c)
    runs = [o.monte_carlo_order(run)[:o.k] for run in range(6)]
    assert all(duplicated_pairs_in(order) > 0 for order in runs)
    want = [o.curve(order) for order in runs]
    for i, lv in enumerate(r.curve):
        assert list(lv.run_values) == [run[i] for run in want], f"k = {lv.k}"
    check_common(r, o, {key(u, v) for u, v, _ in runs[0]})

    # The betweenness order holds the pair {0, 1} twice as well (or some pair, on the random graphs).
    c = config(strategy=S.GREEDY_BETWEENNESS, betweenness_samples=100, removal_fraction=1.0)
    r = nb.location_fragility(g, ch, c)
    o = Location(g, c)
    order = [(u, v, None) for u, v in r.removal_sequence]
    assert duplicated_pairs_in(order) > 0
    assert [lv.mean_isolation_risk for lv in r.curve] == o.curve(order)


def test_hand_made_levels_in_numbers():
    # Run 0 of the hand-made graph, level by level: the pair {0, 1} counts while either entry is removed.
    g = doubled_pairs()
    c = config(monte_carlo_runs=1, removal_fraction=1.0)
    r = nb.location_fragility(g, nb.build_ch(g), c)
    o = Location(g, c)
    order = o.monte_carlo_order(0)
    first = next(i for i, e in enumerate(order) if e[:2] == (0, 1))
    second = next(i for i, e in enumerate(order) if e[:2] == (0, 1) and i > first)
    for k in range(first + 1, second + 1):  # one entry of {0, 1} still removed: the pair is closed
        closed = {key(u, v) for u, v, _ in order[:k]}
        assert key(0, 1) in closed
        assert r.curve[o.k - k].run_values[0] == o.risk(closed)


def test_tiles_count_every_entry_of_a_pair():
    # A tile runs the same analysis at its centre: its Monte Carlo levels follow the same rule.
    g = doubled_pairs()
    t = nb.TileConfig()
    t.tile_size_meters = 2000.0
    t.min_lat, t.min_lon = CENTER[0] - 1000.0 / 111320.0, CENTER[1] - 0.012
    t.max_lat, t.max_lon = t.min_lat, t.min_lon
    t.location_config.monte_carlo_runs = 5
    t.location_config.removal_fraction = 1.0
    r = nb.tiled_fragility_analysis(g, nb.build_ch(g), t)
    (tile,) = r.tiles
    c = config(monte_carlo_runs=5, removal_fraction=1.0)
    c.center = tile.center
    o = Location(g, c)
    want = [o.curve(o.monte_carlo_order(run)) for run in range(5)]
    assert [list(lv.run_values) for lv in tile.fragility.curve] == [[w[i] for w in want] for i in range(o.k + 1)]


def test_new_york_levels_match_fresh_searches(data_dir):
    # A 1 km place on Staten Island: the New York graph has thousands of duplicated node pairs,
    # and with seed 10 runs 3 and 5 each remove both entries of one of them. The input is the
    # analysed disc itself, so the oracle's graph is the working graph node for node.
    dimacs = data_dir / "dimacs"
    ny = load_dimacs(dimacs / "USA-road-t.NY.gr.gz", dimacs / "USA-road-d.NY.co.gz")
    center = nb.Coord(40.59, -74.10)
    disc = nb.extract_subgraph(ny, ring_polygon(center, 1100.0)).graph
    c = config(radius_meters=1000.0, angular_bins=12, seed=10, removal_fraction=0.2, monte_carlo_runs=6)
    c.center = center
    r = nb.location_fragility(disc, nb.build_ch(disc), c)
    o = Location(disc, c)
    assert (r.subgraph_nodes, r.sp_edges_total, o.k) == (323, 326, 66)
    runs = [o.monte_carlo_order(run)[:o.k] for run in range(6)]
    assert [duplicated_pairs_in(order) for order in runs] == [0, 0, 0, 1, 0, 1]
    want = [o.curve(order) for order in runs]
    for i, lv in enumerate(r.curve):
        assert list(lv.run_values) == [run[i] for run in want], f"k = {lv.k}"


@pytest.mark.parametrize("strategy", [S.MONTE_CARLO, S.GREEDY_BETWEENNESS, S.GREEDY_FRAGILITY])
def test_same_result_on_any_thread_count(thread_cap, strategy):
    g = located_random_graph(77, 400, "parallel")
    ch = nb.build_ch(g)
    c = config(strategy=strategy, removal_fraction=0.05, monte_carlo_runs=6)
    thread_cap(1)
    one = summary(nb.location_fragility(g, ch, c))
    thread_cap(4)
    assert summary(nb.location_fragility(g, ch, c)) == one


# --- K, samples and degenerate places ----------------------------------------------------


def chain(n, one_way=True):
    """Nodes 0 .. n along a line of latitude, each joined to the next."""
    coords = [(45.0, 7.0 + 0.001 * i) for i in range(n + 1)]
    edges = [(i, i + 1) for i in range(n)]
    if not one_way:
        edges += [(i + 1, i) for i in range(n)]
    return located_graph(coords, edges)


@pytest.mark.parametrize("fraction, k", [(0.1, 1), (0.0, 1), (-0.5, 1), (float("nan"), 1), (0.25, 3), (0.35, 4),
                                         (1.0, 10), (7.0, 10), (float("inf"), 10)])
def test_removal_count_in_single_precision(fraction, k):
    # Ten shortest-path edges: 10 x 0.1f is 1 in single precision (2 in double).
    g = chain(10)
    c = nb.LocationFragilityConfig()
    c.center = nb.Coord(45.0, 7.0)
    c.removal_fraction = fraction
    c.monte_carlo_runs = 1
    r = nb.location_fragility(g, nb.build_ch(g), c)
    assert r.sp_edges_total == 10
    assert r.sp_edges_removed == k and len(r.curve) == k + 1


def test_sample_count_zero_makes_every_risk_zero(small):
    g, ch = small
    r = nb.location_fragility(g, ch, config(sample_count=0, monte_carlo_runs=3))
    assert r.sp_edges_total > 0
    assert all(v == 0.0 for lv in r.curve for v in lv.run_values)
    assert (r.isolation_risk, r.auc_normalized, r.directional_coverage) == (0.0, 0.0, 1.0)


def test_monte_carlo_without_runs_still_measures_the_final_state(small):
    g, ch = small
    r = nb.location_fragility(g, ch, config(monte_carlo_runs=0))
    assert len(r.curve) == r.sp_edges_removed + 1
    assert all(list(lv.run_values) == [] and lv.mean_isolation_risk == 0.0 for lv in r.curve)
    assert (r.isolation_risk, r.auc_normalized, r.baseline_isolation_risk) == (0.0, 0.0, 0.0)
    # The final state is run 0's first K removals, as with runs.
    with_runs = nb.location_fragility(g, ch, config(monte_carlo_runs=3))
    assert len(r.directional_fragility) == 8
    assert (r.directional_coverage, list(r.directional_fragility), r.directional_asymmetry) == (
        with_runs.directional_coverage, list(with_runs.directional_fragility), with_runs.directional_asymmetry)


@pytest.mark.parametrize("strategy", [S.MONTE_CARLO, S.GREEDY_BETWEENNESS, S.GREEDY_FRAGILITY])
def test_graph_without_coordinates_gives_an_empty_result(strategy):
    g = nb.make_grid_graph(4, 4)
    c = nb.LocationFragilityConfig()
    c.strategy = strategy
    r = nb.location_fragility(g, nb.build_ch(g), c)
    assert repr(r) == "LocationFragilityResult(isolation_risk=0.000000, reachable=0, sp_edges=0)"
    assert r.strategy_used == strategy
    assert (list(r.curve), list(r.directional_fragility), list(r.removal_sequence)) == ([], [], [])
    assert (r.subgraph_nodes, r.subgraph_edges, r.reachable_nodes, r.sp_edges_removed) == (0, 0, 0, 0)


def test_partly_filled_results():
    c = nb.LocationFragilityConfig()
    c.center = nb.Coord(45.0, 7.0)
    # Two nodes in the disc: fewer than 3.
    two = located_graph([(45.0, 7.0), (45.0, 7.001), (50.0, 7.0)], [(0, 1), (1, 0)])
    r = nb.location_fragility(two, nb.build_ch(two), c)
    assert (r.subgraph_nodes, r.reachable_nodes) == (0, 0)
    # The place reaches only itself.
    lonely = located_graph([(45.0, 7.0), (45.0, 7.001), (45.0, 7.002)], [(1, 2), (2, 1), (1, 0)])
    r = nb.location_fragility(lonely, nb.build_ch(lonely), c)
    assert (r.subgraph_nodes, r.subgraph_edges, r.reachable_nodes, r.sp_edges_total) == (3, 3, 1, 0)
    assert list(r.curve) == []


def test_place_between_two_nodes_goes_to_the_lower_id():
    # Nodes 0 and 1 lie at exactly the same distance from the centre; only 1 has
    # out-edges. The place is node 0, which reaches nothing but itself.
    c = nb.LocationFragilityConfig()
    c.center = nb.Coord(45.0, 7.0)
    coords = [(45.0, 6.5), (45.0, 7.5), (45.0, 7.6), (45.0, 7.7)]
    g = located_graph(coords, [(1, 2), (2, 3), (1, 3)])
    assert nb.location_fragility(g, nb.build_ch(g), c).reachable_nodes == 1
    # The same with the two ids swapped: the place is the node with out-edges,
    # which reaches itself, 2 and 3.
    g = located_graph([coords[1], coords[0], coords[2], coords[3]], [(0, 2), (2, 3), (0, 3)])
    assert nb.location_fragility(g, nb.build_ch(g), c).reachable_nodes == 3


@pytest.mark.parametrize("rows, cols, nodes", [(25, 20, 500), (23, 22, 502)])
def test_discs_above_500_nodes_are_contracted(rows, cols, nodes):
    # A two-way lattice: only its four corners have two neighbours, so the
    # contraction of 506 nodes keeps 502; 500 nodes are kept as they are.
    coords, edges = [], []
    for i in range(rows):
        for j in range(cols):
            coords.append((45.0 + 0.001 * i, 7.0 + 0.001 * j))
            if j + 1 < cols:
                edges += [(i * cols + j, i * cols + j + 1), (i * cols + j + 1, i * cols + j)]
            if i + 1 < rows:
                edges += [(i * cols + j, (i + 1) * cols + j), ((i + 1) * cols + j, i * cols + j)]
    g = located_graph(coords, edges)
    r = nb.location_fragility(g, nb.build_ch(g), config(monte_carlo_runs=1, sample_count=20))
    assert r.subgraph_nodes == nodes
    assert r.reachable_nodes == nodes


def test_a_contraction_below_ten_nodes_is_not_used():
    # 501 nodes on a two-way line contract to its two ends: the line is kept.
    g = chain(500, one_way=False)
    c = nb.LocationFragilityConfig()
    c.center = nb.Coord(45.0, 7.25)
    c.monte_carlo_runs = 1
    r = nb.location_fragility(g, nb.build_ch(g), c)
    assert (r.subgraph_nodes, r.subgraph_edges) == (501, 1000)


def test_the_disc_keeps_only_nearby_nodes():
    # A 1 km radius (1.1 km disc) around node 0: nodes 0.5 and 1.0 km east are in,
    # 1.5 km east is out.
    east = 1.0 / (111.32 * math.cos(math.radians(45.0)))
    coords = [(45.0, 7.0), (45.0, 7.0 + 0.5 * east), (45.0, 7.0 + 1.0 * east), (45.0, 7.0 + 1.5 * east)]
    g = located_graph(coords, [(0, 1), (1, 2), (2, 3), (1, 0), (2, 1), (3, 2)])
    c = nb.LocationFragilityConfig()
    c.center = nb.Coord(45.0, 7.0)
    c.radius_meters = 1000.0
    r = nb.location_fragility(g, nb.build_ch(g), c)
    assert (r.subgraph_nodes, r.subgraph_edges, r.reachable_nodes) == (3, 4, 3)


# --- errors, records and the enum ----------------------------------------------------------


def test_errors(small):
    g, ch = small
    c = config(angular_bins=0)
    with pytest.raises(ValueError, match="^location_fragility: angular_bins must be >= 1$"):
        nb.location_fragility(g, ch, c)
    other = nb.build_ch(nb.make_grid_graph(2, 2))
    with pytest.raises(ValueError, match="hierarchy must belong to the graph"):
        nb.location_fragility(g, other, config())
    with pytest.raises(TypeError):
        nb.location_fragility(None, ch, config())
    with pytest.raises(TypeError):
        nb.location_fragility(g, ch, None)


def test_config_defaults_and_views():
    c = nb.LocationFragilityConfig()
    assert (c.center.lat, c.center.lon, c.radius_meters, c.angular_bins) == (0.0, 0.0, 80467.0, 8)
    assert c.removal_fraction == 0.10000000149011612
    assert (c.sample_count, c.strategy, c.monte_carlo_runs, c.betweenness_samples, c.seed) == (
        200, S.MONTE_CARLO, 20, 100, 42)
    strategy = c.strategy
    c.strategy = S.GREEDY_FRAGILITY
    assert strategy == S.GREEDY_FRAGILITY  # a view of the field
    center = c.center
    center.lat = 3.0
    assert c.center.lat == 3.0
    with pytest.raises(TypeError):
        c.strategy = 2
    with pytest.raises(TypeError):
        c.angular_bins = -1
    assert c.angular_bins == 8

    t = nb.TileConfig()
    assert (t.min_lat, t.max_lat, t.min_lon, t.max_lon, t.tile_size_meters) == (0.0, 0.0, 0.0, 0.0, 16000.0)
    assert t.location_config.radius_meters == 80467.0 and t.location_config.strategy == S.MONTE_CARLO
    t.location_config.radius_meters = 5.0
    assert t.location_config.radius_meters == 5.0
    separate = nb.LocationFragilityConfig()
    t.location_config = separate
    separate.radius_meters = 7.0
    assert t.location_config.radius_meters == 80467.0


def test_selection_strategy_enum():
    assert [(m, int(v)) for m, v in S.__members__.items()] == [
        ("GREEDY_FRAGILITY", 0), ("GREEDY_BETWEENNESS", 1), ("MONTE_CARLO", 2)]
    assert S.MONTE_CARLO != 2 and int(S.MONTE_CARLO) == 2 and S(2) == S.MONTE_CARLO
    assert pickle.loads(pickle.dumps(S.GREEDY_BETWEENNESS)) == S.GREEDY_BETWEENNESS
    assert not hasattr(nb, "MONTE_CARLO")


def test_result_views_keep_their_owner(small):
    g, ch = small
    r = nb.location_fragility(g, ch, config(monte_carlo_runs=2))
    level = r.curve[0]
    del r
    assert level.k >= 1 and len(level.run_values) == 2
    with pytest.raises(AttributeError):
        level.k = 3


# --- tiles ---------------------------------------------------------------------------------

DLAT = 16000.0 / 111320.0


def test_default_tile_config_gives_one_tile():
    g = located_graph([(5.0, 5.0), (5.0, 5.001), (5.0, 5.002)], [(0, 1), (1, 2)])
    r = nb.tiled_fragility_analysis(g, nb.build_ch(g), nb.TileConfig())
    assert (r.rows, r.cols, len(r.tiles)) == (1, 1, 1)
    assert (r.tiles[0].center.lat, r.tiles[0].center.lon) == (0.5 * DLAT, 0.5 * 16000.0 / 111320.0)
    # Far from every node but the place is still the nearest node: a partly filled result.
    assert (r.mean_isolation_risk, r.max_isolation_risk, r.min_isolation_risk) == (0.0, 0.0, 0.0)
    assert (r.max_risk_location.lat, r.max_risk_location.lon) == (0.0, 0.0)


@pytest.mark.parametrize("height, rows", [(2 * DLAT, 2), (2 * DLAT * 1.001, 3), (0.0, 1)])
def test_rows_are_the_ceiling_of_the_box_height(height, rows):
    g = located_graph([(0.0, 0.0), (0.0, 0.001)], [(0, 1)])
    t = nb.TileConfig()
    t.max_lat = height
    t.location_config.monte_carlo_runs = 0
    r = nb.tiled_fragility_analysis(g, nb.build_ch(g), t)
    assert (r.rows, r.cols) == (rows, 1)
    assert [tile.center.lat for tile in r.tiles] == [(i + 0.5) * DLAT for i in range(rows)]


def two_islands(offset_km):
    """Two copies of one small network, each around the centre of its tile of a
    2 x 1 grid (1 km tiles), and the tile config; both tiles get the same result."""
    t = nb.TileConfig()
    t.tile_size_meters = 1000.0
    t.min_lat, t.max_lat, t.min_lon, t.max_lon = 45.0, 45.0 + 2 * 1000.0 / 111320.0, 7.0, 7.001
    t.location_config.radius_meters = 300.0
    t.location_config.monte_carlo_runs = 4
    dlat = 1000.0 / 111320.0
    mid = math.radians(45.0 + dlat)
    dlon = 1000.0 / (math.cos(mid) * 111320.0)
    local = [(0.0, 0.0), (0.001, 0.0), (0.0, 0.001), (-0.001, 0.0), (0.0, -0.001), (0.001, 0.001)]
    edges = [(0, 1), (1, 0), (0, 2), (2, 0), (0, 3), (3, 0), (0, 4), (4, 0), (1, 5), (5, 2)]
    coords, all_edges = [], []
    for island in range(2):
        lat, lon = 45.0 + (island + 0.5) * dlat, 7.0 + 0.5 * dlon
        coords += [(lat + a * offset_km, lon + b * offset_km) for a, b in local]
        all_edges += [(u + 6 * island, v + 6 * island) for u, v in edges]
    return located_graph(coords, all_edges), t


def test_equal_largest_risks_point_at_the_first_tile(thread_cap):
    g, t = two_islands(1.0)
    r = nb.tiled_fragility_analysis(g, nb.build_ch(g), t)
    assert (r.rows, r.cols) == (2, 1)
    a, b = r.tiles[0].fragility, r.tiles[1].fragility
    assert a.isolation_risk == b.isolation_risk > 0.0
    assert r.max_isolation_risk == a.isolation_risk
    assert (r.max_risk_location.lat, r.max_risk_location.lon) == (r.tiles[0].center.lat, r.tiles[0].center.lon)
    assert r.min_isolation_risk == a.isolation_risk and r.mean_isolation_risk == a.isolation_risk


@pytest.mark.parametrize("tiles", [4, 5, 9])
def test_tiles_run_alike_on_any_thread_count(thread_cap, tiles):
    g = located_random_graph(31, 300, "two-way")
    ch = nb.build_ch(g)
    t = nb.TileConfig()
    t.min_lat, t.min_lon = 45.0, 7.0
    t.tile_size_meters = 2000.0
    t.max_lat = 45.0 + 2000.0 / 111320.0 * (tiles - 0.5)
    t.max_lon = 7.0 + 0.001
    t.location_config.radius_meters = 2500.0
    t.location_config.monte_carlo_runs = 3
    t.location_config.strategy = S.GREEDY_FRAGILITY
    thread_cap(1)
    one = nb.tiled_fragility_analysis(g, ch, t)
    thread_cap(4)
    many = nb.tiled_fragility_analysis(g, ch, t)
    assert (one.rows, one.cols) == (tiles, 1)
    assert [summary(x.fragility) for x in many.tiles] == [summary(x.fragility) for x in one.tiles]
    for tile in one.tiles:
        local = nb.LocationFragilityConfig()
        local.center = tile.center
        local.radius_meters, local.monte_carlo_runs, local.strategy = 2500.0, 3, S.GREEDY_FRAGILITY
        assert summary(nb.location_fragility(g, ch, local)) == summary(tile.fragility)
    risks = [x.fragility.isolation_risk for x in one.tiles]
    assert one.mean_isolation_risk == pytest.approx(sum(risks) / len(risks))
    assert (one.max_isolation_risk, one.min_isolation_risk) == (max(risks + [0.0]), min(risks + [1.0]))


@pytest.mark.parametrize("field, value, message", [
    ("min_lat", 1.0, "min_lat must be <= max_lat"),
    ("min_lon", 1.0, "min_lon must be <= max_lon"),
    ("max_lat", float("nan"), "the box edges must be finite"),
    ("max_lon", float("inf"), "the box edges must be finite"),
    ("tile_size_meters", 0.0, "tile_size_meters must be a finite number > 0"),
    ("tile_size_meters", -5.0, "tile_size_meters must be a finite number > 0"),
    ("tile_size_meters", float("nan"), "tile_size_meters must be a finite number > 0"),
    ("tile_size_meters", float("inf"), "tile_size_meters must be a finite number > 0"),
])
def test_bad_tile_configs_are_refused(field, value, message):
    g = located_graph([(0.0, 0.0), (0.0, 0.001)], [(0, 1)])
    t = nb.TileConfig()
    setattr(t, field, value)
    with pytest.raises(ValueError, match=f"^tiled_fragility_analysis: {message}"):
        nb.tiled_fragility_analysis(g, nb.build_ch(g), t)


def test_oversized_grids_and_bad_location_configs_are_refused():
    g = located_graph([(0.0, 0.0), (0.0, 0.001)], [(0, 1)])
    ch = nb.build_ch(g)
    t = nb.TileConfig()
    t.max_lat, t.max_lon, t.tile_size_meters = 80.0, 80.0, 1.0  # about 8.9e6 x 8.9e6 tiles
    with pytest.raises(ValueError, match="must have at most 4294967295 tiles"):
        nb.tiled_fragility_analysis(g, ch, t)
    t = nb.TileConfig()
    t.location_config.angular_bins = 0
    with pytest.raises(ValueError, match="angular_bins must be >= 1"):
        nb.tiled_fragility_analysis(g, ch, t)
    with pytest.raises(ValueError, match="hierarchy must belong to the graph"):
        nb.tiled_fragility_analysis(g, nb.build_ch(nb.make_grid_graph(3, 3)), nb.TileConfig())


def test_tile_results_are_views(small):
    g, t = two_islands(1.0)
    r = nb.tiled_fragility_analysis(g, nb.build_ch(g), t)
    tile = r.tiles[1]
    fragility = tile.fragility
    del r, tile
    assert fragility.reachable_nodes > 0
