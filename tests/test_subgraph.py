"""extract_subgraph, and through it the even-odd point-in-polygon test."""
import gc

import numpy as np
import pytest

import _nubrix as nb
from graph_helpers import located_graph


def polygon(points):
    p = nb.Polygon()
    p.vertices = [nb.Coord(lat, lon) for lat, lon in points]
    return p


def inside_flags(points, poly):
    """Which points extract_subgraph keeps: one isolated node per point."""
    r = nb.extract_subgraph(located_graph(points), poly)
    kept = set(r.new_to_original)
    return [i in kept for i in range(len(points))]


SQUARE = [(0, 0), (0, 1), (1, 1), (1, 0)]
U_SHAPE = [(0, 0), (0, 3), (3, 3), (3, 2), (1, 2), (1, 1), (3, 1), (3, 0)]


@pytest.mark.parametrize(
    "ring,points,expected",
    [
        (SQUARE, [(0.5, 0.5), (1.5, 0.5), (0.5, -0.5), (-0.1, 0.5)], [True, False, False, False]),
        (SQUARE + [(0, 0)], [(0.5, 0.5), (1.5, 0.5)], [True, False]),
        (SQUARE[::-1], [(0.5, 0.5), (1.5, 0.5)], [True, False]),
        # The notch of the U (lat 1..3, lon 1..2) is outside; both arms are inside.
        (U_SHAPE, [(2, 1.5), (2, 0.5), (2, 2.5), (0.5, 1.5), (3.5, 0.5)], [False, True, True, True, False]),
        ([], [(0, 0), (0.5, 0.5)], [False, False]),
        ([(0, 0), (1, 1)], [(0.5, 0.5)], [False]),
        ([(0, 0), (1, 1), (0, 0)], [(0.5, 0.5)], [False]),
        # A point on the boundary follows the comparisons: the low-latitude and
        # low-longitude sides count as inside, the others do not.
        (SQUARE, [(0.0, 0.5), (1.0, 0.5), (0.5, 0.0), (0.5, 1.0)], [True, False, True, False]),
    ],
    ids=["square", "closed square", "reversed square", "u shape", "empty", "two vertices",
         "two vertices closed", "boundary"],
)
def test_point_in_polygon_cases(ring, points, expected):
    assert inside_flags(points, polygon(ring)) == expected


def winding_inside(points, ring):
    """Independent oracle: a non-zero winding number (equal to even-odd on the
    simple polygons used here)."""
    ring = np.asarray(ring, dtype=np.float64)
    d = ring[None, :, :] - np.asarray(points, dtype=np.float64)[:, None, :]
    a = np.arctan2(d[..., 1], d[..., 0])
    turn = np.diff(np.concatenate([a, a[:, :1]], axis=1), axis=1)
    turn = (turn + np.pi) % (2 * np.pi) - np.pi
    total = np.abs(turn.sum(axis=1))
    return total > np.pi, np.minimum(total, np.abs(total - 2 * np.pi))


@pytest.mark.parametrize("seed", range(20))
def test_point_in_polygon_matches_winding_number(seed):
    rng = np.random.default_rng(seed)
    k = int(rng.integers(3, 25))
    angles = np.sort(rng.uniform(0, 2 * np.pi, size=k))
    radii = rng.uniform(0.2, 1.0, size=k)
    centre = rng.uniform(-50, 50, size=2)
    ring = np.column_stack([centre[0] + radii * np.sin(angles), centre[1] + radii * np.cos(angles)])
    if rng.random() < 0.5:
        ring = ring[::-1]
    points = centre + rng.uniform(-1.1, 1.1, size=(400, 2))
    expected, margin = winding_inside(points, ring)
    clear = margin < 0.5  # drop points so close to an edge that the oracle is unsure
    got = np.array(inside_flags(points, polygon(ring.tolist())))
    assert np.array_equal(got[clear], expected[clear])


def test_subgraph_keeps_inner_edges_in_csr_order():
    coords = [(5, 5), (0.2, 0.2), (0.8, 0.3), (0.5, 0.9), (0.4, 0.4), (9, 9)]
    edges = [
        (1, 2, 1.0), (1, 0, 2.0), (1, 3, 3.0), (1, 2, 4.0), (1, 1, 5.0),  # parallel, outside, self loop
        (2, 1, 6.0),
        (0, 1, 7.0), (0, 3, 8.0),
        (3, 5, 9.0),  # node 3 keeps no edge
        (4, 2, 10.0),
        (5, 4, 11.0),
    ]
    r = nb.extract_subgraph(graph=located_graph(coords, edges), boundary=polygon(SQUARE))
    assert r.new_to_original == [1, 2, 3, 4]
    assert r.original_to_new == {1: 0, 2: 1, 3: 2, 4: 3}
    g = r.graph
    assert (g.node_count, g.edge_count) == (4, 6)
    src, dst, w = g.to_coo()
    assert list(zip(src.tolist(), dst.tolist(), w.tolist())) == [
        (0, 1, 1.0), (0, 2, 3.0), (0, 1, 4.0), (0, 0, 5.0), (1, 0, 6.0), (3, 1, 10.0)
    ]
    assert g.node_coordinates().tolist() == [list(c) for c in coords[1:5]]
    assert nb.outgoing_edges(g, 2) == []


def test_new_ids_follow_input_ids_whatever_the_ring_order():
    coords = [(0.9, 0.1), (0.1, 0.9), (0.5, 0.5), (2, 2), (0.1, 0.1)]
    for ring in (SQUARE, SQUARE[::-1], SQUARE[2:] + SQUARE[:2]):
        assert nb.extract_subgraph(located_graph(coords), polygon(ring)).new_to_original == [0, 1, 2, 4]


