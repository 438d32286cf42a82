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
_INT64_MIN = np.iinfo(np.int64).min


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
    # fromiter takes each item as one element (np.array would unpack equal-length tuples).
    return np.fromiter(items, dtype=object, count=len(items))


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
    if isinstance(node_ids, np.ndarray) and np.may_share_memory(ids, node_ids):
        ids = ids.copy()  # the network's ids are its own: they are made read-only, the caller's array is not
    if ids.dtype == object and any(issubclass(t, _REFUSED) for t in set(map(type, ids.tolist()))):
        for value in ids:
            if _is_refused(value):
                raise TypeError(
                    f"{where}: node ids must be integers, strings or other hashables, "
                    f"not {type(value).__name__} ({value!r})"
                )
    return ids


class NodeIdTypeError(TypeError, KeyError):
    """An id of another type than the network's ids (an integer asked of a network of
    strings, a string of one of integers).

    A TypeError, since the id could never be a node of this network; also a KeyError,
    which such ids raised before, so that code catching KeyError for "not a node" keeps
    working.
    """

    def __str__(self) -> str:  # the message as written, not KeyError's repr of it
        return str(self.args[0]) if self.args else ""


class NodeNotFoundError(KeyError):
    """An id that is no node of the network; the message names the call, the argument and
    the position (``Network.batch_fragility: pairs[17][1]: 123 is no node``) and ``node_id``
    holds the id. A KeyError, as a missing key of a mapping is."""

    def __init__(self, message: str, node_id: Any = None) -> None:
        super().__init__(message)
        self.node_id = node_id

    def __str__(self) -> str:  # the message as written, not KeyError's repr of it
        return str(self.args[0]) if self.args else ""


class EdgeNotFoundError(KeyError):
    """An edge given as ``(u, v)`` or ``(u, v, key)`` of ids that is no edge of the network
    (both ends are nodes, but no edge u -> v, or none of that key); the message names the
    call, the argument, the position and the edge, ``edge`` holds it."""

    def __init__(self, message: str, edge: Any = None) -> None:
        super().__init__(message)
        self.edge = edge

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


def _family(kind: type) -> type:
    """The type an id counts as: NumPy's integers, strings and bytes as Python's."""
    if issubclass(kind, (int, np.integer)) and not issubclass(kind, (bool, np.bool_)):
        return int
    if issubclass(kind, (str, np.str_)):
        return str
    if issubclass(kind, (bytes, np.bytes_)):
        return bytes
    return kind


def _type_text(kinds: frozenset[type]) -> str:
    names = {int: "integers", str: "strings (str)", bytes: "bytes"}
    return " or ".join(sorted(names.get(k, k.__name__) for k in kinds))


