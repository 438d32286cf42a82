"""The hierarchy file: round trips, the byte layout, older versions, error
messages, structural checks of loaded files and a fuzz of the reader."""

import os
import resource
import struct

import numpy as np
import pytest

import _nubrix as nb
from ch_graphs import all_pairs, coo_graph, grid_edges, random_graphs
from file_fuzz import damaged_copies

ARRAYS = [
    ("up_offsets", "I"), ("up_targets", "I"), ("up_weights", "d"), ("up_middle", "I"),
    ("down_offsets", "I"), ("down_targets", "I"), ("down_weights", "d"), ("down_middle", "I"),
    ("rank", "I"), ("order", "I"),
]
INVALID = 0xFFFFFFFF


def parse(data):
    """Reads a version-4 file into a dict of lists and the map as a dict."""
    assert data[:4] == b"NBCH"
    version, n = struct.unpack_from("<II", data, 4)
    assert version == 4
    pos = 12
    out = {"num_nodes": n}
    for name, code in ARRAYS:
        (count,) = struct.unpack_from("<Q", data, pos)
        pos += 8
        out[name] = list(struct.unpack_from(f"<{count}{code}", data, pos))
        pos += count * struct.calcsize(code)
    (m,) = struct.unpack_from("<I", data, pos)
    pos += 4
    out["middle_map"] = {}
    for _ in range(m):
        key, middle = struct.unpack_from("<QI", data, pos)
        out["middle_map"][key] = middle
        pos += 12
    assert pos == len(data)
    return out


def array(values, code):
    return struct.pack("<Q", len(values)) + struct.pack(f"<{len(values)}{code}", *values)


def write(ch, version=4, map_entries=None):
    """Bytes of a file of any version from a parsed hierarchy."""
    data = b"NBCH" + struct.pack("<II", version, ch["num_nodes"])
    for side in ("up", "down"):
        data += array(ch[f"{side}_offsets"], "I")
        if version >= 3:
            data += array(ch[f"{side}_targets"], "I") + array(ch[f"{side}_weights"], "d")
        else:
            records = b"".join(struct.pack("<IId", t, 0xDEADBEEF, w)
                               for t, w in zip(ch[f"{side}_targets"], ch[f"{side}_weights"]))
            data += struct.pack("<Q", len(ch[f"{side}_targets"])) + records
        data += array(ch[f"{side}_middle"], "I")
    data += array(ch["rank"], "I" if version == 4 else "H") + array(ch["order"], "I")
    if version >= 2:
        entries = list(ch["middle_map"].items()) if map_entries is None else map_entries
        data += struct.pack("<I", len(entries)) + b"".join(struct.pack("<QI", k, m) for k, m in entries)
    return data


def saved(ch, tmp_path, name="h.nbch"):
    path = tmp_path / name
    ch.save(str(path))
    return path.read_bytes()


def load_bytes(tmp_path, data, name="x.nbch"):
    path = tmp_path / name
    path.write_bytes(data)
    return nb.CH.load(str(path))


def grid_case():
    edges = grid_edges(5, 6, np.random.default_rng(1))
    return 30, edges, coo_graph(30, edges)


def test_round_trip_keeps_every_array_and_answer(tmp_path):
    for n, edges in random_graphs(seed=9, count=25, max_nodes=20) + [grid_case()[:2]]:
        g = coo_graph(n, edges)
        ch = nb.build_ch(g)
        original = parse(saved(ch, tmp_path))
        loaded = nb.CH.load(str(tmp_path / "h.nbch"))
        assert parse(saved(loaded, tmp_path, "again.nbch")) == original
        assert repr(loaded) == repr(ch)
        q, q2 = nb.CHQuery(ch), nb.CHQuery(loaded)
        for s in range(n):
            for t in range(n):
                assert q.route(s, t).path == q2.route(s, t).path


def test_byte_layout_of_an_empty_hierarchy(tmp_path):
    data = saved(nb.build_ch(coo_graph(0, [])), tmp_path)
    assert len(data) == 104
    assert data == (b"NBCH" + struct.pack("<II", 4, 0) + struct.pack("<QI", 1, 0) + struct.pack("<QQQ", 0, 0, 0)
                    + struct.pack("<QI", 1, 0) + struct.pack("<QQQ", 0, 0, 0) + struct.pack("<QQ", 0, 0)
                    + struct.pack("<I", 0))
    assert repr(load_bytes(tmp_path, data)) == "CH(nodes=0, up_edges=0, down_edges=0)"


