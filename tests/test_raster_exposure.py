"""Exposure of lines to a raster (nubrix.raster_exposure, the native raster_line_exposure):
equal to an independent oracle (tests/raster_oracle.py: every segment split at every cell
boundary with NumPy) to 1e-9 relative, max and min bit for bit; rasters read with rasterio
from real GeoTIFFs (Broward County flood depths) and the same raster in two CRSs agreeing;
networks walked once per two-way road; bad input refused by name."""
from __future__ import annotations

import importlib
import math
import os
import warnings

import numpy as np
import pytest

import _nubrix
import nubrix
from nubrix.network import EdgeLines
from raster_oracle import frame_of, line_exposure, segment_length

gpd = pytest.importorskip("geopandas")
shapely = pytest.importorskip("shapely")
# scripts/setup.sh installs rasterio (requirements-raster.txt) in every environment: under CI a
# missing one fails the suite rather than skipping its tests.
rasterio = importlib.import_module("rasterio") if os.environ.get("CI", "").lower() == "true" else \
    pytest.importorskip("rasterio")

HAZARD = "hazard"
NODATA = -9999.0

# ---------------------------------------------------------------------------------------------
# A small raster whose cells tell the outcomes apart: every value differs, with zeros,
# a negative value, nodata, NaN and inf among them; 6 rows x 7 columns of non-square cells.

VALUES = np.array([
    [0.0, 0.1, 0.2, 0.35, 0.4, 0.5, 0.6],
    [1.1, 1.2, 0.0, 1.4, NODATA, 1.6, 1.7],
    [2.1, np.nan, 2.3, 2.4, 2.5, 0.0, 2.7],
    [3.1, 3.2, 3.3, -0.5, 3.5, 3.6, 3.7],
    [4.1, 4.2, 4.3, 4.4, np.inf, 4.6, 4.7],
    [5.1, 5.2, 0.0, 5.4, 5.5, 5.6, 5.7],
])

# (name, transform, crs, metric): binary fractions (every grid point converts exactly), a
# projected grid whose numbers round (as real files' do), a lat/lon grid, US survey feet.
GRIDS = {
    "exact": ((2.0, 0.0, 499712.0, 0.0, -0.5, 1024.0), "EPSG:32631", dict(geographic=False)),
    "rounded": ((3.0000000000000004, 0.0, 500021.7, 0.0, -2.2000000000000006, 4000003.3), "EPSG:32631",
                dict(geographic=False)),
    "degrees": ((0.00035981443465046744, 0.0, -80.263764033, 0.0, -0.0003598144367088398, 26.221974072),
                "EPSG:4326", dict(geographic=True)),
    "feet": ((120.49727141708273, 0.0, 897531.3408055969, 0.0, -120.49727141708273, 687292.7963575759),
             "EPSG:2881", dict(geographic=False, unit=0.30480060960121924)),
}

# Lines in grid coordinates (col, row), each a list of parts.
CASES = {
    "diagonal": [[(0.3, 0.2), (5.7, 4.9)]],
    "vertical": [[(2.5, 0.1), (2.5, 5.9)]],
    "horizontal": [[(0.2, 3.4), (6.9, 3.4)]],
    "along a column boundary": [[(3.0, 0.5), (3.0, 5.5)]],
    "along a row boundary": [[(0.5, 2.0), (6.5, 2.0)]],
    "along the top border": [[(0.5, 0.0), (6.5, 0.0)]],
    "along the bottom border": [[(0.5, 6.0), (6.5, 6.0)]],
    "along the left border": [[(0.0, 0.5), (0.0, 5.5)]],
    "along the right border": [[(7.0, 0.5), (7.0, 5.5)]],
    "through corners, slope 1": [[(1.0, 1.0), (5.0, 5.0)]],
    "through corners, slope 2": [[(1.0, 0.0), (3.0, 4.0)]],
    "through corners, backwards": [[(6.0, 5.0), (1.0, 0.0)]],
    "through a corner mid-segment": [[(0.5, 0.5), (2.5, 2.5)]],
    "from a corner, right and down": [[(3.0, 3.0), (4.5, 4.2)]],
    "from a corner, left and down": [[(3.0, 3.0), (1.5, 4.2)]],
    "from a corner, right and up": [[(3.0, 3.0), (4.5, 1.7)]],
    "from a corner, left and up": [[(3.0, 3.0), (1.2, 1.7)]],
    "across nodata, NaN and inf": [[(0.5, 1.5), (6.5, 1.5), (6.5, 2.5), (0.5, 2.5), (4.5, 4.5)]],
    "only nodata cells": [[(4.2, 1.2), (4.8, 1.8)]],
    "crossing the whole raster": [[(-2.0, 1.3), (9.0, 3.1)]],
    "entering from outside": [[(-1.5, 2.2), (3.3, 2.9)]],
    "leaving and coming back": [[(1.5, 1.5), (9.5, 1.5), (9.5, 4.5), (2.5, 4.5)]],
    "wholly outside": [[(-5.0, -5.0), (-1.0, -3.0)]],
    "back and forth, repeated vertices": [[(0.5, 0.5), (2.5, 0.5), (2.5, 0.5), (0.5, 0.5), (2.5, 0.7)]],
    "two parts": [[(0.5, 0.5), (1.5, 1.5)], [(5.5, 4.5), (6.5, 5.5)]],
    "zero length": [[(2.5, 2.5), (2.5, 2.5)]],
    "a single point": [[(5.5, 0.5)]],
    "zero length on nodata": [[(4.5, 1.5), (4.5, 1.5)]],
    "zero length outside": [[(-3.0, 2.0), (-3.0, 2.0)]],
    "short, inside one cell": [[(1.2, 3.3), (1.3, 3.31)]],
    "shorter than a sliver": [[(2.5, 2.5), (2.5 + 1e-9, 2.5)]],
}

THRESHOLDS = (0.0, 0.3, 2.4)


def world(parts, transform):
    a, _, c, _, e, f = transform
    return [np.array([(c + col * a, f + row * e) for col, row in part], dtype=np.float64) for part in parts]


def geometry(parts):
    shapes = [shapely.LineString(p) if len(p) > 1 else shapely.LineString([p[0], p[0]]) for p in parts]
    return shapes[0] if len(shapes) == 1 else shapely.MultiLineString(shapes)


