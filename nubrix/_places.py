"""Places given to a Network's analyses: points, polygons and boxes, as the library's own
types, checked and named after the call.

Places are latitude first, as everywhere in the library. Shapely geometries, which hold
(longitude, latitude) as (x, y), are read the other way round: a GeoDataFrame's polygon
or point goes in as it is.
"""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

import _nubrix


def _shapely_kind(value: Any) -> str | None:
    """The geometry type of a shapely geometry, None for anything else (no shapely import)."""
    kind = getattr(value, "geom_type", None)
    return kind if isinstance(kind, str) and hasattr(value, "bounds") else None


def _check(where: str, what: str, lat: float, lon: float) -> None:
    if not (abs(lat) <= 90.0 and abs(lon) <= 180.0):
        raise ValueError(f"{where}: {what} (lat={lat!r}, lon={lon!r}) is no place: latitude must be within "
                         "[-90, 90] and longitude within [-180, 180] (places are (lat, lon), latitude first)")


def _number(where: str, what: str, value: Any) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{where}: {what} must be a number of degrees, not {type(value).__name__} ({value!r})")
    return float(value)


def point(value: Any, where: str, what: str = "center") -> _nubrix.Coord:
    """A place: a Coord, a (lat, lon) pair or a shapely Point (x = longitude)."""
    if isinstance(value, _nubrix.Coord):
        lat, lon = value.lat, value.lon
    elif _shapely_kind(value) is not None:
        if _shapely_kind(value) != "Point" or value.is_empty:
            raise TypeError(f"{where}: {what} must be a point, not a {_shapely_kind(value)}")
        lon, lat = float(value.x), float(value.y)
    elif isinstance(value, (str, bytes)) or not isinstance(value, (Sequence, np.ndarray)) or len(value) != 2:
        raise TypeError(f"{where}: {what} must be a (lat, lon) pair, a Coord or a shapely Point, not "
                        f"{type(value).__name__} ({value!r})")
    else:
        lat, lon = _number(where, f"{what} latitude", value[0]), _number(where, f"{what} longitude", value[1])
    _check(where, what, lat, lon)
    return _nubrix.Coord(lat, lon)


def polygon(value: Any, where: str, what: str = "boundary") -> _nubrix.Polygon:
    """An area: a Polygon, a sequence of (lat, lon) vertices or a shapely Polygon (its
    exterior ring, x = longitude). Shapely polygons with holes are refused: the library's
    polygons are single rings, and the hole would count as inside."""
    if isinstance(value, _nubrix.Polygon):
        out = value
        vertices = [(c.lat, c.lon) for c in value.vertices]
    elif _shapely_kind(value) is not None:
        if _shapely_kind(value) != "Polygon":
            raise TypeError(f"{where}: {what} must be one polygon, not a {_shapely_kind(value)} (pass its parts one "
                            "at a time)")
        if len(value.interiors) > 0:
            raise ValueError(f"{where}: {what} has {len(value.interiors)} hole(s); the library's polygons are single "
                             "rings, in which a hole would count as inside (pass the exterior, or split the area)")
        vertices = [(float(y), float(x)) for x, y in np.asarray(value.exterior.coords)[:, :2].tolist()]
        out = _nubrix.Polygon()
        out.vertices = [_nubrix.Coord(lat, lon) for lat, lon in vertices]
    elif isinstance(value, (str, bytes)) or not isinstance(value, (Sequence, np.ndarray)):
        raise TypeError(f"{where}: {what} must be a sequence of (lat, lon) vertices, a Polygon or a shapely Polygon, "
                        f"not {type(value).__name__}")
    else:
        vertices = []
        for i, vertex in enumerate(value):
            c = point(vertex, where, f"{what}[{i}]")
            vertices.append((c.lat, c.lon))
        out = _nubrix.Polygon()
        out.vertices = [_nubrix.Coord(lat, lon) for lat, lon in vertices]
    for i, (lat, lon) in enumerate(vertices):
        _check(where, f"{what} vertex {i}", lat, lon)
    return out


def box(bounds: Any, where: str) -> tuple[float, float, float, float]:
    """(min_lat, min_lon, max_lat, max_lon), each finite and a place, minimum <= maximum."""
    if isinstance(bounds, (str, bytes)) or not isinstance(bounds, (Sequence, np.ndarray)) or len(bounds) != 4:
        raise TypeError(f"{where}: bounds must be (min_lat, min_lon, max_lat, max_lon), not {bounds!r}")
    min_lat, min_lon, max_lat, max_lon = (_number(where, "bounds", v) for v in bounds)
    _check(where, "bounds corner (min_lat, min_lon)", min_lat, min_lon)
    _check(where, "bounds corner (max_lat, max_lon)", max_lat, max_lon)
    if not (min_lat <= max_lat and min_lon <= max_lon):
        raise ValueError(f"{where}: bounds must be (min_lat, min_lon, max_lat, max_lon) with each minimum <= its "
                         f"maximum, got {tuple(bounds)!r} (GeoPandas' total_bounds are (min_lon, min_lat, max_lon, "
                         "max_lat): reorder them)")
    return min_lat, min_lon, max_lat, max_lon

