"""Graphs made from graphs: ego_graph, relabel_nodes, convert_node_labels_to_integers, union
and union_all.

ego_graph finds the ball around its node with the native searches of the other
functions (by hops, or by a weight with the radius as cutoff), then copies it as
networkx's ``G.subgraph(ball).copy()`` does: the same class, graph, node and edge data
(shallow copies), nodes and edges added in the order networkx's subgraph view yields them
(which iterates the view's set of nodes where it is less than half the graph), so the
result is networkx's to its dict orders. ``undirected=True`` searches the adjacency
``G.to_undirected()`` would have (each node's neighbours in the order that copy meets
them, a pair's weight as its merge of opposite edges' data gives it), made from the arrays
without copying any data; with a distance on a directed multigraph it is left to networkx.

relabel_nodes (copying), convert_node_labels_to_integers, union and union_all are
networkx's own code run on the networkx graphs (there is nothing to search): answered here, so code that relabels
before it routes never leaves the backend (networkx's suite does so in its fixtures).
"""
from __future__ import annotations

from collections.abc import Hashable, Iterator
from itertools import chain, repeat
from typing import Any

import numpy as np
import numpy.typing as npt

import _nubrix

from .._optional import require
from .arguments import Rule, cutoff_rule, reader
from .graph import Adjacency, NubrixGraph, WeightColumn

nx = require("networkx", "the networkx backend")


def _source(G: NubrixGraph, operation: str) -> Any:
    if G.source is None:
        raise NotImplementedError(f"{operation}: the converted graph does not hold its networkx graph")
    return G.source


def _undirected(adjacency: Adjacency) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.uint32], npt.NDArray[np.int64]]:
    """The adjacency of ``G.to_undirected()``: (offsets, targets, entry of `adjacency` each
    entry comes from). That copy adds the entries of G row by row, each to both its ends, so
    a node's neighbours come in the order of the first entry, in G's order, joining them."""
    n = adjacency.offsets.size - 1
    m = adjacency.entry_count
    src = adjacency.sources()
    tgt = adjacency.targets.astype(np.int64)
    rows = np.concatenate((src, tgt))
    neighbours = np.concatenate((tgt, src))
    entries = np.tile(np.arange(m, dtype=np.int64), 2)
    order = np.lexsort((entries, rows))
    pairs = rows[order] * max(1, n) + neighbours[order]
    _, first = np.unique(pairs, return_index=True)
    kept = order[np.sort(first)]
    offsets = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows[kept], minlength=n), out=offsets[1:])
    return offsets, neighbours[kept].astype(np.uint32), entries[kept]


