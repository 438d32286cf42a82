"""Distance measures: closeness and harmonic centrality, average shortest path length,
eccentricity and what networkx derives from it (diameter, radius, center, periphery).

Every measure runs networkx's own search from each source natively
(``_nubrix._nx_distance_sweep``, the sources in parallel blocks) and adds the distances
in the order networkx's loops add them, so the numbers are networkx's to the last bit;
a sum of int weights stays an int, as Python's does.
"""
from __future__ import annotations

import math
import random
from collections.abc import Callable, Hashable
from typing import Any

import numpy as np
import numpy.typing as npt

import _nubrix

from .._optional import require
from .graph import NubrixGraph

nx = require("networkx", "the networkx backend")

_EXACT_INTEGERS = 2.0 ** 53


def _mark(term: Any) -> int:
    """A term's mark as the native sums take it: bit 0 a float, bit 1 a NumPy scalar."""
    return (1 if isinstance(term, (float, np.floating)) else 0) | (2 if isinstance(term, np.generic) else 0)


def _python_sum(terms: list[Any], compensated: bool) -> Any:
    """sum(terms) as the native sweep adds: ints exact, the first float added to their total,
    then floats plain or with Neumaier's compensation (CPython 3.12+), ints plain; from the
    first NumPy scalar on (sum()'s fast loops take only Python's own numbers) the
    compensation so far is added and every term plainly."""
    total: Any = 0
    fraction = 0.0
    is_float = False
    generic = False
    for term in terms:
        mark = _mark(term)
        if mark & 2 and not generic:
            if compensated and is_float and fraction and math.isfinite(fraction):
                total += fraction
            generic = True
        if generic or not is_float or not compensated or mark != 1:
            total += float(term) if is_float and not generic and not mark & 2 else term
            is_float = is_float or bool(mark & 1)
            continue
        t = total + term
        fraction += (total - t) + term if abs(total) >= abs(term) else (term - t) + total
        total = t
    if compensated and is_float and not generic and fraction and math.isfinite(fraction):
        total += fraction
    return total


def _sum_rule() -> bool | None:
    """How this interpreter's sum() adds: False plain, True with the float terms compensated
    (CPython 3.12 and later), None some other way: the measures that sum distances are then
    left to networkx."""
    draw = random.Random(20261216)
    cases: list[list[Any]] = [[1e16, 1.0, 1.0], [1e16, 1, 1], [3, 0.1, 0.2, 1e17, 5, -1e17],
                              [1e16, 1.0, 1.0, np.float64(1.0), 1.0, 1.0], [2, np.int64(3), 1e16, 1.0, 1.0]]
    kinds = (int, float, float, np.float64, np.int64)
    for _ in range(200):
        terms: list[Any] = []
        for _ in range(draw.randint(1, 10)):
            kind = kinds[draw.randrange(len(kinds))]
            whole = draw.randint(0, 10 ** draw.randint(1, 15))
            terms.append(kind(whole) if kind in (int, np.int64) else kind(draw.random() * 10 ** draw.randint(-3, 17)))
        cases.append(terms)
    for compensated in (False, True):
        if all(type(sum(c)) is type(_python_sum(c, compensated)) and sum(c) == _python_sum(c, compensated)
               for c in cases):
            return compensated
    return None


# The sweeps add as this interpreter's sum() does.
_COMPENSATED_SUMS = _sum_rule()


def _argument(args: tuple[Any, ...], kwargs: dict[str, Any], index: int, name: str, default: Any = None) -> Any:
    """The call's argument `name` (position `index` in networkx's signature)."""
    if len(args) > index:
        return args[index]
    return kwargs.get(name, default)


def _search_graph(G: NubrixGraph, weight: Hashable | None, operation: str, *, backward: bool = False
                  ) -> tuple[_nubrix.Graph, npt.NDArray[np.uint8] | None, bool]:
    """The native graph searched (by `weight`, or hops when None) and its float marks."""
    adjacency = G.topology.backward() if backward else G.topology.forward
    if weight is None:
        return adjacency.unit_graph(), None, False
    column = G.weights(weight, operation, backward=backward)
    return adjacency.weighted_graph(column), column.marks, True