def compare(frame, expected, what=""):
    """max and min bit for bit (NaN where NaN), every other column to 1e-9 relative."""
    for name, want in expected.items():
        got = np.asarray(frame[name], dtype=np.float64)
        if name.startswith(("max", "min")):
            np.testing.assert_array_equal(got, want, err_msg=f"{what} {name}")
        else:
            np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9, err_msg=f"{what} {name}")


@pytest.fixture(scope="module")
def grid_lines():
    """Every case on every grid: (grid name, case names, world lines, GeoSeries)."""
    out = {}
    for grid, (transform, crs, _) in GRIDS.items():
        lines = [world(parts, transform) for parts in CASES.values()]
        # a single point is kept as a degenerate line: shapely has no one-point LineString
        series = gpd.GeoSeries([geometry(parts) for parts in lines], crs=crs, index=list(CASES))
        out[grid] = (lines, series)
    return out


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("grid", GRIDS)
def test_every_case_equals_the_oracle(grid, dtype, grid_lines):
    transform, crs, metric = GRIDS[grid]
    lines, series = grid_lines[grid]
    values = VALUES.astype(dtype)
    raster = nubrix.Raster(values, transform, crs, nodata=NODATA)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", nubrix.FarFromNetworkWarning)
        frame = nubrix.raster_exposure(series, raster, thresholds=THRESHOLDS)
    assert list(frame.index) == list(CASES)
    # The oracle reads the raster's values as the raster holds them (float32 cells compare
    # as float32 numbers, nodata included).
    nodata = float(dtype(NODATA))
    expected = frame_of([[p for p in parts] for parts in lines], values.reshape(1, *values.shape).astype(np.float64),
                        transform, [nodata], THRESHOLDS, **metric)
    # a single point has a line of two equal points in the GeoSeries: the same exposure
    compare(frame, expected, grid)


def test_the_cases_tell_the_conventions_apart():
    """The fixture's cases give the answers the documented conventions say, by hand."""
    transform, crs, _ = GRIDS["exact"]
    series = gpd.GeoSeries([geometry(world(parts, transform)) for parts in CASES.values()], crs=crs,
                           index=list(CASES))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", nubrix.FarFromNetworkWarning)
        frame = nubrix.raster_exposure(series, nubrix.Raster(VALUES, transform, crs, nodata=NODATA))
    row = frame.loc
    # a boundary belongs to the cell on its higher side: column 3, row 2; the top border is in
    # the grid, the bottom and right borders are not
    assert row["along a column boundary", "max"] == 5.4 and row["along a column boundary", "min"] == -0.5
    assert row["along a row boundary", "max"] == 2.7 and row["along a row boundary", "min"] == 0.0
    assert row["along the top border", "max"] == 0.6
    assert math.isnan(row["along the bottom border", "max"]) and row["along the bottom border", "covered_m"] == 0
    assert math.isnan(row["along the right border", "max"])
    assert row["along the left border", "cell_mean"] == pytest.approx((0.0 + 1.1 + 2.1 + 3.1 + 4.1 + 5.1) / 6)
    # through corners the diagonal cells only: (1,1) (2,2) (3,3) (4,4) = 1.2, 2.3, -0.5, inf
    assert row["through corners, slope 1", "max"] == 2.3 and row["through corners, slope 1", "min"] == -0.5
    assert row["through corners, slope 1", "covered_m"] == pytest.approx(3 * math.hypot(2.0, 0.5))
    # slope 2 from (1, 0): cells (0,1) (1,1) (2,2) (3,2) only
    assert row["through corners, slope 2", "cell_mean"] == pytest.approx((0.1 + 1.2 + 2.3 + 3.3) / 4)
    # starting on a corner (col 3, row 3), the walk starts in the cell it moves into
    assert row["from a corner, right and down", "min"] == -0.5  # (3, 3) first
    assert row["from a corner, left and down", "cell_mean"] == pytest.approx((3.3 + 3.2 + 4.2) / 3)  # (3, 2) first
    assert row["from a corner, right and up", "min"] == 2.4  # (2, 3) first, then (2, 4) and nodata
    assert row["from a corner, left and up", "max"] == 2.3  # (2, 2) first, then NaN and (1, 1)
    assert row["from a corner, left and up", "min"] == 1.2
    # a point takes its cell's value; on nodata or outside it has none
    assert row["zero length", "max"] == 2.3 and row["zero length", "wet_fraction"] == 1.0
    assert row["a single point", "max"] == 0.5 and row["a single point", "length_m"] == 0.0
    assert math.isnan(row["zero length on nodata", "max"]) and math.isnan(row["zero length outside", "max"])
    assert row["shorter than a sliver", "max"] == 2.3 and row["shorter than a sliver", "length_m"] > 0
    # nodata is dry: the line's wet fraction counts it in the length only
    assert math.isnan(row["only nodata cells", "max"]) and row["only nodata cells", "wet_fraction"] == 0
    assert row["only nodata cells", "wet_m"] == 0 and row["zero length on nodata", "wet_fraction"] == 0
    # cell_mean counts a cell once, however often the line comes back to it
    assert row["back and forth, repeated vertices", "cell_mean"] == pytest.approx((0.0 + 0.1 + 0.2) / 3)


def test_lines_wholly_outside_give_nan_rows_and_a_warning(grid_lines):
    transform, crs, _ = GRIDS["exact"]
    lines = gpd.GeoSeries([geometry(world(CASES["wholly outside"], transform)),
                           geometry(world(CASES["diagonal"], transform))], crs=crs)
    with pytest.warns(nubrix.FarFromNetworkWarning, match=r"1 of 2 lines lie wholly outside the raster"):
        frame = nubrix.raster_exposure(lines, nubrix.Raster(VALUES, transform, crs, nodata=NODATA), thresholds=[1])
    outside = frame.iloc[0]
    assert outside["covered_m"] == 0.0 and outside["length_m"] > 0
    assert all(math.isnan(outside[c]) for c in ("max", "min", "mean", "cell_mean", "wet_m", "wet_fraction",
                                                 "over_1_m"))
    assert not math.isnan(frame.iloc[1]["max"])


