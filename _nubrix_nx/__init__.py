"""What networkx reads about the Nubrix backend when it is imported.

networkx calls :func:`get_info` (the ``networkx.backend_info`` entry point) at every
``import networkx``, whether or not the backend is ever used, so this package imports
nothing but the standard library: the backend itself (``nubrix.nx_backend``, with the
native module) loads only when a call is dispatched to it.
"""
from __future__ import annotations

from typing import Any

__all__ = ["get_info", "FUNCTIONS"]

_WEIGHTS = ("Weights from the `weight` attribute, read again at every call (edits made in place are "
            "seen; a search bounded by a cutoff or radius reads again the weights out of the nodes it settles, the "
            "only ones it uses, and searches again when one was edited): ints, floats and bools, and NumPy's int64 and float64 (which give NumPy results, "
            "as in networkx); negative, NaN or other values (float32, other NumPy integers, Decimal, "
            "strings), or a callable weight, leave the call to networkx.")
_PATH = "Paths among equally short ones are the ones networkx returns. " + _WEIGHTS
_DIJKSTRA = "A push-order Dijkstra search, as networkx's. " + _PATH
_BFS = "A level-by-level breadth-first search, as networkx's. Paths and orders are networkx's."
_COMPONENTS = "Components and their members in the order networkx yields them."
_BETWEENNESS = ("Brandes' sums with networkx's tie rules from the same sources (k and seed draw "
                "networkx's own sample); bit for bit networkx's on small inputs, equal to the last "
                "bits on large ones, whose sources run in parallel in fixed blocks. " + _WEIGHTS)
_SPANNING = ("Kruskal's and Prim's algorithms step by step as networkx's: the same edges in the same order and "
             "orientation, with the graph's own data dicts and keys. Borůvka's, NaN weights without ignore_nan "
             "(networkx raises) and weights other than ints and floats below 2**53 (NumPy's int64 and float64 "
             "included) are left to networkx.")

