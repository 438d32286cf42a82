"""Regions: records, node assignment (against a NumPy ray-casting oracle on the real
county and state boundaries), boundary nodes, border edges and coarsening."""
import numpy as np
import pytest

import _nubrix as nb
from graph_helpers import located_graph as graph_at  # node i at points[i], edges in CSR order
from graph_helpers import weighted_graph
from region_oracle import border_model, first_region, region_spec

SQUARE_A = [(0, 0), (0, 10), (10, 10), (10, 0)]
SQUARE_B = [(5, 5), (5, 15), (15, 15), (15, 5), (5, 5)]  # overlaps A, closing vertex repeated


@pytest.fixture(scope="module")
def counties(data_dir):
    return nb.load_tiger_counties(str(data_dir / "boundaries" / "cb_2023_us_county_20m.geojson"))


@pytest.fixture(scope="module")
def states(data_dir):
    return nb.load_tiger_states(str(data_dir / "boundaries" / "cb_2023_us_state_20m.geojson"))


def test_input_records_and_their_defaults():
    assert nb.AssignmentConfig().seed == 42
    g = nb.GeoJSONLoadConfig()
    assert (g.region_id_property, g.label_property) == ("GEOID", "NAMELSAD")
    c = nb.CoarseningConfig()
    assert (c.compute_centroids, c.min_border_edges) == (True, 1)
    p = nb.RegionPair()
    assert (p.region_a, p.region_b) == (0, 0)
    p.region_a = -1
    assert p.region_a == -1
    r = nb.RegionSpec()
    assert (r.region_id, r.label, r.boundary.vertices) == ("", "", [])
    with pytest.raises(AttributeError):
        r.extra = 1


def test_region_spec_boundary_is_a_view():
    r = region_spec(SQUARE_A)
    boundary = r.boundary
    boundary.vertices = [nb.Coord(1, 1), nb.Coord(1, 2), nb.Coord(2, 2)]
    assert [(c.lat, c.lon) for c in r.boundary.vertices] == [(1, 1), (1, 2), (2, 2)]
    del r
    assert len(boundary.vertices) == 3  # the view keeps its owner alive


def test_first_region_in_list_order_wins():
    # Node 0 in A only, 1 in both, 2 in B only, 3 outside, 4 inside the degenerate region only.
    points = [(2, 2), (7, 7), (12, 12), (20, 20), (30.5, 30.5)]
    regions = [region_spec(SQUARE_A, "A", "a"), region_spec(SQUARE_B, "B", "b"),
               region_spec([(30, 30), (31, 31)], "D", "d")]
    a = nb.assign_nodes_to_regions(graph_at(points), regions)
    assert a.region_index == [0, 0, 1, -1, -1]
    assert a.region_node_counts == [2, 1, 0]
    assert a.unassigned_count == 2
    assert [a.region_id_of(i) for i in range(5)] == ["A", "A", "B", "", ""]
    assert [r.label for r in a.regions] == ["a", "b", "d"]
    assert len(a.regions[1].boundary.vertices) == 5  # boundaries are kept as given
    # The other order gives the shared node to B.
    b = nb.assign_nodes_to_regions(graph_at(points), tuple(reversed(regions[:2])))
    assert b.region_index == [1, 0, 0, -1, -1]
    assert b.region_node_counts == [2, 1]


@pytest.mark.parametrize("case", ["no regions", "no coordinates", "empty graph"])
def test_unassigned_everywhere(case):
    if case == "no regions":
        g, regions = graph_at([(1, 1)] * 5), []
    elif case == "no coordinates":
        g, regions = weighted_graph(5, [(0, 1, 1.0)]), [region_spec(SQUARE_A)]
    else:
        g, regions = nb.Graph([0], [], []), [region_spec(SQUARE_A)]
    a = nb.assign_nodes_to_regions(g, regions, nb.AssignmentConfig())
    n = g.node_count
    assert a.region_index == [-1] * n
    assert a.unassigned_count == n
    assert a.region_node_counts == [0] * len(regions)
    assert nb.boundary_nodes(g, a) == set(range(n))
    border = nb.summarize_border_edges(g, a)
    assert (border.total_border_edges, border.connected_pairs, border.unassigned_edges) == (0, 0, 0)


