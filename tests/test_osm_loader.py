"""Road graphs from OSM files: road rules, edge order, metadata, formats and errors."""

import math
import os
import random
import threading
from dataclasses import dataclass, field

import numpy as np
import pytest

import _nubrix as nb
from graph_helpers import assert_costs_within
from osm_fixture_files import (CAPTURED_KEYS, CAR, FORMATS, OUT_OF_RANGE_FORMATS, canonical_rows, haversine_m, node_lines, parse_opl, write_fixture,
                               write_o5m)

NOT_FOUND = "location for one or more nodes not found in node location index"


def grid(n):
    return {i: (43.73 + 0.0011 * i, 7.42 + 0.0017 * i) for i in range(1, n + 1)}


@dataclass
class Case:
    name: str
    opl: str
    # Kept segments in file order: (from, to, way id, two-way).
    segments: list = field(default_factory=list)
    error: str = ""
    out_of_range: bool = False  # has locations only O5M and XML carry


CASES = [
    Case("oneway_spellings", node_lines(grid(10)) + """
w10 v1 Thighway=residential Nn1,n2,n3
w11 v1 Thighway=primary,oneway=yes Nn3,n4
w12 v1 Thighway=primary,oneway=1 Nn4,n5
w13 v1 Thighway=primary,oneway=true Nn5,n6
w14 v1 Thighway=secondary,oneway=-1 Nn6,n7
w15 v1 Thighway=secondary,oneway=YES Nn7,n8
w16 v1 Thighway=tertiary,oneway=reversible Nn8,n9
w17 v1 Thighway=tertiary,oneway=no Nn9,n10
""", [(1, 2, 10, True), (2, 3, 10, True), (3, 4, 11, False), (4, 5, 12, False),
      (5, 6, 13, False), (6, 7, 14, True), (7, 8, 15, True), (8, 9, 16, True), (9, 10, 17, True)]),
    Case("motorways_always_oneway", node_lines(grid(5)) + """
w20 v1 Thighway=motorway,oneway=no Nn1,n2,n3
w21 v1 Thighway=motorway_link Nn3,n4
w22 v1 Thighway=trunk Nn4,n5
w23 v1 Thighway=trunk_link,oneway=yes Nn5,n1
""", [(1, 2, 20, False), (2, 3, 20, False), (3, 4, 21, False), (4, 5, 22, True), (5, 1, 23, False)]),
    Case("ignored_ways", node_lines(grid(9)) + """
w30 v1 Thighway=Primary Nn1,n2
w31 v1 Thighway=footway Nn2,n3
w32 v1 Thighway= Nn3,n4
w33 v1 Tname=Main Nn4,n5
w34 v1 Thighway=service Nn5
w35 v1 Thighway=living_street Nn5,n6
w36 v1 Tbuilding=yes Nn7,n8,n9,n7
w37 v1 Thighway=footway,highway=primary Nn6,n7
""", [(5, 6, 35, True)]),
    Case("repeated_node_and_parallel_ways", node_lines(grid(3)) + """
w40 v1 Thighway=residential Nn1,n1,n2
w41 v1 Thighway=residential,name=Second Nn1,n2
w42 v1 Thighway=unclassified,oneway=yes Nn2,n1
w43 v1 Thighway=service Nn2,n3,n2
""", [(1, 1, 40, True), (1, 2, 40, True), (1, 2, 41, True), (2, 1, 42, False),
      (2, 3, 43, True), (3, 2, 43, True)]),
    Case("captured_tags", node_lines(grid(4)) + """
w50 v1 Thighway=primary,name=Stra%20%ße,surface=asphalt,bridge=yes,tunnel=no,maxspeed=50,lanes=2,ref=D%20%1,width=7 Nn1,n2
w51 v1 Thighway=residential,name=,lanes=2;3,name=Later Nn2,n3
w52 v1 Tlanes=4,highway=tertiary,oneway=yes Nn3,n4
""", [(1, 2, 50, True), (2, 3, 51, True), (3, 4, 52, False)]),
    Case("out_of_range_locations", """
n1 v1 x7.4200000 y43.7300000
n2 v1 x7.4210000 y95.0000000
n3 v1 x7.4220000 y43.7320000
n4 v1 x7.4230000 y43.7330000
n5 v1 x190.0000000 y43.7340000
n6 v1 x7.4250000 y43.7350000
w60 v1 Thighway=residential Nn1,n2,n3,n4
w61 v1 Thighway=residential,surface=gravel Nn2,n5
w62 v1 Thighway=primary,oneway=yes Nn4,n5,n6,n4
""", [(3, 4, 60, True), (6, 4, 62, False)], out_of_range=True),
    # Nodes out of id order, also after a road way has been read.
    Case("nodes_out_of_order", """
n5 v1 x7.4250000 y43.7350000
n1 v1 x7.4210000 y43.7310000
n3 v1 x7.4230000 y43.7330000
w70 v1 Thighway=residential Nn1,n3,n5
n2 v1 x7.4220000 y43.7320000
n4 v1 x7.4240000 y43.7340000
w71 v1 Thighway=service,oneway=yes Nn2,n3,n4,n5
""", [(1, 3, 70, True), (3, 5, 70, True), (2, 3, 71, False), (3, 4, 71, False), (4, 5, 71, False)]),
    # Both at once: the references recorded before a later node forces a re-sort
    # keep knowing which of their nodes are out of range.
    Case("out_of_order_and_out_of_range", """
n30 v1 x7.4230000 y43.7330000
n10 v1 x7.4210000 y43.7310000
n20 v1 x190.0000000 y43.7320000
w90 v1 Thighway=residential Nn10,n30,n20
n15 v1 x7.4215000 y43.7315000
n40 v1 x7.4240000 y43.7340000
w91 v1 Thighway=service,oneway=yes Nn20,n40,n30,n15
""", [(10, 30, 90, True), (40, 30, 91, False), (30, 15, 91, False)], out_of_range=True),
    Case("way_before_its_nodes", "w1 v1 Thighway=residential Nn1,n2\n" + node_lines(grid(2)),
         error=NOT_FOUND),
    Case("node_missing_from_file", node_lines(grid(2)) + """
w1 v1 Thighway=residential Nn1,n2
w2 v1 Tbuilding=yes Nn1,n2,n99,n1
""", error=NOT_FOUND),
    Case("negative_node_id", "n-3 v1 x7.42 y43.73\n" + node_lines(grid(2)) + """
w1 v1 Thighway=residential Nn1,n2,n-3
""", error=NOT_FOUND),
    Case("no_roads", node_lines(grid(3)) + "\nw1 v1 Tbuilding=yes Nn1,n2,n3,n1\n"),
    # Tags are stored once per distinct set of captured values: ways that differ
    # only in tags that are not captured share them, ways that differ in one value
    # do not, and every segment of a long way carries its way's values.
    Case("shared_tag_sets", node_lines(grid(9)) + """
w80 v1 Thighway=residential,name=A,width=3 Nn1,n2,n3,n4,n5
w81 v1 Thighway=residential,name=A,width=4,oneway=yes Nn5,n6
w82 v1 Thighway=residential,name=B Nn6,n7
w83 v1 Thighway=residential,name=A,surface=asphalt Nn7,n8
w84 v1 Thighway=primary,name=A Nn8,n9,n1
w85 v1 Thighway=residential,name=A,lanes= Nn9,n3
""", [(1, 2, 80, True), (2, 3, 80, True), (3, 4, 80, True), (4, 5, 80, True), (5, 6, 81, False),
      (6, 7, 82, True), (7, 8, 83, True), (8, 9, 84, True), (9, 1, 84, True), (9, 3, 85, True)]),
]


