"""Which Network a result was computed on, so that frames and maps need no second argument.

A result made by a method of `Network` is remembered here together with that network;
``to_frame(result)``, ``to_geodataframe(result)`` and ``explore(result, column)`` look it up.
Results are native objects without a ``__dict__``, so the link is kept beside them: keyed
by ``id(result)`` and dropped by a weak-reference callback when the result is collected
(a new object at the same address is then never mistaken for the old one). Lists of
results (batch fragility, alternative routes) are remembered element by element.

Nothing here survives pickling: an unpickled result has no network, and the frames ask for
one as they always did.
"""
from __future__ import annotations

import threading
import weakref
from typing import TYPE_CHECKING, Any, TypeVar

if TYPE_CHECKING:
    from .network import Network

__all__ = ["attach", "context_of", "network_of"]

T = TypeVar("T")

_lock = threading.Lock()
# id(result) -> (weak reference to the result, its network, what the call knew that the
# result does not hold: the place of a location analysis, the config of a tiled one)
_owners: dict[int, tuple[weakref.ref[Any], Network, dict[str, Any]]] = {}


def _forget(key: int, ref: weakref.ref[Any]) -> None:
    with _lock:
        entry = _owners.get(key)
        if entry is not None and entry[0] is ref:
            del _owners[key]


def _attach_one(result: Any, network: Network, context: dict[str, Any]) -> None:
    key = id(result)

    def forget(ref: weakref.ref[Any]) -> None:
        _forget(key, ref)

    try:
        ref = weakref.ref(result, forget)
    except TypeError:
        return  # a plain value (a float, a tuple of numbers): nothing to remember
    with _lock:
        _owners[key] = (ref, network, context)


def attach(result: T, network: Network, **context: Any) -> T:
    """Remembers that `result` (or every result in a list or tuple of them) came from `network`.

    `context` holds what the frames need and the result does not carry (``center=`` of a
    location analysis, ``config=`` of a tiled one): the frames take it as if it were passed.
    Returns `result` itself, so a method can end with ``return attach(result, self)``.
    """
    if isinstance(result, (list, tuple)):
        for item in result:
            _attach_one(item, network, context)
    _attach_one(result, network, context)
    return result


def _entry(result: Any) -> tuple[weakref.ref[Any], Network, dict[str, Any]] | None:
    targets = [result]
    if isinstance(result, (list, tuple)) and len(result) > 0:
        targets.append(result[0])
    with _lock:
        for target in targets:
            entry = _owners.get(id(target))
            if entry is not None and entry[0]() is target:
                return entry
    return None


def network_of(result: Any) -> Network | None:
    """The network `result` was computed on, or None when it was not made by a Network method.

    For a list or tuple, its own network where it was remembered itself (a list class that
    can be weakly referenced, such as the pairs of ``Network.edges_in_polygon``), else the
    network of its first element (all were made by one call).
    """
    entry = _entry(result)
    return None if entry is None else entry[1]


def context_of(result: Any) -> dict[str, Any]:
    """What the call that made `result` remembered beside it (see :func:`attach`); empty when
    it was not made by a Network method."""
    entry = _entry(result)
    return {} if entry is None else dict(entry[2])
