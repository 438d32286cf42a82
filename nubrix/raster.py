"""Flood maps and other hazard rasters on the network: exact per-edge exposure, and what it
does to trips.

:class:`Raster` holds a grid of values (one band per event or return period) with its affine
transform, CRS and nodata; :func:`read_raster` reads one from a GeoTIFF through rasterio,
only the window a network covers. :func:`raster_exposure` walks every line (the edges of a
:class:`~nubrix.Network`, a GeoSeries of LineStrings, or `EdgeLines`) through the grid cell
by cell, exactly, in the native kernel ``raster_line_exposure``: which roads are under
water, how deep and over what length.

From there to the analyses the library already has:

* :func:`flood_closures` closes the edges whose statistic passes a threshold (bridges and
  tunnels exempt where their OSM tags say so): a list of ``(u, v)`` pairs for
  ``BlockedCHQuery.distance_blocking`` and ``ScenarioConfig.blocked_edges``, and a table of
  its own through ``nubrix.to_geodataframe(closed, network)``;
* :func:`close_edges` gives the flooded network (the same nodes, those edges gone) whose
  hierarchy ``route_fragility`` and every other analysis take;
* :func:`closure_probabilities` turns several return periods into annual closure
  probabilities per edge, for ``stochastic_fragility``;
* :func:`trip_delays` and :func:`expected_annual_loss` give the extra travel time of an
  origin-destination set per event and its expected annual value, integrated over the
  exceedance probability as risk studies do.

rasterio (reading), pyproj (CRSs), pandas (frames) and, for GeoSeries input and maps,
GeoPandas and shapely are optional: each is imported when a function needs it and, when it
is missing, named in an ImportError with the extra that installs it (``nubrix[raster]``).
"""
from __future__ import annotations

import functools
import math
import os
import warnings
from collections.abc import Callable, Hashable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import _nubrix

from ._lines import EdgeLines
from ._optional import require
from ._progress import Progress, ProgressArg
from .network import Network
from .results import EdgeList

__all__ = [
    "Raster",
    "read_raster",
    "raster_exposure",
    "flood_closures",
    "close_edges",
    "closure_probabilities",
    "expected_annual_loss",
    "trip_delays",
]

PathArg = str | os.PathLike[str]
FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]

#: The statistics of :func:`raster_exposure`, per band, in column order (``over_<t>_m`` follow).
STATISTICS = ("max", "min", "mean", "cell_mean", "wet_m", "wet_fraction", "covered_m")

#: The CRS of networks and `EdgeLines`: (lat, lon) points in degrees, EPSG:4326.
LINES_CRS = "EPSG:4326"

#: OSM tag values that do not lift a road off the ground: the road counts as exposed.
_GROUND_LEVEL = {"", "no", "false", "0", "none", "nan", "building_passage"}


# ---------------------------------------------------------------------------------------------
# Rasters


def _crs_of(crs: Any, where: str) -> Any:
    """A pyproj CRS of an EPSG code, a text (``"EPSG:2881"``, WKT), a pyproj or rasterio CRS; None for None."""
    if crs is None:
        return None
    if isinstance(crs, (str, int)) and not isinstance(crs, bool):
        return _known_crs(crs, where)
    pyproj = require("pyproj", where)
    if isinstance(crs, pyproj.CRS):
        return crs
    return _make_crs(pyproj, crs, where)


@functools.lru_cache(maxsize=64)
def _known_crs(crs: str | int, where: str) -> Any:
    return _make_crs(require("pyproj", where), crs, where)


def _make_crs(pyproj: Any, crs: Any, where: str) -> Any:
    try:
        return pyproj.CRS.from_user_input(crs)
    except pyproj.exceptions.CRSError as error:
        raise ValueError(f"{where}: crs {crs!r} is not a coordinate reference system pyproj knows ({error})") from None


def _transform_of(transform: Any, where: str) -> tuple[float, float, float, float, float, float]:
    """The six affine numbers (a, b, c, d, e, f); an affine.Affine (nine numbers) is taken too."""
    try:
        numbers = [float(v) for v in transform]
    except (TypeError, ValueError):
        raise TypeError(f"{where}: transform must be the six numbers (a, b, c, d, e, f) in rasterio's order, "
                        f"got {transform!r}") from None
    if len(numbers) == 9 and numbers[6:] == [0.0, 0.0, 1.0]:
        numbers = numbers[:6]
    if len(numbers) != 6:
        raise ValueError(f"{where}: transform must be the six numbers (a, b, c, d, e, f) in rasterio's order, "
                         f"got {len(numbers)} numbers")
    a, b, c, d, e, f = numbers
    if not all(math.isfinite(v) for v in numbers):
        raise ValueError(f"{where}: transform must be finite, got {tuple(numbers)}")
    if b != 0.0 or d != 0.0:
        raise ValueError(f"{where}: transform must not rotate or shear the grid: b and d must be 0, got b={b!r}, "
                         f"d={d!r} (resample the raster north-up first, e.g. with rasterio.warp.reproject)")
    if a == 0.0 or e == 0.0:
        raise ValueError(f"{where}: transform's cell size must not be 0, got a={a!r}, e={e!r}")
    return a, b, c, d, e, f


def _frozen_values(values: Any, where: str, adopt: bool) -> npt.NDArray[Any]:
    """(bands, rows, cols) float32 or float64, read-only and owned (the kernel then reads it in place)."""
    array = np.asarray(values)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{where}: values must hold numbers (integers or floats), got {array.dtype}")
    if array.ndim not in (2, 3):
        raise ValueError(f"{where}: values must be (rows, cols) or (bands, rows, cols), got {array.ndim} "
                         f"dimensions")
    target = array.dtype if array.dtype in (np.float32, np.float64) else \
        np.dtype(np.float32) if array.dtype == np.float16 else np.dtype(np.float64)
    repeated = tuple(k for k in range(array.ndim) if array.strides[k] == 0 and array.shape[k] > 1)
    if repeated and not adopt:
        # A broadcast array (np.broadcast_to, a constant map): only its distinct values are
        # copied, and broadcast again, read-only, over a copy nobody else can write.
        shape = array.shape
        distinct = array[tuple(slice(0, 1) if k in repeated else slice(None) for k in range(array.ndim))]
        base = np.array(distinct, dtype=target)
        base.setflags(write=False)
        array = np.broadcast_to(base, shape)
    elif array.dtype != target:
        array = array.astype(target)
    elif not adopt and (array.flags.writeable or not array.flags.owndata):
        array = array.copy()
    array.setflags(write=False)
    return array if array.ndim == 3 else array.reshape((1, *array.shape))


