"""The main job, examples/road_fragility.py, on the bundled Monaco extract.

The example runs in this process (its main() with arguments); what it reports and writes is
checked against route_fragility and the OSM metadata read here, and its choice of places
against networkx."""
import contextlib
import importlib.util
import io
import json
import math
import re
import struct
from collections import Counter
from pathlib import Path

import networkx as nx
import numpy as np
import pytest

import _nubrix as nb
from osm_fixture_files import haversine_m, parse_opl, write_osm_xml

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "road_fragility.py"
MONACO = ROOT / "examples" / "data" / "monaco.osm.pbf"
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
# Two places in the middle of Monaco: by the casino, and in Fontvieille.
CASINO, FONTVIEILLE = (43.7396, 7.4276), (43.7285, 7.4150)


@pytest.fixture(scope="module")
def job():
    spec = importlib.util.spec_from_file_location("road_fragility", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run(job, *args):
    """(stdout, GeoJSON document, PNG path) of one run writing into the folder given as args[0]."""
    folder, rest = Path(args[0]), list(args[1:])
    out, png = folder / "route.geojson", folder / "route.png"
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        job.main([str(MONACO), "--out", str(out), "--png", str(png), *rest])
    return text.getvalue(), json.loads(out.read_text(encoding="utf-8")), png


@pytest.fixture(scope="module")
def monaco():
    """Graph, metadata, hierarchy and shortcut index, as the library gives them."""
    graph, metadata = nb.load_osm_graph_with_metadata(str(MONACO))
    ch = nb.build_ch(graph)
    return graph, metadata, ch, nb.ShortcutIndex(ch)


@pytest.fixture(scope="module")
def default_run(job, tmp_path_factory):
    return run(job, tmp_path_factory.mktemp("default"))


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
