"""Every range check of a pickled ShortcutIndex state, for each of its arrays and for both ends
of every pair and both pieces of every overlay edge: blocked queries read these arrays by the
ids stored in them without further tests, so a state with one id out of range, or one piece
that is not its edge's half, is refused with ValueError naming the array, and a state one id
inside every range still loads and answers as the index it was made from.

The state is (class name, revision, hierarchy, data). Revision 2's data (written now) are the
fingerprint of the hierarchy's graph (u64), six counted little-endian arrays and the CRC-32 of
every byte before it (u32); revision 1's (still read) are the six arrays alone. The arrays:
shortcut pair keys (u64), original pair keys (u64), upward and downward pieces (u32, two per
overlay edge: a shortcut id, ORIGINAL | an original id, or NO_PIECE for an edge without a
middle node), covering offsets (u64) and covering shortcut ids (u32).

Forged states of revision 2 carry a checksum made over the forged bytes, so that the checks
after the sum are the ones that refuse them; a forgery under the sum of the bytes it was made
from is refused by the sum, before the arrays are looked at."""
import pickle
import struct
import zlib

import numpy as np
import pytest

import _nubrix as nb
from format_versions import checksum_ok, with_checksum

ARRAYS = ("<u8", "<u8", "<u4", "<u4", "<u8", "<u4")
SHORTCUTS, ORIGINALS, UP, DOWN, OFFSETS, COVERING = range(6)
ORIGINAL = 0x80000000
NO_PIECE = 0xFFFFFFFF
PREFIX = "ShortcutIndex pickle state: shortcut index: "


def key(u, v):
    return (u << 32) | v


def split(data):
    """The fingerprint and the six arrays of the data of revision 2, whose sum must hold."""
    data = bytes(data)
    assert checksum_ok(data)
    (fingerprint,) = struct.unpack_from("<Q", data, 0)
    arrays, pos = [], 8
    for dtype in ARRAYS:
        (count,) = struct.unpack_from("<Q", data, pos)
        arrays.append(np.frombuffer(data, dtype, count, pos + 8).copy())
        pos += 8 + count * np.dtype(dtype).itemsize
    assert pos == len(data) - 4
    return fingerprint, arrays


def join(arrays, revision, fingerprint, checksum=None):
    """The data of `revision` holding `arrays`; in revision 2, ended by `checksum`, or by the
    CRC-32 of these very bytes when it is None."""
    body = b"".join(struct.pack("<Q", len(a)) + np.asarray(a, d).tobytes() for a, d in zip(arrays, ARRAYS))
    if revision == 1:
        return body
    body = struct.pack("<Q", fingerprint) + body
    return with_checksum(body) if checksum is None else body + struct.pack("<I", checksum)


def mismatch(stored, computed):
    return (f"{PREFIX}checksum mismatch: the bytes end with CRC-32 0x{stored:08x} but their content gives "
            f"0x{computed:08x}; they were damaged after they were written")


