"""A first look at Nubrix: how fragile is the fastest route across a road-like grid?

Builds a two-way grid with random travel times and coordinates, contracts it into a
hierarchy, finds the fastest route between two far-apart corners and rates every
edge of it by how much longer the trip becomes when that edge fails. Prints a
summary and writes the route as a GeoJSON Feature (open it in any map viewer).

    python examples/grid_demo.py [--rows 80] [--cols 80] [--out route.geojson]
"""
import argparse
import tempfile
import time
from pathlib import Path

import numpy as np
import numpy.typing as npt

import _nubrix as nb


def grid_edges(rows: int, cols: int, rng: np.random.Generator) -> tuple[
        npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """Two-way 4-neighbour grid with random travel times in seconds."""
    ids = np.arange(rows * cols).reshape(rows, cols)
    right = np.stack([ids[:, :-1].ravel(), ids[:, 1:].ravel()])
    down = np.stack([ids[:-1, :].ravel(), ids[1:, :].ravel()])
    pairs = np.concatenate([right, down], axis=1)
    seconds = rng.uniform(5.0, 60.0, pairs.shape[1])
    sources = np.concatenate([pairs[0], pairs[1]])
    targets = np.concatenate([pairs[1], pairs[0]])
    return sources, targets, np.concatenate([seconds, seconds])


def minutes(seconds: float) -> str:
    return f"{seconds / 60.0:.1f} min"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=80)
    parser.add_argument("--cols", type=int, default=80)
    parser.add_argument("--out", default="route.geojson", help="GeoJSON file to write")
    args = parser.parse_args()
    rows, cols = args.rows, args.cols

    rng = np.random.default_rng(42)
    sources, targets, seconds = grid_edges(rows, cols, rng)
    lat = np.round(43.70 + np.repeat(np.arange(rows), cols) * 1e-3, 6)
    lon = np.round(7.40 + np.tile(np.arange(cols), rows) * 1e-3, 6)
    graph = nb.Graph.from_coo(rows * cols, sources, targets, seconds, np.column_stack([lat, lon]))
    print(f"graph      {graph}, travel times 5-60 s per edge")

    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "grid.nbrx"
        graph.save(str(path))
        graph = nb.Graph.load(str(path))
        print(f"file       saved and loaded back ({path.stat().st_size / 1e6:.1f} MB)")

    t0 = time.perf_counter()
    ch = nb.build_ch(graph)
    index = nb.ShortcutIndex(ch)
    print(f"hierarchy  {ch} and {index} in {time.perf_counter() - t0:.1f} s")

    # Two far-apart nodes: near the south-west and the north-east corners.
    source = (rows // 10) * cols + cols // 10
    target = (rows - 1 - rows // 10) * cols + (cols - 1 - cols // 10)
    t0 = time.perf_counter()
    result = nb.route_fragility(ch, index, graph, source, target)
    elapsed = time.perf_counter() - t0
    if not result.valid():
        print(f"route      {source} -> {target}: no path")
        return
    entries = result.edge_fragilities
    print(f"route      {source} -> {target}: {len(result.primary_path)} nodes, {len(entries)} edges, "
          f"{minutes(result.primary_distance)}")
    print(f"fragility  every edge blocked in turn: {len(entries)} detours in {elapsed * 1e3:.0f} ms "
          f"on up to {nb.max_threads()} threads")

    b = result.bottleneck()
    if b is not None:
        if np.isfinite(b.fragility_ratio):
            detour = f"the trip takes {minutes(b.replacement_distance)} (x{b.fragility_ratio:.3f})"
        else:
            detour = "the destination is cut off"
        print(f"bottleneck edge #{result.bottleneck_index()} {b.source} -> {b.target}: without it {detour}")
        ratios = np.array([e.fragility_ratio for e in entries])
        print(f"ratios     median x{np.median(ratios):.3f}, {int((ratios > 1.0).sum())} of {len(ratios)} "
              f"edges lengthen the trip when they fail")
        worst = sorted(range(len(entries)), key=lambda i: -entries[i].fragility_ratio)[:3]
        print("top 3      " + ", ".join(f"{entries[i].source}->{entries[i].target} x{entries[i].fragility_ratio:.3f}"
                                         for i in worst))

    out = Path(args.out)
    out.write_text(nb.route_to_geojson(graph, result.primary_path, result))
    print(f"geojson    route written to {out.resolve()}")


if __name__ == "__main__":
    main()