class Raster:
    """A grid of values placed on the earth: a hazard map (flood depth, surge height,
    susceptibility), one band per event or return period.

    Parameters
    ----------
    values:
        A 2-D array (rows, cols), or 3-D (bands, rows, cols) for several events at once.
        Integers are converted to float64; the values are copied unless already a
        read-only array that owns its memory, and kept read-only. A broadcast array
        (``np.broadcast_to``) is never expanded: only its distinct values are copied, and
        the walk reads them in place.
    transform:
        The six affine numbers (a, b, c, d, e, f) in rasterio's order (``rasterio``'s
        ``dataset.transform``, or an ``affine.Affine``): the cell at row ``r`` and column
        ``c`` has its corner at ``x = a c + b r + c0``, ``y = d c + e r + f``. A rotated or
        sheared grid (b or d not 0) is refused.
    crs:
        Its coordinate reference system: an EPSG code (``4326``), a text (``"EPSG:2881"``,
        WKT) or a pyproj or rasterio CRS. None only for a raster that no line will meet.
    nodata:
        The value that marks a cell without data, one for all bands or one per band
        (None: none). Values that are not finite count as nodata as well.
    band_names:
        One name per band (``["rp10", "rp100"]``): the suffixes of the exposure columns
        (``max_rp100``). Without it a 3-D raster's bands are ``b1``, ``b2``, ... and a 2-D
        raster's columns have no suffix.

    Raises
    ------
    ValueError
        A rotated or zero-size transform, a CRS pyproj does not know, a nodata or band
        name count that is not one per band, repeated band names.
    TypeError
        Values that are not numbers.

    Examples
    --------
    >>> depth = Raster(np.array([[0.0, 0.4], [1.2, 0.0]]), (10.0, 0, 500000.0, 0, -10.0, 4000000.0),
    ...                "EPSG:32632")
    >>> depth
    Raster(bands=1, rows=2, cols=2, crs='EPSG:32632', cell=(10, 10))
    """

    values: npt.NDArray[Any]
    transform: tuple[float, float, float, float, float, float]
    crs: Any
    nodata: tuple[float | None, ...]
    band_names: tuple[str, ...] | None

    def __init__(
        self,
        values: npt.ArrayLike,
        transform: Sequence[float],
        crs: Any = None,
        nodata: float | Sequence[float | None] | None = None,
        *,
        band_names: Sequence[str] | None = None,
    ) -> None:
        self._set(values, transform, crs, nodata, band_names, adopt=False, numbered=np.ndim(values) == 3)

    def _set(self, values: Any, transform: Any, crs: Any, nodata: Any, band_names: Any, *, adopt: bool,
             numbered: bool) -> None:
        where = "Raster"
        self.values = _frozen_values(values, where, adopt)
        bands = self.values.shape[0]
        self.transform = _transform_of(transform, where)
        self.crs = _crs_of(crs, where)
        self.nodata = _nodata_of(nodata, bands, self.values.dtype, where)
        self.band_names = None
        if band_names is not None:
            names = tuple(str(n) for n in ([band_names] if isinstance(band_names, str) else band_names))
            if len(names) != bands:
                raise ValueError(f"{where}: band_names must have one name per band ({bands}), got {len(names)}")
            if len(set(names)) != len(names):
                raise ValueError(f"{where}: band_names must differ from one another, got {list(names)}")
            self.band_names = names
        elif numbered or bands > 1:
            self.band_names = tuple(f"b{i + 1}" for i in range(bands))

    @classmethod
    def _adopt(cls, values: npt.NDArray[Any], transform: Any, crs: Any, nodata: Any,
               band_names: Sequence[str] | None) -> Raster:
        """A raster that takes `values` over without a copy (read_raster's fresh arrays)."""
        raster = cls.__new__(cls)
        raster._set(values, transform, crs, nodata, band_names, adopt=True, numbered=False)
        return raster

    # -------------------------------------------------------------------- shape and place

    @property
    def bands(self) -> int:
        """Number of bands."""
        return int(self.values.shape[0])

    @property
    def rows(self) -> int:
        """Number of rows."""
        return int(self.values.shape[1])

    @property
    def cols(self) -> int:
        """Number of columns."""
        return int(self.values.shape[2])

    @property
    def bounds(self) -> tuple[float, float, float, float]:
        """(left, bottom, right, top) of the grid in its CRS, as rasterio gives them."""
        a, _, c, _, e, f = self.transform
        xs = (c, c + a * self.cols)
        ys = (f, f + e * self.rows)
        return min(xs), min(ys), max(xs), max(ys)

    @property
    def res(self) -> tuple[float, float]:
        """Cell width and height in the CRS's unit (positive)."""
        return abs(self.transform[0]), abs(self.transform[4])

    def band(self, band: int | str) -> Raster:
        """One band as a raster of its own (by name, or by number from 1 as rasterio counts)."""
        index = self._band_index(band, "Raster.band")
        name = None if self.band_names is None else [self.band_names[index]]
        return Raster._adopt(self.values[index:index + 1], self.transform, self.crs, [self.nodata[index]], name)

    def _band_index(self, band: int | str, where: str) -> int:
        if isinstance(band, str):
            if self.band_names is None or band not in self.band_names:
                raise KeyError(f"{where}: no band named {band!r}; the bands are "
                               f"{list(self.band_names) if self.band_names else 'unnamed'}")
            return self.band_names.index(band)
        if isinstance(band, (bool, np.bool_)) or not isinstance(band, (int, np.integer)):
            raise TypeError(f"{where}: band must be a name or a number from 1, got {band!r}")
        if not 1 <= int(band) <= self.bands:
            raise IndexError(f"{where}: band {band} does not exist: the raster has {self.bands} band(s), "
                             f"numbered from 1")
        return int(band) - 1

    @classmethod
    def stack(cls, rasters: Sequence[Raster], *, band_names: Sequence[str] | None = None) -> Raster:
        """The bands of several rasters of one grid as one raster (one per return period, say,
        walked in one pass by :func:`raster_exposure`).

        Raises ValueError when the rasters differ in shape, transform or CRS.
        """
        rasters = list(rasters)
        if not rasters or not all(isinstance(r, Raster) for r in rasters):
            raise TypeError("Raster.stack: rasters must be a non-empty sequence of Raster")
        first = rasters[0]
        for i, r in enumerate(rasters[1:], 1):
            if r.values.shape[1:] != first.values.shape[1:] or r.transform != first.transform or r.crs != first.crs:
                raise ValueError(f"Raster.stack: raster {i} ({r.rows} x {r.cols}, transform {r.transform}, "
                                 f"crs {_crs_name(r.crs)}) is not on the grid of raster 0 ({first.rows} x "
                                 f"{first.cols}, transform {first.transform}, crs {_crs_name(first.crs)})")
        dtype = np.result_type(*(r.values.dtype for r in rasters))
        values = np.concatenate([r.values.astype(dtype, copy=False) for r in rasters])
        nodata = [n for r in rasters for n in r.nodata]
        if band_names is None and all(r.band_names is not None for r in rasters):
            names: list[str] | None = [n for r in rasters for n in (r.band_names or ())]
            if len(set(names or ())) != len(names or ()):
                names = None
        else:
            names = None if band_names is None else list(band_names)
        if names is None:
            names = [f"b{i + 1}" for i in range(values.shape[0])]
        return cls._adopt(values, first.transform, first.crs, nodata, names)

    @classmethod
    def from_xarray(cls, data: Any, *, nodata: float | None = None, band_names: Sequence[str] | None = None) -> Raster:
        """A raster of an xarray DataArray that rioxarray places (``rioxarray.open_rasterio``,
        or any array with ``.rio`` transform and CRS): 2-D (y, x) or 3-D (band, y, x).

        nodata defaults to ``data.rio.nodata``; band names to the ``band`` coordinate's values
        (``b1``, ... for numbers). Needs rioxarray (``pip install 'nubrix[raster]'``).
        """
        require("rioxarray", "Raster.from_xarray")
        if not hasattr(data, "rio"):
            raise TypeError(f"Raster.from_xarray: data must be an xarray DataArray, got {type(data).__name__}")
        if data.ndim == 3 and band_names is None:
            dim = data.dims[0]
            labels = list(np.asarray(data[dim].values).tolist())
            band_names = [f"b{v}" if isinstance(v, (int, np.integer)) else str(v) for v in labels]
        if nodata is None:
            nodata = data.rio.nodata
        values = np.asarray(data.values)
        return cls(values, tuple(data.rio.transform())[:6], data.rio.crs, nodata, band_names=band_names)

    def __repr__(self) -> str:
        names = "" if self.band_names is None or self.bands == 1 and self.band_names == ("b1",) else \
            f", band_names={list(self.band_names)}"
        return (f"Raster(bands={self.bands}, rows={self.rows}, cols={self.cols}, crs={_crs_name(self.crs)!r}, "
                f"cell=({self.res[0]:g}, {self.res[1]:g}){names})")


def _crs_name(crs: Any) -> str | None:
    if crs is None:
        return None
    authority = crs.to_authority()
    return f"{authority[0]}:{authority[1]}" if authority else crs.name


def _nodata_of(nodata: Any, bands: int, dtype: np.dtype[Any], where: str) -> tuple[float | None, ...]:
    """One nodata value per band, as the band's values hold it (a float32 band's in float32)."""
    if nodata is None or isinstance(nodata, (int, float, np.integer, np.floating)):
        given: list[Any] = [nodata] * bands
    else:
        given = list(nodata)
        if len(given) != bands:
            raise ValueError(f"{where}: nodata must be one value or one per band ({bands}), got {len(given)}")
    out: list[float | None] = []
    for value in given:
        if value is None:
            out.append(None)
            continue
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
            raise TypeError(f"{where}: nodata must be a number or None, got {value!r}")
        number = float(dtype.type(value)) if dtype == np.float32 else float(value)
        out.append(None if math.isnan(number) else number)
    return tuple(out)


