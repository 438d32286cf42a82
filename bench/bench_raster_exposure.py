"""Exposure of road networks to a flood raster: nubrix.raster_exposure against the peers an
analyst has, in one run.

Cases (networks from the sample data, rasters made here):

- monaco-srtm: the Monaco extract (Network.from_osm, 29,653 edges, 16,851 lines once each
  two-way road is walked once) under a flood derived from the SRTM tile (3 arc-second cells:
  most roads cross one to three cells);
- monaco-2m: the same network under a synthetic flood of 2 m cells (tens of cells per road);
- new-york: the DIMACS New York graph (733,846 arcs, about 367,000 lines) under a synthetic
  flood of 0.0002-degree cells (about 20 m) over its bounds.

Peers, each on the same lines and raster, checked against ours where their convention is ours:

- rasterstats' zonal_stats (all_touched, the domain peer's call, once per line): its mean is
  our cell_mean, checked on the lines where both see the same cells; a subset of lines;
- exactextract (exact coverage; for lines, length-weighted): its mean is our mean; a subset
  for New York;
- NumPy sampling every 10 m, vectorised (what one writes by hand; not exact: it misses the
  cells a road only clips), checked for how often its max equals ours.

Per case the kernel alone (the native raster_line_exposure on the prepared lines) is timed
on one thread (wall time, and the thread's CPU time, which other processes on the machine
do not inflate by taking the core away) and on 8, and divided by the cell crossings (pieces)
it walks; the end-to-end call (lines from the network, the frame with user ids) is timed on
all threads. The peers run on one thread: ours is timed end to end (GeoSeries in, frame out)
on one thread against them, and on 8 besides. Finally the
window read: read_raster of a large tiled GeoTIFF (16,000 x 16,000 cells over 1 x 1 degree)
with bounds=network against reading it whole.

Goals: >= 100x rasterstats, >= 30x exactextract, >= 3x NumPy sampling, <= 25 ns per cell
crossing on one thread, >= 5x from 8 threads. The machine's load average is printed first:
thread speed-ups shrink when other processes hold the cores.

    PYTHONPATH=build/dev:. python bench/bench_raster_exposure.py [--runs 3] [--quick]
"""

import argparse
import math
import os
import tempfile
import time
import warnings
import zipfile

import numpy as np

import _nubrix as nb
import nubrix
from common import DATA, best_of, new_york

MONACO = DATA / "osm" / "monaco.osm.pbf"
SRTM = DATA / "srtm" / "N43E007.hgt.zip"


def smooth_flood(rows, cols, seed):
    """A flood depth field: smooth hills of water (sums of sines) cut at 0, 30% dry."""
    rng = np.random.default_rng(seed)
    y = np.linspace(0, 1, rows)[:, None]
    x = np.linspace(0, 1, cols)[None, :]
    depth = np.zeros((rows, cols), dtype=np.float32)
    for _ in range(6):
        fx, fy, px, py = rng.uniform(2, 12), rng.uniform(2, 12), rng.uniform(0, 6.3), rng.uniform(0, 6.3)
        depth += (np.sin(fx * 6.283 * x + px) * np.sin(fy * 6.283 * y + py)).astype(np.float32)
    depth = np.clip(depth * 0.4 + 0.2, 0, None)
    depth[rng.random((rows, cols)) < 0.01] = np.nan  # some cells without data
    return depth


def raster_over(coords, cell, seed, margin=0.001):
    lat0, lon0 = coords.min(axis=0) - margin
    lat1, lon1 = coords.max(axis=0) + margin
    rows, cols = int(math.ceil((lat1 - lat0) / cell)), int(math.ceil((lon1 - lon0) / cell))
    return nubrix.Raster(smooth_flood(rows, cols, seed), (cell, 0, lon0, 0, -cell, lat1), 4326)


