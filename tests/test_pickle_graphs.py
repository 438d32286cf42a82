"""Pickling of the large objects: Graph and CH through their file formats (in memory,
out of band from protocol 5 on), ShortcutIndex as its own arrays beside the hierarchy it
belongs to, and LandmarkData as its tables. Loaded objects answer bit for bit as the originals, a
loaded object pickles to the same bytes, and a damaged or forged state is a
ValueError naming what is wrong (the fuzz runs in a child process, so a crash shows
as a failure). States of revision 2 hold the checksummed versions of the formats;
revision 1, pickled before, still loads and is checked as it always was."""

import copy
import copyreg
import gc
import json
import math
import os
import pickle
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _nubrix as nb
from ch_file_format import parse, write
from format_versions import graph_v2, hierarchy_v4, index_rev1, resealed, with_checksum
from ch_graphs import grid_edges
from fragility_oracle import result_tuple
from graph_helpers import CHILD_PEAK_KIB, coo_graph, load_dimacs

TESTS = os.path.dirname(os.path.abspath(__file__))
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))
NO_SCREENS = {"use_ch_level_filter": False, "use_alt_filter": False}


def out_of_band(obj):
    buffers = []
    data = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
    return pickle.loads(data, buffers=buffers)


# Every way an object is copied: pickle at each protocol, protocol 5 with its buffers out
# of band, copy and deepcopy.
COPIES = {f"pickle-{p}": (lambda obj, p=p: pickle.loads(pickle.dumps(obj, protocol=p))) for p in PROTOCOLS}
COPIES.update({"out-of-band": out_of_band, "copy": copy.copy, "deepcopy": copy.deepcopy})


def file_bytes(obj, tmp_path, name="obj.bin"):
    path = tmp_path / name
    obj.save(str(path))
    return path.read_bytes()


def state_data(obj):
    """The file bytes inside obj's protocol-4 state (revision 2: nothing follows them)."""
    name, revision, data, *added = obj.__reduce_ex__(4)[2]
    assert (name, revision) == (type(obj).__name__, 2) and not added
    return data


def set_state(cls, state):
    obj = cls.__new__(cls)
    obj.__setstate__(state)
    return obj


# ---------------------------------------------------------------------------------------------
# Graph


def multigraph(coords):
    """Self loops, parallel edges (equal and unequal), zero and infinite weights, an
    isolated node, one-way edges; optionally with coordinates."""
    edges = [(0, 1, 2.0), (0, 1, 2.0), (0, 1, 0.5), (0, 0, 1.0), (1, 2, 0.0), (2, 0, 3.0), (2, 2, 0.0),
             (3, 4, math.inf), (4, 3, 1.25), (1, 4, 7.0)]
    xy = [(43.7 + 0.01 * i, 7.4 - 0.02 * i) for i in range(6)] if coords else None
    return coo_graph(6, edges, coords=xy)


GRAPHS = {
    "empty": lambda: nb.Graph([], [], []),
    "nodes-without-edges": lambda: coo_graph(5, []),
    "multigraph": lambda: multigraph(False),
    "multigraph-with-coordinates": lambda: multigraph(True),
    "random-with-coordinates": lambda: nb.Graph.from_coo(
        300, *np.random.default_rng(3).integers(0, 300, (2, 2000)).astype(np.uint32),
        np.random.default_rng(4).random(2000) * 10, np.random.default_rng(5).random((300, 2)) * 90),
}


def assert_same_graph(a, b, tmp_path):
    assert type(b) is nb.Graph and a is not b
    assert (a.node_count, a.edge_count, a.has_coordinates) == (b.node_count, b.edge_count, b.has_coordinates)
    for x, y in zip(a.to_coo(), b.to_coo()):
        assert x.dtype == y.dtype and np.array_equal(x, y)
    assert np.array_equal(a.node_coordinates(), b.node_coordinates())
    assert file_bytes(a, tmp_path, "a.nbrx") == file_bytes(b, tmp_path, "b.nbrx")


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("kind", GRAPHS)
def test_graph_copies_keep_every_array(kind, how, tmp_path):
    g = GRAPHS[kind]()
    loaded = COPIES[how](g)
    assert_same_graph(g, loaded, tmp_path)
    assert pickle.dumps(loaded, protocol=5) == pickle.dumps(g, protocol=5)
    if g.node_count:
        assert nb.dijkstra(loaded, 0).distances.tolist() == nb.dijkstra(g, 0).distances.tolist()


@pytest.mark.parametrize("kind", GRAPHS)
def test_graph_state_is_its_file(kind, tmp_path):
    g = GRAPHS[kind]()
    assert bytes(state_data(g)) == file_bytes(g, tmp_path)


def test_deepcopy_keeps_one_graph_shared_by_two_places():
    g = multigraph(True)
    a, b = copy.deepcopy([g, g])
    assert a is b and a is not g


# ---------------------------------------------------------------------------------------------
# states handed to __setstate__ directly: buffer kinds and clean refusals


def test_state_data_may_be_any_contiguous_buffer(tmp_path):
    g = GRAPHS["random-with-coordinates"]()
    data = bytes(state_data(g))
    # The file's parts are all whole multiples of 4 bytes, so it also reads as uint32.
    for form in (data, bytearray(data), memoryview(data), np.frombuffer(data, np.uint8),
                 np.frombuffer(data, np.uint32), np.frombuffer(data, np.uint8).reshape(-1, 4),
                 pickle.PickleBuffer(bytearray(data))):
        assert_same_graph(g, set_state(nb.Graph, ("Graph", 2, form)), tmp_path)
        # Revision 1 reads any version of the file, the current one too.
        assert_same_graph(g, set_state(nb.Graph, ("Graph", 1, form)), tmp_path)


