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
