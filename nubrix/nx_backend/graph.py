"""The backend's graph: a networkx graph's adjacency as CSR arrays, in networkx's order.

networkx's searches break ties by the order in which they meet nodes and neighbours, so
the conversion keeps that order exactly: node i is the i-th node of ``G``, and the CSR
row of a node lists its neighbours in the order ``G._adj[node]`` (``G._pred[node]`` for
the in-edges) iterates them. A multigraph's row has one entry per neighbour, weighted
by the lightest of its parallel edges as networkx's weighted searches take it, and keeps
every key beside it for betweenness and bridges.

One topology serves every weight: the arrays of the adjacency are made once per graph
and kept with it (in ``G.__networkx_cache__["nubrix"]``, which networkx empties whenever
the graph changes through its methods), and each weight attribute adds only its column
of numbers. A column is read again from the edge data dicts at every call and compared
with the kept one, natively, so an edit made in place (``G[u][v]["length"] *= 1000``)
is always seen: the column and its native graph are then made anew. networkx's own cache
of converted graphs is left empty for this backend (it would hand back a conversion
without asking, with a warning about in-place edits). A view (``G.subgraph(...)``,
``G.reverse(copy=False)``, ``nx.subgraph_view``, ``to_undirected(as_view=True)``) shows
its base graph live, and a change of the base never reaches the view's cache: a view is
converted anew at every call.
"""
from __future__ import annotations

from collections.abc import Callable, Hashable, Iterable, Iterator, Mapping
from itertools import chain
from operator import methodcaller
from typing import Any

import numpy as np
import numpy.typing as npt

import _nubrix

__all__ = ["NubrixGraph", "convert_from_nx", "convert_to_nx", "cached_graph", "cached_topology",
           "keep_out_of_networkx_cache"]

BACKEND = "nubrix"
#: The key of the kept topology in ``G.__networkx_cache__``.
CACHE_KEY = "nubrix"
_values = methodcaller("values")
_keys = methodcaller("keys")
# Sums of integer weights stay exact in a double below this; past it Python's ints would
# differ from the native sums, so such a column is left to networkx.
_EXACT_INTEGERS = 2.0 ** 53
_U32 = np.uint32


def _mark_of(kind: type) -> int | None:
    """How a weight of this type adds up in networkx's sums (a sum's type is the bitwise or
    of its terms' marks, its first term the int 0): 0 int (bool included), 1 float, 2
    NumPy's int64, 3 NumPy's float64; None for one left to networkx (other NumPy types,
    whose sums wrap or round in their own width, and anything else)."""
    if kind is np.float64:
        return 3
    if kind is np.int64:
        return 2
    if kind is bool or kind is int or kind is float:
        return 0 if kind is not float else 1
    if issubclass(kind, np.generic):
        return None
    if issubclass(kind, float) and kind.__add__ is float.__add__ and kind.__radd__ is float.__radd__:
        return 1
    if issubclass(kind, int) and kind.__add__ is int.__add__ and kind.__radd__ is int.__radd__:
        return 0
    return None


