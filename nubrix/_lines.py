"""Edge lines stored flat: every point in one array, each edge a slice of it."""
from __future__ import annotations

from collections.abc import Iterator, Sequence
from typing import Any, overload

import numpy as np
import numpy.typing as npt


class EdgeLines(Sequence[npt.NDArray[np.float64]]):
    """Per edge, an (k, 2) float64 array of (lat, lon) points; ``lines[e]`` is a view.

    Held as one (M, 2) ``points`` array and ``offsets`` (edge ``e`` is
    ``points[offsets[e]:offsets[e + 1]]``), the layout of the native `EdgeGeometry` and of
    ``shapely.linestrings(..., indices=...)``: a road network's hundreds of thousands of
    lines cost two arrays, not one array object each, and are reordered, reversed and
    handed to shapely in single vectorised steps.
    """

    def __init__(self, points: npt.ArrayLike, offsets: npt.ArrayLike) -> None:
        self.points: npt.NDArray[np.float64] = np.ascontiguousarray(points, dtype=np.float64).reshape(-1, 2)
        self.offsets: npt.NDArray[np.int64] = np.asarray(offsets, dtype=np.int64)
        if self.offsets.ndim != 1 or self.offsets.size == 0 or self.offsets[0] != 0 \
                or self.offsets[-1] != len(self.points) or (np.diff(self.offsets) < 0).any():
            raise ValueError("EdgeLines: offsets must rise from 0 to the number of points")

    @classmethod
    def from_arrays(cls, lines: Sequence[npt.ArrayLike]) -> EdgeLines:
        """Lines given one array each."""
        if isinstance(lines, EdgeLines):
            return lines
        parts = [np.asarray(line, dtype=np.float64).reshape(-1, 2) for line in lines]
        counts = np.fromiter((len(p) for p in parts), dtype=np.int64, count=len(parts))
        points = np.concatenate(parts) if parts else np.empty((0, 2))
        return cls(points, np.concatenate(([0], np.cumsum(counts))))

    @property
    def counts(self) -> npt.NDArray[np.int64]:
        """Points per line."""
        return np.diff(self.offsets)

    def take(self, edges: npt.ArrayLike, reverse: npt.ArrayLike | bool = False) -> EdgeLines:
        """The lines of `edges` in that order, those where `reverse` holds turned round."""
        picked = np.asarray(edges, dtype=np.int64)
        counts = self.counts[picked]
        offsets = np.concatenate(([0], np.cumsum(counts)))
        # Within each new line, step j reads point start + j, or end - 1 - j when reversed.
        step = np.arange(offsets[-1]) - np.repeat(offsets[:-1], counts)
        start = np.repeat(self.offsets[picked], counts)
        flip = np.repeat(np.broadcast_to(np.asarray(reverse, dtype=bool), picked.shape), counts)
        source = np.where(flip, start + np.repeat(counts, counts) - 1 - step, start + step)
        return EdgeLines(self.points[source], offsets)

    def owners(self) -> npt.NDArray[np.intp]:
        """For each point, the number of its line (shapely's ``indices``)."""
        return np.repeat(np.arange(len(self)), self.counts)

    def __len__(self) -> int:
        return int(self.offsets.size - 1)

    @overload
    def __getitem__(self, index: int) -> npt.NDArray[np.float64]: ...
    @overload
    def __getitem__(self, index: slice) -> EdgeLines: ...
    def __getitem__(self, index: Any) -> Any:
        if isinstance(index, slice):
            return self.take(np.arange(len(self))[index])
        e = int(index)
        if e < 0:
            e += len(self)
        if not 0 <= e < len(self):
            raise IndexError(f"EdgeLines: edge {index} out of range for {len(self)} edges")
        return self.points[self.offsets[e]:self.offsets[e + 1]]

    def __iter__(self) -> Iterator[npt.NDArray[np.float64]]:
        for e in range(len(self)):
            yield self.points[self.offsets[e]:self.offsets[e + 1]]

    def __repr__(self) -> str:
        return f"EdgeLines(lines={len(self)}, points={len(self.points)})"