class Index:
    """A hierarchy, its index and the index's arrays, with the facts the cases need."""

    def __init__(self, graph):
        self.n = graph.node_count
        self.graph = graph
        self.ch = nb.build_ch(graph)
        self.index = nb.ShortcutIndex(self.ch)
        name, revision, ch, data = self.index.__reduce_ex__(4)[2]
        assert (name, revision, ch) == ("ShortcutIndex", 2, self.ch)
        self.data = bytes(data)
        (self.checksum,) = struct.unpack_from("<I", self.data, len(self.data) - 4)
        self.fingerprint, self.arrays = split(self.data)
        assert self.fingerprint == graph.fingerprint != 0
        shortcuts, originals, up, down, offsets, covering = self.arrays
        assert len(shortcuts) >= 2 and len(originals) >= 2 and len(covering) >= 1
        self.shortcut_keys = set(shortcuts.tolist())

    def edges(self, which, with_middle):
        """Overlay edges (numbers) of the upward or downward pieces with or without a middle node."""
        pieces = self.arrays[which]
        return [e for e in range(len(pieces) // 2) if (pieces[2 * e] != NO_PIECE) == with_middle]

    def key_of(self, piece):
        shortcuts, originals = self.arrays[SHORTCUTS], self.arrays[ORIGINALS]
        return int(originals[piece & ~ORIGINAL]) if piece & ORIGINAL else int(shortcuts[piece])

    def other_piece(self, piece):
        """A piece id in range whose pair is not the pair of `piece`."""
        for candidate in [ORIGINAL | o for o in range(len(self.arrays[ORIGINALS]))] + list(range(len(self.arrays[0]))):
            if self.key_of(candidate) != self.key_of(piece):
                return candidate
        raise AssertionError("no other piece")

    def state(self, arrays, revision=2, checksum=None):
        """A state of `revision` holding `arrays`, its sum made over them unless one is given."""
        return ("ShortcutIndex", revision, self.ch, join(arrays, revision, self.fingerprint, checksum))


@pytest.fixture(scope="module")
def grid():
    # A grid with one-way streets: upward and downward overlays differ, and contraction makes
    # shortcuts of both kinds.
    g = nb.make_grid_graph(5, 4)
    s, t, w = g.to_coo()
    keep = ~((s == 6) & (t == 7)) & ~((s == 12) & (t == 11))
    return Index(nb.Graph.from_coo(g.node_count, s[keep], t[keep], w[keep] + (s[keep] % 3)))


def load(state):
    index = nb.ShortcutIndex.__new__(nb.ShortcutIndex)
    index.__setstate__(state)
    return index


def forged(ix, which, change):
    arrays = [a.copy() for a in ix.arrays]
    arrays[which] = change(ix, arrays[which])
    return arrays


def set_at(position, value):
    """Sets one entry; `position` and `value` may be functions of the Index."""
    def change(ix, a):
        i = position(ix) if callable(position) else position
        a[i] = value(ix, a, i) if callable(value) else value
        return a
    return change


def piece_at(which, with_middle, half):
    return lambda ix: 2 * ix.edges(which, with_middle)[0] + half


def edge_of(which, with_middle):
    return lambda ix: ix.edges(which, with_middle)[0]


NAMES = {UP: "upward", DOWN: "downward"}

# (case, array, change, message after PREFIX: a function of the Index or a text)
CASES = [
    # shortcut pair keys: as many as the hierarchy has, each a shortcut pair of it
    ("a shortcut too many", SHORTCUTS, lambda ix, a: np.append(a, a[0]),
     lambda ix: f"{len(ix.arrays[0]) + 1} shortcuts, but the hierarchy has {len(ix.arrays[0])}"),
    ("a shortcut too few", SHORTCUTS, lambda ix, a: a[1:],
     lambda ix: f"{len(ix.arrays[0]) - 1} shortcuts, but the hierarchy has {len(ix.arrays[0])}"),
    ("an original pair for the last shortcut", SHORTCUTS, set_at(-1, lambda ix, a, i: ix.arrays[ORIGINALS][0]),
     "a shortcut is no shortcut pair of the hierarchy"),
    ("a pair of no edge for the first shortcut", SHORTCUTS, set_at(0, lambda ix, a, i: key(ix.n - 1, ix.n - 1)),
     "a shortcut is no shortcut pair of the hierarchy"),
    # the count still right: another shortcut is left without an id
    ("a shortcut twice", SHORTCUTS, set_at(-1, lambda ix, a, i: a[0]), "a shortcut is listed twice"),
    # original pair keys: both nodes below the node count, each pair once
    *[(f"original pair with {end} node {value}", ORIGINALS,
       set_at(-1, lambda ix, a, i, end=end, value=value: key(ix.n + value if end == "first" else 0,
                                                              ix.n + value if end == "second" else 0)),
       "original pair out of range")
      for end in ("first", "second") for value in (0, 2**32 - 1 - 20)],
    ("an original pair twice", ORIGINALS, set_at(-1, lambda ix, a, i: a[0]), "an original pair is listed twice"),
    # pieces: two per overlay edge
    *[(f"{NAMES[w]} pieces {how}", w, change,
       lambda ix, w=w, d=delta: f"{NAMES[w]} pieces: {len(ix.arrays[w]) + d} entries, expected 2 per edge "
                                f"({len(ix.arrays[w])})")
      for w in (UP, DOWN) for how, change, delta in
      (("short", lambda ix, a: a[:-2], -2), ("long", lambda ix, a: np.append(a, [NO_PIECE, NO_PIECE]), 2),
       ("odd", lambda ix, a: a[:-1], -1))],
    # piece ids: in range, for each overlay, each half and both kinds of piece
    *[(f"{NAMES[w]} {half_name} piece {kind} out of range", w,
       set_at(piece_at(w, True, half), lambda ix, a, i, kind=kind:
              ORIGINAL | len(ix.arrays[ORIGINALS]) if kind == "original" else len(ix.arrays[SHORTCUTS])),
       lambda ix, w=w: f"{NAMES[w]} edge {edge_of(w, True)(ix)} has a piece id out of range")
      for w in (UP, DOWN) for half, half_name in ((0, "first"), (1, "second")) for kind in ("original", "shortcut")],
    *[(f"{NAMES[w]} {half_name} piece missing", w, set_at(piece_at(w, True, half), NO_PIECE),
       lambda ix, w=w: f"{NAMES[w]} edge {edge_of(w, True)(ix)} has a piece id out of range")
      for w in (UP, DOWN) for half, half_name in ((0, "first"), (1, "second"))],
    # an edge without a middle node has no pieces, either half
    *[(f"{NAMES[w]} original edge with a {half_name} piece", w, set_at(piece_at(w, False, half), ORIGINAL),
       lambda ix, w=w: f"{NAMES[w]} edge {edge_of(w, False)(ix)} has no middle node but has pieces")
      for w in (UP, DOWN) for half, half_name in ((0, "first"), (1, "second"))],
    # pieces are the edge's own halves: (tail, middle) first, (middle, head) second
    *[(f"{NAMES[w]} {half_name} piece of another pair", w,
       set_at(piece_at(w, True, half), lambda ix, a, i: ix.other_piece(int(a[i]))),
       lambda ix, w=w: f"{NAMES[w]} edge {edge_of(w, True)(ix)} has pieces that are not its halves")
      for w in (UP, DOWN) for half, half_name in ((0, "first"), (1, "second"))],
    # covering offsets: one per original pair and one more, from 0, not decreasing, ending at
    # the number of covering ids, each a shortcut id
    ("covering offsets one short", OFFSETS, lambda ix, a: a[:-1],
     "covering offsets must hold one entry per original pair and one more, starting at 0"),
    ("covering offsets one long", OFFSETS, lambda ix, a: np.append(a, a[-1]),
     "covering offsets must hold one entry per original pair and one more, starting at 0"),
    ("covering offsets from 1", OFFSETS, set_at(0, 1), "covering offsets must hold"),
    ("covering offsets decreasing", OFFSETS,
     set_at(lambda ix: int(np.flatnonzero(ix.arrays[OFFSETS][1:] > 0)[0]) + 2,
            lambda ix, a, i: a[i - 1] - 1), "covering offsets must not decrease"),
    ("covering offsets ending early", OFFSETS, set_at(-1, lambda ix, a, i: a[-1] - 1),
     lambda ix: f"the last covering offset is {len(ix.arrays[COVERING]) - 1}, but {len(ix.arrays[COVERING])} "
                f"covering ids follow"),
    ("a covering id too many", COVERING, lambda ix, a: np.append(a, 0),
     lambda ix: f"the last covering offset is {len(ix.arrays[COVERING])}, but {len(ix.arrays[COVERING]) + 1} "
                f"covering ids follow"),
    ("the last covering id out of range", COVERING, set_at(-1, lambda ix, a, i: len(ix.arrays[SHORTCUTS])),
     "a covering id is no shortcut id"),
    ("a covering id of 2^32 - 1", COVERING, set_at(0, NO_PIECE), "a covering id is no shortcut id"),
]


REVISIONS = pytest.mark.parametrize("revision", [2, 1], ids=["revision 2", "revision 1"])


@REVISIONS
@pytest.mark.parametrize("which, change, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_each_id_out_of_range_is_refused_naming_its_array(grid, which, change, message, revision):
    expected = message(grid) if callable(message) else message
    state = grid.state(forged(grid, which, change), revision)
    assert revision == 1 or checksum_ok(state[3])  # only the check the case targets can refuse it
    with pytest.raises(ValueError) as caught:
        load(state)
    assert str(caught.value).startswith(PREFIX + expected), str(caught.value)


@pytest.mark.parametrize("which, change", [c[1:3] for c in CASES], ids=[c[0] for c in CASES])
def test_a_forgery_under_the_sum_of_the_bytes_it_was_made_from_is_refused_by_the_sum(grid, which, change):
    """The sum is checked before the arrays are looked at: each forgery above, ended by the
    checksum of the state it was made from, is refused as damaged."""
    data = join(forged(grid, which, change), 2, grid.fingerprint, grid.checksum)
    with pytest.raises(ValueError) as caught:
        load(("ShortcutIndex", 2, grid.ch, data))
    assert str(caught.value) == mismatch(grid.checksum, zlib.crc32(data[:-4]))


def test_damage_that_every_structural_check_lets_through_is_refused_by_the_sum(grid):
    """Another shortcut id in a covering list: every id in range and every offset in order, so
    the arrays alone (revision 1, or revision 2 with a sum made over the damage) load; with
    the sum written for the bytes as they were, revision 2 refuses them."""
    arrays = forged(grid, COVERING, set_at(0, lambda ix, a, i: (int(a[i]) + 1) % len(ix.arrays[SHORTCUTS])))
    assert not np.array_equal(arrays[COVERING], grid.arrays[COVERING])
    for state in (grid.state(arrays, 1), grid.state(arrays, 2)):
        assert load(state).size() == grid.index.size()
    state = grid.state(arrays, 2, checksum=grid.checksum)
    with pytest.raises(ValueError) as caught:
        load(state)
    assert str(caught.value) == mismatch(grid.checksum, zlib.crc32(state[3][:-4]))


CUT = PREFIX + "the bytes end before their checksum"
# (case, the data of a state and the whole message, as functions of the Index)
SUMS = [
    ("a sum one bit off", lambda ix: ix.data[:-4] + struct.pack("<I", ix.checksum ^ 1),
     lambda ix: mismatch(ix.checksum ^ 1, ix.checksum)),
    ("a sum of zero", lambda ix: ix.data[:-4] + bytes(4), lambda ix: mismatch(0, ix.checksum)),
    ("the fingerprint zeroed under the old sum", lambda ix: bytes(8) + ix.data[8:],
     lambda ix: mismatch(ix.checksum, zlib.crc32(bytes(8) + ix.data[8:-4]))),
    ("no sum", lambda ix: ix.data[:-4], lambda ix: CUT),
    ("half a sum", lambda ix: ix.data[:-2], lambda ix: CUT),
]


@pytest.mark.parametrize("data, message", [c[1:] for c in SUMS], ids=[c[0] for c in SUMS])
def test_a_wrong_or_missing_checksum_is_refused(grid, data, message):
    with pytest.raises(ValueError) as caught:
        load(("ShortcutIndex", 2, grid.ch, data(grid)))
    assert str(caught.value) == message(grid)


@REVISIONS
def test_a_state_whose_ids_reach_the_end_of_every_range_loads(grid, revision):
    """The fixture's own arrays hold the last node at both ends of an original pair, the last
    original id as a piece and the last shortcut id as a covering id:
    none of the bounds is one short. Loaded from either revision, the index pickles again as
    the very bytes it was made from."""
    shortcuts, originals, up, down, offsets, covering = grid.arrays
    last = grid.n - 1
    assert any(k >> 32 == last for k in originals.tolist()) and any(k & 0xFFFFFFFF == last for k in originals.tolist())
    pieces = np.concatenate((up, down))
    assert (ORIGINAL | (len(originals) - 1)) in pieces.tolist()
    assert len(shortcuts) - 1 in covering.tolist()
    assert grid.state(grid.arrays)[3] == grid.data
    loaded = load(grid.state(grid.arrays, revision))
    assert bytes(loaded.__reduce_ex__(4)[2][3]) == grid.data


def test_a_loaded_index_answers_as_the_index_it_was_made_from(grid):
    loaded = pickle.loads(pickle.dumps(grid.index))
    assert loaded.size() == grid.index.size() > 0
    assert repr(loaded) == repr(grid.index)
    graph = grid.graph
    s, t, _ = graph.to_coo()
    built = nb.BlockedCHQuery(grid.ch, grid.index, graph)
    again = nb.BlockedCHQuery(loaded.__reduce_ex__(4)[2][2], loaded, graph)
    older = nb.BlockedCHQuery(grid.ch, load(grid.state(grid.arrays, 1)), graph)
    for e in range(0, len(s), 3):
        for source, target in ((0, graph.node_count - 1), (graph.node_count - 1, 0), (3, 16)):
            blocked = [(int(s[e]), int(t[e]))]
            expected = built.distance_blocking(source, target, blocked)
            assert again.distance_blocking(source, target, blocked) == expected
            assert older.distance_blocking(source, target, blocked) == expected


@REVISIONS
@pytest.mark.parametrize("state", [
    lambda ix, r: ("ShortcutIndex", r, ix.ch, ix.state(ix.arrays, r)[3], "a field too many"),
    lambda ix, r: ("ShortcutIndex", r, ix.ch),
    lambda ix, r: ("ShortcutIndex", r, ix.state(ix.arrays, r)[3], ix.ch),
], ids=["five fields", "no data", "data and hierarchy swapped"])
def test_a_state_of_another_shape_is_refused(grid, state, revision):
    with pytest.raises(ValueError, match="^ShortcutIndex pickle state: "):
        load(state(grid, revision))


@pytest.fixture(scope="module")
def large_grid():
    # Enough shortcuts for several blocks of the parallel check of the shortcut keys.
    ix = Index(nb.make_grid_graph(100, 100))
    assert len(ix.arrays[SHORTCUTS]) > 4 * 16384
    return ix


FORGED_KEYS = {  # a forged shortcut key, and what refuses it
    "no pair": (lambda ix, a, i: ix.arrays[ORIGINALS][0], "a shortcut is no shortcut pair of the hierarchy"),
    "a repeat": (lambda ix, a, i: a[0] if i != 0 else a[-1], "a shortcut is listed twice"),
}


@pytest.mark.parametrize("forgery", FORGED_KEYS)
@pytest.mark.parametrize("position", [0, 16384, -1], ids=["first block", "second block", "last block"])
def test_a_forged_shortcut_key_is_refused_at_any_thread_count(large_grid, thread_cap, position, forgery):
    """The shortcut keys are checked in blocks by a team of threads: a key that is no shortcut
    pair, or one stored twice, wherever it lies, is refused alike on one thread and on four
    (both at once: the first), and the unforged state loads on both."""
    ix = large_grid
    value, message = FORGED_KEYS[forgery]
    arrays = forged(ix, SHORTCUTS, set_at(position, value))
    both = forged(ix, SHORTCUTS, set_at(position, value))
    both[SHORTCUTS] = set_at(len(both[SHORTCUTS]) // 2, FORGED_KEYS["no pair"][0])(ix, both[SHORTCUTS])
    for threads in (1, 4):
        thread_cap(threads)
        with pytest.raises(ValueError) as caught:
            load(ix.state(arrays))
        assert str(caught.value) == PREFIX + message
        with pytest.raises(ValueError) as caught:
            load(ix.state(both))
        assert str(caught.value) == PREFIX + "a shortcut is no shortcut pair of the hierarchy"
        assert bytes(load(ix.state(ix.arrays)).__reduce_ex__(4)[2][3]) == ix.data


@pytest.mark.parametrize("which", [UP, DOWN], ids=["upward", "downward"])
def test_of_two_forged_pieces_the_first_edge_is_named_at_any_thread_count(large_grid, thread_cap, which):
    """The pieces are checked by blocks of nodes on a team of threads: with a forged piece at
    the first edge that has a middle node and another at the last (nodes thousands apart, in
    other blocks), the first one is named, as a walk in edge order names it, at 1 and at 4
    threads; with the last one alone, the last is named."""
    ix = large_grid
    edges = ix.edges(which, True)
    first, last = edges[0], edges[-1]
    both = forged(ix, which, set_at(2 * first, ORIGINAL | len(ix.arrays[ORIGINALS])))
    both[which] = set_at(2 * last, lambda ix, a, i: ix.other_piece(int(a[i])))(ix, both[which])
    only_last = forged(ix, which, set_at(2 * last, lambda ix, a, i: ix.other_piece(int(a[i]))))
    for threads in (1, 4):
        thread_cap(threads)
        with pytest.raises(ValueError) as caught:
            load(ix.state(both))
        assert str(caught.value) == PREFIX + f"{NAMES[which]} edge {first} has a piece id out of range"
        with pytest.raises(ValueError) as caught:
            load(ix.state(only_last))
        assert str(caught.value) == PREFIX + f"{NAMES[which]} edge {last} has pieces that are not its halves"


@pytest.mark.parametrize("position", [1, 16384, -1], ids=["first block", "second block", "last block"])
def test_an_original_pair_listed_twice_is_refused_at_any_thread_count(large_grid, thread_cap, position):
    """The original pairs go into their table range by range of its slots on a team of
    threads: a pair listed again far from its first place is refused alike on one thread and
    on four, and the unforged state loads on both and answers blocked queries as the index it
    was made from (each blocked edge found by its pair's id)."""
    ix = large_grid
    arrays = forged(ix, ORIGINALS, set_at(position, lambda ix, a, i: a[0]))
    s, t, _ = ix.graph.to_coo()
    picks = np.random.default_rng(5).choice(len(s), 40, replace=False)
    built = nb.BlockedCHQuery(ix.ch, ix.index, ix.graph)

    def answers(query):
        # Each picked edge's own ends, with the edge blocked: a detour.
        return [query.distance_blocking(int(s[e]), int(t[e]), [(int(s[e]), int(t[e]))]) for e in picks]

    expected = answers(built)
    assert expected != [built.distance_blocking(int(s[e]), int(t[e]), []) for e in picks]
    for threads in (1, 4):
        thread_cap(threads)
        with pytest.raises(ValueError) as caught:
            load(ix.state(arrays))
        assert str(caught.value) == PREFIX + "an original pair is listed twice"
        again = nb.BlockedCHQuery(ix.ch, load(ix.state(ix.arrays)), ix.graph)
        assert answers(again) == expected
