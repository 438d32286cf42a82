"""Reduced geography graph: records, the worked examples, and every edge weight
against scipy distances on jittered grids with one-way roads and hand-made box regions."""
import re

import numpy as np
import pytest

import _nubrix as nb
from format_versions import region_v1
from reduced_oracle import (border_nodes, box, centroid_centrals, coo, crossing_edges, degree_centrals,
                            graph_at, grid_regions, jittered_grid)
from region_oracle import region_spec
from scipy_oracle import scipy_distances

Centrality = nb.ReducedGraphConfig.Centrality
LEFT, RIGHT = box(0, 0, 10, 10), box(0, 10, 10, 20)


def reduce(graph, regions, method=None, centrals=None):
    assignment = nb.assign_nodes_to_regions(graph, regions)
    config = nb.ReducedGraphConfig()
    if method is not None:
        config.method = method
    if centrals is not None:
        config.precomputed_centrals = centrals
    border = nb.summarize_border_edges(graph, assignment)
    return nb.build_reduced_geography_graph(graph, nb.build_ch(graph), assignment, border, config), assignment


def edges_of(reduced):
    s, t, w = reduced.graph.to_coo()
    return list(zip(s.tolist(), t.tolist(), w.tolist()))


def test_config_record_and_its_nested_enum():
    c = nb.ReducedGraphConfig()
    assert (c.method, c.precomputed_centrals, c.seed) == (Centrality.GEOMETRIC_CENTROID, [], 42)
    assert [int(Centrality.GEOMETRIC_CENTROID), int(Centrality.HIGHEST_DEGREE), int(Centrality.PROVIDED)] == [0, 1, 2]
    assert not hasattr(nb, "Centrality") and not hasattr(nb.ReducedGraphConfig, "PROVIDED")
    c.precomputed_centrals = [3, 4294967295]
    assert c.precomputed_centrals == [3, 4294967295]
    with pytest.raises(ValueError, match=r"^ReducedGraphConfig: precomputed_centrals\[1\] = -1 is not a node id"):
        c.precomputed_centrals = [1, -1]
    with pytest.raises(TypeError):
        c.seed = -1
    with pytest.raises(ValueError, match=r"^ReducedGraphConfig\.method: the value 7 is no member of "
                                         r"ReducedGraphConfig\.Centrality \(GEOMETRIC_CENTROID, HIGHEST_DEGREE, "
                                         r"PROVIDED\)$"):
        c.method = Centrality(7)
    assert c.method == Centrality.GEOMETRIC_CENTROID


def test_two_regions_joined_by_one_road():
    # Centrals 1 and 4 (nearest to the box centres), the road 2 <-> 3 crosses; 0 and 5 are inner nodes.
    g = graph_at([(5, 2), (5, 5), (5, 8), (5, 12), (5, 15), (5, 18)],
                 [(0, 1), (1, 0), (1, 2), (2, 1), (2, 3), (3, 2), (3, 4), (4, 3), (4, 5), (5, 4)],
                 [1, 2, 3, 4, 5, 6, 7, 8, 9, 10])
    r, _ = reduce(g, [region_spec(LEFT, "L"), region_spec(RIGHT, "R")])
    assert r.valid()
    assert r.reduced_to_original == [1, 4, 2, 3]
    assert r.original_to_reduced == {1: 0, 4: 1, 2: 2, 3: 3}
    assert r.node_region == ["L", "R", "L", "R"]
    assert r.is_central == [True, True, False, False]
    assert r.central_of == {"L": 0, "R": 1}
    # central -> border carries c -> b, border -> central b -> c (3 vs 4 and 8 vs 7).
    assert edges_of(r) == [(0, 2, 3.0), (1, 3, 8.0), (2, 0, 4.0), (2, 3, 5.0), (3, 1, 7.0), (3, 2, 6.0)]
    assert r.graph.node_coordinates().tolist() == [[5, 5], [5, 15], [5, 8], [5, 12]]


