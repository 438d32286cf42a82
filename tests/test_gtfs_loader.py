"""GTFS stop graphs: the Nairobi feed against a plain-Python reading, the feed
rules on small feeds, the CSV dialect, and errors."""

import csv
import math
import re

import pytest

import _nubrix as nb

# Persons per vehicle, one distinct value per class so that a capacity tells the class.
CLASSES = dict(bus=1.0, tram=2.0, subway=4.0, rail=8.0, ferry=16.0, lift=32.0, other=64.0)


def config(path, window_hours=None, **model):
    c = nb.GtfsConfig()
    c.dir = str(path)
    for k, v in model.items():
        setattr(c.capacity_model, k, v)
    if window_hours is not None:
        c.window_hours = window_hours
    return c


def load(path, **kwargs):
    return nb.load_gtfs_network(config(path, **kwargs))


def coo_edges(graph, capacities):
    s, t, w = graph.to_coo()
    return list(zip(s.tolist(), t.tolist(), w.tolist(), capacities))


# --- an independent reading of a feed by the documented rules -------------------


def read_table(path):
    with open(path, newline="", encoding="utf-8-sig") as f:
        rows = [r for r in csv.reader(f) if r != [""] and r != []]
    header = {}
    for i, name in enumerate(rows[0]):
        header.setdefault(name, i)
    return header, rows[1:]


def get(row, header, name):
    i = header.get(name, -1)
    return row[i] if 0 <= i < len(row) else ""


def gtfs_time(text):
    """Seconds after midnight, or -1 when the (trimmed) text is not a time."""
    text = text.strip(" \t")
    if not re.fullmatch(r"[0-9:]*[0-9][0-9:]*", text) or text.count(":") != 2:
        return -1
    h, m, s = (int(p) if p else 0 for p in text.split(":"))
    t = h * 3600 + m * 60 + s
    return t if t < 2**31 else -1


def leading_int(text, default):
    """An integer read from the start of the text; the default when none reads or it is out of range."""
    m = re.match(r"[ \t\n\v\f\r]*([+-]?[0-9]+)", text)
    return int(m[1]) if m and -2**31 <= int(m[1]) < 2**31 else default