#: Every function the backend implements, with what differs from networkx.
FUNCTIONS: dict[str, str] = {
    "dijkstra_path": _DIJKSTRA,
    "dijkstra_path_length": _DIJKSTRA,
    "single_source_dijkstra": _DIJKSTRA,
    "single_source_dijkstra_path": _DIJKSTRA,
    "single_source_dijkstra_path_length": _DIJKSTRA,
    "multi_source_dijkstra": _DIJKSTRA,
    "multi_source_dijkstra_path": _DIJKSTRA,
    "multi_source_dijkstra_path_length": _DIJKSTRA,
    "dijkstra_predecessor_and_distance": _DIJKSTRA + " Every predecessor on a shortest path, listed in the order "
                                                     "networkx finds them (zero-weight ties and self loops "
                                                     "included).",
    "shortest_simple_paths": "networkx's Yen's algorithm, natively: the paths in networkx's order, ties "
                             "included, one spur search from both ends per root, as the generator is consumed. "
                             "Multigraphs raise as in networkx. " + _WEIGHTS,
    "voronoi_cells": "One multi-source search, as networkx's multi_source_dijkstra_path; each node in the cell of "
                     "the center its path starts from, ties as networkx's search settles them. " + _WEIGHTS,
    "bidirectional_dijkstra": "Alternates directions as networkx does. " + _PATH,
    "all_pairs_dijkstra": _DIJKSTRA + " Sources are searched in parallel blocks as the generator is consumed.",
    "all_pairs_dijkstra_path": _DIJKSTRA + " Sources are searched in parallel blocks as the generator is consumed.",
    "all_pairs_dijkstra_path_length": _DIJKSTRA + " Sources are searched in parallel blocks as the generator is "
                                                  "consumed.",
    "shortest_path": "method='dijkstra' (weighted) and unweighted; method='bellman-ford' is left to networkx. "
                     + _PATH,
    "shortest_path_length": "method='dijkstra' (weighted) and unweighted; method='bellman-ford' is left to "
                            "networkx. " + _WEIGHTS,
    "single_source_shortest_path": _BFS,
    "single_source_shortest_path_length": _BFS,
    "single_target_shortest_path": _BFS,
    "single_target_shortest_path_length": _BFS,
    "bidirectional_shortest_path": "Alternates by frontier size as networkx does; the path networkx returns.",
    "all_pairs_shortest_path": _BFS + " Sources are searched in parallel blocks as the generator is consumed.",
    "all_pairs_shortest_path_length": _BFS + " Sources are searched in parallel blocks as the generator is "
                                             "consumed.",
    "has_path": "A breadth-first search from both ends.",
    "betweenness_centrality": _BETWEENNESS,
    "edge_betweenness_centrality": _BETWEENNESS + " Multigraphs share a pair's score among its lightest keys, "
                                                  "as networkx does.",
    "connected_components": _COMPONENTS,
    "number_connected_components": _COMPONENTS,
    "is_connected": _COMPONENTS,
    "node_connected_component": _COMPONENTS,
    "strongly_connected_components": _COMPONENTS,
    "number_strongly_connected_components": _COMPONENTS,
    "is_strongly_connected": _COMPONENTS,
    "weakly_connected_components": _COMPONENTS,
    "number_weakly_connected_components": _COMPONENTS,
    "is_weakly_connected": _COMPONENTS,
    "bridges": "Bridges in networkx's order and orientation; a pair joined by parallel edges is never one.",
    "has_bridges": "As bridges.",
    "algebraic_connectivity": ("Exact (dense eigenvalues) on graphs of at most 4096 nodes, larger ones are left to "
                               "networkx; every method name networkx knows gives the exact value. " + _WEIGHTS),
    "articulation_points": "networkx's depth-first search, natively; cut nodes in the order networkx yields them.",
    "biconnected_components": "networkx's depth-first search, natively; components and their sets' orders as "
                              "networkx's.",
    "descendants": "networkx's breadth-first search, natively; the set filled in networkx's order.",
    "ancestors": "networkx's breadth-first search over the in-edges, natively; the set filled in networkx's order.",
    "closeness_centrality": "networkx's searches from every node (to it, in a directed graph), their sums added in "
                            "networkx's order, in parallel over the nodes. " + _WEIGHTS,
    "harmonic_centrality": "Sums of 1/d in networkx's order of sources; nbunch or sources are left to networkx. "
                           + _WEIGHTS,
    "average_shortest_path_length": "method 'unweighted' and 'dijkstra'; the sum is networkx's, added in its "
                                    "order; other methods are left to networkx. " + _WEIGHTS,
    "global_efficiency": "Breadth-first searches in parallel, 1/d added in networkx's order.",
    "local_efficiency": "Each node's subgraph of neighbours searched natively in the node order networkx's "
                        "subgraph has, in parallel over the nodes.",
    "eccentricity": "One search per node in parallel; given lengths (sp) are left to networkx. " + _WEIGHTS,
    "diameter": "From the eccentricities; usebounds=True is left to networkx. " + _WEIGHTS,
    "radius": "From the eccentricities; usebounds=True is left to networkx. " + _WEIGHTS,
    "periphery": "From the eccentricities; usebounds=True is left to networkx. " + _WEIGHTS,
    "center": "From the eccentricities; usebounds=True and unweighted trees (networkx's tree center) are left to "
              "networkx. " + _WEIGHTS,
    **{name: _SPANNING for name in ("minimum_spanning_edges", "maximum_spanning_edges", "minimum_spanning_tree",
                                    "maximum_spanning_tree")},
    "ego_graph": "The ball found by the native searches (by hops, or by `distance` with the radius as cutoff), "
                 "copied as networkx's subgraph copy: class, data, node and edge orders as networkx's. undirected=True "
                 "with distance on a directed multigraph is left to networkx. " + _WEIGHTS,
    "relabel_nodes": "networkx's own relabelling, run by the backend (no search to speed up), so code that "
                     "relabels before a claimed call stays on the backend; copy=False (in place) is left to networkx.",
    "convert_node_labels_to_integers": "networkx's own relabelling, run by the backend (no search to speed up), "
                                       "so code that relabels before a claimed call stays on the backend.",
    "union": "networkx's own union, run by the backend (no search to speed up), so code that joins graphs before "
             "a claimed call stays on the backend.",
    "union_all": "networkx's own union, run by the backend (no search to speed up), so code that joins graphs "
                 "before a claimed call stays on the backend.",
}


def get_info() -> dict[str, Any]:
    """The backend's description for networkx: names, summary, config and functions."""
    return {
        "backend_name": "nubrix",
        "project": "nubrix",
        "package": "nubrix",
        "url": "docs/user_guide/networkx_backend.md",  # the guide page in the source tree; no site is published
        "short_summary": "Exact, parallel shortest paths, betweenness and components on Nubrix's native kernels.",
        "default_config": {},
        "functions": {name: {"additional_docs": note} for name, note in FUNCTIONS.items()},
    }
