"""The node-number layer: the native functions that read or return node numbers.

A `Graph` numbers its nodes 0 .. n-1 in its own order, and the functions here speak those
numbers: ``route_fragility(ch, index, graph, 1000, 40000)`` rates the trip from node number
1000 to node number 40000, whatever ids the data came with. They are the building blocks the
`Network` runs on, and the API for code that holds a `Graph`, `CH` and `ShortcutIndex` itself
(a batch on a cluster, a benchmark, a graph that never had ids of its own).

An analyst with ids (OSM node ids, stop codes, strings) starts from `nubrix.Network`, whose
methods take and give those ids: `Network.route`, `Network.route_fragility`,
`Network.batch_fragility`, `Network.edge_fragility` and so on. ``Network.nodes(ids)`` turns ids
into node numbers and ``Network.node_ids[numbers]`` numbers into ids, for the step between the
two layers.

Every name here is the very object of the native module `_nubrix` (documented there). Until
the next release, the top-level ``nubrix.<name>`` still gives it, with a DeprecationWarning
naming the `Network` method to use.

Examples:
    >>> import nubrix
    >>> from nubrix import nodes
    >>> graph = nubrix.Graph.from_edges(3, [(0, 1, 1.0), (1, 2, 2.0), (0, 2, 5.0)])
    >>> ch = nodes.build_ch(graph)
    >>> nodes.route(nubrix.CHQuery(ch), 0, 2).path
    [0, 1, 2]
"""
from __future__ import annotations

from _nubrix import (
    algebraic_connectivity, assign_nodes_to_regions, batch_fragility, bernstein_approx, boundary_nodes,
    bridge_edge_info, build_analysis_context, build_ch, build_ch_with_config, build_reduced_geography_graph,
    cascade_fragility, cascade_vs_alpha, classify_bridges, classify_closure_risk, coarsen_graph,
    county_fragility_index, county_fragility_with_context, dijkstra, dijkstra_pair, directed_edge_fragility,
    edge_betweenness, edge_failure_round, edge_fragility, edges_in_polygon, ensemble_fragility,
    estimate_osm_confidence, extract_subgraph, filtered_route_fragility, find_admissible_routes,
    find_alternative_routes, hazard_edge_probabilities, hershberger_suri, inter_region_fragility,
    kirchhoff_index, location_fragility, natural_connectivity, network_disruption, outgoing_edges,
    precompute_landmarks, progressive_fragility, reconstruct_path, route, route_fragility, route_to_geojson,
    scenario_fragility, simplify_graph, stochastic_fragility, stratified_sample, summarize_border_edges,
    tiled_fragility_analysis, validate, validate_fragility, validate_shortcut_interaction,
    weight_sensitivity, write_fragility_jsonl,
)

__all__ = [
    "algebraic_connectivity", "assign_nodes_to_regions", "batch_fragility", "bernstein_approx",
    "boundary_nodes", "bridge_edge_info", "build_analysis_context", "build_ch", "build_ch_with_config",
    "build_reduced_geography_graph", "cascade_fragility", "cascade_vs_alpha", "classify_bridges",
    "classify_closure_risk", "coarsen_graph", "county_fragility_index", "county_fragility_with_context",
    "dijkstra", "dijkstra_pair", "directed_edge_fragility", "edge_betweenness", "edge_failure_round",
    "edge_fragility", "edges_in_polygon", "ensemble_fragility", "estimate_osm_confidence",
    "extract_subgraph", "filtered_route_fragility", "find_admissible_routes", "find_alternative_routes",
    "hazard_edge_probabilities", "hershberger_suri", "inter_region_fragility", "kirchhoff_index",
    "location_fragility", "natural_connectivity", "network_disruption", "outgoing_edges",
    "precompute_landmarks", "progressive_fragility", "reconstruct_path", "route", "route_fragility",
    "route_to_geojson", "scenario_fragility", "simplify_graph", "stochastic_fragility", "stratified_sample",
    "summarize_border_edges", "tiled_fragility_analysis", "validate", "validate_fragility",
    "validate_shortcut_interaction", "weight_sensitivity", "write_fragility_jsonl",
]

#: For each function of this layer that a `Network` method answers in ids, that method.
NETWORK_METHODS: dict[str, str] = {
    "route": "route",
    "dijkstra": "route",
    "dijkstra_pair": "route",
    "reconstruct_path": "route",
    "route_fragility": "route_fragility",
    "filtered_route_fragility": "route_fragility",
    "hershberger_suri": "route_fragility",
    "bernstein_approx": "route_fragility",
    "batch_fragility": "batch_fragility",
    "find_alternative_routes": "alternative_routes",
    "find_admissible_routes": "alternative_routes",
    "edge_fragility": "edge_fragility",
    "directed_edge_fragility": "edge_fragility",
    "edge_betweenness": "betweenness",
    "bridge_edge_info": "bridges",
    "classify_bridges": "bridges",
    "location_fragility": "location_fragility",
    "tiled_fragility_analysis": "tiled_fragility",
    "progressive_fragility": "progressive_fragility",
    "scenario_fragility": "scenario_fragility",
    "hazard_edge_probabilities": "hazard_edge_probabilities",
    "edges_in_polygon": "edges_in_polygon",
    "build_ch": "hierarchy",
    "build_ch_with_config": "hierarchy",
}


def deprecation_message(name: str) -> str:
    """What the top-level ``nubrix.<name>`` of a function of this layer says when called."""
    method = NETWORK_METHODS.get(name)
    instead = f"use Network.{method} (in your node ids), or " if method else "use "
    return (f"nubrix.{name} reads node numbers and leaves the top level in the next release: "
            f"{instead}nubrix.nodes.{name} (the node-number layer)")