def test_pickle_of_a_graph_inside_other_objects(tmp_path):
    g = multigraph(True)
    loaded = pickle.loads(pickle.dumps({"graphs": (g, [g])}, protocol=5))
    assert loaded["graphs"][0] is loaded["graphs"][1][0]
    assert_same_graph(g, loaded["graphs"][0], tmp_path)


def graph_data():
    return bytes(state_data(multigraph(True)))


def ch_data():
    return bytes(state_data(nb.build_ch(coo_graph(30, grid_edges(5, 6, np.random.default_rng(1))))))


def bad_states():
    """(name, class, state, start of the ValueError's message): revision 1 with the data of
    the versions written before (graph file 2, hierarchy file 4), then revision 2."""
    g, h = graph_v2(graph_data()), hierarchy_v4(ch_data())
    yield "not a tuple", nb.Graph, ["Graph", 1, g], "Graph pickle state: expected a tuple (class name, revision, data)"
    yield "two items", nb.Graph, ("Graph", 1), "Graph pickle state: expected a tuple"
    yield "another class", nb.CH, ("Graph", 1, g), "CH pickle state: it is the state of 'Graph', not of CH"
    yield "a record's state", nb.Graph, ("RouteResult", 1, ()), "Graph pickle state: it is the state of 'RouteResult'"
    # Names that do not encode as UTF-8 are compared as text, like every other name.
    yield "a graph name no UTF-8", nb.Graph, ("\udcff", 1, g), "Graph pickle state: it is the state of '\\udcff'"
    yield "a hierarchy name no UTF-8", nb.CH, ("CH\ud800", 1, h), "CH pickle state: it is the state of 'CH\\ud800'"
    yield "another revision", nb.Graph, ("Graph", 3, g), \
        "Graph pickle state: revision 3 is not one of the revisions 1 to 2 this module reads"
    yield "revision as text", nb.CH, ("CH", "1", h), "CH pickle state: revision '1' is not one of the revisions 1 to 2"
    yield "text for data", nb.Graph, ("Graph", 1, g.decode("latin-1")), \
        "Graph pickle state: the data must be a C-contiguous buffer (bytes, bytearray, memoryview), got str"
    yield "strided data", nb.Graph, ("Graph", 1, memoryview(g + g)[::2]), \
        "Graph pickle state: the data must be a C-contiguous buffer"
    yield "a graph's bytes to CH", nb.CH, ("CH", 1, g), "CH pickle state: Invalid magic: expected NBCH"
    yield "a hierarchy's bytes to Graph", nb.Graph, ("Graph", 1, h), "Graph pickle state: Invalid magic: expected NBRX"
    yield "empty data", nb.Graph, ("Graph", 1, b""), "Graph pickle state: Invalid magic: expected NBRX"
    yield "graph cut short", nb.Graph, ("Graph", 1, g[:-1]), "Graph pickle state: Failed to read vector data"
    yield "hierarchy cut short", nb.CH, ("CH", 1, h[:-5]), "CH pickle state: Failed to read middle map entries"
    yield "graph with a byte more", nb.Graph, ("Graph", 1, g + b"\0"), \
        f"Graph pickle state: 1 bytes left over after the {len(g)} bytes of the object"
    yield "hierarchy with bytes more", nb.CH, ("CH", 1, h + h), \
        f"CH pickle state: {len(h)} bytes left over after the {len(h)} bytes of the object"
    yield "graph version 7", nb.Graph, ("Graph", 1, g[:4] + struct.pack("<I", 7) + g[8:]), \
        "Graph pickle state: Unsupported graph version: 7"
    yield "huge offsets count", nb.Graph, ("Graph", 1, g[:12] + struct.pack("<Q", 2**62) + g[20:]), \
        "Graph pickle state: Failed to read vector data"
    # Offsets of 7 nodes (one more than the graph has) whose last entry the targets do not reach.
    offsets = struct.unpack_from("<7I", g, 20)
    forged = g[:12] + struct.pack("<Q", 6) + struct.pack("<6I", *offsets[:6]) + g[20 + 28:]
    yield "node count one short", nb.Graph, ("Graph", 1, forged), \
        "Graph pickle state: Invalid graph file: 6 coordinates for 5 nodes"
    target_at = 20 + 28 + 8  # the first target
    yield "target out of range", nb.Graph, ("Graph", 1, g[:target_at] + struct.pack("<I", 6) + g[target_at + 4:]), \
        "Graph pickle state: ArrayGraph: target 6 of edge 0 must be < node count 6"
    weight_at = target_at + 40 + 8  # the first weight
    yield "negative weight", nb.Graph, ("Graph", 1, g[:weight_at] + struct.pack("<d", -1.0) + g[weight_at + 8:]), \
        "Graph pickle state: ArrayGraph: weight of edge 0 must be non-negative and not NaN"
    parsed = parse(h)
    n = parsed["num_nodes"]
    yield "ranks not a permutation", nb.CH, ("CH", 1, write(dict(parsed, rank=[0] * n))), \
        "CH pickle state: Invalid CH file: rank and order must be inverse permutations"
    yield "num_nodes forged", nb.CH, ("CH", 1, h[:8] + struct.pack("<I", n + 1) + h[12:]), \
        "CH pickle state: Invalid CH file: rank and order must hold num_nodes entries"
    yield "overlay target out of range", nb.CH, \
        ("CH", 1, write(dict(parsed, up_targets=[n] + parsed["up_targets"][1:]))), \
        "CH pickle state: Invalid CH file: upward target out of range"
    top = parsed["order"][-1]
    yield "middle above its pair", nb.CH, \
        ("CH", 1, write(dict(parsed, middle_map=parsed["middle_map"] | {(parsed["order"][0] << 32) | top: top}))), \
        "CH pickle state: Invalid CH file: middle map node must rank below both ends of its pair"
    # Revision 2: the checksummed versions only, the sum checked first.
    g3, h5 = graph_data(), ch_data()
    yield "revision 2 of a version-2 graph", nb.Graph, ("Graph", 2, g), \
        "Graph pickle state: revision 2 holds a graph file of version 3 or later (with its checksum), not of version 2"
    yield "revision 2 of a version-4 hierarchy", nb.CH, ("CH", 2, h), \
        "CH pickle state: revision 2 holds a hierarchy file of version 5 or later (with its checksum), not of " \
        "version 4"
    mismatch = "checksum mismatch: the bytes end with CRC-32 "
    yield "damaged graph", nb.Graph, ("Graph", 2, g3[:40] + bytes([g3[40] ^ 4]) + g3[41:]), \
        "Graph pickle state: Invalid graph file: " + mismatch
    yield "damaged graph fingerprint", nb.Graph, ("Graph", 2, g3[:12] + bytes(8) + g3[20:]), \
        "Graph pickle state: Invalid graph file: " + mismatch
    yield "damaged hierarchy", nb.CH, ("CH", 2, h5[:100] + bytes(4) + h5[104:]), \
        "CH pickle state: Invalid CH file: " + mismatch
    yield "damaged hierarchy fingerprint", nb.CH, ("CH", 2, h5[:12] + bytes(8) + h5[20:]), \
        "CH pickle state: Invalid CH file: " + mismatch
    yield "graph without its sum", nb.Graph, ("Graph", 2, g3[:-4]), \
        "Graph pickle state: Invalid graph file: the bytes end before their checksum"
    yield "hierarchy without its sum", nb.CH, ("CH", 2, h5[:-4]), \
        "CH pickle state: Invalid CH file: the bytes end before their checksum"
    yield "graph with a byte more, revision 2", nb.Graph, ("Graph", 2, g3 + b"\0"), \
        f"Graph pickle state: 1 bytes left over after the {len(g3)} bytes of the object"
    yield "fingerprint after revision 2", nb.CH, ("CH", 2, h5, 7), \
        "CH pickle state: expected a tuple (class name, revision, data)"
    # With the sum made right, the fingerprints and the structure are still checked.
    yield "graph fingerprint forged", nb.Graph, ("Graph", 2, resealed(g3[:12] + bytes(8) + g3[20:])), \
        "Graph pickle state: Invalid graph file: the stored fingerprints are not those of the graph it holds"
    yield "ranks forged and resealed", nb.CH, ("CH", 2, write(dict(parse(h5), rank=[0] * n), 5)), \
        "CH pickle state: Invalid CH file: rank and order must be inverse permutations"


