"""The library's files and binary pickled states in the versions written now (the graph's
fingerprint inside, a CRC-32 of every byte at the end) and in those written before.

- The files and pickles of tests/older_formats/, written by the module before the change,
  load and answer as the objects made afresh, checked as they always were.
- Damage that leaves a file or state "structurally valid" once loaded with other numbers
  (6 of about 2,300 zeroed words of a pickled ShortcutIndex gave other edge_fragility
  answers, about 22 of 3,000 random changes of a pickled hierarchy): now every zeroed word
  and flipped bit is refused, in the small fixtures exhaustively and on Monaco's road
  network by sample, while the older versions still show the fault.
"""

import math
import pickle
import struct
import zlib

import numpy as np
import pytest

import _nubrix as nb
from ch_graphs import all_pairs
from format_versions import (checksum_ok, elevation_v1, graph_v2, hierarchy_v4, index_rev1, region_v1)
from fragility_oracle import result_tuple
from older_formats import FOLDER, fixture_elevations, fixture_graph, fixture_regions

ROWS = 30  # nodes of the fixture graph


def edges_of(g):
    s, t, w = g.to_coo()
    return list(zip(s.tolist(), t.tolist(), w.tolist()))


def routes(ch, n=ROWS):
    q = nb.CHQuery(ch)
    return [(q.distance(s, t), q.route(s, t).path) for s in range(n) for t in range(n)]


def fragility(ch, index, g):
    return [result_tuple(nb.route_fragility(ch, index, g, s, t)) for s, t in ((0, 29), (29, 0), (5, 24), (12, 17))]


def reweighted(g, factor):
    s, t, w = g.to_coo()
    return nb.Graph.from_coo(g.node_count, s, t, w * factor, coords=g.node_coordinates())


# ---------------------------------------------------------------------------------------------
# what the module wrote before


def test_the_fixtures_are_in_the_older_versions():
    def version(name):
        return struct.unpack_from("<I", (FOLDER / name).read_bytes(), 4)[0]

    assert [version(n) for n in ("graph.nbrx", "hierarchy.nbch", "regions.nubr", "elevation.nelv")] == [2, 4, 1, 1]
    # The pickled states hold the files' bytes of those versions (revision 1).
    raw = (FOLDER / "states.pickle").read_bytes()
    assert b"NBRX\x02\x00\x00\x00" in raw and b"NBCH\x04\x00\x00\x00" in raw
    assert b"NBRX\x03" not in raw and b"NBCH\x05" not in raw


def test_an_older_graph_file_loads_as_it_was_saved():
    g = nb.Graph.load(str(FOLDER / "graph.nbrx"))
    fresh = fixture_graph()
    assert edges_of(g) == edges_of(fresh)
    assert np.array_equal(g.node_coordinates(), fresh.node_coordinates())
    # Written again, it is the current version of the same graph.
    assert bytes(g.__getstate__()[2]) == bytes(fresh.__getstate__()[2])


def test_an_older_hierarchy_file_loads_and_is_checked_by_its_counts(tmp_path):
    ch = nb.CH.load(str(FOLDER / "hierarchy.nbch"))
    g = fixture_graph()
    assert routes(ch) == routes(nb.build_ch(g))
    expected = all_pairs(ROWS, edges_of(g))
    assert [d for d, _ in routes(ch)] == expected.ravel().tolist()
    index = nb.ShortcutIndex(ch)
    built = nb.build_ch(g)
    assert fragility(ch, index, g) == fragility(built, nb.ShortcutIndex(built), g)
    # It names no graph: another graph of its size is taken, as before; one of another
    # size is refused by its counts.
    nb.route_fragility(ch, index, reweighted(g, 2.0), 0, 29)
    with pytest.raises(ValueError, match="the hierarchy must belong to the graph"):
        nb.route_fragility(ch, index, nb.make_grid_graph(2, 2), 0, 3)
    # Saved again, it is the current version: the same hierarchy, still of no known graph.
    ch.save(str(tmp_path / "again.nbch"))
    data = (tmp_path / "again.nbch").read_bytes()
    assert hierarchy_v4(data) == (FOLDER / "hierarchy.nbch").read_bytes()
    assert struct.unpack_from("<Q", data, 12)[0] == 0


