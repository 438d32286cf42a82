"""The self-contained Leaflet page of nubrix.explore and of the main job, in headless Chromium."""
import json
import math

import pytest

import nubrix
from browser import chromium, console_errors, open_file, wait_for

LINES = {
    "type": "FeatureCollection",
    "features": [
        {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[7.420, 43.730], [7.425, 43.735]]},
         "properties": {"road": "Boulevard </script><b>du Larvotto</b>", "ratio": math.inf, "class": "primary"}},
        {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[7.425, 43.735], [7.430, 43.737]]},
         "properties": {"road": "Avenue Princesse Grace", "ratio": 1.5, "class": "secondary"}},
        {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[7.430, 43.737], [7.431, 43.739]]},
         "properties": {"road": "Rue Grimaldi", "ratio": 1.0, "class": None}},
    ],
}
GREY = {"type": "FeatureCollection", "features": [
    {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[7.41, 43.72], [7.44, 43.75]]},
     "properties": {}}]}


def test_page_is_self_contained_and_escapes_outside_text(tmp_path):
    page = nubrix.explore(LINES, "ratio", background=GREY, path=tmp_path / "m.html", title="Monaco <route>")
    assert (tmp_path / "m.html").read_text(encoding="utf-8") == page
    assert "http://" not in page.split("<script>", 1)[0] and "<link" not in page and 'src="http' not in page
    assert "</script><b>du" not in page  # the road name cannot close the script element
    assert "Monaco &lt;route&gt;" in page


def test_unknown_input_is_a_type_error():
    with pytest.raises(TypeError, match="GeoDataFrame or a GeoJSON FeatureCollection"):
        nubrix.explore([1, 2, 3])


def test_map_draws_every_feature_with_its_popup(tmp_path):
    path = tmp_path / "map.html"
    nubrix.explore(LINES, "ratio", background=GREY, path=path)
    with chromium() as driver:
        open_file(driver, path)
        assert wait_for(driver, "window.nubrixMap && window.nubrixMap.drawn") == 3
        # three coloured lines and the grey background line are SVG paths
        assert driver.execute_script("return document.querySelectorAll('path.leaflet-interactive').length") == 3
        colours = driver.execute_script(
            "return Array.from(document.querySelectorAll('path.leaflet-interactive')).map(p => p.getAttribute('stroke'))")
        assert colours[0] == "#6a00a8" and len(set(colours)) == 3  # infinite, high and low differ
        driver.execute_script("window.nubrixMap.layer.getLayers()[0].openPopup()")
        text = wait_for(driver, "document.querySelector('.leaflet-popup-content') && "
                                "document.querySelector('.leaflet-popup-content').innerText")
        assert "Boulevard </script><b>du Larvotto</b>" in text and "inf" in text
        assert driver.execute_script("return document.querySelectorAll('.leaflet-popup-content b').length") == 0
        assert console_errors(driver) == []


def test_geodataframe_in(tmp_path):
    gpd = pytest.importorskip("geopandas")
    frame = gpd.GeoDataFrame.from_features(LINES["features"], crs=4326).to_crs(3857)
    page = nubrix.explore(frame, "ratio")
    data = json.loads(page.split('<script id="data" type="application/json">', 1)[1].split("</script>", 1)[0])
    first = data["features"]["features"][0]["geometry"]["coordinates"][0]
    assert first == pytest.approx([7.420, 43.730])  # back in degrees, [lon, lat]


def page_data(page):
    return json.loads(page.split('<script id="data" type="application/json">', 1)[1].split("</script>", 1)[0])


def drawn_colours(page):
    data = page_data(page)
    return [data["palette"][f["properties"]["c"]] for f in data["features"]["features"]]


@pytest.fixture(scope="module")
def monaco():
    """Monaco's network, its edge-fragility frame (1,885 infinite ratios... and more) and a route."""
    pytest.importorskip("geopandas")
    import _nubrix as nb

    network = nubrix.Network.from_osm(nubrix.datasets.monaco())
    ch, index = network.hierarchy()
    edges = nubrix.to_geodataframe(nb.edge_fragility(ch, index, network.graph), network)
    ids, _ = network.nearest_nodes([43.7396, 43.7285], [7.4276, 7.4150], strongly_connected=True)
    source, target = network.nodes(ids)
    route = nb.route_fragility(ch, index, network.graph, int(source), int(target))
    return network, edges, route