class WeightColumn:
    """One weight attribute's numbers per CSR entry, or the reason they cannot be used.

    ``values`` are doubles per entry (the lightest key's for a multigraph), ``marks`` per
    entry the type mark of that weight (see _mark_of; None: all are ints), ``key_values``
    the weight of every key of a multigraph in key order. ``raw`` is what was read from
    the data dicts (every key's value and mark), to tell whether they changed since."""

    def __init__(self, values: npt.NDArray[np.float64] | None, marks: npt.NDArray[np.uint8] | None,
                 problem: str | None, key_values: npt.NDArray[np.float64] | None = None,
                 raw: tuple[npt.NDArray[np.float64], npt.NDArray[np.uint8]] | None = None) -> None:
        self.values = values
        self.marks = marks
        self.problem = problem
        self.key_values = key_values
        self.raw = raw
        self.graph: _nubrix.Graph | None = None

    def holds(self, raw: tuple[npt.NDArray[np.float64], npt.NDArray[np.uint8]] | str) -> bool:
        """Whether this column was made from the same values and types as `raw`."""
        if self.raw is None or isinstance(raw, str):
            return False
        return bool(np.array_equal(self.raw[0], raw[0]) and np.array_equal(self.raw[1], raw[1]))

    @staticmethod
    def read(data: list[Any], key_counts: npt.NDArray[np.int64] | None, attr: Hashable, default: Any
             ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.uint8]] | str:
        """Every value of `attr` over the entries' data (their key dicts when `key_counts`)
        as doubles with their marks, or why the column cannot be used."""
        fast = _nubrix._nx_edge_values(data, attr, default, key_counts is not None)
        if fast is not None:  # the common types, read natively
            values, marks = fast
        else:
            slow = WeightColumn._read_each(data, key_counts, attr, default)
            if isinstance(slow, str):
                return slow
            values, marks = slow
        if values.size and not bool(np.all(values >= 0.0)):
            return f"weight {attr!r} has negative or NaN values"
        return values, marks

    @classmethod
    def of(cls, raw: tuple[npt.NDArray[np.float64], npt.NDArray[np.uint8]] | str, attr: Hashable,
           key_counts: npt.NDArray[np.int64] | None) -> WeightColumn:
        """The column made from what :meth:`read` gave."""
        if isinstance(raw, str):
            return cls(None, None, raw)
        read_values, all_marks = raw
        values = read_values + 0.0  # -0.0 becomes 0.0, as Python's 0 + -0.0 is
        marks = all_marks if bool(np.any(all_marks)) else None
        integers = values if marks is None else values[(marks & 1) == 0]
        if integers.size and float(np.sum(integers)) >= _EXACT_INTEGERS:
            return cls(None, None, f"weight {attr!r} sums integers past 2**53")
        if key_counts is None:
            return cls(values, marks, None, raw=raw)
        if key_counts.size == 0:
            return cls(values, marks, None, key_values=values, raw=raw)
        # The lightest key per neighbour, and the type of the first lightest one, as
        # Python's min() over the keys returns it.
        starts = np.concatenate(([0], np.cumsum(key_counts)[:-1])).astype(np.int64)
        lightest = np.minimum.reduceat(values, starts) if values.size else values
        entry_marks = None
        if marks is not None:
            ties = np.flatnonzero(values == np.repeat(lightest, key_counts))
            entry_of_tie = np.repeat(np.arange(key_counts.size), key_counts)[ties]
            _, first = np.unique(entry_of_tie, return_index=True)
            entry_marks = marks[ties[first]]
        return cls(lightest, entry_marks, None, key_values=values, raw=raw)

    @staticmethod
    def _read_each(data: list[Any], key_counts: npt.NDArray[np.int64] | None, attr: Hashable, default: Any
                   ) -> str | tuple[npt.NDArray[np.float64], npt.NDArray[np.uint8]]:
        """The column read value by value (subclasses of int and float, refusals with their reason)."""
        dicts = data if key_counts is None else chain.from_iterable(map(_values, data))
        raw = list(map(methodcaller("get", attr, default), dicts))
        kinds = {kind: _mark_of(kind) for kind in set(map(type, raw))}
        bad = [kind.__name__ for kind, mark in kinds.items() if mark is None]
        if bad:
            return f"weight {attr!r} holds values of type {', '.join(sorted(bad))}"
        try:
            values = np.array([float(x) for x in raw], dtype=np.float64).reshape(-1)
        except (OverflowError, ValueError, TypeError) as error:
            return f"weight {attr!r} does not convert to doubles: {error}"
        marks = np.fromiter(map(kinds.__getitem__, map(type, raw)), dtype=np.uint8, count=len(raw))
        return values, marks