BAD_STATES = {name: (cls, state, message) for name, cls, state, message in bad_states()}


@pytest.mark.parametrize("case", BAD_STATES)
def test_bad_states_are_refused_by_name(case):
    cls, state, message = BAD_STATES[case]
    with pytest.raises(ValueError) as caught:
        set_state(cls, state)
    assert str(caught.value).startswith(message), str(caught.value)


def test_older_hierarchy_versions_load_as_their_files_do(tmp_path):
    h = hierarchy_v4(ch_data())  # no fingerprint, as none of the older versions has one
    original = set_state(nb.CH, ("CH", 1, h))
    for version in (1, 2, 3):
        older = write(parse(h), version=version)
        loaded = set_state(nb.CH, ("CH", 1, older))
        path = tmp_path / f"v{version}.nbch"
        path.write_bytes(older)
        assert bytes(state_data(loaded)) == bytes(state_data(nb.CH.load(str(path))))
        assert bytes(state_data(loaded)) == bytes(state_data(original)) or version == 1  # v1 rebuilds its map


def test_file_readers_keep_their_runtime_errors(tmp_path):
    path = tmp_path / "g.nbrx"
    path.write_bytes(graph_v2(graph_data())[:-1])
    with pytest.raises(RuntimeError, match="^Failed to read vector data$"):
        nb.Graph.load(str(path))
    path.write_bytes(graph_data()[:-1])
    with pytest.raises(RuntimeError, match="^Invalid graph file: the bytes end before their checksum$"):
        nb.Graph.load(str(path))
    path.write_bytes(graph_data())
    with pytest.raises(RuntimeError, match="^Invalid magic: expected NBCH$"):
        nb.CH.load(str(path))


# ---------------------------------------------------------------------------------------------
# CH and ShortcutIndex on small graphs


SMALL_GRAPHS = {
    "empty": lambda: coo_graph(0, []),
    "multigraph": lambda: multigraph(False),
    "grid": lambda: coo_graph(30, grid_edges(5, 6, np.random.default_rng(1))),
    "random-one-way": lambda: nb.make_random_graph(60, 240, 0.0, 5.0, 11),
}


def all_routes(ch, n):
    q = nb.CHQuery(ch)
    return [(r.distance, list(r.path)) for r in (q.route(s, t) for s in range(n) for t in range(n))]


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("kind", SMALL_GRAPHS)
def test_hierarchy_copies_answer_alike(kind, how, tmp_path):
    g = SMALL_GRAPHS[kind]()
    ch = nb.build_ch(g)
    loaded = COPIES[how](ch)
    assert type(loaded) is nb.CH and loaded is not ch and repr(loaded) == repr(ch)
    assert file_bytes(loaded, tmp_path, "a.nbch") == file_bytes(ch, tmp_path, "b.nbch")
    assert pickle.dumps(loaded, protocol=5) == pickle.dumps(ch, protocol=5)
    n = g.node_count
    assert all_routes(loaded, n) == all_routes(ch, n)
    if n:
        everyone = list(range(n))
        assert np.array_equal(nb.CHQuery(loaded).distance_matrix(everyone, everyone),
                              nb.CHQuery(ch).distance_matrix(everyone, everyone))


def hierarchy_of(index):
    """The CH object an index's pickled state names."""
    return index.__reduce_ex__(5)[2][2]


def index_data(index):
    """The index's own bytes inside its protocol-4 state (revision 2: the fingerprint, the
    arrays, the checksum)."""
    name, revision, _, data = index.__reduce_ex__(4)[2]
    assert (name, revision) == ("ShortcutIndex", 2)
    return bytes(data)


