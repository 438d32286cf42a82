"""The main job, examples/road_fragility.py, on the bundled Monaco extract and on the same
roads moved to São Paulo's latitude and longitude (south and west: negative degrees).

The example runs in this process (its main() with arguments); what it reports and writes is
checked against route_fragility and the OSM metadata read here, its choice of places against
networkx, and its map through the layout its drawing returns (tick labels, offset texts and
the boxes of what is placed over the route, in pixels)."""
import contextlib
import importlib.util
import io
import json
import math
import re
import struct
import subprocess
import sys
from collections import Counter
from pathlib import Path

import networkx as nx
import numpy as np
import pytest

import _nubrix as nb
import nubrix
from browser import chromium, console_errors, open_file, wait_for
from osm_fixture_files import haversine_m, osmium_tool, parse_opl, write_osm_xml

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "road_fragility.py"
MONACO = nubrix.datasets.monaco()
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
# Two places in the middle of Monaco: by the casino, and in Fontvieille.
CASINO, FONTVIEILLE = (43.7396, 7.4276), (43.7285, 7.4150)


# Monaco's roads moved by whole degrees to São Paulo: every latitude and longitude negative.
SHIFT_LAT, SHIFT_LON = -67.3, -54.08
# Trips there: the places of the report that first failed to parse (Paulista to the south-west,
# cut off towards the end); one whose two most fragile stretches are short and adjacent, with
# cut-off stretches before the end; and a half-kilometre one, whose latitudes share so many
# leading digits that matplotlib's default ticks would show an offset.
SOUTHERN_TRIPS = {
    "paulista": ((-23.5614, -46.6559), (-23.5874, -46.6576)),
    "adjacent-ranks": ((-23.57702, -46.68458), (-23.53386, -46.66685)),
    "short": ((-23.56307, -46.65951), (-23.56643, -46.66137)),
}


