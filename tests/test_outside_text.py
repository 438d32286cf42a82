"""Text read from outside files (OSM tags, region labels and ids, airport codes, GTFS
and ITDK fields) need not be UTF-8. Wherever such text reaches Python it comes back
as str with U+FFFD for each byte that is not UTF-8 (airport codes, which identify
airports, with \\xNN escapes instead), never as UnicodeDecodeError; errors quote it
with \\xNN escapes; pickles keep the original bytes."""
import json
import pickle
import struct

import numpy as np
import pytest

import _nubrix as nb
from format_versions import region_v1
from osm_fixture_files import CAR
from reduced_oracle import box
from region_oracle import region_spec

R = "\ufffd"

# --- OpenStreetMap ------------------------------------------------------------------------

OPL = (b"n1 v1 x7.400 y43.700\nn2 v1 x7.401 y43.700\nn3 v1 x7.401 y43.701\nn4 v1 x7.402 y43.702\n"
       b"w1 v1 Nn1,n2,n3 Thighway=residential,name=Stra\xdfe,surface=pav\xe9\n"
       b"w2 v1 Nn3,n4 Thighway=primary,name=Rue,ref=N\xb07\n"
       b"w3 v1 Nn4,n1 Thighway=service\n")


@pytest.fixture(scope="module")
def latin1_roads(tmp_path_factory):
    path = tmp_path_factory.mktemp("osm") / "latin1.opl"
    path.write_bytes(OPL)
    return nb.load_osm_graph_with_metadata(str(path), CAR)


def test_osm_tags_come_back_replaced(latin1_roads):
    graph, md = latin1_roads
    names = md["name"]
    # Each way is two-way: 2 edges per segment; the service road has no name.
    assert sorted(set(names)) == ["", "Rue", f"Stra{R}e"]
    assert md.get("surface").count(f"pav{R}") == 4 and set(md.get("ref")) == {"", f"N{R}7"}
    assert md.keys == ["highway", "name", "ref", "surface"]
    assert "name" in md and repr(md) == "EdgeMetadata(keys=['highway', 'name', 'ref', 'surface'])"
    # The consumers read the bytes, not the replaced text.
    assert len(nb.estimate_osm_confidence(graph, md).scores) == graph.edge_count
    assert len(nb.estimate_capacity(md)) == graph.edge_count


def test_osm_tags_pickle_as_their_bytes(latin1_roads):
    _, md = latin1_roads
    state = md.__getstate__()
    values = state[2][1]
    assert b"Stra\xdfe" in values[md.keys.index("name")] and b"N\xb07" in values[md.keys.index("ref")]
    copy = pickle.loads(pickle.dumps(md))
    assert copy.__getstate__()[2][1] == values and copy["name"] == md["name"]


def test_osm_xml_declared_latin1_is_decoded(tmp_path):
    xml = (b'<?xml version="1.0" encoding="ISO-8859-1"?>\n<osm version="0.6">'
           b'<node id="1" version="1" lat="43.7" lon="7.4"/><node id="2" version="1" lat="43.7" lon="7.41"/>'
           b'<way id="1" version="1"><nd ref="1"/><nd ref="2"/><tag k="highway" v="residential"/>'
           b'<tag k="name" v="Stra\xdfe"/></way></osm>\n')
    (tmp_path / "latin1.osm").write_bytes(xml)
    _, md = nb.load_osm_graph_with_metadata(str(tmp_path / "latin1.osm"))
    assert md["name"] == ["Straße", "Straße"]


# --- regions: labels and ids from a region file --------------------------------------------


def nubr(region_index, regions):
    """A region file of the given indices and (region_id, label) byte pairs."""
    counts = [sum(1 for r in region_index if r == k) for k in range(len(regions))]
    out = b"NUBR" + struct.pack("<IIII", 1, len(region_index), len(regions), region_index.count(-1))
    out += struct.pack(f"<{len(region_index)}i", *region_index) + struct.pack(f"<{len(counts)}I", *counts)
    for rid, label in regions:
        out += struct.pack("<I", len(rid)) + rid + struct.pack("<I", len(label)) + label
    return out