class IdIndex:
    """Maps the user's ids to node numbers; raises ValueError on an id given twice."""

    def __init__(self, ids: npt.NDArray[Any], where: str) -> None:
        self.ids = ids
        self.integer = ids.dtype == np.int64
        self._sorter: npt.NDArray[np.intp] | None = None
        self._sorted: npt.NDArray[np.int64] | None = None
        self._dict: dict[Any, int] | None = None
        self._kinds: frozenset[type] | None = frozenset({int}) if self.integer else None
        if self.integer:
            self._sorter = np.argsort(ids, kind="stable")
            self._sorted = ids[self._sorter]
            twice = np.flatnonzero(self._sorted[1:] == self._sorted[:-1])
            if twice.size:
                raise ValueError(f"{where}: node id {plain(self._sorted[twice[0]])!r} is given twice")
        else:
            items = ids.tolist()
            index: dict[Any, int] = dict(zip(items, range(len(items))))
            if len(index) != len(items):  # the first id met twice, for the message
                seen: set[Any] = set()
                for key in items:
                    if key in seen:
                        raise ValueError(f"{where}: node id {key!r} is given twice")
                    seen.add(key)
            self._dict = index

    @property
    def kinds(self) -> frozenset[type]:
        """The types of the ids held (int, str, bytes, tuple, ...), NumPy's counted as Python's."""
        if self._kinds is None:
            self._kinds = frozenset(_family(t) for t in set(map(type, self.ids.tolist())))
        return self._kinds

    def _wrong_type(self, key: Any, where: str) -> Exception:
        prefix = f"{where}: " if where else ""
        return NodeIdTypeError(f"{prefix}node ids of this network are {_type_text(self.kinds)}, not "
                               f"{type(key).__name__} ({key!r})")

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

    def lookup(self, query: Any, where: str = "") -> npt.NDArray[np.int64]:
        """Node numbers of the ids in `query` (any iterable or array).

        KeyError names the first id that is no node; NodeIdTypeError (a TypeError) the first
        of another type than the network's ids; TypeError a float or boolean; ValueError a
        masked entry of a masked array (a missing id). `where` names the operation.
        """
        query = _unmasked(query, where)
        if self._dict is not None:
            return self._lookup_objects(query, where)
        assert self._sorted is not None and self._sorter is not None
        prefix = f"{where}: " if where else ""
        values = query if isinstance(query, np.ndarray) else _as_query_array(query)
        if values.ndim != 1:
            values = values.reshape(-1)
        if values.dtype.kind not in "iu":
            if values.dtype.kind in "fcb":
                raise TypeError(f"{prefix}node ids are integers; got {values.dtype} values such as "
                                f"{values[:1].tolist()[0]!r}" if values.size else
                                f"{prefix}node ids are integers; got {values.dtype}")
            items = values.tolist()
            for key in items:
                if not _is_int(key):
                    if _is_refused(key):
                        raise TypeError(f"{prefix}node ids are integers; got {type(key).__name__} {key!r}")
                    raise self._wrong_type(key, where)
            # Integers all; one beyond int64 is no id of this network.
            for key in items:
                if not _INT64_MIN <= int(key) <= _INT64_MAX:
                    raise KeyError(int(key))
            values = np.array([int(k) for k in items], dtype=np.int64)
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

    def _lookup_objects(self, query: Any, where: str) -> npt.NDArray[np.int64]:
        assert self._dict is not None
        items = query.tolist() if isinstance(query, np.ndarray) else list(query)
        index = self._dict
        if not any(issubclass(t, _REFUSED) for t in set(map(type, items))):
            try:  # all known: one pass in C
                return np.fromiter(map(index.__getitem__, items), dtype=np.int64, count=len(items))
            except (KeyError, TypeError):
                pass  # the loop below names the first id that fails
        prefix = f"{where}: " if where else ""
        kinds = self.kinds
        out = np.empty(len(items), dtype=np.int64)
        for i, key in enumerate(items):
            if _is_refused(key):
                raise TypeError(f"{prefix}node ids must be integers, strings or other hashables, not "
                                f"{type(key).__name__} ({key!r})")
            if not isinstance(key, Hashable):
                raise TypeError(f"{prefix}node id {key!r} is not hashable ({type(key).__name__})")
            found = index.get(key)
            if found is None:
                if len(kinds) == 1 and _family(type(key)) not in kinds:
                    raise self._wrong_type(key, where)
                raise KeyError(key)
            out[i] = found
        return out


def _unmasked(query: Any, where: str) -> Any:
    """The data of a masked array without masked entries; ValueError naming the first masked
    one (a masked id is a missing id: its data is whatever the array held there)."""
    if not isinstance(query, np.ma.MaskedArray):
        return query
    mask = np.broadcast_to(query.mask, query.shape).reshape(-1)
    if mask.any():
        prefix = f"{where}: " if where else ""
        raise ValueError(f"{prefix}ids[{int(np.flatnonzero(mask)[0])}] is masked: a missing id is no node "
                         "(drop the masked entries, or fill them with ids)")
    return query.data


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
