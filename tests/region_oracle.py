"""Independent NumPy models of region assignment, border edges and coarsening.

`first_region` is the even-odd ray casting of the library, written over arrays with
the same operations in the same order (IEEE double, no fused multiply-add), so its
answers are bit-for-bit those of the plain first-match loop, boundary points included.
"""
import numpy as np

import _nubrix as nb


def ring_array(spec):
    """(m, 2) array of (lat, lon) of a RegionSpec's boundary."""
    return np.array([(c.lat, c.lon) for c in spec.boundary.vertices], dtype=np.float64).reshape(-1, 2)


def inside_ring(points, ring):
    """Boolean per (lat, lon) row of `points`: inside `ring` by even-odd ray casting
    with latitude as the crossing axis."""
    if len(ring) < 3:
        return np.zeros(len(points), dtype=bool)
    if ring[-1, 0] == ring[0, 0] and ring[-1, 1] == ring[0, 1]:
        ring = ring[:-1]
    vi, vj = ring, np.roll(ring, 1, axis=0)  # edge i runs from vertex i - 1 to vertex i
    lat, lon = points[None, :, 0], points[None, :, 1]
    with np.errstate(all="ignore"):
        a_lat, a_lon, b_lat, b_lon = vi[:, None, 0], vi[:, None, 1], vj[:, None, 0], vj[:, None, 1]
        spans = (a_lat > lat) != (b_lat > lat)
        x = (b_lon - a_lon) * (lat - a_lat) / (b_lat - a_lat) + a_lon
        return (np.count_nonzero(spans & (lon < x), axis=0) % 2) == 1


def first_region(points, regions):
    """Index of the first region (in list order) containing each point, or -1."""
    points = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    result = np.full(len(points), -1, dtype=np.int64)
    for k, spec in enumerate(regions):
        ring = ring_array(spec)
        if len(ring) < 3:
            continue
        todo = np.flatnonzero(result < 0)
        # A crossing needs a ring edge spanning the point's latitude (exact test).
        with np.errstate(invalid="ignore"):
            band = todo[(points[todo, 0] >= ring[:, 0].min()) & (points[todo, 0] <= ring[:, 0].max())]
        if np.isnan(ring).any():
            band = todo
        if len(band):
            result[band[inside_ring(points[band], ring)]] = k
    return result


def region_spec(ring, region_id="", label=""):
    """RegionSpec from (lat, lon) vertices."""
    spec = nb.RegionSpec()
    spec.region_id, spec.label = region_id, label
    polygon = nb.Polygon()
    polygon.vertices = [nb.Coord(float(a), float(b)) for a, b in ring]
    spec.boundary = polygon
    return spec


def border_model(graph, region_index):
    """Per pair (a < b) of regions: [count, total, min, max] of the directed crossing
    edges; and the number of edges with exactly one unassigned end."""
    s, t, w = graph.to_coo()
    ri = np.asarray(region_index, dtype=np.int64)
    a, b = ri[s.astype(np.int64)], ri[t.astype(np.int64)]
    cross = (a != b) & (a >= 0) & (b >= 0)
    pairs = {}
    for lo, hi, weight in zip(np.minimum(a, b)[cross], np.maximum(a, b)[cross], w[cross]):
        entry = pairs.setdefault((int(lo), int(hi)), [0, 0.0, np.inf, -np.inf])
        entry[0] += 1
        entry[1] += weight
        entry[2] = min(entry[2], weight)
        entry[3] = max(entry[3], weight)
    unassigned = int(((a < 0) != (b < 0)).sum())
    return pairs, unassigned
