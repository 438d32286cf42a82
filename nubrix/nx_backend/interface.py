"""The object networkx loads as the backend: its functions, conversions and dispatch rules.

networkx finds it through the ``networkx.backends`` entry point (``nubrix =
nubrix.nx_backend:backend_interface``) the first time a call is dispatched to the
backend. ``can_run`` declines what the backend cannot answer exactly as networkx would,
by the rules each implementation module lists in its ``DECLINE`` dict (a callable weight,
a cutoff that is not a number, Bellman-Ford, ...), so networkx runs those itself;
``should_run`` declines graphs so small that converting them costs more than the work,
unless the graph was converted before. Both read the arguments they need by position
(nubrix.nx_backend.arguments), in about a microsecond. A weight column that cannot be
used (negative, NaN, or values of other types) is found during the call, before any
argument is used, which then raises NotImplementedError, networkx's signal to run the
call itself.

:func:`dispatch_log` records, for a block of code, which calls ran on the backend and
which were left to networkx, and why.
"""
from __future__ import annotations

import re
import threading
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any, NamedTuple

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
from . import spanning as _spanning
from . import subgraphs as _subgraphs
from .arguments import cutoff_rule, reader, weight_rule
from .graph import CACHE_KEY, NubrixGraph, convert_from_nx, convert_to_nx

__all__ = ["BackendInterface", "backend_interface", "dispatch_log", "DispatchLog", "DispatchRecord"]

#: Functions of one source and one target: one search, often a short one, so a graph not
#: converted yet is converted only past a few hundred nodes, where networkx's own search
#: costs about as much as the conversion (which then serves every later call from the
#: cache: routing code asks for many routes in one graph).
POINT_TO_POINT = frozenset({"dijkstra_path", "dijkstra_path_length", "bidirectional_dijkstra",
                            "bidirectional_shortest_path", "has_path"})
#: Functions the backend answers with networkx's own Python code (there is nothing to search),
#: so that code relabelling a graph before a claimed call never leaves the backend: on a graph
#: not converted for the backend, networkx runs them itself (converting would only add cost).
NETWORKX_CODE = frozenset({"relabel_nodes", "convert_node_labels_to_integers", "union", "union_all"})
#: Below these node counts networkx is faster than converting the graph first.
SMALL_GRAPH_NODES = 32
SMALL_GRAPH_NODES_POINT_TO_POINT = 256
_SMALL_GRAPH_REASONS = tuple(f"a graph of {n} nodes is faster in networkx than converted"
                             for n in range(SMALL_GRAPH_NODES))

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


def _collect_functions() -> tuple[dict[str, Callable[..., Any]], dict[str, Any]]:
    """Every listed function's implementation, and the module that holds it."""
    modules = (_paths, _components, _centrality, _bridges, _algebraic, _distance_measures, _efficiency,
               _biconnected, _reachability, _spanning, _subgraphs)
    found: dict[str, Callable[..., Any]] = {}
    homes: dict[str, Any] = {}
    for name in FUNCTIONS:
        for module in modules:
            function = getattr(module, name, None)
            if function is not None:
                found[name] = function
                homes[name] = module
                break
        else:
            raise AssertionError(f"the backend lists {name} but implements it nowhere")
    return found, homes


_IMPLEMENTATIONS, _HOMES = _collect_functions()


def _rules_of(name: str, function: Callable[..., Any], module: Any) -> tuple[Callable[..., str | None], ...]:
    """The declining rules of one function: its arguments' common ones, then its module's."""
    import inspect

    parameters = inspect.signature(function).parameters
    rules = []
    for argument in ("weight", "distance"):
        if argument in parameters:
            rules.append(weight_rule(function, argument))
    if "cutoff" in parameters:
        rules.append(cutoff_rule(function))
    own = getattr(module, "DECLINE", {}).get(name)
    if own is not None:
        rules.append(own)
    return tuple(rules)


_RULES: dict[str, tuple[Callable[..., str | None], ...]] = {
    name: _rules_of(name, function, _HOMES[name]) for name, function in _IMPLEMENTATIONS.items()}


def _one_node_rule(name: str) -> Callable[[tuple[Any, ...], dict[str, Any]], bool] | None:
    """For functions whose call may look for one path only: whether this call does."""
    function = _IMPLEMENTATIONS.get(name)
    if function is None:
        return None
    if name in POINT_TO_POINT:
        return lambda args, kwargs: True
    if name in ("shortest_path", "shortest_path_length"):
        source, target = reader(function, "source"), reader(function, "target")
        return lambda args, kwargs: source(args, kwargs) is not None and target(args, kwargs) is not None
    if name in ("single_source_dijkstra", "multi_source_dijkstra"):
        target = reader(function, "target")
        return lambda args, kwargs: target(args, kwargs) is not None
    return None


