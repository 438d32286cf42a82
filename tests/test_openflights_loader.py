"""OpenFlights air-route graphs: the real tables against a plain-Python join of
routes to airports, the table rules on small files, and errors."""

import csv
import math
import re

import numpy as np
import pytest

import _nubrix as nb

NULL = "\\N"


def haversine_m(a, b):
    la1, lo1, la2, lo2 = (x * 0.017453292519943295 for x in (*a, *b))
    h = math.sin((la2 - la1) / 2) ** 2 + math.cos(la1) * math.cos(la2) * math.sin((lo2 - lo1) / 2) ** 2
    return 12742000.0 * math.atan2(math.sqrt(h), math.sqrt(1 - h))


def leading_real(text):
    """A finite decimal number read from the start of the text, else None."""
    m = re.match(r"[ \t\n\v\f\r]*([+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)", text)
    v = float(m[1]) if m else math.inf
    return v if math.isfinite(v) else None


def oracle(airports_path, routes_path, collapse, drop_codeshare):
    """(coords, codes, edges (u, v, metres) grouped by source in route order)."""
    by_id, by_code, coords, codes = {}, {}, [], []
    with open(airports_path, newline="", encoding="utf-8") as f:
        for row in csv.reader(f):
            if len(row) < 8 or row[0] in ("", NULL) or row[0] in by_id:
                continue
            lat, lon = leading_real(row[6]), leading_real(row[7])
            if lat is None or lon is None or not (-90 <= lat <= 90 and -180 <= lon <= 180):
                continue
            by_id[row[0]] = len(coords)
            coords.append((lat, lon))
            code = "" if row[4] in ("", NULL) else row[4]
            codes.append(code)
            if code:
                by_code.setdefault(code, by_id[row[0]])

    def airport(id_, code):
        if id_ not in ("", NULL) and id_ in by_id:
            return by_id[id_]
        if code not in ("", NULL) and code in by_code:
            return by_code[code]
        return None

    edges, taken = [], set()
    with open(routes_path, newline="", encoding="utf-8") as f:
        for row in csv.reader(f):
            if len(row) < 6 or (drop_codeshare and len(row) >= 7 and row[6] == "Y"):
                continue
            u, v = airport(row[3], row[2]), airport(row[5], row[4])
            if u is None or v is None or u == v or (collapse and (u, v) in taken):
                continue
            taken.add((u, v))
            edges.append((u, v, haversine_m(coords[u], coords[v])))
    edges.sort(key=lambda e: e[0])
    return coords, codes, edges


@pytest.mark.parametrize("collapse, drop_codeshare", [(True, True), (False, False)])
def test_real_tables_against_plain_python(data_dir, collapse, drop_codeshare):
    airports = data_dir / "openflights" / "airports.dat"
    routes = data_dir / "openflights" / "routes.dat"
    graph, capacities, codes = nb.load_openflights_network_ex(str(airports), str(routes), collapse, drop_codeshare)
    coords, expected_codes, expected = oracle(airports, routes, collapse, drop_codeshare)
    assert graph.node_count == len(coords) == 7698
    assert capacities == []
    assert codes == expected_codes
    assert graph.node_coordinates().tolist() == [list(c) for c in coords]
    s, t, w = graph.to_coo()
    assert list(zip(s.tolist(), t.tolist())) == [e[:2] for e in expected]
    np.testing.assert_allclose(w, [e[2] for e in expected], rtol=1e-12)
    # The plain function returns the same graph.
    plain, plain_caps = nb.load_openflights_network(str(airports), str(routes), collapse, drop_codeshare)
    assert plain_caps == [] and plain.to_coo()[1].tolist() == t.tolist()


def test_real_tables_default_flags(data_dir):
    airports = str(data_dir / "openflights" / "airports.dat")
    routes = str(data_dir / "openflights" / "routes.dat")
    a, _ = nb.load_openflights_network(airports, routes)
    b, _ = nb.load_openflights_network(airports, routes, True, True)
    assert a.edge_count == b.edge_count == 34069
    assert a.to_coo()[2].tolist() == b.to_coo()[2].tolist()


AIRPORTS = [
    '1,"Alpha, the first",A,X,"AAA","AAAA",10.0,20.0,0,0,U,tz,airport,src',
    '2,"Say ""B""",B,X,BBB,BBBB,11.0,20.0,0,0,U,tz,airport,src',
    '1,"Duplicate id",C,X,DUP,DDDD,50.0,50.0,0,0,U,tz,airport,src',   # ignored entirely
    '3,No code,C,X,\\N,CCCC,12.0,21.0',
    '4,Empty code,D,X,,DDDD,13.0,22.0',
    '5,Shares AAA,E,X,AAA,EEEE,14.0,23.0',
    '\\N,Null id,F,X,FFF,FFFF,15.0,24.0',                             # skipped
    '6,Null latitude,G,X,GGG,GGGG,\\N,24.0',                           # skipped
    '7,Short line,H,X,HHH',                                            # skipped
    '',
    '8,Blank longitude,I,X,III,IIII,16.0, ',                           # skipped
]