def test_region_arguments_are_checked_by_type():
    g = graph_at([(1, 1)])
    with pytest.raises(TypeError):
        nb.assign_nodes_to_regions(g, "AB")
    with pytest.raises(TypeError):
        nb.assign_nodes_to_regions(g, [SQUARE_A])
    with pytest.raises(TypeError):
        nb.assign_nodes_to_regions(None, [])


def test_assignment_fields_are_copies_or_views():
    a = nb.assign_nodes_to_regions(graph_at([(2, 2)]), [region_spec(SQUARE_A, "A", "a")])
    index = a.region_index
    index.append(7)
    assert a.region_index == [0]
    regions = a.regions
    regions[0].label = "renamed"  # items are views into the assignment
    regions.append(nb.RegionSpec())
    assert [r.label for r in a.regions] == ["renamed"]
    item = a.regions[0]
    del a, regions
    assert item.region_id == "A"


def test_region_id_of_checks_the_node():
    a = nb.assign_nodes_to_regions(graph_at([(2, 2), (50, 50)]), [region_spec(SQUARE_A, "A")])
    assert (a.region_id_of(0), a.region_id_of(1)) == ("A", "")
    with pytest.raises(TypeError):
        a.region_id_of(-1)
    with pytest.raises(TypeError):
        a.region_id_of(2**32)
    with pytest.raises(IndexError, match="region_id_of: node 2 must be < node count 2"):
        a.region_id_of(2)


def us_sample(regions, count, seed):
    """Random points over the states' box and beyond, plus points on vertices, on edge
    midpoints and on vertex latitudes of the given regions."""
    rng = np.random.default_rng(seed)
    pts = [np.column_stack([rng.uniform(17, 72, count), rng.uniform(-180, -64, count)])]
    rings = [np.array([(c.lat, c.lon) for c in r.boundary.vertices]) for r in regions]
    picks = rng.integers(0, len(rings), 300)
    for k in picks:
        ring = rings[k]
        i = rng.integers(0, len(ring) - 1)
        a, b = ring[i], ring[i + 1]
        pts.append(np.array([a, (a + b) / 2, (a[0], (a[1] + b[1]) / 2), (a[0], np.nextafter(a[1], 0))]))
    return np.concatenate(pts)


@pytest.fixture(scope="module")
def overlapping_case(counties, states):
    # Counties and states overlap: the list order decides, and a state placed
    # before its counties takes their points.
    regions = counties[:1500] + states[:20] + counties[1500:] + states[20:]
    points = us_sample(regions, 6000, seed=3)
    return regions, points, first_region(points, regions)


@pytest.mark.parametrize("threads", [1, 4])
def test_assignment_matches_ray_casting_on_real_boundaries(overlapping_case, thread_cap, threads):
    regions, points, expected = overlapping_case
    thread_cap(threads)
    a = nb.assign_nodes_to_regions(graph_at(points), regions)
    got = np.array(a.region_index)
    assert np.array_equal(got, expected)
    assert (got >= 1500).sum() > 100 and (got < 1500).sum() > 100 and (got < 0).sum() > 100
    assert a.region_node_counts == np.bincount(got[got >= 0], minlength=len(regions)).tolist()
    assert a.unassigned_count == int((got < 0).sum())
    assert a.region_id_of(int(np.argmax(got))) == regions[int(got.max())].region_id


