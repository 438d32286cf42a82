"""Power grids: OPFData examples against a reading with `json`, GridSFM models
from hand-made files, the member rules and errors."""

import json
import math

import pytest

import _nubrix as nb

INF = float("inf")
LAYOUT = {"ac_line": (6, 4, 5), "transformer": (4, 2, 3)}  # rating, r, x


def context_base(grid):
    value = grid.get("context")
    while isinstance(value, list):
        value = value[0] if value else None
    return 1.0 if value is None else float(value)


def opf_oracle(doc):
    """(bus count, edges (u, v, weight, capacity) grouped by source in entry order)."""
    grid = doc["grid"]
    n = len(grid["nodes"]["bus"])
    base = context_base(grid)
    edges = []
    for group, (rating_at, r_at, x_at) in LAYOUT.items():
        g = grid.get("edges", {}).get(group)
        if not g:
            continue
        features = g.get("features") or []
        for i, (s, r) in enumerate(zip(g["senders"], g["receivers"])):
            row = features[i] if i < len(features) and isinstance(features[i], list) else []
            rating = row[rating_at] if rating_at < len(row) else None
            cap = INF if rating in (None, 0) else rating * base
            w = math.hypot(row[r_at], row[x_at]) if max(r_at, x_at) < len(row) else 0.0
            edges += [(int(s), int(r), w, cap), (int(r), int(s), w, cap)]
    return n, sorted(edges, key=lambda e: e[0])


def edges_with_caps(graph, capacities):
    s, t, w = graph.to_coo()
    return list(zip(s.tolist(), t.tolist(), w.tolist(), capacities))


@pytest.mark.parametrize("name, buses, lines", [("opfdata_example_0.json", 14, 20),
                                                ("msr_new_england.pyg.json", 640, 1135)])
def test_opfdata_files_against_json(data_dir, name, buses, lines):
    path = data_dir / "power" / name
    graph, capacities = nb.load_opfdata_graph(str(path))
    n, expected = opf_oracle(json.loads(path.read_text()))
    assert graph.node_count == n == buses
    assert not graph.has_coordinates
    assert len(capacities) == graph.edge_count == 2 * lines
    got = edges_with_caps(graph, capacities)
    assert [g[:2] for g in got] == [e[:2] for e in expected]
    assert [g[2] for g in got] == pytest.approx([e[2] for e in expected], rel=1e-15)
    assert [g[3] for g in got] == pytest.approx([e[3] for e in expected], rel=1e-15)
    # The real files nest the base power three deep: [[[100]]].
    assert any(c != INF and c > 100 for c in capacities)


def opf_doc(edges=None, context=None, buses=3, **grid_extra):
    grid = {"nodes": {"bus": [[1.0]] * buses}}
    if edges is not None:
        grid["edges"] = edges
    if context is not None:
        grid["context"] = context
    grid.update(grid_extra)
    return {"grid": grid, "solution": {}}


def write_json(tmp_path, doc, name="grid.json"):
    path = tmp_path / name
    path.write_text(doc if isinstance(doc, str) else json.dumps(doc))
    return str(path)


LINE = [0, 0, 0, 0, 3.0, 4.0, 2.5]          # r 3, x 4, rating 2.5
TRAFO = [0, 0, 0.0, 0.5, 1.5]               # r 0, x 0.5, rating 1.5


@pytest.mark.parametrize(
    "context, base",
    [(None, 1.0), ([100.0], 100.0), ([[100.0]], 100.0), ([[[100]]], 100.0), ([], 1.0), ([[]], 1.0),
     ([None], 1.0), ([[50.0], [7.0]], 50.0), (25.0, 25.0)],
)
def test_opfdata_base_power(tmp_path, context, base):
    doc = opf_doc({"ac_line": {"senders": [0], "receivers": [1], "features": [LINE]}}, context=context)
    graph, capacities = nb.load_opfdata_graph(write_json(tmp_path, doc))
    assert capacities == [2.5 * base, 2.5 * base]
    assert graph.to_coo()[2].tolist() == [5.0, 5.0]


