"""Node elevations: SRTM tiles against a numpy reading of the same file, the
sampling rule near voids, tile names and errors, and the elevation file."""
import math
import os
import pickle
import resource
import struct
import zipfile

import numpy as np
import pytest

import _nubrix as nb
from file_fuzz import damaged_copies
from format_versions import elevation_v1, with_checksum
from graph_helpers import MONACO_PBF, located_graph

SIDE = 1201
VOID = -32768


def hgt_oracle(samples, lat_floor, lon_floor, lat, lon):
    """Heights at (lat, lon) from a (side, side) array whose row 0 is the northern
    edge: bilinear inside a cell, the first valid corner of NW, NE, SW, SE next to
    a void, NW alone when NW is valid and another corner void."""
    d = samples.shape[0] - 1
    rows = (1.0 - (np.asarray(lat) - lat_floor)) * d
    cols = (np.asarray(lon) - lon_floor) * d
    r0 = np.trunc(rows).astype(np.int64)
    c0 = np.trunc(cols).astype(np.int64)
    r1 = np.minimum(r0 + 1, d)
    c1 = np.minimum(c0 + 1, d)

    def heights(r, c):
        s = samples[r, c]
        return np.where(s == VOID, np.nan, s.astype(np.float64))

    nw, ne, sw, se = heights(r0, c0), heights(r0, c1), heights(r1, c0), heights(r1, c1)
    tc, tr = cols - c0, rows - r0
    blend = ((1 - tc) * nw + tc * ne) * (1 - tr) + ((1 - tc) * sw + tc * se) * tr
    first_valid = np.where(~np.isnan(ne), ne, np.where(~np.isnan(sw), sw, se))
    other_void = np.isnan(ne) | np.isnan(sw) | np.isnan(se)
    return np.where(np.isnan(nw), first_valid, np.where(other_void, nw, blend))


def pattern(side=SIDE):
    """Heights that differ between neighbours in both directions."""
    r = np.arange(side, dtype=np.int32)
    return ((np.add.outer(r * 13, r * 7) % 4001) - 500).astype(np.int16)


def write_tile(directory, name, samples):
    np.asarray(samples).astype(">i2").tofile(str(directory / name))


def elevations(graph, directory):
    return np.array(nb.load_srtm_elevation(graph, str(directory)).node_elevation)


# --- the real tile at Monaco ----------------------------------------------------------


@pytest.fixture(scope="module")
def monaco_tile(data_dir, tmp_path_factory):
    directory = tmp_path_factory.mktemp("srtm")
    with zipfile.ZipFile(data_dir / "srtm" / "N43E007.hgt.zip") as z:
        z.extract("N43E007.hgt", directory)
    samples = np.fromfile(str(directory / "N43E007.hgt"), dtype=">i2").reshape(SIDE, SIDE)
    return directory, samples


@pytest.fixture(scope="module")
def monaco():
    return nb.load_osm_graph(MONACO_PBF, nb.SpeedProfile.car())


def test_monaco_nodes_match_a_numpy_reading_of_the_tile(monaco, monaco_tile):
    directory, samples = monaco_tile
    coords = monaco.node_coordinates()
    got = elevations(monaco, directory)
    expected = hgt_oracle(samples, 43, 7, coords[:, 0], coords[:, 1])
    np.testing.assert_array_equal(got, expected)
    # The extract reaches into the tile's voids on the sea front, so both the
    # blend and the void fallbacks are exercised.
    assert 0 < np.isnan(got).sum() < len(got) // 100
    d = SIDE - 1
    r0 = np.trunc((1 - (coords[:, 0] - 43)) * d).astype(int)
    c0 = np.trunc((coords[:, 1] - 7) * d).astype(int)
    corners = np.stack([samples[r0, c0], samples[r0, c0 + 1], samples[r0 + 1, c0], samples[r0 + 1, c0 + 1]])
    partly_void = ((corners == VOID).any(axis=0) & ~(corners == VOID).all(axis=0)).sum()
    assert partly_void > 0 and -10 < np.nanmin(got) < 10 and 1000 < np.nanmax(got) < 1100
    # A directory given with its trailing slash names the same tiles.
    np.testing.assert_array_equal(elevations(monaco, str(directory) + "/"), got)


# --- the sampling rule and tile names on made-up tiles ------------------------------


