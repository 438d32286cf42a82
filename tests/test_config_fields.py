"""Integer fields of config records: a value out of the field's range, or no integer at
all, is refused with a TypeError naming the class, the field and the allowed range,
and the field keeps its value; values in range are taken as before (ints, objects
with __index__, bools)."""
import inspect
import re

import numpy as np
import pytest

import _nubrix as nb

U32, U64 = 2**32 - 1, 2**64 - 1


def constructible_classes():
    out = []
    for _, cls in inspect.getmembers(nb, inspect.isclass):
        if cls.__module__ != "_nubrix":
            continue
        try:
            cls()
        except TypeError:
            continue
        out.append(cls)
    return out


def integer_fields():
    """(class, field) for every settable property whose default value is a plain int."""
    fields = []
    for cls in constructible_classes():
        obj = cls()
        for name, member in vars(cls).items():
            if isinstance(member, property) and member.fset is not None and type(getattr(obj, name)) is int:
                fields.append((cls, name))
    return fields


FIELDS = integer_fields()


def test_the_fields_walked_include_every_kind_of_config():
    names = {f"{cls.__name__}.{name}" for cls, name in FIELDS}
    assert {"LocationFragilityConfig.angular_bins", "EnsembleConfig.num_runs", "WeightSensitivityConfig.grid_points",
            "CountyFragilityConfig.od_sample_count", "ProgressiveFragilityConfig.monte_carlo_runs",
            "SamplerConfig.seed", "CHBuildConfig.batch_size", "RegionPair.region_a"} <= names


@pytest.mark.parametrize("cls, name", FIELDS, ids=lambda x: getattr(x, "__name__", x))
def test_every_integer_field_names_itself_when_a_value_does_not_fit(cls, name):
    obj = cls()
    before = getattr(obj, name)
    prefix = f"{cls.__name__}.{name}: expected an integer from "
    for bad, shown in ((2**64 + 5, str(2**64 + 5)), (-(2**63) - 5, str(-(2**63) - 5)), ("7", "str"),
                       (2.0, "float"), (None, "NoneType")):
        with pytest.raises(TypeError, match="^" + re.escape(prefix) + r"-?\d+ to \d+, got " + re.escape(shown) + "$"):
            setattr(obj, name, bad)
        assert getattr(obj, name) == before


@pytest.mark.parametrize("cls, name, low, high", [
    (nb.LocationFragilityConfig, "angular_bins", 0, U32),
    (nb.LocationFragilityConfig, "seed", 0, U64),
    (nb.EnsembleConfig, "num_runs", 0, U32),
    (nb.WeightSensitivityConfig, "grid_points", 0, U32),
    (nb.ProgressiveFragilityConfig, "monte_carlo_runs", 0, U32),
    (nb.InterRegionFragilityConfig, "k_max", 0, U32),
    (nb.StochasticFragilityConfig, "center", 0, U32),
    (nb.CascadeFragilityConfig, "max_iterations", 0, U32),
    (nb.SamplerConfig, "grid_rows", 0, U32),
    (nb.CoarseningConfig, "min_border_edges", 0, U32),
    (nb.CHBuildConfig, "batch_size", 0, U32),
    (nb.RegionPair, "region_a", -(2**31), 2**31 - 1),
])
def test_the_message_gives_the_range_of_the_field_and_its_ends_are_accepted(cls, name, low, high):
    obj = cls()
    for bad in (low - 1, high + 1):
        with pytest.raises(TypeError) as info:
            setattr(obj, name, bad)
        assert str(info.value) == f"{cls.__name__}.{name}: expected an integer from {low} to {high}, got {bad}"
    for good in (low, high, np.uint8(7), True):
        setattr(obj, name, good)
        assert getattr(obj, name) == int(good) and type(getattr(obj, name)) is int


def test_a_nested_config_reports_its_own_class():
    c = nb.TileConfig()
    with pytest.raises(TypeError, match=r"^LocationFragilityConfig\.monte_carlo_runs: expected an integer from 0 to "
                                        r"4294967295, got -1$"):
        c.location_config.monte_carlo_runs = -1


# ---------------------------------------------------------------------------------------------
# enum fields: pybind11's enum classes make a member of any integer (SelectionStrategy(99)),
# which no analysis knows; such a value is refused on assignment and in a pickled state.


def is_enum_member(value):
    return hasattr(type(value), "__members__") and not isinstance(value, type)


def enum_fields():
    """(class, field, index in the state) of every enum field that a constructible class
    shows as a settable attribute or keeps in its state."""
    fields = []
    for cls in constructible_classes():
        obj = cls()
        if not hasattr(obj, "__getstate__") or not isinstance(obj.__getstate__(), tuple):
            continue
        for index, value in enumerate(obj.__getstate__()[2]):
            if is_enum_member(value):
                name = next((n for n, m in vars(cls).items()
                             if isinstance(m, property) and getattr(obj, n) is not None and getattr(obj, n) == value
                             and type(getattr(obj, n)) is type(value)), None)
                fields.append((cls, name, index))
    return fields