def test_a_shared_hierarchy_is_stored_once_and_stays_shared():
    g = SMALL_GRAPHS["grid"]()
    ch = nb.build_ch(g)
    index, index2 = nb.ShortcutIndex(ch), nb.ShortcutIndex(ch)
    # The state names the very hierarchy object the index keeps alive.
    reduced = index.__reduce_ex__(2)
    assert reduced[:2] == (copyreg.__newobj__, (nb.ShortcutIndex,)) and reduced[2][:2] == ("ShortcutIndex", 2)
    assert hierarchy_of(index) is ch
    arrays = len(index_data(index)) + len(index_data(index2))
    alone = pickle.dumps(ch, protocol=5)
    for protocol in PROTOCOLS:
        data = pickle.dumps([ch, index, index2], protocol=protocol)
        assert len(data) < len(pickle.dumps(ch, protocol=protocol)) + 5 * arrays + 600
        ch2, i2, j2 = pickle.loads(data)
        assert hierarchy_of(i2) is ch2 and hierarchy_of(j2) is ch2
        assert pickle.dumps(ch2, protocol=5) == alone
        assert (i2.size(), j2.size()) == (index.size(), index.size())
        assert index_data(i2) == index_data(index) and index_data(j2) == index_data(index2)
        for s, t in ((0, 29), (29, 0), (7, 22)):
            assert result_tuple(nb.route_fragility(ch2, i2, g, s, t)) == \
                result_tuple(nb.route_fragility(ch, index, g, s, t))
            blocked = [(0, 1), (7, 8), (13, 14)]
            assert nb.BlockedCHQuery(ch2, j2, g).distance_blocking(s, t, blocked) == \
                nb.BlockedCHQuery(ch, index, g).distance_blocking(s, t, blocked)
    # An index alone brings its hierarchy along.
    lone = pickle.loads(pickle.dumps(index2, protocol=5))
    assert pickle.dumps(hierarchy_of(lone), protocol=5) == alone


def test_copies_of_an_index():
    ch = nb.build_ch(SMALL_GRAPHS["grid"]())
    index = nb.ShortcutIndex(ch)
    shallow = copy.copy(index)
    assert shallow is not index and hierarchy_of(shallow) is ch and index_data(shallow) == index_data(index)
    ch2, deep = copy.deepcopy([ch, index])
    assert ch2 is not ch and hierarchy_of(deep) is ch2 and deep.size() == index.size()


class OldIndexPickle:
    """Pickles as a ShortcutIndex pickled before it carried its arrays: a call of the class."""

    def __init__(self, ch):
        self.ch = ch

    def __reduce__(self):
        return nb.ShortcutIndex, (self.ch,)


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_pickles_of_the_earlier_form_still_load(protocol):
    g = SMALL_GRAPHS["grid"]()
    ch = nb.build_ch(g)
    data = pickle.dumps([ch, OldIndexPickle(ch)], protocol=protocol)
    ch2, index = pickle.loads(data)
    assert type(index) is nb.ShortcutIndex and hierarchy_of(index) is ch2
    built = nb.ShortcutIndex(ch)
    assert index.size() == built.size()
    blocked = [(0, 1), (7, 8), (13, 14)]
    assert nb.BlockedCHQuery(ch2, index, g).distance_blocking(0, 29, blocked) == \
        nb.BlockedCHQuery(ch, built, g).distance_blocking(0, 29, blocked)


@pytest.mark.parametrize("kind", SMALL_GRAPHS)
def test_index_states_load_from_any_buffer(kind):
    g = SMALL_GRAPHS[kind]()
    ch = nb.build_ch(g)
    index = nb.ShortcutIndex(ch)
    data = index_data(index)
    # Every array is a whole multiple of 4 bytes, so the data also reads as uint32.
    for revision, bytes_of_revision in ((2, data), (1, index_rev1(data))):
        for form in (bytes_of_revision, bytearray(bytes_of_revision), memoryview(bytes_of_revision),
                     np.frombuffer(bytes_of_revision, np.uint32), pickle.PickleBuffer(bytearray(bytes_of_revision))):
            loaded = set_state(nb.ShortcutIndex, ("ShortcutIndex", revision, ch, form))
            assert hierarchy_of(loaded) is ch and index_data(loaded) == data and loaded.size() == index.size()
            assert repr(loaded) == repr(index)


def test_a_loaded_index_keeps_its_hierarchy_alive():
    g = SMALL_GRAPHS["grid"]()
    index = pickle.loads(pickle.dumps(nb.ShortcutIndex(nb.build_ch(g)), protocol=5))
    gc.collect()
    ch = hierarchy_of(index)
    assert nb.BlockedCHQuery(ch, index, g).distance_blocking(0, 29, [(0, 1)]) > 0


# The index's arrays: shortcut pair keys, original pair keys, upward and downward pieces,
# covering offsets, covering shortcut ids.
INDEX_ARRAYS = ("<u8", "<u8", "<u4", "<u4", "<u8", "<u4")
ORIGINAL = 0x80000000
NO_PIECE = 0xFFFFFFFF


def split_index(data):
    arrays, pos = [], 0
    for dtype in INDEX_ARRAYS:
        (count,) = struct.unpack_from("<Q", data, pos)
        size = count * np.dtype(dtype).itemsize
        arrays.append(np.frombuffer(data, dtype, count, pos + 8).copy())
        pos += 8 + size
    assert pos == len(data)
    return arrays


def join_index(arrays):
    return b"".join(struct.pack("<Q", len(a)) + np.asarray(a, dtype).tobytes() for a, dtype in zip(arrays, INDEX_ARRAYS))


def forged_index(data, which, change):
    arrays = split_index(data)
    arrays[which] = change(arrays[which].copy())
    return join_index(arrays)