def region_fields(a):
    return a.region_index, a.region_node_counts, a.unassigned_count, [(r.region_id, r.label) for r in a.regions]


def test_an_older_region_file_loads_and_is_checked_by_its_counts():
    loaded = nb.load_region_assignment(str(FOLDER / "regions.nubr"))
    assert region_fields(loaded) == region_fields(fixture_regions())
    g = fixture_graph()
    moved = nb.Graph.from_coo(ROWS, *g.to_coo(), coords=g.node_coordinates()[::-1])
    nb.summarize_border_edges(moved, loaded)  # no fingerprint: taken, as before
    with pytest.raises(ValueError, match="region indices for a graph of 4"):
        nb.summarize_border_edges(nb.make_grid_graph(2, 2), loaded)


def test_an_older_elevation_file_loads():
    loaded = nb.load_elevation(str(FOLDER / "elevation.nelv"))
    expected = fixture_elevations().node_elevation
    assert [x if not math.isnan(x) else "nan" for x in loaded.node_elevation] == \
        [x if not math.isnan(x) else "nan" for x in expected]


def test_older_pickles_load_and_keep_their_checks():
    with open(FOLDER / "states.pickle", "rb") as f:
        states = pickle.load(f)
    g, ch, index = states["graph"], states["ch"], states["index"]
    fresh = fixture_graph()
    assert edges_of(g) == edges_of(fresh)
    assert index.__reduce_ex__(4)[2][2] is ch
    built = nb.build_ch(fresh)
    assert routes(ch) == routes(built)
    assert fragility(ch, index, fresh) == fragility(built, nb.ShortcutIndex(built), fresh)
    # The hierarchy's state of revision 1 carried the fingerprint after its data: checked.
    with pytest.raises(ValueError, match="the hierarchy was built from another graph"):
        nb.route_fragility(ch, index, reweighted(fresh, 2.0), 0, 29)
    # Pickled again, they are of revision 2.
    again = pickle.loads(pickle.dumps(states))
    assert [again[k].__reduce_ex__(4)[2][1] for k in ("graph", "ch", "index")] == [2, 2, 2]
    assert fragility(again["ch"], again["index"], again["graph"]) == fragility(ch, index, g)


# ---------------------------------------------------------------------------------------------
# the versions written now


def saved(save, tmp_path, name):
    path = tmp_path / name
    save(str(path))
    return path.read_bytes()


def current_files(tmp_path):
    """(name, bytes, loader, version) of each file written now, of the fixture's objects."""
    g = fixture_graph()
    ch = nb.build_ch(g)
    regions = nb.assign_nodes_to_regions(g, [r for r in fixture_regions().regions])
    return {
        "graph": (saved(g.save, tmp_path, "g.nbrx"), nb.Graph.load, 3),
        "hierarchy": (saved(ch.save, tmp_path, "h.nbch"), nb.CH.load, 5),
        "regions": (saved(lambda p: nb.save_region_assignment(regions, p), tmp_path, "r.nubr"),
                    nb.load_region_assignment, 2),
        "elevation": (saved(lambda p: nb.save_elevation(fixture_elevations(), p), tmp_path, "e.nelv"),
                      nb.load_elevation, 2),
    }


def test_every_file_ends_with_the_crc32_of_its_bytes(tmp_path):
    for name, (data, _, version) in current_files(tmp_path).items():
        assert struct.unpack_from("<I", data, 4)[0] == version, name
        assert struct.unpack("<I", data[-4:])[0] == zlib.crc32(data[:-4]), name


def test_every_file_names_its_graph(tmp_path):
    """The graph file stores both fingerprints of the graph; the hierarchy the edge one, the
    region and elevation files the coordinate one (heights from an array know none)."""
    g = fixture_graph()
    files = current_files(tmp_path)
    edges, places = struct.unpack_from("<QQ", files["graph"][0], 12)
    assert struct.unpack_from("<Q", files["hierarchy"][0], 12)[0] == edges
    assert struct.unpack_from("<Q", files["regions"][0], 20)[0] == places
    sampled = nb.elevation_from_array([1.0] * ROWS)
    assert struct.unpack_from("<Q", files["elevation"][0], 8)[0] == 0
    assert places == nb.assign_nodes_to_regions(g, []).__getstate__()[2][-1] != edges
    assert sampled.__getstate__()[2][-1] == 0