ENUM_FIELDS = enum_fields()


def test_the_enum_fields_walked_include_every_enum_of_a_config():
    names = {f"{cls.__name__}.{name}" for cls, name, _ in ENUM_FIELDS}
    assert {"LocationFragilityConfig.strategy", "ProgressiveFragilityConfig.selection_strategy",
            "ProgressiveFragilityConfig.recompute_mode", "SamplerConfig.strategy", "StochasticFragilityConfig.target",
            "ReducedGraphConfig.method", "ItdkConfig.expansion"} <= names


def outside(enum):
    """A value of `enum` that is none of its members."""
    return enum(max(int(m) for m in enum.__members__.values()) + 97)


@pytest.mark.parametrize("cls, name, index", ENUM_FIELDS, ids=lambda x: getattr(x, "__name__", str(x)))
def test_an_enum_value_outside_its_enum_is_refused(cls, name, index):
    obj = cls()
    enum = type(obj.__getstate__()[2][index])
    bad = outside(enum)
    if name is not None:
        before = getattr(obj, name)
        with pytest.raises(ValueError, match=rf"^{cls.__name__}\.{name}: the value {int(bad)} is no member of "):
            setattr(obj, name, bad)
        assert getattr(obj, name) == before
        for member in enum.__members__.values():
            setattr(obj, name, member)
            assert getattr(obj, name) == member
    state_name, revision, values = obj.__getstate__()
    forged = (state_name, revision, values[:index] + (bad,) + values[index + 1:])
    with pytest.raises(ValueError, match=rf"^{cls.__name__} pickle state: field '\w+': the value {int(bad)} is no "
                                         rf"member of {enum.__qualname__} \(") as error:
        cls.__new__(cls).__setstate__(forged)
    assert name is None or f"field '{name}'" in str(error.value)


def bridge_classification():
    g = nb.make_tree_with_bridges(8, 0, 1)
    labels = nb.EdgeCategoryLabels()
    labels.categories = [0] * g.edge_count
    return nb.classify_bridges(g, nb.make_category_filter(labels, 0))


def with_outside_member(values):
    """values with its first enum member, or the first item of its first list of members,
    replaced by a value outside that enum."""
    for i, v in enumerate(values):
        if is_enum_member(v):
            return values[:i] + (outside(type(v)),) + values[i + 1:]
        if isinstance(v, list) and v and is_enum_member(v[0]):
            return values[:i] + ([outside(type(v[0]))] + v[1:],) + values[i + 1:]
    raise AssertionError("no enum in the state")


@pytest.mark.parametrize("make", [lambda: nb.dataset_catalog()[0], bridge_classification],
                         ids=["DatasetInfo", "BridgeClassification-list"])
def test_an_enum_value_outside_its_enum_is_refused_in_a_result_state(make):
    result = make()
    name, revision, values = result.__getstate__()
    cls = type(result)
    with pytest.raises(ValueError, match=rf"^{name} pickle state: field '\w+': the value \d+ is no member of "):
        cls.__new__(cls).__setstate__((name, revision, with_outside_member(values)))


def test_a_flag_enum_takes_any_union_of_its_members_and_nothing_else():
    info = nb.dataset_catalog()[0]
    name, revision, values = info.__getstate__()
    index = next(i for i, v in enumerate(values) if isinstance(v, nb.Feature))
    union = int(nb.Feature.NODE_COORDS) | int(nb.Feature.CAPACITY) | int(nb.Feature.HAZARD_PROB)

    def load(value):
        out = nb.DatasetInfo.__new__(nb.DatasetInfo)
        out.__setstate__((name, revision, values[:index] + (value,) + values[index + 1:]))
        return out

    assert int(load(nb.Feature(union)).features) == 1 + 4 + 256
    with pytest.raises(ValueError, match=r"^DatasetInfo pickle state: field 'features': the value 1025 is no "
                                         r"combination of the members of Feature \(NONE, NODE_COORDS, "):
        load(nb.Feature(1024 + 1))


def test_list_fields_read_as_copies_say_so():
    """Changing the list a list field gives changes nothing: its docstring (and stub) says so,
    and how to change the field."""
    import _nubrix

    config = _nubrix.ScenarioConfig()
    config.blocked_edges.append((0, 1))
    assert config.blocked_edges == []
    doc = _nubrix.ScenarioConfig.blocked_edges.__doc__
    assert "Reading gives a copy of the list" in doc and "obj.blocked_edges = [...]" in doc
    config.blocked_edges = [(0, 1)]
    assert config.blocked_edges == [(0, 1)]
