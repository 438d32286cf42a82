"""Node ids: the user's ids as one array, and their mapping to node numbers.

Integer ids are looked up through a sorted copy with ``np.searchsorted``, so a million
ids cost one vectorised pass; other hashables (strings, tuples) through a dict built
once. Floats and booleans are refused as ids: a float id is nearly always an integer
column that picked up a missing value, and ``1.0`` silently finding node ``1`` (Python
hashes them alike) would hide that.
"""
from __future__ import annotations

from collections.abc import Hashable, Iterable
from typing import Any

import numpy as np
import numpy.typing as npt

_INT64_MAX = np.iinfo(np.int64).max


def _is_int(value: object) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def _all_ints(values: list[Any]) -> bool:
    """Whether every value is an integer (booleans are not), checked once per type."""
    return all(issubclass(t, (int, np.integer)) and not issubclass(t, (bool, np.bool_)) for t in set(map(type, values)))


_REFUSED = (float, np.floating, bool, np.bool_, complex, np.complexfloating)


def _is_refused(value: object) -> bool:
    return isinstance(value, _REFUSED)


def plain(value: Any) -> Any:
    """A NumPy scalar as the Python value it holds, for messages and keys."""
    return value.item() if isinstance(value, np.generic) else value


def object_array(values: Iterable[Any]) -> npt.NDArray[np.object_]:
    """A 1-D object array holding `values` as they are (tuples stay elements, never rows)."""
    items = values if isinstance(values, list) else list(values)
    out = np.empty(len(items), dtype=object)
    for i, value in enumerate(items):
        out[i] = value
    return out


def value_array(values: Any) -> npt.NDArray[Any]:
    """`values` as int64 when every one is an integer that fits, else as an object array."""
    if isinstance(values, np.ndarray) and values.ndim == 1 and values.dtype.kind in "iu":
        if values.dtype == np.uint64 and values.size and int(values.max()) > _INT64_MAX:
            return object_array(values.tolist())
        return values.astype(np.int64, copy=False)
    items = values.tolist() if isinstance(values, np.ndarray) and values.ndim == 1 else list(values)
    if not items:
        return np.empty(0, dtype=np.int64)
    if _all_ints(items):
        try:
            return np.array(items, dtype=np.int64)
        except OverflowError:
            pass
    return object_array(items)


def id_array(node_ids: Any, where: str) -> npt.NDArray[Any]:
    """The user's node ids as an int64 or object array; floats and booleans are a TypeError."""
    if isinstance(node_ids, np.ndarray):
        if node_ids.ndim != 1:
            raise ValueError(f"{where}: node ids must be one-dimensional, got shape {node_ids.shape}")
        if node_ids.dtype.kind in "fcb":
            raise TypeError(
                f"{where}: node ids must be integers, strings or other hashables, not {node_ids.dtype} "
                "(convert whole numbers with .astype('int64'))"
            )
    ids = value_array(node_ids)
    if ids.dtype == object:
        for value in ids:
            if _is_refused(value):
                raise TypeError(
                    f"{where}: node ids must be integers, strings or other hashables, "
                    f"not {type(value).__name__} ({value!r})"
                )
    return ids


class IdIndex:
    """Maps the user's ids to node numbers; raises ValueError on an id given twice."""

    def __init__(self, ids: npt.NDArray[Any], where: str) -> None:
        self.ids = ids
        self.integer = ids.dtype == np.int64
        self._sorter: npt.NDArray[np.intp] | None = None
        self._sorted: npt.NDArray[np.int64] | None = None
        self._dict: dict[Any, int] | None = None
        if self.integer:
            self._sorter = np.argsort(ids, kind="stable")
            self._sorted = ids[self._sorter]
            twice = np.flatnonzero(self._sorted[1:] == self._sorted[:-1])
            if twice.size:
                raise ValueError(f"{where}: node id {plain(self._sorted[twice[0]])!r} is given twice")
        else:
            index: dict[Any, int] = {}
            for i, key in enumerate(ids.tolist()):
                if index.setdefault(key, i) != i:
                    raise ValueError(f"{where}: node id {key!r} is given twice")
            self._dict = index

    def lookup_known(self, values: list[Any]) -> npt.NDArray[np.int64]:
        """Node numbers of ids taken from the same source as the index (the ends of a
        networkx graph's edges): no type checks, one vectorised pass."""
        if self._dict is not None:
            return np.fromiter(map(self._dict.__getitem__, values), dtype=np.int64, count=len(values))
        assert self._sorted is not None and self._sorter is not None
        if not values:
            return np.empty(0, dtype=np.int64)
        pos = np.searchsorted(self._sorted, np.array(values, dtype=np.int64))
        return self._sorter[pos].astype(np.int64, copy=False)

    def lookup(self, query: Any) -> npt.NDArray[np.int64]:
        """Node numbers of the ids in `query` (any iterable or array); KeyError names the first unknown."""
        if self._dict is not None:
            items = query.tolist() if isinstance(query, np.ndarray) else list(query)
            index = self._dict
            if not any(issubclass(t, _REFUSED) for t in set(map(type, items))):
                try:  # all known: one pass in C
                    return np.fromiter(map(index.__getitem__, items), dtype=np.int64, count=len(items))
                except (KeyError, TypeError):
                    pass  # the loop below names the first unknown id
            out = np.empty(len(items), dtype=np.int64)
            for i, key in enumerate(items):
                found = index.get(key) if isinstance(key, Hashable) else None
                if found is None or (_is_refused(key) and type(self.ids[found]) is not type(key)):
                    raise KeyError(key)
                out[i] = found
            return out
        assert self._sorted is not None and self._sorter is not None
        values = query if isinstance(query, np.ndarray) else _as_query_array(query)
        if values.ndim != 1:
            values = values.reshape(-1)
        if values.dtype.kind not in "iu":
            if values.dtype.kind in "fcb":
                raise TypeError(f"node ids are integers; got {values.dtype} values such as {values[:1].tolist()[0]!r}"
                                if values.size else f"node ids are integers; got {values.dtype}")
            # Strings, mixed objects: nothing in them can be an integer id except integers.
            for key in values.tolist():
                if not _is_int(key):
                    if _is_refused(key):
                        raise TypeError(f"node ids are integers; got {type(key).__name__} {key!r}")
                    raise KeyError(key)
            values = value_array(values)
            if values.dtype != np.int64:
                raise KeyError(plain(values[0]))
        if values.dtype == np.uint64:
            too_big = np.flatnonzero(values > _INT64_MAX)
            if too_big.size:
                raise KeyError(int(values[too_big[0]]))
        values = values.astype(np.int64, copy=False)
        pos = np.searchsorted(self._sorted, values)
        pos[pos == self._sorted.size] = 0
        missing = np.flatnonzero(self._sorted[pos] != values) if self._sorted.size else np.arange(values.size)
        if missing.size:
            raise KeyError(int(values[missing[0]]))
        return self._sorter[pos].astype(np.int64, copy=False)


def _as_query_array(query: Any) -> npt.NDArray[Any]:
    items = list(query)
    if items and _all_ints(items):
        try:
            return np.array(items, dtype=np.int64)
        except OverflowError:
            return object_array(items)
    if items and all(isinstance(v, (float, np.floating)) for v in items):
        return np.array(items, dtype=np.float64)
    return object_array(items) if items else np.empty(0, dtype=np.int64)