def srtm_flood(level=10.0):
    step = 1 / 1200
    with zipfile.ZipFile(SRTM) as archive:
        heights = np.frombuffer(archive.read("N43E007.hgt"), dtype=">i2").reshape(1201, 1201)
    rows, cols = slice(280, 340), slice(475, 540)
    dem = heights[rows, cols].astype(np.float64)
    dem[dem == -32768] = np.nan
    depth = np.where((dem > 0) & (dem < level), level - dem, 0.0)
    return nubrix.Raster(depth, (step, 0, 7 - step / 2 + cols.start * step, 0, -step, 44 + step / 2 - rows.start * step),
                         4326)


def walked_lines(network):
    """The lines raster_exposure walks for a network (each two-way road once), as flat arrays."""
    from nubrix.raster import _lines_of

    return _lines_of(network, "bench")


def crossings(lines, raster):
    """Cell pieces the walk visits: per segment inside the grid, the boundaries it crosses + 1
    (corners counted twice: a slight overcount)."""
    a, _, c, _, e, f = raster.transform
    col = (lines.x - c) / a
    row = (lines.y - f) / e
    same = np.ones(len(col) - 1, dtype=bool)
    part = np.repeat(np.arange(len(lines.part_offsets) - 1), np.diff(lines.part_offsets))
    same &= part[1:] == part[:-1]
    c0, c1 = np.clip(col[:-1], 0, raster.cols - 1e-9), np.clip(col[1:], 0, raster.cols - 1e-9)
    r0, r1 = np.clip(row[:-1], 0, raster.rows - 1e-9), np.clip(row[1:], 0, raster.rows - 1e-9)
    steps = np.abs(np.floor(c1) - np.floor(c0)) + np.abs(np.floor(r1) - np.floor(r0)) + 1
    return int(steps[same].sum())


def kernel(lines, raster):
    return nb.raster_line_exposure(raster.values, raster.transform, lines.x, lines.y, lines.part_offsets,
                                   lines.line_offsets, nodata=[np.nan], geographic=True)


def numpy_sampling(lines, raster, spacing_m=10.0):
    """max and mean of each line from samples every `spacing_m` metres along each segment
    (nearest cell), vectorised over all segments: per line arrays."""
    x, y = lines.x, lines.y
    part = np.repeat(np.arange(len(lines.part_offsets) - 1), np.diff(lines.part_offsets))
    seg = np.flatnonzero(part[1:] == part[:-1])
    x0, y0, x1, y1 = x[seg], y[seg], x[seg + 1], y[seg + 1]
    lat = np.radians((y0 + y1) / 2)
    metres = np.hypot((x1 - x0) * 111320.0 * np.cos(lat), (y1 - y0) * 110574.0)
    counts = np.maximum(np.ceil(metres / spacing_m).astype(np.int64), 1) + 1
    first = np.concatenate(([0], np.cumsum(counts)[:-1]))
    k = np.arange(counts.sum()) - np.repeat(first, counts)
    t = k / np.repeat(counts - 1, counts)
    sx = np.repeat(x0, counts) + t * np.repeat(x1 - x0, counts)
    sy = np.repeat(y0, counts) + t * np.repeat(y1 - y0, counts)
    a, _, c, _, e, f = raster.transform
    col = np.floor((sx - c) / a).astype(np.int64)
    row = np.floor((sy - f) / e).astype(np.int64)
    inside = (col >= 0) & (col < raster.cols) & (row >= 0) & (row < raster.rows)
    values = np.full(len(sx), np.nan)
    values[inside] = raster.values[0, row[inside], col[inside]]
    line_of_part = np.repeat(np.arange(lines.count), np.diff(lines.line_offsets))
    line = np.repeat(line_of_part[part[seg]], counts)
    valid = ~np.isnan(values)
    most = np.full(lines.count, -np.inf)
    order = np.argsort(line[valid], kind="stable")
    lv, vv = line[valid][order], values[valid][order]
    starts = np.flatnonzero(np.r_[True, lv[1:] != lv[:-1]]) if lv.size else np.empty(0, dtype=np.int64)
    if lv.size:
        most[lv[starts]] = np.maximum.reduceat(vv, starts)
    mean = np.full(lines.count, np.nan)
    if lv.size:
        mean[lv[starts]] = np.add.reduceat(vv, starts) / np.diff(np.r_[starts, lv.size])
    most[np.isinf(most)] = np.nan
    return most, mean


