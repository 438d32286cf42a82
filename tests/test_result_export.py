"""GeoJSON routes and JSON Lines files of fragility results: exact text, keys in
byte order, compact separators, null for non-finite numbers."""
import json
import os
from pathlib import Path

import pytest

import _nubrix as nb
from fragility_oracle import csr_graph, hierarchy

COORDS = [(10.0, 20.0), (10.5, 20.0), (11.0, 20.5), (12.0, 21.0), (13.0, 22.0)]


@pytest.fixture(scope="module")
def example():
    """Route 0 -> 1 -> 2 of primary distance 2.0 with detours 0-3-1 (2.0) and 1-4-2
    (5.0): ratios 1.5 and 3.0, replacement 6.0 on the bottleneck 1 -> 2."""
    g = csr_graph(5, [(0, 1, 1.0), (0, 3, 1.0), (1, 2, 1.0), (1, 4, 2.5), (3, 1, 1.0), (4, 2, 2.5)], COORDS)
    ch, si = hierarchy(g)
    return g, ch, si, nb.route_fragility(ch, si, g, 0, 2)


def read_lines(path):
    text = Path(path).read_text()
    return text, [json.loads(line) for line in text.splitlines()]


# --- route_to_geojson -----------------------------------------------------------------


def test_empty_path_without_fragility():
    g = csr_graph(2, [(0, 1, 1.0)])
    expected = '{"geometry":{"coordinates":[],"type":"LineString"},"properties":{"path_length":0},"type":"Feature"}'
    assert nb.route_to_geojson(g, []) == expected
    assert nb.route_to_geojson(g, [], None) == expected
    assert nb.route_to_geojson(graph=g, path=[], fragility=None) == expected


def test_worked_route(example):
    g, _, _, r = example
    assert r.primary_path == [0, 1, 2]
    assert [(e.replacement_distance, e.fragility_ratio) for e in r.edge_fragilities] == [(3.0, 1.5), (6.0, 3.0)]
    text = nb.route_to_geojson(g, r.primary_path, r)
    assert text == ('{"geometry":{"coordinates":[[20.0,10.0],[20.0,10.5],[20.5,11.0]],"type":"LineString"},'
                    '"properties":{"bottleneck_ratio":3.0,"bottleneck_source":1,"bottleneck_target":2,'
                    '"path_length":3,"primary_distance":2.0},"type":"Feature"}')
    assert " " not in text and "\n" not in text
    assert json.loads(text)["properties"]["bottleneck_target"] == 2


def test_path_and_fragility_are_independent(example):
    g, _, _, r = example
    doc = json.loads(nb.route_to_geojson(g, [4, 3], r))
    assert doc["geometry"]["coordinates"] == [[22.0, 13.0], [21.0, 12.0]]
    assert doc["properties"]["path_length"] == 2 and doc["properties"]["bottleneck_source"] == 1


def test_graph_without_coordinates_counts_every_node():
    g = csr_graph(3, [(0, 1, 1.0), (1, 2, 1.0)])
    r = nb.route_fragility(*hierarchy(g), g, 0, 2)
    assert nb.route_to_geojson(g, [0, 1, 2], r) == (
        '{"geometry":{"coordinates":[],"type":"LineString"},"properties":{"bottleneck_source":0,'
        '"bottleneck_target":1,"path_length":3,"primary_distance":2.0},"type":"Feature"}')


def test_unreachable_and_single_node_results(example):
    g, ch, si, _ = example
    unreachable = nb.route_fragility(ch, si, g, 2, 0)
    assert nb.route_to_geojson(g, [2], unreachable).endswith('"properties":{"path_length":1},"type":"Feature"}')
    same = nb.route_fragility(ch, si, g, 1, 1)
    assert nb.route_to_geojson(g, [1], same).endswith(
        '"properties":{"path_length":1,"primary_distance":0.0},"type":"Feature"}')


