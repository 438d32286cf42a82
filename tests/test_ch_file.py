"""The hierarchy file: round trips, the byte layout, older versions, error
messages, structural checks of loaded files (in the version written now, whose
checksum is made right so that only the structure can refuse it, and in the older
version without one) and a fuzz of the reader."""

import os
import pickle
import re
import resource
import struct
import zlib

import numpy as np
import pytest

import _nubrix as nb
from ch_file_format import ARRAYS, INVALID, parse, write
from ch_graphs import all_pairs, coo_graph, grid_edges, random_graphs
from file_fuzz import damaged_copies
from format_versions import hierarchy_v4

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


@pytest.mark.parametrize("seed", [3, 4])
def test_the_middle_map_is_written_in_ascending_key_order(tmp_path, seed):
    """A hierarchy always gives the same file: its pairs in ascending key order, whatever
    order the table holds them in (a fresh table per load, each with its own salt)."""
    edges = grid_edges(12, 12, np.random.default_rng(seed))
    ch = nb.build_ch(coo_graph(144, edges))
    data = saved(ch, tmp_path)
    keys = list(parse(data)["middle_map"])
    assert len(keys) > 300 and len({key >> 32 for key in keys}) > 100
    assert keys == sorted(keys)
    assert saved(nb.CH.load(str(tmp_path / "h.nbch")), tmp_path, "again.nbch") == data


# The arrays and the map of the hierarchy of the empty graph, after the node count.
EMPTY_BODY = (struct.pack("<QI", 1, 0) + struct.pack("<QQQ", 0, 0, 0) + struct.pack("<QI", 1, 0)
              + struct.pack("<QQQ", 0, 0, 0) + struct.pack("<QQ", 0, 0) + struct.pack("<I", 0))


def test_byte_layout_of_an_empty_hierarchy(tmp_path):
    data = saved(nb.build_ch(coo_graph(0, [])), tmp_path)
    # Version 5: the header with the graph's fingerprint, the arrays, the CRC-32 of it all.
    assert len(data) == 116
    (fingerprint,) = struct.unpack_from("<Q", data, 12)
    assert fingerprint != 0
    head = b"NBCH" + struct.pack("<IIQ", 5, 0, fingerprint)
    assert data == head + EMPTY_BODY + struct.pack("<I", zlib.crc32(head + EMPTY_BODY))
    assert repr(load_bytes(tmp_path, data)) == "CH(nodes=0, up_edges=0, down_edges=0)"
    # The 104 bytes of version 4, as written before, still load.
    old = b"NBCH" + struct.pack("<II", 4, 0) + EMPTY_BODY
    assert len(old) == 104 and hierarchy_v4(data) == old
    assert repr(load_bytes(tmp_path, old)) == "CH(nodes=0, up_edges=0, down_edges=0)"


@pytest.mark.parametrize("version", [1, 2, 3, 4, 5])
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
        (b"NBCH" + struct.pack("<I", 6), "Unsupported CH version: 6"),
        (b"NBCH" + struct.pack("<I", 4), "Failed to read uint32"),
        (b"NBCH" + struct.pack("<I", 5), "Failed to read uint32"),
        (b"NBCH" + struct.pack("<II", 5, 3) + b"\x01\x02", "Failed to read uint64"),
        (b"NBCH" + struct.pack("<IIQ", 5, 3, 7) + b"\x01\x00", "Failed to read vector size"),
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
    # Inside the fingerprint, the first count, the first array, the map, the checksum.
    for cut, message in ((14, "Failed to read uint64"), (22, "Failed to read vector size"),
                         (32, "Failed to read vector data"), (len(data) - 9, "Failed to read middle map entries"),
                         (len(data) - 2, "Invalid CH file: the bytes end before their checksum")):
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            load_bytes(tmp_path, data[:cut])
    assert load_bytes(tmp_path, data + b"trailing bytes are not read").num_nodes == 30
    # Version 4: inside the first count, inside the first array, inside the map.
    old = hierarchy_v4(data)
    for cut, message in ((14, "Failed to read vector size"), (24, "Failed to read vector data"),
                         (len(old) - 5, "Failed to read middle map entries")):
        with pytest.raises(RuntimeError, match=message):
            load_bytes(tmp_path, old[:cut])
    assert load_bytes(tmp_path, old + b"trailing bytes are not read").num_nodes == 30