def _reversed_graph(G: NubrixGraph, weight: Hashable | None, operation: str
                    ) -> tuple[_nubrix.Graph, npt.NDArray[np.uint8] | None, bool]:
    """The native graph of G.reverse(), whose rows list each node's in-neighbours in the
    order networkx's reverse() adds them (by source node, then the source's own order),
    not G._pred's: searches on it settle ties, and so add their distances, as networkx's
    do on the reversed copy."""
    forward = G.topology.forward
    # The transpose depends on the topology alone: kept with it (a structural change
    # makes a new topology), so a call from one node does not sort every edge again.
    kept = forward._reversed
    if kept is None:
        order = np.argsort(forward.targets, kind="stable")
        offsets = np.zeros(len(G) + 1, dtype=np.int64)
        np.cumsum(np.bincount(forward.targets, minlength=len(G)), out=offsets[1:])
        targets = forward.sources()[order].astype(np.uint32)
        kept = forward._reversed = (order, offsets, targets, _nubrix.Graph(offsets, targets, np.ones(targets.size)))
    order, offsets, targets, unit = kept
    if weight is None:
        return unit, None, False
    column = G.weights(weight, operation)
    assert column.values is not None
    marks = None if column.marks is None else column.marks[order]
    return _nubrix.Graph(offsets, targets, column.values[order]), marks, True


def sweep(G: NubrixGraph, sources: npt.NDArray[np.uint32], weight: Hashable | None, operation: str, *,
          reversed_copy: bool = False, harmonic: bool = False, chained: bool = False) -> dict[str, Any]:
    if reversed_copy:
        graph, marks, weighted = _reversed_graph(G, weight, operation)
    else:
        graph, marks, weighted = _search_graph(G, weight, operation)
    return _nubrix._nx_distance_sweep(graph, sources, weighted, marks, harmonic, chained,
                                      bool(_COMPENSATED_SUMS))


def _needs_sums(operation: str) -> None:
    """Leaves a measure that sums distances to networkx where sum() adds in an unknown way."""
    if _COMPENSATED_SUMS is None:
        raise NotImplementedError(f"{operation}: this Python's sum() adds floats in a way the native sums "
                                  "do not follow; networkx runs this call")


def _numbers(values: npt.NDArray[np.float64], marks: npt.NDArray[np.uint8], operation: str) -> list[Any]:
    """Python numbers by their marks, as Python's sums give them: an int where no term was a
    float, NumPy's int64 or float64 where a term was a NumPy scalar."""
    integer = (marks & 1) == 0
    if integer.any() and float(values[integer].max()) >= _EXACT_INTEGERS:
        raise NotImplementedError(f"{operation}: integer distances sum past 2**53; networkx runs this call")
    first = int(marks[0]) if marks.size else 0
    if not bool(np.all(marks == first)):
        return [_number(v, m) for v, m in zip(values.tolist(), marks.tolist())]
    if first == 0:
        ints: list[Any] = values.astype(np.int64).tolist()
        return ints
    if first == 1:
        reals: list[Any] = values.tolist()
        return reals
    return list(values.astype(np.int64) if first == 2 else values)


def _number(value: float, mark: int) -> Any:
    """One number by its mark: int, float, NumPy's int64, NumPy's float64."""
    if mark & 2:
        return np.float64(value) if mark & 1 else np.int64(int(value))
    return float(value) if mark & 1 else int(value)


def _all_nodes(G: NubrixGraph) -> npt.NDArray[np.uint32]:
    return np.arange(len(G), dtype=np.uint32)


def _nbunch(G: NubrixGraph, nbunch: Any) -> list[Any]:
    """networkx's G.nbunch_iter(nbunch), as a list."""
    if nbunch is None:
        return list(G.nodes)
    if nbunch in G:
        return [nbunch]
    index = G.topology.index
    found = []
    n = None
    try:
        for n in nbunch:
            if n in index:
                found.append(n)
    except TypeError as err:
        exc, message = err, err.args[0]
        if "iter" in message:
            exc = nx.NetworkXError("nbunch is not a node or a sequence of nodes.")
        if "object is not iterable" in message:
            exc = nx.NetworkXError(f"Node {nbunch} is not in the graph.")
        if "hashable" in message:
            exc = nx.NetworkXError(f"Node {n} in sequence nbunch is not a valid node.")
        raise exc from None
    return found


# --- closeness_centrality ----------------------------------------------------------