def test_awkward_polygons_and_points():
    regions = [
        region_spec([(0, 0), (0, 1), (1e-12, 2), (0, 3)]),          # sliver, vertices on one latitude
        region_spec([(-10, -10), (10, 10), (10, -10)]),
        region_spec([(0, 0), (90, 5), (5, 5)]),                     # a vertex on the pole
        region_spec([(-90, -180), (-90, 180), (90, 180), (90, -180)]),  # the whole earth
        region_spec(SQUARE_B),
    ]
    rng = np.random.default_rng(5)
    points = np.concatenate([
        rng.uniform(-20, 20, (3000, 2)),
        np.round(rng.uniform(-20, 20, (3000, 2))),
        [(90.0, 1.0), (1.0, -180.0), (-90.0, 0.0), (0.0, 180.0), (5.0, 5.0), (15.0, 15.0)],
    ])
    a = nb.assign_nodes_to_regions(graph_at(points), regions)
    assert np.array_equal(np.array(a.region_index), first_region(points, regions))


@pytest.mark.parametrize("vertex", [(float("nan"), 0.0), (float("inf"), 5.0), (-2e6, 2e6)])
def test_region_vertex_off_the_earth_is_refused(vertex):
    regions = [region_spec(SQUARE_B), region_spec([(-10, -10), vertex, (10, 10), (10, -10)])]
    with pytest.raises(ValueError, match=r"^assign_nodes_to_regions: regions\[1\].boundary.vertices\[1\].lat = "):
        nb.assign_nodes_to_regions(graph_at([(5.0, 5.0)]), regions)