def crossing_inside(points, ring):
    """Independent oracle: even-odd crossing count of a ray from each point toward
    growing longitude, each side counted when its latitudes straddle the point's
    (half-open, so a vertex on the ray counts once)."""
    lat, lon = np.asarray(points, np.float64).T
    inside = np.zeros(len(lat), bool)
    for (a_lat, a_lon), (b_lat, b_lon) in zip(ring, ring[1:] + ring[:1]):
        straddles = (a_lat <= lat) != (b_lat <= lat)
        with np.errstate(divide="ignore", invalid="ignore"):
            crossing = a_lon + (lat - a_lat) * (b_lon - a_lon) / (b_lat - a_lat)
        inside ^= straddles & (lon < crossing)
    return inside


def test_random_graph_matches_brute_force():
    rng = np.random.default_rng(3)
    n = 300
    coords = rng.uniform(0, 2, size=(n, 2))
    m = 1500
    src = rng.integers(0, n, size=m).astype(np.uint32)
    dst = rng.integers(0, n, size=m).astype(np.uint32)
    w = rng.uniform(0, 5, size=m)
    g = nb.Graph.from_coo(n, src, dst, w, coords)
    # Not convex: the vertex (1.2, 1.1) makes a notch.
    ring = [(0.3, 0.2), (1.7, 0.5), (1.2, 1.1), (1.8, 1.8), (0.2, 1.4)]
    r = nb.extract_subgraph(g, polygon(ring))

    kept = np.flatnonzero(crossing_inside(coords, ring)).tolist()
    assert 0 < len(kept) < n
    assert r.new_to_original == kept
    new = {u: i for i, u in enumerate(kept)}
    s, t, ww = g.to_coo()
    expected = [(new[u], new[v], x) for u, v, x in zip(s.tolist(), t.tolist(), ww.tolist()) if u in new and v in new]
    rs, rt, rw = r.graph.to_coo()
    assert list(zip(rs.tolist(), rt.tolist(), rw.tolist())) == expected
    assert np.array_equal(r.graph.node_coordinates(), coords[kept])


def test_graph_without_coordinates_gives_empty_result():
    g = nb.Graph.from_edges(3, [(0, 1, 1.0), (1, 2, 1.0)])
    r = nb.extract_subgraph(g, polygon([(-90, -180), (-90, 180), (90, 180), (90, -180)]))
    assert (r.graph.node_count, r.graph.edge_count) == (0, 0)
    assert r.new_to_original == [] and r.original_to_new == {}


def test_nothing_inside_is_an_empty_graph():
    r = nb.extract_subgraph(located_graph([(5, 5)], [(0, 0)]), polygon(SQUARE))
    assert (r.graph.node_count, r.graph.edge_count, r.graph.has_coordinates) == (0, 0, False)


def test_result_fields():
    r = nb.extract_subgraph(located_graph([(0.5, 0.5), (0.6, 0.6)], [(0, 1)]), polygon(SQUARE))
    g = r.graph
    assert r.graph is g
    lst, dct = r.new_to_original, r.original_to_new
    lst.append(9)
    dct[9] = 9
    assert r.new_to_original == [0, 1] and r.original_to_new == {0: 0, 1: 1}
    with pytest.raises(AttributeError):
        r.graph = g
    del r
    gc.collect()
    assert nb.outgoing_edges(g, 0) == [(1, 1.0)]


def test_wrong_argument_types():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        nb.extract_subgraph(None, nb.Polygon())
    with pytest.raises(TypeError, match="incompatible function arguments"):
        nb.extract_subgraph(nb.Graph.from_edges(1, []), [nb.Coord(0, 0)] * 3)


def test_a_polygon_changed_by_another_thread_during_the_call_is_read_as_passed():
    """The call reads its boundary as it was when called: another Python thread that replaces
    the polygon's vertices while the call runs with the lock released changes nothing."""
    import sys
    import threading
    import time

    rng = np.random.default_rng(5)
    g = located_graph(rng.uniform(0.0, 1.0, size=(300_000, 2)))
    angles = np.linspace(0.0, 2.0 * np.pi, 1500, endpoint=False)
    ring = list(zip((0.5 + 0.4 * np.cos(angles)).tolist(), (0.5 + 0.4 * np.sin(angles)).tolist()))
    poly = polygon(ring)
    expected = list(nb.extract_subgraph(g, poly).new_to_original)
    assert 100_000 < len(expected) < 200_000
    original = poly.vertices
    elsewhere = [nb.Coord(5.0, 5.0), nb.Coord(5.0, 6.0), nb.Coord(6.0, 6.0)]

    def changed_during_one_call():
        go, stop = threading.Event(), threading.Event()
        changes = []

        def change():
            go.wait()
            while not stop.is_set():
                poly.vertices = elsewhere
                poly.vertices = original
                changes.append(1)
                # Hands the lock back at once: the call takes it again now and then (to
                # look for Ctrl-C), and would wait out the long switch interval each time.
                time.sleep(0)

        thread = threading.Thread(target=change)
        # A long switch interval: the changing thread gets the lock only when the call
        # releases it, so the call copies the polygon as passed, and is then raced.
        interval = sys.getswitchinterval()
        sys.setswitchinterval(0.5)
        try:
            thread.start()
            go.set()
            result = list(nb.extract_subgraph(g, poly).new_to_original)
            raced = len(changes)
        finally:
            stop.set()
            thread.join()
            sys.setswitchinterval(interval)
        return result, raced

    for _ in range(5):
        result, raced = changed_during_one_call()
        assert result == expected
        if raced:
            break
    assert raced, "the other thread never ran while the call had the lock released"