def cell_point(lat_floor, lon_floor, r0, c0):
    """A point in the middle of the cell whose NW corner is sample (r0, c0)."""
    d = SIDE - 1
    return (lat_floor + 1 - (r0 + 0.5) / d, lon_floor + (c0 + 0.5) / d)


# (NW, NE, SW, SE) made void, and the corner whose value is expected (None: NaN,
# "blend": the bilinear mean of the four).
VOID_CASES = [
    ((), "blend"),
    (("nw",), "ne"),
    (("nw", "ne"), "sw"),
    (("nw", "ne", "sw"), "se"),
    (("se",), "nw"),
    (("ne", "sw"), "nw"),
    (("nw", "ne", "sw", "se"), None),
]


def test_sampling_near_voids(tmp_path):
    samples = pattern()
    offsets = {"nw": (0, 0), "ne": (0, 1), "sw": (1, 0), "se": (1, 1)}
    points, expected = [], []
    for k, (voids, answer) in enumerate(VOID_CASES):
        r0, c0 = 100 + 10 * k, 300 + 20 * k
        corner = {name: float(samples[r0 + dr, c0 + dc]) for name, (dr, dc) in offsets.items()}
        for name in voids:
            dr, dc = offsets[name]
            samples[r0 + dr, c0 + dc] = VOID
        points.append(cell_point(46, 10, r0, c0))
        if answer == "blend":
            expected.append(sum(corner.values()) / 4)
        else:
            expected.append(math.nan if answer is None else corner[answer])
    write_tile(tmp_path, "N46E010.hgt", samples)
    got = elevations(located_graph(points), tmp_path)
    lat, lon = np.array(points).T
    np.testing.assert_array_equal(got, hgt_oracle(samples, 46, 10, lat, lon))
    assert abs(got[0] - expected[0]) < 1e-6
    # Next to a void the answer is one corner's sample, unblended.
    assert got[1:-1].tolist() == expected[1:-1] and math.isnan(got[-1])


@pytest.mark.parametrize(
    "lat, lon, name, lat_floor, lon_floor",
    [
        (10.0, 20.0, "N10E020.hgt", 10, 20),  # whole degrees: the tile's bottom-left sample
        (0.5, -0.25, "N00W001.hgt", 0, -1),
        (-0.5, 5.5, "S01E005.hgt", -1, 5),
        (-33.87, 151.21, "S34E151.hgt", -34, 151),
        (45.3, -122.7, "N45W123.hgt", 45, -123),
        (1.0 - 1e-12, 179.999, "N00E179.hgt", 0, 179),
    ],
)
def test_tile_names_and_positions(tmp_path, lat, lon, name, lat_floor, lon_floor):
    samples = pattern()
    write_tile(tmp_path, name, samples)
    got = elevations(located_graph([(lat, lon)]), tmp_path)
    assert got[0] == hgt_oracle(samples, lat_floor, lon_floor, [lat], [lon])[0]
    if (lat, lon) == (10.0, 20.0):
        assert got[0] == samples[SIDE - 1, 0]


def test_one_arc_second_tile(tmp_path):
    samples = pattern(3601)
    write_tile(tmp_path, "N47E008.hgt", samples)
    points = [(47.0, 8.0), (47.5, 8.25), (47.999, 8.999), (47.1234567, 8.7654321)]
    lat, lon = np.array(points).T
    np.testing.assert_array_equal(elevations(located_graph(points), tmp_path),
                                  hgt_oracle(samples, 47, 8, lat, lon))


def test_nodes_without_a_usable_coordinate_get_nan(tmp_path):
    write_tile(tmp_path, "N10E020.hgt", pattern())
    inside = (10.5, 20.5)
    # The corners of the ranges have no tile; places off the earth make no graph at all.
    points = [inside, (90.0, 180.0), (-90.0, -180.0), (90.0, -180.0), (-90.0, 180.0), inside]
    got = elevations(located_graph(points), tmp_path)
    assert not math.isnan(got[0]) and got[-1] == got[0]
    assert np.isnan(got[1:-1]).all()
    for off in [(math.nan, 20.5), (10.5, math.nan), (math.inf, 20.5), (10.5, -math.inf), (90.5, 20.5),
                (-91.0, 20.5), (10.5, 180.25), (10.5, -200.0), (1e300, -1e300)]:
        with pytest.raises(ValueError, match="is not a l"):
            located_graph([inside, off])


def test_graph_without_coordinates_touches_no_file(tmp_path):
    g = nb.Graph.from_coo(3, [0, 1], [1, 2], [1.0, 1.0])
    assert np.isnan(elevations(g, tmp_path / "no such dir")).all()
    assert len(nb.load_srtm_elevation(nb.Graph([], [], []), "").node_elevation) == 0


