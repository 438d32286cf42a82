"""The node an analysis centred on a place starts from: the node nearest to the centre by
great-circle distance, the lower node number where two are exactly as near. The fixture puts
the centre exactly halfway between two nodes on one parallel (both distances equal to the last
bit): node 0 joins a grid of nine nodes, node 1 a single neighbour, so the node taken shows in
how many nodes the analysis reaches."""
import pytest

import _nubrix as nb
from nubrix.network import haversine_m

LAT, LON, STEP = 43.75, 7.5, 2.0 ** -9


@pytest.fixture(scope="module")
def fork():
    coords = [[LAT, LON - STEP], [LAT, LON + STEP]]
    grid = []
    for i in range(3):
        for j in range(3):
            grid.append(len(coords))
            coords.append([LAT + (i - 1) * STEP, LON - STEP - (j + 1) * STEP])
    edges = []
    for a in range(9):
        i, j = divmod(a, 3)
        if j < 2:
            edges += [(grid[a], grid[a + 1]), (grid[a + 1], grid[a])]
        if i < 2:
            edges += [(grid[a], grid[a + 3]), (grid[a + 3], grid[a])]
    edges += [(0, grid[1]), (grid[1], 0), (0, grid[4]), (grid[4], 0)]
    coords.append([LAT, LON + 2 * STEP])
    edges += [(1, len(coords) - 1), (len(coords) - 1, 1)]
    sources, targets = zip(*edges)
    graph = nb.Graph.from_coo(len(coords), list(sources), list(targets), [1.0] * len(edges), coords)
    return graph, nb.build_ch(graph)


# (case, centre longitude, nodes reached from the node taken)
CENTRES = [
    ("exactly halfway: the lower node", LON, 10),
    ("a little west: node 0", LON - 1e-7, 10),
    ("a little east: node 1", LON + 1e-7, 2),
]


@pytest.mark.parametrize("lon, reached", [c[1:] for c in CENTRES], ids=[c[0] for c in CENTRES])
def test_the_centre_node_is_the_nearest_and_the_lower_on_a_tie(fork, lon, reached):
    graph, ch = fork
    west, east = haversine_m(LAT, LON, LAT, LON - STEP), haversine_m(LAT, LON, LAT, LON + STEP)
    assert west == east  # the fixture's tie is exact
    config = nb.LocationFragilityConfig(center=nb.Coord(LAT, lon), radius_meters=2000.0, monte_carlo_runs=2)
    assert nb.location_fragility(graph, ch, config).reachable_nodes == reached