def read_raster(
    path: PathArg,
    *,
    bands: int | Sequence[int] | None = None,
    bounds: Any = None,
    band_names: Sequence[str] | None = None,
) -> Raster:
    """Reads a raster file (a GeoTIFF, or anything GDAL reads) through rasterio.

    Parameters
    ----------
    path:
        The file.
    bands:
        Band numbers from 1 (rasterio's), one or several; None: all of them.
    bounds:
        Read only the window that covers this, plus one cell around it: a box
        ``(left, bottom, right, top)`` in the raster's CRS, or what the lines of
        :func:`raster_exposure` would be (a `Network`, a GeoSeries or GeoDataFrame, or
        `EdgeLines`), whose box is brought into the raster's CRS. None: the whole raster.
    band_names:
        One name per band read; else the file's band descriptions where every band read has
        one, else ``b<number>`` for several bands and none for one.

    Band scales and offsets of the file are applied (the values are then float64, with
    nodata cells as NaN).

    Raises
    ------
    IndexError
        A band number the file does not have.
    ValueError
        ``bounds`` that do not meet the raster, or a rotated grid.
    ImportError
        rasterio is not installed (``pip install 'nubrix[raster]'``).
    """
    rasterio = require("rasterio", "nubrix.read_raster")
    windows = require("rasterio.windows", "nubrix.read_raster")
    with rasterio.open(path) as ds:
        count = int(ds.count)
        indexes = list(range(1, count + 1)) if bands is None else \
            [bands] if isinstance(bands, (int, np.integer)) else list(bands)
        for band in indexes:
            if isinstance(band, (bool, np.bool_)) or not isinstance(band, (int, np.integer)):
                raise TypeError(f"read_raster: bands must hold band numbers from 1, got {band!r}")
            if not 1 <= int(band) <= count:
                raise IndexError(f"read_raster: bands has {band}, but {os.fspath(path)!r} has {count} band(s), "
                                 f"numbered 1 to {count}")
        if not indexes:
            raise ValueError("read_raster: bands must name at least one band")
        transform = tuple(ds.transform)[:6]
        _transform_of(transform, f"read_raster: {os.fspath(path)!r}")
        crs = _crs_of(ds.crs, "read_raster") if ds.crs is not None else None
        window = None
        if bounds is not None:
            box = _box_in(bounds, crs, "read_raster")
            window = _window(box, transform, int(ds.height), int(ds.width), os.fspath(path))
        data = ds.read(indexes, window=None if window is None else windows.Window(*window))
        if window is not None:
            col0, row0 = window[0], window[1]
            a, b, c, d, e, f = transform
            transform = (a, b, c + a * col0, d, e, f + e * row0)
        nodata: list[float | None] = [ds.nodatavals[i - 1] for i in indexes]
        scales = [ds.scales[i - 1] for i in indexes]
        offsets = [ds.offsets[i - 1] for i in indexes]
        if any(s != 1.0 for s in scales) or any(o != 0.0 for o in offsets):
            scaled = data.astype(np.float64)
            for k, (s, o, n) in enumerate(zip(scales, offsets, nodata)):
                missing = ~np.isfinite(scaled[k]) if n is None else (~np.isfinite(scaled[k]) | (scaled[k] == n))
                scaled[k] = np.where(missing, np.nan, scaled[k] * s + o)
            data, nodata = scaled, [None] * len(indexes)
        if band_names is None:
            descriptions = [ds.descriptions[i - 1] for i in indexes]
            if all(descriptions) and len(set(descriptions)) == len(descriptions):
                band_names = [str(d) for d in descriptions]
            elif len(indexes) > 1:
                band_names = [f"b{i}" for i in indexes]
    return Raster._adopt(data, transform, crs, nodata, band_names)


def _window(box: tuple[float, float, float, float], transform: Sequence[float], height: int, width: int,
            path: str) -> tuple[int, int, int, int]:
    """(col_off, row_off, width, height) of the cells that cover `box`, one more on each side."""
    a, _, c, _, e, f = transform
    left, bottom, right, top = box
    cols = sorted(((left - c) / a, (right - c) / a))
    rows = sorted(((top - f) / e, (bottom - f) / e))
    col0 = max(0, math.floor(cols[0]) - 1) if math.isfinite(cols[0]) else 0
    col1 = min(width, math.ceil(cols[1]) + 1) if math.isfinite(cols[1]) else width
    row0 = max(0, math.floor(rows[0]) - 1) if math.isfinite(rows[0]) else 0
    row1 = min(height, math.ceil(rows[1]) + 1) if math.isfinite(rows[1]) else height
    if col0 >= col1 or row0 >= row1:
        raise ValueError(f"read_raster: bounds {tuple(box)} do not meet the raster {path!r} (its cells cover columns "
                         f"0 to {width} and rows 0 to {height}; the bounds fall at columns {cols[0]:.6g} to "
                         f"{cols[1]:.6g}, rows {rows[0]:.6g} to {rows[1]:.6g})")
    return col0, row0, col1 - col0, row1 - row0


def _box_in(bounds: Any, crs: Any, where: str) -> tuple[float, float, float, float]:
    """A (left, bottom, right, top) box in `crs` of a box, or of lines brought into `crs`."""
    if isinstance(bounds, (Network, EdgeLines)) or hasattr(bounds, "geometry") or hasattr(bounds, "total_bounds"):
        lines = _lines_of(bounds, where, "bounds")
        if lines.x.size == 0:
            raise ValueError(f"{where}: bounds has no points to take a box of")
        box = (float(lines.x.min()), float(lines.y.min()), float(lines.x.max()), float(lines.y.max()))
        if crs is None:
            raise ValueError(f"{where}: the raster has no CRS, so the box of bounds (in {_crs_name(lines.crs)}) "
                             f"cannot be placed on it; pass a (left, bottom, right, top) box in its own coordinates")
        if lines.crs is None:
            raise ValueError(f"{where}: bounds has no CRS (set one with .set_crs(...))")
        lines_crs = _crs_of(lines.crs, where)
        if _same_crs(lines_crs, crs):
            return box
        pyproj = require("pyproj", where)
        transformer = pyproj.Transformer.from_crs(lines_crs, crs, always_xy=True)
        out = transformer.transform_bounds(*box, densify_pts=21)
        return float(out[0]), float(out[1]), float(out[2]), float(out[3])
    try:
        left, bottom, right, top = (float(v) for v in bounds)
    except (TypeError, ValueError):
        raise TypeError(f"{where}: bounds must be (left, bottom, right, top) or lines (a Network, GeoSeries, "
                        f"GeoDataFrame or EdgeLines), got {type(bounds).__name__}") from None
    if not (left <= right and bottom <= top):
        raise ValueError(f"{where}: bounds must be (left, bottom, right, top) with left <= right and bottom <= top, "
                         f"got {(left, bottom, right, top)}")
    return left, bottom, right, top


# ---------------------------------------------------------------------------------------------
# Lines


@dataclass
class _Lines:
    """Lines as flat arrays in their own CRS: line i is parts line_offsets[i]..., part j points
    part_offsets[j]...; x east (longitude), y north (latitude)."""

    x: FloatArray
    y: FloatArray
    part_offsets: IntArray
    line_offsets: IntArray
    crs: Any
    index: Any = None  # the row labels of a GeoSeries
    network: Network | None = None
    rows_of: IntArray | None = None  # per output row, the line walked for it (a Network's two directions)
    geometry: Any = None  # the GeoSeries, for geometry=True
    boxes: tuple[FloatArray, FloatArray, FloatArray, FloatArray] | None = None  # made by _boxes

    @property
    def count(self) -> int:
        return int(self.line_offsets.size - 1)

    def take(self, picked: IntArray) -> _Lines:
        """The lines `picked`, in that order (parts and points with them)."""
        part_counts = np.diff(self.line_offsets)[picked]
        first_part = self.line_offsets[:-1][picked]
        parts = _ranges(first_part, part_counts)
        point_counts = np.diff(self.part_offsets)[parts]
        points = _ranges(self.part_offsets[:-1][parts], point_counts)
        return _Lines(self.x[points], self.y[points], _offsets(point_counts), _offsets(part_counts), self.crs)


def _offsets(counts: npt.NDArray[Any]) -> IntArray:
    out = np.zeros(len(counts) + 1, dtype=np.int64)
    np.cumsum(counts, out=out[1:])
    return out


def _ranges(starts: npt.NDArray[Any], counts: npt.NDArray[Any]) -> IntArray:
    """starts[0], starts[0] + 1, ..., starts[0] + counts[0] - 1, starts[1], ... in one array."""
    counts = np.asarray(counts, dtype=np.int64)
    total = int(counts.sum())
    if total == 0:
        return np.empty(0, dtype=np.int64)
    begin = np.repeat(np.asarray(starts, dtype=np.int64) - _offsets(counts)[:-1], counts)
    out: IntArray = np.asarray(begin + np.arange(total, dtype=np.int64), dtype=np.int64)
    return out


def _edge_lines(lines: EdgeLines, crs: Any = LINES_CRS) -> _Lines:
    n = len(lines)
    return _Lines(np.ascontiguousarray(lines.points[:, 1]), np.ascontiguousarray(lines.points[:, 0]),
                  lines.offsets.astype(np.int64), np.arange(n + 1, dtype=np.int64), crs)


def _network_geometry(network: Network, where: str) -> EdgeLines:
    if network.edge_geometry is not None:
        return network.edge_geometry
    if not network.graph.has_coordinates:
        raise ValueError(f"{where}: the network has no node coordinates nor edge geometry, so its edges have no "
                         f"place on a raster")
    coords = network.graph.node_coordinates()
    sources, targets, _ = network.graph.to_coo()
    points = np.empty((2 * len(sources), 2), dtype=np.float64)
    points[0::2] = coords[sources]
    points[1::2] = coords[targets]
    return EdgeLines(points, np.arange(0, 2 * len(sources) + 1, 2, dtype=np.int64))