def grid_over(rows, cols, lat0, lon0, step, seed):
    """Two-way grid road graph with random weights, laid over real boundaries; with a
    few self-loops and parallel edges."""
    rng = np.random.default_rng(seed)
    ids = np.arange(rows * cols).reshape(rows, cols)
    pairs = list(zip(ids[:, :-1].ravel(), ids[:, 1:].ravel())) + list(zip(ids[:-1].ravel(), ids[1:].ravel()))
    edges = [(int(u), int(v)) for u, v in pairs] + [(int(v), int(u)) for u, v in pairs]
    edges += [(int(u), int(u)) for u in rng.integers(0, rows * cols, 20)]
    edges += edges[:30]
    weights = np.round(rng.uniform(1, 100, len(edges)), 1)
    coords = np.column_stack([lat0 + step * (ids.ravel() // cols), lon0 + step * (ids.ravel() % cols)])
    return graph_at(coords, edges, weights)


@pytest.fixture(scope="module")
def colorado(counties):
    # Across Colorado's eastern counties into Kansas, Nebraska and beyond the last
    # county to the north: some nodes are unassigned.
    g = grid_over(45, 60, 38.0, -105.5, 0.15, seed=9)
    return g, nb.assign_nodes_to_regions(g, counties)


def test_border_edges_and_boundary_nodes_match_numpy(colorado):
    g, a = colorado
    ri = np.array(a.region_index)
    pairs, unassigned = border_model(g, ri)
    border = nb.summarize_border_edges(g, a)
    assert border.connected_pairs == len(pairs) > 20
    assert border.total_border_edges == sum(p[0] for p in pairs.values())
    assert border.unassigned_edges == unassigned > 0

    s, t, _ = g.to_coo()
    expected = set(np.flatnonzero(ri < 0).tolist())
    first_out = {}
    for u, v in zip(s.tolist(), t.tolist()):
        if ri[u] >= 0 and ri[v] != ri[u] and u not in first_out:
            first_out[u] = v
    expected |= set(first_out) | set(first_out.values())
    assert nb.boundary_nodes(g, a) == expected


def test_boundary_nodes_take_only_the_first_foreign_neighbour():
    # u = 0 in region 1 with out-edges to x = 1 (region 2), then y = 2 (region 3).
    # Node 3 is unassigned and has no edges; node 4 is in region 1 with a neighbour inside it.
    regions = [region_spec([(-1, -1), (-1, 0), (0, 0), (0, -1)])] + [
        region_spec([(k, 0), (k, 1), (k + 1, 1), (k + 1, 0)], str(k)) for k in range(3)]
    points = [(0.5, 0.5), (1.5, 0.5), (2.5, 0.5), (50, 50), (0.6, 0.6)]
    g = graph_at(points, [(0, 1), (0, 2), (4, 0), (2, 2)])
    a = nb.assign_nodes_to_regions(g, regions)
    assert a.region_index == [1, 2, 3, -1, 1]
    assert nb.boundary_nodes(g, a) == {0, 1, 3}


def test_border_edge_counts_on_a_small_graph():
    regions = [region_spec([(k, 0), (k, 1), (k + 1, 1), (k + 1, 0)]) for k in range(6)]
    # Nodes 0 (region 0), 1 (region 3), 2 (region 5), 3 (region 2), 4 (unassigned), 5 (unassigned).
    points = [(0.5, 0.5), (3.5, 0.5), (5.5, 0.5), (2.5, 0.5), (50, 50), (60, 60)]
    edges = [(0, 1, 2.0), (1, 0, 3.0), (2, 3, 1.0), (0, 4, 1.0), (4, 0, 1.0), (4, 5, 1.0), (0, 0, 1.0)]
    g = graph_at(points, [e[:2] for e in edges], [e[2] for e in edges])
    a = nb.assign_nodes_to_regions(g, regions)
    border = nb.summarize_border_edges(g, a)
    assert (border.total_border_edges, border.connected_pairs, border.unassigned_edges) == (3, 2, 2)


def coarse_arrays(result):
    g = result.graph
    s, t, w = g.to_coo()
    return g.node_count, list(zip(s.tolist(), t.tolist())), w.tolist()


@pytest.mark.parametrize("min_border_edges", [0, 1, 2, 5])
def test_coarsening_matches_numpy(colorado, min_border_edges):
    g, a = colorado
    ri = np.array(a.region_index)
    border = nb.summarize_border_edges(g, a)
    config = nb.CoarseningConfig()
    config.min_border_edges = min_border_edges
    r = nb.coarsen_graph(g, a, border, config)
    pairs, _ = border_model(g, ri)
    expected = sorted((x, y, p[2]) for (lo, hi), p in pairs.items() if p[0] >= min_border_edges
                      for x, y in ((lo, hi), (hi, lo)))
    n, coarse_edges, weights = coarse_arrays(r)
    assert n == len(a.regions)
    assert [(x, y, w) for (x, y), w in zip(coarse_edges, weights)] == expected
    assert r.node_counts == a.region_node_counts
    assert r.region_ids == [x.region_id for x in a.regions]
    assert r.region_labels == [x.label for x in a.regions]
    s, t, _ = g.to_coo()
    inside = (ri[s.astype(int)] == ri[t.astype(int)]) & (ri[s.astype(int)] >= 0)
    assert r.internal_edge_counts == np.bincount(ri[s.astype(int)][inside], minlength=n).tolist()
    coords = g.node_coordinates()
    centroids = r.graph.node_coordinates()
    for k in np.unique(ri[ri >= 0])[:40]:
        assert centroids[k] == pytest.approx(coords[ri == k].mean(axis=0), rel=1e-12)
    empty = np.setdiff1d(np.arange(n), ri)
    assert len(empty) > 0 and (centroids[empty] == 0).all()


def two_region_road(weights=(5.0, 7.0)):
    regions = [region_spec([(0, 0), (0, 1), (1, 1), (1, 0)], "L", "left"),
               region_spec([(0, 1), (0, 2), (1, 2), (1, 1)], "R", "right")]
    points = [(0.25, 0.5), (0.75, 0.5), (0.5, 1.5)]
    edges = [(0, 2), (2, 0), (0, 1), (1, 0), (1, 1)]
    g = graph_at(points, edges, list(weights) + [1.0, 1.0, 1.0])
    a = nb.assign_nodes_to_regions(g, regions)
    return g, a, nb.summarize_border_edges(g, a)


@pytest.mark.parametrize("min_border_edges, expected_edges", [(0, [(0, 1), (1, 0)]), (1, [(0, 1), (1, 0)]),
                                                               (2, [(0, 1), (1, 0)]), (3, [])])
def test_coarsening_two_regions(min_border_edges, expected_edges):
    g, a, border = two_region_road()
    assert (border.total_border_edges, border.connected_pairs) == (2, 1)
    config = nb.CoarseningConfig()
    config.min_border_edges = min_border_edges
    r = nb.coarsen_graph(g, a, border, config)
    n, edges, weights = coarse_arrays(r)
    assert (n, edges) == (2, expected_edges)
    assert weights == [5.0] * len(expected_edges)
    assert r.internal_edge_counts == [3, 0]  # a two-way road counts twice, a self-loop once
    assert r.node_counts == [2, 1]
    assert (r.region_ids, r.region_labels) == (["L", "R"], ["left", "right"])
    assert r.graph.node_coordinates().tolist() == [[0.5, 0.5], [0.5, 1.5]]


def test_coarsening_three_regions_and_centroid_options():
    regions = [region_spec([(k, 0), (k, 1), (k + 1, 1), (k + 1, 0)], str(k)) for k in (0, 10, 20)]
    points = [(0.1, 0.2), (0.3, 0.4), (20.5, 0.5), (10.5, 0.5)]
    g = graph_at(points, [(0, 2), (2, 1)], [4.0, 6.0])
    a = nb.assign_nodes_to_regions(g, regions)
    border = nb.summarize_border_edges(g, a)
    r = nb.coarsen_graph(g, a, border)
    n, edges, weights = coarse_arrays(r)
    assert (n, edges, weights) == (3, [(0, 2), (2, 0)], [4.0, 4.0])
    assert r.graph.node_coordinates()[0].tolist() == pytest.approx([0.2, 0.3])
    config = nb.CoarseningConfig()
    config.compute_centroids = False
    assert not nb.coarsen_graph(g, a, border, config).graph.has_coordinates
    # Without node coordinates there is nothing to assign: no regions, no graph.
    plain = weighted_graph(2, [(0, 1, 1.0)])
    none = nb.assign_nodes_to_regions(plain, regions)
    r = nb.coarsen_graph(plain, none, nb.summarize_border_edges(plain, none))
    assert r.graph.node_coordinates().tolist() == [[0.0, 0.0]] * 3
    assert r.graph.edge_count == 0 and r.node_counts == [0, 0, 0]


def test_coarsening_without_regions_and_graph_lifetime():
    g = graph_at([(1, 1)])
    a = nb.assign_nodes_to_regions(g, [])
    r = nb.coarsen_graph(g, a, nb.summarize_border_edges(g, a))
    assert r.graph is None
    assert (r.region_labels, r.region_ids, r.node_counts, r.internal_edge_counts) == ([], [], [], [])
    g2, a2, border = two_region_road()
    coarse = nb.coarsen_graph(g2, a2, border).graph
    del a2, border
    import gc

    gc.collect()
    assert coarse.to_coo()[2].tolist() == [5.0, 5.0]
    assert nb.dijkstra_pair(coarse, 0, 1) == 5.0
    # A full Graph: it also goes where a shared owner of the graph is kept.
    sampler = nb.EdgeSampler(coarse)
    del coarse
    gc.collect()
    assert sorted(sampler.sample(nb.SamplerConfig())) == [0, 1]


def test_inputs_of_another_graph_are_refused(colorado):
    g, a = colorado
    other = graph_at([(38.1, -105.4)] * 3)
    with pytest.raises(ValueError, match="boundary_nodes: the assignment has 2700 region indices for a graph of 3"):
        nb.boundary_nodes(other, a)
    with pytest.raises(ValueError, match="^summarize_border_edges: "):
        nb.summarize_border_edges(other, a)
    border = nb.summarize_border_edges(g, a)
    with pytest.raises(ValueError, match="^coarsen_graph: "):
        nb.coarsen_graph(other, a, border)
    # Border edges of an assignment with more regions than this one.
    g2, a2, _ = two_region_road()
    with pytest.raises(ValueError, match=r"^coarsen_graph: border-edge pair \(\d+, \d+\) must satisfy"):
        nb.coarsen_graph(g2, a2, border)