def loads(loader, path, data):
    path.write_bytes(data)
    try:
        loader(str(path))
    except (RuntimeError, ValueError):
        return False
    return True


def zeroed_words(data, step=4):
    """Copies of data with each aligned 32-bit word zeroed, leaving out the words that are
    zero already (such a copy is the file itself)."""
    for at in range(0, len(data) - 3, step):
        if data[at:at + 4] != bytes(4):
            yield at, data[:at] + bytes(4) + data[at + 4:]


def flipped_bits(data, count, seed):
    rng = np.random.default_rng(seed)
    for bit in rng.choice(8 * len(data), min(count, 8 * len(data)), replace=False).tolist():
        damaged = bytearray(data)
        damaged[bit // 8] ^= 1 << (bit % 8)
        yield bit, bytes(damaged)


@pytest.mark.parametrize("name", ["graph", "hierarchy", "regions", "elevation"])
def test_every_damaged_file_is_refused(tmp_path, name):
    data, loader, _ = current_files(tmp_path)[name]
    path = tmp_path / "damaged"
    for at, damaged in zeroed_words(data):
        assert not loads(loader, path, damaged), f"{name}: the word at byte {at} zeroed loads"
    for bit, damaged in flipped_bits(data, 300, 1):
        assert not loads(loader, path, damaged), f"{name}: bit {bit} flipped loads"
    path.write_bytes(data[:-4] + bytes([data[-4] ^ 1]) + data[-3:])
    with pytest.raises(RuntimeError, match="checksum mismatch"):
        loader(str(path))


@pytest.mark.parametrize("name, older", [("graph", graph_v2), ("hierarchy", hierarchy_v4),
                                         ("elevation", elevation_v1)])
def test_the_older_versions_load_damaged_copies(tmp_path, name, older):
    """What the checksum adds: the same damage to the older version loads, with other
    numbers (a zeroed weight, height or coordinate)."""
    current, loader, _ = current_files(tmp_path)[name]
    data = older(current)
    path = tmp_path / "damaged"
    assert sum(loads(loader, path, damaged) for _, damaged in zeroed_words(data)) > 0


# ---------------------------------------------------------------------------------------------
# pickled states


def state_cases(g, ch, index):
    """(name, object, the state's data, a function making the state from data)."""
    return [
        ("Graph", g, bytes(g.__getstate__()[2]), lambda d: ("Graph", 2, d)),
        ("CH", ch, bytes(ch.__getstate__()[2]), lambda d: ("CH", 2, d)),
        ("ShortcutIndex", index, bytes(index.__reduce_ex__(4)[2][3]), lambda d: ("ShortcutIndex", 2, ch, d)),
    ]


def state_loads(cls, state):
    obj = cls.__new__(cls)
    try:
        obj.__setstate__(state)
    except ValueError as e:
        assert str(e).startswith(cls.__name__ + " pickle state: "), str(e)
        return None
    return obj


@pytest.mark.parametrize("which", [0, 1, 2], ids=["Graph", "CH", "ShortcutIndex"])
def test_every_damaged_state_is_refused(which):
    g = fixture_graph()
    ch = nb.build_ch(g)
    name, obj, data, state = state_cases(g, ch, nb.ShortcutIndex(ch))[which]
    cls = type(obj)
    assert checksum_ok(data) and state_loads(cls, state(data)) is not None
    for at, damaged in zeroed_words(data):
        assert state_loads(cls, state(damaged)) is None, f"{name}: the word at byte {at} zeroed loads"
    for bit, damaged in flipped_bits(data, 400, 2):
        assert state_loads(cls, state(damaged)) is None, f"{name}: bit {bit} flipped loads"


def test_older_index_states_load_damaged_copies_with_other_answers():
    """The fault as found: zeroed words of a ShortcutIndex of revision 1 that load and give
    edge_fragility other answers (revision 2 refuses each, above)."""
    g = fixture_graph()
    ch = nb.build_ch(g)
    index = nb.ShortcutIndex(ch)
    data = index_rev1(index.__reduce_ex__(4)[2][3])
    def answers(idx):
        r = nb.edge_fragility(ch, idx, g)
        return r.replacement_distance.tobytes(), r.fragility_ratio.tobytes(), r.stranded_count.tobytes()

    right = answers(index)
    # The covering shortcut ids, the last of the six counted arrays: a zeroed one names
    # shortcut 0 instead (the search is kept to them, each answer costs a whole analysis).
    # Which shortcut is 0 follows the hierarchy's table, laid out anew in each process, and
    # in some layouts no zeroed id changes an answer: then an id made the last one's.
    start = 0
    for size in (8, 8, 4, 4, 8):
        start += 8 + size * struct.unpack_from("<Q", data, start)[0]
    last = struct.pack("<I", struct.unpack_from("<Q", data, 0)[0] - 1)
    start += 8
    for damage in (bytes(4), last):
        for at in range(start, len(data) - 3, 4):
            if data[at:at + 4] == damage:
                continue
            damaged = data[:at] + damage + data[at + 4:]
            loaded = state_loads(nb.ShortcutIndex, ("ShortcutIndex", 1, ch, damaged))
            if loaded is not None and answers(loaded) != right:
                return
    pytest.fail("no damaged copy of revision 1 loaded with other answers")


def test_damaged_pickles_never_load_as_other_objects():
    """Zeroed words anywhere in a pickle's bytes (opcodes too): an exception, or the very
    objects pickled (the zeroed word was part of no number, e.g. a memo index)."""
    g = fixture_graph()
    ch = nb.build_ch(g)
    objects = {"graph": g, "ch": ch, "index": nb.ShortcutIndex(ch)}
    data = pickle.dumps(objects, protocol=4)
    good = {k: pickle.dumps(v, protocol=4) for k, v in objects.items()}
    loaded = 0
    for at, damaged in zeroed_words(data, step=2):
        try:
            back = pickle.loads(damaged)
        except Exception:  # noqa: BLE001 -- any refusal will do; a different object will not
            continue
        loaded += 1
        # (A zeroed dict key changes only the key, which is no object of the library.)
        assert [pickle.dumps(v, protocol=4) for v in back.values()] == list(good.values()), at


@pytest.fixture(scope="module")
def monaco(monaco_pbf):
    g = nb.load_osm_graph(str(monaco_pbf), nb.SpeedProfile.car())
    ch = nb.build_ch(g)
    return g, ch, nb.ShortcutIndex(ch)


@pytest.mark.parametrize("which", [0, 1, 2], ids=["Graph", "CH", "ShortcutIndex"])
def test_damaged_states_of_a_road_network_are_refused(monaco, which):
    """Monaco's road network: 600 zeroed words and 300 flipped bits at random places of each
    state, every one refused."""
    name, obj, data, state = state_cases(*monaco)[which]
    cls = type(obj)
    rng = np.random.default_rng(3 + which)
    words = rng.choice(len(data) // 4, 600, replace=False) * 4
    for at in words.tolist():
        if data[at:at + 4] == bytes(4):
            continue
        damaged = data[:at] + bytes(4) + data[at + 4:]
        assert state_loads(cls, state(damaged)) is None, f"{name}: the word at byte {at} zeroed loads"
    for bit, damaged in flipped_bits(data, 300, 4 + which):
        assert state_loads(cls, state(damaged)) is None, f"{name}: bit {bit} flipped loads"


def test_a_road_hierarchy_file_is_checked_against_its_graph(monaco, tmp_path):
    """Monaco's hierarchy saved and loaded answers as built, and is refused with the road
    network reweighted (the same size)."""
    g, ch, index = monaco
    ch.save(str(tmp_path / "monaco.nbch"))
    loaded = nb.CH.load(str(tmp_path / "monaco.nbch"))
    loaded_index = nb.ShortcutIndex(loaded)
    pairs = [(0, g.node_count - 1), (17, 2000), (3000, 5)]
    assert [result_tuple(nb.route_fragility(loaded, loaded_index, g, s, t)) for s, t in pairs] == \
        [result_tuple(nb.route_fragility(ch, index, g, s, t)) for s, t in pairs]
    with pytest.raises(ValueError, match="^route_fragility: the hierarchy was built from another graph"):
        nb.route_fragility(loaded, loaded_index, reweighted(g, 1.5), 0, 5)