def expected(case, bidirectional=True):
    """(rows as canonical_rows gives them, metadata keys) from the case's segments."""
    entities = parse_opl(case.opl)
    xy = {e[1]: e[2] for e in entities if e[0] == "n"}
    ways = {e[1]: dict(reversed(e[3])) for e in entities if e[0] == "w"}  # first value wins
    if not case.segments:
        return {}, []
    a, b, way, _ = zip(*case.segments)
    lon_a, lat_a = np.array([xy[i] for i in a], dtype=np.float64).T / 1e7
    lon_b, lat_b = np.array([xy[i] for i in b], dtype=np.float64).T / 1e7
    speed = np.array([CAR[ways[w]["highway"]] for w in way])
    weights = haversine_m(lat_a, lon_a, lat_b, lon_b) / (speed / 3.6)
    rows, keys = {}, set()
    for (a, b, way, two_way), weight in zip(case.segments, weights.tolist()):
        tags = ways[way]
        values = tuple(tags.get(k, "") for k in CAPTURED_KEYS)
        keys |= {k for k in CAPTURED_KEYS if k in tags}
        rows.setdefault(a, []).append((b, weight, values))
        rows.setdefault(b, [])
        if two_way and bidirectional:
            rows[b].append((a, weight, values))
    return rows, sorted(keys)