def set_at(i, value):
    def change(a):
        a[i] = value
        return a
    return change


def bad_index_states():
    """(name, data of revision 1, start of the message after "ShortcutIndex pickle state: ")."""
    ch = nb.build_ch(SMALL_GRAPHS["grid"]())
    data = index_rev1(index_data(nb.ShortcutIndex(ch)))
    shortcuts, originals, up, down, offsets, covering = split_index(data)
    parsed = parse(bytes(state_data(ch)))
    up_middle, down_middle = np.array(parsed["up_middle"]), np.array(parsed["down_middle"])
    up_edge = int(np.flatnonzero(up_middle != NO_PIECE)[0])  # an overlay edge with a middle node
    down_edge = int(np.flatnonzero(down_middle != NO_PIECE)[0])
    plain = int(np.flatnonzero(up_middle == NO_PIECE)[0])  # an original edge
    swapped = up.copy()
    swapped[[2 * up_edge, 2 * up_edge + 1]] = swapped[[2 * up_edge + 1, 2 * up_edge]]
    down_swapped = down.copy()
    down_swapped[[2 * down_edge, 2 * down_edge + 1]] = down_swapped[[2 * down_edge + 1, 2 * down_edge]]
    other = index_rev1(index_data(nb.ShortcutIndex(nb.build_ch(nb.make_grid_graph(6, 5)))))
    n = parsed["num_nodes"]

    yield "text for data", data.decode("latin-1"), "the data must be a C-contiguous buffer"
    yield "cut short", data[:-1], "Failed to read vector data"
    yield "empty", b"", "Failed to read vector size"
    yield "a byte more", data + b"\0", f"1 bytes left over after the {len(data)} bytes of the object"
    yield "huge shortcut count", struct.pack("<Q", 2**62) + data[8:], "Failed to read vector data"
    last = len(data) - 4 * len(covering) - 8  # the count of the covering ids, the last array
    yield "huge covering count", data[:last] + struct.pack("<Q", 2**61) + data[last + 8:], \
        "Failed to read vector data"
    yield "another hierarchy's index", other, "shortcut index: "
    yield "a shortcut missing", forged_index(data, 0, lambda a: a[:-1]), \
        f"shortcut index: {len(shortcuts) - 1} shortcuts, but the hierarchy has {len(shortcuts)}"
    yield "an original pair as a shortcut", forged_index(data, 0, set_at(0, originals[0])), \
        "shortcut index: a shortcut is no shortcut pair of the hierarchy"
    yield "original pair out of range", forged_index(data, 1, set_at(0, n << 32)), \
        "shortcut index: original pair out of range"
    yield "original pair twice", forged_index(data, 1, set_at(1, originals[0])), \
        "shortcut index: an original pair is listed twice"
    yield "upward pieces short", forged_index(data, 2, lambda a: a[:-2]), \
        f"shortcut index: upward pieces: {len(up) - 2} entries, expected 2 per edge ({len(up)})"
    yield "downward pieces long", forged_index(data, 3, lambda a: np.append(a, [NO_PIECE, NO_PIECE])), \
        f"shortcut index: downward pieces: {len(down) + 2} entries, expected 2 per edge ({len(down)})"
    yield "original piece out of range", forged_index(data, 2, set_at(2 * up_edge, ORIGINAL | len(originals))), \
        f"shortcut index: upward edge {up_edge} has a piece id out of range"
    yield "shortcut piece out of range", forged_index(data, 2, set_at(2 * up_edge + 1, len(shortcuts))), \
        f"shortcut index: upward edge {up_edge} has a piece id out of range"
    yield "no piece for a shortcut edge", forged_index(data, 3, set_at(2 * down_edge, NO_PIECE)), \
        f"shortcut index: downward edge {down_edge} has a piece id out of range"
    yield "a piece for an original edge", forged_index(data, 2, set_at(2 * plain, ORIGINAL)), \
        f"shortcut index: upward edge {plain} has no middle node but has pieces"
    yield "upward halves swapped", forged_index(data, 2, lambda a: swapped), \
        f"shortcut index: upward edge {up_edge} has pieces that are not its halves"
    yield "downward halves swapped", forged_index(data, 3, lambda a: down_swapped), \
        f"shortcut index: downward edge {down_edge} has pieces that are not its halves"
    yield "offsets short", forged_index(data, 4, lambda a: a[:-1]), \
        "shortcut index: covering offsets must hold one entry per original pair and one more, starting at 0"
    yield "offsets from 1", forged_index(data, 4, set_at(0, 1)), "shortcut index: covering offsets must hold"
    yield "offsets decrease", forged_index(data, 4, set_at(len(offsets) - 2, offsets[-1] + 1)), \
        "shortcut index: covering offsets must not decrease"
    yield "offsets past the ids", forged_index(data, 5, lambda a: a[:-1]), \
        f"shortcut index: the last covering offset is {len(covering)}, but {len(covering) - 1} covering ids follow"
    yield "covering id out of range", forged_index(data, 5, set_at(0, len(shortcuts))), \
        "shortcut index: a covering id is no shortcut id"


BAD_INDEX_STATES = {name: (data, message) for name, data, message in bad_index_states()}


@pytest.fixture(scope="module")
def grid_hierarchy():
    return nb.build_ch(SMALL_GRAPHS["grid"]())


@pytest.mark.parametrize("case", BAD_INDEX_STATES)
def test_forged_index_data_is_refused(case, grid_hierarchy):
    data, message = BAD_INDEX_STATES[case]
    with pytest.raises(ValueError) as caught:
        set_state(nb.ShortcutIndex, ("ShortcutIndex", 1, grid_hierarchy, data))
    assert str(caught.value).startswith("ShortcutIndex pickle state: " + message), str(caught.value)
    # Revision 2 with the same arrays, the hierarchy's fingerprint and a right sum: the
    # arrays are checked after the sum.
    if message.startswith("shortcut index: ") and case != "another hierarchy's index":
        fingerprint = index_data(nb.ShortcutIndex(grid_hierarchy))[:8]
        with pytest.raises(ValueError) as caught:
            set_state(nb.ShortcutIndex, ("ShortcutIndex", 2, grid_hierarchy, with_checksum(fingerprint + data)))
        assert str(caught.value).startswith("ShortcutIndex pickle state: " + message), str(caught.value)