def _walked_once(network: Network, lines: EdgeLines, straight: bool) -> IntArray:
    """Per CSR edge, the edge whose line is walked for it: the edge itself, or for the
    reverse direction of an edge with the same line run backwards (a two-way road), the
    one of the two with the lower index. Parallel edges pair in CSR order. `straight`: the
    lines join the edges' nodes, so a reverse edge always runs the same line."""
    sources, targets, _ = network.graph.to_coo()
    m = len(sources)
    walked = np.arange(m, dtype=np.int64)
    if m == 0:
        return walked
    keys = (sources.astype(np.int64) << 32) | targets.astype(np.int64)
    reverse = (targets.astype(np.int64) << 32) | sources.astype(np.int64)
    order = np.argsort(keys, kind="stable")
    sorted_keys = keys[order]
    first = np.searchsorted(sorted_keys, sorted_keys)
    rank = np.empty(m, dtype=np.int64)
    rank[order] = np.arange(m) - first  # among the edges with its ends, in CSR order
    at = np.searchsorted(sorted_keys, reverse) + rank
    found = at < m
    found[found] = sorted_keys[at[found]] == reverse[found]
    partner = np.full(m, -1, dtype=np.int64)
    partner[found] = order[at[found]]
    candidates = np.flatnonzero((partner > np.arange(m)))
    if candidates.size == 0:
        return walked
    mates = partner[candidates]
    if straight:
        walked[mates] = candidates
        return walked
    counts = lines.counts
    same = counts[candidates] == counts[mates]
    candidates, mates = candidates[same], mates[same]
    forward = lines.take(candidates)
    backward = lines.take(mates, reverse=True)
    equal = (forward.points == backward.points).all(axis=1)
    if equal.size:
        per_line = np.ones(len(candidates), dtype=bool)
        has = forward.counts > 0
        starts = forward.offsets[:-1][has]
        per_line[has] = np.logical_and.reduceat(equal, starts) if starts.size else per_line[has]
    else:
        per_line = np.ones(len(candidates), dtype=bool)
    walked[mates[per_line]] = candidates[per_line]
    return walked


def _geoseries_lines(series: Any, where: str, argument: str) -> _Lines:
    shapely = require("shapely", where)
    geometry = series.geometry  # a GeoSeries is its own geometry; a GeoDataFrame's active column
    geoms = np.asarray(geometry.values, dtype=object)
    kinds = shapely.get_type_id(geoms)
    bad = np.flatnonzero(~np.isin(kinds, (1, 2, 5, -1)))  # LineString, LinearRing, MultiLineString, missing
    if bad.size:
        raise TypeError(f"{where}: {argument} must hold LineStrings (or MultiLineStrings), but row "
                        f"{series.index[int(bad[0])]!r} is a {geoms[int(bad[0])].geom_type}")
    if (kinds == 5).any():  # MultiLineStrings: their parts first (get_parts copies every geometry)
        present = np.flatnonzero(kinds >= 0)
        parts, part_owner = shapely.get_parts(geoms[present], return_index=True)
        part_counts = np.bincount(present[part_owner], minlength=len(geoms)).astype(np.int64)
    else:  # one part per line, none for a missing geometry
        parts = geoms
        part_counts = (kinds >= 0).astype(np.int64)
    coords, point_part = shapely.get_coordinates(parts, return_index=True)
    point_counts = np.bincount(point_part, minlength=len(parts)).astype(np.int64)
    if len(parts) != int(part_counts.sum()):  # missing geometries hold no part
        point_counts = point_counts[kinds >= 0]
    return _Lines(np.ascontiguousarray(coords[:, 0], dtype=np.float64),
                  np.ascontiguousarray(coords[:, 1], dtype=np.float64),
                  _offsets(point_counts), _offsets(part_counts), geometry.crs, index=series.index,
                  geometry=geometry)


def _network_lines(network: Network, where: str) -> _Lines:
    """The lines walked for a network's edges, made once per graph and edge geometry and kept
    on the network (several rasters, one per return period, are usually laid on one network).
    Callers never change them."""
    shapes = network.edge_geometry
    cached: tuple[Any, Any, _Lines] | None = getattr(network, "_raster_lines", None)
    if cached is not None and cached[0] is network.graph and cached[1] is shapes:
        return cached[2]
    geometry = _network_geometry(network, where)
    walked = _walked_once(network, geometry, straight=shapes is None)
    unique, rows_of = np.unique(walked, return_inverse=True)
    out = _edge_lines(geometry).take(unique) if unique.size != len(walked) else _edge_lines(geometry)
    out.crs = LINES_CRS
    out.network = network
    out.rows_of = rows_of.astype(np.int64).reshape(-1)
    try:
        network._raster_lines = (network.graph, shapes, out)  # type: ignore[attr-defined]
    except AttributeError:  # a network that takes no attributes: made again per call
        pass
    return out


def _lines_of(lines: Any, where: str, argument: str = "lines") -> _Lines:
    """The lines of a Network (one per CSR edge, each undirected pair once), EdgeLines, or a
    GeoSeries / GeoDataFrame of LineStrings."""
    if isinstance(lines, Network):
        return _network_lines(lines, where)
    if isinstance(lines, EdgeLines):
        return _edge_lines(lines)
    if hasattr(lines, "geometry") or hasattr(lines, "geom_type"):
        return _geoseries_lines(lines, where, argument)
    raise TypeError(f"{where}: {argument} must be a Network, EdgeLines, or a GeoSeries or GeoDataFrame of "
                    f"LineStrings, got {type(lines).__name__}")


def _boxes(lines: _Lines) -> tuple[FloatArray, FloatArray, FloatArray, FloatArray]:
    """Per line, (min x, min y, max x, max y); NaN for a line without points."""
    if lines.boxes is not None:
        return lines.boxes
    n = lines.count
    first_points = lines.part_offsets[lines.line_offsets]  # line i holds points first_points[i] to [i + 1]
    has = np.diff(first_points) > 0
    starts = first_points[:-1][has]
    boxes = []
    for values, reduce in ((lines.x, np.minimum), (lines.y, np.minimum), (lines.x, np.maximum),
                           (lines.y, np.maximum)):
        out = np.full(n, np.nan)
        if starts.size:
            out[has] = reduce.reduceat(values, starts)
        boxes.append(out)
    lines.boxes = (boxes[0], boxes[1], boxes[2], boxes[3])
    return lines.boxes


def _ellipsoid(crs: Any) -> tuple[float, float]:
    """(semi-major axis in metres, first eccentricity squared) of a geographic CRS's ellipsoid."""
    ellipsoid = crs.ellipsoid
    if ellipsoid is None:
        return 6378137.0, 0.0066943799901413165
    f = 1.0 / ellipsoid.inverse_flattening if ellipsoid.inverse_flattening else 0.0
    return float(ellipsoid.semi_major_metre), float(f * (2.0 - f))


def ellipsoid_lengths_m(
    lon0: npt.ArrayLike, lat0: npt.ArrayLike, lon1: npt.ArrayLike, lat1: npt.ArrayLike,
    semi_major_m: float = 6378137.0, eccentricity_squared: float = 0.0066943799901413165,
) -> FloatArray:
    """Length in metres of segments between points in degrees, on an ellipsoid (WGS 84 by
    default), by the length element at each segment's mid-latitude, the short way round the
    circle of longitudes (179.9 to -179.9 is 0.2 degrees): the native kernel's formula,
    operation for operation (the geodesic within 1e-8 for segments under 1 km)."""
    rad = 0.017453292519943295
    x0, y0 = np.asarray(lon0, dtype=np.float64), np.asarray(lat0, dtype=np.float64)
    x1, y1 = np.asarray(lon1, dtype=np.float64), np.asarray(lat1, dtype=np.float64)
    dx = x1 - x0
    dx = np.where(np.abs(dx) <= 180.0, dx, np.remainder(dx + 180.0, 360.0) - 180.0)
    phi = (y0 + y1) * 0.5 * rad
    s = np.sin(phi)
    w = 1.0 - eccentricity_squared * s * s
    n = semi_major_m / np.sqrt(w)
    m = n * (1.0 - eccentricity_squared) / w
    north = m * ((y1 - y0) * rad)
    east = n * np.cos(phi) * (dx * rad)
    out: FloatArray = np.sqrt(north * north + east * east)
    return out


def _same_crs(a: Any, b: Any) -> bool:
    """Whether two CRSs place points alike (axis order aside: points here are always x, y)."""
    return bool(a == b or a.equals(b, ignore_axis_order=True))


#: A projected CRS measures lengths in its own unit where its scale (along meridians and
#: parallels) lies within this of 1 over the raster (UTM: 0.9996 to 1.001, a state plane
#: 1e-4); elsewhere (Web Mercator: 1 / cos(latitude)) lengths are geodesic.
PLANE_SCALE_TOLERANCE = 2e-3


def _metric(crs: Any) -> dict[str, float]:
    """The kernel's length arguments for a CRS: its ellipsoid and full turn where geographic,
    else its unit."""
    if crs.is_geographic:
        a, e2 = _ellipsoid(crs)
        return {"semi_major_m": a, "eccentricity_squared": e2, "full_turn": _full_turn(crs)}
    return {"metres_per_unit": _unit_metres(crs)}


def _unit_metres(crs: Any) -> float:
    factor = crs.axis_info[0].unit_conversion_factor if crs.axis_info else 1.0
    return float(factor)


def _full_turn(crs: Any) -> float:
    """A full circle in the unit of a geographic CRS's axes (360 for degrees, 400 for grads)."""
    radians = crs.axis_info[0].unit_conversion_factor if crs.axis_info else math.pi / 180.0
    return float(f"{2.0 * math.pi / float(radians):.12g}")