def test_missing_tiles_give_nan_and_present_ones_are_still_read(tmp_path):
    write_tile(tmp_path, "N10E020.hgt", pattern())
    points = [(11.5, 20.5), (10.5, 20.5), (11.25, 20.25), (10.25, 20.75)]
    got = elevations(located_graph(points), tmp_path)
    assert np.isnan(got[[0, 2]]).all() and not np.isnan(got[[1, 3]]).any()
    # A missing directory is no directory without tiles (tests/test_loader_input_errors.py).
    with pytest.raises(RuntimeError, match="SRTM directory not found"):
        elevations(located_graph(points), tmp_path / "missing")


def bytes_read_by_process():
    with open("/proc/self/io") as f:
        counters = dict(line.split(": ") for line in f.read().splitlines())
    return int(counters["rchar"])


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="needs /proc/self/io")
def test_each_tile_is_read_once(tmp_path):
    write_tile(tmp_path, "N10E020.hgt", pattern())
    write_tile(tmp_path, "N11E020.hgt", pattern())
    # Nodes alternate between two tiles and a missing third.
    rng = np.random.default_rng(9)
    points = [(10 + k % 3 + rng.random(), 20 + rng.random()) for k in range(3000)]
    g = located_graph(points)
    before = bytes_read_by_process()
    got = elevations(g, tmp_path)
    read = bytes_read_by_process() - before
    assert 2 * 2 * SIDE * SIDE <= read < 3 * 2 * SIDE * SIDE
    assert np.isnan(got[2::3]).all() and not np.isnan(got[0::3]).any() and not np.isnan(got[1::3]).any()


def test_the_lowest_node_with_a_bad_tile_names_the_error(tmp_path):
    (tmp_path / "N01E001.hgt").write_bytes(b"\0" * 1000)
    (tmp_path / "N00E000.hgt").write_bytes(b"\0" * 2000)
    points = [(5.5, 5.5), (1.5, 1.5), (0.5, 0.5)]  # no tile, tile N01E001, tile N00E000
    with pytest.raises(RuntimeError, match="^Unexpected HGT file size: .*N01E001.hgt$"):
        nb.load_srtm_elevation(located_graph(points), str(tmp_path))


@pytest.mark.parametrize("size", [0, 1000, 2 * SIDE * SIDE - 2, 2 * SIDE * SIDE + 1, 2 * 3601 * 3601 + 2])
def test_tile_of_another_size(tmp_path, size):
    path = tmp_path / "N10E020.hgt"
    with open(path, "wb") as f:
        f.truncate(size)
    with pytest.raises(RuntimeError, match="^Unexpected HGT file size: " + str(path) + "$"):
        nb.load_srtm_elevation(located_graph([(10.5, 20.5)]), str(tmp_path))


def test_tile_that_cannot_be_read(tmp_path):
    (tmp_path / "N10E020.hgt").mkdir()
    with pytest.raises(RuntimeError, match="HGT file"):
        nb.load_srtm_elevation(located_graph([(10.5, 20.5)]), str(tmp_path))


def test_unanswerable_existence_test_is_an_error(tmp_path):
    # A symbolic link to itself: the file system cannot say whether the tile is
    # there (too many levels of links), which is not the same as absent.
    loop = tmp_path / "loop"
    loop.symlink_to(loop)
    with pytest.raises(RuntimeError, match="exists"):
        nb.load_srtm_elevation(located_graph([(10.5, 20.5)]), str(loop))


def test_paths_with_nul_are_refused(tmp_path):
    g = located_graph([(10.5, 20.5)])
    with pytest.raises(ValueError, match="NUL"):
        nb.load_srtm_elevation(g, str(tmp_path) + "\0x")
    with pytest.raises(ValueError, match="NUL"):
        nb.save_elevation(nb.elevation_from_array([1.0]), str(tmp_path / "a\0b"))
    with pytest.raises(ValueError, match="NUL"):
        nb.load_elevation(str(tmp_path / "a\0b"))


# --- ElevationData -------------------------------------------------------------------