def test_damaged_index_data_of_revision_2_is_refused(grid_hierarchy):
    data = index_data(nb.ShortcutIndex(grid_hierarchy))
    other = index_data(nb.ShortcutIndex(nb.build_ch(nb.make_grid_graph(6, 5))))
    cases = {
        "a flipped bit": (data[:30] + bytes([data[30] ^ 16]) + data[31:],
                          "shortcut index: checksum mismatch: the bytes end with CRC-32 "),
        "the sum cut off": (data[:-4], "shortcut index: the bytes end before their checksum"),
        "the arrays of revision 1": (index_rev1(data), "Failed to read vector data"),
        # An index of another graph's hierarchy names that graph; one of the same
        # structure for another graph, resealed, is refused by its fingerprint.
        "another hierarchy's index": (other, "shortcut index: it was made for a hierarchy of another graph"),
        "another graph's fingerprint": (resealed(bytes([data[0] ^ 1]) + data[1:]),
                                        "shortcut index: it was made for a hierarchy of another graph"),
    }
    for name, (forged, message) in cases.items():
        with pytest.raises(ValueError) as caught:
            set_state(nb.ShortcutIndex, ("ShortcutIndex", 2, grid_hierarchy, forged))
        assert str(caught.value).startswith("ShortcutIndex pickle state: " + message), (name, str(caught.value))
    # A hierarchy without a fingerprint (read from an older file) takes an index of any.
    unknown = set_state(nb.CH, ("CH", 1, hierarchy_v4(bytes(state_data(grid_hierarchy)))))
    set_state(nb.ShortcutIndex, ("ShortcutIndex", 2, unknown, resealed(bytes([data[0] ^ 1]) + data[1:])))


@pytest.mark.parametrize("state,message", [
    (lambda ch, data: ["ShortcutIndex", 1, ch, data], "expected a tuple (class name, revision, CH, data)"),
    (lambda ch, data: ("ShortcutIndex", 1, data), "expected a tuple (class name, revision, CH, data)"),
    (lambda ch, data: ("ShortcutIndex", 1, SMALL_GRAPHS["grid"](), data), "expected a tuple"),
    (lambda ch, data: ("CH", 1, ch, data), "it is the state of 'CH', not of ShortcutIndex"),
    (lambda ch, data: ("ShortcutIndex", 3, ch, data), "revision 3 is not one of the revisions 1 to 2"),
], ids=["a list", "no hierarchy", "a graph for the hierarchy", "another class", "another revision"])
def test_malformed_index_states_are_refused(state, message, grid_hierarchy):
    data = index_data(nb.ShortcutIndex(grid_hierarchy))
    with pytest.raises(ValueError) as caught:
        set_state(nb.ShortcutIndex, state(grid_hierarchy, data))
    assert str(caught.value).startswith("ShortcutIndex pickle state: " + message), str(caught.value)


# ---------------------------------------------------------------------------------------------
# LandmarkData


def landmark_graph():
    return nb.make_random_graph(40, 160, 0.0, 9.0, 5)


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("count", [0, 1, 4])
def test_landmark_copies_give_the_same_bounds(count, how):
    g = landmark_graph()
    lm = nb.precompute_landmarks(g, count, 7)
    loaded = COPIES[how](lm)
    assert loaded.num_landmarks == lm.num_landmarks == count
    bounds = [[lm.lower_bound(s, t) for t in range(40)] for s in range(40)]
    assert [[loaded.lower_bound(s, t) for t in range(40)] for s in range(40)] == bounds
    assert pickle.dumps(loaded, protocol=5) == pickle.dumps(lm, protocol=5)


def landmark_state(lm, num=None, forward=None, backward=None):
    name, revision, (k, f, b, *added) = lm.__reduce_ex__(5)[2]
    return name, revision, (k if num is None else num, f if forward is None else forward,
                            b if backward is None else backward, *added)


def bad_landmark_states():
    lm = nb.precompute_landmarks(landmark_graph(), 3, 7)
    f, b = lm.__reduce_ex__(5)[2][2][1:3]
    yield "count above the tables", landmark_state(lm, num=4), \
        "num_landmarks = 4 but the tables hold 3 forward and 3 backward rows"
    yield "a backward row short", landmark_state(lm, backward=b[:2]), "num_landmarks = 3 but the tables hold 3 " \
        "forward and 2 backward rows"
    yield "backward tables narrower", landmark_state(lm, backward=b[:, :39]), \
        "the forward tables have 40 nodes, the backward tables 39"
    yield "more landmarks than nodes", landmark_state(lm, num=3, forward=f[:, :2], backward=b[:, :2]), \
        "field 'from_landmark' has 3 landmarks among 2 nodes"
    yield "rows without bytes", landmark_state(lm, num=10**6, forward=np.empty((10**6, 0))), \
        "field 'from_landmark' has 1000000 landmarks among 0 nodes"
    negative = f.copy()
    negative[1, 5] = -1.0
    yield "negative distance", landmark_state(lm, forward=negative), "a distance is negative or NaN"
    not_a_number = b.copy()
    not_a_number[2, 0] = np.nan
    yield "NaN distance", landmark_state(lm, backward=not_a_number), "a distance is negative or NaN"
    yield "one-dimensional", landmark_state(lm, forward=f[0]), \
        "field 'from_landmark' must be a two-dimensional array of float64, got 1 dimensions of float64"
    yield "float32", landmark_state(lm, forward=f.astype(np.float32)), \
        "field 'from_landmark' must be a two-dimensional array of float64, got 2 dimensions of float32"
    yield "a list", landmark_state(lm, forward=f.tolist()), "field 'from_landmark' must be a NumPy array, got list"