_ONE_NODE = {name: rule for name in _IMPLEMENTATIONS if (rule := _one_node_rule(name)) is not None}


#: How a graph shows its nodes and edges: a class that answers any of these its own way (a
#: complement graph, as networkx's k-components approximation makes) holds other edges than
#: its adjacency dicts, which the conversion reads.
_GRAPH_READERS = ("adj", "succ", "pred", "__getitem__", "__iter__", "__len__", "__contains__", "neighbors",
                  "successors", "predecessors", "edges", "nodes", "adjacency", "has_edge", "get_edge_data")
#: Graph classes checked already: None where the backend reads them as networkx's own classes.
_ODD_CLASSES: dict[type, str | None] = {}


def _odd_class(cls: type) -> str | None:
    """Why graphs of `cls` are left to networkx, or None when they read as networkx's classes."""
    import networkx as nx

    reason = None
    base = next((b for b in cls.__mro__ if b in (nx.MultiDiGraph, nx.MultiGraph, nx.DiGraph, nx.Graph)), None)
    if base is not None and base is not cls:
        changed = [name for name in _GRAPH_READERS if getattr(cls, name, None) is not getattr(base, name, None)]
        if changed:
            reason = (f"argument 'G' is a {cls.__name__}, whose {', '.join(changed)} show other edges than its "
                      f"adjacency holds")
    _ODD_CLASSES[cls] = reason
    return reason


# --- Which calls ran where ------------------------------------------------------------

class DispatchRecord(NamedTuple):
    """One call networkx offered the backend: where it ran, and why not here if not."""

    function: str
    backend: str  #: "nubrix", or "networkx" when the backend left the call to networkx
    reason: str | None  #: why the backend left it to networkx (None when it ran here)


class DispatchLog:
    """The calls networkx offered the backend inside a :func:`dispatch_log` block, in order.

    Calls networkx never offers the backend (``backend_priority`` unset and no
    ``backend=`` given) are not listed."""

    def __init__(self) -> None:
        self.records: list[DispatchRecord] = []
        self._lock = threading.Lock()

    def add(self, function: str, backend: str, reason: str | None) -> None:
        with self._lock:
            self.records.append(DispatchRecord(function, backend, reason))

    @property
    def ran(self) -> list[str]:
        """The functions that ran on the backend, one entry per call."""
        return [r.function for r in self.records if r.backend == BACKEND]

    @property
    def declined(self) -> list[DispatchRecord]:
        """The calls left to networkx, with the reasons."""
        return [r for r in self.records if r.backend != BACKEND]

    def summary(self) -> str:
        """One line per function and outcome: how many calls, and why declined."""
        counts: dict[tuple[str, str, str | None], int] = {}
        for record in self.records:
            counts[record] = counts.get(record, 0) + 1
        lines = []
        for (function, backend, reason), count in counts.items():
            where = "ran on nubrix" if backend == BACKEND else f"left to networkx: {reason}"
            lines.append(f"{function} x{count}: {where}")
        return "\n".join(lines)

    def __repr__(self) -> str:
        return f"DispatchLog({len(self.ran)} ran on nubrix, {len(self.declined)} left to networkx)"


BACKEND = "nubrix"
_LOGS: list[DispatchLog] = []


@contextmanager
def dispatch_log() -> Iterator[DispatchLog]:
    """Records which calls of the block networkx offered the backend ran on Nubrix, and
    which the backend left to networkx and why::

        with dispatch_log() as log:
            nx.betweenness_centrality(G, backend="nubrix")
        print(log.summary())

    Works in every thread; blocks may nest (each records what ran inside it)."""
    log = DispatchLog()
    _LOGS.append(log)
    forget_looked_up()  # looked up again, as logging wrappers, while a log is open
    try:
        yield log
    finally:
        _LOGS.remove(log)


def forget_looked_up() -> None:
    """Drops the functions kept on :data:`backend_interface` by earlier look-ups, so the
    next look-up reads :data:`_IMPLEMENTATIONS` again (call after replacing one there)."""
    found = vars(backend_interface)
    for name in [name for name in found if name in _IMPLEMENTATIONS]:
        found.pop(name, None)


def _record(function: str, backend: str, reason: str | None) -> None:
    for log in list(_LOGS):
        log.add(function, backend, reason)


def _logged(name: str, function: Callable[..., Any]) -> Callable[..., Any]:
    def call(*args: Any, **kwargs: Any) -> Any:
        try:
            result = function(*args, **kwargs)
        except NotImplementedError as error:
            _record(name, "networkx", str(error))
            raise
        _record(name, BACKEND, None)
        return result

    call.__name__ = call.__qualname__ = name
    call.__doc__ = function.__doc__
    return call


