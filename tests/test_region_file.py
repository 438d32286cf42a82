"""The region-assignment file: layout (version 2 with the coordinate fingerprint and a
checksum, version 1 as written before), round trips, errors, damaged files and fuzzing."""
import os
import re
import struct
import threading

import numpy as np
import pytest

import _nubrix as nb
from file_fuzz import damaged_copies
from format_versions import region_v1, with_checksum
from region_oracle import region_spec

SQUARES = [[(k, 0), (k, 1), (k + 1, 1), (k + 1, 0)] for k in range(3)]


def assign(points, regions):
    coords = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    empty = np.zeros(0, dtype=np.uint32)
    g = nb.Graph.from_coo(len(coords), empty, empty, np.zeros(0), coords=coords)
    return g, nb.assign_nodes_to_regions(g, regions)


def record(text):
    data = text.encode("utf-8")
    return struct.pack("<I", len(data)) + data


def file_bytes(index, counts, unassigned, names, version=1, fingerprint=0):
    """A file of version 1, or of version 2 with `fingerprint` and a right checksum."""
    out = b"NUBR" + struct.pack("<IIII", version, len(index), len(counts), unassigned)
    if version >= 2:
        out += struct.pack("<Q", fingerprint)
    out += struct.pack(f"<{len(index)}i", *index) + struct.pack(f"<{len(counts)}I", *counts)
    out += b"".join(record(i) + record(l) for i, l in names)
    return with_checksum(out) if version >= 2 else out


def fingerprint_of(assignment):
    """The coordinate fingerprint an assignment carries (the last value of its state)."""
    return assignment.__getstate__()[2][-1]


@pytest.fixture
def sample():
    regions = [region_spec(SQUARES[0], "06037", "Los Angeles County"), region_spec(SQUARES[1], "", ""),
               region_spec(SQUARES[2], "72001", "Adjuntas Municipio \u00e9\u6771")]
    return assign([(0.5, 0.5), (9, 9), (2.5, 0.5), (0.2, 0.2), (2.1, 0.9)], regions)


def fields(a):
    return a.region_index, a.region_node_counts, a.unassigned_count, [(r.region_id, r.label) for r in a.regions]


def test_layout_and_round_trip(tmp_path, sample):
    _, a = sample
    path = tmp_path / "a.nubr"
    nb.save_region_assignment(a, str(path))
    names = [("06037", "Los Angeles County"), ("", ""), ("72001", "Adjuntas Municipio \u00e9\u6771")]
    assert fingerprint_of(a) > 0
    assert path.read_bytes() == file_bytes([0, -1, 2, 0, 2], [2, 0, 2], 1, names, 2, fingerprint_of(a))
    assert region_v1(path.read_bytes()) == file_bytes([0, -1, 2, 0, 2], [2, 0, 2], 1, names)
    loaded = nb.load_region_assignment(str(path))
    assert fields(loaded) == fields(a) and fingerprint_of(loaded) == fingerprint_of(a)
    assert all(r.boundary.vertices == [] for r in loaded.regions)
    assert loaded.region_id_of(2) == "72001"
    # Saving what was loaded gives the same bytes.
    again = tmp_path / "b.nubr"
    nb.save_region_assignment(loaded, str(again))
    assert again.read_bytes() == path.read_bytes()


def test_loaded_assignment_serves_the_graph(tmp_path, sample):
    g, a = sample
    path = str(tmp_path / "a.nubr")
    nb.save_region_assignment(a, path)
    loaded = nb.load_region_assignment(path)
    assert nb.boundary_nodes(g, loaded) == nb.boundary_nodes(g, a)
    other, _ = assign([(0.5, 0.5)], [])
    with pytest.raises(ValueError, match="^boundary_nodes: the assignment has 5 region indices for a graph of 1"):
        nb.boundary_nodes(other, loaded)