@pytest.fixture(scope="module")
def job():
    """The example as a module; its draw_map keeps each MapLayout it returns in `layouts`."""
    spec = importlib.util.spec_from_file_location("road_fragility", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.layouts, draw = [], module.draw_map

    def draw_and_keep(*args, **kwargs):
        module.layouts.append(draw(*args, **kwargs))
        return module.layouts[-1]

    module.draw_map = draw_and_keep
    return module


def run_on(job, osm, folder, *rest):
    """(stdout, GeoJSON document, PNG path, map layout or None) of one run on `osm` writing into `folder`."""
    out, png, page = Path(folder) / "route.geojson", Path(folder) / "route.png", Path(folder) / "route.html"
    text = io.StringIO()
    job.layouts.clear()
    with contextlib.redirect_stdout(text):
        job.main([str(osm), "--out", str(out), "--png", str(png), "--html", str(page), *rest])
    layout = job.layouts[-1] if job.layouts else None
    return text.getvalue(), json.loads(out.read_text(encoding="utf-8")), png, layout


def run(job, *args):
    """(stdout, GeoJSON document, PNG path) of one run writing into the folder given as args[0]."""
    return run_on(job, MONACO, *args)[:3]


@pytest.fixture(scope="module")
def southern(tmp_path_factory):
    """The Monaco extract with every node moved by (SHIFT_LAT, SHIFT_LON) degrees, as PBF."""
    folder = tmp_path_factory.mktemp("southern")
    source, opl, path = folder / "monaco.osm.opl", folder / "sao-paulo.osm.opl", folder / "sao-paulo.osm.pbf"
    subprocess.run([osmium_tool(), "cat", str(MONACO), "-o", str(source)], check=True, capture_output=True)
    location = re.compile(r" x(-?[0-9.]+) y(-?[0-9.]+)")

    def moved(match):
        return f" x{float(match.group(1)) + SHIFT_LON:.7f} y{float(match.group(2)) + SHIFT_LAT:.7f}"

    with open(source, encoding="utf-8") as lines, open(opl, "w", encoding="utf-8") as out:
        out.writelines(location.sub(moved, line) for line in lines)
    subprocess.run([osmium_tool(), "cat", str(opl), "-o", str(path)], check=True, capture_output=True)
    return path


@pytest.fixture(scope="module")
def monaco():
    """Graph, metadata, hierarchy and shortcut index, as the library gives them."""
    graph, metadata = nb.load_osm_graph_with_metadata(str(MONACO))
    ch = nb.build_ch(graph)
    return graph, metadata, ch, nb.ShortcutIndex(ch)


@pytest.fixture(scope="module")
def default_run_with_map(job, tmp_path_factory):
    return run_on(job, MONACO, tmp_path_factory.mktemp("default"))


@pytest.fixture(scope="module")
def default_run(default_run_with_map):
    return default_run_with_map[:3]


@pytest.fixture(scope="module")
def network(monaco):
    """networkx view: the largest strongly connected component and the 2-edge-connected core of it
    (a pair of nodes joined by three or more edges is no bridge, as the library counts)."""
    graph = monaco[0]
    sources, targets, _ = graph.to_coo()
    directed = nx.DiGraph()
    directed.add_edges_from(zip(sources.tolist(), targets.tolist()))
    strong = max(nx.strongly_connected_components(directed), key=len)
    multiplicity = Counter(tuple(sorted(e)) for e in zip(sources.tolist(), targets.tolist())
                           if e[0] != e[1] and e[0] in strong and e[1] in strong)
    undirected = nx.Graph(list(multiplicity))
    bridges = {tuple(sorted(b)) for b in nx.bridges(undirected) if multiplicity[tuple(sorted(b))] <= 2}
    undirected.remove_edges_from(bridges)
    core = undirected.subgraph(max(nx.connected_components(undirected), key=len))
    return strong, core


def lightest_edge(graph, u, v):
    sources, targets, weights = graph.to_coo()
    ids = np.flatnonzero((sources == u) & (targets == v))
    return int(ids[np.argmin(weights[ids])])


def test_stretches_carry_the_librarys_figures_and_road_names(default_run, monaco):
    report, collection, _ = default_run
    graph, metadata, ch, index = monaco
    features = collection["features"]
    assert collection["type"] == "FeatureCollection" and features
    source, target = features[0]["properties"]["from_node"], features[-1]["properties"]["to_node"]
    assert f"from node {source} " in report and f"to node {target} " in report

    result = nb.route_fragility(ch, index, graph, source, target)
    path, entries, primary = result.primary_path, result.edge_fragilities, result.primary_distance
    replacement = np.array([e.replacement_distance for e in entries])
    coords = graph.node_coordinates()
    names, highways = metadata.get("name"), metadata.get("highway")
    edge_road = [(names[e], highways[e]) for e in (lightest_edge(graph, u, v) for u, v in zip(path, path[1:]))]

    expected_first = 0
    for before, feature in zip([None] + features[:-1], features):
        p, geometry = feature["properties"], feature["geometry"]
        first, last = p["first_edge"], p["last_edge"]
        assert first == expected_first and last >= first
        expected_first = last + 1
        assert geometry["type"] == "LineString"
        assert geometry["coordinates"] == [[coords[v, 1], coords[v, 0]] for v in path[first:last + 2]]
        assert (p["from_node"], p["to_node"]) == (path[first], path[last + 1])
        assert p["primary_seconds"] == primary
        assert {(p["name"], p["highway"])} == set(edge_road[first:last + 1])
        assert p["road"] == p["name"] if p["name"] else p["road"].startswith("unnamed ")
        span = replacement[first:last + 1]
        if p["cut_off"]:
            assert np.isinf(span).all()
            assert p["ratio"] is p["extra_seconds"] is p["replacement_seconds"] is None
        else:
            assert np.isfinite(span).all()
            worst = int(first + np.argmax(span))
            assert p["worst_edge"] == worst
            assert p["replacement_seconds"] == entries[worst].replacement_distance
            assert p["extra_seconds"] == entries[worst].replacement_distance - primary
            assert p["ratio"] == entries[worst].fragility_ratio
        steps = haversine_m(coords[path[first:last + 1], 0], coords[path[first:last + 1], 1],
                            coords[path[first + 1:last + 2], 0], coords[path[first + 1:last + 2], 1])
        assert p["length_m"] == pytest.approx(steps.sum(), rel=1e-9)
        if before is not None:  # stretches are maximal: a neighbour is another road or kind
            b = before["properties"]
            assert (b["name"], b["highway"], b["cut_off"]) != (p["name"], p["highway"], p["cut_off"]) or (
                not p["name"] and b["ref"] != p["ref"])
    assert expected_first == len(entries)

    # The report: the trip, the edge counts, the ranked stretches.
    assert f", {primary / 60:.1f} min by car over {len(entries)} edges" in report
    cut, longer = int(np.isinf(replacement).sum()), int((np.isfinite(replacement) & (replacement > primary)).sum())
    assert (f"edges      {cut} cut the destination off when they fail, {longer} lengthen the trip, "
            f"{len(entries) - cut - longer} leave it as fast") in report
    ranked = re.findall(r"^\s+(\d+)\s+\+(\d+\.\d) min\s+x(\d+\.\d{3})\s+(.+?): km", report, re.MULTILINE)
    lengthening = sorted((f["properties"] for f in features
                          if not f["properties"]["cut_off"] and f["properties"]["extra_seconds"] > 0),
                         key=lambda p: (-p["extra_seconds"], p["first_edge"]))
    assert len(ranked) == min(10, len(lengthening)) > 0
    for (rank, extra, ratio, label), p in zip(ranked, lengthening):
        assert (extra, ratio) == (f"{p['extra_seconds'] / 60:.1f}", f"{p['ratio']:.3f}")
        assert label.startswith(p["road"])
    if cut == 0:
        assert "cut off    none" in report


def test_default_places_are_far_apart_junctions_of_the_core(default_run, monaco, network):
    _, collection, _ = default_run
    strong, core = network
    coords = monaco[0].node_coordinates()
    source = collection["features"][0]["properties"]["from_node"]
    target = collection["features"][-1]["properties"]["to_node"]
    junctions = np.array([v for v in core if core.degree(v) >= 3])
    assert source in strong and target in strong
    assert source in junctions and target in junctions
    # The destination is the junction farthest from the origin.
    far = haversine_m(coords[junctions, 0], coords[junctions, 1], *coords[source])
    assert haversine_m(*coords[target], *coords[source]) == pytest.approx(far.max(), rel=1e-12)


def test_places_snap_to_the_nearest_node_that_reaches_everywhere(job, tmp_path, monaco, network):
    strong, _ = network
    graph = monaco[0]
    coords = graph.node_coordinates()
    # The exact position of a node outside the strongly connected component snaps elsewhere.
    outside = next(v for v in range(graph.node_count) if v not in strong)
    origin = tuple(coords[outside])
    report, collection, _ = run(job, tmp_path, "--from", "{:.7f},{:.7f}".format(*origin),
                                "--to", "{},{}".format(*FONTVIEILLE))
    inside = np.array(sorted(strong))
    for place, node in ((origin, collection["features"][0]["properties"]["from_node"]),
                        (FONTVIEILLE, collection["features"][-1]["properties"]["to_node"])):
        metres = haversine_m(coords[inside, 0], coords[inside, 1], *place)
        assert node == inside[np.argmin(metres)] and node != outside
        assert f"snapped {metres.min():,.0f} m to node {node} " in report


def test_both_files_are_written(default_run):
    report, collection, png = default_run
    json.dumps(collection, allow_nan=False)  # strict JSON: no NaN or Infinity
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        assert "matplotlib is not installed" in report and not png.exists()
        return
    head = png.read_bytes()[:24]
    assert head[:8] == PNG_MAGIC and head[12:16] == b"IHDR"
    width, height = struct.unpack(">II", head[16:24])
    assert width > 600 and height > 400
    assert f"map        {png.resolve()}" in report


def test_the_interactive_page_draws_the_route_with_a_popup_per_stretch(default_run):
    report, collection, png = default_run
    page = png.with_name("route.html")
    assert f"page       {page.resolve()}" in report
    stretches = collection["features"]
    with chromium() as driver:
        open_file(driver, page)
        assert wait_for(driver, "window.nubrixMap && window.nubrixMap.drawn") == len(stretches)
        # one SVG path per stretch (the grey network is not interactive)
        assert driver.execute_script("return document.querySelectorAll('path.leaflet-interactive').length") == len(
            stretches)
        worst = max(range(len(stretches)), key=lambda i: stretches[i]["properties"]["extra_seconds"] or 0.0)
        driver.execute_script(f"window.nubrixMap.layer.getLayers()[{worst}].openPopup()")
        text = wait_for(driver, "document.querySelector('.leaflet-popup-content') && "
                                "document.querySelector('.leaflet-popup-content').innerText")
        props = stretches[worst]["properties"]
        assert props["road"] in text and "extra minutes" in text and "ratio" in text
        assert f"{props['ratio']}" in text or f"{props['ratio']:.3f}"[:4] in text
        assert console_errors(driver) == []


def test_an_extract_with_missing_nodes_gets_a_short_message(job, tmp_path):
    cut = tmp_path / "cut.osm"
    cut.write_bytes(write_osm_xml(parse_opl("""
n1 v1 x7.4200000 y43.7300000
n2 v1 x7.4210000 y43.7300000
w1 v1 Thighway=residential Nn1,n2,n3
""")))
    with pytest.raises(SystemExit) as exit_info:
        job.main([str(cut), "--out", str(tmp_path / "r.geojson"), "--png", str(tmp_path / "r.png")])
    message = str(exit_info.value.code)
    assert message.startswith(f"{cut}: ") and "osmium extract --strategy complete_ways" in message
    assert not (tmp_path / "r.geojson").exists()


@pytest.mark.parametrize("args, says", [
    (["--from", "43.73,7.42"], "--from and --to go together"),
    (["--from", "43.73;7.42", "--to", "43.73,7.41"], "is not LAT,LON"),
    (["--from", "93.73,7.42", "--to", "43.73,7.41"], "outside latitude"),
    (["--from", "{},{}".format(*CASINO), "--to", "{},{}".format(*CASINO)], "both places snap to node"),
])
def test_bad_places_end_with_a_message(job, tmp_path, capsys, args, says):
    with pytest.raises(SystemExit) as exit_info, contextlib.redirect_stdout(io.StringIO()):
        job.main([str(MONACO), "--out", str(tmp_path / "r.geojson"), "--png", str(tmp_path / "r.png"), *args])
    assert exit_info.value.code != 0
    assert says in str(exit_info.value.code) + capsys.readouterr().err


def degrees(text):
    """A tick label as a number: plain decimal degrees, the minus sign as matplotlib writes it."""
    assert re.fullmatch(r"[-\u2212]?\d+(\.\d+)?", text), f"tick label {text!r} is not plain degrees"
    return float(text.replace("\u2212", "-"))


def apart(a, b):
    """Whether boxes (x0, y0, x1, y1) share no area."""
    return a[2] <= b[0] or b[2] <= a[0] or a[3] <= b[1] or b[3] <= a[1]


def check_map(layout, collection, ranked, cut):
    """The written map: axis ticks in plain degrees around the route with no offset text, tick
    labels apart, and the endpoints, their words, the `ranked` stretch numbers, the legend (when
    `cut`) and the attribution each in their own place. Without matplotlib no map is drawn:
    the test that asked is skipped from here."""
    if importlib.util.find_spec("matplotlib") is None:
        assert layout is None
        pytest.skip("matplotlib is not installed: no map to check")
    assert layout is not None
    assert layout.offsets == ["", ""]
    positions = np.array([xy for f in collection["features"] for xy in f["geometry"]["coordinates"]])
    for ticks, values in ((layout.x_ticks, positions[:, 0]), (layout.y_ticks, positions[:, 1])):
        assert len(ticks) >= 3
        numbers = np.array([degrees(text) for text, _ in ticks])
        span = max(values.max() - values.min(), 0.01)
        assert (numbers >= values.min() - span).all() and (numbers <= values.max() + span).all()
        assert np.allclose(np.diff(numbers), numbers[1] - numbers[0]) and numbers[1] > numbers[0]
        boxes = [box for _, box in ticks]
        assert all(apart(a, b) for i, a in enumerate(boxes) for b in boxes[i + 1:])
    names = {"from", "to", "from label", "to label", "attribution"} | {str(r) for r in range(1, ranked + 1)}
    assert set(layout.boxes) == names | ({"legend"} if cut else set())
    fx0, fy0, fx1, fy1 = layout.frame  # the axes: all is drawn inside, the legend there or below it
    for name, (x0, y0, x1, y1) in layout.boxes.items():
        assert fx0 <= x0 and x1 <= fx1 and (y1 <= fy0 if name == "legend" and y0 < fy0 else fy0 <= y0 and y1 <= fy1)
    boxes = list(layout.boxes.items())
    crowded = [(p, q) for i, (p, a) in enumerate(boxes) for q, b in boxes[i + 1:] if not apart(a, b)]
    assert not crowded


@pytest.mark.parametrize("argv, places", [
    (["--from", "-23.5614,-46.6559", "--to", "-23.5874,-46.6576"], ((-23.5614, -46.6559), (-23.5874, -46.6576))),
    (["--from=-23.5614,-46.6559", "--to=-23.5874,-46.6576"], ((-23.5614, -46.6559), (-23.5874, -46.6576))),
    (["--to", "-33.8688,151.2093", "--from=40.7128,-74.0060"], ((40.7128, -74.0060), (-33.8688, 151.2093))),
    (["--from", "43.7396,7.4276", "--to", "-.5,-0.25"], ((43.7396, 7.4276), (-0.5, -0.25))),
    (["--fr", "-1.5,36.8", "--to", "-1.3,-36.9"], ((-1.5, 36.8), (-1.3, -36.9))),  # an abbreviation of --from
    (["--from", "-23.56,-46.65", "--to", "-23.58,-46.66", "--top", "3"], ((-23.56, -46.65), (-23.58, -46.66))),
])
def test_places_are_read_as_written_whatever_their_sign(job, argv, places):
    args = job.parse_args([str(MONACO), *argv])
    assert (args.origin, args.destination) == places


def test_the_command_line_takes_southern_western_places_as_documented(southern, tmp_path):
    (origin, destination) = SOUTHERN_TRIPS["paulista"]
    done = subprocess.run([sys.executable, str(EXAMPLE), str(southern), "--from", "{},{}".format(*origin),
                           "--to", "{},{}".format(*destination), "--out", "r.geojson", "--png", "r.png"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert "places     from -23.56140, -46.65590 snapped " in done.stdout
    assert (tmp_path / "r.geojson").is_file()
    assert (tmp_path / "r.png").is_file() == (importlib.util.find_spec("matplotlib") is not None)


@pytest.mark.parametrize("argv, says", [
    (["--from", "--to", "-23.58,-46.66"], "argument --from: expected one argument"),
    (["--from", "-23.56,-46.65", "--to"], "argument --to: expected one argument"),
    (["--from", "-23.56", "--to", "-23.58,-46.66"], "'-23.56' is not LAT,LON"),
    (["--from", "-23.56,-46.65,-1", "--to", "-23.58,-46.66"], "is not LAT,LON"),
    (["--from", "-23.56,-246.65", "--to", "-23.58,-46.66"], "outside latitude"),
    (["--from", "-23.56,-46.65"], "--from and --to go together"),
    (["--t", "-23.58,-46.66"], "ambiguous option: --t"),
])
def test_a_missing_or_bad_place_is_named(job, capsys, argv, says):
    with pytest.raises(SystemExit) as exit_info:
        job.parse_args([str(MONACO), *argv])
    assert exit_info.value.code == 2
    assert says in capsys.readouterr().err


@pytest.mark.parametrize("trip", sorted(SOUTHERN_TRIPS))
def test_a_southern_western_trip_is_reported_and_mapped_legibly(job, southern, tmp_path, trip):
    origin, destination = SOUTHERN_TRIPS[trip]
    report, collection, png, layout = run_on(job, southern, tmp_path, "--from", "{},{}".format(*origin),
                                             "--to", "{},{}".format(*destination))
    features = collection["features"]
    for word, place in (("from", origin), ("to  ", destination)):
        assert f"{word} {place[0]:.5f}, {place[1]:.5f} snapped " in report
    positions = np.array([xy for f in features for xy in f["geometry"]["coordinates"]])
    assert (positions < 0).all()
    ranked = len(re.findall(r"^\s+\d+\s+\+\d+\.\d min", report, re.MULTILINE))
    cut = any(f["properties"]["cut_off"] for f in features)
    assert cut and ranked >= 2
    if trip == "adjacent-ranks":  # cut off in the middle of the trip; stretches 1 and 2 touch
        kinds = [f["properties"]["cut_off"] for f in features]
        assert True in kinds[:kinds.index(False, kinds.index(True))]
        lengthening = sorted((f["properties"] for f in features
                              if not f["properties"]["cut_off"] and f["properties"]["extra_seconds"] > 0),
                             key=lambda p: (-p["extra_seconds"], p["first_edge"]))
        first, second = lengthening[:2]
        assert second["first_edge"] == first["last_edge"] + 1 and second["length_m"] < 50
    check_map(layout, collection, min(ranked, 5), cut)
    assert png.read_bytes()[:8] == PNG_MAGIC
    assert all(degrees(text) < 0 for text, _ in layout.x_ticks + layout.y_ticks)


def test_the_monaco_map_is_legible(default_run_with_map):
    report, collection, _, layout = default_run_with_map
    ranked = len(re.findall(r"^\s+\d+\s+\+\d+\.\d min", report, re.MULTILINE))
    check_map(layout, collection, min(ranked, 5), any(f["properties"]["cut_off"] for f in collection["features"]))
    assert all(degrees(text) > 0 for text, _ in layout.x_ticks + layout.y_ticks)


def ladder_opl(south=-23.60, north=-23.56, lon=-46.65, step=0.002, gap=0.0005, spur=0.005):
    """A north-south avenue with a parallel street joined to it by rungs, and a dead-end road on
    from its northern end: a trip up the avenue to the dead end runs straight north, each avenue
    edge has a detour and the dead end none."""
    rows = round((north - south) / step) + 1
    lines = [f"n{100 + i} v1 x{lon:.7f} y{south + i * step:.7f}\nn{300 + i} v1 x{lon + gap:.7f} y{south + i * step:.7f}"
             for i in range(rows)]
    lines.append(f"n500 v1 x{lon:.7f} y{north + spur:.7f}")
    lines.append("w1 v1 Thighway=primary,name=Avenida%20%A N" + ",".join(f"n{100 + i}" for i in range(rows)))
    lines.append("w2 v1 Thighway=residential,name=Rua%20%B N" + ",".join(f"n{300 + i}" for i in range(rows)))
    lines.append(f"w3 v1 Thighway=unclassified,name=Rua%20%Final Nn{100 + rows - 1},n500")
    lines += [f"w{10 + i} v1 Thighway=residential Nn{100 + i},n{300 + i}" for i in range(0, rows, 4)]
    return "\n".join(lines)


def test_a_route_running_north_south_leaves_room_for_the_legend_and_the_attribution(job, tmp_path):
    osm = tmp_path / "ladder.osm"
    osm.write_bytes(write_osm_xml(parse_opl(ladder_opl())))
    report, collection, _, layout = run_on(job, osm, tmp_path, "--from", "-23.6,-46.65", "--to", "-23.555,-46.65")
    kinds = [(f["properties"]["road"], f["properties"]["cut_off"]) for f in collection["features"]]
    assert kinds == [("Avenida A", False), ("Rua Final", True)]
    check_map(layout, collection, 1, True)
