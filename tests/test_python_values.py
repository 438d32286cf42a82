"""Configs, weights and plain values behave as Python values: a readable repr of
every field, equality by value (and so no hash, since they can change), and pickle,
copy and deepcopy that give an equal object. Run over every class of the module
that can be made with no arguments, with each settable field changed in turn, so a
field left out of the repr, the comparison or the pickled state shows up."""
import copy
import inspect
import pickle

import pytest

import _nubrix as nb


def value_classes():
    out = []
    for name, cls in inspect.getmembers(nb, inspect.isclass):
        if cls.__module__ != "_nubrix" or hasattr(cls, "__members__"):
            continue
        if cls.__dict__.get("__eq__") is None:
            continue  # identity equality: results, graphs, queries
        out.append(cls)
    return out


def settable_fields(cls):
    return [name for name, member in vars(cls).items() if isinstance(member, property) and member.fset is not None]


def changed(value):
    """A value of the same kind that differs from `value`, or None where none is obvious."""
    if isinstance(value, bool):
        return not value
    if isinstance(value, int) and not hasattr(type(value), "__members__"):
        return value - 1 if value > 0 else value + 1  # stays inside an unsigned field's range
    if isinstance(value, float):
        return 0.25 if value == 0.5 else 0.5  # held exactly in single precision too
    if isinstance(value, str):
        return value + "x"
    if hasattr(type(value), "__members__"):
        members = [m for m in type(value).__members__.values() if m != value]
        return members[0] if members else None
    if isinstance(value, nb.Coord):
        return nb.Coord(value.lat + 1.0, value.lon - 2.0)
    if isinstance(value, list):
        return None
    if type(value).__module__ == "_nubrix" and type(value).__dict__.get("__eq__") is not None:
        other = type(value)()
        for field in settable_fields(type(value)):
            new = changed(getattr(other, field))
            if new is not None:
                setattr(other, field, new)
                return other
    return None


VALUE_CLASSES = value_classes()


def test_the_plain_values_named_by_users_are_among_them():
    names = {cls.__name__ for cls in VALUE_CLASSES}
    for name in ["Coord", "Polygon", "RegionSpec", "RegionPair", "LocationFragilityConfig", "CountyFragilityWeights",
                 "CHBuildConfig", "TileConfig", "SamplerConfig"]:
        assert name in names


# Options added beside a record's own fields, which its repr shows only when they are set, so
# that the repr of a record without them reads as it always has.
SHOWN_WHEN_SET = {("CHBuildConfig", "lazy_refresh")}


@pytest.mark.parametrize("cls", VALUE_CLASSES, ids=lambda c: c.__name__)
def test_default_value_repr_equality_and_pickle(cls):
    a, b = cls(), cls()
    assert a == b and not (a != b)
    assert cls.__hash__ is None
    with pytest.raises(TypeError):
        hash(a)
    text = repr(a)
    assert text.startswith(cls.__name__ + "(") and text.endswith(")")
    assert " object at 0x" not in text
    for field in [f for f in vars(cls) if isinstance(vars(cls)[f], property)]:
        if (cls.__name__, field) in SHOWN_WHEN_SET:
            assert f"{field}=" not in text
            continue
        assert f"{field}=" in text
    assert (a == 5) is False and (a != "x") is True
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        loaded = pickle.loads(pickle.dumps(a, protocol=protocol))
        assert type(loaded) is cls and loaded == a
        assert pickle.dumps(loaded, protocol=protocol) == pickle.dumps(a, protocol=protocol)
    assert copy.copy(a) == a and copy.deepcopy(a) == a


CHANGES = [(cls, field) for cls in VALUE_CLASSES for field in settable_fields(cls)]


@pytest.mark.parametrize("cls,field", CHANGES, ids=[f"{c.__name__}.{f}" for c, f in CHANGES])
def test_each_field_takes_part_in_equality_repr_and_pickle(cls, field):
    obj = cls()
    new = changed(getattr(obj, field))
    if new is None:
        pytest.skip(f"no obvious other value for {cls.__name__}.{field}")
    setattr(obj, field, new)
    assert obj != cls()
    assert (f"{field}={new!r}" in repr(obj) or f"{field}={new}" in repr(obj)
            or f"{field}={type(new).__qualname__}.{getattr(new, 'name', '')}" in repr(obj))
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        loaded = pickle.loads(pickle.dumps(obj, protocol=protocol))
        assert loaded == obj and getattr(loaded, field) == new
    deep = copy.deepcopy(obj)
    assert deep == obj
    setattr(deep, field, getattr(cls(), field))
    assert deep != obj  # the copy is independent of the original


def test_nested_values_in_repr_and_long_lists_summarised():
    config = nb.LocationFragilityConfig()
    config.center = nb.Coord(43.73, 7.42)
    config.radius_meters = 2000.0
    config.angular_bins = 12
    text = repr(config)
    assert text.startswith("LocationFragilityConfig(center=Coord(lat=43.73, lon=7.42), radius_meters=2000.0, "
                           "angular_bins=12, ")
    polygon = nb.Polygon()
    polygon.vertices = [nb.Coord(float(i), 0.0) for i in range(1000)]
    assert len(repr(polygon)) < 200 and "1000" in repr(polygon)
    assert repr(nb.Coord(1.5, -2.0)) == "Coord(lat=1.5, lon=-2.0)"


def test_equality_follows_python_rules_for_nan_and_types():
    nan = float("nan")
    assert nb.Coord(nan, 0.0) != nb.Coord(nan, 0.0)
    assert nb.Coord(0.0, 0.0) == nb.Coord(-0.0, 0.0)
    assert nb.Coord(1.0, 2.0) != nb.RegionPair()
    assert isinstance(nb.Coord.__eq__(nb.Coord(), 3), type(NotImplemented))


def test_enum_members_pickle_under_every_protocol():
    for member in nb.SelectionStrategy.__members__.values():
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(pickle.dumps(member, protocol=protocol)) == member


@pytest.mark.parametrize("state,message", [
    (("\udcff", 1, (1.0, 2.0)), "it is the state of"),  # a name that does not encode as UTF-8
    (("Coord", 1, (True, 2.0)), "field 'lat' must be float, got bool"),
], ids=["surrogate-name", "bool-for-float"])
def test_forged_value_states_are_value_errors(state, message):
    with pytest.raises(ValueError, match=message):
        nb.Coord.__new__(nb.Coord).__setstate__(state)


def test_a_forged_nested_record_names_the_class_it_expects():
    name, revision, values = nb.LocationFragilityConfig().__getstate__()
    forged = (name, revision, (5,) + values[1:])
    with pytest.raises(ValueError, match="field 'center' must be a Coord, got int"):
        nb.LocationFragilityConfig.__new__(nb.LocationFragilityConfig).__setstate__(forged)