def overlay_variants(parsed, side):
    """(what, damaged hierarchy, message) for each check of one overlay ("up" or "down"):
    its offsets against the node count and each other, each edge array's length against
    the last offset and the others, and each edge's target, weight and middle node."""
    n = parsed["num_nodes"]
    name = {"up": "upward", "down": "downward"}[side]
    offsets, targets = parsed[f"{side}_offsets"], parsed[f"{side}_targets"]
    weights, middles = parsed[f"{side}_weights"], parsed[f"{side}_middle"]
    owner = next(i for i in range(n) if offsets[i + 1] > offsets[i])  # of the overlay's first edge
    first = offsets[owner]
    assert offsets[1] >= 1 and offsets[2] > offsets[1], "the first two nodes must own edges"

    def change(**fields):
        return dict(parsed, **{f"{side}_{k}": v for k, v in fields.items()})

    def at(values, index, value):
        return values[:index] + [value] + values[index + 1:]

    def message(what):
        return f"{name} {what}"

    lengths = message("offsets must hold num_nodes + 1 entries starting at 0")
    same_count = message("edge arrays must all hold the last offset's number of entries")
    yield f"{side} offsets one short", change(offsets=offsets[:-1]), lengths
    yield f"{side} offsets one more", change(offsets=offsets + [offsets[-1]]), lengths
    yield f"{side} offsets start", change(offsets=at(offsets, 0, 1)), lengths
    yield f"{side} offsets order", change(offsets=at(at(offsets, 1, offsets[2]), 2, offsets[1])), \
        message("offsets must not decrease")
    yield f"{side} last offset past the edges", change(offsets=at(offsets, n, offsets[n] + 1)), same_count
    yield f"{side} last offset short of the edges", change(offsets=at(offsets, n, offsets[n] - 1)), same_count
    yield f"{side} a target more", change(targets=targets + [0]), same_count
    yield f"{side} a weight fewer", change(weights=weights[:-1]), same_count
    yield f"{side} a middle fewer", change(middle=middles[:-1]), same_count
    yield f"{side} target range", change(targets=at(targets, first, n)), message("target out of range")
    yield f"{side} target far out of range", change(targets=at(targets, first, INVALID)), \
        message("target out of range")
    yield f"{side} edge to its own node", change(targets=at(targets, first, owner)), \
        message("edge must lead up in rank")
    yield f"{side} negative weight", change(weights=at(weights, first, -1.0)), \
        message("weight must be non-negative")
    yield f"{side} NaN weight", change(weights=at(weights, first, float("nan"))), \
        message("weight must be non-negative")
    yield f"{side} middle range", change(middle=at(middles, first, n + 5)), \
        message("middle node must rank below both ends of its edge")
    yield f"{side} middle at its own node", change(middle=at(middles, first, owner)), \
        message("middle node must rank below both ends of its edge")