@pytest.mark.parametrize("with_multi", [False, True])
def test_missing_geometries_give_empty_rows_among_the_others(with_multi):
    transform, crs, metric = GRIDS["exact"]
    parts = [world(CASES["diagonal"], transform), world(CASES["two parts"], transform)]
    shapes = [None, geometry(parts[0]), None, geometry(parts[1]) if with_multi else geometry(parts[0])]
    frame = nubrix.raster_exposure(gpd.GeoSeries(shapes, crs=crs), nubrix.Raster(VALUES, transform, crs,
                                                                                 nodata=NODATA))
    assert frame["length_m"].iloc[0] == 0 and math.isnan(frame["max"].iloc[2])
    want = frame_of([parts[0], parts[1] if with_multi else parts[0]], VALUES.reshape(1, 6, 7), transform, [NODATA],
                    **metric)
    compare(frame.iloc[[1, 3]].reset_index(drop=True), want, "missing")


# ---------------------------------------------------------------------------------------------
# Random lines on the real flood rasters


@pytest.fixture(scope="module")
def broward(data_dir):
    folder = data_dir / HAZARD
    return {name: nubrix.read_raster(folder / f"future_depth_RP_{name}.tif")
            for name in ("100_broward", "500_broward", "100_broward_epsg2881")}


def linestrings(lines):
    return [shapely.LineString(points) for points in lines]


def random_lines(raster, count, seed, spread=1.2, max_vertices=6):
    """Polylines of 2 to max_vertices points over the raster's box widened by `spread`
    (some partly or wholly outside), with a few vertices on cell corners and repeated."""
    rng = np.random.default_rng(seed)
    left, bottom, right, top = raster.bounds
    cx, cy, w, h = (left + right) / 2, (bottom + top) / 2, (right - left) * spread, (top - bottom) * spread
    a, _, c, _, e, f = raster.transform
    lines = []
    for _ in range(count):
        k = int(rng.integers(2, max_vertices + 1))
        start = np.array([cx + rng.uniform(-w / 2, w / 2), cy + rng.uniform(-h / 2, h / 2)])
        steps = rng.normal(0, [w / 20, h / 20], (k - 1, 2))
        points = np.vstack([start, start + np.cumsum(steps, axis=0)])
        if rng.random() < 0.3:  # onto cell corners
            cols = np.round((points[:, 0] - c) / a)
            rows = np.round((points[:, 1] - f) / e)
            points = np.column_stack((c + cols * a, f + rows * e))
        if rng.random() < 0.2:
            points = np.insert(points, 1, points[0], axis=0)
        lines.append(points)
    return lines