def test_elevation_data_accessors():
    e = nb.elevation_from_array([100.0, math.nan, 250.5, -3.0])
    assert [e.has_elevation(u) for u in range(6)] == [True, False, True, True, False, False]
    cases = [((0, 2), 250.5), ((2, 0), 250.5), ((0, 1), 100.0), ((1, 3), -3.0), ((3, 3), -3.0)]
    for (u, v), expected in cases:
        assert e.edge_max_elevation(u, v) == expected
    for u, v in [(1, 1), (0, 4), (4, 0), (4, 4), (2**32 - 1, 0)]:
        assert math.isnan(e.edge_max_elevation(u, v))
    values = e.node_elevation
    values[0] = 7.0
    assert e.node_elevation[0] == 100.0 and e.node_elevation is not e.node_elevation
    empty = nb.elevation_from_array([])
    assert not empty.has_elevation(0) and empty.node_elevation == []
    assert nb.elevation_from_array(np.arange(3.0)).node_elevation == [0.0, 1.0, 2.0]
    with pytest.raises(TypeError):
        nb.ElevationData()
    with pytest.raises(TypeError):
        e.has_elevation(-1)


# --- the elevation file --------------------------------------------------------------

ODD_VALUES = [1.5, math.nan, -0.0, math.inf, -math.inf, 5e-324, -1e308, 8848.86,
              struct.unpack("<d", struct.pack("<Q", 0x7FF8DEADBEEF0001))[0]]


def bits(values):
    return struct.pack("<%dd" % len(values), *values)


def elevation_file(values, version=1, fingerprint=0):
    """A file of version 1, or of version 2 with `fingerprint` and a right checksum."""
    if version == 2:
        return with_checksum(b"NELV" + struct.pack("<IQQ", 2, fingerprint, len(values)) + bits(values))
    return b"NELV" + struct.pack("<IQ", version, len(values)) + bits(values)


def test_round_trip_is_bit_exact(tmp_path):
    path = tmp_path / "e.nelv"
    nb.save_elevation(nb.elevation_from_array(ODD_VALUES), str(path))
    # Version 2; heights from an array know no graph (fingerprint 0).
    assert path.read_bytes() == elevation_file(ODD_VALUES, 2, 0)
    assert elevation_v1(path.read_bytes()) == elevation_file(ODD_VALUES)
    for data in (elevation_file(ODD_VALUES, 2), elevation_file(ODD_VALUES)):
        path.write_bytes(data)
        assert bits(nb.load_elevation(str(path)).node_elevation) == bits(ODD_VALUES)


def test_round_trip_of_srtm_elevations(tmp_path, monaco, monaco_tile):
    e = nb.load_srtm_elevation(monaco, str(monaco_tile[0]))
    path = str(tmp_path / "monaco.nelv")
    nb.save_elevation(e, path)
    loaded = nb.load_elevation(path)
    assert bits(loaded.node_elevation) == bits(e.node_elevation)
    # The sampled graph's fingerprint goes with the heights.
    assert loaded.__getstate__()[2][-1] == e.__getstate__()[2][-1] > 0


def test_empty_file_and_trailing_bytes(tmp_path):
    path = tmp_path / "empty.nelv"
    nb.save_elevation(nb.elevation_from_array([]), str(path))
    assert path.read_bytes() == with_checksum(b"NELV\x02\x00\x00\x00" + b"\x00" * 16)
    assert elevation_v1(path.read_bytes()) == b"NELV\x01\x00\x00\x00" + b"\x00" * 8
    assert nb.load_elevation(str(path)).node_elevation == []
    for version in (1, 2):
        path.write_bytes(elevation_file([2.0, 3.0], version) + b"anything")
        assert nb.load_elevation(str(path)).node_elevation == [2.0, 3.0]