def coord_index(case):
    return {e[2][::-1]: e[1] for e in parse_opl(case.opl) if e[0] == "n"}


def assert_rows_equal(got, want):
    assert sorted(got) == sorted(want), "node sets differ"
    for node, row in want.items():
        assert [(t, tags) for t, _, tags in got[node]] == [(t, tags) for t, _, tags in row], node
    nodes = sorted(want)
    np.testing.assert_allclose([w for v in nodes for _, w, _ in got[v]],
                               [w for v in nodes for _, w, _ in want[v]], rtol=1e-12)


def assert_same_graph(a, b):
    for x, y in zip(a.to_coo(), b.to_coo()):
        np.testing.assert_array_equal(x, y)
    np.testing.assert_array_equal(a.node_coordinates(), b.node_coordinates())


@pytest.fixture(scope="module")
def fixture_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("osm_fixtures")


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_every_format_gives_the_expected_graph(case, fmt, fixture_dir):
    if case.out_of_range and fmt not in OUT_OF_RANGE_FORMATS:
        pytest.skip("this format cannot carry a location out of range")
    path = str(write_fixture(case.opl, fixture_dir, case.name, fmt, xml_by_osmium=not case.out_of_range))
    if case.error:
        with pytest.raises(RuntimeError, match=case.error):
            nb.load_osm_graph(path, CAR)
        with pytest.raises(RuntimeError, match=case.error):
            nb.load_osm_graph_with_metadata(path, CAR)
        return
    graph, metadata = nb.load_osm_graph_with_metadata(path, CAR)
    plain = nb.load_osm_graph(path, CAR)
    assert_same_graph(graph, plain)
    rows, keys = expected(case)
    assert metadata.keys == keys
    assert_rows_equal(canonical_rows(graph, metadata, coord_index(case)), rows)
    assert graph.edge_count == sum(len(r) for r in rows.values())
    for k in keys:
        assert len(metadata[k]) == graph.edge_count


@pytest.mark.parametrize("case", [c for c in CASES if c.segments], ids=lambda c: c.name)
def test_one_direction_per_segment_without_bidirectional(case, fixture_dir):
    path = str(write_fixture(case.opl, fixture_dir, case.name, "o5m"))
    graph, metadata = nb.load_osm_graph_with_metadata(path, CAR, bidirectional=False)
    rows, _ = expected(case, bidirectional=False)
    assert_rows_equal(canonical_rows(graph, metadata, coord_index(case)), rows)


def test_no_roads_gives_the_empty_graph(fixture_dir):
    case = next(c for c in CASES if c.name == "no_roads")
    path = str(write_fixture(case.opl, fixture_dir, case.name, "opl"))
    graph, metadata = nb.load_osm_graph_with_metadata(path)
    assert (graph.node_count, graph.edge_count, graph.has_coordinates) == (0, 0, False)
    assert metadata.keys == [] and repr(metadata) == "EdgeMetadata(keys=[])"
    assert nb.estimate_capacity(metadata) == []


