"""Lengths in metres on the WGS84 ellipsoid, for ``length_m`` of edges.

Vincenty's inverse formula, vectorised over all segments at once: it agrees with the
geodesic of Karney's algorithm (pyproj's ``Geod``) to well under a millimetre on the
segments of roads, and needs no library beyond NumPy. For the few pairs where its
iteration does not settle (points nearly opposite on the globe: long flights, never a
road), pyproj's geodesic is used when pyproj is installed, else the great circle.
"""
from __future__ import annotations

import numpy as np
import numpy.typing as npt

_A = 6378137.0  # WGS84 semi-major axis, metres
_F = 1 / 298.257223563  # flattening
_B = _A * (1 - _F)
_MAX_ROUNDS = 200

FloatArray = npt.NDArray[np.float64]


def segment_lengths(lat1: FloatArray, lon1: FloatArray, lat2: FloatArray, lon2: FloatArray) -> FloatArray:
    """Geodesic distances in metres between points given in degrees."""
    lat1, lon1, lat2, lon2 = (np.asarray(a, dtype=np.float64) for a in (lat1, lon1, lat2, lon2))
    out = np.zeros(lat1.shape)
    moving = (lat1 != lat2) | (lon1 != lon2)
    if not moving.any():
        return out
    phi1, phi2 = np.radians(lat1[moving]), np.radians(lat2[moving])
    big_l = np.radians((lon2[moving] - lon1[moving] + 180.0) % 360.0 - 180.0)
    u1 = np.arctan((1 - _F) * np.tan(phi1))
    u2 = np.arctan((1 - _F) * np.tan(phi2))
    sin_u1, cos_u1, sin_u2, cos_u2 = np.sin(u1), np.cos(u1), np.sin(u2), np.cos(u2)
    lam = big_l.copy()
    todo = np.ones(lam.shape, dtype=bool)
    sin_sigma = cos_sigma = sigma = cos2_alpha = cos_2sm = np.zeros(lam.shape)
    for _ in range(_MAX_ROUNDS):
        sin_lam, cos_lam = np.sin(lam), np.cos(lam)
        sin_sigma = np.hypot(cos_u2 * sin_lam, cos_u1 * sin_u2 - sin_u1 * cos_u2 * cos_lam)
        cos_sigma = sin_u1 * sin_u2 + cos_u1 * cos_u2 * cos_lam
        sigma = np.arctan2(sin_sigma, cos_sigma)
        with np.errstate(invalid="ignore", divide="ignore"):
            sin_alpha = np.where(sin_sigma > 0, cos_u1 * cos_u2 * sin_lam / sin_sigma, 0.0)
            cos2_alpha = 1.0 - np.square(sin_alpha)
            cos_2sm = np.where(cos2_alpha > 0, cos_sigma - 2 * sin_u1 * sin_u2 / cos2_alpha, 0.0)
        c = _F / 16 * cos2_alpha * (4 + _F * (4 - 3 * cos2_alpha))
        previous = lam
        lam = np.where(todo, big_l + (1 - c) * _F * sin_alpha
                       * (sigma + c * sin_sigma * (cos_2sm + c * cos_sigma * (-1 + 2 * cos_2sm**2))), lam)
        todo = np.abs(lam - previous) > 1e-13
        if not todo.any():
            break
    u_sq = cos2_alpha * (_A**2 - _B**2) / _B**2
    big_a = 1 + u_sq / 16384 * (4096 + u_sq * (-768 + u_sq * (320 - 175 * u_sq)))
    big_b = u_sq / 1024 * (256 + u_sq * (-128 + u_sq * (74 - 47 * u_sq)))
    delta = big_b * sin_sigma * (cos_2sm + big_b / 4 * (cos_sigma * (-1 + 2 * cos_2sm**2)
                                                        - big_b / 6 * cos_2sm * (-3 + 4 * sin_sigma**2)
                                                        * (-3 + 4 * cos_2sm**2)))
    lengths = _B * big_a * (sigma - delta)
    if todo.any():
        lengths[todo] = _unsettled(lat1[moving][todo], lon1[moving][todo], lat2[moving][todo], lon2[moving][todo])
    out[moving] = lengths
    return out


def _unsettled(lat1: FloatArray, lon1: FloatArray, lat2: FloatArray, lon2: FloatArray) -> FloatArray:
    try:
        import pyproj
    except ImportError:
        import _nubrix

        return np.asarray(_nubrix.haversine_m(lat1, lon1, lat2, lon2), dtype=np.float64)
    return np.asarray(pyproj.Geod(ellps="WGS84").inv(lon1, lat1, lon2, lat2)[2], dtype=np.float64)