def test_numbers_keep_a_decimal_point_and_their_shortest_digits():
    g = csr_graph(2, [(0, 1, 1200.0)], [(52.520008, 13.404954), (0.1, -1e-7)])
    r = nb.route_fragility(*hierarchy(g), g, 0, 1)
    text = nb.route_to_geojson(g, [0, 1], r)
    assert '"coordinates":[[13.404954,52.520008],[-1e-07,0.1]]' in text
    assert '"primary_distance":1200.0' in text
    # A bridge: the bottleneck's edge is named, its infinite ratio is left out.
    assert '"properties":{"bottleneck_source":0,"bottleneck_target":1,"path_length":2,' in text


def test_path_ids_are_checked():
    g = csr_graph(2, [(0, 1, 1.0)], COORDS[:2])
    with pytest.raises(IndexError):
        nb.route_to_geojson(g, [0, 2])
    with pytest.raises(ValueError, match=r"^route_to_geojson: path\[1\] = -1 is not a node id"):
        nb.route_to_geojson(g, [0, -1])
    with pytest.raises(TypeError):
        nb.route_to_geojson(None, [0])


# --- location_fragility_to_geojson ------------------------------------------------------


def test_location_collection_of_an_empty_result():
    g = nb.make_grid_graph(3, 3)  # no coordinates: nothing is measured
    r = nb.location_fragility(g, nb.build_ch(g), nb.LocationFragilityConfig())
    text = nb.location_fragility_to_geojson(r, nb.Coord(10.25, 20.5))
    assert text == (
        '{"features":[{"geometry":{"coordinates":[20.5,10.25],"type":"Point"},"properties":{"auc_normalized":0.0,'
        '"baseline_isolation_risk":0.0,"directional_asymmetry":0.0,"directional_coverage":0.0,"isolation_risk":0.0,'
        '"reachable_nodes":0,"sp_edges_removed":0,"sp_edges_total":0,"type":"center"},"type":"Feature"}],'
        '"type":"FeatureCollection"}')
    # "type" names the collection, the feature, its point and the property "center".
    assert text.count('"type"') == 4
    assert nb.location_fragility_to_geojson(result=r, center=nb.Coord(0.0, 0.0)).startswith(
        '{"features":[{"geometry":{"coordinates":[0.0,0.0],')


def test_location_collection_carries_the_summary():
    from location_oracle import config, located_random_graph

    g = located_random_graph(3, 30, "two-way")
    r = nb.location_fragility(g, nb.build_ch(g), config(monte_carlo_runs=4))
    center = nb.Coord(45.0123456789, 7.25)  # the argument, not the place's node
    text = nb.location_fragility_to_geojson(r, center)
    doc = json.loads(text)
    properties = {
        "type": "center", "isolation_risk": r.isolation_risk, "baseline_isolation_risk": r.baseline_isolation_risk,
        "auc_normalized": r.auc_normalized, "directional_coverage": r.directional_coverage,
        "directional_asymmetry": r.directional_asymmetry, "reachable_nodes": r.reachable_nodes,
        "sp_edges_total": r.sp_edges_total, "sp_edges_removed": r.sp_edges_removed,
    }
    assert doc == {"type": "FeatureCollection", "features": [
        {"type": "Feature", "geometry": {"type": "Point", "coordinates": [7.25, 45.0123456789]},
         "properties": properties}]}
    assert text == json.dumps(doc, sort_keys=True, separators=(",", ":"))
    assert r.reachable_nodes > 0 and r.isolation_risk > 0.0
    with pytest.raises(TypeError):
        nb.location_fragility_to_geojson(None, center)
    with pytest.raises(TypeError):
        nb.location_fragility_to_geojson(r, None)


# --- write_fragility_jsonl ------------------------------------------------------------


def test_worked_line(example, tmp_path):
    _, _, _, r = example
    path = tmp_path / "out.jsonl"
    assert nb.write_fragility_jsonl([r], [(0, 2)], str(path)) is None
    assert path.read_text() == (
        '{"bottleneck_ratio":3.0,"bottleneck_source":1,"bottleneck_target":2,"path_length":3,'
        '"primary_distance":2.0,"replacement_distance":6.0,"source":0,"target":2}\n')