def test_a_column_that_is_not_there_is_a_key_error_naming_the_columns(monaco):
    network, edges, route = monaco
    frame = nubrix.to_geodataframe(route, network)
    for given in (frame, LINES):
        with pytest.raises(KeyError, match="'ratio ' is not a column of the frame; its columns are .*'road'|"
                                           "'ratio ' is not a column of the frame; its columns are .*'step'"):
            nubrix.explore(given, "ratio ")
    with pytest.raises(KeyError, match="'nope' is not a column"):
        nubrix.explore(frame, popup=["u", "nope"])
    empty = frame.iloc[:0]  # a route that does not exist: no rows, still its columns
    with pytest.raises(KeyError, match="'ratio'"):
        nubrix.explore(empty, "ratio")
    assert "extra_minutes" in nubrix.explore(empty, "extra_minutes")


@pytest.mark.parametrize("case", ["result-with-network", "result-of-a-network", "frame"])
def test_a_result_maps_with_cut_offs_apart(monaco, case):
    from nubrix.results import wrap as attach

    network, _, route = monaco
    if case == "result-with-network":
        page = nubrix.explore(route, "extra_minutes", network=network)
    elif case == "result-of-a-network":
        page = nubrix.explore(attach(route, network), "extra_minutes")
    else:
        page = nubrix.explore(nubrix.to_geodataframe(route, network), "extra_minutes")
    colours = drawn_colours(page)
    cut = [e.replacement_distance == math.inf for e in route.edge_fragilities]
    assert [c == "#6a00a8" for c in colours] == cut and len(set(colours)) > 3
    assert "cut off" in page.split('id="data"')[1]


def test_a_result_of_another_network_is_refused(monaco):
    import _nubrix as nb

    _, _, route = monaco
    with pytest.raises(ValueError, match="not on the graph of the network given"):
        nubrix.explore(route, "extra_minutes", network=nubrix.Network(nb.make_grid_graph(4, 4)))


def frame_with_odd_values():
    gpd = pytest.importorskip("geopandas")
    import numpy as np
    import pandas as pd

    frame = gpd.GeoDataFrame.from_features(LINES["features"], crs=4326)
    frame["when"] = pd.to_datetime(["2024-05-01 08:30", "2024-05-02 00:00", None])
    frame["count"] = np.array([3, 7, 5], dtype=np.int64)
    frame["share"] = np.array([0.25, 0.75, 0.5], dtype=np.float32)
    frame["ratio"] = [math.inf, 1.5, math.nan]
    return frame


@pytest.mark.parametrize("case", [
    "background-with-inf", "datetime-column", "numpy-ints", "numpy-floats", "bytes-path", "path-like",
])
def test_pages_build_from_what_frames_hold(monaco, tmp_path, case):
    import numpy as np

    network, edges, route = monaco
    frame = frame_with_odd_values()
    path = None
    if case == "background-with-inf":
        assert np.isinf(edges["fragility_ratio"]).sum() > 1000
        page = nubrix.explore(route, "extra_minutes", network=network, background=edges)
        assert len(page_data(page)["background"]["features"]) == len(edges)
    elif case == "datetime-column":
        page = nubrix.explore(frame, "ratio")
        values = [f["properties"]["v"] for f in page_data(page)["features"]["features"]]
        at = page_data(page)["labels"].index("when")
        assert [v[at] for v in values] == ["2024-05-01T08:30:00", "2024-05-02T00:00:00", None]
    elif case in ("numpy-ints", "numpy-floats"):
        column = "count" if case == "numpy-ints" else "share"
        collection = {"type": "FeatureCollection", "features": [
            {"type": "Feature", "geometry": f["geometry"], "properties": {column: value}}
            for f, value in zip(LINES["features"], frame[column].to_numpy())]}  # NumPy scalars as they come
        assert all(type(f["properties"][column]).__module__ == "numpy" for f in collection["features"])
        page = nubrix.explore(collection, column)
        assert drawn_colours(page) == ["#ffffb2", "#bd0026", "#fd8d3c"]  # low, high, between: none grey
    else:
        path = tmp_path / "map.html"
        page = nubrix.explore(frame, "ratio", path=bytes(path) if case == "bytes-path" else path)
        assert path.read_text(encoding="utf-8") == page