def broken_variants(parsed):
    """(what, damaged hierarchy, the reader's message): each damage is caught by
    exactly one structural check, so removing that check lets the file load."""
    n = parsed["num_nodes"]
    rank, order = parsed["rank"], parsed["order"]
    up_middle = parsed["up_middle"]
    top = order[-1]
    shortcut = next(e for e, m in enumerate(up_middle) if m != INVALID)
    shortcut_key = next(k for k, m in parsed["middle_map"].items() if m != INVALID)

    def change(**fields):
        return dict(parsed, **fields)

    def at(values, index, value):
        return values[:index] + [value] + values[index + 1:]

    swapped = list(order)
    swapped[0], swapped[1] = swapped[1], swapped[0]
    yield "num_nodes", change(num_nodes=INVALID), "num_nodes must be below 4294967295"
    yield "rank length", change(rank=rank[:-1]), "rank and order must hold num_nodes entries"
    yield "order length", change(order=order[:-1]), "rank and order must hold num_nodes entries"
    yield "rank range", change(rank=at(rank, top, n)), "rank and order must be inverse permutations"
    yield "rank and order", change(order=swapped), "rank and order must be inverse permutations"
    yield from overlay_variants(parsed, "up")
    yield from overlay_variants(parsed, "down")
    yield "middle rank above its tail", change(up_middle=at(up_middle, shortcut, top)), \
        "upward middle node must rank below both ends of its edge"
    yield "map key tail", change(middle_map=parsed["middle_map"] | {(n << 32) | 1: INVALID}), \
        "middle map pair out of range"
    yield "map key head", change(middle_map=parsed["middle_map"] | {(1 << 32) | n: INVALID}), \
        "middle map pair out of range"
    yield "map middle range", change(middle_map=parsed["middle_map"] | {shortcut_key: n + 3}), \
        "middle map node must rank below both ends of its pair"
    yield "map middle rank", change(middle_map=parsed["middle_map"] | {shortcut_key: top}), \
        "middle map node must rank below both ends of its pair"
    low = order[1]
    yield "map middle at the pair's tail", change(middle_map=parsed["middle_map"] | {(low << 32) | top: low}), \
        "middle map node must rank below both ends of its pair"
    yield "map middle at the pair's head", change(middle_map=parsed["middle_map"] | {(top << 32) | low: low}), \
        "middle map node must rank below both ends of its pair"


def grid_hierarchy():
    ch = nb.build_ch(grid_case()[2])
    return parse(ch.__getstate__()[2])  # a CH's state holds its file's bytes


BROKEN = list(broken_variants(grid_hierarchy()))


@pytest.mark.parametrize("version", [4, 5])
@pytest.mark.parametrize("what, variant, message", BROKEN, ids=[row[0] for row in BROKEN])
def test_structural_checks(tmp_path, what, variant, message, version):
    """Version 5 with its sum made right: the structure is checked after the sum."""
    data = write(variant, version)
    with pytest.raises(RuntimeError, match="^" + re.escape("Invalid CH file: " + message) + "$"):
        load_bytes(tmp_path, data)
    # A pickled CH is its file's bytes, read by the same reader with the same checks.
    for revision in (1, 2) if version == 5 else (1,):
        with pytest.raises(ValueError, match="^" + re.escape("CH pickle state: Invalid CH file: " + message) + "$"):
            nb.CH.__new__(nb.CH).__setstate__(("CH", revision, data))


def test_the_damaged_hierarchies_start_from_a_valid_one(tmp_path):
    assert load_bytes(tmp_path, write(grid_hierarchy())).num_nodes == 30
    assert load_bytes(tmp_path, write(grid_hierarchy(), 5)).num_nodes == 30
    assert len({row[0] for row in BROKEN}) == len(BROKEN)