@pytest.fixture(scope="module")
def latin1_regions(tmp_path_factory):
    """A line of 6 nodes, 0-2 in region 0 (id "L\\xe9", label "Caf\\xe9"), 3-5 in region 1
    (id "R\\xf6", label "\\xff"), and the same assignment made from boxes."""
    path = tmp_path_factory.mktemp("regions") / "latin1.nubr"
    path.write_bytes(nubr([0, 0, 0, 1, 1, 1], [(b"L\xe9", b"Caf\xe9"), (b"R\xf6", b"\xff")]))
    graph = nb.Graph.from_coo(
        6, np.array([0, 1, 1, 2, 2, 3, 3, 4, 4, 5], np.uint32), np.array([1, 0, 2, 1, 3, 2, 4, 3, 5, 4], np.uint32),
        np.arange(1.0, 11.0), np.array([(5, 2), (5, 5), (5, 8), (5, 12), (5, 15), (5, 18)], np.float64))
    return graph, nb.load_region_assignment(str(path))


def test_region_file_text_comes_back_replaced(latin1_regions):
    graph, a = latin1_regions
    assert [(r.region_id, r.label) for r in a.regions] == [(f"L{R}", f"Caf{R}"), (f"R{R}", R)]
    assert [a.region_id_of(u) for u in range(6)] == [f"L{R}"] * 3 + [f"R{R}"] * 3
    border = nb.summarize_border_edges(graph, a)
    coarse = nb.coarsen_graph(graph, a, border)
    assert coarse.region_labels == [f"Caf{R}", R] and coarse.region_ids == [f"L{R}", f"R{R}"]
    # The reduced graph and the inter-region pairs name regions by region_id.
    boxes = [region_spec(box(0, 0, 10, 10)), region_spec(box(0, 10, 10, 20))]
    for spec, (rid, label) in zip(boxes, [(b"L\xe9", b"Caf\xe9"), (b"R\xf6", b"\xff")]):
        spec.region_id, spec.label = rid, label
    assigned = nb.assign_nodes_to_regions(graph, boxes)
    reduced = nb.build_reduced_geography_graph(graph, nb.build_ch(graph), assigned,
                                               nb.summarize_border_edges(graph, assigned))
    assert set(reduced.node_region) == {f"L{R}", f"R{R}"}
    assert sorted(reduced.central_of) == [f"L{R}", f"R{R}"]
    (pair,) = nb.inter_region_fragility(reduced).pairs
    assert (pair.source_region, pair.target_region) == (f"L{R}", f"R{R}")
    # Pickles keep the bytes, so the copies name the same regions.
    state = pickle.loads(pickle.dumps(reduced)).__getstate__()[2]
    assert sorted(state[0]) == [b"L\xe9"] * 2 + [b"R\xf6"] * 2 and sorted(state[4][0]) == [b"L\xe9", b"R\xf6"]
    assert pickle.loads(pickle.dumps(pair)).__getstate__()[2][:2] == (b"L\xe9", b"R\xf6")
    assert pickle.loads(pickle.dumps(coarse)).__getstate__()[2][0] == [b"Caf\xe9", b"\xff"]


def test_region_file_round_trip_keeps_bytes(latin1_regions, tmp_path):
    _, a = latin1_regions
    nb.save_region_assignment(pickle.loads(pickle.dumps(a)), str(tmp_path / "copy.nubr"))
    # Written in the current version; its version-1 form is the file read.
    assert region_v1((tmp_path / "copy.nubr").read_bytes()) == nubr([0, 0, 0, 1, 1, 1], [(b"L\xe9", b"Caf\xe9"),
                                                                              (b"R\xf6", b"\xff")])


