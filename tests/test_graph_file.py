"""The graph file: round trips, the layout of version 3 (the graph's fingerprints and a
checksum), versions 1 and 2 as written before, bad files and fuzzing."""
import math
import os
import pickle
import re
import struct
import zlib

import numpy as np
import pytest

import _nubrix as nb
from file_fuzz import damaged_copies
from format_versions import graph_v2, with_checksum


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


def edge_fingerprint_of(g):
    """The edge fingerprint of g as its hierarchy file stores it (after the node count)."""
    return struct.unpack_from("<Q", bytes(nb.build_ch(g).__getstate__()[2]), 12)[0]


def test_file_layout(tmp_path):
    g = nb.Graph.from_coo(2, [0], [1], [2.5])
    path = tmp_path / "g.nbrx"
    g.save(str(path))
    data = path.read_bytes()
    edges, places = struct.unpack_from("<QQ", data, 12)
    body = counted("I", [0, 1, 1]) + counted("I", [1]) + counted("d", [2.5])
    assert data == with_checksum(header(3, 0) + struct.pack("<QQ", edges, places) + body)
    assert zlib.crc32(data[:-4]) == struct.unpack("<I", data[-4:])[0]
    # The fingerprint a hierarchy of the graph carries; the coordinate one differs from it.
    assert edges == edge_fingerprint_of(g) and places not in (0, edges)
    # Version 2, as written before: the same without fingerprints and sum.
    assert graph_v2(data) == header(2, 0) + body
    assert arrays(nb.Graph.load(str(path))) == arrays(g)


def test_empty_graph_file(tmp_path):
    path = tmp_path / "empty.nbrx"
    nb.Graph([], [], []).save(str(path))
    body = counted("I", [0]) + counted("I", []) + counted("d", [])
    data = path.read_bytes()
    assert data[:12] == header(3) and data[28:] == with_checksum(data[:28] + body)[28:]
    assert graph_v2(data) == header() + body
    for form in (data, graph_v2(data)):
        path.write_bytes(form)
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
        (header(4), RuntimeError, "^Unsupported graph version: 4$"),
        (header(3) + b"\x01\x02", RuntimeError, "^Failed to read uint64$"),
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
    """Version 2, which has no checksum: truncations, flipped bytes and huge counts give an
    exception or a valid graph, never a crash."""
    path = tmp_path / "g.nbrx"
    multigraph.save(str(path))
    good = graph_v2(path.read_bytes())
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


def graph_file(offsets, targets, weights, coords=None, version=2, flags=None):
    flags = (0 if coords is None else 1) if flags is None else flags
    data = header(version, flags) + counted("I", offsets)
    if version == 1:
        data += counted("IId", [(t, 0, w) for t, w in zip(targets, weights)])
    else:
        data += counted("I", targets) + counted("d", weights)
    return data + (counted("dd", coords) if coords is not None else b"")


def past_the_end(data, at, count=None):
    """data with the u64 count at byte `at` one more than the bytes after it hold (elements of
    at least one byte), or `count`."""
    return data[:at] + struct.pack("<Q", len(data) - at - 8 + 1 if count is None else count) + data[at + 8:]


TWO = graph_file([0, 1, 1], [1], [2.0], coords=[(1.0, 2.0), (3.0, 4.0)])  # offsets at 12, targets 32,
V1 = graph_file([0, 1, 1], [1], [2.0], version=1)                          # weights 44, coordinates 60