def load(tmp_path, routes, collapse=True, drop_codeshare=True, airports=AIRPORTS, ex=False):
    a = tmp_path / "airports.dat"
    r = tmp_path / "routes.dat"
    a.write_bytes(("\n".join(airports) + "\n").encode() if isinstance(airports, list) else airports)
    r.write_bytes(("\r\n".join(routes) + "\r\n").encode() if isinstance(routes, list) else routes)
    if ex:
        return nb.load_openflights_network_ex(str(a), str(r), collapse, drop_codeshare)
    return nb.load_openflights_network(str(a), str(r), collapse, drop_codeshare)


def edge_pairs(graph):
    s, t, _ = graph.to_coo()
    return list(zip(s.tolist(), t.tolist()))


def test_airport_rules(tmp_path):
    graph, _, codes = load(tmp_path, [], ex=True)
    assert graph.node_count == 5
    assert codes == ["AAA", "BBB", "", "", "AAA"]
    assert graph.node_coordinates().tolist() == [[10, 20], [11, 20], [12, 21], [13, 22], [14, 23]]


@pytest.mark.parametrize(
    "routes, collapse, drop_codeshare, pairs",
    [
        # by id; by code when the id is null or unknown; a shared code is the first airport's
        (["XX,1,AAA,1,BBB,2,,0,738", "XX,1,AAA,\\N,BBB,\\N,,0,738", "XX,1,AAA,99,CCC,3,,0,738"], False, True,
         [(0, 1), (0, 1), (0, 2)]),
        # unknown endpoints (ICAO codes with null ids) and self loops are skipped
        (["XX,1,AAAA,\\N,BBBB,\\N,,0,738", "XX,1,AAA,1,AAA,5,,0,738", "XX,1,AAA,1,AAA,\\N,,0,738"], True, True,
         [(0, 4)]),
        # codeshare: "Y" only, and only with a seventh field
        (["XX,1,AAA,1,BBB,2,Y,0,738", "XX,1,AAA,1,CCC,3,y,0,738", "XX,1,AAA,1,DDD,4"], True, True,
         [(0, 2), (0, 3)]),
        (["XX,1,AAA,1,BBB,2,Y,0,738"], True, False, [(0, 1)]),
        # collapsing keeps the first route of each direction
        (["XX,1,A,1,B,2,,0,1", "YY,1,A,1,B,2,,0,1", "ZZ,1,A,1,B,2,,0,1", "XX,1,B,2,A,1,,0,1"], True, True,
         [(0, 1), (1, 0)]),
        (["XX,1,A,1,B,2,,0,1", "YY,1,A,1,B,2,,0,1", "ZZ,1,A,1,B,2,,0,1", "XX,1,B,2,A,1,,0,1"], False, True,
         [(0, 1), (0, 1), (0, 1), (1, 0)]),
        # short lines are skipped; out-edges are grouped by source in route order
        (["XX,1,A,3,B,2,,0,1", "XX,1,A", "XX,1,A,1,B,4,,0,1", "XX,1,A,3,B,1,,0,1"], True, True,
         [(0, 3), (2, 1), (2, 0)]),
    ],
)
def test_route_rules(tmp_path, routes, collapse, drop_codeshare, pairs):
    graph, capacities = load(tmp_path, routes, collapse, drop_codeshare)
    assert capacities == []
    assert edge_pairs(graph) == pairs


def test_weight_is_haversine_metres(tmp_path):
    airports = ["1,a,a,a,AAA,A,0.0,0.0", "2,b,b,b,BBB,B,1.0,0.0", "3,c,c,c,CCC,C,-33.9,151.2",
                "4,d,d,d,DDD,D,51.5,-0.1"]
    graph, _ = load(tmp_path, ["X,1,AAA,1,BBB,2", "X,1,CCC,3,DDD,4"], airports=airports)
    w = graph.to_coo()[2].tolist()
    assert w[0] == pytest.approx(12742000 * math.pi / 360, rel=1e-12)  # about 111.2 km
    assert w[1] == pytest.approx(haversine_m((-33.9, 151.2), (51.5, -0.1)), rel=1e-12)