class Adjacency:
    """One direction of the graph as CSR: rows in node order, neighbours in networkx's order.

    ``data`` holds, per entry, the edge's data dict (the key dict for a multigraph), so
    that any weight column can be made later without walking the graph again."""

    def __init__(self, rows: list[Any], index: dict[Any, int], multigraph: bool, undirected: bool = False) -> None:
        # Views (subgraph and edge-filtered views) hold mappings whose len() may count
        # what their iteration leaves out: those are read into dicts first.
        if not set(map(type, rows)) <= {dict}:
            rows = [dict(row.items()) for row in rows]
        arrays = _nubrix._nx_adjacency(rows, index, multigraph)
        if arrays is None:
            m = sum(map(len, rows))
            raise NotImplementedError(f"the graph has {m} adjacency entries; the backend takes fewer than 2**32")
        self.offsets, self.targets, self.data, self.key_counts = arrays
        if multigraph and self.key_counts is None:  # a dict of keys that is a view
            self.data = [dict(keys.items()) for keys in self.data]
            self.key_counts = np.fromiter(map(len, self.data), dtype=np.int64, count=len(self.data))
        self.columns: dict[tuple[Hashable, Any], WeightColumn] = {}
        self.undirected = undirected
        self._half: tuple[list[Any], npt.NDArray[np.int64]] | None | bool = None
        self._unit: _nubrix.Graph | None = None
        self._sources: npt.NDArray[np.int64] | None = None
        # The rows of G.reverse() (distance measures): entry order, offsets, targets, unit graph.
        self._reversed: tuple[Any, ...] | None = None

    @property
    def entry_count(self) -> int:
        return int(self.targets.size)

    def sources(self) -> npt.NDArray[np.int64]:
        """The row of every entry."""
        if self._sources is None:
            n = self.offsets.size - 1
            self._sources = np.repeat(np.arange(n, dtype=np.int64), np.diff(self.offsets))
        return self._sources

    def half(self) -> tuple[list[Any], npt.NDArray[np.int64]] | None:
        """For a simple undirected graph, whose entries u -> v and v -> u share one data
        dict: the dicts of the entries u -> v with u not after v, and for every entry the
        place of its dict among them (None where the entries do not pair so)."""
        if self._half is None:
            self._half = False
            if self.undirected and self.key_counts is None and self.entry_count:
                src = self.sources()
                tgt = self.targets.astype(np.int64)
                n = np.int64(max(1, self.offsets.size - 1))
                first = np.flatnonzero(src <= tgt)
                back = np.flatnonzero(src > tgt)
                keys = src[first] * n + tgt[first]
                order = np.argsort(keys, kind="stable")
                wanted = tgt[back] * n + src[back]
                found = np.minimum(np.searchsorted(keys[order], wanted), max(0, first.size - 1))
                slot = np.empty(tgt.size, dtype=np.int64)
                slot[first] = np.arange(first.size)
                if first.size and bool(np.all(keys[order][found] == wanted)):
                    slot[back] = order[found]
                    half = list(map(self.data.__getitem__, first.tolist()))
                    data = self.data
                    if all(data[i] is half[j] for i, j in zip(back.tolist(), slot[back].tolist())):
                        self._half = (half, slot)
        return self._half if isinstance(self._half, tuple) else None

    def column(self, attr: Hashable, default: Any = 1) -> WeightColumn:
        """The column of `attr` as the data dicts hold it now: the kept one while they hold
        the same values and types, else made anew (an edit in place). A simple undirected
        graph's shared dicts are read once each."""
        key = (attr, default)
        half = self.half() if self.undirected else None
        raw = WeightColumn.read(self.data if half is None else half[0], self.key_counts, attr, default)
        col = self.columns.get(key)
        if col is None or not col.holds(raw):
            whole = raw if half is None or isinstance(raw, str) else (raw[0][half[1]], raw[1][half[1]])
            col = WeightColumn.of(whole, attr, self.key_counts)
            if col.raw is not None:
                col.raw = raw  # type: ignore[assignment]
            self.columns[key] = col
        return col

    def kept_column(self, attr: Hashable, default: Any = 1) -> WeightColumn | None:
        """The usable column of `attr` kept from an earlier call, not checked against the
        data dicts (None when none is kept): for searches that check afterwards, with
        :meth:`rows_hold`, only the weights they read."""
        col = self.columns.get((attr, default))
        return col if col is not None and col.problem is None and col.raw is not None else None

    def rows_hold(self, column: WeightColumn, attr: Hashable, default: Any, rows: npt.NDArray[np.int64]) -> bool:
        """Whether the data dicts of the entries of `rows` (every out-edge of those nodes,
        each key of a multigraph's) hold the values and types `column` was made from.

        A search whose result depends only on the weights of the edges out of the nodes it
        settled (one limited by a cutoff) gives that result on the data dicts as they are
        when they hold, edits made in place elsewhere or not."""
        assert column.raw is not None
        offsets = self.offsets
        starts = offsets[rows]
        counts = offsets[rows + 1] - starts
        total = int(counts.sum())
        # entries[starts[i] .. starts[i] + counts[i]) for every row, in order
        entries = np.repeat(starts - np.concatenate(([0], np.cumsum(counts)[:-1])), counts) + np.arange(total)
        if self.key_counts is not None:  # a multigraph: the raw values are its keys'
            key_counts = self.key_counts[entries]
            key_starts = np.concatenate(([0], np.cumsum(self.key_counts)[:-1]))[entries]
            places = np.repeat(key_starts - np.concatenate(([0], np.cumsum(key_counts)[:-1])), key_counts) \
                + np.arange(int(key_counts.sum()))
            dicts = list(map(self.data.__getitem__, entries.tolist()))
        else:
            half = self.half() if self.undirected else None
            if half is None:
                places = entries
                dicts = list(map(self.data.__getitem__, entries.tolist()))
            else:  # the column was read from the shared dicts, one per pair
                places = half[1][entries]
                dicts = list(map(half[0].__getitem__, places.tolist()))
        read = _nubrix._nx_edge_values(dicts, attr, default, self.key_counts is not None)
        if read is None:  # types the native reader leaves to the full read
            return False
        values, marks = read
        return bool(np.array_equal(values, column.raw[0][places]) and np.array_equal(marks, column.raw[1][places]))

    def unit_graph(self) -> _nubrix.Graph:
        """The native graph with every weight 1: the topology, for searches by hops."""
        if self._unit is None:
            self._unit = _nubrix.Graph(self.offsets, self.targets, np.ones(self.targets.size))
        return self._unit

    def weighted_graph(self, column: WeightColumn) -> _nubrix.Graph:
        if column.graph is None:
            assert column.values is not None  # a usable column (NubrixGraph.weights checked it)
            column.graph = _nubrix.Graph(self.offsets, self.targets, column.values)
        return column.graph


