"""Mistakes the stubs let a type checker catch; never run.

tests/test_typing.py checks this file with `mypy --strict` and expects exactly the
errors marked on the lines below (`# error: <mypy error code>`), nothing more.
"""
from __future__ import annotations

import numpy as np
import numpy.typing as npt

import _nubrix as nb


def mistakes(graph: nb.Graph, ch: nb.CH) -> None:
    nb.build_ch("monaco.nbrx")  # error: arg-type
    nb.Graph.from_edges(3, [(0, "1", 1.0)])  # error: list-item
    nb.route(nb.CHQuery(ch), 0)  # error: call-arg
    nb.dijkstra(graph, source="0")  # error: arg-type
    query = nb.CHQuery(ch)
    query.distance(0, 1) + "s"  # error: operator
    query.distance_matrix(0, [1])  # error: arg-type

    nb.RouteResult(1.0)  # error: arg-type
    nb.CH(graph)  # error: arg-type

    config = nb.LocationFragilityConfig()
    config.monte_carlo_runs = 2.5  # error: assignment
    config.strategy = 1  # error: assignment
    config.center = (43.7, 7.4)  # error: assignment
    config.radius = 500.0  # error: attr-defined
    nb.SelectionStrategy.FASTEST  # error: attr-defined

    heights: npt.NDArray[np.int64] = nb.dijkstra(graph, 0).distances  # error: assignment
    path: list[str] = nb.route(query, 0, 1).path  # error: assignment

    result = nb.route_fragility(ch, nb.ShortcutIndex(ch), graph, 0, 1)
    result.bottleneck().fragility_ratio  # error: union-attr
    nb.route_to_geojson(graph, result.primary_path, result, "extra")  # error: call-arg
