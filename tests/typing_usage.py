"""Typical calls of the module, written as a user with a type checker writes them.

tests/test_typing.py checks this file with `mypy --strict` against the stubs (every
assert_type must hold and nothing may need a cast or an ignore) and runs it, so the
types the stubs promise are the ones the calls return.
"""
from __future__ import annotations

import copy
import pickle
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

import _nubrix as nb

if TYPE_CHECKING:
    from typing_extensions import assert_type
else:
    def assert_type(value, _type):
        return value


def grid_from_arrays() -> nb.Graph:
    # 0 -> 1 -> 2 -> 3 and a slow 0 -> 3, both ways, from COO arrays of any integer dtype.
    sources = np.array([0, 1, 2, 0, 1, 2, 3, 3], dtype=np.int64)
    targets = np.array([1, 2, 3, 3, 0, 1, 2, 0], dtype=np.int64)
    weights = [1.0, 2.0, 1.5, 10.0, 1.0, 2.0, 1.5, 10.0]
    coords = np.column_stack([np.linspace(43.70, 43.73, 4), np.full(4, 7.42)])
    graph = nb.Graph.from_coo(4, sources, targets, weights, coords)
    assert_type(graph, nb.Graph)
    return graph


def run() -> dict[str, object]:
    """Every call below returns what the stub says; the values feed the runtime checks."""
    graph = grid_from_arrays()
    assert_type(graph.node_count, int)
    coo = graph.to_coo()
    assert_type(coo, tuple[npt.NDArray[np.uint32], npt.NDArray[np.uint32], npt.NDArray[np.float64]])
    coordinates: npt.NDArray[np.float64] = graph.node_coordinates()

    from_edges = nb.Graph.from_edges(3, [(0, 1, 1.0), (1, 2, 2)])
    csr = nb.Graph(np.array([0, 1, 2, 2]), [1, 2], np.array([1.0, 2.0]))
    assert_type(csr, nb.Graph)

    tree = nb.dijkstra(graph, 0)
    distances = tree.distances
    assert_type(distances, npt.NDArray[np.float64])
    assert_type(tree.predecessors, npt.NDArray[np.uint32])
    nearest = float(distances[3])

    ch = nb.build_ch(graph)
    query = nb.CHQuery(ch)
    route = nb.route(query, 0, 3)
    assert_type(route.path, list[int])
    distance: float = query.distance(0, 3)
    matrix = query.distance_matrix([0, 1], (2, 3))
    assert_type(matrix, npt.NDArray[np.float64])

    index = nb.ShortcutIndex(ch)
    fragility = nb.route_fragility(ch, index, graph, 0, 3)
    worst = fragility.bottleneck()
    assert_type(worst, nb.EdgeFragility | None)
    worst_ratio = worst.fragility_ratio if worst is not None else 1.0
    ratios = [entry.fragility_ratio for entry in fragility.edge_fragilities]
    geojson: str = nb.route_to_geojson(graph, fragility.primary_path, fragility)

    config = nb.BetweennessConfig()
    config.sample_sources = 2
    config.seed = 7
    config.deterministic = True
    config.edge_capacity = [1.0] * graph.edge_count
    scores = nb.edge_betweenness(graph, config)
    assert_type(scores.criticality, list[float])

    location = nb.LocationFragilityConfig()
    location.center = nb.Coord(43.71, 7.42)
    location.strategy = nb.SelectionStrategy.GREEDY_BETWEENNESS
    location.monte_carlo_runs = 3
    same: bool = location == copy.deepcopy(location)

    restored: nb.LocationFragilityConfig = pickle.loads(pickle.dumps(location, protocol=5))
    members = nb.SelectionStrategy.__members__
    assert_type(members, dict[str, nb.SelectionStrategy])

    nb.set_max_threads(2)
    threads: int = nb.max_threads()
    return {
        "coo": coo, "coordinates": coordinates, "from_edges": from_edges, "csr": csr,
        "nearest": nearest, "distance": distance, "matrix": matrix, "route": route,
        "worst_ratio": worst_ratio, "ratios": ratios, "geojson": geojson, "scores": scores,
        "location": location, "restored": restored, "same": same, "threads": threads,
    }
