"""The graph file: round trips, version-1 files, bad files and fuzzing."""
import math
import os
import struct

import numpy as np
import pytest

import _nubrix as nb
from file_fuzz import damaged_copies


def arrays(g):
    return [a.tolist() for a in g.to_coo()] + [g.node_coordinates().tolist()]


def header(version=2, flags=0):
    return b"NBRX" + struct.pack("<II", version, flags)


def counted(fmt, values):
    return struct.pack("<Q", len(values)) + b"".join(struct.pack("<" + fmt, *(v if isinstance(v, tuple) else (v,))) for v in values)


@pytest.fixture
def multigraph():
    return nb.Graph.from_coo(
        4, [0, 0, 1, 3, 3], [1, 1, 1, 0, 3], [1.5, 2.5, 0.0, math.inf, 7.0],
        coords=[[43.7, 7.4], [-33.9, 151.2], [0.0, -0.0], [1e-300, 180.0]],
    )


def test_round_trip_is_bit_exact(tmp_path, multigraph):
    path = str(tmp_path / "g.nbrx")
    multigraph.save(path)
    loaded = nb.Graph.load(path)
    assert arrays(loaded) == arrays(multigraph)
    assert np.signbit(loaded.node_coordinates()[2, 1])


def test_file_layout(tmp_path):
    g = nb.Graph.from_coo(2, [0], [1], [2.5])
    path = tmp_path / "g.nbrx"
    g.save(str(path))
    expected = header(2, 0) + counted("I", [0, 1, 1]) + counted("I", [1]) + counted("d", [2.5])
    assert path.read_bytes() == expected


def test_empty_graph_file(tmp_path):
    path = tmp_path / "empty.nbrx"
    nb.Graph([], [], []).save(str(path))
    assert path.read_bytes() == header() + counted("I", [0]) + counted("I", []) + counted("d", [])
    g = nb.Graph.load(str(path))
    assert (g.node_count, g.edge_count) == (0, 0)


def test_version_1_file(tmp_path):
    data = header(1, 1) + counted("I", [0, 1, 2]) + counted("IId", [(1, 0xDEAD, 2.5), (0, 0, 4.0)])
    data += counted("dd", [(1.0, 2.0), (3.0, 4.0)])
    path = tmp_path / "v1.nbrx"
    path.write_bytes(data)
    g = nb.Graph.load(str(path))
    assert arrays(g) == [[0, 1], [1, 0], [2.5, 4.0], [[1.0, 2.0], [3.0, 4.0]]]


def test_flags_other_than_bit_0_are_ignored_and_trailing_bytes_too(tmp_path):
    data = header(2, 2) + counted("I", [0, 0]) + counted("I", []) + counted("d", []) + b"junk"
    path = tmp_path / "f.nbrx"
    path.write_bytes(data)
    g = nb.Graph.load(str(path))
    assert g.node_count == 1 and not g.has_coordinates


GOOD = header(2, 1) + counted("I", [0, 1, 1]) + counted("I", [1]) + counted("d", [2.0]) + counted("dd", [(1.0, 2.0), (3.0, 4.0)])


@pytest.mark.parametrize(
    "data, error, message",
    [
        (b"NBR", RuntimeError, "^Invalid magic: expected NBRX$"),
        (b"XBRX" + GOOD[4:], RuntimeError, "^Invalid magic: expected NBRX$"),
        (b"NBRX\x02\x00", RuntimeError, "^Failed to read uint32$"),
        (header(3), RuntimeError, "^Unsupported graph version: 3$"),
        (header(0xFFFFFFFF), RuntimeError, "^Unsupported graph version: 4294967295$"),
        (header(2) + b"\x01\x00", RuntimeError, "^Failed to read vector size$"),
        (GOOD[:-5], RuntimeError, "^Failed to read vector data$"),
        (header(2) + struct.pack("<Q", 2**62), RuntimeError, "^Failed to read vector data$"),
        (header(2) + counted("I", [0, 1]) + counted("I", [5]) + counted("d", [1.0]), ValueError, "target"),
        (header(2) + counted("I", [0, 1]) + counted("I", [0]) + counted("d", [-1.0]), ValueError, "weight"),
        (header(2) + counted("I", [0, 1]) + counted("I", [0, 0]) + counted("d", [1.0]), ValueError, "same length"),
        (header(2, 1) + counted("I", [0, 0, 0]) + counted("I", []) + counted("d", []) + counted("dd", [(1.0, 2.0)]),
         RuntimeError, "1 coordinates for 2 nodes"),
    ],
)
def test_bad_files(tmp_path, data, error, message):
    path = tmp_path / "bad.nbrx"
    path.write_bytes(data)
    with pytest.raises(error, match=message):
        nb.Graph.load(str(path))


def test_file_errors(tmp_path):
    missing = str(tmp_path / "missing.nbrx")
    with pytest.raises(RuntimeError, match="^Cannot open file for reading: " + missing):
        nb.Graph.load(missing)
    target = str(tmp_path / "no_such_dir" / "g.nbrx")
    with pytest.raises(RuntimeError, match="^Cannot open file for writing: "):
        nb.Graph([], [], []).save(target)
    with pytest.raises(ValueError, match="NUL"):
        nb.Graph.load(str(tmp_path / "a\0b"))


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_failed_write_is_reported():
    g = nb.Graph.from_coo(1000, np.arange(1000), np.arange(1000), np.ones(1000))
    with pytest.raises(RuntimeError, match="^Failed to write file: /dev/full$"):
        g.save("/dev/full")


def test_fuzzed_files_fail_cleanly(tmp_path, multigraph):
    """Truncations, flipped bytes and huge counts: an exception or a valid graph, never a crash."""
    path = tmp_path / "g.nbrx"
    multigraph.save(str(path))
    good = path.read_bytes()
    huge = struct.pack("<Q", 0xFFFFFFFFFFFFFFF0)
    cases = damaged_copies(good, 1, 400, [(offset, huge) for offset in (12, 12 + 8 + 20, len(good) - 8 * 9)])
    fuzz = tmp_path / "fuzz.nbrx"
    for data in cases:
        fuzz.write_bytes(data)
        try:
            g = nb.Graph.load(str(fuzz))
        except (RuntimeError, ValueError):
            continue
        # Whatever loads must be a consistent graph.
        s, t, w = g.to_coo()
        assert len(s) == g.edge_count and (t < max(g.node_count, 1)).all()
        assert not np.isnan(w).any() and (w >= 0).all()
