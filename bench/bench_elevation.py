"""Elevation of random points inside one SRTM tile: ours against rasterio and numpy.

The tile is ../shared/data/srtm/N43E007.hgt.zip (3 arc-seconds, 1201 x 1201),
unzipped into a temporary directory. The points are uniform inside the tile and
are the nodes of an edgeless graph. Every side's time includes reading the tile
from the (cached) file:

- ours: load_srtm_elevation (bilinear, with the void fallbacks);
- rasterio: DatasetReader.sample on the same .hgt, one point at a time (nearest
  sample, GDAL's SRTMHGT driver);
- numpy-bilinear: the same rule as ours, vectorised (checked equal to ours, bit
  for bit);
- numpy-gather: one nearest sample per point, a single fancy-indexing gather: the
  memory-bound limit of any lookup (checked equal to rasterio's answers).

Goals: ours at least 5x faster than rasterio and within 3x of the numpy lookup.
Times are the best of --runs (rasterio: one run unless --rasterio-runs says more).
ElevationData.node_elevation (the conversion to a Python list) is timed apart.

    PYTHONPATH=build/dev python bench/bench_elevation.py [--points 1000000] [--runs 5]
    PYTHONPATH=build/dev python bench/bench_elevation.py --quick
"""

import argparse
import tempfile
import zipfile
from pathlib import Path

import numpy as np

import _nubrix as nb
from common import DATA, best_of

TILE = DATA / "srtm" / "N43E007.hgt.zip"
LAT0, LON0, SIDE = 43, 7, 1201


def numpy_bilinear(path, lat, lon):
    samples = np.fromfile(path, dtype=">i2").astype(np.int16)
    d = SIDE - 1
    rows = (1.0 - (lat - LAT0)) * d
    cols = (lon - LON0) * d
    r0 = rows.astype(np.intp)
    c0 = cols.astype(np.intp)
    base = r0 * SIDE + c0
    step_r = np.where(r0 < d, SIDE, 0)
    step_c = np.where(c0 < d, 1, 0)
    corners = [samples[base], samples[base + step_c], samples[base + step_r], samples[base + step_r + step_c]]
    nw, ne, sw, se = (np.where(s == -32768, np.nan, s.astype(np.float64)) for s in corners)
    tc = cols - c0
    tr = rows - r0
    out = ((1 - tc) * nw + tc * ne) * (1 - tr) + ((1 - tc) * sw + tc * se) * tr
    void = np.isnan(out)
    if void.any():  # next to a void: NW when valid, else the first valid of NE, SW, SE
        fallback = np.where(~np.isnan(ne), ne, np.where(~np.isnan(sw), sw, se))
        out[void] = np.where(np.isnan(nw[void]), fallback[void], nw[void])
    return out


def numpy_gather(path, lat, lon):
    samples = np.fromfile(path, dtype=">i2").reshape(SIDE, SIDE)
    rows = np.rint((1.0 - (lat - LAT0)) * (SIDE - 1)).astype(np.intp)
    cols = np.rint((lon - LON0) * (SIDE - 1)).astype(np.intp)
    return samples[rows, cols]


def rasterio_sample(path, lat, lon):
    import rasterio

    with rasterio.open(path) as ds:
        return np.fromiter((v[0] for v in ds.sample(zip(lon, lat), indexes=1)), dtype=np.int16, count=len(lat))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rasterio-runs", type=int, default=1)
    parser.add_argument("--quick", action="store_true", help="100,000 points, 3 runs")
    args = parser.parse_args()
    if args.quick:
        args.points, args.runs = 100_000, 3
    if not TILE.exists():
        raise SystemExit(f"{TILE} not found")

    rng = np.random.default_rng(2024)
    lat = LAT0 + rng.random(args.points)
    lon = LON0 + rng.random(args.points)
    graph = nb.Graph.from_coo(args.points, [], [], [], coords=np.column_stack([lat, lon]))

    with tempfile.TemporaryDirectory() as tmp:
        with zipfile.ZipFile(TILE) as z:
            z.extract("N43E007.hgt", tmp)
        path = str(Path(tmp) / "N43E007.hgt")

        ours_s, elevation = best_of(args.runs, lambda: nb.load_srtm_elevation(graph, tmp))
        list_s, ours = best_of(args.runs, lambda: np.array(elevation.node_elevation))
        bilinear_s, expected = best_of(args.runs, lambda: numpy_bilinear(path, lat, lon))
        assert np.array_equal(ours, expected, equal_nan=True), "ours and numpy-bilinear differ"
        gather_s, nearest = best_of(args.runs, lambda: numpy_gather(path, lat, lon))
        rasterio_s, sampled = best_of(args.rasterio_runs, lambda: rasterio_sample(path, lat, lon))
        assert np.array_equal(sampled, nearest), "rasterio and numpy-gather differ"

    case = f"N43E007 {args.points} points"
    print(f"load_srtm_elevation  {case}  ours {ours_s * 1e3:8.1f} ms  (+ node_elevation list {list_s * 1e3:.1f} ms)")
    for name, t in (("rasterio", rasterio_s), ("numpy-bilinear", bilinear_s), ("numpy-gather", gather_s)):
        print(f"load_srtm_elevation  {case}  ours {ours_s * 1e3:8.1f} ms  {name} {t * 1e3:9.1f} ms  "
              f"ratio {ours_s / t:6.3f}  (ours is {t / ours_s:6.1f}x faster)")
    print(f"goals: >= 5x faster than rasterio: {'met' if rasterio_s / ours_s >= 5 else 'NOT met'}; "
          f"within 3x of numpy-gather: {'met' if ours_s <= 3 * gather_s else 'NOT met'}; "
          f"within 3x of numpy-bilinear: {'met' if ours_s <= 3 * bilinear_s else 'NOT met'}")


if __name__ == "__main__":
    main()