GOOD = elevation_file([1.0, 2.0, 3.0])
GOOD_2 = elevation_file([1.0, 2.0, 3.0], 2, 99)


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "^Invalid magic: expected NELV$"),
        (b"NEL", "^Invalid magic: expected NELV$"),
        (b"NBRX" + GOOD[4:], "^Invalid magic: expected NELV$"),
        (b"nelv" + GOOD[4:], "^Invalid magic: expected NELV$"),
        (b"NELV\x01\x00", "^Failed to read uint32$"),
        (elevation_file([], version=3), "^Unsupported elevation version: 3$"),
        (b"NELV\x02\x00\x00\x00\x01\x02", "^Failed to read uint64$"),
        (GOOD_2[:-1], "^Invalid elevation file: the bytes end before their checksum$"),
        (GOOD_2[:30] + b"\x01" + GOOD_2[31:], "^Invalid elevation file: checksum mismatch: the bytes end with CRC-32 "
                                            "0x[0-9a-f]{8} but their content gives 0x[0-9a-f]{8}; they were damaged "
                                            "after they were written$"),
        (b"NELV" + struct.pack("<IQQ", 2, 0, 2**62), "^Failed to read vector data$"),
        (elevation_file([], version=0xFFFFFFFF), "^Unsupported elevation version: 4294967295$"),
        (b"NELV\x01\x00\x00\x00\x03\x00\x00", "^Failed to read vector size$"),
        (GOOD[:-1], "^Failed to read vector data$"),
        (GOOD[:16], "^Failed to read vector data$"),
        (b"NELV" + struct.pack("<IQ", 1, 2**62), "^Failed to read vector data$"),
        (b"NELV" + struct.pack("<IQ", 1, 2**64 - 1) + b"\0" * 64, "^Failed to read vector data$"),
    ],
)
def test_bad_files(tmp_path, data, message):
    path = tmp_path / "bad.nelv"
    path.write_bytes(data)
    with pytest.raises(RuntimeError, match=message):
        nb.load_elevation(str(path))


@pytest.mark.parametrize("threads", [1, 3])
def test_heights_read_by_a_team_are_those_saved_and_damage_is_found(tmp_path, thread_cap, threads):
    """Heights of a mebibyte and more are read and summed by a team of threads, slice by slice
    (each slice of a mebibyte read into place, from the file or from a pickle's bytes, and
    summed by one thread): every height arrives in its place, and a byte changed in the
    first, the second or the last slice, or a file cut short, is refused alike."""
    values = np.random.default_rng(5).uniform(-400.0, 9000.0, 300_000)  # 2.4 MB: three slices
    values[[0, 131_071, 131_072, -1]] = [math.nan, -0.0, math.inf, 5e-324]
    path = tmp_path / "big.nelv"
    nb.save_elevation(nb.elevation_from_array(values), str(path))
    data = path.read_bytes()
    thread_cap(threads)
    loaded = nb.load_elevation(str(path))
    assert np.asarray(loaded.node_elevation).tobytes() == values.tobytes()
    assert np.asarray(pickle.loads(pickle.dumps(loaded)).node_elevation).tobytes() == values.tobytes()
    heights_at = 24
    for at in (heights_at + 3, heights_at + (1 << 20) + 5, len(data) - 5):
        damaged = bytearray(data)
        damaged[at] ^= 0x08
        path.write_bytes(bytes(damaged))
        with pytest.raises(RuntimeError, match="^Invalid elevation file: checksum mismatch: "):
            nb.load_elevation(str(path))
    path.write_bytes(data[: len(data) // 2])
    with pytest.raises(RuntimeError, match="^Failed to read vector data$"):
        nb.load_elevation(str(path))


def test_file_errors(tmp_path):
    missing = str(tmp_path / "missing.nelv")
    with pytest.raises(RuntimeError, match="^Cannot open file for reading: " + missing + "$"):
        nb.load_elevation(missing)
    target = str(tmp_path / "no_such_dir" / "e.nelv")
    with pytest.raises(RuntimeError, match="^Cannot open file for writing: " + target + "$"):
        nb.save_elevation(nb.elevation_from_array([1.0]), target)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_failed_write_is_reported():
    with pytest.raises(RuntimeError, match="^Failed to write file: /dev/full$"):
        nb.save_elevation(nb.elevation_from_array(np.arange(1000.0)), "/dev/full")


def test_fuzzed_files_fail_cleanly(tmp_path):
    """Version 1 (no checksum): truncations, changed bytes and forged counts give a
    RuntimeError or a record that the file's bytes hold, never a crash or a large
    allocation."""
    good = elevation_file(ODD_VALUES)
    cases = damaged_copies(good, seed=17)
    for count in (len(ODD_VALUES) + 1, 2**27, 2**32, 2**61, 2**63, 2**64 - 1):
        cases.append(good[:8] + struct.pack("<Q", count) + good[16:])
    fuzz = tmp_path / "fuzz.nelv"
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for data in cases:
        fuzz.write_bytes(data)
        try:
            e = nb.load_elevation(str(fuzz))
        except RuntimeError:
            continue
        values = e.node_elevation
        assert data[:8] == good[:8]
        assert len(values) == struct.unpack("<Q", data[8:16])[0]
        assert bits(values) == data[16:16 + 8 * len(values)]
    # A forged count of 2**27 values would have committed a GiB.
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 64 * 1024
