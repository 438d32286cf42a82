"""Every class explains itself: a repr for each, configs built by keyword and typed back in
from their repr, and list attributes of results built once."""
import enum
import gc
import math
import sys

import numpy as np
import pytest

import _nubrix as nb

NAMESPACE = {name: getattr(nb, name) for name in dir(nb) if not name.startswith("_")}
NAMESPACE.update({"inf": math.inf, "nan": math.nan, "array": np.array})

# The module's warning class is a plain Python exception, with the repr every exception has.
CLASSES = [getattr(nb, name) for name in dir(nb)
           if isinstance(getattr(nb, name), type) and not issubclass(getattr(nb, name), BaseException)]
ENUMS = [c for c in CLASSES if hasattr(c, "__members__")]


def own_repr(cls):
    return any("__repr__" in vars(base) for base in cls.__mro__ if base.__module__ == "_nubrix")


def test_every_class_has_a_repr_of_its_own():
    assert [c.__name__ for c in CLASSES if not own_repr(c)] == []


def is_value_class(cls):
    # Configs, weights and plain values compare by value; results by identity.
    return cls not in ENUMS and "__eq__" in vars(cls) and cls.__eq__ is not object.__eq__


VALUE_CLASSES = [c for c in CLASSES if is_value_class(c)]


def test_value_classes_are_found():
    names = {c.__name__ for c in VALUE_CLASSES}
    assert {"Coord", "LocationFragilityConfig", "CHBuildConfig", "TileConfig"} <= names


def fields_of(obj):
    """The fields a value's repr shows, in order, with their values."""
    cls = type(obj)
    return {name: getattr(obj, name) for name in obj.__getstate__()[2] and _field_names(cls)}


def _field_names(cls):
    text = repr(cls())
    inner = text[len(cls.__name__) + 1:-1]
    names = []
    depth = 0
    start = 0
    for i, ch in enumerate(inner):
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            names.append(inner[start:i].split("=", 1)[0].strip())
            start = i + 1
    if inner.strip():
        names.append(inner[start:].split("=", 1)[0].strip())
    return names


def changed(value):
    """A value of the same type different from `value`."""
    if isinstance(value, bool):
        return not value
    if isinstance(value, enum.Enum) or hasattr(type(value), "__members__"):
        members = list(type(value).__members__.values())
        return next((m for m in members if m != value), value)
    if isinstance(value, int):
        return value + 1
    if isinstance(value, float):
        return 0.5 if value == 0.0 else value * 0.5 if math.isfinite(value) else 1.0
    if isinstance(value, nb.Coord):
        return nb.Coord(lat=value.lat + 1.0, lon=value.lon - 1.0)
    return value


@pytest.mark.parametrize("cls", VALUE_CLASSES, ids=lambda c: c.__name__)
def test_repr_types_back_in(cls):
    default = cls()
    assert eval(repr(default), NAMESPACE) == default
    names = _field_names(cls)
    other = cls()
    for name in names:
        try:
            setattr(other, name, changed(getattr(default, name)))
        except (TypeError, ValueError):
            pass  # a field whose neighbours bound it; the default stays
    back = eval(repr(other), NAMESPACE)
    assert back == other, repr(other)


def ring_of(count):
    return nb.Polygon(vertices=[nb.Coord(lat=0.5 * i, lon=-0.25 * i) for i in range(count)])


# Every list field of a config, with a value of `count` items: (class, field, value).
LONG_LISTS = [
    (nb.BetweennessConfig, "edge_capacity", lambda n: [0.25 * i for i in range(n)]),
    (nb.CascadeFragilityConfig, "trigger_edges", lambda n: [(i, i + 1) for i in range(n)]),
    (nb.EdgeCategoryLabels, "categories", lambda n: [i % 5 for i in range(n)]),
    (nb.Polygon, "vertices", lambda n: ring_of(n).vertices),
    (nb.ReducedGraphConfig, "precomputed_centrals", lambda n: list(range(n))),
    (nb.SamplerConfig, "weights", lambda n: [1.0 / (i + 1) for i in range(n)]),
    (nb.ScenarioConfig, "blocked_edges", lambda n: [(2 * i, 2 * i + 1) for i in range(n)]),
    (nb.StochasticFragilityConfig, "exceedance_thresholds", lambda n: [1.0 + i for i in range(n)]),
    (nb.StochasticFragilityConfig, "od_pairs", lambda n: [(i, n - i) for i in range(n)]),
    (nb.RegionSpec, "boundary", ring_of),
    (nb.TileConfig, "location_config", lambda n: nb.LocationFragilityConfig(radius_meters=float(n))),
]