def test_one_way_roads_keep_only_the_directions_that_exist():
    # 0 -> 1 -> 2 one way inside L, so the central (1) reaches border node 2 but not back.
    g = graph_at([(5, 2), (5, 5), (5, 8), (5, 12)], [(0, 1), (1, 2), (2, 3), (3, 2)], [1, 2, 3, 4])
    r, _ = reduce(g, [region_spec(LEFT, "L"), region_spec(RIGHT, "R")])
    assert r.reduced_to_original == [1, 3, 2]  # the right region's only member is its central and a border node
    assert edges_of(r) == [(0, 2, 2.0), (1, 2, 4.0), (2, 1, 3.0)]


def test_no_regions_gives_no_graph():
    g = graph_at([(1, 1), (2, 2)], [(0, 1)])
    r, _ = reduce(g, [])
    assert r.graph is None and not r.valid()
    assert (r.node_region, r.is_central, r.central_of, r.reduced_to_original, r.original_to_reduced) == \
        ([], [], {}, [], {})


def test_regions_without_centrals_or_border_nodes_give_an_empty_graph():
    g = graph_at([(5, 5), (5, 6), (20, 20)], [(0, 1), (1, 0)])
    r, _ = reduce(g, [region_spec(box(30, 30, 40, 40), "empty")])
    assert r.graph is not None and r.graph.node_count == 0 and not r.valid()
    single, _ = reduce(g, [region_spec(LEFT, "L")])
    assert single.valid() and single.reduced_to_original == [0] and single.graph.edge_count == 0


def test_a_central_on_the_border_keeps_one_id_and_no_self_edge():
    g = graph_at([(5, 2), (5, 12), (5, 18)], [(0, 1), (1, 0), (1, 2), (2, 1)], [1, 2, 3, 4])
    r, _ = reduce(g, [region_spec(box(0, 0, 10, 4), "L"), region_spec(RIGHT, "R")], Centrality.PROVIDED, [0, 2])
    assert r.reduced_to_original == [0, 2, 1]
    assert edges_of(r) == [(0, 2, 1.0), (1, 2, 4.0), (2, 0, 2.0), (2, 1, 3.0)]


def test_ties_and_repeated_region_ids():
    # Nodes 0 and 1 lie symmetric about the centre (5, 5) and have out-degree 2 each.
    pts = [(5, 4), (5, 6), (5, 12), (5, 14)]
    edges = [(0, 1), (0, 2), (1, 0), (1, 3), (2, 0), (3, 1), (2, 3), (3, 2)]
    g = graph_at(pts, edges)
    for method in (Centrality.GEOMETRIC_CENTROID, Centrality.HIGHEST_DEGREE):
        r, _ = reduce(g, [region_spec(LEFT, "A"), region_spec(RIGHT, "A")], method)
        assert r.reduced_to_original[0] == 0  # the lower id wins the tie
        # The later region with id "A" owns central_of; the earlier central keeps its id and edges.
        assert r.central_of == {"A": 1}
        assert r.is_central[:2] == [False, True]
        assert any(u == 0 for u, _, _ in edges_of(r))


def test_provided_centrals():
    g = graph_at([(5, 2), (5, 5), (5, 12), (5, 15), (50, 50)], [(1, 2), (2, 1), (0, 1), (3, 2)])
    regions = [region_spec(LEFT, "L"), region_spec(RIGHT, "R")]
    r, _ = reduce(g, regions, Centrality.PROVIDED, [0, 3])
    assert r.central_of == {"L": 0, "R": 1} and r.reduced_to_original[:2] == [0, 3]
    # Unusable ids (none, another region's node, an unassigned node) leave the region without central.
    for bad in ([4294967295, 4294967295], [2, 1], [4, 4]):
        r, _ = reduce(g, regions, Centrality.PROVIDED, bad)
        assert r.central_of == {} and sorted(r.reduced_to_original) == [1, 2]
        assert edges_of(r) == [(0, 1, 1.0), (1, 0, 1.0)]
    # An id outside the graph is a wrong argument.
    for bad, entry in (([4294967295, 99], "[1] = 99"), ([5, 3], "[0] = 5"), ([0, 4294967294], "[1] = 4294967294")):
        with pytest.raises(ValueError, match=re.escape(f"ReducedGraphConfig::PROVIDED: precomputed_centrals{entry} "
                                                       "names a node outside the graph (node count 5)")):
            reduce(g, regions, Centrality.PROVIDED, bad)
    with pytest.raises(ValueError, match=r"ReducedGraphConfig::PROVIDED requires precomputed_centrals of length "
                                         r"== regions.size\(\)"):
        reduce(g, regions, Centrality.PROVIDED, [0])