@pytest.mark.parametrize("version", [1, 2, 3, 4])
def test_older_versions_load(tmp_path, version):
    n, edges, g = grid_case()
    ch = nb.build_ch(g)
    parsed = parse(saved(ch, tmp_path))
    loaded = load_bytes(tmp_path, write(parsed, version))
    again = parse(saved(loaded, tmp_path, "again.nbch"))
    for name, _ in ARRAYS:
        assert again[name] == parsed[name], name
    if version >= 2:
        assert again["middle_map"] == parsed["middle_map"]
    else:
        # No map in the file: it is rebuilt from the overlays, one entry per
        # overlay pair with the middle of its lightest edge.
        overlay_pairs = {k for k, m in parsed["middle_map"].items() if (k >> 32) != (k & INVALID)}
        assert set(again["middle_map"]) == overlay_pairs
        assert all(again["middle_map"][k] == parsed["middle_map"][k] for k in overlay_pairs)
    q, q_built = nb.CHQuery(loaded), nb.CHQuery(ch)
    expected = all_pairs(n, edges)
    for s in range(n):
        for t in range(n):
            assert q.distance(s, t) == expected[s, t]
            assert q.route(s, t).path == q_built.route(s, t).path


def test_version_1_blocked_queries_see_edges_inside_shortcuts(tmp_path):
    n, edges, g = grid_case()
    parsed = parse(saved(nb.build_ch(g), tmp_path))
    ch = load_bytes(tmp_path, write(parsed, 1))
    bq = nb.BlockedCHQuery(ch, nb.ShortcutIndex(ch), g)
    for u, v, _ in edges[::3]:
        expected = all_pairs(n, edges, [(u, v)])
        for s in (0, 14, 29):
            got = [bq.distance_blocking(s, t, [(u, v)]) for t in range(n)]
            np.testing.assert_array_equal(got, expected[s])


def test_open_errors(tmp_path):
    missing = str(tmp_path / "missing.nbch")
    with pytest.raises(RuntimeError, match="^Cannot open file for reading: " + missing + "$"):
        nb.CH.load(missing)
    bad_dir = str(tmp_path / "no" / "such" / "dir.nbch")
    ch = nb.build_ch(coo_graph(2, []))
    with pytest.raises(RuntimeError, match="^Cannot open file for writing: " + bad_dir + "$"):
        ch.save(bad_dir)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_a_failed_write_is_reported():
    with pytest.raises(RuntimeError, match="Failed to write"):
        nb.build_ch(coo_graph(200, grid_edges(10, 20))).save("/dev/full")


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "Invalid magic: expected NBCH"),
        (b"NBC", "Invalid magic: expected NBCH"),
        (b"NBRX" + bytes(100), "Invalid magic: expected NBCH"),
        (b"NBCH", "Failed to read uint32"),
        (b"NBCH\x04\x00", "Failed to read uint32"),
        (b"NBCH" + struct.pack("<I", 0), "Unsupported CH version: 0"),
        (b"NBCH" + struct.pack("<I", 5), "Unsupported CH version: 5"),
        (b"NBCH" + struct.pack("<I", 4), "Failed to read uint32"),
        (b"NBCH" + struct.pack("<II", 4, 3) + b"\x01\x00", "Failed to read vector size"),
        (b"NBCH" + struct.pack("<IIQ", 4, 3, 4) + b"\x00" * 10, "Failed to read vector data"),
        (b"NBCH" + struct.pack("<IIQ", 4, 3, 2**62), "Failed to read vector data"),
    ],
)
def test_format_errors(tmp_path, data, message):
    with pytest.raises(RuntimeError, match="^" + message + "$"):
        load_bytes(tmp_path, data)


def test_truncation_messages(tmp_path):
    data = saved(nb.build_ch(grid_case()[2]), tmp_path)
    # Inside the first count, inside the first array, inside the map.
    for cut, message in ((14, "Failed to read vector size"), (24, "Failed to read vector data"),
                         (len(data) - 5, "Failed to read middle map entries")):
        with pytest.raises(RuntimeError, match=message):
            load_bytes(tmp_path, data[:cut])
    assert load_bytes(tmp_path, data + b"trailing bytes are not read").num_nodes == 30