def _cannot(name: str, reason: str) -> str:
    """can_run's answer for a declined call: the reason inside networkx's own suite, else
    NotImplementedError with it (see can_run)."""
    if _LOGS:
        _record(name, "networkx", reason)
    if _is_testing():
        return reason
    raise NotImplementedError(f"'{name}' is not implemented by 'nubrix' backend for the given arguments: "
                              f"{reason} (without backend='nubrix', networkx runs such calls itself)")


def _is_testing() -> bool:
    """Whether networkx's own suite runs with the backend (it expects can_run to answer)."""
    import networkx as nx

    return bool(nx.utils.backends._dispatchable._is_testing)


class BackendInterface:
    """The networkx backend ``nubrix``: every function of :data:`_nubrix_nx.FUNCTIONS`,
    ``convert_from_nx``, ``convert_to_nx``, ``can_run``, ``should_run`` and ``on_start_tests``."""

    convert_from_nx = staticmethod(convert_from_nx)
    convert_to_nx = staticmethod(convert_to_nx)

    def __getattr__(self, name: str) -> Callable[..., Any]:
        try:
            function = _IMPLEMENTATIONS[name]
        except KeyError:
            if _LOGS and not name.startswith("_"):
                _record(name, "networkx", "the nubrix backend does not implement it")
            raise AttributeError(f"the nubrix backend does not implement {name}") from None
        if _LOGS:
            return _logged(name, function)
        # Kept on the instance: networkx looks every dispatched function up twice per call,
        # and a look-up that reaches __getattr__ costs a microsecond (dispatch_log forgets them).
        self.__dict__[name] = function
        if _LOGS:  # a log opened meanwhile (it adds itself, then forgets): forget this one too
            self.__dict__.pop(name, None)
        return function

    def __dir__(self) -> list[str]:
        return sorted(set(super().__dir__()) | set(_IMPLEMENTATIONS))

    @staticmethod
    def can_run(name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool | str:
        """True when the backend answers this call as networkx would; else the reason,
        naming the argument.

        A call declined for its arguments raises NotImplementedError with the reason
        (outside networkx's own test suite): networkx then runs the call itself when it
        may (``backend_priority``), and a call forced with ``backend="nubrix"`` fails
        with the reason in its message."""
        # Runs at every call networkx offers the backend: kept to dict look-ups and the rules.
        rules = _RULES.get(name)
        if rules is None or OLDER_NETWORKX is not None:
            return f"{name} is not implemented" if OLDER_NETWORKX is None else OLDER_NETWORKX
        kind = type(args[0] if args else kwargs.get("G"))
        odd = _ODD_CLASSES[kind] if kind in _ODD_CLASSES else _odd_class(kind)
        if odd is not None:
            return _cannot(name, odd)
        for rule in rules:
            reason = rule(args, kwargs)
            if reason is not None:
                return _cannot(name, reason)
        return True

    @staticmethod
    def should_run(name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool | str:
        """False (with the reason) when converting would cost more than networkx's own work."""
        G = args[0] if args else kwargs.get("G")
        if G is None or isinstance(G, NubrixGraph):
            return True
        reason: str | None
        if name in NETWORKX_CODE:
            reason = "networkx's own code, which networkx runs as fast without converting the graph"
            if _LOGS:
                _record(name, "networkx", reason)
            return reason
        cache = getattr(G, "__networkx_cache__", None)
        if cache and cache.get(CACHE_KEY) is not None:  # converted before: the conversion is kept
            return True
        n = len(G)
        if n >= SMALL_GRAPH_NODES_POINT_TO_POINT:
            return True
        reason = None
        if n < SMALL_GRAPH_NODES:
            reason = _SMALL_GRAPH_REASONS[n]
        else:
            one_node = _ONE_NODE.get(name)
            if one_node is not None and one_node(args, kwargs):
                reason = f"one path in a graph of {n} nodes is faster in networkx than converting the graph"
        if reason is None:
            return True
        if _LOGS:
            _record(name, "networkx", reason)
        return reason

    @staticmethod
    def on_start_tests(items: list[Any]) -> None:
        """Marks the tests of networkx's suite listed in :data:`KNOWN_FAILURES` as expected failures."""
        import pytest

        for item in items:
            for suffix, reason in KNOWN_FAILURES.items():
                if item.nodeid.endswith(suffix):
                    item.add_marker(pytest.mark.xfail(reason=f"nubrix: {reason}"))


backend_interface = BackendInterface()