def test_highest_degree_needs_an_out_edge():
    g = graph_at([(5, 5), (5, 12)], [(1, 0)])
    r, _ = reduce(g, [region_spec(LEFT, "L"), region_spec(RIGHT, "R")], Centrality.HIGHEST_DEGREE)
    assert r.central_of == {"R": 0} and r.reduced_to_original == [1, 0]


def test_inputs_must_belong_together():
    g = graph_at([(5, 2), (5, 12)], [(0, 1), (1, 0)])
    other = graph_at([(5, 2), (5, 12), (5, 14)], [(0, 1), (1, 0)])
    regions = [region_spec(LEFT, "L"), region_spec(RIGHT, "R")]
    a = nb.assign_nodes_to_regions(g, regions)
    border = nb.summarize_border_edges(g, a)
    with pytest.raises(ValueError, match=r"node_region size must equal graph.node_count\(\)"):
        nb.build_reduced_geography_graph(other, nb.build_ch(other), a, border)
    with pytest.raises(ValueError, match="hierarchy must belong to the graph"):
        nb.build_reduced_geography_graph(g, nb.build_ch(other), a, border)
    # Checked even when the assignment has no regions.
    empty = nb.assign_nodes_to_regions(g, [])
    with pytest.raises(ValueError, match="node_region size"):
        nb.build_reduced_geography_graph(other, nb.build_ch(other), empty, border)
    with pytest.raises(TypeError):
        nb.build_reduced_geography_graph(g, nb.build_ch(g), a, None)


def test_loaded_assignment_on_a_graph_without_coordinates(tmp_path):
    with_coords = graph_at([(5, 2), (5, 5), (5, 12), (5, 15)], [(0, 1), (1, 0), (1, 2), (2, 1), (2, 3), (3, 2)])
    a = nb.assign_nodes_to_regions(with_coords, [region_spec(LEFT, "L"), region_spec(RIGHT, "R")])
    nb.save_region_assignment(a, str(tmp_path / "a.nubr"))
    s, t, w = with_coords.to_coo()
    bare = nb.Graph.from_coo(4, s, t, w)
    # The file written now names the located graph, so it is refused with the bare one, as
    # the assignment itself is; a file of version 1 names no graph and is taken.
    with pytest.raises(ValueError, match="the assignment was built from another graph"):
        nb.summarize_border_edges(bare, nb.load_region_assignment(str(tmp_path / "a.nubr")))
    with pytest.raises(ValueError, match="the assignment was built from another graph"):
        nb.summarize_border_edges(bare, a)
    (tmp_path / "a.nubr").write_bytes(region_v1((tmp_path / "a.nubr").read_bytes()))
    loaded = nb.load_region_assignment(str(tmp_path / "a.nubr"))  # boundaries are not stored
    border = nb.summarize_border_edges(bare, loaded)
    r = nb.build_reduced_geography_graph(bare, nb.build_ch(bare), loaded, border)
    assert r.central_of == {} and r.reduced_to_original == [1, 2]  # no boundary, no coordinate: no centroid
    assert edges_of(r) == [(0, 1, 1.0), (1, 0, 1.0)]
    config = nb.ReducedGraphConfig()
    config.method = Centrality.HIGHEST_DEGREE
    r = nb.build_reduced_geography_graph(bare, nb.build_ch(bare), loaded, border, config)
    assert r.reduced_to_original == [1, 2]  # the border nodes are their regions' centrals
    assert r.graph.node_coordinates().tolist() == [[0, 0], [0, 0]]