# One forged file per check of the reader and of the arrays it builds the graph from:
# (what, bytes, exception from a file, message). Each check has a row of its own, so that
# a graph breaking a single invariant is refused and removing any one check fails a row.
STRUCTURE = [
    ("flags cut short", header(2)[:10], RuntimeError, "Failed to read uint32"),
    ("offsets count cut short", header(2) + b"\x01\x00", RuntimeError, "Failed to read vector size"),
    ("offsets count past the end", past_the_end(TWO, 12), RuntimeError, "Failed to read vector data"),
    ("targets count past the end", past_the_end(TWO, 32), RuntimeError, "Failed to read vector data"),
    ("weights count past the end", past_the_end(TWO, 44), RuntimeError, "Failed to read vector data"),
    ("coordinates count past the end", past_the_end(TWO, 60), RuntimeError, "Failed to read vector data"),
    ("version-1 records count past the end", past_the_end(V1, 32), RuntimeError, "Failed to read vector data"),
    # Counts that no allocation could satisfy: refused before allocating, not by the allocator.
    ("offsets count huge", past_the_end(TWO, 12, 2**62), RuntimeError, "Failed to read vector data"),
    ("targets count huge", past_the_end(TWO, 32, 2**62), RuntimeError, "Failed to read vector data"),
    ("weights count huge", past_the_end(TWO, 44, 2**61), RuntimeError, "Failed to read vector data"),
    ("coordinates count huge", past_the_end(TWO, 60, 2**60), RuntimeError, "Failed to read vector data"),
    ("version-1 records count huge", past_the_end(V1, 32, 2**60), RuntimeError, "Failed to read vector data"),
    ("weights missing", TWO[:44], RuntimeError, "Failed to read vector size"),
    ("coordinates missing", TWO[:60], RuntimeError, "Failed to read vector size"),
    ("coordinates for fewer nodes", graph_file([0, 1, 1], [1], [2.0], coords=[(1.0, 2.0)]), RuntimeError,
     "Invalid graph file: 1 coordinates for 2 nodes"),
    ("coordinates for more nodes", graph_file([0, 1, 1], [1], [2.0], coords=[(1.0, 2.0)] * 3), RuntimeError,
     "Invalid graph file: 3 coordinates for 2 nodes"),
    ("coordinates without nodes", graph_file([], [], [], coords=[(1.0, 2.0)]), RuntimeError,
     "Invalid graph file: 1 coordinates for 0 nodes"),
    ("more weights than targets", graph_file([0, 1], [0], [1.0, 2.0]), ValueError,
     "ArrayGraph: targets and weights must have the same length (1 vs 2)"),
    ("more targets than weights", graph_file([0, 2], [0, 0], [1.0]), ValueError,
     "ArrayGraph: targets and weights must have the same length (2 vs 1)"),
    ("edges without offsets", graph_file([], [0], [1.0]), ValueError, "ArrayGraph: offsets is empty but there are edges"),
    ("first offset not 0", graph_file([1, 1], [0], [1.0]), ValueError, "ArrayGraph: offsets[0] must be 0, got 1"),
    ("offsets decrease", graph_file([0, 2, 1], [0, 1], [1.0, 1.0]), ValueError,
     "ArrayGraph: offsets must not decrease (offsets[2] = 1 < 2)"),
    ("last offset short of the edges", graph_file([0, 1, 1], [0, 1], [1.0, 1.0]), ValueError,
     "ArrayGraph: last offset 1 must equal the number of targets 2"),
    ("last offset past the edges", graph_file([0, 1, 3], [0, 1], [1.0, 1.0]), ValueError,
     "ArrayGraph: last offset 3 must equal the number of targets 2"),
    ("target out of range", graph_file([0, 1, 2], [0, 2], [1.0, 1.0]), ValueError,
     "ArrayGraph: target 2 of edge 1 must be < node count 2"),
    ("target far out of range", graph_file([0, 1, 1], [0xFFFFFFFF], [1.0]), ValueError,
     "ArrayGraph: target 4294967295 of edge 0 must be < node count 2"),
    ("version-1 target out of range", graph_file([0, 1, 1], [5], [1.0], version=1), ValueError,
     "ArrayGraph: target 5 of edge 0 must be < node count 2"),
    ("negative weight", graph_file([0, 1, 2], [1, 0], [1.0, -0.5]), ValueError,
     "ArrayGraph: weight of edge 1 must be non-negative and not NaN"),
    ("NaN weight", graph_file([0, 1, 2], [1, 0], [math.nan, 1.0]), ValueError,
     "ArrayGraph: weight of edge 0 must be non-negative and not NaN"),
    ("minus infinity", graph_file([0, 1, 1], [1], [-math.inf]), ValueError,
     "ArrayGraph: weight of edge 0 must be non-negative and not NaN"),
]