def test_codes_are_utf8_decoded(tmp_path):
    airports = ["1,a,a,a,ÅÄÖ,A,0,0", "2,b,b,b,\\N,B,1,1"]
    _, _, codes = load(tmp_path, [], airports=airports, ex=True)
    assert codes == ["ÅÄÖ", ""]
    # Bytes that are not UTF-8 (a Latin-1 file) come back as \xNN escapes, never raising.
    _, _, codes = load(tmp_path, [], airports=b"1,a,a,a,\xff\xfe,A,0,0\n", ex=True)
    assert codes == ["\\xff\\xfe"]


@pytest.mark.parametrize(
    "lat, lon, kept",
    [
        ("north", "0", None),
        ("1.0", "1e999", None),        # out of range
        ("90.5", "2", None),           # no place on the earth
        ("1.0", "-180.5", None),
        ("151.2", "-33.9", None),      # latitude and longitude swapped
        ("-90", "180", (-90.0, 180.0)),
        ("1.0", "nan", None),
        ("-inf", "1.0", None),
        ("", "2", None),
        ("\\N", "2", None),
        (" ", "2", None),
        ("0x", "2", (0.0, 2.0)),
        (" 12.5", "-3.25 ", (12.5, -3.25)),
        ("12.5N", "3deg", (12.5, 3.0)),  # trailing characters are ignored
        ("-.5", "+7", (-0.5, 7.0)),
        ('"1,5"', "2e1", (1.0, 20.0)),
    ],
)
def test_airport_with_unreadable_coordinates_is_skipped_with_its_routes(tmp_path, lat, lon, kept):
    airports = ["1,a,a,a,AAA,A,0.0,0.0", f"2,x,x,x,XXX,X,{lat},{lon}", "3,b,b,b,BBB,B,1.0,1.0"]
    routes = ["XX,1,AAA,1,XXX,2", "XX,1,XXX,2,BBB,3", "XX,1,AAA,1,BBB,3", "XX,1,XXX,\\N,AAA,\\N"]
    graph, _, codes = load(tmp_path, routes, airports=airports, ex=True)
    coords, expected_codes, edges = oracle(tmp_path / "airports.dat", tmp_path / "routes.dat", True, True)
    assert graph.node_coordinates().tolist() == [list(c) for c in coords]
    assert codes == expected_codes
    assert edge_pairs(graph) == [e[:2] for e in edges]
    if kept is None:
        assert codes == ["AAA", "BBB"] and edge_pairs(graph) == [(0, 1)]
    else:
        assert graph.node_coordinates().tolist()[1] == list(kept)
        assert edge_pairs(graph) == [(0, 1), (0, 2), (1, 2), (1, 0)]


def test_odd_lines_never_abort_a_load(tmp_path):
    airports = [
        "1,a,a,a,AAA,A,0.0,0.0",
        "2,x,x,x,XXX,X,bad,1.0",          # skipped: the id stays free
        "2,y,y,y,YYY,Y,2.0,1.0",          # so this line takes it
        '4,"unclosed,c,c,CCC,C,3.0,3.0',  # one field from the quote on: short, skipped
        '5,d,d,d,DDD,D,4.0,4.0,"open',    # open in a later field: read to the end of the line
    ]
    routes = ['XX,1,"AAA,1,YYY,2', "XX,1,AAA,1,YYY,2", "XX,1,CCC,4,AAA,1", 'XX,1,DDD,5,YYY,2,,0,"7']
    graph, _, codes = load(tmp_path, routes, airports=airports, ex=True)
    assert codes == ["AAA", "YYY", "DDD"]
    assert graph.node_coordinates().tolist() == [[0.0, 0.0], [2.0, 1.0], [4.0, 4.0]]
    assert edge_pairs(graph) == [(0, 1), (2, 1)]


def test_missing_files(tmp_path):
    (tmp_path / "airports.dat").write_text("1,a,a,a,AAA,A,1.0,0\n")
    with pytest.raises(RuntimeError, match=r"^Cannot open OpenFlights airports file: .*nope$"):
        nb.load_openflights_network(str(tmp_path / "nope"), str(tmp_path / "nope2"))
    with pytest.raises(RuntimeError, match=r"^Cannot open OpenFlights routes file: .*nope2$"):
        nb.load_openflights_network(str(tmp_path / "airports.dat"), str(tmp_path / "nope2"))
    with pytest.raises(RuntimeError, match=r"^Cannot open OpenFlights routes file: .* is a directory$"):
        nb.load_openflights_network_ex(str(tmp_path / "airports.dat"), str(tmp_path))
    with pytest.raises(RuntimeError, match=r"^Cannot open OpenFlights airports file: .* is a directory$"):
        nb.load_openflights_network(str(tmp_path), str(tmp_path / "airports.dat"))