def test_fields_are_copies_and_the_graph_keeps_its_owner_alive():
    g = graph_at([(5, 5), (5, 12)], [(0, 1), (1, 0)], [2, 3])
    r, _ = reduce(g, [region_spec(LEFT, "L"), region_spec(RIGHT, "R")])
    names = r.node_region
    names[0] = "changed"
    r.central_of["x"] = 5
    assert r.node_region == ["L", "R"] and r.central_of == {"L": 0, "R": 1}
    with pytest.raises(AttributeError):
        r.node_region = []
    reduced_graph = r.graph
    assert r.graph is reduced_graph
    del r
    assert reduced_graph.to_coo()[2].tolist() == [2.0, 3.0]
    sampler = nb.EdgeSampler(reduced_graph)  # keeps a shared owner of the graph
    del reduced_graph
    assert sorted(sampler.sample(nb.SamplerConfig())) == [0, 1]


@pytest.fixture(scope="module")
def grid_case():
    side = 15
    g = jittered_grid(side, seed=7)
    regions = grid_regions(side, 3, skip={(1, 1)})  # the middle box stays unassigned
    return g, nb.build_ch(g), nb.assign_nodes_to_regions(g, regions)


@pytest.mark.parametrize("method", [Centrality.GEOMETRIC_CENTROID, Centrality.HIGHEST_DEGREE, Centrality.PROVIDED])
def test_reduced_graph_matches_scipy_distances(grid_case, method):
    g, ch, a = grid_case
    config = nb.ReducedGraphConfig()
    config.method = method
    if method == Centrality.PROVIDED:
        ri = np.asarray(a.region_index)
        expected = [int(np.flatnonzero(ri == k)[-1]) for k in range(len(a.regions))]
        expected[2] = None
        config.precomputed_centrals = [4294967295 if c is None else c for c in expected]
    elif method == Centrality.HIGHEST_DEGREE:
        expected = degree_centrals(g, a)
    else:
        expected = centroid_centrals(g, a)
    r = nb.build_reduced_geography_graph(g, ch, a, nb.summarize_border_edges(g, a), config)

    centrals = [c for c in expected if c is not None]
    border = border_nodes(g, a.region_index)
    assert r.reduced_to_original == centrals + sorted(border - set(centrals))
    assert r.original_to_reduced == {u: k for k, u in enumerate(r.reduced_to_original)}
    assert r.central_of == {a.regions[k].region_id: centrals.index(c) for k, c in enumerate(expected) if c is not None}
    assert r.node_region == [a.region_id_of(u) for u in r.reduced_to_original]
    assert np.array_equal(r.graph.node_coordinates(), g.node_coordinates()[r.reduced_to_original])

    to_reduced = r.original_to_reduced
    want = []
    from_c = dict(zip(centrals, scipy_distances(g, centrals)))
    to_c = dict(zip(centrals, scipy_distances(g, centrals, reverse=True)))
    ri = a.region_index
    for b in sorted(border):
        c = expected[ri[b]]
        if c is None or c == b:
            continue
        for x, y, d in ((c, b, from_c[c][b]), (b, c, to_c[c][b])):
            if np.isfinite(d):
                want.append((to_reduced[x], to_reduced[y], d))
    for edges in crossing_edges(g, ri).values():
        want += [(to_reduced[u], to_reduced[v], w) for u, v, w in edges]
    got = edges_of(r)
    assert [e[:2] for e in got] == sorted(e[:2] for e in got)  # by tail, then head
    assert len(got) == len(want)
    got_w, want_w = np.array(sorted(got)), np.array(sorted(want))
    assert np.array_equal(got_w[:, :2], want_w[:, :2])
    np.testing.assert_allclose(got_w[:, 2], want_w[:, 2], rtol=1e-12)
    # Some roads are one-way: some central edges carry different weights in the two directions.
    weight = {(x, y): w for x, y, w in got}
    assert any(weight.get((y, x), w) != w for x, y, w in got if y < len(centrals))


def test_build_is_the_same_for_any_thread_count(grid_case, thread_cap):
    g, ch, a = grid_case
    border = nb.summarize_border_edges(g, a)
    results = []
    for threads in (1, 4):
        thread_cap(threads)
        r = nb.build_reduced_geography_graph(g, ch, a, border)
        results.append((r.reduced_to_original, r.central_of, [x.tolist() for x in r.graph.to_coo()]))
    assert results[0] == results[1]