@pytest.mark.parametrize(
    "edges, expected",
    [
        (None, []),
        ({}, []),
        # lines before transformers; per entry the two directions; null features count as absent
        ({"transformer": {"senders": [2], "receivers": [0], "features": [TRAFO]},
          "ac_line": {"senders": [0, 1], "receivers": [1, 1], "features": [LINE, [0, 0, 0, 0, None, 1.0, None]]}},
         [(0, 1, 5.0, 2.5), (0, 2, 0.5, 1.5), (1, 0, 5.0, 2.5), (1, 1, 0.0, INF), (1, 1, 0.0, INF),
          (2, 0, 0.5, 1.5)]),
        # a rating of 0 and a missing row give +inf; a short row keeps weight 0
        ({"ac_line": {"senders": [0, 1, 2], "receivers": [1, 2, 0],
                      "features": [[0, 0, 0, 0, 3.0, 4.0, 0.0], [0, 0, 0, 0, 3.0]]}},
         [(0, 1, 5.0, INF), (0, 2, 0.0, INF), (1, 0, 5.0, INF), (1, 2, 0.0, INF), (2, 1, 0.0, INF),
          (2, 0, 0.0, INF)]),
        # features that are no array, and groups without senders or receivers arrays, add nothing of theirs
        ({"ac_line": {"senders": [0], "receivers": [1], "features": {"x": 1}},
          "transformer": {"senders": [0]}, "generator_link": {"senders": [0], "receivers": [2]}},
         [(0, 1, 0.0, INF), (1, 0, 0.0, INF)]),
        ({"ac_line": {"senders": [1.0], "receivers": None}}, []),
    ],
)
def test_opfdata_edges(tmp_path, edges, expected):
    graph, capacities = nb.load_opfdata_graph(write_json(tmp_path, opf_doc(edges)))
    assert graph.node_count == 3
    assert edges_with_caps(graph, capacities) == expected


@pytest.mark.parametrize(
    "doc, message",
    [
        ('{"grid": ', r"^OPFData: invalid JSON in .*grid\.json: \[json\.exception\.parse_error"),
        ("", r"^OPFData: invalid JSON in "),
        ("[1, 2]", r"^OPFData: missing top-level 'grid' object in .*grid\.json$"),
        ({"grid": None}, r"^OPFData: missing top-level 'grid' object in "),
        ({"grid": []}, r"^OPFData: missing 'grid\.nodes' in .*grid\.json$"),
        ({"grid": {"nodes": {}}}, r"^OPFData: missing 'grid\.nodes\.bus' array in .*grid\.json$"),
        ({"grid": {"nodes": {"bus": {}}}}, r"^OPFData: missing 'grid\.nodes\.bus' array in "),
        (opf_doc({"ac_line": {"senders": [0, 1], "receivers": [1]}}),
         r"^OPFData: senders/receivers length mismatch in edge group 'ac_line'$"),
        (opf_doc({"ac_line": {"senders": [0], "receivers": [3]}}),
         r"^OPFData: bus id out of range in edge group 'ac_line'$"),
        (opf_doc({"ac_line": {"senders": [-1], "receivers": [0]}}),
         r"^OPFData: bus id out of range in edge group 'ac_line'$"),
        (opf_doc({"ac_line": {"senders": [0], "receivers": [1]},
                  "transformer": {"senders": [0], "receivers": [3]}}),
         r"^OPFData: bus id out of range in edge group 'transformer'$"),
        (opf_doc({"ac_line": {"senders": [0.5], "receivers": [1]}}),
         r"^OPFData: .*grid\.json: edge group 'ac_line' entry 0 sender must be an integer, got 0\.5$"),
        (opf_doc({"transformer": {"senders": [0, 1], "receivers": [1, "2"]}}),
         r"^OPFData: .*: edge group 'transformer' entry 1 receiver must be an integer, got \"2\"$"),
        (opf_doc({"ac_line": {"senders": [0], "receivers": [None]}}), r"entry 0 receiver must be an integer"),
        (opf_doc({"ac_line": {"senders": [0], "receivers": [1], "features": [[0, 0, 0, 0, 1, 1, "big"]]}}),
         r"^OPFData: .*: edge group 'ac_line' entry 0 rating must be a number, got \"big\"$"),
        (opf_doc({"ac_line": {"senders": [0], "receivers": [1], "features": [[0, 0, 0, 0, True, 1, 1]]}}),
         r"entry 0 resistance r must be a number, got true$"),
        (opf_doc(context=[["100"]]), r"^OPFData: .*: grid\.context must be a number, got \"100\"$"),
    ],
)
def test_opfdata_errors(tmp_path, doc, message):
    with pytest.raises(RuntimeError, match=message):
        nb.load_opfdata_graph(write_json(tmp_path, doc))