def _merged(G: NubrixGraph, distance: Hashable, undirected_rows: npt.NDArray[np.int64],
            undirected_targets: npt.NDArray[np.uint32]) -> tuple[npt.NDArray[np.float64], Any]:
    """The weights of a simple directed graph's ``to_undirected()`` copy, per entry of its
    adjacency (rows, targets): that copy merges the data dicts of u -> v and v -> u in G's
    order, so a pair's weight is the later edge's where it has the attribute, else the
    earlier one's, else 1."""
    forward = G.topology.forward
    column = G.weights(distance, "ego_graph")
    assert column.values is not None
    read = _nubrix._nx_edge_values(forward.data, distance, -1, False)
    if read is None:
        raise NotImplementedError(f"ego_graph: argument 'distance': values of {distance!r} of other types, "
                                  f"left to networkx")
    missing = read[0] < 0  # the column has no negative value: -1 marks a missing attribute
    n = max(1, forward.offsets.size - 1)
    keys = forward.sources() * n + forward.targets.astype(np.int64)
    order = np.argsort(keys, kind="stable")
    sorted_keys = keys[order]

    def entry_of(u: npt.NDArray[np.int64], v: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        wanted = u * n + v
        at = np.minimum(np.searchsorted(sorted_keys, wanted), max(0, keys.size - 1))
        found = order[at] if keys.size else np.zeros(0, dtype=np.int64)
        return np.where(sorted_keys[at] == wanted, found, -1) if keys.size else found

    x = undirected_rows
    y = undirected_targets.astype(np.int64)
    there, back = entry_of(x, y), entry_of(y, x)
    later, earlier = np.maximum(there, back), np.minimum(there, back)
    earlier = np.where(earlier == later, -1, earlier)  # one edge only (or a self loop)
    # (where both lack it, the earlier's column value is the default 1 too)
    chosen = np.where(missing[later] & (earlier >= 0), earlier, later)
    values = column.values[chosen]
    marks = None if column.marks is None else column.marks[chosen]
    return values, marks


def _ball(G: NubrixGraph, n: Any, radius: Any, undirected: bool, distance: Hashable | None) -> Any:
    """The nodes within `radius` of `n` in the order networkx's search returns them."""
    cutoff = float("inf") if radius is None and distance is None else radius
    if distance is None:
        if n not in G:
            raise nx.NodeNotFound(f"Source {n} is not in G")
        if undirected:
            offsets, targets, _ = _undirected(G.topology.forward)
            graph = _nubrix.Graph(offsets, targets, np.ones(targets.size))
        else:
            graph = G.topology.forward.unit_graph()
        return _nubrix._nx_bfs_lengths(graph, G.nodes, [G.node_id(n)], cutoff)
    if n not in G:
        raise nx.NodeNotFound(f"Node {n} not found in graph")
    if undirected and G.is_directed():  # the merged weights of both directions: read whole
        return _weighted_ball(G, n, cutoff, undirected, distance, G.weights(distance, "ego_graph"))

    def ball(column: WeightColumn) -> tuple[Any, Any]:
        found = _weighted_ball(G, n, cutoff, undirected, distance, column)
        return found, found  # the search settles the ball (reading the weights out of it)

    return G.bounded_search(distance, "ego_graph", ball)


def _weighted_ball(G: NubrixGraph, n: Any, cutoff: Any, undirected: bool, distance: Hashable,
                   column: WeightColumn) -> Any:
    """The ball of `n` by `distance` on the weights of `column`."""
    marks = column.marks
    if undirected:
        offsets, targets, entries = _undirected(G.topology.forward)
        if G.is_directed():
            rows = np.repeat(np.arange(offsets.size - 1, dtype=np.int64), np.diff(offsets))
            values, marks = _merged(G, distance, rows, targets)
        else:
            assert column.values is not None
            values = column.values[entries]
            marks = None if marks is None else marks[entries]
        graph = _nubrix.Graph(offsets, targets, values)
    else:
        graph = G.topology.forward.weighted_graph(column)
    return _nubrix._nx_dijkstra_lengths(graph, G.nodes, [G.node_id(n)], cutoff, marks)


def _view_order(nodes: set[Any], atlas: Any) -> Iterator[Any]:
    """The keys of `atlas` in `nodes`, in the order networkx's filtered views iterate them."""
    if 2 * len(nodes) < len(atlas):
        return (v for v in nodes if v in atlas)
    return (v for v in atlas if v in nodes)


#: networkx's graph classes, whose dicts the copy may fill directly (a subclass may change how
#: they are made, and is filled through its add_nodes_from and add_edges_from).
_OWN_CLASSES = (nx.Graph, nx.DiGraph, nx.MultiGraph, nx.MultiDiGraph)


def _subgraph_copy(S: Any, ball: Any) -> Any:
    """``S.subgraph(ball).copy()``, made without the view where `S` is not one itself."""
    if hasattr(S, "_graph"):  # a view: its subgraph filters its base graph
        return S.subgraph(ball).copy()
    adj = S._adj
    nodes = set(v for v in ball if v in adj)  # as networkx's subgraph builds its node filter
    order = list(_view_order(nodes, S._node))
    node_data = S._node
    H = S.__class__()
    H.graph.update(S.graph)
    if H.__class__ in _OWN_CLASSES:
        _fill(H, S, nodes, order)
        return H
    H.add_nodes_from((v, node_data[v].copy()) for v in order)
    if S.is_multigraph():
        H.add_edges_from((u, v, key, d.copy()) for u in order for v in _view_order(nodes, adj[u])
                         for key, d in adj[u][v].items())
    else:
        H.add_edges_from((u, v, d.copy()) for u in order for v, d in adj[u].items() if v in nodes)
    return H


def _fill(H: Any, S: Any, nodes: set[Any], order: list[Any]) -> None:
    """Fills the empty `H`, of one of networkx's own four classes, with the nodes `order`
    of `S` and the edges among them: the dicts networkx's add_nodes_from and add_edges_from
    would make from the same nodes and edges in the same order, written directly."""
    node_data, adj = S._node, S._adj
    H._node.update((v, dict(node_data[v])) for v in order)
    out = H._adj  # H._succ too, when directed
    out.update((v, {}) for v in order)
    into = H._pred if H.is_directed() else out
    if H.is_directed():
        into.update((v, {}) for v in order)
    multigraph = H.is_multigraph()
    for u in order:
        row = out[u]
        for v in _view_order(nodes, adj[u]) if multigraph else (v for v in adj[u] if v in nodes):
            if multigraph:
                keys = row.get(v)
                if keys is None:
                    keys = row[v] = into[v][u] = {}
                for key, d in adj[u][v].items():
                    data = keys.get(key)
                    if data is None:
                        data = keys[key] = {}
                    data.update(d)
            else:
                data = row.get(v)
                if data is None:
                    data = {}
                data.update(adj[u][v])
                row[v] = into[v][u] = data


def ego_graph(G: NubrixGraph, n: Any, radius: Any = 1, center: Any = True, undirected: Any = False,
              distance: Hashable | None = None) -> Any:
    S = _source(G, "ego_graph")
    if distance is not None:
        {n}  # noqa: B018  networkx puts the node in a set first: TypeError when unhashable
    ball = _ball(G, n, radius, bool(undirected), distance)
    H = _subgraph_copy(S, ball)
    if not center:
        H.remove_node(n)
    return H


# --- Relabelling (networkx.relabel) ----------------------------------------------------

def _relabel_copy(G: Any, mapping: dict[Any, Any]) -> Any:
    """networkx's copy of `G` with nodes renamed by `mapping`."""
    H = G.__class__()
    H.add_nodes_from(mapping.get(n, n) for n in G)
    H._node.update((mapping.get(n, n), d.copy()) for n, d in G.nodes.items())
    if G.is_multigraph():
        new_edges = [(mapping.get(n1, n1), mapping.get(n2, n2), k, d.copy())
                     for (n1, n2, k, d) in G.edges(keys=True, data=True)]
        # Edges of nodes merged by the mapping that now share a pair and key: the later ones
        # take the next free number, as networkx renumbers them.
        undirected = not G.is_directed()
        seen_edges = set()
        for i, (source, target, key, data) in enumerate(new_edges):
            while (source, target, key) in seen_edges:
                if not isinstance(key, int | float):
                    key = 0
                key += 1
            seen_edges.add((source, target, key))
            if undirected:
                seen_edges.add((target, source, key))
            new_edges[i] = (source, target, key, data)
        H.add_edges_from(new_edges)
    else:
        H.add_edges_from((mapping.get(n1, n1), mapping.get(n2, n2), d.copy()) for (n1, n2, d) in G.edges(data=True))
    H.graph.update(G.graph)
    return H


def relabel_nodes(G: NubrixGraph, mapping: Any, copy: Any = True) -> Any:
    S = _source(G, "relabel_nodes")
    m = {n: mapping(n) for n in S} if callable(mapping) else mapping
    if not copy:  # declined before the call (the graph is relabelled in place)
        raise NotImplementedError("relabel_nodes: argument 'copy' is false, left to networkx")
    return _relabel_copy(S, m)


def convert_node_labels_to_integers(G: NubrixGraph, first_label: Any = 0, ordering: Any = "default",
                                    label_attribute: Hashable | None = None) -> Any:
    S = _source(G, "convert_node_labels_to_integers")
    N = S.number_of_nodes() + first_label
    if ordering == "default":
        mapping = dict(zip(S.nodes(), range(first_label, N)))
    elif ordering == "sorted":
        mapping = dict(zip(sorted(S.nodes()), range(first_label, N)))
    elif ordering in ("increasing degree", "decreasing degree"):
        dv_pairs = [(d, n) for (n, d) in S.degree()]
        dv_pairs.sort()
        if ordering == "decreasing degree":
            dv_pairs.reverse()
        mapping = dict(zip([n for d, n in dv_pairs], range(first_label, N)))
    else:
        raise nx.NetworkXError(f"Unknown node ordering: {ordering}")
    H = _relabel_copy(S, mapping)
    if label_attribute is not None:  # as networkx's set_node_attributes
        nodes = H.nodes
        for v, k in {v: k for k, v in mapping.items()}.items():
            try:
                nodes[v][label_attribute] = k
            except KeyError:
                pass
    return H


# --- Unions (networkx.algorithms.operators) ---------------------------------------------

def _networkx_graph(G: Any, operation: str) -> Any:
    return _source(G, operation) if isinstance(G, NubrixGraph) else G


def union_all(graphs: Any, rename: Any = ()) -> Any:
    R: Any = None
    seen_nodes: set[Any] = set()

    def add_prefix(graph: Any, prefix: Any) -> Any:
        if prefix is None:
            return graph
        return _relabel_copy(graph, {n: f"{prefix}{n}" for n in graph})  # networkx's relabel_nodes

    prefixes = chain(rename, repeat(None))
    sources = (add_prefix(_networkx_graph(G, "union_all"), name) for G, name in zip(graphs, prefixes))
    for i, G in enumerate(sources):
        G_nodes_set = set(G.nodes)
        if i == 0:
            R = G.__class__()  # the union is of the first graph's class
        elif G.is_directed() != R.is_directed():
            raise nx.NetworkXError("All graphs must be directed or undirected.")
        elif G.is_multigraph() != R.is_multigraph():
            raise nx.NetworkXError("All graphs must be graphs or multigraphs.")
        elif not seen_nodes.isdisjoint(G_nodes_set):
            raise nx.NetworkXError(
                "The node sets of the graphs are not disjoint.\n"
                "Use `rename` to specify prefixes for the graphs or use\n"
                "disjoint_union(G1, G2, ..., GN)."
            )
        seen_nodes |= G_nodes_set
        R.graph.update(G.graph)
        R.add_nodes_from(G.nodes(data=True))
        R.add_edges_from(G.edges(keys=True, data=True) if G.is_multigraph() else G.edges(data=True))
    if R is None:
        raise ValueError("cannot apply union_all to an empty list")
    return R


def union(G: Any, H: Any, rename: Any = ()) -> Any:
    return union_all([G, H], rename)


def _directed_undirected_distance(args: tuple[Any, ...], kwargs: dict[str, Any]) -> str | None:
    G = args[0] if args else kwargs.get("G")
    if _UNDIRECTED(args, kwargs) and _DISTANCE(args, kwargs) is not None and G is not None and G.is_directed() \
            and G.is_multigraph():
        return ("argument 'undirected' with 'distance' on a directed multigraph merges the data of opposite edges "
                "key by key, left to networkx")
    return None


_UNDIRECTED = reader(ego_graph, "undirected")
_DISTANCE = reader(ego_graph, "distance")
_RADIUS: Rule = cutoff_rule(ego_graph, "radius")


def _ego_rule(args: tuple[Any, ...], kwargs: dict[str, Any]) -> str | None:
    return _RADIUS(args, kwargs) or _directed_undirected_distance(args, kwargs)


_COPY = reader(relabel_nodes, "copy")


def _in_place(args: tuple[Any, ...], kwargs: dict[str, Any]) -> str | None:
    if not _COPY(args, kwargs):
        return "argument 'copy' is false: relabelling the networkx graph in place is left to networkx"
    return None


DECLINE = {"ego_graph": _ego_rule, "relabel_nodes": _in_place}