def _plane_scale_holds(crs: Any, box: tuple[float, float, float, float]) -> bool:
    """Whether a projected CRS keeps lengths over `box` (in its own coordinates): its scale
    along meridians and parallels within PLANE_SCALE_TOLERANCE of 1 at the box's centre and
    corners."""
    return _scale_holds(crs, tuple(float(v) for v in box))


@functools.lru_cache(maxsize=64)
def _scale_holds(crs: Any, box: tuple[float, ...]) -> bool:
    pyproj = require("pyproj", "raster_exposure")
    left, bottom, right, top = box
    xs = [left, right, left, right, (left + right) / 2]
    ys = [bottom, bottom, top, top, (bottom + top) / 2]
    try:
        lon, lat = pyproj.Transformer.from_crs(crs, "EPSG:4326", always_xy=True).transform(xs, ys)
        factors = pyproj.Proj(crs).get_factors(lon, lat)
    except Exception:  # a CRS pyproj cannot invert or measure: lengths are taken on the ground
        return False
    scales = np.concatenate([np.asarray(factors.meridional_scale, dtype=np.float64),
                             np.asarray(factors.parallel_scale, dtype=np.float64)])
    return bool(np.all(np.abs(scales - 1.0) <= PLANE_SCALE_TOLERANCE))


def _segment_lengths_m(x: FloatArray, y: FloatArray, crs: Any,
                       box: tuple[float, float, float, float] | None = None) -> FloatArray:
    """The length in metres on the ground from each point to the next (n - 1 entries): on the
    ellipsoid for a geographic CRS (the kernel's formula) and for a projection whose scale is
    not 1 over `box` (the points' own box by default); the plane length otherwise."""
    if x.size < 2:
        return np.zeros(0)
    if crs is not None and crs.is_geographic:
        return _geographic_lengths(x, y, crs)
    if crs is not None and crs.is_projected:
        if box is None:
            box = (float(x.min()), float(y.min()), float(x.max()), float(y.max()))
        if not _plane_scale_holds(crs, box):
            pyproj = require("pyproj", "raster_exposure")
            base = crs.geodetic_crs
            lon, lat = pyproj.Transformer.from_crs(crs, base, always_xy=True).transform(x, y)
            return _geographic_lengths(np.asarray(lon, dtype=np.float64), np.asarray(lat, dtype=np.float64), base)
    factor = _unit_metres(crs) if crs is not None else 1.0
    out: FloatArray = np.sqrt((x[1:] - x[:-1]) ** 2 + (y[1:] - y[:-1]) ** 2) * factor
    return out


def _geographic_lengths(lon: FloatArray, lat: FloatArray, crs: Any) -> FloatArray:
    degrees = 360.0 / _full_turn(crs)
    if degrees != 1.0:
        lon, lat = lon * degrees, lat * degrees
    return ellipsoid_lengths_m(lon[:-1], lat[:-1], lon[1:], lat[1:], *_ellipsoid(crs))


def _lengths_in_own_crs(lines: _Lines, crs: Any) -> FloatArray:
    """Each line's length in metres in its own CRS (for lines no raster cell was walked for)."""
    n = lines.count
    if lines.x.size == 0:
        return np.zeros(n)
    part_of_point = np.repeat(np.arange(len(lines.part_offsets) - 1), np.diff(lines.part_offsets))
    same_part = part_of_point[1:] == part_of_point[:-1]
    seg = np.where(same_part, _segment_lengths_m(lines.x, lines.y, crs), 0.0)
    line_of_part = np.repeat(np.arange(n), np.diff(lines.line_offsets))
    per_part = np.bincount(part_of_point[:-1], weights=seg, minlength=len(lines.part_offsets) - 1)
    return np.bincount(line_of_part, weights=per_part, minlength=n).astype(np.float64)


# ---------------------------------------------------------------------------------------------
# Exposure


def _threshold_name(t: float) -> str:
    text = repr(float(t))
    return text[:-2] if text.endswith(".0") else text


def raster_exposure(
    lines: Any,
    raster: Raster,
    *,
    thresholds: Iterable[float] = (),
    geometry: bool = False,
    progress: ProgressArg = None,
) -> Any:
    """Exact exposure of each line to a raster: the statistics of the cells it passes through,
    each weighted by the length of line inside it.

    Every segment is walked cell by cell in the native kernel (every cell it passes through
    with positive length; no sampling step), all bands in one pass, in parallel with the
    interpreter lock released (Ctrl-C stops it). Lines are brought into the raster's CRS
    with pyproj first (only the vertices of lines whose box meets the raster).

    Parameters
    ----------
    lines:
        A :class:`~nubrix.Network` (one row per CSR edge, in CSR order, with ``edge``, ``u``,
        ``v`` in the user's ids, ``key`` and the network's edge data first (an edge attribute
        named like a column of the result, ``max`` or ``length_m``, kept as ``edge_max``,
        ``edge_length_m``): a two-way road is
        walked once and its row copied to both directions; edges without geometry are the
        straight lines between their nodes), a GeoSeries or GeoDataFrame of LineStrings or
        MultiLineStrings in the CRS it declares (its index kept), or `EdgeLines` ((lat, lon)
        points, EPSG:4326).
    raster:
        The :class:`Raster`; with several bands every statistic gets one column per band,
        suffixed with the band's name (``max_rp100``).
    thresholds:
        Depths (values) t whose exceeded length is reported as ``over_<t>_m``.
    geometry:
        Return a GeoDataFrame with each line's geometry (EPSG:4326 for networks and
        EdgeLines, the input's CRS for a GeoSeries).
    progress:
        A progress bar (None: when tqdm is installed and the output is interactive; True,
        False) or a callable taking the fraction done, as every long call takes it.

    Returns
    -------
    pandas.DataFrame
        One row per line, in order: ``length_m``, then per band ``max``, ``min``, ``mean``
        (weighted by length over the valid cells), ``cell_mean`` (the plain mean of the
        distinct valid cells crossed), ``wet_m`` (length over values > 0), ``wet_fraction``
        (``wet_m`` / ``length_m``, nodata counted as dry), ``covered_m`` (length over valid
        cells) and ``over_<t>_m`` (length over values > t). Lengths are in metres on the
        ground: on the ellipsoid for a geographic raster (in degrees or grads, longitudes on
        the circle: a road from 179.9 E to 179.9 W is 0.2 degrees long, and a raster from 0
        to 360 meets roads given from -180 to 180) and for a projection whose scale departs
        from 1 by more than ``PLANE_SCALE_TOLERANCE`` over the raster (Web Mercator, an
        equal-area grid); in the CRS's own unit, converted to metres, for one that keeps
        scale (UTM, a state plane). A line in the raster that meets no valid cell has NaN
        ``max``, ``min``, ``mean``, ``cell_mean``, and 0 for ``covered_m``, ``wet_m``,
        ``wet_fraction`` and ``over_<t>_m`` (nodata is dry land); a line wholly outside the
        raster has NaN for all of them but ``covered_m`` (0); a line of no length (or too short
        for a piece of more than 1e-7 of a cell) takes the value of the cell holding its first
        point (``covered_m`` 0, ``wet_fraction`` 1 when wet).

    Warns
    -----
    FarFromNetworkWarning
        When lines lie wholly outside the raster (their rows are NaN), saying how many.

    Raises
    ------
    ValueError
        A raster without a CRS, lines without one, points that cannot be brought into the
        raster's CRS, thresholds that are not finite or repeat.
    TypeError
        Lines of another kind, geometries that are not lines, a raster that is not a Raster.
    """
    where = "raster_exposure"
    pd = require("pandas", where)
    if not isinstance(raster, Raster):
        raise TypeError(f"{where}: raster must be a nubrix.Raster, got {type(raster).__name__} "
                        f"(read one with nubrix.read_raster, or make one with nubrix.Raster(values, transform, crs))")
    levels = _thresholds_of(thresholds, where)
    source = _lines_of(lines, where)
    if source.crs is None:
        raise ValueError(f"{where}: lines has no CRS, so it cannot be placed on the raster: set one "
                         f"(lines.set_crs(...)) or give the lines in the raster's CRS with it declared")
    if raster.crs is None:
        raise ValueError(f"{where}: raster has no CRS, so lines in {_crs_name(_crs_of(source.crs, where))} cannot "
                         f"be placed on it: give Raster(..., crs=...) or a file that declares one")
    line_crs = _crs_of(source.crs, where)
    _require_finite(source, where)
    n = source.count
    bands = raster.bands

    # The lines whose box meets the raster's (taken into the lines' CRS); only their points travel.
    minx, miny, maxx, maxy = _boxes(source)
    same_crs = _same_crs(line_crs, raster.crs)
    if same_crs:
        box = raster.bounds
    else:
        pyproj = require("pyproj", where)
        back = pyproj.Transformer.from_crs(raster.crs, line_crs, always_xy=True)
        corners = back.transform_bounds(*raster.bounds, densify_pts=21)
        box = (float(corners[0]), float(corners[1]), float(corners[2]), float(corners[3]))
    with np.errstate(invalid="ignore"):
        meets = (minx <= box[2]) & (maxx >= box[0]) & (miny <= box[3]) & (maxy >= box[1])
        if raster.crs.is_geographic and line_crs.is_geographic:  # longitudes on the circle: latitude decides
            meets = (miny <= box[3]) & (maxy >= box[1])
    if not all(math.isfinite(v) for v in box):
        meets = ~np.isnan(minx)  # a raster beyond the lines' CRS's area of use: every line travels
    picked = np.flatnonzero(meets)
    walked = source.take(picked)
    if not same_crs and walked.x.size:
        pyproj = require("pyproj", where)
        forth = pyproj.Transformer.from_crs(line_crs, raster.crs, always_xy=True)
        wx, wy = forth.transform(walked.x, walked.y)
        walked.x, walked.y = np.asarray(wx, dtype=np.float64), np.asarray(wy, dtype=np.float64)
        bad = np.flatnonzero(~(np.isfinite(walked.x) & np.isfinite(walked.y)))
        if bad.size:
            line = int(picked[_point_lines(walked)[bad[0]]])
            raise ValueError(f"{where}: line {_label(source, line)} cannot be brought into the raster's CRS "
                             f"({_crs_name(raster.crs)}): a point has no place there")
    segment_m = None
    if raster.crs.is_projected and walked.x.size and not _plane_scale_holds(raster.crs, raster.bounds):
        segment_m = np.append(_segment_lengths_m(walked.x, walked.y, raster.crs, raster.bounds), 0.0)
    with Progress(progress, where) as report:
        result = _nubrix.raster_line_exposure(
            raster.values, raster.transform, walked.x, walked.y, walked.part_offsets, walked.line_offsets,
            nodata=[np.nan if v is None else v for v in raster.nodata], thresholds=list(levels),
            geographic=bool(raster.crs.is_geographic), segment_m=segment_m, **_metric(raster.crs),
            progress=report.part(1.0))

    def full(name: str, shape: tuple[int, ...], fill: float) -> FloatArray:
        out = np.full((n, *shape), fill)
        out[picked] = result[name]
        return out

    length = _lengths_in_own_crs(source, line_crs)
    length[picked] = result["length_m"]
    inside = np.zeros(n, dtype=bool)
    inside[picked] = result["inside"]
    stats = {name: full(name, (bands,), np.nan) for name in STATISTICS if name != "covered_m"}
    stats["covered_m"] = full("covered_m", (bands,), 0.0)
    over = full("over_m", (bands, len(levels)), np.nan)

    rows = source.rows_of if source.rows_of is not None else np.arange(n)
    suffixes = [""] if raster.band_names is None else [f"_{name}" for name in raster.band_names]
    columns: dict[str, Any] = {"length_m": length[rows]}
    for name in STATISTICS:
        for b, suffix in enumerate(suffixes):
            columns[f"{name}{suffix}"] = stats[name][rows, b]
    for k, level in enumerate(levels):
        for b, suffix in enumerate(suffixes):
            columns[f"over_{_threshold_name(level)}_m{suffix}"] = over[rows, b, k]

    outside = (~inside[rows]) & (np.diff(source.line_offsets)[rows] > 0)
    if outside.any():
        count = int(outside.sum())
        left, bottom, right, top = raster.bounds
        warnings.warn(f"{where}: {count} of {len(rows)} lines lie wholly outside the raster (its bounds are "
                      f"{left:.6g}, {bottom:.6g}, {right:.6g}, {top:.6g} in {_crs_name(raster.crs)}): their "
                      f"statistics are NaN", _nubrix.FarFromNetworkWarning, stacklevel=2)
    return _exposure_frame(pd, source, columns, geometry, where)


