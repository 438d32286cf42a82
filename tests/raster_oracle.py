"""An independent, exact oracle of line exposure to a raster.

Each segment is split with NumPy at every cell boundary it crosses (all of them at once,
sorted, not stepped from cell to cell), each piece is placed in the cell of its midpoint,
and the statistics are summed piece by piece in plain Python. Two conventions are shared
with the library, as its documentation states them:

* grid coordinates are ``col = (x - c) / a`` and ``row = (y - f) / e``, and a segment from
  p to q meets boundary k at ``t = (k - p) / (q - p)``;
* a piece at most SLIVER cells long (the rounding of a line through a cell corner) counts
  for no cell: its length joins the piece before it (the piece after it at the start).

Lengths: a raster in degrees measures each segment on the ellipsoid by the length element
at its mid-latitude (``segment_length``); a projected one in its unit times the metres per
unit. A piece is its share of its segment.
"""
from __future__ import annotations

import math

import numpy as np

SLIVER = 1e-7  # cells
STATS = ("max", "min", "mean", "cell_mean", "wet_m", "wet_fraction", "covered_m")

WGS84 = (6378137.0, 0.0066943799901413165)


def segment_length(p, q, geographic, unit=1.0, ellipsoid=WGS84):
    (x0, y0), (x1, y1) = p, q
    if not geographic:
        return math.hypot(x1 - x0, y1 - y0) * unit
    a, e2 = ellipsoid
    rad = 0.017453292519943295
    phi = (y0 + y1) * 0.5 * rad
    s = math.sin(phi)
    w = 1.0 - e2 * s * s
    n = a / math.sqrt(w)
    m = n * (1.0 - e2) / w
    north = m * ((y1 - y0) * rad)
    east = n * math.cos(phi) * ((x1 - x0) * rad)
    return math.sqrt(north * north + east * east)


def grid_point(x, y, transform):
    a, _, c, _, e, f = transform
    return (x - c) / a, (y - f) / e


def crossings(p0, p1, n):
    """Parameters at which the axis from p0 to p1 meets the boundaries 0..n."""
    d = p1 - p0
    if d == 0:
        return np.empty(0)
    lo, hi = min(p0, p1), max(p0, p1)
    ks = np.arange(max(0, math.ceil(lo)), min(n, math.floor(hi)) + 1, dtype=np.float64)
    return (ks - p0) / d


def pieces(p, q, rows, cols):
    """[(row, col, t0, t1)] of the segment p -> q (grid coordinates) inside the grid."""
    (c0, r0), (c1, r1) = p, q
    t = np.unique(np.clip(np.concatenate(([0.0, 1.0], crossings(c0, c1, cols), crossings(r0, r1, rows))), 0, 1))
    span = math.hypot(c1 - c0, r1 - r0)
    inside = []
    for a, b in zip(t[:-1], t[1:]):
        mid = (a + b) / 2
        col = math.floor(c0 + mid * (c1 - c0))
        row = math.floor(r0 + mid * (r1 - r0))
        if 0 <= row < rows and 0 <= col < cols:
            inside.append([row, col, a, b])
    kept, lead = [], None
    for row, col, a, b in inside:
        if (b - a) * span > SLIVER:
            kept.append([row, col, a if lead is None else lead, b])
            lead = None
        elif kept:
            kept[-1][3] = b
        elif lead is None:
            lead = a
    return kept


def line_exposure(parts, values, transform, nodata, thresholds=(), geographic=False, unit=1.0, ellipsoid=WGS84):
    """{statistic: [per band]}, "length_m" and {"over": [[per threshold] per band]} of one line.

    parts: list of (k, 2) arrays of (x, y) in the raster's CRS; values: (bands, rows, cols);
    nodata: per band (None for none)."""
    bands, rows, cols = values.shape

    def valid(v, b):
        return math.isfinite(v) and (nodata[b] is None or v != nodata[b])

    length, found = 0.0, []  # found: (row, col, piece metres)
    for part in parts:
        for p, q in zip(part[:-1], part[1:]):
            if p[0] == q[0] and p[1] == q[1]:
                continue
            seg = segment_length(p, q, geographic, unit, ellipsoid)
            length += seg
            gp, gq = grid_point(*p, transform), grid_point(*q, transform)
            for row, col, a, b in pieces(gp, gq, rows, cols):
                found.append((row, col, (b - a) * seg))
    out = {"length_m": length, "over": [[math.nan] * len(thresholds) for _ in range(bands)]}
    for name in STATS:
        out[name] = [math.nan] * bands
    points = [pt for part in parts for pt in part]
    if not found and points:  # no piece in the grid (no length, or too short): the cell of its first point
        col, row = (math.floor(v) for v in grid_point(*points[0], transform))
        for b in range(bands):
            out["covered_m"][b] = 0.0
            in_grid = 0 <= row < rows and 0 <= col < cols
            if in_grid:  # missing values are dry
                out["wet_m"][b] = out["wet_fraction"][b] = 0.0
                out["over"][b] = [0.0] * len(thresholds)
            if in_grid and valid(float(values[b, row, col]), b):
                v = float(values[b, row, col])
                for name in ("max", "min", "mean", "cell_mean"):
                    out[name][b] = v
                out["wet_m"][b] = 0.0
                out["wet_fraction"][b] = 1.0 if v > 0 else 0.0
                out["over"][b] = [0.0] * len(thresholds)
        return out
    for b in range(bands):
        good = [(r, c, m, float(values[b, r, c])) for r, c, m in found if valid(float(values[b, r, c]), b)]
        out["covered_m"][b] = sum(m for *_, m, _ in good)
        if not good:
            if found:  # a line in the grid over missing values only: dry
                out["wet_m"][b] = out["wet_fraction"][b] = 0.0
                out["over"][b] = [0.0] * len(thresholds)
            continue
        vs = [v for *_, v in good]
        out["max"][b], out["min"][b] = max(vs), min(vs)
        out["mean"][b] = sum(m * v for *_, m, v in good) / out["covered_m"][b]
        cells = {(r, c): v for r, c, _, v in good}
        out["cell_mean"][b] = sum(cells.values()) / len(cells)
        out["wet_m"][b] = sum(m for *_, m, v in good if v > 0)
        out["wet_fraction"][b] = out["wet_m"][b] / length
        out["over"][b] = [sum(m for *_, m, v in good if v > t) for t in thresholds]
    return out


def frame_of(lines, values, transform, nodata, thresholds=(), band_names=None, **metric):
    """The columns raster_exposure gives, from the oracle, for a list of lines (each a list of parts)."""
    bands = values.shape[0]
    suffixes = [""] if band_names is None else [f"_{n}" for n in band_names]
    results = [line_exposure(parts, values, transform, nodata, thresholds, **metric) for parts in lines]
    columns = {"length_m": np.array([r["length_m"] for r in results])}
    for name in STATS:
        for b in range(bands):
            columns[name + suffixes[b]] = np.array([r[name][b] for r in results])
    for k, t in enumerate(thresholds):
        text = repr(float(t))
        text = text[:-2] if text.endswith(".0") else text
        for b in range(bands):
            columns[f"over_{text}_m{suffixes[b]}"] = np.array([r["over"][b][k] for r in results])
    return columns