def test_opfdata_reads_the_first_value_only(tmp_path):
    doc = json.dumps(opf_doc({"ac_line": {"senders": [0], "receivers": [2], "features": [LINE]}}))
    graph, capacities = nb.load_opfdata_graph(write_json(tmp_path, doc + "\n garbage {"))
    assert edges_with_caps(graph, capacities) == [(0, 2, 5.0, 2.5), (2, 0, 5.0, 2.5)]


def test_missing_files(tmp_path):
    with pytest.raises(RuntimeError, match=r"^OPFData: cannot open file: .*nope$"):
        nb.load_opfdata_graph(str(tmp_path / "nope"))
    with pytest.raises(RuntimeError, match=r"^OPFData: cannot open file: "):
        nb.load_opfdata_graph(str(tmp_path))
    with pytest.raises(RuntimeError, match=r"^Cannot open GridSFM model file: .*nope$"):
        nb.load_gridsfm_network(str(tmp_path / "nope"))
    with pytest.raises(ValueError, match="NUL"):
        nb.load_gridsfm_network("a\0b")


# --- GridSFM -------------------------------------------------------------------------


def bus(bus_i, lat, lon):
    return {"bus_i": bus_i, "lat": lat, "lon": lon, "type": 1}


def branch(f, t, **extra):
    return {"f_bus": f, "t_bus": t, **extra}


def test_gridsfm_rules(tmp_path):
    model = {
        "baseMVA": 50,
        "bus": {
            "2": bus(20, 2.0, 2.5),
            "1": bus(10, 1.0, 1.5),
            "10": bus(30, 3.0, 3.5),      # keys in byte order: 1, 10, 2
            "3": bus(40, None, 4.0),      # null latitude: no node
            "4": {"lat": 1, "lon": 1},    # no bus_i
            "5": bus("50", 5.0, 5.0),     # bus_i as a string
            "6": bus(10, 9.0, 9.0),       # same bus_i as key 1: ignored
            "7": bus(70.0, 7.0, 7.5),     # an integral real counts
        },
        "branch": {
            "a": branch(10, 20, rate_a=2.0, length_km=12.5),
            "b": branch(20, 10, rate_a=1.0, length_km=3.0, br_status=1),
            "c": branch(10, 30, rate_a=1.0, length_km=1.0, br_status=0),   # out of service
            "d": branch(30, 40),                                          # 40 is no node
            "e": branch(30, 30, length_km=0.5),                           # self loop, no rate_a
            "f": branch(70, 30, rate_a=3.0),                              # no length
            "g": {"t_bus": 10},                                           # no f_bus
            "h": branch(10, 20, rate_a=2.0, length_km=12.5, br_status=None),  # null status: in service
        },
    }
    graph, capacities = nb.load_gridsfm_network(write_json(tmp_path, model))
    # nodes: key 1 (bus 10), key 10 (bus 30), key 2 (bus 20), key 7 (bus 70)
    assert graph.node_coordinates().tolist() == [[1.0, 1.5], [3.0, 3.5], [2.0, 2.5], [7.0, 7.5]]
    assert edges_with_caps(graph, capacities) == [(0, 2, 12.5, 100.0), (0, 2, 12.5, 100.0),
                                                  (1, 1, 0.5, 0.0), (2, 0, 3.0, 50.0), (3, 1, 0.0, 150.0)]