@pytest.mark.parametrize("count", [7, 10, 100])
@pytest.mark.parametrize("cls, field, make", LONG_LISTS, ids=[f"{c[0].__name__}.{c[1]}" for c in LONG_LISTS])
def test_a_config_holding_a_long_list_types_back_in(cls, field, make, count):
    """Once a list of more than six items showed as "[a, b, c, ... (7 items)]", a
    SyntaxError; a config shows its lists whole, up to pandas' max_seq_items of 100."""
    config = cls(**{field: make(count)})
    text = repr(config)
    assert "items)" not in text
    assert eval(text, NAMESPACE) == config


def test_longer_lists_are_summarised_as_pandas_summarises_sequences():
    config = nb.BetweennessConfig(edge_capacity=[1.0] * 101)
    assert repr(config).endswith("edge_capacity=[1.0, 1.0, 1.0, ... (101 items)])")
    # Results keep their summaries of a few items.
    result = nb.dijkstra(nb.make_grid_graph(1, 7), 0)
    assert repr(result) == "DijkstraResult(distances=[7 items], predecessors=[7 items])"


@pytest.mark.parametrize("cls", VALUE_CLASSES, ids=lambda c: c.__name__)
def test_keywords_set_the_fields(cls):
    names = _field_names(cls)
    default = cls()
    kwargs = {name: getattr(default, name) for name in names}
    assert cls(**kwargs) == default
    with pytest.raises(TypeError, match="unexpected keyword argument 'no_such_field'"):
        cls(no_such_field=1)


def test_keyword_values_of_the_wrong_type_name_their_keyword():
    with pytest.raises(TypeError, match=r"^LocationFragilityConfig\(\) argument 'center': "):
        nb.LocationFragilityConfig(center=(43.73, 7.42))
    with pytest.raises(TypeError, match=r"^Coord\(\) argument 'lat': "):
        nb.Coord(lat="north", lon=7.42)


def test_keyword_values_are_checked_as_assignments():
    with pytest.raises(TypeError, match="LocationFragilityConfig.angular_bins"):
        nb.LocationFragilityConfig(angular_bins=-1)
    config = nb.LocationFragilityConfig(center=nb.Coord(lat=43.73, lon=7.42), radius_meters=2000.0)
    assert (config.center.lat, config.center.lon, config.radius_meters) == (43.73, 7.42, 2000.0)
    assert nb.Coord(lat=1.0, lon=2.0) == nb.Coord(1.0, 2.0)


@pytest.fixture(scope="module")
def grid():
    return nb.make_grid_graph(30, 30)


def test_results_are_summarised(grid):
    result = nb.dijkstra(grid, 0)
    text = repr(result)
    assert text == "DijkstraResult(distances=[900 items], predecessors=[900 items])"
    short = nb.dijkstra(nb.Graph.from_edges(2, [(0, 1, 1.5)]), 0)
    assert repr(short) == "DijkstraResult(distances=[0.0, 1.5], predecessors=[4294967295, 0])"
    betweenness = nb.edge_betweenness(grid)
    assert repr(betweenness).startswith("BetweennessResult(edge_scores=[3480 items], node_scores=[900 items]")


def test_bound_objects_name_what_they_read(grid):
    ch = nb.build_ch(grid)
    index = nb.ShortcutIndex(ch)
    assert repr(nb.CHQuery(ch)) == f"CHQuery(ch={ch!r})"
    assert repr(nb.BlockedCHQuery(ch, index, grid)) == f"BlockedCHQuery(ch={ch!r}, idx={index!r}, graph={grid!r})"
    assert repr(nb.EdgeSampler(grid)) == f"EdgeSampler(graph={grid!r})"


def test_number_lists_of_results_have_array_views(grid):
    result = nb.edge_betweenness(grid)
    scores = result.edge_scores_array
    assert scores.dtype == np.float64 and not scores.flags.writeable
    assert scores.tolist() == result.edge_scores  # the list stays a new list on every read
    assert result.edge_scores is not result.edge_scores
    with pytest.raises(ValueError):
        scores[0] = 1.0
    assert np.shares_memory(result.edge_scores_array, scores)
    ch = nb.build_ch(grid)
    # the view keeps its result alive
    path = nb.route_fragility(ch, nb.ShortcutIndex(ch), grid, 0, 899).primary_path_array
    gc.collect()
    assert path.dtype == np.uint32
    assert path.tolist() == nb.route_fragility(ch, nb.ShortcutIndex(ch), grid, 0, 899).primary_path
