"""A first look at Nubrix: build a road-like grid, save it, load it back, inspect it."""
import sys
import tempfile
from pathlib import Path

import numpy as np

import _nubrix as nb


def grid_edges(rows, cols, rng):
    """Two-way 4-neighbour grid with random travel times in seconds."""
    ids = np.arange(rows * cols).reshape(rows, cols)
    right = np.stack([ids[:, :-1].ravel(), ids[:, 1:].ravel()])
    down = np.stack([ids[:-1, :].ravel(), ids[1:, :].ravel()])
    pairs = np.concatenate([right, down], axis=1)
    seconds = rng.uniform(5.0, 60.0, pairs.shape[1])
    sources = np.concatenate([pairs[0], pairs[1]])
    targets = np.concatenate([pairs[1], pairs[0]])
    return sources, targets, np.concatenate([seconds, seconds])


def main(rows=200, cols=200):
    rng = np.random.default_rng(42)
    sources, targets, seconds = grid_edges(rows, cols, rng)
    lat = 43.70 + np.repeat(np.arange(rows), cols) * 1e-3
    lon = 7.40 + np.tile(np.arange(cols), rows) * 1e-3
    graph = nb.Graph.from_coo(rows * cols, sources, targets, seconds, np.column_stack([lat, lon]))
    print(f"built   {graph}  with coordinates: {graph.has_coordinates}")

    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "grid.nbrx"
        graph.save(str(path))
        loaded = nb.Graph.load(str(path))
        print(f"saved   {path.stat().st_size / 1e6:.1f} MB and loaded {loaded}")

    src, dst, w = loaded.to_coo()
    degree = np.bincount(src, minlength=loaded.node_count)
    print(f"edges   mean travel time {w.mean():.1f} s, out-degree {degree.min()}..{degree.max()}")
    print(f"threads parallel kernels may use up to {nb.max_threads()}")


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