def test_geojson_in_latin1_is_refused_with_escapes(tmp_path):
    # JSON is UTF-8 by definition: the parser refuses the byte and the message quotes it.
    doc = json.dumps({"type": "FeatureCollection", "features": [{
        "type": "Feature", "properties": {"GEOID": "01", "NAMELSAD": "Caf@ County"},
        "geometry": {"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 0]]]}}]}).encode()
    (tmp_path / "latin1.geojson").write_bytes(doc.replace(b"@", b"\xe9"))
    with pytest.raises(RuntimeError, match=r"ill-formed UTF-8 byte.*Caf\\xe9"):
        nb.load_tiger_counties(str(tmp_path / "latin1.geojson"))


# --- other loaders -------------------------------------------------------------------------


# Codes identify airports: a byte that is not UTF-8 comes back as \xNN, so codes that
# differ only in such bytes stay apart (U+FFFD would make them equal).
@pytest.mark.parametrize("code, expected", [
    (b"\xc5\xc4\xd6", "\\xc5\\xc4\\xd6"),                # Latin-1 letters
    ("ÅÄÖ".encode(), "ÅÄÖ"),                          # UTF-8 stays as it is
    (b"A\xe9\x80B", "A\\xe9\\x80B"),                  # a cut-short sequence, byte by byte
    (b"\xed\xa0\x80", "\\xed\\xa0\\x80"),              # an encoded surrogate is not UTF-8
    (b"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"),      # past U+10FFFF
])
def test_openflights_codes(tmp_path, code, expected):
    assert code.decode("utf-8", "backslashreplace") == expected  # Python's own rule
    (tmp_path / "airports.dat").write_bytes(b"1,a,a,a," + code + b",A,0,0\n2,b,b,b,BBB,B,1,1\n")
    (tmp_path / "routes.dat").write_bytes(b"X,1,BBB,2,BBB,2,,0,\n")
    _, _, codes = nb.load_openflights_network_ex(str(tmp_path / "airports.dat"), str(tmp_path / "routes.dat"))
    assert codes == [expected, "BBB"]


def test_openflights_codes_that_differ_in_undecodable_bytes_stay_apart(tmp_path):
    (tmp_path / "airports.dat").write_bytes(b"1,a,a,a,GK\xc1,A,0,0\n2,b,b,b,GK\xc2,B,1,1\n")
    (tmp_path / "routes.dat").write_bytes(b"X,1,GK\xc1,1,GK\xc2,2,,0,\n")
    graph, _, codes = nb.load_openflights_network_ex(str(tmp_path / "airports.dat"), str(tmp_path / "routes.dat"))
    assert codes == ["GK\\xc1", "GK\\xc2"] and len(set(codes)) == graph.node_count == 2
    assert [c.encode().decode("unicode_escape").encode("latin-1") for c in codes] == [b"GK\xc1", b"GK\xc2"]


def gtfs_feed(path, stop_id=b"A", stop_name=b"Caf\xe9", lat=b"1.0"):
    path.mkdir()
    files = {
        "stops": b"stop_id,stop_name,stop_lat,stop_lon\n" + stop_id + b"," + stop_name + b"," + lat + b",10.0\n"
                 b"B,B\xe4ckerei,2.0,20.0\n",
        "routes": b"route_id,route_type\nR\xe9,3\n",
        "trips": b"route_id,trip_id\nR\xe9,T\xe9\n",
        "stop_times": b"trip_id,arrival_time,departure_time,stop_id,stop_sequence\n"
                      b"T\xe9,08:00:00,08:00:00," + stop_id + b",1\nT\xe9,08:05:00,08:05:00,B,2\n",
    }
    for name, data in files.items():
        (path / f"{name}.txt").write_bytes(data)
    c = nb.GtfsConfig()
    c.dir = str(path)
    return c


def test_gtfs_feed_in_latin1(tmp_path):
    latin1 = nb.load_gtfs_network(gtfs_feed(tmp_path / "latin1", stop_id=b"\xc9", stop_name=b"Caf\xe9"))
    ascii_ = nb.load_gtfs_network(gtfs_feed(tmp_path / "ascii", stop_id=b"E", stop_name=b"Cafe"))
    assert [a.tolist() for a in latin1[0].to_coo()] == [a.tolist() for a in ascii_[0].to_coo()] == [[0], [1], [300.0]]
    assert latin1[1] == ascii_[1]
    with pytest.raises(RuntimeError, match=r'stop_lat is not a number: "4\\xe9"'):
        nb.load_gtfs_network(gtfs_feed(tmp_path / "bad", lat=b"4\xe9"))


def test_itdk_names_in_latin1(tmp_path):
    def load(name):
        (tmp_path / "n").write_bytes(b"node " + name + b":  10.0.0.1\nnode N2:  10.0.0.2\n")
        (tmp_path / "l").write_bytes(b"link L\xe9:  " + name + b" N2\n")
        c = nb.ItdkConfig()
        c.nodes_path, c.links_path = str(tmp_path / "n"), str(tmp_path / "l")
        graph, _ = nb.load_caida_itdk(c)
        return [a.tolist() for a in graph.to_coo()]

    assert load(b"N\xe9") == load(b"N1") == [[0, 1], [1, 0], [1.0, 1.0]]