BAD_LANDMARKS = {name: (state, message) for name, state, message in bad_landmark_states()}


@pytest.mark.parametrize("case", BAD_LANDMARKS)
def test_forged_landmark_states_are_refused(case):
    state, message = BAD_LANDMARKS[case]
    with pytest.raises(ValueError) as caught:
        set_state(nb.LandmarkData, state)
    assert str(caught.value).startswith("LandmarkData pickle state: " + message), str(caught.value)


def test_loaded_landmarks_of_another_size_are_refused_by_the_analyses():
    g = nb.make_grid_graph(5, 5)
    ch = nb.build_ch(g)
    index = nb.ShortcutIndex(ch)
    small = pickle.loads(pickle.dumps(nb.precompute_landmarks(nb.make_grid_graph(4, 4), 3, 1)))
    with pytest.raises(ValueError, match="the landmarks must belong to the graph"):
        nb.filtered_route_fragility(ch, index, g, small, 0, 24)
    # Strided tables (a transposed copy's view) load as the values they show.
    lm = nb.precompute_landmarks(g, 3, 1)
    _, _, (k, f, b, _) = lm.__reduce_ex__(5)[2]
    loaded = set_state(nb.LandmarkData, ("LandmarkData", 1, (k, np.asfortranarray(f), b.T.copy().T)))
    assert [loaded.lower_bound(s, 24) for s in range(25)] == [lm.lower_bound(s, 24) for s in range(25)]


# ---------------------------------------------------------------------------------------------
# real road graphs


@pytest.fixture(scope="module", params=["monaco", "rome"])
def road(request, data_dir):
    if request.param == "monaco":
        g = nb.load_osm_graph(str(data_dir / "osm" / "monaco.osm.pbf"), nb.SpeedProfile.car())
    else:
        g = load_dimacs(data_dir / "dimacs" / "rome99.gr")
    ch = nb.build_ch(g)
    return g, ch, nb.ShortcutIndex(ch), nb.precompute_landmarks(g, 8, 3)


def answers(g, ch, index, landmarks, pairs):
    q = nb.CHQuery(ch)
    ends = sorted({v for pair in pairs for v in pair})
    no_screens = nb.FilterConfig()
    for field, value in NO_SCREENS.items():
        setattr(no_screens, field, value)
    return (
        [(r.distance, list(r.path)) for r in (q.route(s, t) for s, t in pairs)],
        q.distance_matrix(ends, ends).tobytes(),
        [result_tuple(nb.route_fragility(ch, index, g, s, t)) for s, t in pairs[:3]],
        [result_tuple(nb.filtered_route_fragility(ch, index, g, landmarks, s, t)) for s, t in pairs[:3]],
        [result_tuple(nb.filtered_route_fragility(ch, index, g, landmarks, s, t, no_screens)) for s, t in pairs[:2]],
        [landmarks.lower_bound(s, t) for s, t in pairs],
    )


@pytest.mark.parametrize("how", ["pickle-4", "pickle-5", "out-of-band", "deepcopy"])
def test_road_graph_objects_answer_bit_for_bit(road, how, tmp_path):
    g, ch, index, landmarks = road
    pairs = [tuple(p) for p in np.random.default_rng(8).integers(0, g.node_count, (12, 2)).tolist()]
    loaded = COPIES[how]((g, ch, index, landmarks))
    g2, ch2, index2, landmarks2 = loaded
    assert hierarchy_of(index2) is ch2
    assert answers(g2, ch2, index2, landmarks2, pairs) == answers(g, ch, index, landmarks, pairs)
    assert file_bytes(g2, tmp_path, "a.nbrx") == file_bytes(g, tmp_path, "b.nbrx")
    assert pickle.dumps(loaded, protocol=5) == pickle.dumps((g, ch, index, landmarks), protocol=5)


def test_road_pickles_are_the_size_of_their_files(road, tmp_path):
    g, ch, _, _ = road
    for obj in (g, ch):
        size = len(file_bytes(obj, tmp_path))
        for protocol in (3, 4, 5):
            assert len(pickle.dumps(obj, protocol=protocol)) <= 1.05 * size
        # Protocol 5 with a buffer callback: the file's bytes out of band, a few dozen in band.
        buffers = []
        data = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
        assert len(data) < 100 and [b.raw().nbytes for b in buffers] == [size]
        assert bytes(buffers[0].raw()) == file_bytes(obj, tmp_path)
        # What a transport hands back: writable copies, memoryviews.
        for kind in (bytearray, memoryview, lambda b: np.frombuffer(b, np.uint8)):
            again = pickle.loads(data, buffers=[kind(bytes(buffers[0].raw()))])
            assert file_bytes(again, tmp_path, "again.bin") == file_bytes(obj, tmp_path)


# ---------------------------------------------------------------------------------------------
# fuzz, in a child process