@pytest.mark.parametrize("version", [1, 2, 3, 4, 5])
def test_every_count_is_bounded_by_the_bytes_left(tmp_path, version):
    """Each array's count one past what the rest of the file holds and far past anything
    that could be allocated, and the middle map's count one past: the reader refuses each
    before allocating, as a file and as a pickled state."""
    data = write(grid_hierarchy(), version)
    pos, cases = (20 if version >= 5 else 12), []
    tail = 4 if version >= 5 else 0  # the checksum
    sizes = {"I": 4, "d": 8}
    for name, code in ARRAYS:
        (count,) = struct.unpack_from("<Q", data, pos)
        if version < 3 and name.endswith(("_targets", "_weights")):
            if name.endswith("_weights"):
                continue  # one array of 16-byte records holds both
            size = 16
        elif version < 4 and name == "rank":
            size = 2
        else:
            size = sizes[code]
        left = len(data) - pos - 8
        # One element past the bytes left, and a count no allocation could satisfy.
        cases.append((name, data[:pos] + struct.pack("<Q", left // size + 1) + data[pos + 8:]))
        cases.append((name, data[:pos] + struct.pack("<Q", 2**64 // (2 * size)) + data[pos + 8:]))
        pos += 8 + count * size
    if version >= 2:
        (entries,) = struct.unpack_from("<I", data, pos)
        assert len(data) == pos + 4 + 12 * entries + tail
        # One entry past the bytes left (the checksum's four are not enough for one).
        cases.append(("middle map", data[:pos] + struct.pack("<I", entries + 1) + data[pos + 4:]))
    else:
        assert len(data) == pos
    assert len(cases) == 2 * (8 if version < 3 else 10) + (version >= 2)
    for name, forged in cases:
        message = "Failed to read middle map entries" if name == "middle map" else "Failed to read vector data"
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            load_bytes(tmp_path, forged)
            pytest.fail(f"{name}: the damaged file loaded")
        for revision in (1, 2) if version >= 5 else (1,):
            with pytest.raises(ValueError, match=f"^CH pickle state: {message}$"):
                nb.CH.__new__(nb.CH).__setstate__(("CH", revision, forged))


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
    with pytest.raises(RuntimeError, match="^Invalid CH file: middle map unpacks a pair into more edges than the "
                                           "hierarchy holds$"):
        load_bytes(tmp_path, write(ch))


def test_fuzzed_files_fail_cleanly(tmp_path):
    """Version 4, which has no checksum: damaged files load or fail with RuntimeError, and
    whatever loads is safe to query."""
    n, edges, g = grid_case()
    data = hierarchy_v4(saved(nb.build_ch(g), tmp_path))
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


def doubling_map(k, hole=None, spacing=1, start=0):
    """Nodes 0..k-1 with rank = id and middle(i, j) = min(i, j) - 1: each pair unpacks into
    about 2^min(i, j) edges. `hole` leaves one pair out of the map (its uses count 1 edge).
    With a `spacing`, these are nodes 0, spacing, 2 * spacing, ... of k * spacing nodes; with a
    `start`, the nodes of the map begin there, after nodes without a pair."""
    n = start + k * spacing
    ch = {"num_nodes": n, "rank": list(range(n)), "order": list(range(n))}
    for side in ("up", "down"):
        ch.update({f"{side}_offsets": [0] * (n + 1), f"{side}_targets": [], f"{side}_weights": [],
                   f"{side}_middle": []})
    s = spacing
    ch["middle_map"] = {(start + i * s << 32) | start + j * s: (start + (min(i, j) - 1) * s if min(i, j) > 0
                                                                else INVALID)
                        for i in range(k) for j in range(k) if i != j and (i, j) != hole}
    return ch


def relabelled(ch, seed):
    """The same map on node ids shuffled (each node keeps its rank): a pair's halves lie
    anywhere among their first node's pairs, first or last among them as often as not."""
    n = ch["num_nodes"]
    new_id = np.random.default_rng(seed).permutation(n).tolist()
    rank = [0] * n
    for node, r in enumerate(ch["rank"]):
        rank[new_id[node]] = r
    moved = {(new_id[key >> 32] << 32) | new_id[key & 0xFFFFFFFF]: (middle if middle == INVALID else new_id[middle])
             for key, middle in ch["middle_map"].items()}
    assert all(ch[f"{side}_offsets"][-1] == 0 for side in ("up", "down"))
    return {**ch, "rank": rank, "order": [new_id[node] for node in ch["order"]], "middle_map": moved}


# The orders the map's entries are written in: the writer's ascending key order, which a load
# checks in place, and any other, which it checks in the table it fills.
ENTRY_ORDERS = {"ascending": sorted,
                "scattered": lambda entries: [entries[i] for i in np.random.default_rng(5).permutation(len(entries))]}


def write_in_order(ch, order, version=5):
    return write(ch, version=version, map_entries=ENTRY_ORDERS[order](list(ch["middle_map"].items())))


def unpacks_within_bound(ch):
    """Brute force: every pair's unpacked edge count, against twice the hierarchy's size."""
    middle = ch["middle_map"]
    limit = 2 * (ch["num_nodes"] + len(middle) + len(ch["up_targets"]) + len(ch["down_targets"]))
    memo = {}

    def length(key):
        m = middle.get(key, INVALID)
        if m == INVALID:
            return 1
        if key not in memo:
            u, v = key >> 32, key & 0xFFFFFFFF
            memo[key] = length((u << 32) | m) + length((m << 32) | v)
        return memo[key]

    return all(length(key) <= limit for key in middle)


@pytest.mark.parametrize("order", ENTRY_ORDERS)
@pytest.mark.parametrize("k, hole, start, relabel", [
    (6, None, 0, None), (7, None, 0, None), (8, None, 0, None), (9, None, 0, None), (10, None, 0, None),
    (9, (7, 8), 0, None), (9, (2, 1), 0, None), (10, (8, 9), 0, None), (11, None, 0, None),
    (9, None, 5, None), (10, None, 5, None), (9, (8, 7), 5, None),
    (9, None, 0, 1), (10, None, 0, 1), (10, None, 0, 2), (10, (8, 9), 3, 3)])
def test_the_unpacking_bound_is_the_same_at_any_thread_count(tmp_path, thread_cap, k, hole, start, relabel, order):
    """The halves of the middle map's pairs are looked up by a team of threads, among the
    file's entries or in the table: the verdict is the brute-force one at 1 and at 4 threads,
    near the bound on both sides, with entries in either order."""
    ch = doubling_map(k, hole, start=start)
    if relabel is not None:
        ch = relabelled(ch, relabel)
    data = write_in_order(ch, order, version=4)
    verdicts = []
    for threads in (1, 4):
        thread_cap(threads)
        try:
            verdicts.append(load_bytes(tmp_path, data).__getstate__()[2])
        except RuntimeError as error:
            assert str(error) == ("Invalid CH file: middle map unpacks a pair into more edges than the "
                                  "hierarchy holds")
            verdicts.append(None)
    assert verdicts[0] == verdicts[1]
    assert (verdicts[0] is not None) == unpacks_within_bound(ch)


def loads_within_bound(tmp_path, data):
    """Whether the hierarchy loads; False when it is refused as unpacking past the bound."""
    try:
        load_bytes(tmp_path, data)
        return True
    except RuntimeError as error:
        assert str(error) == "Invalid CH file: middle map unpacks a pair into more edges than the hierarchy holds"
        return False


@pytest.mark.parametrize("k", [14, 15, 16, 17])
def test_the_unpacking_bound_holds_when_ranks_take_several_sort_passes(tmp_path, thread_cap, k):
    """The pairs are put in rank order by a radix sort of a few bits per pass: with the
    doubling map's nodes spread over ranks of a few thousand (more than one pass), every half is
    measured before its pair, so the verdict is the brute-force one, at 1 and at 4 threads."""
    ch = doubling_map(k, spacing=300)
    assert ch["num_nodes"] > 2048
    data = write(ch, version=5)
    for threads in (1, 4):
        thread_cap(threads)
        assert loads_within_bound(tmp_path, data) == unpacks_within_bound(ch)


def laddered_doubling_map(k, spacing):
    """The doubling map on nodes 0, spacing, 2 * spacing, ..., among shortcut pairs (a, a + 1)
    through a - 1 at every rank (each unpacks into 2 edges): in rank order a doubling pair's
    halves lie some thousands of pairs before it, in an earlier block of the parallel
    measuring, often one still on another thread."""
    ch = doubling_map(k, spacing=spacing)
    for a in range(1, ch["num_nodes"] - 1):
        assert (a << 32) | (a + 1) not in ch["middle_map"]
        ch["middle_map"][(a << 32) | (a + 1)] = a - 1
    return ch


@pytest.mark.parametrize("order", ENTRY_ORDERS)
def test_the_unpacking_bound_is_the_same_when_halves_are_measured_on_other_threads(tmp_path, thread_cap, order):
    """Pairs are measured by blocks of a few thousand in rank order, taken in turn by a team:
    a half whose block is still on another thread is measured on the spot, down to the
    original edges. Over some ten blocks, a map just within the bound loads and one just
    past it is refused, at 1 thread and again and again at 4, with entries in either order."""
    verdicts = set()
    for k in (19, 20):
        ch = laddered_doubling_map(k, spacing=2100)
        assert len(ch["middle_map"]) > 9 * 4096
        within = unpacks_within_bound(ch)
        verdicts.add(within)
        data = write_in_order(ch, order)
        for threads in (1, 4, 4, 4, 4, 4):
            thread_cap(threads)
            assert loads_within_bound(tmp_path, data) == within, (k, threads)
    assert verdicts == {True, False}


def test_damaged_files_get_the_same_verdict_at_any_thread_count(tmp_path, thread_cap):
    data = hierarchy_v4(saved(nb.build_ch(grid_case()[2]), tmp_path))
    verdicts = {}
    for threads in (1, 4):
        thread_cap(threads)
        for i, variant in enumerate(damaged_copies(data, seed=1, truncate_step=11, flip_bits=True)):
            try:
                verdicts.setdefault(i, []).append(load_bytes(tmp_path, variant).__getstate__()[2])
            except RuntimeError as error:
                verdicts.setdefault(i, []).append(str(error))
    assert all(first == second for first, second in verdicts.values())


@pytest.mark.parametrize("graph", [lambda: grid_case()[2], lambda: nb.make_grid_graph(100, 100)],
                         ids=["30 nodes", "10,000 nodes"])
def test_a_pair_listed_twice_keeps_its_last_middle_at_any_thread_count(tmp_path, thread_cap, graph):
    """The middle map is filled range by range of its slots by a team of threads, and a probe
    that would leave its range goes in afterwards: on a small map (ranges of one slot) almost
    every collision takes that way, on a large one few do. A pair the file lists twice keeps
    the middle listed last, either way and at 1 and at 4 threads."""
    ch = parse(saved(nb.build_ch(graph()), tmp_path))
    pairs = sorted(ch["middle_map"].items())
    entries = []
    for i, (key, middle) in enumerate(pairs):
        if i % 7 == 0:  # the true middle first, then none
            entries += [(key, middle), (key, INVALID)]
        elif i % 7 == 1:  # none first, then the true middle
            entries += [(key, INVALID), (key, middle)]
        else:
            entries.append((key, middle))
    expected = dict(entries)
    assert expected != ch["middle_map"] and len(entries) > len(expected)
    data = write(ch, version=5, map_entries=entries)
    for threads in (1, 4):
        thread_cap(threads)
        assert parse(saved(load_bytes(tmp_path, data), tmp_path))["middle_map"] == expected


@pytest.mark.parametrize("threads", [1, 4])
def test_pairs_listed_twice_far_apart_keep_their_last_middle(tmp_path, thread_cap, large_hierarchy, threads):
    """The entries are placed by range in blocks of 65,536 by a team of threads: a pair listed
    in the first block and again in the last keeps the middle listed last, either way round,
    and the loaded hierarchy is written back as the map it holds, at 1 and at 4 threads."""
    pairs = sorted((k, m) for k, m in large_hierarchy["middle_map"].items() if m != INVALID)
    assert len(large_hierarchy["middle_map"]) > 65536
    (early, early_middle), (late, late_middle) = pairs[0], pairs[-1]
    rest = [(k, m) for k, m in sorted(large_hierarchy["middle_map"].items()) if k not in (early, late)]
    entries = [(early, early_middle), (late, INVALID)] + rest + [(early, INVALID), (late, late_middle)]
    expected = {**large_hierarchy["middle_map"], early: INVALID}
    thread_cap(threads)
    loaded = parse(saved(load_bytes(tmp_path, write(large_hierarchy, version=5, map_entries=entries)), tmp_path))
    assert loaded["middle_map"] == expected
    assert saved(load_bytes(tmp_path, write(large_hierarchy, version=5)), tmp_path) == write(large_hierarchy, 5)


@pytest.fixture(scope="module")
def large_hierarchy(tmp_path_factory):
    """A hierarchy whose middle map spans several blocks of the parallel scan of its table."""
    ch = parse(saved(nb.build_ch(nb.make_grid_graph(100, 100)), tmp_path_factory.mktemp("large")))
    assert len(ch["middle_map"]) > 100_000
    return ch


@pytest.mark.parametrize("threads", [1, 4])
def test_damage_in_an_array_summed_by_a_team_is_found(tmp_path, thread_cap, large_hierarchy, threads):
    """A large array is read and summed by a team of threads, in slices of a mebibyte each
    read into place (from the file by position, or from a pickle's bytes) and summed by one
    thread, the sums joined in order (under thread_cap, any array past a mebibyte: here the
    map's entries). The whole file and its pickle load, and a byte changed in the first, a
    middle or the last slice of the entries is found by the checksum, at 1 and at 4 threads."""
    data = write(large_hierarchy, version=5)
    entries = 12 * len(large_hierarchy["middle_map"])
    assert entries > (1 << 20) + 1000
    thread_cap(threads)
    loaded = load_bytes(tmp_path, data)
    assert saved(loaded, tmp_path) == data
    assert saved(pickle.loads(pickle.dumps(loaded, protocol=5)), tmp_path) == data
    end = len(data) - 4
    for at in (end - entries + 3, end - entries // 2, end - 1):
        damaged = bytearray(data)
        damaged[at] ^= 0x40
        with pytest.raises(RuntimeError, match="checksum mismatch"):
            load_bytes(tmp_path, bytes(damaged))
        with pytest.raises(ValueError, match="checksum mismatch"):
            nb.CH.__new__(nb.CH).__setstate__(("CH", 2, bytes(damaged)))


@pytest.mark.parametrize("order", ENTRY_ORDERS)
@pytest.mark.parametrize("which", [0, 0.5, -1], ids=["first pair", "middle pair", "last pair"])
def test_a_middle_above_its_pair_is_refused_at_any_thread_count(tmp_path, thread_cap, large_hierarchy, which, order):
    """The entries (or the table) are scanned in blocks by a team of threads: one pair whose
    middle node ranks above an end, wherever it lies, is refused alike at 1 and at 4 threads."""
    ch = dict(large_hierarchy)
    keys = sorted(k for k, m in ch["middle_map"].items() if m != INVALID)
    key = keys[int(which * len(keys)) if which != -1 else -1]
    ch["middle_map"] = {**ch["middle_map"], key: ch["order"][-1]}
    data = write_in_order(ch, order)
    for threads in (1, 4):
        thread_cap(threads)
        with pytest.raises(RuntimeError, match="^Invalid CH file: middle map node must rank below both ends of its pair$"):
            load_bytes(tmp_path, data)
    assert load_bytes(tmp_path, write(large_hierarchy, version=5)).__getstate__() is not None


@pytest.mark.parametrize("side", ["up", "down"])
@pytest.mark.parametrize("early, late", [("target", "weight"), ("weight", "target"), ("middle", "rank")])
def test_of_two_faulty_edges_far_apart_the_first_is_named_at_any_thread_count(tmp_path, thread_cap,
                                                                                 large_hierarchy, side, early, late):
    """An overlay's edges are checked by blocks of a few thousand nodes on a team of threads:
    with one fault at a node of the first block and another at a node of the last, the message
    names the first, as one pass in node order would, at 1 and at 4 threads."""
    ch = dict(large_hierarchy)
    n, offsets, rank, order = ch["num_nodes"], ch[f"{side}_offsets"], ch["rank"], ch["order"]
    assert n > 2 * 4096
    targets, weights, middles = list(ch[f"{side}_targets"]), list(ch[f"{side}_weights"]), list(ch[f"{side}_middle"])
    faults = {"target": "target out of range", "weight": "weight must be non-negative",
              "middle": "middle node must rank below both ends of its edge", "rank": "edge must lead up in rank"}

    def damage(kind, node):
        e = offsets[node]
        assert offsets[node + 1] > e
        if kind == "target":
            targets[e] = n
        elif kind == "weight":
            weights[e] = -1.0
        elif kind == "middle":
            middles[e] = order[-1]
        else:
            targets[e] = order[0] if rank[node] > 0 else node

    damage(early, next(v for v in range(n) if offsets[v + 1] > offsets[v]))
    damage(late, next(v for v in reversed(range(n)) if offsets[v + 1] > offsets[v]))
    ch.update({f"{side}_targets": targets, f"{side}_weights": weights, f"{side}_middle": middles})
    data = write(ch, version=5)
    name = "upward" if side == "up" else "downward"
    for threads in (1, 4):
        thread_cap(threads)
        with pytest.raises(RuntimeError, match="^" + re.escape(f"Invalid CH file: {name} {faults[early]}") + "$"):
            load_bytes(tmp_path, data)


def map_from_overlays(ch):
    """Brute force: each pair's middle node is that of its lightest edge in the upward and
    downward overlays (the first of equal weights), keyed (first node << 32) | second."""
    lightest = {}
    for side in ("up", "down"):
        offsets, targets = ch[f"{side}_offsets"], ch[f"{side}_targets"]
        for u in range(ch["num_nodes"]):
            for e in range(offsets[u], offsets[u + 1]):
                t = targets[e]
                key = (u << 32 | t) if side == "up" else (t << 32 | u)
                weight, middle = ch[f"{side}_weights"][e], ch[f"{side}_middle"][e]
                if key not in lightest or weight < lightest[key][0]:
                    lightest[key] = (weight, middle)
    return {key: middle for key, (_, middle) in lightest.items()}


def test_a_large_map_is_written_in_ascending_key_order_at_any_thread_count(tmp_path, thread_cap):
    """The writer sorts a large map by blocks of its table and by runs of first nodes on a team
    of threads (while another thread writes the arrays before it), each node's pairs by an
    insertion sort or, past a few, a comparison sort: at 1 and at 4 threads, and after a load
    into a table of another salt, the file is the same, its pairs in ascending key order, each
    with the middle node of its lightest overlay edge."""
    ch = nb.build_ch(nb.make_grid_graph(100, 100))
    files = []
    for threads in (1, 4):
        thread_cap(threads)
        files.append(saved(ch, tmp_path))
        files.append(saved(nb.CH.load(str(tmp_path / "h.nbch")), tmp_path, "again.nbch"))
    parsed = parse(files[0])
    keys = list(parsed["middle_map"])
    assert len(keys) > 100_000 and keys == sorted(keys)
    # First nodes as int64: NumPy 1.x's bincount refuses uint64.
    pairs_of = np.bincount((np.array(keys, dtype=np.uint64) >> np.uint64(32)).astype(np.int64))
    assert pairs_of.max() > 16 and np.count_nonzero((pairs_of > 1) & (pairs_of <= 16)) > 1000
    assert parsed["middle_map"] == map_from_overlays(parsed)
    assert all(data == files[0] for data in files)