def test_batch_lines(tmp_path):
    # 0 -> 1 is a bridge; 2 is unreachable from 0.
    g = csr_graph(3, [(0, 1, 1200.0), (2, 0, 1.0)])
    ch, si = hierarchy(g)
    pairs = [(0, 1), (0, 2), (1, 1), (0, 1)]
    results = nb.batch_fragility(ch, si, g, pairs)
    path = tmp_path / "batch.jsonl"
    nb.write_fragility_jsonl(results, pairs[:2] + [(7, 8), (1, 2)], str(path))
    text, records = read_lines(path)
    assert text.splitlines()[0] == (
        '{"bottleneck_ratio":null,"bottleneck_source":0,"bottleneck_target":1,"path_length":2,'
        '"primary_distance":1200.0,"replacement_distance":null,"source":0,"target":1}')
    assert records[1] == {"path_length": 0, "primary_distance": None, "source": 0, "target": 2}
    assert records[2] == {"path_length": 1, "primary_distance": 0.0, "source": 7, "target": 8}
    assert len(records) == 4 and text.endswith("\n") and " " not in text
    # Fewer pairs than results: the later lines name (0, 0); extra pairs are ignored.
    nb.write_fragility_jsonl(results, [(0, 1)], str(path))
    _, records = read_lines(path)
    assert [(r["source"], r["target"]) for r in records] == [(0, 1), (0, 0), (0, 0), (0, 0)]
    nb.write_fragility_jsonl(results[:1], pairs + pairs, str(path))
    assert len(read_lines(path)[1]) == 1


def test_filtered_results_are_written_as_fragility_results(example, tmp_path):
    g, ch, si, r = example
    config = nb.FilterConfig()
    config.use_ch_level_filter = config.use_alt_filter = False
    filtered = nb.filtered_route_fragility(ch, si, g, nb.precompute_landmarks(g, 0, 42), 0, 2, config)
    a, b = tmp_path / "a.jsonl", tmp_path / "b.jsonl"
    nb.write_fragility_jsonl([filtered], [(0, 2)], str(a))
    nb.write_fragility_jsonl([r], [(0, 2)], str(b))
    assert a.read_text() == b.read_text()
    assert nb.route_to_geojson(g, [0, 1, 2], filtered) == nb.route_to_geojson(g, [0, 1, 2], r)


def test_empty_results_truncate_the_file(tmp_path):
    path = tmp_path / "empty.jsonl"
    path.write_text("old content\n")
    nb.write_fragility_jsonl([], [], str(path))
    assert path.read_text() == ""


def test_unopenable_path(tmp_path):
    path = str(tmp_path / "missing" / "out.jsonl")
    with pytest.raises(RuntimeError, match="^Cannot open file for writing: ") as info:
        nb.write_fragility_jsonl([], [], path)
    assert str(info.value) == "Cannot open file for writing: " + path


def test_path_with_nul_is_refused(tmp_path):
    with pytest.raises(ValueError, match="NUL"):
        nb.write_fragility_jsonl([], [], str(tmp_path / "a\0b.jsonl"))
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full to make writes fail")
def test_failed_write_is_reported(example):
    _, _, _, r = example
    with pytest.raises(RuntimeError, match="^Failed to write file: /dev/full$"):
        nb.write_fragility_jsonl([r] * 2000, [], "/dev/full")


def test_bad_items_raise_type_error_before_writing(example, tmp_path):
    _, _, _, r = example
    path = tmp_path / "never.jsonl"
    for results, pairs, error in [([r, "x"], [], TypeError), ([r], [(0, -1)], ValueError),
                                  ([r], [(0, 1, 2)], TypeError), ([r], [(0, 2**32)], ValueError)]:
        with pytest.raises(error):
            nb.write_fragility_jsonl(results, pairs, str(path))
    assert not path.exists()
