"""The tile grid of the Dask scale-out and of tile frames at the limits of the tiled analysis:
a tile size so small that a degree holds infinitely many tiles is refused as too many tiles
(a ValueError, as tiled_fragility_analysis refuses it), a box of no width along an axis is one
tile along it whatever the size; and the cluster helpers' own rules: chunks dealt and put back
in order, the summary of tiles added up as the one call adds it (the first tile of the largest
risk, the starting values for no tiles)."""
import math
from types import SimpleNamespace

import pytest

import _nubrix as nb

nd = pytest.importorskip("nubrix.dask", reason="dask[distributed] is not installed (requirements-dask.txt)")


def config(box, size):
    c = nb.TileConfig()
    c.min_lat, c.max_lat, c.min_lon, c.max_lon = box
    c.tile_size_meters = size
    c.location_config.radius_meters = 1.0
    c.location_config.monte_carlo_runs = 1
    return c


@pytest.fixture(scope="module")
def tiny():
    graph = nb.Graph.from_coo(2, [0], [1], [1.0], [[43.73, 7.42], [43.74, 7.43]])
    return graph, nb.build_ch(graph)


BOX = (43.70, 43.80, 7.40, 7.50)
POINT = (43.73, 43.73, 7.42, 7.42)


# (case, box, tile size, rows and columns, or None where both refuse)
GRIDS = [
    ("a size that divides to zero degrees", BOX, 1e-320, None),
    ("the least positive size", BOX, 5e-324, None),
    ("a size past every grid", BOX, 1e-300, None),
    ("a point, the least positive size", POINT, 5e-324, (1, 1)),
    ("a point, an ordinary size", POINT, 500.0, (1, 1)),
    ("a line of latitude", (43.73, 43.73, 7.40, 7.50), 1000.0, (1, 9)),
]


@pytest.mark.parametrize("box, size, shape", [g[1:] for g in GRIDS], ids=[g[0] for g in GRIDS])
def test_the_grid_is_the_tiled_analysis_grid_at_its_limits(tiny, box, size, shape):
    c = config(box, size)
    if shape is None:
        with pytest.raises(ValueError, match="4294967295 tiles"):
            nb.tiled_fragility_analysis(*tiny, c)
        with pytest.raises(ValueError, match="4294967295 tiles"):
            nd.tile_grid(c)
        return
    whole = nb.tiled_fragility_analysis(*tiny, c)
    grid = nd.tile_grid(c)
    assert (grid.rows, grid.cols) == (whole.rows, whole.cols) == shape


@pytest.mark.parametrize("count", [0, 1, 2, 7, 10, 11])
@pytest.mark.parametrize("size", [1, 3, 10, 20])
def test_chunks_are_dealt_in_turn_and_put_back_in_order(count, size):
    items = list(range(count))
    parts = nd.strided(items, size)
    assert len(parts) == max(1, math.ceil(count / size)) and all(len(p) <= size for p in parts)
    assert sorted(x for p in parts for x in p) == items
    if len(parts[0]) > 1:
        assert parts[0][:2] == [0, len(parts)]  # item i goes to chunk i mod k
    assert nd.undealt(parts) == items


@pytest.mark.parametrize("size", [0, -1])
def test_a_chunk_size_below_one_is_refused(size):
    with pytest.raises(ValueError, match="chunk size must be >= 1"):
        nd.strided([1, 2, 3], size)


def tiles(*risks):
    centres = [nb.Coord(10.0 + i, 20.0 + i) for i in range(len(risks))]
    return centres, [SimpleNamespace(isolation_risk=r) for r in risks]


# (case, risks, mean, largest, smallest, centre of the largest)
SUMMARIES = [
    ("a tie for the largest", (0.2, 0.7, 0.7, 0.1), 0.425, 0.7, 0.1, [11.0, 21.0]),
    ("a tie for the smallest", (0.3, 0.1, 0.5, 0.1), 0.25, 0.5, 0.1, [12.0, 22.0]),
    ("all zero", (0.0, 0.0), 0.0, 0.0, 0.0, [0.0, 0.0]),
    ("no tiles", (), 0.0, 0.0, 1.0, [0.0, 0.0]),
]


@pytest.mark.parametrize("risks, mean, largest, smallest, where", [s[1:] for s in SUMMARIES],
                         ids=[s[0] for s in SUMMARIES])
def test_the_summary_is_added_up_as_the_tiled_analysis_adds_it(risks, mean, largest, smallest, where):
    summary = nd.tile_summary(*tiles(*risks))
    assert summary["mean_isolation_risk"] == pytest.approx(mean, abs=1e-15)
    assert (summary["max_isolation_risk"], summary["min_isolation_risk"]) == (largest, smallest)
    assert summary["max_risk_location"] == where


def test_same_results_compares_lists_whole(tiny):
    graph, ch = tiny
    index = nb.ShortcutIndex(ch)
    results = nb.batch_fragility(ch, index, graph, [(0, 1), (1, 0)])
    assert nd.same_results(results, list(results))
    assert not nd.same_results(results, results[:1])
    assert not nd.same_results(results[:1], results)
    assert not nd.same_results(results, results[::-1])