def _point_lines(lines: _Lines) -> IntArray:
    """The line of each point."""
    lines_of_parts = np.repeat(np.arange(lines.count), np.diff(lines.line_offsets))
    out: IntArray = np.repeat(lines_of_parts, np.diff(lines.part_offsets))
    return out


def _require_finite(lines: _Lines, where: str) -> None:
    bad = np.flatnonzero(~(np.isfinite(lines.x) & np.isfinite(lines.y)))
    if bad.size:
        k = int(bad[0])
        line = int(_point_lines(lines)[k])
        first = int(lines.part_offsets[lines.line_offsets[line]])
        raise ValueError(f"{where}: line {_label(lines, line)} has a point that is not finite (point {k - first}: "
                         f"x={lines.x[k]!r}, y={lines.y[k]!r}); coordinates must be finite")


def _label(source: _Lines, line: int) -> str:
    if source.index is not None:
        return repr(source.index[line])
    return str(line)


def _thresholds_of(thresholds: Iterable[float], where: str) -> tuple[float, ...]:
    if isinstance(thresholds, (int, float, np.integer, np.floating)):
        thresholds = [float(thresholds)]
    try:
        levels = tuple(float(t) for t in thresholds)
    except (TypeError, ValueError):
        raise TypeError(f"{where}: thresholds must be numbers, got {thresholds!r}") from None
    bad = [t for t in levels if not math.isfinite(t)]
    if bad:
        raise ValueError(f"{where}: thresholds must be finite, got {bad[0]!r}")
    if len(set(levels)) != len(levels):
        raise ValueError(f"{where}: thresholds must differ from one another, got {list(levels)}")
    return levels


def _exposure_frame(pd: Any, source: _Lines, columns: dict[str, Any], geometry: bool, where: str) -> Any:
    if source.network is not None:
        from .frames import edge_frame, edge_geodataframe

        return (edge_geodataframe if geometry else edge_frame)(source.network, columns)
    index = source.index if source.index is not None else pd.RangeIndex(source.count)
    frame = pd.DataFrame(columns, index=index)
    if not geometry:
        return frame
    gpd = require("geopandas", where)
    if source.geometry is not None:
        return gpd.GeoDataFrame(frame, geometry=source.geometry.values, crs=source.geometry.crs)
    shapely = require("shapely", where)
    counts = np.diff(source.part_offsets)
    shapes = np.full(source.count, None, dtype=object)
    keep = counts >= 2
    if keep.any():
        rows = np.repeat(np.arange(source.count), counts)
        take = keep[rows]
        rank = np.cumsum(keep) - 1
        shapes[keep] = shapely.linestrings(np.column_stack((source.x, source.y))[take], indices=rank[rows[take]])
    return gpd.GeoDataFrame(frame, geometry=shapes, crs=LINES_CRS)


# ---------------------------------------------------------------------------------------------
# Into the analyses


def _column(exposure: Any, statistic: str, band: str | None, where: str) -> FloatArray:
    name = statistic if band is None else f"{statistic}_{band}"
    if name not in exposure.columns:
        bands = sorted({c[len(statistic) + 1:] for c in exposure.columns if c.startswith(statistic + "_")}
                       - {"m", "fraction", "mean"})
        hint = f"; its bands are {bands}: pass band=" if band is None and bands else ""
        raise KeyError(f"{where}: exposure has no column {name!r}{hint} (statistics: "
                       f"{', '.join(STATISTICS)}, over_<t>_m)")
    return np.asarray(exposure[name], dtype=np.float64)


def _per_edge(network: Network, exposure: Any, where: str) -> IntArray:
    """The CSR edge of each exposure row: its ``edge`` column (rows in any order, a subset
    too), else the row's position in a frame of one row per edge."""
    if not isinstance(network, Network):
        raise TypeError(f"{where}: network must be a nubrix.Network, got {type(network).__name__}")
    m = network.graph.edge_count
    columns = getattr(exposure, "columns", ())
    if "edge" not in columns:
        if len(exposure) != m:
            raise ValueError(f"{where}: exposure has {len(exposure)} rows and no 'edge' column, but the network has "
                             f"{m} edges (use the raster_exposure of this network)")
        return np.arange(m, dtype=np.int64)
    raw = np.asarray(exposure["edge"])
    if raw.dtype.kind not in "iu":
        raise ValueError(f"{where}: exposure's 'edge' column must hold CSR edge numbers (integers), got {raw.dtype}")
    edges = raw.astype(np.int64)
    bad = np.flatnonzero((edges < 0) | (edges >= m))
    if bad.size:
        raise ValueError(f"{where}: exposure row {int(bad[0])} names edge {int(edges[bad[0]])}, but the network has "
                         f"{m} edges (use the raster_exposure of this network)")
    if np.unique(edges).size != edges.size:
        twice = np.flatnonzero(np.bincount(edges, minlength=m) > 1)
        raise ValueError(f"{where}: exposure names edge {int(twice[0])} in more than one row")
    return edges


def _check_threshold(threshold: Any, where: str) -> float:
    if not isinstance(threshold, (int, float, np.integer, np.floating)) or isinstance(threshold, (bool, np.bool_)) \
            or not math.isfinite(float(threshold)):
        raise ValueError(f"{where}: threshold must be a finite number, got {threshold!r}")
    return float(threshold)