def test_gridsfm_default_base_and_empty_tables(tmp_path):
    model = {"bus": {"1": bus(1, 0, 0), "2": bus(2, 0, 1)}, "branch": {"x": branch(1, 2, rate_a=0.5)}}
    graph, capacities = nb.load_gridsfm_network(write_json(tmp_path, model))
    assert capacities == [50.0]
    graph, capacities = nb.load_gridsfm_network(write_json(tmp_path, {"bus": {}, "branch": {}}))
    assert graph.node_count == 0 and capacities == []


@pytest.mark.parametrize(
    "model, error, message",
    [
        ("{", RuntimeError, r"^Invalid JSON in GridSFM model file '.*grid\.json': \[json\.exception\.parse_error"),
        ("[]", RuntimeError, r"^GridSFM model file missing object field 'bus': .*grid\.json$"),
        ({"branch": {}}, RuntimeError, r"^GridSFM model file missing object field 'bus': "),
        ({"bus": [], "branch": {}}, RuntimeError, r"^GridSFM model file missing object field 'bus': "),
        ({"bus": {}}, RuntimeError, r"^GridSFM model file missing object field 'branch': .*grid\.json$"),
        ({"bus": {}, "branch": None}, RuntimeError, r"^GridSFM model file missing object field 'branch': "),
        ({"bus": {"1": bus(1.5, 0, 0)}, "branch": {}}, RuntimeError,
         r"^GridSFM: .*grid\.json: bus '1' member 'bus_i' must be an integer, got 1\.5$"),
        ({"bus": {"1": bus(1, "north", 0)}, "branch": {}}, RuntimeError,
         r"^GridSFM: .*: bus '1' member 'lat' must be a number, got \"north\"$"),
        # no place on the earth: refused like a value that is no number
        ({"bus": {"1": bus(1, 200, 0)}, "branch": {}}, RuntimeError,
         r"^GridSFM: .*: bus '1' member 'lat' must be a latitude in \[-90, 90\], got 200$"),
        ({"bus": {"1": bus(1, 0, -180.5)}, "branch": {}}, RuntimeError,
         r"^GridSFM: .*: bus '1' member 'lon' must be a longitude in \[-180, 180\], got -180\.5$"),
        ({"bus": {"1": bus(1, 0, 0)}, "branch": {"k": branch("1", 1)}}, RuntimeError,
         r"^GridSFM: .*: branch 'k' member 'f_bus' must be an integer, got \"1\"$"),
        ({"bus": {"1": bus(1, 0, 0)}, "branch": {"k": branch(1, 1, br_status=1.5)}}, RuntimeError,
         r"branch 'k' member 'br_status' must be an integer"),
        ({"bus": {"1": bus(1, 0, 0)}, "branch": {"k": branch(1, 1, br_status=2 ** 40)}}, RuntimeError,
         r"branch 'k' member 'br_status' must be a 32-bit integer"),
        ({"bus": {"1": bus(1, 0, 0)}, "branch": {"k": branch(1, 1, rate_a="high")}}, RuntimeError,
         r"branch 'k' member 'rate_a' must be a number"),
        ({"baseMVA": "100", "bus": {}, "branch": {}}, RuntimeError,
         r"^GridSFM: .*: the model member 'baseMVA' must be a number"),
        ({"bus": {"1": bus(1, 0, 0), "2": bus(2, 0, 1)}, "branch": {"k7": branch(1, 2, length_km=-2.5)}},
         ValueError, r"^load_gridsfm_network: branch 'k7' has length_km -2\.5 in .*grid\.json; a length must be"),
    ],
)
def test_gridsfm_errors(tmp_path, model, error, message):
    with pytest.raises(error, match=message):
        nb.load_gridsfm_network(write_json(tmp_path, model))