def version_3(data):
    """A forged version-2 file as version 3: zero fingerprints after the header and the sum
    of it all made right, so that only the checks after the sum can refuse it. None for
    the rows that have no version-3 form (version 1, a header cut short)."""
    if len(data) < 12 or struct.unpack_from("<I", data, 4)[0] != 2:
        return None
    return with_checksum(header(3, struct.unpack_from("<I", data, 8)[0]) + bytes(16) + data[12:])


# Version 3 alone: with the sum right, fingerprints that are not those of the arrays (a
# writer's fault, not damage) are refused too.
STRUCTURE_3 = [
    ("fingerprints of another graph", version_3(TWO), RuntimeError,
     "Invalid graph file: the stored fingerprints are not those of the graph it holds"),
]
CASES = [(2, *row) for row in STRUCTURE] + [(3, row[0], version_3(row[1]), *row[2:]) for row in STRUCTURE
                                             if version_3(row[1]) is not None] + [(3, *row) for row in STRUCTURE_3]


@pytest.mark.parametrize("version, what, data, error, message", CASES,
                         ids=[f"{row[1]}-v{row[0]}" for row in CASES])
def test_every_structural_check(tmp_path, version, what, data, error, message):
    path = tmp_path / "forged.nbrx"
    path.write_bytes(data)
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        nb.Graph.load(str(path))
    # A pickled Graph is the file's bytes, read by the same reader.
    for revision in (1, 2) if version == 3 else (1,):
        with pytest.raises(ValueError, match="^" + re.escape("Graph pickle state: " + message) + "$"):
            nb.Graph.__new__(nb.Graph).__setstate__(("Graph", revision, data))


def test_the_structure_table_starts_from_valid_files(tmp_path):
    for data in (TWO, V1):
        loaded = nb.Graph.__new__(nb.Graph)
        loaded.__setstate__(("Graph", 1, data))
        assert (loaded.node_count, loaded.edge_count) == (2, 1)
    # The library's own version-3 file of TWO is TWO with fingerprints and a sum.
    path = tmp_path / "two.nbrx"
    two = nb.Graph.__new__(nb.Graph)
    two.__setstate__(("Graph", 1, TWO))
    two.save(str(path))
    written = path.read_bytes()
    assert graph_v2(written) == TWO and written[28:-4] == version_3(TWO)[28:-4]
    assert len(CASES) == len(STRUCTURE) + sum(version_3(row[1]) is not None for row in STRUCTURE) + 1


def fingerprint_forged(data, offset):
    """`data`, a version-3 file, with the fingerprint at `offset` (12: the edge one, 20: the
    coordinate one) changed in its last bit and the sum made right again."""
    forged = bytearray(data[:-4])
    struct.pack_into("<Q", forged, offset, struct.unpack_from("<Q", forged, offset)[0] ^ 1)
    return with_checksum(forged)


# One fingerprint wrong, the other right and the sum right: each check must refuse on its own.
@pytest.mark.parametrize("which, offset", [("edge", 12), ("coordinate", 20)])
def test_each_fingerprint_is_checked_on_its_own(tmp_path, multigraph, which, offset):
    path = tmp_path / "g.nbrx"
    multigraph.save(str(path))
    data = path.read_bytes()
    path.write_bytes(fingerprint_forged(data, offset))
    message = "Invalid graph file: the stored fingerprints are not those of the graph it holds"
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        nb.Graph.load(str(path))
    with pytest.raises(ValueError, match="^" + re.escape("Graph pickle state: " + message) + "$"):
        nb.Graph.__new__(nb.Graph).__setstate__(("Graph", 2, fingerprint_forged(data, offset)))