@pytest.mark.parametrize("nodes, expected", [(0, b""), (3, struct.pack("<3i", -1, -1, -1))])
def test_assignments_without_regions(tmp_path, nodes, expected):
    _, a = assign([(0.5, 0.5)] * nodes, [])
    path = tmp_path / "e.nubr"
    nb.save_region_assignment(a, str(path))
    assert path.read_bytes() == with_checksum(b"NUBR" + struct.pack("<IIIIQ", 2, nodes, 0, nodes, fingerprint_of(a))
                                              + expected)
    assert region_v1(path.read_bytes()) == b"NUBR" + struct.pack("<IIII", 1, nodes, 0, nodes) + expected
    assert fields(nb.load_region_assignment(str(path))) == ([-1] * nodes, [], nodes, [])


def test_saving_replaces_an_existing_file(tmp_path, sample):
    _, a = sample
    path = tmp_path / "a.nubr"
    path.write_bytes(b"x" * 100000)
    nb.save_region_assignment(a, str(path))
    assert fields(nb.load_region_assignment(str(path))) == fields(a)


def test_open_and_write_errors(tmp_path, sample):
    _, a = sample
    missing = str(tmp_path / "missing.nubr")
    with pytest.raises(RuntimeError, match=f"^Cannot open for reading: {missing}$"):
        nb.load_region_assignment(missing)
    target = str(tmp_path / "no_dir" / "a.nubr")
    with pytest.raises(RuntimeError, match=f"^Cannot open for writing: {target}$"):
        nb.save_region_assignment(a, target)
    with pytest.raises(ValueError, match="NUL"):
        nb.save_region_assignment(a, str(tmp_path / "a\0b"))
    with pytest.raises(ValueError, match="NUL"):
        nb.load_region_assignment(str(tmp_path / "a\0b"))
    if os.path.exists("/dev/full"):
        big = assign([(0.5, 0.5)] * 5000, [region_spec(SQUARES[0], "x" * 10000)])[1]
        with pytest.raises(RuntimeError, match="^Failed to write file: /dev/full$"):
            nb.save_region_assignment(big, "/dev/full")


GOOD = file_bytes([0, -1, 1], [1, 1], 1, [("a", "A"), ("bb", "")])
GOOD_2 = file_bytes([0, -1, 1], [1, 1], 1, [("a", "A"), ("bb", "")], 2, 12345)
ENDS = r"\(truncated: the file ends within "
MISMATCH = r"\(checksum mismatch: the file ends with CRC-32 0x[0-9a-f]{8} but its content gives 0x[0-9a-f]{8}; it was " \
           r"damaged after it was written\)"


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", r"^Invalid region assignment file \(bad magic\): "),
        (b"NUB", r"^Invalid region assignment file \(bad magic\): "),
        (b"NUBX" + GOOD[4:], r"^Invalid region assignment file \(bad magic\): "),
        (b"NUBR" + struct.pack("<I", 3) + GOOD[8:], "^Unsupported version 3$"),
        (GOOD_2[:23], "^Invalid region assignment file " + ENDS + "the header"),
        (GOOD_2[:-1], "^Invalid region assignment file " + ENDS + "the checksum"),
        (GOOD_2[:30] + b"\x01" + GOOD_2[31:], "^Invalid region assignment file " + MISMATCH),
        (GOOD_2[:-4] + b"\x00\x00\x00\x00", "^Invalid region assignment file " + MISMATCH),
        (GOOD_2 + b"\x00", r"\(bytes after the checksum\)"),
        (b"NUBR" + struct.pack("<I", 0xFFFFFFFF), "^Unsupported version 4294967295$"),
        (b"NUBR\x01\x00", "^Invalid region assignment file " + ENDS + "the version"),
        (GOOD[:10], "^Invalid region assignment file " + ENDS + "the header"),
        (GOOD[:-1], r"^Invalid region assignment file \(truncated: "),
        (file_bytes([0, -1, 2], [1, 1], 1, [("a", "A"), ("b", "")]), r"node 2 has region index 2, outside -1 to 1\)"),
        (file_bytes([0, -2, 1], [1, 1], 1, [("a", "A"), ("b", "")]), r"node 1 has region index -2"),
        (file_bytes([0, -1, 1], [2, 1], 1, [("a", "A"), ("b", "")]), r"region 0 counts 2 nodes but 1 nodes name it"),
        (file_bytes([0, -1, 1], [1, 1], 0, [("a", "A"), ("b", "")]), r"unassigned count 0 but 1 nodes"),
        (GOOD + b"\x00", r"\(bytes after the last region record\)"),
        (b"NUBR" + struct.pack("<IIII", 1, 0xFFFFFFFF, 0, 0), ENDS + "the announced nodes and regions"),
        (b"NUBR" + struct.pack("<IIII", 1, 0, 0xFFFFFFFF, 0), ENDS + "the announced nodes and regions"),
        (GOOD[:-10] + struct.pack("<I", 0xFFFFFFF0) + GOOD[-6:], ENDS + "a region_id"),
    ],
)
def test_damaged_files(tmp_path, data, message):
    path = tmp_path / "bad.nubr"
    path.write_bytes(data)
    with pytest.raises(RuntimeError, match=message) as info:
        nb.load_region_assignment(str(path))
    if "version" not in message or "truncated" in message:
        assert str(info.value).endswith(": " + str(path))


