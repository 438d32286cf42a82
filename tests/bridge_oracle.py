"""Bridges from networkx, which shares no code with the library's low-link search.

The undirected view: every edge u -> v with u != v belongs to the pair
(min, max); the pairs form a simple graph. A pair is a bridge when networkx calls
it one in that simple graph and at most two CSR edges belong to it (a third edge
between the same nodes is a spare connection).
"""
from collections import Counter

import networkx as nx


def bridge_cuts(n, edges):
    """{(min, max): cut size} of the bridges among edges (u, v, ...): the nodes on
    the smaller side of the cut within the pair's connected component."""
    mult = Counter((min(e[0], e[1]), max(e[0], e[1])) for e in edges if e[0] != e[1])
    g = nx.Graph()
    g.add_nodes_from(range(n))
    g.add_edges_from(mult)
    cuts = {}
    for a, b in nx.bridges(g):
        key = (min(a, b), max(a, b))
        if mult[key] > 2:
            continue
        component = len(nx.node_connected_component(g, a))
        g.remove_edge(a, b)
        side = len(nx.node_connected_component(g, a))
        g.add_edge(a, b)
        cuts[key] = min(side, component - side)
    return cuts


def graph_bridge_cuts(graph):
    """bridge_cuts of a library graph, read through to_coo."""
    src, dst, _ = graph.to_coo()
    return bridge_cuts(graph.node_count, list(zip(src.tolist(), dst.tolist())))


def bridge_arrays(graph, cuts):
    """Per-CSR-edge bridge flags and cut sizes from {pair: cut size}."""
    src, dst, _ = graph.to_coo()
    keys = [(min(u, v), max(u, v)) for u, v in zip(src.tolist(), dst.tolist())]
    is_bridge = [1 if u != v and k in cuts else 0 for (u, v), k in zip(zip(src, dst), keys)]
    cut = [cuts[k] if f else 0 for k, f in zip(keys, is_bridge)]
    return is_bridge, cut