def closeness_centrality(G: NubrixGraph, u: Any = None, distance: Hashable | None = None,
                         wf_improved: bool = True, *, sp: Any = None) -> Any:
    if sp is not None:  # DECLINE keeps these with networkx (its `sp` is new in networkx 3.7)
        raise NotImplementedError("closeness_centrality from given lengths is left to networkx")
    directed = G.is_directed()  # networkx searches G.reverse(): distances to each node
    if u is None:
        sources = _all_nodes(G)
    else:
        if u not in G:
            hash(u)
            message = f"Source {u} is not in G" if distance is None else f"Node {u} not found in graph"
            raise nx.NodeNotFound(message)
        sources = np.array([G.node_id(u)], dtype=np.uint32)
    _needs_sums("closeness_centrality")
    found = sweep(G, sources, distance, "closeness_centrality", reversed_copy=directed)
    totals = found["total"]
    marks = found["total_mark"]
    integer = (marks & 1) == 0
    if integer.any() and float(totals[integer].max()) >= _EXACT_INTEGERS:
        raise NotImplementedError("closeness_centrality: integer distances sum past 2**53; networkx runs this call")
    others = found["reached"].astype(np.float64) - 1.0
    len_G = len(G)
    values = np.zeros(totals.size)
    # networkx's 0.0, or (len(sp) - 1.0) / totsp: NumPy's float64 where the total was a NumPy scalar.
    numpy = np.zeros(totals.size, dtype=bool)
    if len_G > 1:
        positive = totals > 0.0
        values[positive] = others[positive] / totals[positive]
        if wf_improved:
            values[positive] *= others[positive] / (len_G - 1)
        numpy = positive & ((marks & 2) != 0)
    if u is not None:
        return np.float64(values[0]) if numpy[0] else float(values[0])
    if not numpy.any():
        return dict(zip(G.nodes, values.tolist()))
    return dict(zip(G.nodes, _numbers(values, np.where(numpy, 3, 1).astype(np.uint8), "closeness_centrality")))


# --- harmonic_centrality -----------------------------------------------------------

def harmonic_centrality(G: NubrixGraph, nbunch: Any = None, distance: Hashable | None = None,
                        sources: Any = None) -> dict[Any, Any]:
    if nbunch is not None or sources is not None:  # DECLINE keeps these with networkx
        raise NotImplementedError("harmonic_centrality with nbunch or sources is left to networkx")
    # networkx loops over set(G.nodes): its keys and its order of sources are that set's.
    order = list(set(iter(G.nodes)))
    ids = G.node_ids(order)
    found = sweep(G, ids, distance, "harmonic_centrality", harmonic=True)
    # networkx's 0 where no source reached the node at d != 0, else a float (NumPy's
    # float64 where a term was one).
    return dict(zip(order, _numbers(found["harmonic"][ids], found["harmonic_mark"][ids], "harmonic_centrality")))


def _decline_harmonic(args: tuple[Any, ...], kwargs: dict[str, Any]) -> str | None:
    if _argument(args, kwargs, 1, "nbunch") is not None or _argument(args, kwargs, 3, "sources") is not None:
        return "harmonic_centrality with nbunch or sources is left to networkx"
    return None


# --- average_shortest_path_length --------------------------------------------------

_SINGLE_SOURCE = ("unweighted", "dijkstra", "bellman-ford")
_SUPPORTED = _SINGLE_SOURCE + ("floyd-warshall", "floyd-warshall-numpy")


def average_shortest_path_length(G: NubrixGraph, weight: Hashable | None = None, method: str | None = None) -> Any:
    if method is None:
        method = "unweighted" if weight is None else "dijkstra"
    if method not in _SUPPORTED:
        raise ValueError(f"method not supported: {method}")
    if method not in ("unweighted", "dijkstra"):
        raise NotImplementedError(f"average_shortest_path_length with method={method!r} is left to networkx")
    n = len(G)
    if n == 0:
        msg = "the null graph has no paths, thus there is no average shortest path length"
        raise nx.NetworkXPointlessConcept(msg)
    if n == 1:
        return 0
    unit = G.topology.forward.unit_graph()
    if G.is_directed():
        if int(_nubrix._nx_component_count(unit, strong=True)) != 1:
            raise nx.NetworkXError("Graph is not strongly connected.")
    elif int(_nubrix._nx_component_count(unit)) != 1:
        raise nx.NetworkXError("Graph is not connected.")
    _needs_sums("average_shortest_path_length")
    found = sweep(G, _all_nodes(G), None if method == "unweighted" else weight, "average_shortest_path_length",
                  chained=True)
    total = found["chained_total"]
    mark = int(found["chained_mark"])
    if not mark & 1 and total >= _EXACT_INTEGERS:
        raise NotImplementedError("average_shortest_path_length: integer distances sum past 2**53; "
                                  "networkx runs this call")
    return _number(total, mark) / (n * (n - 1))