class NubrixGraph:
    """A networkx graph converted for the Nubrix backend.

    Functions dispatched to the backend receive it in place of the networkx graph; it can
    also be made once with :func:`convert_from_nx` (or ``nx.utils.backends``) and passed
    to networkx functions directly, which then run on the backend without converting.
    Node i is ``nodes[i]``; ``nodes`` is in the networkx graph's order."""

    __networkx_backend__ = BACKEND

    def __init__(self, source: Any, topology: Topology | None = None, *, graph_attrs: dict[Any, Any] | None = None,
                 node_data: list[Any] | None = None, edge_attrs: dict[Hashable, Any] | None = None,
                 all_edge_attrs: bool = False) -> None:
        self.topology = topology if topology is not None else Topology(source)
        #: The networkx graph converted (graph-making functions copy its data and class).
        self.source = source
        self.graph: dict[Any, Any] = {} if graph_attrs is None else graph_attrs
        self._node_data = node_data
        self._read_node_data: Callable[[], list[Any]] | None = None
        self.edge_attrs = dict(edge_attrs or {})
        self.all_edge_attrs = all_edge_attrs
        self.__networkx_cache__: dict[Any, Any] = {}

    @property
    def node_data(self) -> list[Any] | None:
        """Each node's data dict (a copy), in node order, when the conversion kept them; read
        from the networkx graph when first asked (most functions never ask)."""
        if self._node_data is None and self._read_node_data is not None:
            self._node_data = self._read_node_data()
            self._read_node_data = None
        return self._node_data

    @node_data.setter
    def node_data(self, value: list[Any] | None) -> None:
        self._node_data = value
        self._read_node_data = None

    # The parts of networkx's graph interface that its decorators and users call.
    def is_directed(self) -> bool:
        return self.topology.directed

    def is_multigraph(self) -> bool:
        return self.topology.multigraph

    def __len__(self) -> int:
        return len(self.topology.nodes)

    def number_of_nodes(self) -> int:
        return len(self.topology.nodes)

    def order(self) -> int:
        return len(self.topology.nodes)

    def __iter__(self) -> Iterator[Any]:
        return iter(self.topology.nodes)

    def __contains__(self, node: object) -> bool:
        try:
            return node in self.topology.index
        except TypeError:
            return False

    def __repr__(self) -> str:
        t = self.topology
        kind = ("Multi" if t.multigraph else "") + ("DiGraph" if t.directed else "Graph")
        return f"NubrixGraph({kind}, nodes={len(t.nodes)}, adjacency entries={t.forward.entry_count})"

    @property
    def nodes(self) -> list[Any]:
        return self.topology.nodes

    def node_id(self, node: Any) -> int:
        return self.topology.index[node]

    def node_ids(self, nodes: Any) -> npt.NDArray[np.uint32]:
        index = self.topology.index
        return np.fromiter(map(index.__getitem__, nodes), dtype=_U32)

    def weights(self, weight: Hashable, operation: str, *, backward: bool = False) -> WeightColumn:
        """The usable column of `weight`, or NotImplementedError (networkx then runs the call)."""
        adjacency = self.topology.backward() if backward else self.topology.forward
        column = adjacency.column(weight)
        if column.problem is not None:
            raise NotImplementedError(f"{operation}: argument 'weight': {column.problem}, left to networkx")
        return column

    def bounded_search(self, weight: Hashable, operation: str,
                       search: Callable[[WeightColumn], tuple[Any, Iterable[Any]]], *, backward: bool = False) -> Any:
        """The result of `search`, a search bounded by a cutoff, on the column of `weight`
        as the data dicts hold it now. `search` gets a usable column and returns its result
        and the nodes it settled.

        Such a search reads only the weights of the edges out of the nodes it settles (into
        them, `backward`), so it runs first on the kept column and only those weights are
        checked: when they hold, an edit made elsewhere cannot change the result; else it
        runs again on the whole column read anew."""
        adjacency = self.topology.backward() if backward else self.topology.forward
        kept = adjacency.kept_column(weight)
        if kept is not None:
            result, settled = search(kept)
            if adjacency.rows_hold(kept, weight, 1, self.node_ids(settled).astype(np.int64)):
                return result
        return search(self.weights(weight, operation, backward=backward))[0]


