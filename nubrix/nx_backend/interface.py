"""The object networkx loads as the backend: its functions, conversions and dispatch rules.

networkx finds it through the ``networkx.backends`` entry point (``nubrix =
nubrix.nx_backend:backend_interface``) the first time a call is dispatched to the
backend. ``can_run`` declines what the backend cannot answer exactly as networkx would
(callable weights, Bellman-Ford, a multigraph's bridges from a root, algebraic
connectivity past the dense bound), so networkx runs those itself; ``should_run``
declines graphs so small that converting them costs more than the work, unless a
converted graph is already in networkx's cache. A weight column that cannot be used
(negative, NaN, or values of other types) is found during the call, which then raises
NotImplementedError, networkx's signal to run the call itself.
"""
from __future__ import annotations

import inspect
import re
from collections.abc import Callable
from typing import Any

from _nubrix_nx import FUNCTIONS

from . import algebraic_connectivity as _algebraic
from . import biconnected as _biconnected
from . import bridges as _bridges
from . import centrality as _centrality
from . import components as _components
from . import distance_measures as _distance_measures
from . import efficiency as _efficiency
from . import reachability as _reachability
from . import shortest_paths as _paths
from .graph import NubrixGraph, cached_graph, convert_from_nx, convert_to_nx

__all__ = ["BackendInterface", "backend_interface"]

#: Functions of one source and one target: one search, often a short one, so a graph not
#: converted yet is converted only past a few hundred nodes, where networkx's own search
#: costs about as much as the conversion (which then serves every later call from the
#: cache: routing code asks for many routes in one graph).
POINT_TO_POINT = frozenset({"dijkstra_path", "dijkstra_path_length", "bidirectional_dijkstra",
                            "bidirectional_shortest_path", "has_path"})
#: Below these node counts networkx is faster than converting the graph first.
SMALL_GRAPH_NODES = 32
SMALL_GRAPH_NODES_POINT_TO_POINT = 256

#: The first networkx release whose answers the backend gives: the orders of its result dicts
#: and its paths among ties changed in 3.6, and the backend follows 3.6.
NETWORKX_FROM = (3, 6)


def _networkx_release() -> tuple[int, int]:
    import networkx

    found = re.match(r"(\d+)\.(\d+)", networkx.__version__)
    return (int(found.group(1)), int(found.group(2))) if found else NETWORKX_FROM


_NETWORKX = _networkx_release()
#: Set when the installed networkx is older than NETWORKX_FROM: the backend then declines every
#: call, so networkx answers them itself (with this reason from networkx 3.4 on, which reads
#: reasons; an older one reads any string as a yes).
OLDER_NETWORKX: str | bool | None = None
if _NETWORKX < NETWORKX_FROM:
    OLDER_NETWORKX = (f"the nubrix backend answers as networkx {NETWORKX_FROM[0]}.{NETWORKX_FROM[1]} and later "
                      f"do, and networkx {_NETWORKX[0]}.{_NETWORKX[1]} is installed") if _NETWORKX >= (3, 4) else False

#: Tests of networkx's own suite that fail with the backend switched on, each with the
#: reason (the keys are test node-id suffixes; empty while none does).
KNOWN_FAILURES: dict[str, str] = {}


def _collect_functions() -> dict[str, Callable[..., Any]]:
    modules = (_paths, _components, _centrality, _bridges, _algebraic, _distance_measures, _efficiency,
               _biconnected, _reachability)
    found: dict[str, Callable[..., Any]] = {}
    for name in FUNCTIONS:
        for module in modules:
            function = getattr(module, name, None)
            if function is not None:
                found[name] = function
                break
        else:
            raise AssertionError(f"the backend lists {name} but implements it nowhere")
    return found


_IMPLEMENTATIONS = _collect_functions()
#: Per function, what declines a call (args, kwargs -> the reason, or None), from the modules' DECLINE.
_DECLINES: dict[str, Callable[[tuple[Any, ...], dict[str, Any]], str | None]] = {
    name: rule for module in (_distance_measures, _efficiency) for name, rule in getattr(module, "DECLINE", {}).items()}