@pytest.mark.parametrize("name", ["100_broward", "100_broward_epsg2881"])
def test_random_lines_on_the_broward_rasters_equal_the_oracle(broward, name):
    raster = broward[name]
    lines = random_lines(raster, 150, seed=7)
    series = gpd.GeoSeries(linestrings(lines), crs=raster.crs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", nubrix.FarFromNetworkWarning)
        frame = nubrix.raster_exposure(series, raster, thresholds=[0.15, 1.0])
    metric = dict(geographic=True) if raster.crs.is_geographic else dict(unit=raster.crs.axis_info[0].unit_conversion_factor)
    expected = frame_of([[p] for p in lines], raster.values.astype(np.float64), raster.transform,
                        list(raster.nodata), (0.15, 1.0), **metric)
    compare(frame, expected, name)
    assert (frame["covered_m"] > 0).sum() > 60  # most lines meet the flood map


def test_the_projected_raster_gives_the_answers_of_the_raster_in_degrees(broward):
    """EPSG:2881 (US survey feet) and EPSG:4326 copies of one flood map: the same lines, given
    in degrees, get their lengths within the projection's scale error and their depths within
    what resampling to other cells moves."""
    degrees, feet = broward["100_broward"], broward["100_broward_epsg2881"]
    lines = [line for line in random_lines(degrees, 300, seed=3, spread=0.8, max_vertices=3)]
    series = gpd.GeoSeries(linestrings(lines), crs="EPSG:4326")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", nubrix.FarFromNetworkWarning)
        a = nubrix.raster_exposure(series, degrees, thresholds=[0.3])
        b = nubrix.raster_exposure(series, feet, thresholds=[0.3])
    both = (a["covered_m"] > 0) & (b["covered_m"] > 0)
    assert both.sum() > 200
    np.testing.assert_allclose(b["length_m"], a["length_m"], rtol=1e-4)  # the state plane's scale factor
    cell = 40.0  # metres, about
    room = 2 * cell / a["length_m"][both]  # a cell's rounding at each end
    for column in ("wet_fraction", "covered_m"):
        scale = a["length_m"][both] if column.endswith("_m") else 1.0
        assert (np.abs(a[column][both] - b[column][both]) / scale <= room + 0.05).mean() > 0.95, column
    # the projected copy took each cell's value from the cell of the other holding its centre
    # (nearest neighbour): its deepest cell is one the raster in degrees has near the line
    for i in np.flatnonzero(both.to_numpy()):
        assert b["max"][i] <= nearby_max(degrees, lines[i], 1.5 * math.hypot(*degrees.res)), i
    assert np.nanmedian(np.abs(a["mean"][both] - b["mean"][both])) < 0.1
    assert np.corrcoef(a["mean"][both], b["mean"][both])[0, 1] > 0.9


def nearby_max(raster, points, radius):
    """The largest valid value among the cells whose centre lies within `radius` of the line."""
    a, _, c, _, e, f = raster.transform
    line = shapely.LineString(points)
    left, bottom, right, top = line.bounds
    cols = np.arange(max(0, math.floor((left - radius - c) / a)), min(raster.cols, math.ceil((right + radius - c) / a) + 1))
    rows = np.arange(max(0, math.floor((top + radius - f) / e)), min(raster.rows, math.ceil((bottom - radius - f) / e) + 1))
    cc, rr = np.meshgrid(cols, rows)
    near = shapely.dwithin(shapely.points(c + (cc + 0.5) * a, f + (rr + 0.5) * e), line, radius)
    values = raster.values[0][rr[near], cc[near]].astype(np.float64)
    values = values[np.isfinite(values) & (values != raster.nodata[0])]
    return values.max() if values.size else -np.inf


def test_several_bands_in_one_pass_equal_each_band_alone(broward):
    rp100, rp500 = broward["100_broward"], broward["500_broward"]
    both = nubrix.Raster.stack([rp100, rp500], band_names=["rp100", "rp500"])
    lines = gpd.GeoSeries(linestrings(random_lines(rp100, 80, seed=11, spread=0.9)), crs=4326)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", nubrix.FarFromNetworkWarning)
        together = nubrix.raster_exposure(lines, both, thresholds=[0.5])
        alone = {n: nubrix.raster_exposure(lines, r, thresholds=[0.5]) for n, r in (("rp100", rp100), ("rp500", rp500))}
    assert list(together.columns[:4]) == ["length_m", "max_rp100", "max_rp500", "min_rp100"]
    for band, frame in alone.items():
        for column in frame.columns:
            if column == "length_m":
                continue
            np.testing.assert_array_equal(together[f"{column}_{band}"], frame[column], err_msg=column)
    # the rarer flood is at least as wide where both have data
    wet = together[["wet_m_rp100", "wet_m_rp500"]].dropna()
    assert (wet["wet_m_rp500"] >= wet["wet_m_rp100"] - 1e-6).mean() > 0.95


def test_reading_only_the_window_of_the_lines(broward, data_dir):
    path = data_dir / HAZARD / "future_depth_RP_100_broward.tif"
    full = broward["100_broward"]
    left, bottom, right, top = full.bounds
    box = (left + 0.3 * (right - left), bottom + 0.4 * (top - bottom), left + 0.5 * (right - left),
           bottom + 0.6 * (top - bottom))
    part = nubrix.read_raster(path, bounds=box)
    assert part.rows * part.cols < full.rows * full.cols / 10
    pl, pb, pr, pt = part.bounds
    assert pl <= box[0] and pb <= box[1] and pr >= box[2] and pt >= box[3]
    # the window's cells are the file's cells, on the same grid
    a, _, c, _, e, f = full.transform
    col0 = round((part.transform[2] - c) / a)
    row0 = round((part.transform[5] - f) / e)
    np.testing.assert_array_equal(part.values[0], full.values[0, row0:row0 + part.rows, col0:col0 + part.cols])
    lines = gpd.GeoSeries([shapely.LineString([(box[0], box[1]), (box[2], box[3])]),
                           shapely.LineString([(box[0], box[3]), (box[2], box[1] + 1e-4)])], crs=4326)
    # the same cells; the window's other origin rounds the grid coordinates otherwise
    compare(nubrix.raster_exposure(lines, part), dict(nubrix.raster_exposure(lines, full)), "window")
    # lines as bounds: their box, in the raster's CRS
    by_lines = nubrix.read_raster(path, bounds=lines)
    assert (by_lines.rows, by_lines.cols) == (part.rows, part.cols)
    feet = nubrix.read_raster(data_dir / HAZARD / "future_depth_RP_100_broward_epsg2881.tif", bounds=lines)
    assert feet.rows < broward["100_broward_epsg2881"].rows


# ---------------------------------------------------------------------------------------------
# Networks: one row per CSR edge, each two-way road walked once


def small_network():
    """Two-way roads with curved shapes, a one-way road, two parallel edges of different
    shapes, a self loop, and a two-way pair whose shapes do not match."""
    coords = np.array([[26.19, -80.25], [26.20, -80.23], [26.21, -80.20], [26.18, -80.16], [26.20, -80.18]])
    edges = [(0, 1), (1, 0), (1, 2), (2, 1), (2, 3), (3, 4), (3, 4), (4, 4), (4, 2), (2, 4)]
    shapes = [
        [(26.19, -80.25), (26.195, -80.245), (26.20, -80.23)],
        [(26.20, -80.23), (26.195, -80.245), (26.19, -80.25)],
        [(26.20, -80.23), (26.21, -80.20)],
        [(26.21, -80.20), (26.20, -80.23)],
        [(26.21, -80.20), (26.19, -80.17), (26.18, -80.16)],
        [(26.18, -80.16), (26.20, -80.18)],
        [(26.18, -80.16), (26.17, -80.17), (26.20, -80.18)],
        [(26.20, -80.18), (26.201, -80.181), (26.20, -80.18)],
        [(26.20, -80.18), (26.21, -80.20)],
        [(26.21, -80.20), (26.205, -80.19), (26.20, -80.18)],
    ]
    s, t = np.array(edges, dtype=np.uint32).T
    graph = nubrix.Graph.from_coo(5, s, t, np.arange(1.0, 11.0), coords=coords)
    # from_coo orders edges by source; the shapes follow the same order
    order = np.lexsort((np.arange(len(edges)), s))
    return nubrix.Network(graph, ["a", "b", "c", "d", "e"], edge_geometry=[shapes[i] for i in order],
                          edge_data={"name": np.array([f"road {i}" for i in order], dtype=object)})


def test_a_network_gives_one_row_per_edge_with_user_ids(broward):
    network = small_network()
    frame = nubrix.raster_exposure(network, broward["100_broward"], thresholds=[0.3])
    sources, targets, _ = network.graph.to_coo()
    assert len(frame) == network.graph.edge_count
    assert list(frame["edge"]) == list(range(len(frame)))
    assert list(frame["u"]) == list(network.node_ids[sources]) and list(frame["v"]) == list(network.node_ids[targets])
    assert "name" in frame.columns
    # each edge's row is its own line's exposure
    lines = network.edge_geometry
    raster = broward["100_broward"]
    expected = frame_of([[np.asarray(line)[:, ::-1]] for line in lines], raster.values.astype(np.float64),
                        raster.transform, list(raster.nodata), (0.3,), geographic=True)
    compare(frame, expected, "network")


def test_a_two_way_road_is_walked_once_and_both_directions_are_equal(broward):
    network = small_network()
    frame = nubrix.raster_exposure(network, broward["100_broward"])
    # the statistics (edge columns, such as the network's own length_m, are the edges' data)
    stats = frame.drop(columns=[c for c in frame.columns if c in ("edge", "u", "v", "name") or c.startswith("edge_")]
                       ).to_numpy()
    key = {(u, v): i for i, (u, v) in enumerate(zip(frame["u"], frame["v"]))}
    for (u, v), i in key.items():
        j = key.get((v, u))
        if j is None or u == v:
            continue
        same_shape = np.array_equal(np.asarray(network.edge_geometry[i]), np.asarray(network.edge_geometry[j])[::-1])
        if same_shape:
            np.testing.assert_array_equal(stats[i], stats[j])  # one walk, copied
    # the parallel edges d -> e have shapes of their own, and so their own exposure
    d_e = frame[(frame["u"] == "d") & (frame["v"] == "e")]
    assert len(d_e) == 2 and d_e["length_m"].iloc[0] != d_e["length_m"].iloc[1]


def test_monaco_network_against_its_edges_walked_one_by_one(monaco_pbf):
    network = nubrix.Network.from_osm(monaco_pbf)
    coords = network.graph.node_coordinates()
    lat0, lon0 = coords.min(axis=0)
    lat1, lon1 = coords.max(axis=0)
    rows, cols = 400, 500
    rng = np.random.default_rng(5)
    values = rng.gamma(0.6, 0.5, (rows, cols)).astype(np.float32)
    values[rng.random((rows, cols)) < 0.05] = np.nan
    raster = nubrix.Raster(values, ((lon1 - lon0) / (cols - 1), 0, lon0 - 1e-5, 0, -(lat1 - lat0) / (rows - 1),
                                    lat1 + 1e-5), 4326)
    frame = nubrix.raster_exposure(network, raster, thresholds=[0.5])
    sources, targets, _ = network.graph.to_coo()
    lines = EdgeLines(np.stack([coords[sources], coords[targets]], axis=1).reshape(-1, 2),
                             np.arange(0, 2 * len(sources) + 1, 2))
    one_by_one = nubrix.raster_exposure(lines, raster, thresholds=[0.5])
    for column in one_by_one.columns:
        want = one_by_one[column].to_numpy()
        if column.startswith(("max", "min")):
            np.testing.assert_array_equal(frame[column].to_numpy(), want, err_msg=column)
        else:
            np.testing.assert_allclose(frame[column].to_numpy(), want, rtol=1e-9, atol=1e-9, err_msg=column)
    # against the oracle, on a sample of edges
    sample = np.random.default_rng(1).choice(len(sources), 300, replace=False)
    expected = frame_of([[np.array([coords[sources[e]][::-1], coords[targets[e]][::-1]])] for e in sample],
                        values.reshape(1, rows, cols).astype(np.float64), raster.transform, [None], (0.5,),
                        geographic=True)
    compare(frame.iloc[sample].reset_index(drop=True), expected, "monaco")


def test_exposure_maps_through_the_frames(broward):
    network = small_network()
    exposure = nubrix.raster_exposure(network, broward["100_broward"], geometry=True)
    assert exposure.crs.to_epsg() == 4326 and len(exposure) == network.graph.edge_count
    assert exposure.geometry.iloc[0].coords[0] == pytest.approx((-80.25, 26.19))
    page = nubrix.explore(exposure, "max", title="flooded roads")
    assert "flooded roads" in page and '"Feature"' in page
    plain = nubrix.raster_exposure(network, broward["100_broward"])
    again = nubrix.edge_geodataframe(network, {c: plain[c] for c in ("length_m", "max", "wet_fraction")})
    np.testing.assert_array_equal(again["max"], exposure["max"])
    series = gpd.GeoSeries(linestrings(random_lines(broward["100_broward"], 5, seed=2)), crs=4326,
                           index=[f"road {i}" for i in range(5)])
    mapped = nubrix.raster_exposure(series, broward["100_broward"], geometry=True)
    assert list(mapped.index) == list(series.index) and mapped.geometry.equals(series)


# ---------------------------------------------------------------------------------------------
# The kernel: lengths, values read in place, threads, the lock and Ctrl-C


def test_the_ellipsoid_length_is_the_geodesic_for_road_segments():
    pyproj = pytest.importorskip("pyproj")
    geod = pyproj.Geod(ellps="WGS84")
    rng = np.random.default_rng(4)
    for lat in (0.0, 26.2, 43.7, 64.0):
        for km in (0.05, 1.0, 10.0):
            bearing = rng.uniform(0, 360)
            lon1, lat1, _ = geod.fwd(7.4, lat, bearing, km * 1000)
            ours = segment_length((7.4, lat), (lon1, lat1), True)
            got = nubrix.raster_exposure(
                gpd.GeoSeries([shapely.LineString([(7.4, lat), (lon1, lat1)])], crs=4326),
                nubrix.Raster(np.zeros((2, 2)), (1.0, 0, 6.9, 0, -1.0, lat + 1.0), 4326))["length_m"].iloc[0]
            assert got == pytest.approx(ours, rel=1e-12)
            assert ours == pytest.approx(km * 1000, rel=1e-8 if km <= 1 else 1e-6)


def test_values_are_read_in_place_through_any_strides():
    """A window of a larger array, a flipped view and a band slice give the answers of a
    contiguous copy; writeable arrays are copied (the answer cannot change mid-call)."""
    rng = np.random.default_rng(9)
    big = rng.normal(1.0, 1.0, (3, 40, 50))
    big.setflags(write=False)
    window = big[1:, 5:25:2, 40:10:-3]  # bands 1-2, every other row, columns backwards
    transform = (1.0, 0.0, 0.0, 0.0, -1.0, 0.0)
    x = rng.uniform(-2, 12, 400)
    y = rng.uniform(-12, 2, 400)
    offsets = np.arange(0, 401, 2)
    strided = _nubrix.raster_line_exposure(window, transform, x, y, offsets, thresholds=[1.0])
    copied = _nubrix.raster_line_exposure(np.ascontiguousarray(window), transform, x, y, offsets, thresholds=[1.0])
    for name in strided:
        np.testing.assert_array_equal(strided[name], copied[name], err_msg=name)
    writeable = np.ascontiguousarray(window)
    again = _nubrix.raster_line_exposure(writeable, transform, x, y, offsets, thresholds=[1.0])
    np.testing.assert_array_equal(again["mean"], copied["mean"])


def test_far_points_and_huge_lines_never_read_past_the_array():
    """Lines from far outside, across, along and around a tiny raster, and segments whose
    grid coordinates reach 1e15: only cells of the grid are read (the sanitizer build checks
    every read), and the answers equal the oracle's."""
    values = np.arange(6.0).reshape(2, 3)
    transform = (1.0, 0.0, 0.0, 0.0, -1.0, 0.0)
    lines = [
        [(-1e15, -1.0), (1e15, -1.0)],
        [(-1e15, -1e15), (1e15, 1e15)],
        [(1.5, 1e15), (1.5, -1e15)],
        [(3.0, 0.0), (3.0, -2.0)],
        [(-0.5, -2.5), (3.5, 0.5)],
        [(0.0, 0.0), (3.0, -2.0)],
        [(3.0, -2.0), (0.0, 0.0)],
        [(2.999999999, -1.999999999), (2.9999999999, -0.5)],
    ]
    x = np.array([p[0] for line in lines for p in line])
    y = np.array([p[1] for line in lines for p in line])
    got = _nubrix.raster_line_exposure(values, transform, x, y, np.arange(0, 2 * len(lines) + 1, 2))
    for i, line in enumerate(lines):
        want = line_exposure([np.array(line)], values.reshape(1, 2, 3), transform, [None])
        assert got["max"][i, 0] == want["max"][0] or (math.isnan(got["max"][i, 0]) and math.isnan(want["max"][0])), i
        assert got["covered_m"][i, 0] == pytest.approx(want["covered_m"][0], rel=1e-9, abs=1e-6), i


def test_results_do_not_depend_on_the_thread_count(thread_cap):
    rng = np.random.default_rng(12)
    values = rng.gamma(1.0, 1.0, (2, 300, 300)).astype(np.float32)
    n = 5000
    x = rng.uniform(-10, 310, 4 * n)
    y = rng.uniform(-310, 10, 4 * n)
    args = (values, (1.0, 0, 0, 0, -1.0, 0), x, y, np.arange(0, 4 * n + 1, 4))
    thread_cap(1)
    one = _nubrix.raster_line_exposure(*args, thresholds=[0.5, 2.0])
    thread_cap(8)
    many = _nubrix.raster_line_exposure(*args, thresholds=[0.5, 2.0])
    for name in one:
        np.testing.assert_array_equal(one[name], many[name], err_msg=name)


def test_the_walk_releases_the_lock_and_stops_at_ctrl_c(ticks_during, thread_cap):
    import _thread
    import signal
    import threading
    import time

    thread_cap(2)
    values = np.zeros((1, 3000, 3000), dtype=np.float32)
    values.setflags(write=False)
    n = 200_000  # each line crosses the whole grid: about 1.2e9 cells, minutes on two threads
    rng = np.random.default_rng(1)
    x = np.column_stack([np.zeros(n), np.full(n, 3000.0)]).ravel()
    y = np.column_stack([-rng.uniform(0, 3000, n), -rng.uniform(0, 3000, n)]).ravel()
    outcome, fired = {}, []

    def interrupt():
        fired.append(time.perf_counter())
        _thread.interrupt_main()

    def run():
        timer = threading.Timer(0.2, interrupt)
        try:
            timer.start()
            _nubrix.raster_line_exposure(values, (1.0, 0, 0, 0, -1.0, 0), x, y, np.arange(0, 2 * n + 1, 2))
            outcome["finished"] = True
        except KeyboardInterrupt:
            outcome["stopped"] = time.perf_counter()
        finally:
            timer.cancel()
            timer.join()

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        ticks = ticks_during(run)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert "stopped" in outcome, outcome
    assert ticks >= 3
    assert outcome["stopped"] - fired[0] < 5.0


# ---------------------------------------------------------------------------------------------
# Rasters in, and bad input


def test_raster_reads_transforms_crs_and_nodata_as_rasterio_gives_them(broward, data_dir):
    raster = broward["100_broward"]
    with rasterio.open(data_dir / HAZARD / "future_depth_RP_100_broward.tif") as ds:
        assert raster.transform == tuple(ds.transform)[:6] and raster.bounds == tuple(ds.bounds)
        assert raster.crs.to_epsg() == 4326 and raster.nodata == (ds.nodata,)
        np.testing.assert_array_equal(raster.values[0], ds.read(1))
    assert raster.values.dtype == np.float32 and not raster.values.flags.writeable
    assert raster.band_names is None
    affine = pytest.importorskip("affine")
    again = nubrix.Raster(raster.values[0], affine.Affine(*raster.transform), raster.crs)
    assert again.transform == raster.transform
    integers = nubrix.Raster(np.array([[1, 2], [3, -9]], dtype=np.int16), raster.transform, 4326, nodata=-9)
    assert integers.values.dtype == np.float64 and integers.nodata == (-9.0,)
    given = np.ones((2, 2))
    copy = nubrix.Raster(given, raster.transform, 4326)
    given[0, 0] = 5.0
    assert copy.values[0, 0, 0] == 1.0  # the raster keeps its own values


def test_from_xarray(data_dir):
    rioxarray = pytest.importorskip("rioxarray")
    data = rioxarray.open_rasterio(data_dir / HAZARD / "future_depth_RP_100_broward.tif")
    raster = nubrix.Raster.from_xarray(data)
    read = nubrix.read_raster(data_dir / HAZARD / "future_depth_RP_100_broward.tif")
    assert raster.transform == pytest.approx(read.transform) and raster.crs == read.crs
    assert raster.nodata == read.nodata and raster.band_names == ("b1",)
    np.testing.assert_array_equal(raster.values, read.values)


@pytest.fixture
def rotated_tif(tmp_path):
    path = tmp_path / "rotated.tif"
    from rasterio.transform import Affine

    with rasterio.open(path, "w", driver="GTiff", width=4, height=3, count=1, dtype="float32", crs="EPSG:4326",
                       transform=Affine(0.01, 0.002, 7.4, 0.001, -0.01, 43.75)) as ds:
        ds.write(np.ones((1, 3, 4), dtype=np.float32))
    return path


def test_bad_input_is_refused_by_name(broward, data_dir, rotated_tif):
    good = broward["100_broward"]
    lines = gpd.GeoSeries(linestrings(random_lines(good, 3, seed=1)), crs=4326)
    cases = [
        (lambda: nubrix.raster_exposure(lines, nubrix.Raster(good.values, good.transform, None)), ValueError,
         r"raster has no CRS, so lines in EPSG:4326"),
        (lambda: nubrix.raster_exposure(lines.set_crs(None, allow_override=True), good), ValueError,
         r"lines has no CRS"),
        (lambda: nubrix.Raster(good.values, (0.01, 0.001, 7.0, 0.0, -0.01, 43.0), 4326), ValueError,
         r"Raster: transform must not rotate or shear the grid: b and d must be 0, got b=0.001"),
        (lambda: nubrix.read_raster(rotated_tif), ValueError, r"must not rotate or shear"),
        (lambda: nubrix.read_raster(data_dir / HAZARD / "small_hazard.tif", bands=2), IndexError,
         r"read_raster: bands has 2, but .*small_hazard.tif' has 1 band\(s\), numbered 1 to 1"),
        (lambda: good.band(3), IndexError, r"band 3 does not exist"),
        (lambda: good.band("rp100"), KeyError, r"no band named 'rp100'"),
        (lambda: nubrix.raster_exposure(lines, good, thresholds=[0.3, float("nan")]), ValueError,
         r"thresholds must be finite"),
        (lambda: nubrix.raster_exposure(lines, good, thresholds=[0.3, 0.3]), ValueError,
         r"thresholds must differ"),
        (lambda: nubrix.raster_exposure(gpd.GeoSeries(shapely.points([(0, 0)]), crs=4326), good), TypeError,
         r"lines must hold LineStrings .* row 0 is a Point"),
        (lambda: nubrix.raster_exposure([[0, 0], [1, 1]], good), TypeError, r"lines must be a Network"),
        (lambda: nubrix.raster_exposure(lines, good.values), TypeError, r"raster must be a nubrix.Raster"),
        (lambda: nubrix.Raster(np.ones((2, 2, 2, 2)), good.transform, 4326), ValueError, r"4 dimensions"),
        (lambda: nubrix.Raster(np.array([["a"]]), good.transform, 4326), TypeError, r"must hold numbers"),
        (lambda: nubrix.Raster(np.ones((2, 2)), good.transform, "EPSG:99999999"), ValueError,
         r"crs 'EPSG:99999999' is not a coordinate reference system"),
        (lambda: nubrix.Raster(np.ones((2, 2, 2)), good.transform, 4326, nodata=[1, 2, 3]), ValueError,
         r"nodata must be one value or one per band \(2\), got 3"),
        (lambda: nubrix.read_raster(data_dir / HAZARD / "small_hazard.tif", bounds=(0, 0, 1, 1)), ValueError,
         r"bounds \(0.0, 0.0, 1.0, 1.0\) do not meet the raster"),
        (lambda: nubrix.raster_exposure(gpd.GeoSeries([shapely.LineString([(0, 0), (float("inf"), 1)])],
                                                      crs=4326), good), ValueError, r"must be finite"),
        (lambda: _nubrix.raster_line_exposure(np.ones((2, 2), dtype=np.int32), (1, 0, 0, 0, -1, 0), [0.0], [0.0],
                                              [0, 1]), TypeError, r"values must be float32 or float64, got int32"),
        (lambda: _nubrix.raster_line_exposure(np.ones((2, 2)), (1, 0, 0, 0, -1, 0), [0.0, 1.0], [0.0, 1.0],
                                              [0, 3]), ValueError, r"part_offsets must rise from 0 to the number"),
        (lambda: _nubrix.raster_line_exposure(np.ones((2, 2)), (1, 0, 0, 0, -1, 0), [0.0], [0.0], [0.0, 1.0]),
         TypeError, r"part_offsets must hold integers, got float64"),
        (lambda: _nubrix.raster_line_exposure(np.ones((2, 2)), (1, 0, 0, 0, -1, 0), [0.0], [95.0], [0, 1],
                                              geographic=True), ValueError, r"latitude \(y\) within \[-90, 90\]"),
        (lambda: _nubrix.raster_line_exposure(np.ones((2, 2, 2)), (1, 0, 0, 0, -1, 0), [0.0], [0.0], [0, 1],
                                              nodata=[1.0]), ValueError, r"nodata must have one value per band"),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind, match=message):
            call()


def test_a_missing_rasterio_names_the_extra():
    import subprocess
    import sys

    code = ("import sys; sys.modules['rasterio'] = None\n"
            "import nubrix\n"
            "try:\n"
            "    nubrix.read_raster('x.tif')\n"
            "except ImportError as e:\n"
            "    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "nubrix.read_raster needs rasterio" in out and "nubrix[raster]" in out


# ---------------------------------------------------------------------------------------------
# Lengths on the ground: the date line, any CRS's unit and scale, nodata as dry land.

def geodesic_m(lons, lats, ellps="WGS84"):
    pyproj = pytest.importorskip("pyproj")
    return float(pyproj.Geod(ellps=ellps).line_length(lons, lats))


# (left edge, columns): a world raster from -180 and one from 0 to 360, 0.1 degree cells;
# the cells west of the date line hold 1.0, those east of it 3.0, the others 0.
@pytest.mark.parametrize("left", [-180.0, 0.0, 179.0])
@pytest.mark.parametrize("eastward", [True, False])
def test_a_road_across_the_date_line_runs_the_short_way(left, eastward):
    cols = 20 if left == 179.0 else 3600
    x = left + 0.1 * (np.arange(cols) + 0.5)
    east_of_line = ((x + 180.0) % 360.0) < 1.0  # 180 W to 179 W
    west_of_line = ((x + 180.0) % 360.0) > 359.0  # 179 E to 180 E
    row = np.where(east_of_line, 3.0, np.where(west_of_line, 1.0, 0.0))
    raster = nubrix.Raster(np.tile(row, (10, 1)), (0.1, 0, left, 0, -0.1, 1.0), "EPSG:4326")
    ends = [(179.9, 0.5), (-179.9, 0.5)]
    line = gpd.GeoSeries([shapely.LineString(ends if eastward else ends[::-1])], crs="EPSG:4326")
    got = nubrix.raster_exposure(line, raster, thresholds=[2]).iloc[0]
    length = geodesic_m([179.9, -179.9], [0.5, 0.5])  # 22.3 km, not 40,000
    assert got["length_m"] == pytest.approx(length, rel=1e-9)
    assert got["covered_m"] == pytest.approx(length, rel=1e-9)
    assert (got["min"], got["max"]) == (1.0, 3.0)
    assert got["mean"] == pytest.approx(2.0, rel=1e-9)  # half on each side
    assert got["over_2_m"] == pytest.approx(length / 2, rel=1e-9)
    # a road off the raster is measured the short way too
    far = gpd.GeoSeries([shapely.LineString([(179.9, 50.5), (-179.9, 50.5)])], crs="EPSG:4326")
    with pytest.warns(nubrix.FarFromNetworkWarning):
        off = nubrix.raster_exposure(far, raster).iloc[0]
    assert off["length_m"] == pytest.approx(geodesic_m([179.9, -179.9], [50.5, 50.5]), rel=1e-6)


# (crs, how close the length must be to the geodesic on WGS 84): projections that keep scale
# measure in their own unit (UTM's 0.9996 shows), the others on their ellipsoid.
GROUND_CRSS = [
    ("EPSG:3857", 1e-6),  # Web Mercator: plane lengths are 1 / cos(43.7) = 1.38 too long
    ("EPSG:4807", 2e-5),  # geographic in grads (Paris meridian, Clarke 1880)
    ("EPSG:4326", 1e-8),
    ("EPSG:32632", 1e-3),  # UTM: its own metres
    ("EPSG:3035", 1e-6),  # equal-area: its scale differs from 1 along meridians and parallels
]


@pytest.mark.parametrize("crs, tolerance", GROUND_CRSS)
def test_lengths_are_on_the_ground_in_every_crs(crs, tolerance):
    pyproj = pytest.importorskip("pyproj")
    lons, lats = [7.25, 7.258, 7.263], [43.7, 43.706, 43.712]
    truth = geodesic_m(lons, lats)
    x, y = pyproj.Transformer.from_crs("EPSG:4326", crs, always_xy=True).transform(lons, lats)
    x, y = np.asarray(x), np.asarray(y)
    # a raster of 50 x 50 cells around the road, wet under its first half
    width = (x.max() - x.min()) * 1.2 / 50
    height = (y.max() - y.min()) * 1.2 / 50
    left, top = x.min() - 5 * width, y.max() + 5 * height
    values = np.zeros((50, 50))
    values[:, :25] = 1.0
    raster = nubrix.Raster(values, (width, 0, left, 0, -height, top), crs)
    road = shapely.LineString(np.column_stack((x, y)))
    for lines in (gpd.GeoSeries([road], crs=crs), gpd.GeoSeries([road], crs=crs).to_crs("EPSG:4326")):
        got = nubrix.raster_exposure(lines, raster).iloc[0]
        assert got["length_m"] == pytest.approx(truth, rel=tolerance)
        assert got["covered_m"] == pytest.approx(got["length_m"], rel=1e-9)
        assert 0.3 * truth < got["wet_m"] < 0.7 * truth
    # off the raster, a line in that CRS has the same length
    shifted = gpd.GeoSeries([shapely.affinity.translate(road, 100 * width, 0)], crs=crs)
    with pytest.warns(nubrix.FarFromNetworkWarning):
        off = nubrix.raster_exposure(shifted, raster).iloc[0]
    assert off["length_m"] == pytest.approx(truth, rel=max(tolerance, 1e-3) * 10)


@pytest.mark.parametrize("name", ["100_broward", "500_broward"])
def test_nodata_is_dry_on_the_broward_rasters(broward, name):
    """Flood studies ship dry land as nodata: the Broward raster with its dry cells (0) made
    nodata gives the wet_m, wet_fraction and over_<t>_m of the raster itself, never NaN."""
    raster = broward[name]
    values = raster.values[0].astype(np.float64)
    assert (values == 0).mean() > 0.1
    as_shipped = nubrix.Raster(np.where(values == 0, -9999.0, values), raster.transform, raster.crs, nodata=-9999.0)
    a, _, c, _, e, f = raster.transform
    rows, cols = np.nonzero(values == 0)
    pick = np.random.default_rng(5).choice(len(rows), 40, replace=False)
    in_dry_cells = [np.array([[c + a * (cols[k] + 0.2), f + e * (rows[k] + 0.3)],
                              [c + a * (cols[k] + 0.8), f + e * (rows[k] + 0.6)]]) for k in pick]
    lines = gpd.GeoSeries(linestrings(random_lines(raster, 300, seed=11, spread=1.0) + in_dry_cells), crs=raster.crs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", nubrix.FarFromNetworkWarning)
        got = nubrix.raster_exposure(lines, as_shipped, thresholds=[0.15])
        want = nubrix.raster_exposure(lines, raster, thresholds=[0.15])
    inside = want["covered_m"] > 0
    assert (inside & (got["covered_m"] == 0)).sum() > 10  # lines over dry land only
    for column in ("wet_m", "wet_fraction", "over_0.15_m"):
        assert not got[column][inside].isna().any(), column
        np.testing.assert_allclose(got[column][inside], want[column][inside], rtol=1e-12, atol=0, err_msg=column)
    assert got["wet_fraction"][inside].mean() == pytest.approx(want["wet_fraction"][inside].mean(), rel=1e-12)


@pytest.mark.parametrize("fill", [np.float64(0.7), np.float32(0.7), np.int16(7)])
def test_a_broadcast_raster_is_never_expanded(fill):
    """np.broadcast_to of 10^5 x 10^5 cells (80 GB expanded) is walked with the memory of its
    one value: counted by tracemalloc, which sees every NumPy allocation."""
    import tracemalloc

    big = np.broadcast_to(fill, (10**5, 10**5))
    line = gpd.GeoSeries([shapely.LineString([(500010.5, 4099990.5), (590000.2, 4010000.7)])], crs="EPSG:32632")
    tracemalloc.start()
    try:
        raster = nubrix.Raster(big, (1.0, 0, 500000.0, 0, -1.0, 4100000.0), "EPSG:32632")
        got = nubrix.raster_exposure(line, raster).iloc[0]
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 2**24
    assert raster.values.shape == (1, 10**5, 10**5) and not raster.values.flags.writeable
    assert got["max"] == got["min"] == pytest.approx(float(fill), rel=1e-7)
    assert got["covered_m"] == pytest.approx(math.hypot(89989.7, 89990.2), rel=1e-3)


def test_edge_attributes_named_like_statistics_are_kept_beside_them(broward):
    """Edge data named max, mean, length_m (and edge_max, taken already) stay in the frame
    under edge_<name>; the statistics keep their names and their values."""
    plain = small_network()
    m = plain.graph.edge_count
    data = {"name": plain.edge_data["name"], "max": np.full(m, 99.0), "mean": np.arange(m) * 10.0,
            "length_m": np.full(m, -1.0), "edge_max": np.full(m, 7.0)}
    clashing = nubrix.Network(plain.graph, plain.node_ids, edge_geometry=plain.edge_geometry, edge_data=data)
    raster = broward["100_broward"]
    want = nubrix.raster_exposure(plain, raster)
    got = nubrix.raster_exposure(clashing, raster)
    for column in want.columns:
        if not column.startswith("edge_"):  # the statistics; edge_length_m is each network's own data
            np.testing.assert_array_equal(got[column], want[column], err_msg=column)
    np.testing.assert_array_equal(got["edge_edge_max"], data["max"])
    np.testing.assert_array_equal(got["edge_mean"], data["mean"])
    np.testing.assert_array_equal(got["edge_length_m"], data["length_m"])
    np.testing.assert_array_equal(got["edge_max"], data["edge_max"])
    assert (got["length_m"] > 0).all()