@pytest.mark.parametrize("weight", [math.nan, math.inf, 0.0, -2.0, "5"])
def test_a_bad_line_width_is_a_value_error(weight):
    with pytest.raises(ValueError, match="explore: weight .* must be a finite number > 0, got"):
        nubrix.explore(LINES, "ratio", weight=weight)


def test_attribution_only_where_given_and_tiles_only_on_request():
    plain = page_data(nubrix.explore(LINES, "ratio"))
    assert plain["attribution"] == [] and plain["tiles"] is None
    page = nubrix.explore(LINES, "ratio", attribution=nubrix.datasets.MONACO_ATTRIBUTION + " <b>")
    assert page_data(page)["attribution"] == ["Map data \u00a9 OpenStreetMap contributors, ODbL &lt;b&gt;"]
    assert "tile.openstreetmap.org" not in page
    osm = page_data(nubrix.explore(LINES, "ratio", tiles="OpenStreetMap"))["tiles"]
    assert osm["url"] == "https://tile.openstreetmap.org/{z}/{x}/{y}.png" and "OpenStreetMap" in osm["attribution"]
    other = page_data(nubrix.explore(LINES, tiles="https://tiles.example.org/{z}/{x}/{y}.png",
                                     tiles_attribution="Example & co"))["tiles"]
    assert other == {"url": "https://tiles.example.org/{z}/{x}/{y}.png", "attribution": "Example &amp; co"}
    with pytest.raises(ValueError, match="tiles_attribution"):
        nubrix.explore(LINES, tiles="https://tiles.example.org/{z}/{x}/{y}.png")
    with pytest.raises(ValueError, match=r"URL template with \{z\}"):
        nubrix.explore(LINES, tiles="https://tiles.example.org/tile.png", tiles_attribution="x")


def test_coordinates_are_written_compactly(monaco):
    network, edges, _ = monaco
    page = nubrix.explore(edges, "extra_minutes")
    data = page_data(page)
    coordinates = [c for f in data["features"]["features"] for point in f["geometry"]["coordinates"] for c in point]
    assert all(len(repr(c).split(".")[1]) <= 6 for c in coordinates)
    source = edges.geometry.get_coordinates().to_numpy().ravel()
    assert max(abs(a - b) for a, b in zip(coordinates, source)) <= 5e-7  # within 6 decimals of the frame's
    # The page of Monaco's 29,653 edges: their geometry and popups, in a few MB.
    assert len(page.encode()) < 12_000_000
    assert len(page.encode()) < 0.6 * len(json.dumps(edges.__geo_interface__, default=str).encode())


def test_the_map_draws_tiles_attribution_and_popups_in_the_browser(tmp_path):
    path = tmp_path / "map.html"
    collection = {"type": "FeatureCollection", "features": [
        dict(f, properties={k: v for k, v in f["properties"].items() if k != "class" or v}) for f in LINES["features"]]}
    nubrix.explore(collection, "ratio", path=path, attribution="Data <i>(c)</i> us")
    with chromium() as driver:
        open_file(driver, path)
        assert wait_for(driver, "window.nubrixMap && window.nubrixMap.drawn") == 3
        text = driver.execute_script("return document.querySelector('.leaflet-control-attribution').innerText")
        assert "Data <i>(c)</i> us" in text and "OpenStreetMap" not in text
        driver.execute_script("window.nubrixMap.layer.getLayers()[2].openPopup()")
        popup = wait_for(driver, "document.querySelector('.leaflet-popup-content') && "
                                 "document.querySelector('.leaflet-popup-content').innerText")
        assert "Rue Grimaldi" in popup and "class" not in popup  # a property the feature lacks is not shown
        assert console_errors(driver) == []


@pytest.mark.parametrize("label", [3, ("a", "b"), b"depth", __import__("datetime").date(2024, 1, 1)])
@pytest.mark.parametrize("argument", ["column", "popup"])
def test_a_column_label_that_is_not_text_is_named(label, argument):
    gpd = pytest.importorskip("geopandas")
    shapely = pytest.importorskip("shapely")
    frame = gpd.GeoDataFrame({label: [1.0]}, geometry=[shapely.Point(7.4, 43.7)], crs="EPSG:4326")
    kwargs = {"column": label} if argument == "column" else {"popup": [label]}
    with pytest.raises(TypeError, match=rf"explore: {argument} must name columns by text .*rename the column"):
        nubrix.explore(frame, **kwargs)