_SIGNATURES: dict[str, inspect.Signature] = {name: inspect.signature(f) for name, f in _IMPLEMENTATIONS.items()}


def _arguments(name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> dict[str, Any]:
    try:
        bound = _SIGNATURES[name].bind(*args, **kwargs)
    except TypeError:
        return {}  # networkx reports the bad call itself
    return bound.arguments


def _targets_one_node(name: str, arguments: dict[str, Any]) -> bool:
    if name in POINT_TO_POINT:
        return True
    if name in ("shortest_path", "shortest_path_length"):
        return arguments.get("source") is not None and arguments.get("target") is not None
    if name in ("single_source_dijkstra", "multi_source_dijkstra"):
        return arguments.get("target") is not None
    return False


class BackendInterface:
    """The networkx backend ``nubrix``: every function of :data:`_nubrix_nx.FUNCTIONS`,
    ``convert_from_nx``, ``convert_to_nx``, ``can_run``, ``should_run`` and ``on_start_tests``."""

    convert_from_nx = staticmethod(convert_from_nx)
    convert_to_nx = staticmethod(convert_to_nx)

    def __getattr__(self, name: str) -> Callable[..., Any]:
        try:
            return _IMPLEMENTATIONS[name]
        except KeyError:
            raise AttributeError(f"the nubrix backend does not implement {name}") from None

    def __dir__(self) -> list[str]:
        return sorted(set(super().__dir__()) | set(_IMPLEMENTATIONS))

    @staticmethod
    def can_run(name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool | str:
        """True when the backend answers this call as networkx would; else the reason."""
        if OLDER_NETWORKX is not None:
            return OLDER_NETWORKX
        if name not in _IMPLEMENTATIONS:
            return f"{name} is not implemented"
        decline = _DECLINES.get(name)
        if decline is not None:
            reason = decline(args, kwargs)
            if reason is not None:
                return reason
        arguments = _arguments(name, args, kwargs)
        if callable(arguments.get("weight")) or callable(arguments.get("distance")):
            return "a callable weight is left to networkx"
        if name in ("shortest_path", "shortest_path_length") and arguments.get("method") == "bellman-ford" \
                and arguments.get("weight") is not None:
            return "method='bellman-ford' is left to networkx (its paths follow other ties)"
        G = arguments.get("G")
        if name in ("bridges", "has_bridges") and arguments.get("root") is not None and G is not None \
                and G.is_multigraph():
            return "a multigraph's bridges from a root are left to networkx"
        if name == "algebraic_connectivity" and G is not None and len(G) > _algebraic.MAX_NODES:
            return f"algebraic_connectivity is exact here only up to {_algebraic.MAX_NODES} nodes"
        return True

    @staticmethod
    def should_run(name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool | str:
        """False (with the reason) when converting would cost more than networkx's own work."""
        arguments = _arguments(name, args, kwargs)
        G = arguments.get("G")
        if G is None or isinstance(G, NubrixGraph) or cached_graph(G) is not None:
            return True
        n = len(G)
        if n < SMALL_GRAPH_NODES:
            return f"a graph of {n} nodes is faster in networkx than converted"
        if _targets_one_node(name, arguments) and n < SMALL_GRAPH_NODES_POINT_TO_POINT:
            return f"one path in a graph of {n} nodes is faster in networkx than converting the graph"
        return True

    @staticmethod
    def on_start_tests(items: list[Any]) -> None:
        """Marks the tests of networkx's suite listed in :data:`KNOWN_FAILURES` as expected failures."""
        import pytest

        for item in items:
            for suffix, reason in KNOWN_FAILURES.items():
                if item.nodeid.endswith(suffix):
                    item.add_marker(pytest.mark.xfail(reason=f"nubrix: {reason}"))


backend_interface = BackendInterface()
