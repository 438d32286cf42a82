"""One comparison for the round-trip tests: two values are the same when they have the
same type and the same bits, records compared attribute by attribute."""
import inspect
import struct

import numpy as np

import _nubrix as nb


def public_fields(cls):
    """Names of the public attributes (properties) of a record class, its bases' included."""
    return [name for name, member in inspect.getmembers(cls)
            if not name.startswith("_") and isinstance(member, property)]


def is_record(value):
    return type(value).__module__ == nb.__name__ and not hasattr(type(value), "__members__")


def assert_same(a, b, where="value", probes=None):
    """Asserts that a and b are the same value: same type; arrays and floats bit for bit
    (NaN payloads and signed zeros included); graphs by their arrays; records attribute
    by attribute, plus what probes[type](record) gives (the answers of its methods)."""
    probes = probes or {}
    assert type(a) is type(b), f"{where}: {type(a).__name__} != {type(b).__name__}"
    from nubrix.results import NetworkResult

    if isinstance(a, NetworkResult):  # a result in a network's ids: its network and its record
        assert a.fingerprint == b.fingerprint, f"{where}: results of two networks"
        assert_same(a.native, b.native, where + ".native", probes)
    elif isinstance(a, nb.Graph):
        assert_same(a.node_count, b.node_count, where + ".node_count")
        assert_same(a.to_coo(), b.to_coo(), where + ".to_coo()")
        assert_same(a.node_coordinates(), b.node_coordinates(), where + ".node_coordinates()")
    elif isinstance(a, np.ndarray):
        assert (a.dtype, a.shape) == (b.dtype, b.shape), f"{where}: {a.dtype}{a.shape} != {b.dtype}{b.shape}"
        assert a.tobytes() == b.tobytes(), f"{where}: {a!r} != {b!r}"
    elif isinstance(a, float):
        assert struct.pack("<d", a) == struct.pack("<d", b), f"{where}: {a!r} != {b!r}"
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), f"{where}: {len(a)} items != {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            assert_same(x, y, f"{where}[{i}]", probes)
    elif isinstance(a, dict):
        assert sorted(a) == sorted(b), f"{where}: keys differ"
        for key in a:
            assert_same(a[key], b[key], f"{where}[{key!r}]", probes)
    elif is_record(a):
        for name in public_fields(type(a)):
            assert_same(getattr(a, name), getattr(b, name), f"{where}.{name}", probes)
        probe = probes.get(type(a))
        if probe is not None:
            assert_same(probe(a), probe(b), f"{where} (methods)", probes)
    else:
        assert a == b, f"{where}: {a!r} != {b!r}"