def test_fuzzed_files_fail_cleanly(tmp_path, sample):
    """Every truncation, random byte flips and huge counts: a RuntimeError naming the
    path, or an assignment that keeps every invariant."""
    _, a = sample
    path = tmp_path / "a.nubr"
    nb.save_region_assignment(a, str(path))
    good = region_v1(path.read_bytes())  # version 1: no checksum
    # Huge values in the counts, the first index and count, and the three string
    # lengths that follow 20 + 4 * 5 + 4 * 3 bytes.
    offsets = [8, 12, 16, 20, 40, 52, 52 + 4 + 5, 52 + 4 + 5 + 4 + 18]
    huge = [struct.pack("<I", v) for v in (0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 1 << 20)]
    cases = damaged_copies(good, 2, 600, [(offset, value) for offset in offsets for value in huge])
    fuzz = tmp_path / "fuzz.nubr"
    loaded = 0
    for data in cases:
        fuzz.write_bytes(data)
        try:
            b = nb.load_region_assignment(str(fuzz))
        except RuntimeError as e:
            assert str(fuzz) in str(e) or str(e).startswith("Unsupported version ")
            continue
        loaded += 1
        index = np.array(b.region_index, dtype=np.int64)
        r = len(b.regions)
        assert ((index >= -1) & (index < r)).all()
        assert b.region_node_counts == np.bincount(index[index >= 0], minlength=r).tolist()
        assert b.unassigned_count == int((index < 0).sum())
    assert loaded > 0  # flips inside the strings still load


def spec(region_id, label):
    s = nb.RegionSpec()
    s.region_id, s.label = region_id, label
    return s


# Each check of a loaded assignment against its own arrays, one forged file each:
# (what, region indices, region counts, unassigned count, message). The pickled state of a
# RegionAssignment is checked by the same function.
CONSISTENCY = [
    ("index at the region count", [0, -1, 2], [1, 1], 1, "node 2 has region index 2, outside -1 to 1"),
    ("index far past the regions", [0, -1, 2**31 - 1], [1, 1], 1,
     "node 2 has region index 2147483647, outside -1 to 1"),
    ("index below -1", [0, -2, 1], [1, 1], 1, "node 1 has region index -2, outside -1 to 1"),
    ("most negative index", [-(2**31), -1, 1], [1, 1], 1, "node 0 has region index -2147483648, outside -1 to 1"),
    ("count above its nodes", [0, -1, 1], [2, 1], 1, "region 0 counts 2 nodes but 1 nodes name it"),
    ("count below its nodes", [0, -1, 1], [1, 0], 1, "region 1 counts 0 nodes but 1 nodes name it"),
    ("unassigned count low", [0, -1, 1], [1, 1], 0, "unassigned count 0 but 1 nodes are unassigned"),
    ("unassigned count high", [0, -1, 1], [1, 1], 2, "unassigned count 2 but 1 nodes are unassigned"),
]
NAMES = [("a", "A"), ("bb", "")]