def subset_series(lines, picked, crs="EPSG:4326"):
    import geopandas as gpd
    import shapely

    sub = lines.take(np.asarray(picked, dtype=np.int64))
    shapes = shapely.linestrings(np.column_stack((sub.x, sub.y)),
                                 indices=np.repeat(np.arange(sub.count), np.diff(sub.part_offsets)))
    return gpd.GeoSeries(shapes, crs=crs)


def run_exactextract(series, raster):
    from exactextract import exact_extract
    from exactextract.raster import NumPyRasterSource

    left, bottom, right, top = raster.bounds
    source = NumPyRasterSource(raster.values[0], xmin=left, ymin=bottom, xmax=right, ymax=top, nodata=np.nan)
    return exact_extract(source, series.to_frame("geometry"), ["max", "mean"], output="pandas")


def run_rasterstats(series, raster):
    from affine import Affine
    from rasterstats import zonal_stats

    values = np.where(np.isnan(raster.values[0]), -9999.0, raster.values[0])
    return zonal_stats(list(series), values, affine=Affine(*raster.transform), nodata=-9999.0,
                       stats=["max", "mean"], all_touched=True)


def best_cpu_of(runs, fn):
    """The least CPU time of the calling thread over `runs` calls of fn(): what the work costs
    on one thread whatever else holds the cores (wall time counts the waits too)."""
    best = float("inf")
    for _ in range(max(1, runs)):
        start = time.thread_time()
        fn()
        best = min(best, time.thread_time() - start)
    return best


def line(case, peer, ours_s, theirs_s, note=""):
    ratio = theirs_s / ours_s if ours_s > 0 else float("inf")
    print(f"raster_exposure  {case:12s}  ours {ours_s * 1e3:9.2f} ms  {peer:13s} {theirs_s * 1e3:10.1f} ms  "
          f"ratio {ratio:8.1f}{note}")


def bench_case(case, network, raster, runs, subsets):
    print(f"\n{case}: {network.graph.edge_count} edges, raster {raster.rows} x {raster.cols} cells")
    lines = walked_lines(network)
    pieces = crossings(lines, raster)
    warnings.simplefilter("ignore", nubrix.FarFromNetworkWarning)
    nb.set_max_threads(8)
    whole, frame = best_of(runs, lambda: nubrix.raster_exposure(network, raster))
    print(f"raster_exposure  {case:12s}  end to end on 8 threads  {whole * 1e3:.2f} ms  ({len(frame)} rows, "
          f"{lines.count} lines walked)")
    nb.set_max_threads(1)
    one, ours = best_of(runs, lambda: kernel(lines, raster))
    one_cpu = best_cpu_of(runs, lambda: kernel(lines, raster))
    nb.set_max_threads(8)
    eight, _ = best_of(runs, lambda: kernel(lines, raster))
    print(f"raster_exposure  {case:12s}  kernel: {pieces} cell crossings, 1 thread {one * 1e3:.2f} ms wall "
          f"({one / pieces * 1e9:.1f} ns per crossing), {one_cpu * 1e3:.2f} ms of CPU "
          f"({one_cpu / pieces * 1e9:.1f} ns per crossing; goal <= 25); 8 threads {eight * 1e3:.2f} ms = "
          f"{one / eight:.1f}x (goal >= 5)")

    sampled_s, (most, _) = best_of(runs, lambda: numpy_sampling(lines, raster))
    both = ~np.isnan(most) & ~np.isnan(ours["max"][:, 0])
    same = float((most[both] == ours["max"][both, 0]).mean()) if both.any() else float("nan")
    nb.set_max_threads(8)
    kernel_s, _ = best_of(runs, lambda: kernel(lines, raster))
    line(case, "numpy-10m", kernel_s, sampled_s, f"   (goal >= 3; its max is ours on {same:.1%} of the lines: "
                                                 f"sampling misses the cells a road clips)")
    line(case, "numpy-10m", one, sampled_s, "   (ours on one thread)")

    rng = np.random.default_rng(0)
    for peer, count, run, check in (("exactextract", subsets[0], run_exactextract, "mean"),
                                    ("rasterstats", subsets[1], run_rasterstats, "cell_mean")):
        picked = np.sort(rng.choice(lines.count, min(count, lines.count), replace=False))
        series = subset_series(lines, picked)
        try:
            theirs_s, theirs = best_of(1, lambda: run(series, raster))
        except ImportError:
            print(f"raster_exposure  {case:12s}  {peer} is not installed (pip install -r requirements-bench.txt)")
            continue
        nb.set_max_threads(1)  # the peers run on one thread
        mine_s, mine = best_of(runs, lambda: nubrix.raster_exposure(series, raster))
        nb.set_max_threads(8)
        mine8_s, _ = best_of(runs, lambda: nubrix.raster_exposure(series, raster))
        theirs_mean = np.array([r["mean"] if r["mean"] is not None else np.nan for r in theirs], dtype=float) \
            if isinstance(theirs, list) else theirs["mean"].to_numpy(dtype=float)
        ok = ~np.isnan(theirs_mean) & ~np.isnan(mine[check].to_numpy())
        agree = float(np.isclose(theirs_mean[ok], mine[check].to_numpy()[ok], rtol=1e-4).mean()) if ok.any() else 0.0
        line(case, peer, mine_s, theirs_s, f"   ({len(picked)} lines, ours on one thread; goal >= "
                                           f"{100 if peer == 'rasterstats' else 30}; its mean is our {check} on "
                                           f"{agree:.1%} of them; on 8 threads ours {mine8_s * 1e3:.2f} ms, ratio "
                                           f"{theirs_s / mine8_s:.0f})")