def broken_variants(parsed):
    n = parsed["num_nodes"]
    up = [i for i, m in enumerate(parsed["up_middle"]) if m != INVALID]
    shortcut_key = next(k for k, m in parsed["middle_map"].items() if m != INVALID)

    def change(**fields):
        return dict(parsed, **fields)

    rank = parsed["rank"]
    top = parsed["order"][-1]
    yield "num_nodes", change(num_nodes=INVALID)
    yield "rank", change(rank=rank[:-1])
    yield "order", change(order=[parsed["order"][0]] * n)
    yield "offsets", change(up_offsets=[0] + [len(parsed["up_targets"])] + parsed["up_offsets"][2:])
    yield "offsets length", change(down_offsets=parsed["down_offsets"][:-1])
    yield "targets", change(up_targets=[n] + parsed["up_targets"][1:])
    yield "weight", change(up_weights=[-1.0] + parsed["up_weights"][1:])
    yield "weight", change(down_weights=[float("nan")] + parsed["down_weights"][1:])
    yield "middle", change(up_middle=[n + 5 if i == up[0] else m for i, m in enumerate(parsed["up_middle"])])
    yield "middle rank", change(up_middle=[top if i == up[0] else m for i, m in enumerate(parsed["up_middle"])])
    yield "map middle", change(middle_map=dict(parsed["middle_map"], **{}) | {shortcut_key: top})
    yield "map key", change(middle_map=parsed["middle_map"] | {(n << 32) | 1: INVALID})
    yield "map cycle", change(middle_map=parsed["middle_map"] | {(1 << 32) | 2: 1})


def test_structural_checks(tmp_path):
    parsed = parse(saved(nb.build_ch(grid_case()[2]), tmp_path))
    for what, variant in broken_variants(parsed):
        with pytest.raises(RuntimeError, match="Invalid CH file"):
            load_bytes(tmp_path, write(variant))


def test_exponential_unpacking_is_refused(tmp_path):
    # Nodes 0..k-1 with rank = id and middle(i, j) = min(i, j) - 1 for every pair:
    # each pair splits into two that split again, 2^k pieces in all.
    k = 40
    ch = {"num_nodes": k, "rank": list(range(k)), "order": list(range(k))}
    for side in ("up", "down"):
        ch.update({f"{side}_offsets": [0] * (k + 1), f"{side}_targets": [], f"{side}_weights": [],
                   f"{side}_middle": []})
    ch["middle_map"] = {(i << 32) | j: (min(i, j) - 1 if min(i, j) > 0 else INVALID)
                        for i in range(k) for j in range(k) if i != j}
    with pytest.raises(RuntimeError, match="Invalid CH file"):
        load_bytes(tmp_path, write(ch))


def test_fuzzed_files_fail_cleanly(tmp_path):
    n, edges, g = grid_case()
    data = saved(nb.build_ch(g), tmp_path)
    variants = damaged_copies(data, seed=0, truncate_step=7, flip_bits=True)
    # A huge count at every count field.
    pos, counts = 12, []
    for _, code in ARRAYS:
        counts.append(pos)
        (count,) = struct.unpack_from("<Q", data, pos)
        pos += 8 + count * struct.calcsize(code)
    for at in counts:
        for huge in (2**63, 2**40, 10**8, len(data)):
            variants.append(data[:at] + struct.pack("<Q", huge) + data[at + 8:])
    variants.append(data[:pos] + struct.pack("<I", 0xFFFFFFFF) + data[pos + 4:])
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    loaded = 0
    for variant in variants:
        try:
            ch = load_bytes(tmp_path, variant)
        except RuntimeError:
            continue
        loaded += 1
        # Whatever loads must be safe to use.
        q = nb.CHQuery(ch)
        bq = nb.BlockedCHQuery(ch, nb.ShortcutIndex(ch), g)
        q.distance_matrix(list(range(n)), [0, n - 1])
        for s, t in ((0, n - 1), (n - 1, 0), (3, 17)):
            q.route(s, t)
            bq.distance_blocking(s, t, [(0, 1), (7, 8)])
    assert loaded > 0
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert grown_kib < 64 * 1024, f"reading damaged files grew the process by {grown_kib} KiB"