def _exempt_mask(network: Network | None, exempt: bool | Sequence[str], m: int, where: str) -> npt.NDArray[np.bool_]:
    tags = ("bridge", "tunnel") if exempt is True else () if exempt is False else tuple(exempt)
    mask = np.zeros(m, dtype=bool)
    if not tags:
        return mask
    if network is None:
        raise ValueError(f"{where}: exempt needs the network (network=...) for its edge tags")
    missing = [t for t in tags if t not in network.edge_data]
    if len(missing) == len(tags):
        raise ValueError(f"{where}: exempt needs the network's edge data {list(tags)}, but it has none of them "
                         f"(Network.from_osm keeps them; from osmnx: edge_attrs={list(tags)})")
    for tag in tags:
        if tag in network.edge_data:
            mask |= _tag_set(network.edge_data[tag])
    return mask


def _tag_set(values: npt.NDArray[Any]) -> npt.NDArray[np.bool_]:
    """Where an OSM tag lifts a road off (or under) the ground: set, and not "no" (a
    building passage is at street level). osmnx gives lists where it merged ways."""
    def lifted(value: Any) -> bool:
        if value is None or (isinstance(value, float) and math.isnan(value)):
            return False
        if isinstance(value, (list, tuple, set, np.ndarray)):
            return any(lifted(v) for v in value)
        if isinstance(value, (bool, np.bool_)):
            return bool(value)
        return str(value).strip().lower() not in _GROUND_LEVEL

    if values.dtype.kind in "US":
        text = np.char.lower(np.char.strip(values.astype(str)))
        return ~np.isin(text, list(_GROUND_LEVEL))
    if values.dtype.kind == "b":
        return values.astype(bool)
    return np.fromiter((lifted(v) for v in values), dtype=bool, count=len(values))


def flood_closures(
    network: Network,
    exposure: Any,
    threshold: float,
    *,
    statistic: str = "max",
    band: str | None = None,
    exempt: bool | Sequence[str] = False,
) -> EdgeList:
    """The edges a flood closes: those whose exposure statistic is above `threshold`.

    Parameters
    ----------
    network:
        The network of the exposure.
    exposure:
        ``raster_exposure(network, raster)``: rows matched to edges by their ``edge`` column
        (sorted, filtered or reversed rows name the same edges); a frame without it must
        have one row per CSR edge, in CSR order.
    threshold:
        Closed where the statistic is strictly above it (``max`` above 0.3 m of water, say);
        NaN (no data) never closes.
    statistic:
        The column to compare: ``max`` (default), ``mean``, ``wet_fraction``,
        ``over_0.3_m`` (metres of road under more than 0.3 m), ...
    band:
        For a raster of several bands, the band's name (``"rp100"``).
    exempt:
        True: bridges and tunnels stay open where the network's ``bridge`` or ``tunnel`` edge
        data says so (any value but "no", and for tunnels but "building_passage", which is at
        street level): the raster gives the water under a bridge or over a tunnel. A list of
        tag names exempts by those tags.

    Returns
    -------
    EdgeList
        The ``(u, v, key)`` of the network's ids of each closed CSR edge, in CSR order (both
        directions of a two-way road). As they are: ``network.scenario_fragility(...,
        blocked_edges=closed)``, ``close_edges(network, closed)``, ``trip_delays(network,
        pairs, closed)`` and ``nubrix.to_geodataframe(closed)`` for a map of them;
        ``closed.native`` gives the (u, v) node numbers for the module's functions
        (``BlockedCHQuery.distance_blocking``).
    """
    where = "flood_closures"
    rows = _per_edge(network, exposure, where)
    _check_threshold(threshold, where)
    values = np.full(network.graph.edge_count, np.nan)
    values[rows] = _column(exposure, statistic, band, where)
    with np.errstate(invalid="ignore"):
        closed = values > float(threshold)
    closed &= ~_exempt_mask(network, exempt, len(values), where)
    return EdgeList._of(network, np.flatnonzero(closed))


def close_edges(network: Network, closed: Any) -> Network:
    """The network with edges closed: the same nodes (numbers and ids), the other edges with
    their keys, data and geometry, in CSR order.

    `closed` holds edges in the network's ids: ``(u, v)`` (every parallel edge u -> v closes,
    as in the blocked-edge queries) or ``(u, v, key)`` (that edge), an `EdgeList`
    (:func:`flood_closures` gives one), or a boolean mask of one entry per CSR edge. Its
    hierarchy (``.hierarchy()``) is the flooded network's, for ``route_fragility`` and every
    other analysis.

    Raises
    ------
    KeyError
        An id that is no node, or an edge that is none of the network (naming it).
    TypeError
        An entry that is no edge, or an id of another type (a float for integer ids).
    ValueError
        A mask of another length than the edge count.
    """
    where = "close_edges"
    if not isinstance(network, Network):
        raise TypeError(f"{where}: network must be a nubrix.Network, got {type(network).__name__}")
    graph = network.graph
    sources, targets, weights = graph.to_coo()
    mask = np.zeros(len(sources), dtype=bool)
    mask[network.edge_indices(closed, where=where, argument="closed")] = True
    keep = np.flatnonzero(~mask)
    coords = graph.node_coordinates() if graph.has_coordinates else None
    flooded = _nubrix.Graph.from_coo(graph.node_count, sources[keep], targets[keep], weights[keep],
                                     coords=coords) if coords is not None else \
        _nubrix.Graph.from_coo(graph.node_count, sources[keep], targets[keep], weights[keep])
    s2, t2, _ = flooded.to_coo()
    if not (np.array_equal(s2, sources[keep]) and np.array_equal(t2, targets[keep])):
        raise RuntimeError(f"{where}: the graph of the remaining edges changed their order")  # pragma: no cover
    geometry = network.edge_geometry
    return Network(
        flooded, network.node_ids,
        edge_keys=None if network.edge_keys is None else network.edge_keys[keep],
        edge_data={name: values[keep] for name, values in network.edge_data.items()},
        edge_geometry=None if geometry is None else geometry.take(keep),
        weight_name=network.weight_name, weight_unit=network.weight_unit)


def closure_probabilities(
    exposure: Any,
    return_periods: Mapping[str, float] | float,
    *,
    threshold: float | None = None,
    curve: Sequence[tuple[float, float]] | Callable[[FloatArray], npt.ArrayLike] | None = None,
    statistic: str = "max",
    network: Network | None = None,
    exempt: bool | Sequence[str] = False,
) -> FloatArray:
    """Annual closure probability of each row (each CSR edge of a network's exposure) from
    the events of several return periods: for ``stochastic_fragility``'s
    ``edge_probabilities``, or to combine with ``hazard_edge_probabilities``' (``np.maximum``).

    With `threshold`, an edge is closed by an event when its statistic is above the
    threshold, and its probability is ``1 / T`` of the smallest return period T that closes it
    (0 when none does). With `curve`, the event's closure probability is the curve at the
    statistic (``[(0.0, 0.0), (0.3, 0.5), (0.6, 1.0)]``: depth to probability, linear between
    the points and flat beyond them; or a function of an array), and the annual probability
    sums, from the most frequent event to the rarest, its probability times the chance of a
    year whose worst flood lies between it and the next rarer event (``1/T_i - 1/T_{i+1}``,
    the rarest taking ``1/T_n``). A rarer flood closes at least as surely as a more frequent
    one (the probabilities are made non-decreasing in T), so with a step curve both agree.

    Parameters
    ----------
    exposure:
        A frame of :func:`raster_exposure`.
    return_periods:
        Band name -> return period in years (``{"rp100": 100, "rp500": 500}``); for an
        exposure without bands, one return period.
    threshold, curve:
        Exactly one of them.
    statistic:
        The exposure column read per band (default ``max``).
    network, exempt:
        As in :func:`flood_closures` (exempt edges get 0).

    Returns
    -------
    numpy.ndarray of float64
        One probability in [0, 1] per row.
    """
    where = "closure_probabilities"
    if (threshold is None) == (curve is None):
        raise ValueError(f"{where}: give exactly one of threshold and curve")
    if threshold is not None:
        threshold = _check_threshold(threshold, where)
    if isinstance(return_periods, Mapping):
        events = [(str(band), float(t)) for band, t in return_periods.items()]
    else:
        events = [("", float(return_periods))]
    if not events:
        raise ValueError(f"{where}: return_periods must name at least one event")
    bad = [t for _, t in events if not (math.isfinite(t) and t >= 1.0)]
    if bad:
        raise ValueError(f"{where}: return periods must be finite and at least 1 year, got {bad[0]!r}")
    events.sort(key=lambda e: e[1])
    if len({t for _, t in events}) != len(events):
        raise ValueError(f"{where}: return periods must differ, got {[t for _, t in events]}")
    conditional = []
    for band, _ in events:
        values = _column(exposure, statistic, band or None, where)
        if threshold is not None:
            with np.errstate(invalid="ignore"):
                p = (values > float(threshold)).astype(np.float64)
        else:
            p = _curve_values(curve, values, where)
        conditional.append(p)
    closing = np.maximum.accumulate(np.vstack(conditional), axis=0)  # rarer floods close at least as surely
    exceed = np.array([1.0 / t for _, t in events])
    width = exceed - np.append(exceed[1:], 0.0)
    probability: FloatArray = np.clip(width @ closing, 0.0, 1.0)
    if exempt is not False:
        if network is None:
            _exempt_mask(None, exempt, len(probability), where)  # names what is missing, if anything is
        else:
            rows = _per_edge(network, exposure, where)
            probability[_exempt_mask(network, exempt, network.graph.edge_count, where)[rows]] = 0.0
    return probability