FUZZ = textwrap.dedent(f"""
    import json, struct, sys
    sys.path.insert(0, {TESTS!r})
    import numpy as np
    import _nubrix as nb
    from ch_graphs import grid_edges
    from file_fuzz import damaged_copies
    from format_versions import graph_v2, hierarchy_v4, index_rev1
    from graph_helpers import coo_graph

    def peak_kib():
        return {CHILD_PEAK_KIB}

    def count_fields(data, codes, pos=12):
        # Offsets of the u64 counts of the arrays that start at byte `pos`.
        out = []
        for code in codes:
            (count,) = struct.unpack_from("<Q", data, pos)
            out.append(pos)
            pos += 8 + count * struct.calcsize(code)
        return out, pos

    def forged_counts(data, codes, pos=12):
        fields, end = count_fields(data, codes, pos)
        cases = []
        for at in fields:
            (count,) = struct.unpack_from("<Q", data, at)
            for value in (2**63, 2**40, 10**8, len(data), count + 1, max(count - 1, 0), 0):
                cases.append(data[:at] + struct.pack("<Q", value) + data[at + 8:])
        return cases, end

    def check_graph(g):
        s, t, w = g.to_coo()
        n = g.node_count
        assert len(s) == len(t) == len(w) == g.edge_count
        assert (t < max(n, 1)).all() and (s < max(n, 1)).all()
        assert not np.isnan(w).any() and (w >= 0).all()
        assert g.node_coordinates().shape in ((0, 2), (n, 2))
        if n:
            nb.dijkstra(g, 0)
            nb.dijkstra(g, n - 1)

    def check_hierarchy(ch, g, n):
        q = nb.CHQuery(ch)
        q.distance_matrix(list(range(n)), [0, n - 1])
        bq = nb.BlockedCHQuery(ch, nb.ShortcutIndex(ch), g)
        for s, t in ((0, n - 1), (n - 1, 0), (3, 17)):
            q.route(s, t)
            bq.distance_blocking(s, t, [(0, 1), (7, 8)])

    def run(cls, name, cases, check):
        loaded = refused = 0
        for i, data in enumerate(cases):
            form = (bytes, bytearray, memoryview)[i % 3](data)
            obj = cls.__new__(cls)
            try:
                obj.__setstate__((name, 1, form))
            except ValueError as e:
                assert str(e).startswith(name + " pickle state: "), str(e)
                refused += 1
                continue
            check(obj)
            # A loaded object pickles and loads again to itself.
            again = cls.__new__(cls)
            again.__setstate__(obj.__reduce_ex__(4)[2])
            assert bytes(again.__reduce_ex__(4)[2][2]) == bytes(obj.__reduce_ex__(4)[2][2])
            loaded += 1
        return loaded, refused

    edges = [(0, 1, 2.0), (0, 1, 2.0), (0, 0, 1.0), (1, 2, 0.0), (2, 0, 3.0), (3, 4, float("inf")), (4, 3, 1.5)]
    graphs = [coo_graph(6, edges, coords=[(43.7 + i, 7.4 - i) for i in range(6)]), coo_graph(6, edges)]
    start = peak_kib()
    report = {{}}
    for k, g in enumerate(graphs):
        good = graph_v2(g.__reduce_ex__(4)[2][2])  # revision 1 as pickled before: no checksum
        forged, _ = forged_counts(good, "IIdd" if g.has_coordinates else "IId")
        cases = damaged_copies(good, 10 + k, 400, flip_bits=bool(k)) + forged
        report[f"graph-{{k}}"] = run(nb.Graph, "Graph", cases, check_graph)

    n = 30
    g = coo_graph(n, grid_edges(5, 6, np.random.default_rng(1)))
    good = hierarchy_v4(nb.build_ch(g).__reduce_ex__(4)[2][2])
    forged, end = forged_counts(good, "IIdIIIdIII")
    forged.append(good[:end] + struct.pack("<I", 0xFFFFFFFF) + good[end + 4:])
    forged += [good[:8] + struct.pack("<I", value) + good[12:] for value in (0, n - 1, n + 1, 2**31, 0xFFFFFFFF)]
    # Every rank and order entry set to a value that breaks the permutation.
    fields, _ = count_fields(good, "IIdIIIdIII")
    for at in fields[8:10]:
        for i in range(n):
            for value in (0, n - 1, n, 0xFFFFFFFF):
                pos = at + 8 + 4 * i
                forged.append(good[:pos] + struct.pack("<I", value) + good[pos + 4:])
    cases = damaged_copies(good, 20, 400, truncate_step=7) + damaged_copies(good, 21, 400, truncate_step=97,
                                                                              flip_bits=True) + forged
    report["ch"] = run(nb.CH, "CH", cases, lambda ch: check_hierarchy(ch, g, n))

    ch = nb.build_ch(g)
    good = index_rev1(nb.ShortcutIndex(ch).__reduce_ex__(4)[2][3])
    forged, _ = forged_counts(good, "QQIIQI", pos=0)
    cases = damaged_copies(good, 30, 400, truncate_step=5) + damaged_copies(good, 31, 400, truncate_step=61,
                                                                             flip_bits=True) + forged
    loaded = refused = 0
    for i, data in enumerate(cases):
        index = nb.ShortcutIndex.__new__(nb.ShortcutIndex)
        try:
            index.__setstate__(("ShortcutIndex", 1, ch, (bytes, bytearray, memoryview)[i % 3](data)))
        except ValueError as e:
            assert str(e).startswith("ShortcutIndex pickle state: "), str(e)
            refused += 1
            continue
        bq = nb.BlockedCHQuery(ch, index, g)
        for s, t in ((0, n - 1), (n - 1, 0), (3, 17)):
            bq.distance_blocking(s, t, [(0, 1), (7, 8), (13, 14), (6, 12)])
            nb.route_fragility(ch, index, g, s, t)
        assert index_rev1(index.__reduce_ex__(4)[2][3]) == data
        loaded += 1
    report["index"] = [loaded, refused]
    report["grown_kib"] = peak_kib() - start
    print(json.dumps(report))
""")


def test_damaged_and_forged_states_load_or_raise_value_error():
    out = subprocess.run([sys.executable, "-c", FUZZ], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    report = json.loads(out.stdout.strip().splitlines()[-1])
    for name in ("graph-0", "graph-1", "ch", "index"):
        loaded, refused = report[name]
        assert loaded > 0 and refused > 0, report
    # Under AddressSanitizer freed blocks wait in its quarantine (up to 256 MiB), and an
    # allocation beyond what the process may hold aborts the child instead.
    limit_mib = 512 if SANITIZED else 64
    assert report["grown_kib"] < limit_mib * 1024, report
