"""OpenFlights air-route graphs: the real tables against a plain-Python join of
routes to airports, the table rules on small files, and errors."""

import csv
import math

import numpy as np
import pytest

import _nubrix as nb

NULL = "\\N"


def haversine_m(a, b):
    la1, lo1, la2, lo2 = (x * 0.017453292519943295 for x in (*a, *b))
    h = math.sin((la2 - la1) / 2) ** 2 + math.cos(la1) * math.cos(la2) * math.sin((lo2 - lo1) / 2) ** 2
    return 12742000.0 * math.atan2(math.sqrt(h), math.sqrt(1 - h))


def oracle(airports_path, routes_path, collapse, drop_codeshare):
    """(coords, codes, edges (u, v, metres) grouped by source in route order)."""
    by_id, by_code, coords, codes = {}, {}, [], []
    with open(airports_path, newline="", encoding="utf-8") as f:
        for row in csv.reader(f):
            if len(row) < 8 or row[0] in ("", NULL) or row[0] in by_id:
                continue
            if row[6] in ("", NULL) or row[7] in ("", NULL):
                continue
            by_id[row[0]] = len(coords)
            coords.append((float(row[6]), float(row[7])))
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
    with pytest.raises(UnicodeDecodeError):
        load(tmp_path, [], airports=b"1,a,a,a,\xff\xfe,A,0,0\n", ex=True)


@pytest.mark.parametrize(
    "airports, routes, message",
    [
        (["1,a,a,a,AAA,A,north,0"], [], r"^OpenFlights: .*airports\.dat line 1: latitude \(field 7\) is not a "
                                        r"finite number: \"north\"$"),
        (["1,a,a,a,AAA,A,1.0,0", "2,b,b,b,BBB,B,2.0,1e999"], [],
         r"^OpenFlights: .*airports\.dat line 2: longitude \(field 8\) is not a finite number: \"1e999\"$"),
        (["1,a,a,a,AAA,A,1.0,nan"], [], r"line 1: longitude"),
        (['1,"unclosed,a,a,AAA,A,1.0,0'], [], r"^OpenFlights: .*airports\.dat line 1: quoted field is not closed"),
        (["1,a,a,a,AAA,A,1.0,0"], ['XX,1,"AAA,1,AAA,1'],
         r"^OpenFlights: .*routes\.dat line 1: quoted field is not closed"),
    ],
)
def test_malformed_input(tmp_path, airports, routes, message):
    with pytest.raises(RuntimeError, match=message):
        load(tmp_path, routes, airports=airports)


def test_missing_files(tmp_path):
    (tmp_path / "airports.dat").write_text("1,a,a,a,AAA,A,1.0,0\n")
    with pytest.raises(RuntimeError, match=r"^Cannot open OpenFlights airports file: .*nope$"):
        nb.load_openflights_network(str(tmp_path / "nope"), str(tmp_path / "nope2"))
    with pytest.raises(RuntimeError, match=r"^Cannot open OpenFlights routes file: .*nope2$"):
        nb.load_openflights_network(str(tmp_path / "airports.dat"), str(tmp_path / "nope2"))
    with pytest.raises(RuntimeError, match=r"^Cannot open OpenFlights routes file: "):
        nb.load_openflights_network_ex(str(tmp_path / "airports.dat"), str(tmp_path))