class Topology:
    """The nodes, their index and both directions' adjacency of one networkx graph."""

    def __init__(self, G: Any) -> None:
        self.directed = bool(G.is_directed())
        self.multigraph = bool(G.is_multigraph())
        self.graph_class: type = G.__class__  # what networkx's functions that build a graph like G make
        self.nodes: list[Any] = list(G)
        self.index: dict[Any, int] = dict(zip(self.nodes, range(len(self.nodes))))
        if len(self.index) != len(self.nodes):
            raise NotImplementedError("the graph lists a node twice")
        self.forward = Adjacency(list(map(G._adj.__getitem__, self.nodes)), self.index, self.multigraph,
                                 undirected=not self.directed)
        self._pred: Mapping[Any, Any] | None = G._pred if self.directed else None
        self._backward: Adjacency | None = None

    def backward(self) -> Adjacency:
        """The in-edges in G._pred's order (the out-edges themselves when undirected)."""
        if not self.directed:
            return self.forward
        if self._backward is None:
            assert self._pred is not None
            self._backward = Adjacency(list(map(self._pred.__getitem__, self.nodes)), self.index, self.multigraph)
            self._pred = None
        return self._backward


def _is_view(G: Any) -> bool:
    """Whether `G` shows another graph live (networkx's views keep it as ``_graph``)."""
    return hasattr(G, "_graph")


def cached_topology(G: Any) -> Topology | None:
    """The topology kept with `G` by an earlier conversion, if any."""
    cache = getattr(G, "__networkx_cache__", None)
    if not cache:
        return None
    return cache.get(CACHE_KEY)  # type: ignore[no-any-return]


def cached_graph(G: Any) -> NubrixGraph | None:
    """A converted graph over the topology kept with `G` (None when none is kept)."""
    topology = cached_topology(G)
    return None if topology is None else NubrixGraph(G, topology)


class _KeepsNothing(dict):  # type: ignore[type-arg]
    """networkx's per-backend slot of converted graphs, for this backend: always empty."""

    def __setitem__(self, key: Any, value: Any) -> None:
        pass

    def setdefault(self, key: Any, default: Any = None) -> Any:
        return default


_KEEPS_NOTHING = _KeepsNothing()


def keep_out_of_networkx_cache(G: Any) -> None:
    """Makes networkx keep no conversion of `G` for this backend.

    networkx would hand a kept conversion back without asking the backend (and warn that
    edits made in place are not seen); this backend keeps its own and checks the weights
    at every call. Called while converting: networkx has already taken its slot for this
    backend then, and stores the conversion there, but that slot is no longer the graph's."""
    cache = getattr(G, "__networkx_cache__", None)
    if cache is None:
        return
    backends = cache.get("backends")
    if backends is None:
        cache["backends"] = {BACKEND: _KEEPS_NOTHING}
    elif backends.get(BACKEND) is not _KEEPS_NOTHING:
        backends[BACKEND] = _KEEPS_NOTHING