def test_one_degree_of_latitude(tmp_path):
    path = tmp_path / "meridian.opl"
    path.write_text("n1 v1 x0 y0\nn2 v1 x0 y1\nw1 v1 Thighway=residential,oneway=yes Nn1,n2\n")
    graph = nb.load_osm_graph(str(path), CAR)
    length = float(graph.to_coo()[2][0]) * 30 / 3.6
    assert round(length, 2) == 111194.93
    assert round(float(graph.to_coo()[2][0]), 2) == 13343.39


def test_custom_profile_and_empty_profile(fixture_dir):
    case = CASES[0]
    path = str(write_fixture(case.opl, fixture_dir, case.name, "opl"))
    graph = nb.load_osm_graph(path, {"residential": 15.0})
    src, dst, w = graph.to_coo()
    c = graph.node_coordinates()
    assert graph.edge_count == 4 and graph.node_count == 3
    d = haversine_m(c[src, 0], c[src, 1], c[dst, 0], c[dst, 1])
    np.testing.assert_allclose(w, d / (15 / 3.6), rtol=1e-12)
    empty = nb.load_osm_graph(path, {})
    assert (empty.node_count, empty.edge_count) == (0, 0)


def grid_case(side, seed=5):
    """A side x side grid of nodes joined by row and column ways of up to 20
    segments, with mixed classes, one-way streets, ignored ways and tags: large
    enough that every parallel pass of the loader runs on several threads."""
    rng = random.Random(seed)
    classes = ["residential"] * 3 + ["primary", "motorway", "service", "footway", "Primary"]
    coords = {r * side + c + 1: (43.0 + 0.001 * r, 7.0 + 0.0013 * c) for r in range(side) for c in range(side)}
    lines, segments, way_id = [node_lines(coords)], [], 1
    for axis in range(2):
        for line in range(side):
            for start in range(0, side - 1, 20):
                cells = [(line, c) if axis == 0 else (c, line) for c in range(start, min(start + 20, side - 1) + 1)]
                refs = [r * side + c + 1 for r, c in cells]
                highway = rng.choice(classes)
                tags = [f"highway={highway}"]
                oneway = rng.random() < 0.2
                if oneway:
                    tags.append("oneway=yes")
                if rng.random() < 0.5:
                    tags.append(f"name=W{way_id}")
                lines.append(f"w{way_id} v1 T{','.join(tags)} N{','.join(f'n{r}' for r in refs)}")
                if highway in CAR:
                    two_way = not oneway and highway != "motorway"
                    segments += [(x, y, way_id, two_way) for x, y in zip(refs, refs[1:])]
                way_id += 1
    return Case(f"grid{side}", "\n".join(lines), segments)


def test_large_grid_on_any_thread_count(fixture_dir, thread_cap):
    case = grid_case(210)
    path = str(write_fixture(case.opl, fixture_dir, case.name, "osm.pbf"))
    thread_cap(1)
    one, md_one = nb.load_osm_graph_with_metadata(path, CAR)
    thread_cap(max(4, os.cpu_count() or 1))
    graph, metadata = nb.load_osm_graph_with_metadata(path, CAR)
    assert graph.edge_count > 100_000
    assert_same_graph(graph, one)
    assert all(metadata[k] == md_one[k] for k in metadata.keys) and metadata.keys == md_one.keys
    assert_same_graph(graph, nb.load_osm_graph(path, CAR))
    rows, keys = expected(case)
    assert metadata.keys == keys
    assert_rows_equal(canonical_rows(graph, metadata, coord_index(case)), rows)


# --- refused arguments and reader errors ---------------------------------------------------

LOADERS = [
    pytest.param(lambda p, s=CAR: nb.load_osm_graph(p, s), id="load_osm_graph"),
    pytest.param(lambda p, s=CAR: nb.load_osm_graph_with_metadata(p, s), id="with_metadata"),
]


