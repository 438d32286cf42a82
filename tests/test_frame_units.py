"""The unit suffix of the distance columns of frames: the weight_unit argument where given,
else the unit the Network states (given, or defined by its source: OSM and osmnx travel times
"_s", osmnx lengths "_m"), else none, never guessed from the weight's name (which warns);
ratios and counts never have one."""
import warnings

import numpy as np
import pytest

import _nubrix as nb
import nubrix

pytest.importorskip("pandas", reason="pandas is not installed (requirements-pydata.txt)")

COORDS = [[43.70, 7.40], [43.71, 7.41], [43.72, 7.42], [43.705, 7.43]]


@pytest.fixture(scope="module")
def inputs():
    # a -> b -> c -> a, and the detour a -> d -> c.
    graph = nb.Graph.from_coo(4, [0, 1, 2, 0, 3], [1, 2, 0, 3, 2], [1.0, 1.0, 1.0, 2.0, 2.0], COORDS)
    ch = nb.build_ch(graph)
    return graph, ch, nb.ShortcutIndex(ch)


@pytest.fixture(scope="module")
def alternatives():
    """One-way routes 0 -> 1 -> 3 and 0 -> 2 -> 3, with leaves that make node 2 a via node."""
    edges = [(0, 1), (1, 3), (0, 2), (2, 3)] + [(2, 4 + i) for i in range(10)] + [(4 + i, 2) for i in range(10)]
    u, v = (np.array(column) for column in zip(*edges))
    coords = np.column_stack([43.70 + 0.001 * np.arange(14), 7.40 + 0.002 * (np.arange(14) % 3)])
    graph = nb.Graph.from_coo(14, u, v, np.ones(len(edges)), coords)
    routes = nb.find_alternative_routes(nb.build_ch(graph), 0, 3)
    assert len(routes) == 1
    return graph, routes


# (result kind, make(inputs), its distance columns, columns that never have a unit)
RESULTS = [
    ("route", lambda g, ch, ix: nb.route_fragility(ch, ix, g, 0, 2), ["replacement_distance"], ["fragility_ratio"]),
    ("batch", lambda g, ch, ix: nb.batch_fragility(ch, ix, g, [(0, 2), (1, 0)]),
     ["primary_distance", "bottleneck_replacement_distance"], ["bottleneck_fragility_ratio", "route_edges"]),
    ("edges", lambda g, ch, ix: nb.edge_fragility(ch, ix, g), ["replacement_distance"],
     ["fragility_ratio", "stranded_count"]),
]

# (case, the Network's weight name and stated unit, the weight_unit argument, the suffix expected)
UNITS = [
    ("travel time stated", ("travel_time", "s"), None, "_s"),
    ("length stated", ("length", "m"), None, "_m"),
    ("travel time by name only", ("travel_time", None), None, ""),
    ("a weight of no known unit", ("weight", None), None, ""),
    ("minutes by name only", ("minutes", None), None, ""),
    ("minutes stated", ("cost", "min"), None, "_min"),
    ("the argument over the name", ("travel_time", None), "min", "_min"),
    ("the argument for an unknown name", ("cost", None), "h", "_h"),
    ("an empty argument", ("travel_time", None), "", ""),
]


def network_of(graph, ids, weight):
    """A Network with weights `weight` = (name, unit): a name that suggests a unit, stated
    nowhere, warns."""
    name, unit = weight
    if unit is None and name in ("travel_time", "minutes", "length"):
        with pytest.warns(UserWarning, match=f"named {name!r}, which suggests a unit, but none is stated"):
            return nubrix.Network(graph, ids, weight_name=name)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return nubrix.Network(graph, ids, weight_name=name, weight_unit=unit)


@pytest.mark.parametrize("make, distances, unitless", [r[1:] for r in RESULTS], ids=[r[0] for r in RESULTS])
@pytest.mark.parametrize("weight, weight_unit, suffix", [u[1:] for u in UNITS], ids=[u[0] for u in UNITS])
def test_distance_columns_end_in_the_unit_of_the_weight(inputs, make, distances, unitless, weight, weight_unit,
                                                       suffix):
    graph = inputs[0]
    network = network_of(graph, ["a", "b", "c", "d"], weight)
    result = make(*inputs)
    columns = list(nubrix.to_frame(result, network, weight_unit=weight_unit).columns)
    for name in distances:
        assert name + suffix in columns, columns
        if suffix:
            assert name not in columns, columns
    assert set(unitless) <= set(columns)
    geo = nubrix.to_geodataframe(result, network, weight_unit=weight_unit)
    assert [c for c in geo.columns if c != "geometry"] == columns


@pytest.mark.parametrize("weight, weight_unit, suffix", [u[1:] for u in UNITS], ids=[u[0] for u in UNITS])
def test_alternative_routes_name_their_distance_alike(alternatives, weight, weight_unit, suffix):
    graph, routes = alternatives
    network = network_of(graph, None, weight)
    frame = nubrix.to_frame(routes, network, weight_unit=weight_unit)
    assert frame["distance" + suffix].tolist() == [routes[0].distance]


def test_the_networks_unit_comes_from_its_source(inputs, tmp_path):
    graph = inputs[0]
    assert nubrix.Network(graph, weight_name="travel_time", weight_unit="s").weight_unit == "s"
    with pytest.warns(UserWarning, match="Pass weight_unit"):
        assert nubrix.Network(graph, weight_name="travel_time").weight_unit is None
    assert nubrix.Network(graph).weight_unit is None
    # a DIMACS-like travel-time file (tenths of seconds): its unit only where stated
    path = tmp_path / "roads.csv"
    path.write_text("source,target,travel_time\n1,2,30\n2,1,30\n")
    with pytest.warns(UserWarning, match="'travel_time', which suggests a unit"):
        assert nubrix.Network.from_csv(path, weight="travel_time").weight_unit is None
    assert nubrix.Network.from_csv(path, weight="travel_time", weight_unit="ds").weight_unit == "ds"
    with pytest.raises(TypeError, match="weight_unit must be a text"):
        nubrix.Network(graph, weight_unit=60)
    nx = pytest.importorskip("networkx")
    G = nx.DiGraph([(1, 2, {"length": 10.0, "travel_time": 1.5})])
    assert nubrix.Network.from_networkx(G, weight="length").weight_unit == "m"
    assert nubrix.Network.from_networkx(G, weight="travel_time").weight_unit == "s"
    # Without a network only the argument gives a unit.
    result = nb.route_fragility(inputs[1], inputs[2], graph, 0, 2)
    assert "replacement_distance" in nubrix.to_frame(result).columns
    assert "replacement_distance_s" in nubrix.to_frame(result, weight_unit="s").columns