# A file of many pieces: the reader takes a graph file in pieces of 64 KiB and its checks
# (the sum, the edge fingerprint, the graph's own checks, the coordinate fingerprint)
# follow it piece by piece, on the reading thread or each on a thread of its own. The
# fixture's arrays span several pieces each, so that faults can sit at a piece's border
# and in the last piece of every array; every thread count starts a team (thread_cap).
# From five threads a file on disk is read by position by two readers (offsets, targets
# and coordinates; weights), from six by three (coordinates apart), and from seven the
# coordinate fingerprint has a thread of its own; a pickle is read by one reader.
TEAMS = [1, 2, 4, 5, 6, 7]
PIECE = 1 << 16
MASK = (1 << 64) - 1


def fingerprint_oracle(domain, words):
    """The graph fingerprint (core/graph_fingerprint.cpp) written out over 64-bit words."""
    h = 0x6E75627269786670 ^ domain
    for w in words:
        w = (int(w) * 0x87C37B91114253D5) & MASK
        w = (((w << 31) | (w >> 33)) * 0x4CF5AD432745937F) & MASK
        h ^= w
        h = ((((h << 27) | (h >> 37)) & MASK) * 5 + 0x52DCE729) & MASK
    z = ((h ^ (h >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return (z ^ (z >> 31)) or 1


def bits(values):
    """The bits of float64 values, -0.0 counted as 0.0 (as the fingerprints count it)."""
    return (np.asarray(values, dtype=np.float64) + 0.0).view(np.uint64)


@pytest.fixture(scope="module")
def pieces():
    """(graph, its file's bytes, edge and coordinate fingerprints by the oracle)."""
    n = 40_000
    rng = np.random.default_rng(57)
    sources = np.repeat(np.arange(n), 2)
    targets = np.stack([(np.arange(n) + 1) % n, (np.arange(n) * 7 + 3) % n], axis=1).ravel()
    weights = rng.uniform(0.0, 50.0, 2 * n)
    weights[::97] = 0.0
    weights[5::101] = -0.0
    weights[7::103] = math.inf
    coords = np.stack([rng.uniform(-90, 90, n), rng.uniform(-180, 180, n)], axis=1)
    coords[::89, 1] = -0.0
    g = nb.Graph.from_coo(n, sources, targets, weights, coords=coords)
    s, t, w = g.to_coo()
    offsets = np.searchsorted(s, np.arange(n + 1))
    edge_words = np.empty(2 * len(t), dtype=np.uint64)
    edge_words[0::2], edge_words[1::2] = t, bits(w)
    edge = fingerprint_oracle(1, [n, len(t), *offsets.tolist(), *edge_words.tolist()])
    place = fingerprint_oracle(2, [n, n, *bits(g.node_coordinates()).ravel().tolist()])
    buffer = io_bytes(g)
    return g, buffer, edge, place


def io_bytes(g):
    return bytes(g.__reduce_ex__(5)[2][2].raw())


N_PIECES = 40_000
OFFSETS_AT = 28 + 8                       # the offsets' elements
TARGETS_AT = OFFSETS_AT + 4 * (N_PIECES + 1) + 8
WEIGHTS_AT = TARGETS_AT + 4 * 2 * N_PIECES + 8
COORDS_AT = WEIGHTS_AT + 8 * 2 * N_PIECES + 8


def patched(data, at, fmt, value, reseal=True):
    data = bytearray(data)
    struct.pack_into("<" + fmt, data, at, value)
    return with_checksum(bytes(data[:-4])) if reseal else bytes(data)


def forged_pieces(data):
    """(what, bytes, exception, message): one fault per check, placed at a piece's border
    or in the last piece of its array."""
    n, m = N_PIECES, 2 * N_PIECES
    border = PIECE // 4                    # the first offset of the second piece
    offset = lambda i: struct.unpack_from("<I", data, OFFSETS_AT + 4 * i)[0]
    damaged = bytearray(data)
    damaged[COORDS_AT + 16 * n - 3] ^= 0x10
    stored = struct.unpack_from("<I", data, len(data) - 4)[0]
    computed = zlib.crc32(bytes(damaged[:-4]))
    return [
        ("a byte of the last coordinate damaged", bytes(damaged), RuntimeError,
         f"Invalid graph file: checksum mismatch: the bytes end with CRC-32 0x{stored:08x} but their content "
         f"gives 0x{computed:08x}; they were damaged after they were written"),
        ("offsets decrease across a piece's border", patched(data, OFFSETS_AT + 4 * border, "I", offset(border - 1) - 1),
         ValueError, f"ArrayGraph: offsets must not decrease (offsets[{border}] = {offset(border - 1) - 1} < "
                     f"{offset(border - 1)})"),
        ("last offset short of the edges", patched(data, OFFSETS_AT + 4 * n, "I", m - 1), ValueError,
         f"ArrayGraph: last offset {m - 1} must equal the number of targets {m}"),
        ("last target out of range", patched(data, TARGETS_AT + 4 * (m - 1), "I", n), ValueError,
         f"ArrayGraph: target {n} of edge {m - 1} must be < node count {n}"),
        ("first weight of a piece negative", patched(data, WEIGHTS_AT + PIECE, "d", -1.0), ValueError,
         f"ArrayGraph: weight of edge {PIECE // 8} must be non-negative and not NaN"),
        ("last weight NaN", patched(data, WEIGHTS_AT + 8 * (m - 1), "d", math.nan), ValueError,
         f"ArrayGraph: weight of edge {m - 1} must be non-negative and not NaN"),
        ("last latitude out of range", patched(data, COORDS_AT + 16 * (n - 1), "d", 91.0), ValueError,
         f"ArrayGraph: coords[{n - 1}].lat = 91 is not a latitude (must be in [-90, 90])"),
        ("last weight changed", patched(data, WEIGHTS_AT + 8 * (m - 1), "d", 1234.5), RuntimeError,
         "Invalid graph file: the stored fingerprints are not those of the graph it holds"),
        ("targets of a later piece changed", patched(patched(data, TARGETS_AT + PIECE, "I", 1), TARGETS_AT + PIECE + 4, "I", 2),
         RuntimeError, "Invalid graph file: the stored fingerprints are not those of the graph it holds"),
        ("last longitude changed", patched(data, COORDS_AT + 16 * n - 8, "d", 1.25), RuntimeError,
         "Invalid graph file: the stored fingerprints are not those of the graph it holds"),
        ("last coordinate cut off", data[:COORDS_AT + 16 * n - 8], RuntimeError, "Failed to read vector data"),
    ]


@pytest.mark.parametrize("threads", TEAMS)
def test_a_file_of_many_pieces_reads_the_same_on_any_team(tmp_path, thread_cap, pieces, threads):
    g, data, edge, place = pieces
    assert struct.unpack_from("<QQ", data, 12) == (edge, place)
    assert COORDS_AT + 16 * N_PIECES + 4 == len(data)
    thread_cap(threads)
    path = tmp_path / "g.nbrx"
    path.write_bytes(data)
    for loaded in (nb.Graph.load(str(path)), pickle.loads(pickle.dumps(g, protocol=5))):
        assert arrays(loaded) == arrays(g) and loaded.fingerprint == edge
        assert (np.signbit(loaded.node_coordinates()) == np.signbit(g.node_coordinates())).all()
        # Both fingerprints as the reader found them, written again.
        assert io_bytes(loaded) == data


@pytest.mark.parametrize("threads", TEAMS)
def test_a_fault_in_any_piece_is_refused_alike_on_any_team(tmp_path, thread_cap, pieces, threads):
    data = pieces[1]
    thread_cap(threads)
    path = tmp_path / "forged.nbrx"
    for what, forged, error, message in forged_pieces(data):
        path.write_bytes(forged)
        with pytest.raises(error, match="^" + re.escape(message) + "$"):
            nb.Graph.load(str(path))
        with pytest.raises(ValueError, match="^" + re.escape("Graph pickle state: " + message) + "$"):
            nb.Graph.__new__(nb.Graph).__setstate__(("Graph", 2, forged))