@pytest.mark.parametrize("load", LOADERS)
@pytest.mark.parametrize("path", ["", "-", "http://127.0.0.1:9/x.osm.pbf", "https://127.0.0.1:9/x.osm",
                                  "ftp://127.0.0.1:9/x.osm", "file:///tmp/x.osm.pbf", "http"])
def test_standard_input_and_urls_are_refused(load, path):
    with pytest.raises(ValueError, match="pbf_path"):
        load(path)


@pytest.mark.parametrize("load", LOADERS)
@pytest.mark.parametrize("speed", [0.0, -30.0, math.nan, math.inf, 1e-310])
def test_speeds_giving_non_finite_or_negative_weights_are_refused(load, speed, fixture_dir):
    path = str(write_fixture(CASES[0].opl, fixture_dir, CASES[0].name, "opl"))
    with pytest.raises(ValueError, match=r"speed_profile\[\"footway\"\].*infinite, NaN"):
        load(path, {"residential": 30.0, "footway": speed})


@pytest.mark.parametrize("op", ["load_osm_graph", "load_osm_graph_with_metadata"])
@pytest.mark.parametrize("content, message", [
    (lambda monaco: b"", "PBF error: blob contains no data"),
    # A blob header of 64 KiB whose first field claims more bytes than follow.
    (lambda monaco: (65536).to_bytes(4, "big") + b"\x0a\xa0\x8d\x06" + bytes(65532), "end of buffer exception"),
    (lambda monaco: monaco[: len(monaco) // 3], "PBF error: unexpected EOF"),
], ids=["empty", "garbage-header", "truncated"])
def test_reader_errors_name_the_file(tmp_path, monaco_pbf, op, content, message):
    path = tmp_path / "roads.osm.pbf"
    path.write_bytes(content(monaco_pbf.read_bytes()))
    with pytest.raises(RuntimeError) as info:
        getattr(nb, op)(str(path), CAR)
    assert str(info.value) == f"{op}: {path}: {message}"


@pytest.mark.parametrize("name, content, error, message", [
    ("absent.osm.pbf", None, RuntimeError, "Open failed"),
    ("roads.txt", b"n1 v1 x1 y1\n", RuntimeError, "Could not detect file format"),
    ("bad.opl", b"n1 v1 x7.4a y43.7\n", RuntimeError, "OPL error"),
    ("bad.osm", b'<osm version="0.6"><node id="1" lat="4x3" lon="7"/></osm>', ValueError, "coordinate"),
    ("garbage.osm.pbf", b"\x00\x00\x00\x0dnot a pbf file at all", RuntimeError, None),
    ("garbage.osm.gz", b"not gzip data", RuntimeError, None),
    ("garbage.osm.bz2", b"not bzip2 data", RuntimeError, None),
    ("garbage.o5m", b"\xff\xe0\x04o5m3", RuntimeError, "header"),
])
def test_reader_errors(tmp_path, name, content, error, message):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(error, match=message):
        nb.load_osm_graph(str(path), CAR)


def test_truncated_pbf(tmp_path, monaco_pbf):
    data = monaco_pbf.read_bytes()
    path = tmp_path / "cut.osm.pbf"
    path.write_bytes(data[: len(data) // 2])
    with pytest.raises(RuntimeError):
        nb.load_osm_graph(str(path), CAR)



# --- Crafted tag texts ----------------------------------------------------------------------

# The standard library's string hash (libstdc++, 64-bit): 8-byte blocks mixed into a
# state that starts from a fixed seed and the text length.
STD_HASH_MUL = (0xC6A4A793 << 32) + 0x5BD1E995
STD_HASH_SEED = 0xC70F6907


def std_hash_collisions(count, prefix, suffix_len, rng):
    """`count` distinct 16-byte texts of bytes 1..127 for which the standard hash of
    prefix + text + any suffix of suffix_len bytes is one value (len(prefix) a multiple
    of 8): each block step is invertible, so the second block can be solved for to undo
    whatever the first one did. What an attacker who knows the library can make."""
    mul = np.uint64(STD_HASH_MUL)
    inv = np.uint64(pow(STD_HASH_MUL, -1, 1 << 64))
    mix = lambda v: v ^ (v >> np.uint64(47))
    block = lambda k: mix(k * mul) * mul
    unblock = lambda y: mix(y * inv) * inv
    texts, target = set(), None
    with np.errstate(over="ignore"):
        length = len(prefix) + 16 + suffix_len
        state = np.uint64((STD_HASH_SEED ^ (length * STD_HASH_MUL)) & ((1 << 64) - 1))
        for p in range(0, len(prefix), 8):
            state = (state ^ block(np.uint64(int.from_bytes(prefix[p:p + 8], "little")))) * mul
        while len(texts) < count:
            first = rng.integers(1, 128, size=(1 << 20, 8), dtype=np.uint8)
            after_first = (state ^ block(first.view("<u8").ravel())) * mul
            if target is None:
                target = after_first[0] ^ block(np.uint64(0x4141414141414141))
            second = unblock(target ^ after_first).view(np.uint8).reshape(-1, 8)
            usable = ((second >= 1) & (second < 128)).all(axis=1)
            texts.update(bytes(a) + bytes(b) for a, b in zip(first[usable], second[usable]))
    return sorted(texts)[:count]


def ways_named(names):
    """An O5M file of one living street per name, all between the same two nodes."""
    entities = [("n", 1, (74200000, 437300000), []), ("n", 2, (74200100, 437300000), [])]
    entities += [("w", 10 + i, [1, 2], [("highway", "living_street"), ("name", name.decode())])
                 for i, name in enumerate(names)]
    return write_o5m(entities)


@pytest.mark.parametrize("prefix, suffix_len", [
    (b"\x01living_street\x00\x04", 1),  # the way's whole tag set: highway, then name
    (b"", 0),                            # the name alone, a value of the name column
], ids=["tag sets", "name values"])
def test_crafted_names_load_as_fast_as_random_ones(tmp_path, prefix, suffix_len):
    rng = np.random.default_rng(5)
    crafted = std_hash_collisions(40000, prefix, suffix_len, rng)
    random_names = [bytes(row) for row in rng.integers(1, 128, size=(len(crafted), 16), dtype=np.uint8)]
    paths = {"crafted": tmp_path / "crafted.o5m", "random": tmp_path / "random.o5m"}
    paths["crafted"].write_bytes(ways_named(crafted))
    paths["random"].write_bytes(ways_named(random_names))
    graph, metadata = nb.load_osm_graph_with_metadata(str(paths["crafted"]))
    assert graph.edge_count == 2 * len(crafted)
    assert sorted(set(metadata["name"])) == sorted(name.decode() for name in crafted)
    assert_costs_within(lambda: nb.load_osm_graph_with_metadata(str(paths["crafted"])),
                        lambda: nb.load_osm_graph_with_metadata(str(paths["random"])), 5, 0.05, repeats=2)

# --- Monaco -------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def monaco(monaco_pbf):
    return nb.load_osm_graph_with_metadata(str(monaco_pbf))


def test_monaco_graph_matches_plain_loader(monaco, monaco_pbf):
    graph, _ = monaco
    assert graph.node_count > 10_000 and graph.edge_count > graph.node_count
    assert_same_graph(graph, nb.load_osm_graph(str(monaco_pbf), nb.SpeedProfile.car()))


def test_monaco_weights_are_haversine_over_speed_of_each_edges_class(monaco):
    graph, metadata = monaco
    src, dst, w = graph.to_coo()
    c = graph.node_coordinates()
    length = haversine_m(c[src, 0], c[src, 1], c[dst, 0], c[dst, 1])
    # The speed comes from the edge's own highway value: this also checks that the
    # metadata columns follow to_coo order.
    speed = np.array([CAR[h] for h in metadata["highway"]])
    np.testing.assert_allclose(w, length / (speed / 3.6), rtol=1e-12, atol=1e-12)
    assert np.all(np.isfinite(c)) and np.all(np.abs(c[:, 0]) <= 90) and np.all(np.abs(c[:, 1]) <= 180)


def test_monaco_metadata_columns(monaco, monaco_pbf):
    graph, metadata = monaco
    assert metadata.keys == sorted(metadata.keys) and set(metadata.keys) <= set(CAPTURED_KEYS)
    assert "highway" in metadata and "width" not in metadata
    for k in metadata.keys:
        assert len(metadata.get(k)) == graph.edge_count
        assert any(metadata[k])
    # Without bidirectional each segment appears once; two-way roads lose their reverse edge.
    one_way, md1 = nb.load_osm_graph_with_metadata(str(monaco_pbf), bidirectional=False)
    assert one_way.node_count == graph.node_count and one_way.edge_count < graph.edge_count
    assert len(md1["highway"]) == one_way.edge_count


def test_concurrent_loads_agree(fixture_dir):
    case = CASES[3]
    path = str(write_fixture(case.opl, fixture_dir, case.name, "osm.pbf"))
    reference = nb.load_osm_graph(path, CAR)
    results = [None] * 6

    def work(i):
        results[i] = nb.load_osm_graph_with_metadata(path, CAR)[0] if i % 2 else nb.load_osm_graph(path, CAR)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for g in results:
        assert_same_graph(g, reference)


# --- Python classes -----------------------------------------------------------------------

def test_speed_profile_car_is_a_fresh_dict():
    car = nb.SpeedProfile.car()
    assert car == CAR
    car["motorway"] = 1.0
    assert nb.SpeedProfile.car()["motorway"] == 110.0


def test_osm_config_fields():
    c = nb.OSMConfig()
    assert (c.pbf_path, c.speed_profile, c.bidirectional) == ("", {}, True)
    c.speed_profile["x"] = 1.0
    assert c.speed_profile == {}
    c.speed_profile = {"primary": 50}
    c.pbf_path, c.bidirectional = "a.osm", False
    assert (c.pbf_path, c.speed_profile, c.bidirectional) == ("a.osm", {"primary": 50.0}, False)
    with pytest.raises(AttributeError):
        c.other = 1


def test_metadata_accessors(fixture_dir):
    case = next(c for c in CASES if c.name == "captured_tags")
    graph, md = nb.load_osm_graph_with_metadata(str(write_fixture(case.opl, fixture_dir, case.name, "opl")))
    assert md.keys == list(CAPTURED_KEYS)
    assert repr(md) == ("EdgeMetadata(keys=['bridge', 'highway', 'lanes', 'maxspeed', 'name', "
                        "'ref', 'surface', 'tunnel'])")
    assert md.has("name") and "name" in md and md["name"] == md.get("name")
    assert len(md.get("highway")) == graph.edge_count
    assert md.get("width") == [] and not md.has("Highway") and "Highway" not in md
    with pytest.raises(KeyError) as info:
        md["width"]
    assert info.value.args == ("width",)
    a = md.keys
    a.append("x")
    assert md.keys != a
    column = md.get("highway")
    column[0] = "changed"
    assert md["highway"][0] != "changed" and md.get("highway") != column
    assert "Stra ße" in md["name"] and "" in md["name"]
    with pytest.raises(AttributeError):
        md.keys = []


def test_loader_signatures_and_defaults():
    assert "speed_profile" in nb.load_osm_graph.__doc__
    with pytest.raises(TypeError):
        nb.load_osm_graph("x.osm.pbf")  # both arguments are required
    # EdgeMetadata is registered after estimate_osm_confidence, whose signature
    # therefore names the native type.
    assert "metadata: nubrix::EdgeMetadata" in nb.estimate_osm_confidence.__doc__
    assert nb.load_osm_graph_with_metadata.__doc__.splitlines()[0].startswith(
        "load_osm_graph_with_metadata(pbf_path: str | bytes | os.PathLike[str] | os.PathLike[bytes], "
        "speed_profile: dict[str, float] = {")