def _decline_average(args: tuple[Any, ...], kwargs: dict[str, Any]) -> str | None:
    method = _argument(args, kwargs, 2, "method")
    if method in ("bellman-ford", "floyd-warshall", "floyd-warshall-numpy"):
        return f"average_shortest_path_length with method={method!r} is left to networkx"
    return None


# --- eccentricity and its extremes -------------------------------------------------

def eccentricity(G: NubrixGraph, v: Any = None, sp: Any = None, weight: Hashable | None = None) -> Any:
    if sp is not None:  # DECLINE keeps these with networkx
        raise NotImplementedError("eccentricity from given lengths is left to networkx")
    nodes = _nbunch(G, v)
    e: dict[Any, Any] = {}
    if nodes:
        found = sweep(G, G.node_ids(nodes), weight, "eccentricity")
        if not bool(np.all(found["reached"] == len(G))):
            if G.is_directed():
                msg = "Found infinite path length because the digraph is not strongly connected"
            else:
                msg = "Found infinite path length because the graph is not connected"
            raise nx.NetworkXError(msg)
        e = dict(zip(nodes, _numbers(found["farthest"], found["farthest_mark"], "eccentricity")))
    if v in G:
        return e[v]
    return e


def _eccentricities(G: NubrixGraph, e: Any, weight: Hashable | None) -> Any:
    return eccentricity(G, weight=weight) if e is None else e


def diameter(G: NubrixGraph, e: Any = None, usebounds: bool = False, weight: Hashable | None = None) -> Any:
    return max(_eccentricities(G, e, weight).values())


def radius(G: NubrixGraph, e: Any = None, usebounds: bool = False, weight: Hashable | None = None) -> Any:
    return min(_eccentricities(G, e, weight).values())


def periphery(G: NubrixGraph, e: Any = None, usebounds: bool = False, weight: Hashable | None = None) -> list[Any]:
    e = _eccentricities(G, e, weight)
    largest = max(e.values())
    return [v for v in e if e[v] == largest]


def center(G: NubrixGraph, e: Any = None, usebounds: bool = False, weight: Hashable | None = None) -> list[Any]:
    e = _eccentricities(G, e, weight)
    smallest = min(e.values())
    return [v for v in e if e[v] == smallest]


_NULL_GRAPH = "the null graph is left to networkx (whose versions answer it differently)"


def _decline_eccentricity(args: tuple[Any, ...], kwargs: dict[str, Any]) -> str | None:
    if _argument(args, kwargs, 2, "sp") is not None:
        return "eccentricity from given lengths is left to networkx"
    G = _argument(args, kwargs, 0, "G")
    if G is not None and len(G) == 0:
        return _NULL_GRAPH
    return None


def _decline_closeness(args: tuple[Any, ...], kwargs: dict[str, Any]) -> str | None:
    if kwargs.get("sp") is not None:
        return "closeness_centrality from given lengths is left to networkx"
    return None


def _decline_extreme(name: str) -> Callable[[tuple[Any, ...], dict[str, Any]], str | None]:
    def decline(args: tuple[Any, ...], kwargs: dict[str, Any]) -> str | None:
        G = _argument(args, kwargs, 0, "G")
        e = _argument(args, kwargs, 1, "e")
        if e is not None or G is None:
            return None
        if len(G) == 0:
            return _NULL_GRAPH
        undirected = not G.is_directed()
        if _argument(args, kwargs, 2, "usebounds", False) is True and undirected:
            return f"{name} with usebounds=True is left to networkx"
        # networkx answers an unweighted tree's center by its own tree algorithm (and an
        # empty graph's with its error): a graph of n - 1 edges is left to it.
        if name == "center" and undirected and _argument(args, kwargs, 3, "weight") is None \
                and G.number_of_edges() == len(G) - 1 or (name == "center" and len(G) == 0 and undirected):
            return "an unweighted tree's center is left to networkx"
        return None

    return decline


DECLINE: dict[str, Callable[[tuple[Any, ...], dict[str, Any]], str | None]] = {
    "harmonic_centrality": _decline_harmonic,
    "average_shortest_path_length": _decline_average,
    "eccentricity": _decline_eccentricity,
    "closeness_centrality": _decline_closeness,
    "diameter": _decline_extreme("diameter"),
    "radius": _decline_extreme("radius"),
    "periphery": _decline_extreme("periphery"),
    "center": _decline_extreme("center"),
}
