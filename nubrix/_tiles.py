"""The tile grid of `tiled_fragility_analysis`, computed here with the same floating-point
operations in the same order, so that centres and tile edges are that call's bit for bit."""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import NamedTuple

import _nubrix

# The native tiling's constants, spelled as it spells them.
METRES_PER_DEGREE = 111320.0
PI = 3.141592653589793


@dataclass(frozen=True)
class TileGrid:
    """Tile (row i, column j) spans latitudes ``min_lat + i * dlat`` to ``min_lat + (i + 1) *
    dlat`` and longitudes ``min_lon + j * dlon`` to ``min_lon + (j + 1) * dlon``; rows run from
    the south, columns from the west, tiles are numbered row by row."""

    rows: int
    cols: int
    min_lat: float
    min_lon: float
    dlat: float
    dlon: float


def tile_count(span: float, step: float) -> int:
    """ceil(span / step), at least 1 (0 and NaN give 1), as the native tiling counts tiles; an
    infinite quotient gives a count past any limit."""
    q = span / step if step else (math.inf if span > 0 else math.nan)  # as C divides by a zero step
    if not q > 0:
        return 1
    return math.ceil(q) if math.isfinite(q) else 1 << 64


def tile_grid(config: _nubrix.TileConfig) -> TileGrid:
    """The grid of `config`; a box or tile size that `tiled_fragility_analysis` refuses is a
    ValueError here too."""
    edges = (config.min_lat, config.max_lat, config.min_lon, config.max_lon)
    if not all(math.isfinite(edge) for edge in edges):
        raise ValueError(f"tile_grid: the box edges must be finite, got {edges}")
    if config.min_lat > config.max_lat or config.min_lon > config.max_lon:
        raise ValueError(f"tile_grid: the box must have min <= max, got lat {config.min_lat} .. "
                         f"{config.max_lat}, lon {config.min_lon} .. {config.max_lon}")
    if not (math.isfinite(config.tile_size_meters) and config.tile_size_meters > 0):
        raise ValueError(f"tile_grid: tile_size_meters must be a finite number > 0, got {config.tile_size_meters}")
    dlat = config.tile_size_meters / METRES_PER_DEGREE
    mid = ((config.max_lat + config.min_lat) * 0.5 * PI) / 180.0
    dlon = config.tile_size_meters / (math.cos(mid) * METRES_PER_DEGREE)
    rows = tile_count(config.max_lat - config.min_lat, dlat)
    cols = tile_count(config.max_lon - config.min_lon, dlon)
    if rows * cols > 0xFFFFFFFF:
        raise ValueError(f"tile_grid: the grid of {rows} x {cols} tiles must have at most 4294967295 tiles "
                         f"(raise tile_size_meters)")
    return TileGrid(rows, cols, config.min_lat, config.min_lon, dlat, dlon)


def tile_centers(config: _nubrix.TileConfig) -> tuple[int, int, list[_nubrix.Coord]]:
    """(rows, cols, centres) of the grid of `config`, in tile order."""
    grid = tile_grid(config)
    centers = [_nubrix.Coord((i + 0.5) * grid.dlat + grid.min_lat, (j + 0.5) * grid.dlon + grid.min_lon)
               for i in range(grid.rows) for j in range(grid.cols)]
    return grid.rows, grid.cols, centers


class TileResults(NamedTuple):
    """The tiles of a TileConfig rated apart (``nubrix.dask.tiles_on_cluster``): the grid's rows
    and columns, each tile's centre and its LocationFragilityResult, in tile order (row by row
    from the south-west). ``nubrix.to_geodataframe`` maps them as a TiledFragilityResult."""

    rows: int
    cols: int
    centers: list[_nubrix.Coord]
    results: list[_nubrix.LocationFragilityResult]