def bench_window(network, runs):
    import rasterio
    from rasterio.transform import from_origin

    side = 16000
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "large.tif")
        profile = dict(driver="GTiff", width=side, height=side, count=1, dtype="float32", crs="EPSG:4326",
                       transform=from_origin(7.0, 44.0, 1 / side, 1 / side), tiled=True, blockxsize=512,
                       blockysize=512, compress="deflate", nodata=-9999.0)
        with rasterio.open(path, "w", **profile) as ds:
            block = smooth_flood(2000, side, 1)
            for r in range(0, side, 2000):
                ds.write(block, 1, window=rasterio.windows.Window(0, r, side, 2000))
        window_s, part = best_of(runs, lambda: nubrix.read_raster(path, bounds=network))
        full_s, full = best_of(1, lambda: nubrix.read_raster(path))
        print(f"\nread_raster      {side} x {side} tiled GeoTIFF, {os.path.getsize(path) / 2**20:.0f} MiB on disk: "
              f"whole {full_s * 1e3:.0f} ms, {full.values.nbytes / 2**20:.0f} MiB; the network's window "
              f"{window_s * 1e3:.1f} ms, {part.values.nbytes / 2**20:.2f} MiB ({part.rows} x {part.cols}); "
              f"ratio {full_s / window_s:.0f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="Monaco only, small peer subsets")
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cpus")
    if not MONACO.exists():
        print("Monaco extract not found under ../shared/data/osm: nothing to run")
        return
    monaco = nubrix.Network.from_osm(MONACO)
    bench_case("monaco-srtm", monaco, srtm_flood(), args.runs, (20000, 500 if args.quick else 2000))
    bench_case("monaco-2m", monaco, raster_over(monaco.graph.node_coordinates(), 0.00002, 2), args.runs,
               (20000, 300 if args.quick else 1000))
    if not args.quick:
        graph = new_york()
        if graph is None:
            print("New York DIMACS files not found under ../shared/data/dimacs: New York skipped")
        else:
            ny = nubrix.Network(graph)
            bench_case("new-york", ny, raster_over(graph.node_coordinates(), 0.0002, 3), args.runs, (20000, 1000))
    bench_window(monaco, args.runs)


if __name__ == "__main__":
    start = time.perf_counter()
    main()
    print(f"\ntotal {time.perf_counter() - start:.0f} s")
