"""The networkx backend's tests' notion of one answer: networkx's result and the backend's
are the same when equal, of the same types (dict keys and set members included, which
compare equal across int, float, bool and NumPy's scalars) and in the same iteration order."""


def same(a, b):
    """Asserts that a is b's answer: equal, of the same types, in the same order."""
    if isinstance(b, dict):
        assert isinstance(a, dict) and list(a) == list(b), (a, b)
        assert [type(key) for key in a] == [type(key) for key in b], (a, b)
        for key in b:
            same(a[key], b[key])
    elif isinstance(b, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b), (a, b)
        for x, y in zip(a, b):
            same(x, y)
    elif isinstance(b, (set, frozenset)):
        assert type(a) is type(b) and a == b and list(a) == list(b), (a, b)
        assert [type(x) for x in a] == [type(x) for x in b], (a, b)
    else:
        assert type(a) is type(b) and (a == b or (a != a and b != b)), (a, b)
