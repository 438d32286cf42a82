"""Coord and Polygon values, graph_from_endpoints, outgoing_edges and the
simplify_edge_geometry binding."""
import math

import numpy as np
import pytest

import _nubrix as nb
from graph_helpers import edge_list as coo


@pytest.mark.parametrize(
    "args,lat,lon",
    [((), 0.0, 0.0), ((40.5, -74.25), 40.5, -74.25), ((1, 2), 1.0, 2.0), ((np.float32(0.5), np.int64(3)), 0.5, 3.0)],
)
def test_coord_construction(args, lat, lon):
    c = nb.Coord(*args)
    assert (c.lat, c.lon) == (lat, lon)
    assert type(c.lat) is float and type(c.lon) is float


@pytest.mark.parametrize("args,kwargs", [((1.0,), {}), (("1", 2.0), {}), ((1, 2, 3), {})])
def test_coord_rejects_other_forms(args, kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        nb.Coord(*args, **kwargs)


def test_coord_fields_are_writable():
    c = nb.Coord()
    c.lat, c.lon = -12.5, 7
    assert (c.lat, c.lon) == (-12.5, 7.0)
    with pytest.raises(AttributeError):
        c.alt = 3.0


def test_polygon_vertices_are_copied_both_ways():
    p = nb.Polygon()
    assert p.vertices == []
    given = [nb.Coord(0, 0), nb.Coord(0, 1), nb.Coord(1, 1), nb.Coord(1, 0)]
    p.vertices = given
    given[0].lat = 99.0  # the polygon holds copies
    first = p.vertices
    assert [(c.lat, c.lon) for c in first] == [(0, 0), (0, 1), (1, 1), (1, 0)]
    assert all(isinstance(c, nb.Coord) for c in first) and first[0] is not given[0]
    first[1].lat = 42.0  # and hands out copies
    assert p.vertices[1].lat == 0.0
    p.vertices = (nb.Coord(5, 6),)  # any sequence
    assert [(c.lat, c.lon) for c in p.vertices] == [(5.0, 6.0)]


@pytest.mark.parametrize("bad", [[(0.0, 0.0)], [nb.Coord(1, 1), None], nb.Coord(1, 1), "abc"])
def test_polygon_rejects_non_coord_items(bad):
    p = nb.Polygon()
    p.vertices = [nb.Coord(1, 2)]
    with pytest.raises(TypeError, match="incompatible function arguments"):
        p.vertices = bad
    assert [(c.lat, c.lon) for c in p.vertices] == [(1.0, 2.0)]


@pytest.mark.parametrize(
    "directed,edges",
    [
        (True, [(0, 1, 1.0), (1, 2, 2.0)]),
        (False, [(0, 1, 1.0), (1, 0, 1.0), (1, 2, 2.0), (2, 1, 2.0)]),
    ],
)
def test_graph_from_endpoints_snaps_shared_endpoints(directed, edges):
    g = nb.graph_from_endpoints(
        src_coords=[[0, 0], [0, 1]], tgt_coords=[[0, 1], [0, 2]], weights=[1.0, 2.0], precision=6, directed=directed
    )
    assert isinstance(g, nb.Graph)
    assert g.node_count == 3
    assert coo(g) == edges
    assert g.node_coordinates().tolist() == [[0, 0], [0, 1], [0, 2]]


def test_graph_from_endpoints_precision_decides_what_is_shared():
    src = np.array([[10.0, 20.0], [10.0000004, 20.0]])
    tgt = np.array([[11.0, 21.0], [12.0, 22.0]])
    assert nb.graph_from_endpoints(src, tgt, np.ones(2), 6, True).node_count == 3
    assert nb.graph_from_endpoints(src, tgt, np.ones(2), 7, True).node_count == 4


def test_graph_from_endpoints_accepts_any_layout():
    src = np.asfortranarray(np.array([[0, 0], [0, 1]], dtype=np.int32))
    tgt = np.array([[0, 1, 9], [0, 2, 9]], dtype=np.float32)[:, :2]
    g = nb.graph_from_endpoints(src, tgt, (1, 2), 6, True)
    assert coo(g) == [(0, 1, 1.0), (1, 2, 2.0)]
    empty = nb.graph_from_endpoints(np.zeros((0, 2)), np.zeros((0, 2)), [], 6, False)
    assert (empty.node_count, empty.edge_count) == (0, 0)


@pytest.mark.parametrize(
    "src,tgt,weights,exc,match",
    [
        ([0.0, 0.0], [[0, 1]], [1.0], ValueError, "array has incorrect number of dimensions: 1; expected 2"),
        ([[0, 0]], [0, 1], [1.0], ValueError, "array has incorrect number of dimensions: 1; expected 2"),
        ([[0, 0]], [[0, 1]], [[1.0]], ValueError, "array has incorrect number of dimensions: 2; expected 1"),
        ([[0, 0], [0, 1]], [[0, 1]], [1.0, 2.0], RuntimeError, "equal length"),
        ([[0, 0]], [[0, 1]], [1.0, 2.0], RuntimeError, "equal length"),
        ([[0, 0, 0], [0, 1, 0]], [[0, 1], [0, 2]], [1.0, 2.0], RuntimeError, "2 columns"),
        ([[0, 0]], [[0, 1, 2]], [1.0], RuntimeError, "2 columns"),
        ([[0, 0]], [[0, 1]], [-1.0], ValueError, "non-negative"),
        ([[0, 0]], [[0, 1]], [math.nan], ValueError, "NaN"),
        ([[math.nan, 0]], [[0, 1]], [1.0], ValueError, r"src_coords\[0\].lat = nan is not a latitude"),
        ([[0, 0]], [[math.inf, 1]], [1.0], ValueError, r"tgt_coords\[0\].lat = inf is not a latitude"),
    ],
)
def test_graph_from_endpoints_errors(src, tgt, weights, exc, match):
    with pytest.raises(exc, match=match):
        nb.graph_from_endpoints(src, tgt, weights, 6, True)


@pytest.mark.parametrize("precision, point", [
    (400, [0.0, 0.0]),        # 10^400 is infinite: 0 x infinity would be NaN
    (2**31 - 1, [40.0, -74.0]),
    (308, [40.0, -74.0]),     # finite scale, infinite products
    (18, [40.0, -74.0]),      # finite products beyond 2^63
])
def test_graph_from_endpoints_blames_the_precision_for_overflow(precision, point):
    with pytest.raises(ValueError, match=r"scaled coordinate must fit a 64-bit integer \(lower the precision\)"):
        nb.graph_from_endpoints([point], [[40.1, -74.1]], [1.0], precision, True)


@pytest.mark.parametrize("precision", [2**31, 1.5])
def test_graph_from_endpoints_precision_type(precision):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        nb.graph_from_endpoints([[0, 0]], [[0, 1]], [1.0], precision, True)


def test_outgoing_edges():
    g = nb.Graph.from_coo(4, np.array([0, 0, 2], np.uint32), np.array([2, 1, 2], np.uint32), np.array([1.5, 2.0, 0.0]))
    assert nb.outgoing_edges(g, 0) == [(2, 1.5), (1, 2.0)]
    out = nb.outgoing_edges(graph=g, node=2)
    assert out == [(2, 0.0)] and type(out[0][0]) is int and type(out[0][1]) is float
    assert nb.outgoing_edges(g, 3) == []
    assert nb.outgoing_edges(g, np.uint32(1)) == []
    with pytest.raises(IndexError):
        nb.outgoing_edges(g, 4)
    for bad in (-1, 2**32, 1.0, None):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            nb.outgoing_edges(g, bad)


def test_simplify_edge_geometry_needs_an_edge_geometry():
    # The EdgeGeometry class comes with the simplification API; whatever else is
    # passed does not match the signature.
    assert nb.simplify_edge_geometry.__doc__.splitlines()[2] == (
        "Douglas-Peucker downscale of per-edge geometry (degrees; endpoints kept)."
    )
    for bad in (None, nb.Polygon(), [[0.0, 0.0]]):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            nb.simplify_edge_geometry(bad, 0.1)