def _curve_values(curve: Any, values: FloatArray, where: str) -> FloatArray:
    if callable(curve):
        try:
            out = np.asarray(curve(values), dtype=np.float64)
        except (TypeError, ValueError) as error:
            raise TypeError(f"{where}: curve must give probabilities (numbers): {error}") from None
        if out.shape != values.shape:
            raise ValueError(f"{where}: curve must give one probability per value, got shape {out.shape}")
        bad = np.flatnonzero(np.isnan(out) & ~np.isnan(values))
        if bad.size:
            raise ValueError(f"{where}: curve gave NaN for the value {float(values[bad[0]])!r} (row {int(bad[0])}); it must "
                             "give a probability in [0, 1] for every value")
    else:
        points = np.asarray(curve, dtype=np.float64)
        if points.ndim != 2 or points.shape[1] != 2 or len(points) == 0:
            raise ValueError(f"{where}: curve must be (value, probability) points or a function")
        if not np.isfinite(points).all() or (np.diff(points[:, 0]) <= 0).any():
            raise ValueError(f"{where}: curve's values must be finite and rise, got {points[:, 0].tolist()}")
        if ((points[:, 1] < 0) | (points[:, 1] > 1)).any():
            raise ValueError(f"{where}: curve's probabilities must lie in [0, 1], got {points[:, 1].tolist()}")
        out = np.interp(values, points[:, 0], points[:, 1])
    return np.where(np.isnan(values), 0.0, np.clip(out, 0.0, 1.0))


def expected_annual_loss(losses: Mapping[float, npt.ArrayLike], *, rarer: str = "hold",
                         lost_trip: float | None = None) -> Any:
    """The expected annual value of a loss known for events of several return periods,
    integrated over the annual exceedance probability p = 1/T by the trapezoidal rule, as
    flood risk studies integrate damage: sum of (L_i + L_j) / 2 x (p_i - p_j) over
    neighbouring events.

    Parameters
    ----------
    losses:
        Return period in years -> the loss of that event: a number, or an array (one per
        origin-destination pair, say); all arrays of one shape.
    rarer:
        Floods rarer than the rarest event: ``"hold"`` (default) loses as much as it (adds
        L_n x p_n), ``"none"`` loses nothing beyond it. Floods more frequent than the most
        frequent event lose nothing: add an event with loss 0 (a protection standard) to say
        where losses start.
    lost_trip:
        The loss of a trip an event cuts off (an infinite loss, ``extra_<event>`` of
        :func:`trip_delays`): a finite number >= 0 in the losses' unit (the cost of not
        travelling, a long detour by another mode). None (default): a lost trip's loss stays
        infinite, and so does its expected annual loss.

    Returns
    -------
    float or numpy.ndarray
        The expected annual loss; infinite where an event loses a trip and no ``lost_trip``
        value is given (a trip cut off with some probability has an infinite expected delay).
    """
    where = "expected_annual_loss"
    if rarer not in ("hold", "none"):
        raise ValueError(f"{where}: rarer must be 'hold' or 'none', got {rarer!r}")
    if not isinstance(losses, Mapping) or not losses:
        raise ValueError(f"{where}: losses must map return periods to losses, at least one")
    for t, v in losses.items():
        if isinstance(t, (str, bytes, bool, np.bool_)) or not isinstance(t, (int, float, np.integer, np.floating)):
            raise TypeError(f"{where}: return periods must be numbers of years, got {t!r}")
        if isinstance(v, (str, bytes)) or (isinstance(v, np.ndarray) and v.dtype.kind in "USOb"):
            raise TypeError(f"{where}: losses[{t!r}] must be a number or an array of numbers, got {v!r}")
    periods = sorted(float(t) for t in losses)
    bad = [t for t in periods if not (math.isfinite(t) and t >= 1.0)]
    if bad:
        raise ValueError(f"{where}: return periods must be finite and at least 1 year, got {bad[0]!r}")
    if len(set(periods)) != len(periods):
        raise ValueError(f"{where}: return periods must differ")
    if lost_trip is not None:
        if isinstance(lost_trip, (bool, np.bool_)) or not isinstance(lost_trip, (int, float, np.integer, np.floating)) \
                or not (math.isfinite(float(lost_trip)) and float(lost_trip) >= 0.0):
            raise ValueError(f"{where}: lost_trip must be a finite number >= 0 (the loss of a trip an event cuts "
                             f"off) or None, got {lost_trip!r}")
    by_period = {}
    for t, v in losses.items():
        try:
            by_period[float(t)] = np.asarray(v, dtype=np.float64)
        except (TypeError, ValueError):
            raise TypeError(f"{where}: losses[{t!r}] must be a number or an array of numbers, got {v!r}") from None
    if lost_trip is not None:
        by_period = {t: np.where(np.isposinf(v), float(lost_trip), v) for t, v in by_period.items()}
    values = [by_period[t] for t in periods]
    shapes = {v.shape for v in values}
    if len(shapes) != 1:
        raise ValueError(f"{where}: losses must all have one shape, got {sorted(shapes)}")
    p = [1.0 / t for t in periods]
    total = np.zeros_like(values[0])
    for i in range(len(values) - 1):
        with np.errstate(invalid="ignore"):
            total = total + (values[i] + values[i + 1]) / 2.0 * (p[i] - p[i + 1])
    if rarer == "hold":
        total = total + values[-1] * p[-1]
    return float(total) if total.ndim == 0 else total


def trip_delays(
    network: Network,
    pairs: Sequence[tuple[Hashable, Hashable]],
    closures: Mapping[str, Any] | Any,
    *,
    weight_unit: str | None = None,
) -> Any:
    """Shortest trip of each origin-destination pair with each event's closures, and how much
    longer it is than without: the loss whose expected annual value
    :func:`expected_annual_loss` gives.

    Parameters
    ----------
    network:
        The network; its hierarchy (``network.hierarchy()``) answers the queries, each event's
        closed edges blocked (``BlockedCHQuery``), with no new hierarchy per event.
    pairs:
        (origin, destination) in the user's node ids.
    closures:
        Event name -> the closed edges in the network's ids (:func:`flood_closures` per band;
        ``(u, v)`` or ``(u, v, key)`` edges, or a boolean mask of one entry per CSR edge), or
        the closed edges of one event (the event ``flood``). An edge closes its direction
        u -> v, every parallel edge of it (the blocked queries close by pair).
    weight_unit:
        The unit of the distances, recorded in the frame's ``attrs["weight_unit"]``; default
        the network's (None where it is not known: never guessed from the weight's name).

    Returns
    -------
    pandas.DataFrame
        One row per pair: ``origin``, ``destination``, ``distance`` (no closure) and per event
        ``distance_<event>`` and ``extra_<event>`` (inf where the event cuts the trip off, NaN
        where it had no route to begin with), in the weights' unit. The column names are the
        same whatever the unit (it is in ``attrs["weight_unit"]``), so code that reads them
        holds for every network.

    Raises
    ------
    KeyError
        An id that is no node, or a closed edge that is none of the network (naming the
        event, the position and the edge), as :func:`close_edges` refuses them.
    TypeError
        A pair or closed edge of the wrong form, or an id of another type.
    """
    where = "trip_delays"
    pd = require("pandas", where)
    if not isinstance(network, Network):
        raise TypeError(f"{where}: network must be a nubrix.Network, got {type(network).__name__}")
    events = dict(closures) if isinstance(closures, Mapping) else {"flood": closures}
    shut_of = {name: network._edge_pairs(closed, where, f"closures[{name!r}]" if isinstance(closures, Mapping)
                                         else "closures")
               for name, closed in events.items()}
    pair_list = list(pairs)
    node_pairs = network._node_pairs(pair_list, where) if pair_list else []
    origins = [p[0] for p in node_pairs]
    targets = [p[1] for p in node_pairs]
    ch, index = network.hierarchy()
    query = _nubrix.CHQuery(ch)
    blocked = _nubrix.BlockedCHQuery(ch, index, network.graph)
    unit = weight_unit if weight_unit is not None else network.weight_unit
    base = np.array([query.distance(int(s), int(t)) for s, t in zip(origins, targets)], dtype=np.float64)
    columns: dict[str, Any] = {
        "origin": pd.Series([p[0] for p in pair_list], dtype=object if network.node_ids.dtype == object else None),
        "destination": pd.Series([p[1] for p in pair_list],
                                 dtype=object if network.node_ids.dtype == object else None),
        "distance": base,
    }
    for name, shut in shut_of.items():
        after = np.array([blocked.distance_blocking(int(s), int(t), shut) for s, t in zip(origins, targets)],
                         dtype=np.float64)
        with np.errstate(invalid="ignore"):
            extra = np.where(np.isfinite(base), after - base, np.nan)
        columns[f"distance_{name}"] = after
        columns[f"extra_{name}"] = extra
    frame = pd.DataFrame(columns)
    frame.attrs["weight_unit"] = unit or None
    return frame
