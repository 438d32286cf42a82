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