def route_class(t):
    basic = {0: "tram", 5: "tram", 12: "tram", 1: "subway", 2: "rail", 3: "bus", 11: "bus", 4: "ferry",
             6: "lift", 7: "lift"}
    if t < 100:
        return basic.get(t, "other")
    extended = {1: "rail", 2: "bus", 7: "bus", 8: "bus", 4: "subway", 9: "tram", 10: "ferry", 12: "ferry",
                13: "lift", 14: "lift"}
    return extended.get(t // 100, "other")


def oracle(feed, model, window=18.0):
    """(coords, edges in CSR order as (u, v, weight, capacity))."""
    h, rows = read_table(feed / "stops.txt")
    nodes, coords = {}, []
    for r in rows:
        sid = get(r, h, "stop_id")
        if sid and get(r, h, "location_type").strip() in ("", "0") and sid not in nodes:
            nodes[sid] = len(coords)
            lat, lon = get(r, h, "stop_lat").strip(), get(r, h, "stop_lon").strip()
            coords.append((float(lat) if lat else 0.0, float(lon) if lon else 0.0))
    h, rows = read_table(feed / "routes.txt")
    route_types = {get(r, h, "route_id"): leading_int(get(r, h, "route_type"), 3) for r in rows}
    h, rows = read_table(feed / "trips.txt")
    trip_routes = {get(r, h, "trip_id"): get(r, h, "route_id") for r in rows}
    headways = {}
    if (feed / "frequencies.txt").exists():
        h, rows = read_table(feed / "frequencies.txt")
        for r in rows:
            hw = leading_int(get(r, h, "headway_secs"), 0)
            if hw > 0:
                headways.setdefault(get(r, h, "trip_id"), []).append(hw)
    h, rows = read_table(feed / "stop_times.txt")
    trips = {}
    for r in rows:
        sid = get(r, h, "stop_id")
        if get(r, h, "trip_id") and sid in nodes:
            trips.setdefault(get(r, h, "trip_id"), []).append(
                (leading_int(get(r, h, "stop_sequence"), 0), nodes[sid], gtfs_time(get(r, h, "arrival_time")),
                 gtfs_time(get(r, h, "departure_time"))))
    acc = {}
    for trip, recs in trips.items():
        recs.sort(key=lambda x: x[0])
        vph = 3600 / (sum(headways[trip]) / len(headways[trip])) if trip in headways else 1 / window
        persons = model["bus"] if trip not in trip_routes else model[route_class(
            route_types.get(trip_routes[trip], 3))]
        for a, b in zip(recs, recs[1:]):
            if a[1] == b[1]:
                continue
            e = acc.setdefault((a[1], b[1]), [0.0, 0.0, 0])
            e[0] += vph * persons
            if a[3] >= 0 and b[2] >= 0 and b[2] >= a[3]:
                e[1] += b[2] - a[3]
                e[2] += 1
    edges = [(u, v, (t / k if k else 120.0), cap) for (u, v), (cap, t, k) in acc.items()]
    edges.sort(key=lambda e: e[0])  # stable: first-met order within a source
    return coords, edges


def test_nairobi_against_plain_python(data_dir):
    feed = data_dir / "gtfs" / "nairobi"
    graph, capacities = load(feed, **CLASSES)
    coords, expected = oracle(feed, CLASSES)
    assert graph.node_count == len(coords) == 2787  # the blank location types are stops
    assert graph.node_coordinates().tolist() == [list(c) for c in coords]
    got = coo_edges(graph, capacities)
    assert len(got) == len(expected) == 3283
    for g, e in zip(got, expected):
        assert g[:2] == e[:2]
        assert g[2] == pytest.approx(e[2], rel=1e-12)
        assert g[3] == pytest.approx(e[3], rel=1e-12)


def test_nairobi_default_model_and_trailing_slash(data_dir):
    feed = data_dir / "gtfs" / "nairobi"
    graph, capacities = load(feed)
    again, again_caps = nb.load_gtfs_network(config(str(feed) + "/"))
    assert graph.to_coo()[2].tolist() == again.to_coo()[2].tolist() and capacities == again_caps
    model = nb.GtfsCapacityModel()
    _, expected = oracle(feed, {k: getattr(model, k) for k in CLASSES})
    assert capacities == pytest.approx([e[3] for e in expected], rel=1e-12)


# --- small feeds ------------------------------------------------------------------


def write_feed(path, stops=None, routes=None, trips=None, stop_times=None, frequencies=None, raw=False):
    """Writes a feed; texts are given as lists of lines unless raw (bytes or str as is)."""
    path.mkdir(parents=True, exist_ok=True)
    files = dict(stops=stops, routes=routes, trips=trips, stop_times=stop_times, frequencies=frequencies)
    defaults = dict(
        stops=["stop_id,stop_lat,stop_lon", "A,1.0,10.0", "B,2.0,20.0", "C,3.0,30.0", "D,4.0,40.0"],
        routes=["route_id,route_type", "R,3"],
        trips=["route_id,trip_id", "R,T1", "R,T2"],
        stop_times=["trip_id,arrival_time,departure_time,stop_id,stop_sequence"],
    )
    for name, content in files.items():
        if content is None:
            content = defaults.get(name)
        if content is None:
            continue
        data = content if raw and not isinstance(content, list) else "\n".join(content) + "\n"
        (path / f"{name}.txt").write_bytes(data if isinstance(data, bytes) else data.encode())
    return path


ST = "trip_id,arrival_time,departure_time,stop_id,stop_sequence"


def test_route_type_classes(tmp_path):
    types = [0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, -1, 100, 199, 200, 300, 401, 702, 799, 800, 900, 1000, 1100,
             1200, 1300, 1400, 1500, 1700]
    routes = ["route_id,route_type"] + [f"R{t},{t}" for t in types] + ["Rblank,"]
    trips = ["route_id,trip_id"] + [f"R{t},T{t}" for t in types] + ["Rblank,Tblank", "Rnone,Tnone"]
    # Each trip runs A -> B once; its capacity is persons / 18 per hour.
    st = [ST] + [line for t in types + ["blank", "none", "orphan"]
                 for line in (f"T{t},,,A,1", f"T{t},,,B,2")]
    write_feed(tmp_path, routes=routes, trips=trips, stop_times=st)
    _, capacities = load(tmp_path, **CLASSES)
    persons = [CLASSES[route_class(t)] for t in types] + [CLASSES["bus"]] * 3
    assert capacities == pytest.approx([sum(persons) / 18.0])
    # Spot checks of the classes themselves, one trip per feed.
    for t, cls in [(702, "bus"), (1100, "other"), (200, "bus"), (401, "subway"), (900, "tram"), (1000, "ferry"),
                   (1400, "lift"), (12, "tram"), (11, "bus"), (8, "other"), (-1, "other"), (100, "rail")]:
        feed = write_feed(tmp_path / f"t{t}", routes=["route_id,route_type", f"R,{t}"],
                          trips=["route_id,trip_id", "R,T"], stop_times=[ST, "T,,,A,1", "T,,,B,2"])
        assert load(feed, **CLASSES)[1] == pytest.approx([CLASSES[cls] / 18.0]), t


@pytest.mark.parametrize(
    "frequencies, window, vph",
    [
        (["trip_id,headway_secs", "T1,600", "T1,1200"], None, 4.0),
        (["trip_id,headway_secs", "T1,600", "T1,0", "T1,-5", "T1,"], None, 6.0),
        (["trip_id,headway_secs", "T1,0"], None, 1 / 18),
        (None, None, 1 / 18),
        (None, 24.0, 1 / 24),
        (None, 0.0, 1 / 18),
        (None, -3.0, 1 / 18),
        (None, float("nan"), 1 / 18),
        (["headway_secs", "600"], None, 1 / 18),  # no trip_id column: frequencies unused
    ],
)
def test_vehicles_per_hour(tmp_path, frequencies, window, vph):
    write_feed(tmp_path, stop_times=[ST, "T1,,,A,1", "T1,,,B,2"], frequencies=frequencies)
    graph, capacities = load(tmp_path, window_hours=window)
    assert capacities == pytest.approx([vph * 60.0])


@pytest.mark.parametrize(
    "stop_times, edges",
    [
        # mean of observed times; unobserved pairs weigh 120 s
        ([ST, "T1,8:00:00,8:00:00,A,1", "T1,8:01:40,8:02:00,B,2", "T2,9:00:00,9:00:00,A,1",
          "T2,9:03:20,9:03:20,B,2", "T2,,,C,3"],
         [(0, 1, 150.0, 2), (1, 2, 120.0, 1)]),
        # arrival before departure is no observation; equal times observe 0 s
        ([ST, "T1,8:00:00,8:05:00,A,1", "T1,8:04:00,8:04:00,B,2", "T1,8:04:00,8:04:00,C,3"],
         [(0, 1, 120.0, 1), (1, 2, 0.0, 1)]),
        # ordered by stop_sequence, not file order; hours past 24 count
        ([ST, "T1,25:10:00,25:10:00,C,30", "T1,25:00:00,25:00:00,A,10", "T1,25:05:00,25:05:00,B,20"],
         [(0, 1, 300.0, 1), (1, 2, 300.0, 1)]),
        # one stop time, or the same stop twice in a row: no edge
        ([ST, "T1,,,A,1", "T2,,,B,1", "T2,,,B,2"], []),
        # a trip that serves a pair twice contributes twice
        ([ST, "T1,,,A,1", "T1,,,B,2", "T1,,,A,3", "T1,,,B,4"], [(0, 1, 120.0, 2), (1, 0, 120.0, 1)]),
        # a header only: nodes without edges
        ([ST], []),
        # empty trip or stop ids are skipped
        ([ST, ",,,A,1", "T1,,,,2", "T1,,,A,3", "T1,,,B,4"], [(0, 1, 120.0, 1)]),
    ],
)
def test_edges_and_weights(tmp_path, stop_times, edges):
    write_feed(tmp_path, stop_times=stop_times)
    graph, capacities = load(tmp_path)
    assert graph.node_count == 4
    got = coo_edges(graph, capacities)
    assert [g[:3] for g in got] == [e[:3] for e in edges]
    assert capacities == pytest.approx([60.0 / 18.0 * e[3] for e in edges])


def test_stops_rules(tmp_path):
    stops = ["stop_id,stop_lat,stop_lon,location_type",
             "S1,1.5,2.5,", "STATION,9,9,1", "S2,,7.0, ", "S1,8,8,0", "S3,3,4,0", "ENTRANCE,5,5,2", ",6,6,0"]
    st = [ST, "T1,,,S1,1", "T1,,,STATION,2", "T1,,,S2,3", "T1,,,ENTRANCE,4", "T1,,,S3,5", "T1,,,UNKNOWN,6"]
    write_feed(tmp_path, stops=stops, stop_times=st)
    graph, capacities = load(tmp_path)
    assert graph.node_coordinates().tolist() == [[1.5, 2.5], [0.0, 7.0], [3.0, 4.0]]
    assert [g[:2] for g in coo_edges(graph, capacities)] == [(0, 1), (1, 2)]


@pytest.mark.parametrize("rows, coords", [
    # A stop given again with a place that is no place on the earth: the first row wins, as
    # it always did, and the repeated row is not read (it once refused the whole feed).
    (["A,10,20", "B,10.1,20.1", "B,99,99"], [[10.0, 20.0], [10.1, 20.1]]),
    (["A,10,20", "A,10,-181"], [[10.0, 20.0]]),
    (["A,10,20", "A,abc,20", "A,,"], [[10.0, 20.0]]),
    (["A,10,20", 'A,"1,5",2', "B,-5,-6"], [[10.0, 20.0], [-5.0, -6.0]]),
    # The rows that are not nodes are not read either: a station, a row without stop_id.
    (["A,10,20", "S,95,0,1", ",95,0"], [[10.0, 20.0]]),
    # ... while the first row of a stop is checked.
    (["A,10,20", "B,95,0", "B,1,1"], r"line 3: stop_lat is not a latitude \(must be in \[-90, 90\]\): \"95\"$"),
])
def test_only_the_rows_kept_are_placed(tmp_path, rows, coords):
    stops = ["stop_id,stop_lat,stop_lon,location_type"] + [r if r.count(",") >= 3 else r + "," for r in rows]
    write_feed(tmp_path, stops=stops)
    if isinstance(coords, str):
        with pytest.raises(RuntimeError, match=r"^GTFS: .*/stops\.txt " + coords):
            load(tmp_path)
        return
    graph, _ = load(tmp_path)
    assert graph.node_coordinates().tolist() == coords


def test_stops_without_coordinate_columns(tmp_path):
    write_feed(tmp_path, stops=["stop_name,stop_id", "x,A", "y,B"])
    graph, _ = load(tmp_path)
    assert graph.node_coordinates().tolist() == [[0.0, 0.0], [0.0, 0.0]]


def test_trips_and_routes_missing_columns_count_as_bus(tmp_path):
    write_feed(tmp_path, routes=["route_type", "0"], trips=["trip_id", "T1"],
               stop_times=[ST, "T1,,,A,1", "T1,,,B,2"])
    assert load(tmp_path, **CLASSES)[1] == pytest.approx([1.0 / 18.0])


def test_dialect_bom_crlf_quotes(tmp_path):
    plain = write_feed(tmp_path / "plain", stops=["stop_id,stop_name,stop_lat,stop_lon", "A,a,1,2", "B,b,3,4"],
                       stop_times=[ST, "T1,8:00:00,8:00:00,A,1", "T1,8:02:00,8:02:00,B,2"])
    odd = tmp_path / "odd"
    write_feed(odd)
    (odd / "stops.txt").write_bytes(
        b'\xef\xbb\xbfstop_id,stop_name,stop_lat,stop_lon\r\n'
        b'"A","a, with comma",1,2\r\n'
        b'\r\n'
        b'B,"say ""b""\r\nacross lines",3,"4"\r\n')
    (odd / "stop_times.txt").write_bytes(
        b'\xef\xbb\xbf' + ST.encode() + b'\r\nT1,8:00:00,8:00:00,A,1\r\n"T"1,8:02:00,8:02:00,B,"2"')
    a, a_caps = load(plain)
    b, b_caps = load(odd)
    assert a.node_coordinates().tolist() == b.node_coordinates().tolist() == [[1.0, 2.0], [3.0, 4.0]]
    assert coo_edges(a, a_caps) == coo_edges(b, b_caps) == [(0, 1, 120.0, 1 / 18.0 * 60.0)]


def test_capacity_model_view_reaches_the_loader(tmp_path):
    write_feed(tmp_path, routes=["route_id,route_type", "R,0"], stop_times=[ST, "T1,,,A,1", "T1,,,B,2"])
    c = config(tmp_path)
    model = c.capacity_model
    model.tram = 200.0
    assert c.capacity_model.tram == 200.0
    assert nb.load_gtfs_network(c)[1] == pytest.approx([200.0 / 18.0])


def test_config_defaults():
    c = nb.GtfsConfig()
    assert c.dir == "" and c.window_hours == 18.0
    m = c.capacity_model
    assert (m.bus, m.tram, m.subway, m.rail, m.ferry, m.lift, m.other) == (60.0, 180.0, 1000.0, 800.0, 400.0,
                                                                           40.0, 60.0)
    with pytest.raises(TypeError):
        nb.load_gtfs_network(None)


# --- odd values: read with a default, never an abort -------------------------------------


@pytest.mark.parametrize(
    "text, cls",
    [("bus", "bus"), ("", "bus"), ("3.5", "bus"), ("99999999999", "bus"), (" 1", "subway"), ("7 (funicular)", "lift"),
     ("+2", "rail"), ("-1", "other"), ("0x4", "tram"), ("1e3", "subway")],
)
def test_route_type_reads_from_the_start_else_3(tmp_path, text, cls):
    write_feed(tmp_path, routes=["route_id,route_type", f'R,"{text}"', "R2,4"],
               stop_times=[ST, "T1,,,A,1", "T1,,,B,2"])
    assert load(tmp_path, **CLASSES)[1] == pytest.approx([CLASSES[cls] / 18.0])


@pytest.mark.parametrize(
    "headways, vph",
    [
        (["10min", "abc"], 360.0),         # 10 s; a headway that does not read is not counted
        (["600.9", "1200"], 4.0),          # 600 and 1200
        (["abc", "", " "], 1 / 18),        # none counted: once in the window
        (["99999999999", "900"], 4.0),     # out of range: not counted
        (["  1800 s"], 2.0),
    ],
)
def test_headways_that_do_not_read_are_not_counted(tmp_path, headways, vph):
    write_feed(tmp_path, stop_times=[ST, "T1,,,A,1", "T1,,,B,2"],
               frequencies=["trip_id,headway_secs"] + [f'T1,"{h}"' for h in headways])
    assert load(tmp_path)[1] == pytest.approx([vph * 60.0])


@pytest.mark.parametrize(
    "sequences, edges",
    [
        (["3", "x", "1"], [(1, 2), (2, 0)]),               # "x" is 0: B, C, A
        (["2", "99999999999", "1"], [(1, 2), (2, 0)]),     # out of range is 0 too
        (["2.9", "2", "1.5"], [(0, 1), (2, 0)]),           # 2, 2, 1: C, A, B (ties keep file order)
    ],
)
def test_stop_sequences_that_do_not_read_are_0(tmp_path, sequences, edges):
    rows = [f"T1,,,{stop},{seq}" for stop, seq in zip("ABC", sequences)]
    write_feed(tmp_path, stop_times=[ST] + rows)
    graph, capacities = load(tmp_path)
    assert [g[:2] for g in coo_edges(graph, capacities)] == edges
    _, expected = oracle(tmp_path, dict(bus=60.0))
    assert [e[:2] for e in expected] == edges


@pytest.mark.parametrize(
    "arrival, departure, weight",
    [
        ("8:00", "8:00:00", 120.0),            # not a time: B is untimed
        ("::", "8:05:00", 120.0),
        ("8:01:40:00", "8:01:40", 120.0),
        ("8h01", "", 120.0),
        ("596523:14:08", "8:01:40", 120.0),    # past the 32-bit range of seconds
        (" 8:01:40 ", "x", 100.0),              # padding is trimmed
        ("8:1:40", "bad", 100.0),
    ],
)
def test_times_that_do_not_read_leave_the_stop_untimed(tmp_path, arrival, departure, weight):
    # A departs 8:00:00; B's arrival gives the weight of A -> B, B's departure that of B -> C
    # (C arrives 8:10:00).
    write_feed(tmp_path, stop_times=[ST, "T1,8:00:00,8:00:00,A,1", f'T1,"{arrival}","{departure}",B,2',
                                     "T1,8:10:00,8:10:00,C,3"])
    graph, capacities = load(tmp_path)
    weights = [g[2] for g in coo_edges(graph, capacities)]
    dep = {"8:00:00": 600.0 - 0.0, "8:05:00": 300.0, "8:01:40": 500.0}.get(departure.strip(), 120.0)
    assert weights == [weight, dep]


def test_feed_of_odd_lines_against_the_reading_rules(tmp_path):
    """Every kind of odd value at once, against the plain-Python reading of the rules."""
    write_feed(
        tmp_path,
        stops=["stop_id,stop_lat,stop_lon,location_type", "A,1,2,", "B,3,4, ", "C,5,6,0", "D,7,8,1"],
        routes=["route_id,route_type", "R1,tram", "R2,2 (rail)", "R3,01", "R4,"],
        trips=["route_id,trip_id", "R1,T1", "R2,T2", "R3,T3", "R4,T4"],
        frequencies=["trip_id,headway_secs", "T1,n/a", "T2,300s", "T2,900", "T3,0", "T4,1e3"],
        stop_times=[ST, "T1,8:00:00,8:00:00,A,x", "T1,8:00,8:01,B,1", "T1,8:03:00,8:03:00,C,2",
                    "T2,9:00:00,9:00:00,C,1", "T2,9:04:00,9:04:00,A,+2", "T2,9:06:00,9:06:00,D,3",
                    "T2,9:09:00,9:9:00,B,4",
                    "T3,7:00:00,7:00:00,A,99999999999", "T3,7:02:30,7:02:30,B,5",
                    "T4,::,::,B,1", "T4,6:00:00,6:00:00,C,2.5"],
    )
    graph, capacities = load(tmp_path, **CLASSES)
    coords, expected = oracle(tmp_path, CLASSES)
    assert graph.node_count == len(coords) == 3
    got = coo_edges(graph, capacities)
    assert [g[:3] for g in got] == [e[:3] for e in expected]
    assert capacities == pytest.approx([e[3] for e in expected])
    # By hand: T1 (bus, once in 18 h) A, B, C with B untimed; T2 (rail, 6 per hour) C, A, B
    # taking 240 and 300 s (D is a station); T3 (subway, once) A, B in 150 s; T4 (bus, headway
    # 1 s) B, C untimed.
    assert [g[:3] for g in got] == [(0, 1, 225.0), (1, 2, 120.0), (2, 0, 240.0)]
    assert capacities == pytest.approx([1 / 18 + 6 * 8.0 + 4.0 / 18, 1 / 18 + 3600.0, 6 * 8.0])


# --- errors -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "files, message",
    [
        (dict(stops="missing"), r"^GTFS: cannot open required file: .*/stops\.txt$"),
        (dict(routes="missing"), r"^GTFS: cannot open required file: .*/routes\.txt$"),
        (dict(trips="missing"), r"^GTFS: cannot open required file: .*/trips\.txt$"),
        (dict(stop_times="missing"), r"^GTFS: cannot open required file: .*/stop_times\.txt$"),
        (dict(stop_times="dir"), r"^GTFS: cannot open required file: .*/stop_times\.txt is a directory$"),
        (dict(stops="dir"), r"^GTFS: cannot open required file: .*/stops\.txt is a directory$"),
        (dict(trips="dir"), r"^GTFS: cannot open required file: .*/trips\.txt is a directory$"),
        (dict(frequencies="dir"), r"^GTFS: cannot open file: .*/frequencies\.txt is a directory$"),
        (dict(stops=["stop_code,stop_lat", "A,1"]), r"^GTFS: stops\.txt missing stop_id column$"),
        (dict(stops=b""), r"^GTFS: stops\.txt missing stop_id column$"),
        (dict(stop_times=b""), r"^GTFS: stop_times\.txt is empty$"),
        (dict(stop_times=["trip_id,stop_id,arrival_time", "T1,A,8:00:00"]),
         r"^GTFS: stop_times\.txt missing trip_id / stop_id / stop_sequence$"),
        (dict(stop_times=["Trip_id,stop_id,stop_sequence"]),
         r"^GTFS: stop_times\.txt missing trip_id / stop_id / stop_sequence$"),
        # unreadable stop coordinates name the file and line (a default would invent a stop at 0, 0)
        (dict(stops=["stop_id,stop_lat,stop_lon", "A,1.0,2.0", "B,abc,2.0"]),
         r"^GTFS: .*/stops\.txt line 3: stop_lat is not a number: \"abc\"$"),
        (dict(stops=["stop_id,stop_lat,stop_lon", "A,1,2", "B,1,2,5"]), None),  # longer rows are fine
        (dict(stops=["stop_id,stop_lat,stop_lon", 'A,"1,5",2']),
         r"^GTFS: .*/stops\.txt line 2: stop_lat is not a number: \"1,5\"$"),
        # numbers that are no place on the earth, such as latitude and longitude swapped
        (dict(stops=["stop_id,stop_lat,stop_lon", "A,1.0,2.0", "B,151.2,-33.9"]),
         r"^GTFS: .*/stops\.txt line 3: stop_lat is not a latitude \(must be in \[-90, 90\]\): \"151\.2\"$"),
        (dict(stops=["stop_id,stop_lat,stop_lon", "A,1.0,-180.01"]),
         r"^GTFS: .*/stops\.txt line 2: stop_lon is not a longitude \(must be in \[-180, 180\]\): \"-180\.01\"$"),
        # a quote left open swallows the rest of the file: reported where the record starts
        (dict(stop_times=[ST, "T1,,,A,1", 'T1,,,"B,2', "T1,,,C,3"]),
         r"^GTFS: .*/stop_times\.txt line 3: quoted field is not closed before the end of the file$"),
        (dict(routes=["route_id,route_type", '"R,3']),
         r"^GTFS: .*/routes\.txt line 2: quoted field is not closed"),
    ],
)
def test_errors(tmp_path, files, message):
    feed = tmp_path / "feed"
    write_feed(feed, **{k: v for k, v in files.items() if isinstance(v, list)})
    for name, v in files.items():
        if v == "missing":
            (feed / f"{name}.txt").unlink()
        elif v == "dir":
            (feed / f"{name}.txt").unlink(missing_ok=True)
            (feed / f"{name}.txt").mkdir()
        elif isinstance(v, bytes):
            (feed / f"{name}.txt").write_bytes(v)
    if message is None:
        load(feed)
        return
    with pytest.raises(RuntimeError, match=message):
        load(feed)


def test_error_order(tmp_path):
    # stops, routes and trips are read before the stop_id column is checked, and
    # stop_times.txt is opened last.
    write_feed(tmp_path, stops=["name", "x"])
    (tmp_path / "trips.txt").unlink()
    (tmp_path / "stop_times.txt").unlink()
    with pytest.raises(RuntimeError, match="trips.txt"):
        load(tmp_path)
    write_feed(tmp_path, stops=["name", "x"])
    (tmp_path / "stop_times.txt").unlink()
    with pytest.raises(RuntimeError, match="missing stop_id column"):
        load(tmp_path)


@pytest.mark.parametrize("path, error", [("", ValueError), ("a\0b", ValueError)])
def test_refused_dirs(path, error):
    with pytest.raises(error, match="^load_gtfs_network: "):
        nb.load_gtfs_network(config(path))


def test_time_bounds(tmp_path):
    # The largest time that fits 32 bits is read, with its observation.
    write_feed(tmp_path, stop_times=[ST, "T1,0:00:00,0:00:00,A,1", "T1,596523:14:07,596523:14:07,B,2"])
    graph, _ = load(tmp_path)
    assert graph.to_coo()[2].tolist() == [2147483647.0]
    assert math.isfinite(graph.to_coo()[2][0])