@pytest.mark.parametrize("version", [1, 2])
@pytest.mark.parametrize("what, index, counts, unassigned, message", CONSISTENCY, ids=[r[0] for r in CONSISTENCY])
def test_every_consistency_check(tmp_path, what, index, counts, unassigned, message, version):
    """Version 2 with its checksum right: the arrays are checked after the sum."""
    path = tmp_path / "forged.nubr"
    path.write_bytes(file_bytes(index, counts, unassigned, NAMES, version))
    with pytest.raises(RuntimeError, match="^" + re.escape(f"Invalid region assignment file ({message}): {path}") + "$"):
        nb.load_region_assignment(str(path))
    state = ("RegionAssignment", 1, (np.array(index, np.int32), [spec(i.encode(), l.encode()) for i, l in NAMES],
                                     np.array(counts, np.uint32), unassigned))
    with pytest.raises(ValueError, match="^" + re.escape("RegionAssignment pickle state: " + message) + "$"):
        nb.RegionAssignment.__new__(nb.RegionAssignment).__setstate__(state)


def test_a_counts_array_of_another_length_is_refused_in_a_state():
    # The file has one count per region by its layout; a state need not.
    state = ("RegionAssignment", 1, (np.array([0, -1], np.int32), [spec(b"a", b"A")], np.array([1, 0], np.uint32), 1))
    with pytest.raises(ValueError, match=r"^RegionAssignment pickle state: 2 region counts for 1 regions$"):
        nb.RegionAssignment.__new__(nb.RegionAssignment).__setstate__(state)


# Each bound of the layout, one forged file each: (what, bytes, the part named as cut short).
LAYOUT = [
    ("version cut short", b"NUBR\x01\x00", "the version"),
    ("header cut short", GOOD[:19], "the header"),
    ("nodes past the end", b"NUBR" + struct.pack("<IIII", 1, 2, 0, 2) + struct.pack("<i", -1),
     "the announced nodes and regions"),
    ("regions past the end", b"NUBR" + struct.pack("<IIII", 1, 0, 1, 0) + b"\0" * 11, "the announced nodes and regions"),
    ("region_id past the end", GOOD[:-10] + struct.pack("<I", 7) + GOOD[-6:], "a region_id"),
    ("label past the end", GOOD[:-4] + struct.pack("<I", 1), "a label"),
    ("label length cut short", GOOD[:-2], "a label"),
]


@pytest.mark.parametrize("what, data, part", LAYOUT, ids=[r[0] for r in LAYOUT])
def test_every_layout_bound(tmp_path, what, data, part):
    path = tmp_path / "forged.nubr"
    path.write_bytes(data)
    expected = f"Invalid region assignment file (truncated: the file ends within {part}): {path}"
    with pytest.raises(RuntimeError, match="^" + re.escape(expected) + "$"):
        nb.load_region_assignment(str(path))


def through_a_pipe(data):
    """Loads `data` from a pipe (a stream that cannot tell its size), written meanwhile."""
    read, write = os.pipe()

    def feed():
        try:
            os.write(write, data)
        finally:
            os.close(write)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        return nb.load_region_assignment(f"/dev/fd/{read}")
    finally:
        feeder.join()
        os.close(read)


@pytest.mark.skipif(not os.path.exists("/dev/fd"), reason="needs /dev/fd")
def test_a_pipe_is_bounded_by_the_bytes_that_arrive():
    # No size to bound the counts by: the region count is refused on its own, and arrays
    # end where the bytes end.
    with pytest.raises(RuntimeError, match=r"\(region count 2147483648 exceeds 2\^31 - 1\)"):
        through_a_pipe(b"NUBR" + struct.pack("<IIII", 1, 0, 2**31, 0))
    with pytest.raises(RuntimeError, match=r"\(truncated: the file ends within the region indices\)"):
        through_a_pipe(b"NUBR" + struct.pack("<IIII", 1, 2**30, 0, 0) + b"\0" * 100)
    with pytest.raises(RuntimeError, match=r"\(truncated: the file ends within the region counts\)"):
        through_a_pipe(b"NUBR" + struct.pack("<IIII", 1, 0, 2**30, 0) + b"\0" * 100)
    assert through_a_pipe(GOOD).region_index == [0, -1, 1]
    assert through_a_pipe(GOOD_2).region_index == [0, -1, 1]
    with pytest.raises(RuntimeError, match=MISMATCH):
        through_a_pipe(GOOD_2[:-1] + bytes([GOOD_2[-1] ^ 1]))