def convert_from_nx(G: Any, edge_attrs: dict[Hashable, Any] | None = None,
                    node_attrs: dict[Hashable, Any] | None = None, preserve_edge_attrs: bool = False,
                    preserve_node_attrs: bool = False, preserve_graph_attrs: bool = False,
                    name: str | None = None, graph_name: str | None = None) -> NubrixGraph:
    """networkx's graph `G` as a :class:`NubrixGraph`, its edge attributes `edge_attrs`
    (attribute -> default) made into weight columns.

    The topology is kept with `G` (in ``G.__networkx_cache__``, which networkx empties
    when the graph changes through its methods) while networkx caches conversions
    (``nx.config.cache_converted_graphs``), so a later call, or a second weight attribute,
    costs only reading its column, which is checked against the edge data at every call.
    A view is converted anew every time: a change of its base graph does not reach it."""
    import networkx as nx

    if isinstance(G, NubrixGraph):
        return G
    keep_out_of_networkx_cache(G)
    keep = nx.config.cache_converted_graphs and not _is_view(G) \
        and isinstance(getattr(G, "__networkx_cache__", None), dict)
    topology = cached_topology(G) if keep else None
    if topology is None:
        topology = Topology(G)
        if keep:
            G.__networkx_cache__[CACHE_KEY] = topology
    converted = NubrixGraph(G, topology, graph_attrs=dict(G.graph) if preserve_graph_attrs else None,
                            edge_attrs=edge_attrs, all_edge_attrs=preserve_edge_attrs)
    if preserve_node_attrs or node_attrs:
        table, nodes = G._node, topology.nodes
        wanted = None if preserve_node_attrs else list(node_attrs or ())

        def read_node_data() -> list[Any]:
            data = [dict(d) for d in map(table.__getitem__, nodes)]
            return data if wanted is None else [{k: d[k] for k in wanted if k in d} for d in data]

        converted._read_node_data = read_node_data
    return converted  # weight columns are read by the calls that use them, each time


def convert_to_nx(obj: Any, *, name: str | None = None) -> Any:
    """A networkx graph of the same kind from a :class:`NubrixGraph`; anything else as it is.

    Nodes keep their order; edges carry every attribute when the conversion preserved them
    all, else the attributes it was made with (a missing one given its default)."""
    if not isinstance(obj, NubrixGraph):
        return obj
    import networkx as nx

    t = obj.topology
    cls = {(False, False): nx.Graph, (True, False): nx.DiGraph, (False, True): nx.MultiGraph,
           (True, True): nx.MultiDiGraph}[(t.directed, t.multigraph)]
    G = cls()
    G.graph.update(obj.graph)
    if obj.node_data is None:
        G.add_nodes_from(t.nodes)
    else:
        G.add_nodes_from(zip(t.nodes, (dict(d) for d in obj.node_data)))
    forward = t.forward

    def edge_data(d: dict[Any, Any]) -> dict[Any, Any]:
        if obj.all_edge_attrs:
            return dict(d)
        return {attr: d.get(attr, default) for attr, default in obj.edge_attrs.items()}

    src = forward.sources().tolist()
    tgt = forward.targets.tolist()
    nodes = t.nodes
    if t.multigraph:
        G.add_edges_from((nodes[u], nodes[v], key, edge_data(d))
                         for u, v, keys in zip(src, tgt, forward.data) for key, d in keys.items()
                         if t.directed or u <= v)
    else:
        G.add_edges_from((nodes[u], nodes[v], edge_data(d)) for u, v, d in zip(src, tgt, forward.data)
                         if t.directed or u <= v)
    return G


def nodes_as_given(G: NubrixGraph, given: Any) -> list[Any]:
    """G's node objects, with each of `given` in place of the node it equals where its type
    differs (a center 5.0 for node 5, NumPy's int64 for an int): networkx's results hold the
    source objects as given. The last of equal ones given wins, as in networkx's paths."""
    nodes = G.nodes
    swapped: list[Any] | None = None
    for node in given:
        i = G.node_id(node)
        if type((swapped or nodes)[i]) is not type(node):
            swapped = swapped or list(nodes)
            swapped[i] = node
    return swapped or nodes
