"""Graph simplification from Python: the pipeline's stages and reports, the
degradation estimate against scipy on the same sampled pairs, bridges against
networkx, polylines against the original chains, the EdgeGeometry class, and
snap_quality."""
import gc
import heapq
import math
import threading

import networkx as nx
import numpy as np
import pytest
from scipy.sparse.csgraph import dijkstra

import _nubrix as nb
import nubrix
from graph_helpers import both_ways, graph, weighted_graph
from graph_helpers import edge_list as coo_rows
from osm_fixture_files import CAR
from reference_rng import Mt19937_64, bounded
from scipy_oracle import scipy_distances, scipy_matrix

RADIUS = 600.0


# --- graphs ------------------------------------------------------------------------------

def road_like(seed, side=6, with_coords=True):
    """A grid of junctions whose links are chains of 0 to 3 intermediate nodes, some
    one-way, plus dead-end spurs (bridges through degree-2 nodes) and an isolated
    node; random real weights, no parallel edges, distinct coordinates."""
    rng = np.random.default_rng(seed)
    coords = [(43.7 + 0.01 * (i // side), 7.4 + 0.01 * (i % side)) for i in range(side * side)]
    edges = []

    def chain(a, b, two_way):
        nodes = [a]
        for _ in range(int(rng.integers(0, 4))):
            ca, cb = coords[a], coords[b]
            f = rng.uniform(0.1, 0.9)
            coords.append((ca[0] + f * (cb[0] - ca[0]) + rng.uniform(-1e-3, 1e-3),
                           ca[1] + f * (cb[1] - ca[1]) + rng.uniform(-1e-3, 1e-3)))
            nodes.append(len(coords) - 1)
        nodes.append(b)
        for x, y in zip(nodes, nodes[1:]):
            w = float(rng.uniform(5.0, 200.0))
            edges.append((x, y, w))
            if two_way:
                edges.append((y, x, float(rng.uniform(5.0, 200.0))))

    for r in range(side):
        for c in range(side):
            u = r * side + c
            if c + 1 < side and rng.random() < 0.9:
                chain(u, u + 1, rng.random() < 0.8)
            if r + 1 < side and rng.random() < 0.9:
                chain(u, u + side, rng.random() < 0.8)
    for _ in range(side):
        root = int(rng.integers(0, side * side))
        coords.append((coords[root][0] + rng.uniform(0.001, 0.004), coords[root][1] + rng.uniform(0.001, 0.004)))
        tip = len(coords) - 1
        chain(root, tip, True)
    coords.append((44.0, 8.0))  # isolated
    n = len(coords)
    s = np.array([e[0] for e in edges], np.uint32)
    t = np.array([e[1] for e in edges], np.uint32)
    w = np.array([e[2] for e in edges])
    return nb.Graph.from_coo(n, s, t, w, np.array(coords) if with_coords else None)


@pytest.fixture(scope="module")
def monaco():
    """The Monaco extract that ships with the examples."""
    return nb.load_osm_graph(str(nubrix.datasets.monaco()), CAR)


@pytest.fixture(scope="module")
def rome(data_dir):
    """rome99 with each node's arcs listed lightest first. The file holds parallel
    arcs, and where they join two chain nodes degree-2 contraction takes the first
    one in CSR order: listed this way that is the lightest, so distances between
    kept nodes must come out unchanged."""
    rows = [line.split() for line in (data_dir / "dimacs" / "rome99.gr").read_text().splitlines()
            if line.startswith("a ")]
    a = np.array([[int(r[1]), int(r[2]), float(r[3])] for r in rows])
    a = a[np.lexsort((a[:, 2], a[:, 0]))]
    n = int(a[:, :2].max())
    return nb.Graph.from_coo(n, (a[:, 0] - 1).astype(np.uint32), (a[:, 1] - 1).astype(np.uint32), a[:, 2])


def jittered(g, seed):
    """The same graph with a small random amount added to every weight, so that no
    two kept nodes lie at exactly the same distance from a dropped one."""
    s, t, w = g.to_coo()
    w = w + np.random.default_rng(seed).uniform(0.0, 0.01, len(w))
    return nb.Graph.from_coo(g.node_count, s, t, w)


def config(**fields):
    c = nb.SimplificationConfig()
    for k, v in fields.items():
        setattr(c, k, v)
    return c


# --- independent oracles ------------------------------------------------------------------

def bridge_pairs(g):
    """Bridges of the undirected view: networkx bridges of the simple graph whose
    pair carries at most two CSR edges (both directions counted)."""
    s, t, _ = g.to_coo()
    multiplicity = {}
    for u, v in zip(s.tolist(), t.tolist()):
        if u != v:
            key = (min(u, v), max(u, v))
            multiplicity[key] = multiplicity.get(key, 0) + 1
    simple = nx.Graph()
    simple.add_nodes_from(range(g.node_count))
    simple.add_edges_from(multiplicity)
    return sorted((min(u, v), max(u, v)) for u, v in nx.bridges(simple) if multiplicity[(min(u, v), max(u, v))] <= 2)


def nearest_kept(adj, node, kept):
    """(kept node, detour) nearest along outgoing edges by paths shorter than RADIUS."""
    if node in kept:
        return node, 0.0
    dist = {node: 0.0}
    heap = [(0.0, node)]
    while heap:
        d, x = heapq.heappop(heap)
        if d > dist[x]:
            continue
        if x in kept:
            return x, d
        for y, w in adj[x]:
            nd = d + w
            if nd < RADIUS and nd < dist.get(y, math.inf):
                dist[y] = nd
                heapq.heappush(heap, (nd, y))
    return None, math.inf


def expected_degradation(original, result, samples, seed):
    """The estimate recomputed from the same draws: the reference MT19937-64, scipy
    distances on both graphs, a plain bounded Dijkstra for dropped endpoints."""
    n = original.node_count
    rng = Mt19937_64(seed)
    draws = [(bounded(rng, n), bounded(rng, n)) for _ in range(3 * samples)]
    # Original distances of the draws, 100 sources at a time, as far as needed.
    matrix = scipy_matrix(original)
    connected, d0 = [], []
    for start in range(0, len(draws), 100):
        chunk = draws[start:start + 100]
        rows = dijkstra(matrix, indices=[s for s, _ in chunk])
        for (s, t), row in zip(chunk, rows):
            if len(connected) < samples and s != t and np.isfinite(row[t]):
                connected.append((s, t))
                d0.append(row[t])
        if len(connected) == samples:
            break
    adj = [[] for _ in range(n)]
    for u, v, w in coo_rows(original):
        adj[u].append((v, w))
    to_new = {o: i for i, o in enumerate(result.new_to_original)}
    kept = set(to_new)
    mapped = [(nearest_kept(adj, s, kept), nearest_kept(adj, t, kept)) for s, t in connected]
    new_sources = sorted({to_new[a] for (a, _), (b, _) in mapped if a is not None and b is not None})
    d_new = dict(zip(new_sources, scipy_distances(result.graph, new_sources))) if new_sources else {}
    stretches, lost = [], 0
    for d, ((a, ha), (b, hb)) in zip(d0, mapped):
        d1 = math.inf if a is None or b is None else d_new[to_new[a]][to_new[b]]
        if not np.isfinite(d1):
            lost += 1
            continue
        ratio = (d1 + ha + hb) / d if d > 0 else (math.inf if d1 + ha + hb > 0 else math.nan)
        stretches.append(ratio if ratio > 1.0 else 1.0)
    return len(connected), lost, sorted(stretches)


def assert_estimate_matches(original, result, samples, seed):
    report = result.degradation
    pairs, lost, stretches = expected_degradation(original, result, samples, seed)
    assert report.od_pairs_sampled == report.pairs_connected_before == pairs
    assert report.pairs_disconnected == lost
    assert report.pairs_connected_after == len(stretches) == pairs - lost
    assert report.connectivity_ratio == (len(stretches) / pairs if pairs else 0.0)
    m = len(stretches)
    if m == 0:
        assert report.max_stretch == report.median_stretch == report.mean_stretch == 0.0
        return
    at = lambda p: stretches[min(m * p // 100, m - 1)]  # noqa: E731
    got = [report.median_stretch, report.p90_stretch, report.p95_stretch, report.p99_stretch, report.max_stretch,
           report.mean_stretch]
    want = [stretches[m // 2], at(90), at(95), at(99), stretches[-1], sum(stretches) / m]
    np.testing.assert_allclose(got, want, rtol=1e-9)


def assert_bridges_match(original, result):
    bridges = bridge_pairs(original)
    to_new = {o: i for i, o in enumerate(result.new_to_original)}
    edges = {(u, v) for u, v, _ in coo_rows(result.graph)}
    preserved = sum(1 for u, v in bridges if u in to_new and v in to_new and (to_new[u], to_new[v]) in edges)
    assert result.degradation.original_bridges == len(bridges)
    assert result.degradation.preserved_bridges == preserved
    assert result.degradation.all_bridges_preserved == (preserved == len(bridges))
    return bridges


def assert_kept_distances_unchanged(original, result, sources=200, seed=0):
    kept = np.array(result.new_to_original, dtype=np.int64)
    pick = np.random.default_rng(seed).choice(len(kept), min(sources, len(kept)), replace=False)
    before = scipy_distances(original, kept[pick])[:, kept]
    after = scipy_distances(result.graph, pick)
    np.testing.assert_allclose(after, before, rtol=1e-9)


def assert_polylines_follow_chains(original, result):
    """Each polyline is the coordinates of a walk in the original graph from the
    edge's source to its target through dropped nodes only, whose hops (first CSR
    edge of each) add up to the edge's weight; every dropped node of a chain between
    kept nodes lies on some polyline."""
    geometry = result.edge_geometry
    assert geometry.edge_count == result.graph.edge_count
    coords = [tuple(c) for c in original.node_coordinates().tolist()]
    nodes_at = {}  # a few OSM nodes share a position
    for i, c in enumerate(coords):
        nodes_at.setdefault(tuple(c), []).append(i)
    first = {}
    for u, v, w in coo_rows(original):
        first.setdefault((u, v), w)
    new_to_original = result.new_to_original  # a new list at every read
    kept = set(new_to_original)
    seen = set()
    for e, (a, b, w) in enumerate(coo_rows(result.graph)):
        points = geometry.polyline(e).tolist()
        walk = [new_to_original[a]]
        for p in points[1:-1]:
            walk.append(next(y for y in nodes_at[tuple(p)] if (walk[-1], y) in first))
        walk.append(new_to_original[b])
        assert [tuple(p) for p in points] == [coords[x] for x in walk]
        assert all(x not in kept for x in walk[1:-1])
        assert math.isclose(sum(first[(x, y)] for x, y in zip(walk, walk[1:])), w, rel_tol=1e-12)
        seen.update(walk[1:-1])
    return seen


# --- pipeline behaviour ---------------------------------------------------------------------

@pytest.mark.parametrize("with_coords", [True, False])
@pytest.mark.parametrize("use_ch, fraction", [(False, 0.5), (True, 1.0), (True, math.nan), (True, 1.5)])
def test_no_stage_gives_a_copy_with_identity_maps(with_coords, use_ch, fraction):
    g = road_like(1, side=3, with_coords=with_coords)
    ch = nb.build_ch(g) if use_ch else None
    r = nb.simplify_graph(g, ch, None, config(contract_degree2=False, ch_level_keep_fraction=fraction,
                                              estimate_degradation=False))
    assert coo_rows(r.graph) == coo_rows(g)
    assert r.graph.has_coordinates == with_coords
    if with_coords:
        assert np.array_equal(r.graph.node_coordinates(), g.node_coordinates())
    assert r.new_to_original == list(range(g.node_count))
    assert r.degradation.stages == [] and r.edge_geometry.empty
    assert (r.original_nodes, r.simplified_nodes) == (g.node_count,) * 2
    assert repr(r) == f"SimplificationResult(nodes={g.node_count} -> {g.node_count}, " \
                      f"edges={g.edge_count} -> {g.edge_count})"


def test_default_call_runs_only_the_degree2_stage():
    g = road_like(2)
    r = nb.simplify_graph(g)
    stages = r.degradation.stages
    assert [s.stage_name for s in stages] == ["degree2_contraction"]
    assert (stages[0].nodes_before, stages[0].edges_before) == (g.node_count, g.edge_count)
    assert (stages[0].nodes_after, stages[0].edges_after) == (r.simplified_nodes, r.simplified_edges)
    assert r.simplified_nodes < g.node_count
    d = r.degradation
    assert (d.od_pairs_sampled, d.pairs_connected_before, d.pairs_disconnected, d.original_bridges) == (0, 0, 0, 0)
    assert (d.max_stretch, d.mean_stretch, d.connectivity_ratio) == (0.0, 0.0, 0.0)
    assert d.all_bridges_preserved is True
    assert r.edge_geometry.edge_count == r.simplified_edges


def test_stage_reports_chain_and_pruning_drops_the_polylines():
    g = road_like(3)
    ch = nb.build_ch(g)
    r = nb.simplify_graph(g, ch, None, config(ch_level_keep_fraction=0.4, degradation_samples=50))
    stages = r.degradation.stages
    assert [s.stage_name for s in stages] == ["degree2_contraction", "ch_level_pruning"]
    assert (stages[0].nodes_before, stages[0].edges_before) == (g.node_count, g.edge_count)
    assert (stages[1].nodes_before, stages[1].edges_before) == (stages[0].nodes_after, stages[0].edges_after)
    assert (stages[1].nodes_after, stages[1].edges_after) == (r.simplified_nodes, r.simplified_edges)
    assert stages[1].nodes_after < stages[0].nodes_after
    # Ranks cut at index trunc(n * 0.6): at least the rest stays, plus the bridge ends.
    assert r.simplified_nodes >= stages[0].nodes_after - int(stages[0].nodes_after * 0.6)
    assert r.degradation.od_pairs_sampled > 0  # the estimate ran and the stages survived it
    assert len(r.edge_geometry) == 0 and r.edge_geometry.offsets.size == 0


def test_a_graph_without_coordinates_stays_without():
    g = road_like(4, with_coords=False)
    ch = nb.build_ch(g)
    for fraction in (1.0, 0.5):
        r = nb.simplify_graph(g, ch, None, config(ch_level_keep_fraction=fraction, degradation_samples=20))
        assert not r.graph.has_coordinates
        assert r.edge_geometry.empty


def test_bridge_ends_survive_only_when_protected():
    # A triangle with a spur 2-3-4-5: the spur's pairs are bridges, 3 and 4 have
    # two neighbours each.
    g = graph(6, both_ways([(0, 1), (1, 2), (2, 0), (2, 3), (3, 4), (4, 5)]))
    kept = nb.simplify_graph(g).new_to_original
    assert {2, 3, 4, 5} <= set(kept)
    assert nb.simplify_graph(g, config=config(preserve_bridges=False)).new_to_original == [2, 5]
    ch = nb.build_ch(g)
    pruned = nb.simplify_graph(g, ch, None, config(ch_level_keep_fraction=0.0, estimate_degradation=False))
    assert {2, 3, 4, 5} <= set(pruned.new_to_original)


def test_a_hierarchy_of_another_graph_is_refused():
    g = road_like(5, side=3)
    other = nb.build_ch(road_like(6, side=4))
    for c in (config(), config(ch_level_keep_fraction=0.5, estimate_degradation=False)):
        with pytest.raises(ValueError, match="simplify_graph: the hierarchy must belong to the graph"):
            nb.simplify_graph(g, other, None, c)
    empty = nb.Graph.from_coo(0, np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros(0))
    r = nb.simplify_graph(empty, other, None, config(ch_level_keep_fraction=0.5))
    assert (r.simplified_nodes, r.simplified_edges, r.new_to_original) == (0, 0, [])
    assert [s.stage_name for s in r.degradation.stages] == ["degree2_contraction", "ch_level_pruning"]
    assert r.degradation.od_pairs_sampled == 0


def test_a_graph_contracted_away_loses_every_pair():
    # A ring has no kept node: both stages leave nothing and no endpoint finds a
    # kept node, so every sampled pair counts as disconnected.
    g = weighted_graph(3, [(0, 1, 1.0), (1, 2, 1.0), (2, 0, 1.0)], two_way=True)
    r = nb.simplify_graph(g, nb.build_ch(g), None, config(ch_level_keep_fraction=0.5, degradation_samples=30))
    assert (r.simplified_nodes, r.simplified_edges, r.new_to_original) == (0, 0, [])
    assert [s.nodes_after for s in r.degradation.stages] == [0, 0]
    d = r.degradation
    assert (d.od_pairs_sampled, d.pairs_disconnected, d.pairs_connected_after) == (30, 30, 0)
    assert (d.connectivity_ratio, d.median_stretch, d.original_bridges) == (0.0, 0.0, 0)


def test_sample_counts_of_any_size_are_bounded():
    # One node: no pair can be drawn, so even the largest count returns at once
    # without reserving room for it.
    one = graph(1, [(0, 0)])
    r = nb.simplify_graph(one, nb.build_ch(one), None, config(degradation_samples=2**32 - 1))
    assert r.degradation.od_pairs_sampled == 0
    # Two nodes, one way: half the draws are connected pairs; the loop ends at the
    # requested count or after three attempts per requested pair.
    two = weighted_graph(2, [(0, 1, 1.0)])
    for samples in (0, 1, 7, 40):
        r = nb.simplify_graph(two, nb.build_ch(two), None,
                              config(contract_degree2=False, degradation_samples=samples, seed=samples))
        assert_estimate_matches(two, r, samples, samples)


# --- oracles on random and real graphs ------------------------------------------------------

@pytest.mark.parametrize("seed", range(6))
def test_random_road_graphs_against_the_oracles(seed):
    g = road_like(10 + seed, side=5 + seed % 3)
    ch = nb.build_ch(g)
    r = nb.simplify_graph(g, ch, None, config(degradation_samples=300, seed=seed))
    assert_kept_distances_unchanged(g, r)
    bridges = assert_bridges_match(g, r)
    assert {x for pair in bridges for x in pair} <= set(r.new_to_original)
    assert_polylines_follow_chains(g, r)
    assert_estimate_matches(g, r, 300, seed)

    pruned = nb.simplify_graph(g, ch, None, config(ch_level_keep_fraction=0.3, degradation_samples=300, seed=seed))
    assert_bridges_match(g, pruned)
    assert_estimate_matches(g, pruned, 300, seed)
    assert {x for pair in bridges for x in pair} <= set(pruned.new_to_original)


def test_monaco(monaco):
    ch = nb.build_ch(monaco)
    r = nb.simplify_graph(monaco, ch, None, config(degradation_samples=300, seed=3))
    assert r.simplified_nodes < monaco.node_count // 2
    assert_kept_distances_unchanged(monaco, r, sources=100)
    assert_bridges_match(monaco, r)
    on_polylines = assert_polylines_follow_chains(monaco, r)
    assert len(on_polylines) > monaco.node_count // 3
    assert_estimate_matches(monaco, r, 300, 3)
    # Without bridge protection dead ends fold into their chains and some bridges go.
    loose = nb.simplify_graph(monaco, ch, None, config(preserve_bridges=False, degradation_samples=0))
    assert loose.simplified_nodes < r.simplified_nodes
    assert_bridges_match(monaco, loose)
    assert_kept_distances_unchanged(monaco, loose, sources=50)


def test_rome99(rome):
    r = nb.simplify_graph(rome, nb.build_ch(rome), None, config(degradation_samples=0))
    assert r.simplified_nodes < rome.node_count
    assert_kept_distances_unchanged(rome, r, sources=100)
    assert_bridges_match(rome, r)
    # The estimate on weights without ties, also after pruning.
    g = jittered(rome, 1)
    ch = nb.build_ch(g)
    for fraction in (1.0, 0.5):
        s = nb.simplify_graph(g, ch, None, config(ch_level_keep_fraction=fraction, degradation_samples=300, seed=5))
        assert_estimate_matches(g, s, 300, 5)
        assert_bridges_match(g, s)


def test_concurrent_calls_share_inputs_and_config():
    # The lock is released around the native call; the config is copied before.
    g = road_like(12)
    ch = nb.build_ch(g)
    c = config(ch_level_keep_fraction=0.6, degradation_samples=200)
    expected = nb.simplify_graph(g, ch, None, c)
    out = []

    def work():
        r = nb.simplify_graph(g, ch, None, c)
        out.append((r.new_to_original, coo_rows(r.graph), r.degradation.mean_stretch))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert out == [(expected.new_to_original, coo_rows(expected.graph), expected.degradation.mean_stretch)] * 4


# --- Python classes ---------------------------------------------------------------------------

def test_edge_geometry_access():
    g = road_like(7, side=3)
    geometry = nb.simplify_graph(g).edge_geometry
    e = geometry.edge_count
    assert e == len(geometry) == nb.simplify_graph(g).simplified_edges > 0
    assert bool(geometry) and not geometry.empty
    offsets, points = geometry.offsets, geometry.points
    assert offsets.dtype == np.uint32 and offsets.shape == (e + 1,) and offsets[0] == 0
    assert points.dtype == np.float64 and points.shape == (offsets[-1], 2)
    assert geometry.offsets is not offsets and np.array_equal(geometry.offsets, offsets)
    for i in (0, e - 1):
        assert np.array_equal(geometry.polyline(i), points[offsets[i]:offsets[i + 1]])
    assert np.array_equal(np.concatenate([geometry.polyline(i) for i in range(e)]), points)
    with pytest.raises(IndexError, match="edge index out of range"):
        geometry.polyline(e)
    for bad in (-1, 1.5):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            geometry.polyline(bad)
    thinned = nb.simplify_edge_geometry(geometry, 0.0)
    assert isinstance(thinned, nb.EdgeGeometry)
    assert np.array_equal(thinned.points, points) and np.array_equal(thinned.offsets, offsets)
    coarse = nb.simplify_edge_geometry(geometry, 1.0)
    assert coarse.edge_count == e and coarse.points.shape == (2 * e, 2)


def test_edge_geometry_without_geometry():
    g = road_like(8, side=3)
    none = nb.simplify_graph(g, nb.build_ch(g), None, config(ch_level_keep_fraction=0.5)).edge_geometry
    assert none.offsets.shape == (0,) and none.points.shape == (0, 2)
    assert none.edge_count == 0 and len(none) == 0 and none.empty and not none
    with pytest.raises(IndexError, match="edge index out of range"):
        none.polyline(0)
    assert nb.simplify_edge_geometry(none, 0.5).empty


def test_config_record():
    c = nb.SimplificationConfig()
    fields = {"contract_degree2": True, "ch_level_keep_fraction": 1.0, "preserve_bridges": True,
              "estimate_degradation": True, "degradation_samples": 1000, "seed": 42, "emit_geometry": True}
    assert {k: getattr(c, k) for k in fields} == fields
    assert [a for a in dir(c) if not a.startswith("_")] == sorted(fields)
    with pytest.raises(AttributeError):
        c.edge_filter = None
    for name, bad in (("degradation_samples", -1), ("degradation_samples", 2**32), ("seed", 1.5)):
        with pytest.raises(TypeError):
            setattr(c, name, bad)
    assert c.degradation_samples == 1000


def test_result_views_keep_the_result_alive():
    g = road_like(9, side=3)
    r = nb.simplify_graph(g)
    report, geometry, simplified = r.degradation, r.edge_geometry, r.graph
    expected = coo_rows(simplified)
    del r
    gc.collect()
    assert report.stages[0].stage_name == "degree2_contraction"
    assert report.stages is not report.stages  # a new list of views at every read
    assert geometry.edge_count == len(expected) and coo_rows(simplified) == expected
    with pytest.raises(AttributeError):
        report.od_pairs_sampled = 3


def test_bad_arguments():
    g = road_like(9, side=3)
    for args in ((None,), (g, None, None, None)):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            nb.simplify_graph(*args)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        nb.simplify_graph(g, nb.SimplificationConfig())


# --- snap_quality -----------------------------------------------------------------------------

@pytest.mark.parametrize("call", [lambda: nb.snap_quality([]), lambda: nb.snap_quality((), 5.0),
                                  lambda: nb.snap_quality(results=[], warn_threshold_m=-1.0)])
def test_snap_quality_of_an_empty_batch(call):
    r = call()
    assert (r.total, r.succeeded, r.failed, r.exact_node, r.warned) == (0,) * 5
    assert (r.p50_distance_m, r.p90_distance_m, r.p95_distance_m, r.p99_distance_m, r.max_distance_m) == (0.0,) * 5


@pytest.mark.parametrize("batch", [[1], [None], [nb.Coord()], "ab"])
def test_snap_quality_accepts_no_items(batch):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        nb.snap_quality(batch)
