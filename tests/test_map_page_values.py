"""What the offline map page of nubrix.explore holds for each value of the coloured column:
the ramp from the lowest to the highest finite value, purple for infinity, grey for NaN, for
missing values, booleans and text; popups with every value as JSON can carry it (infinity as
text), in the order and with the labels asked for; text that would end the page's script
element escaped; and Leaflet taken from the folder the environment names.

The page's data hold each colour and each popup label once: a feature names its colour by
its place in `palette` and holds its popup values `v` in the order of `labels`, with `h`
listing the places it shows when it lacks some of the properties. `shown` reads them back as
the page's script does (test_interactive_map.py checks the script in a browser)."""
import json
import math

import numpy as np
import pytest

import nubrix
from nubrix.explore import INFINITE_COLOUR, NO_VALUE_COLOUR, RAMP, leaflet_files, map_html

DATA_TAG = '<script id="data" type="application/json">'


def refuse_constant(name):
    raise ValueError(f"{name} is no JSON value: the page's JSON.parse would fail")


def page_data(page):
    return json.loads(page.split(DATA_TAG, 1)[1].split("</script>", 1)[0], parse_constant=refuse_constant)


def shown(page):
    """Per feature, its colour and its popup rows [label, value], as the page draws them."""
    data = page_data(page)
    labels = data["labels"]
    features = []
    for feature in data["features"]["features"]:
        p = feature["properties"]
        places = p["h"] if "h" in p else range(len(labels))
        assert len(p["v"]) == len(labels)
        features.append({"colour": data["palette"][p["c"]], "rows": [[labels[j], p["v"][j]] for j in places]})
    return features


def collection(values, **extra):
    return {"type": "FeatureCollection", "features": [
        {"type": "Feature", "geometry": {"type": "Point", "coordinates": [7.42 + 0.001 * i, 43.73]},
         "properties": {"value": v, **{k: column[i] for k, column in extra.items()}}}
        for i, v in enumerate(values)]}


def colours(values):
    return [f["colour"] for f in shown(map_html(collection(values), "value"))]


# (case, values of the coloured column, colours expected)
COLOURS = [
    ("ramp from lowest to highest", [0.0, 1.0, 2.0, 3.0, 4.0, 5.0], list(RAMP)),
    ("the highest is the last colour", [0.0, 0.5, 1.0], [RAMP[0], RAMP[3], RAMP[-1]]),
    ("integers", [1, 3, 2], [RAMP[0], RAMP[-1], RAMP[3]]),
    ("one value only", [2.5, 2.5], [RAMP[-1], RAMP[-1]]),
    ("infinity apart from the ramp", [1.0, math.inf, 2.0], [RAMP[0], INFINITE_COLOUR, RAMP[-1]]),
    ("minus infinity too", [-math.inf, 1.0], [INFINITE_COLOUR, RAMP[-1]]),
    ("NaN, missing, booleans and text are no value", [1.0, math.nan, None, True, "2", 2.0],
     [RAMP[0], NO_VALUE_COLOUR, NO_VALUE_COLOUR, NO_VALUE_COLOUR, NO_VALUE_COLOUR, RAMP[-1]]),
    ("booleans do not stretch the ramp", [2.0, False, True, 3.0], [RAMP[0], NO_VALUE_COLOUR, NO_VALUE_COLOUR, RAMP[-1]]),
    ("NumPy numbers are values, NumPy booleans none", [np.float32(2.0), np.bool_(True), np.int64(3), np.bool_(False)],
     [RAMP[0], NO_VALUE_COLOUR, RAMP[-1], NO_VALUE_COLOUR]),
]


@pytest.mark.parametrize("values, expected", [c[1:] for c in COLOURS], ids=[c[0] for c in COLOURS])
def test_each_value_has_its_colour(values, expected):
    assert colours(values) == expected


# (case, the cut_off column beside the values 1, 2 and 3, colours expected)
CUT_OFF = [
    ("Python's True", [False, True, None], [RAMP[0], INFINITE_COLOUR, RAMP[-1]]),
    ("NumPy's True", [np.bool_(False), np.bool_(True), np.bool_(False)], [RAMP[0], INFINITE_COLOUR, RAMP[-1]]),
    ("text and numbers are not true", ["True", 1, 1.0], [RAMP[0], RAMP[3], RAMP[-1]]),
]


@pytest.mark.parametrize("cut, expected", [c[1:] for c in CUT_OFF], ids=[c[0] for c in CUT_OFF])
def test_rows_marked_cut_off_are_purple_and_outside_the_ramp(cut, expected):
    page = map_html(collection([1.0, 2.0, 3.0], cut=cut), "value", cut_off="cut")
    assert [f["colour"] for f in shown(page)] == expected
    assert ("cut off" in page.split(DATA_TAG)[1]) == (INFINITE_COLOUR in expected)


def test_without_a_column_every_feature_has_one_colour_and_no_legend():
    page = map_html(collection([1.0, math.inf]))
    assert [f["colour"] for f in shown(page)] == [RAMP[-1], RAMP[-1]] and page_data(page)["palette"] == [RAMP[-1]]
    assert "if (\"\")" in page


# (case, a property value, what the popup holds)
POPUP_VALUES = [
    ("infinity", math.inf, "inf"),
    ("minus infinity", -math.inf, "-inf"),
    ("NaN", math.nan, None),
    ("NumPy float", np.float64(1.5), 1.5),
    ("NumPy integer", np.int64(7), 7),
    ("NumPy infinity", np.float64(np.inf), "inf"),
    ("NumPy bool", np.bool_(True), True),
    ("None", None, None),
    ("text", "Quai Antoine Ier", "Quai Antoine Ier"),
    ("a tuple", (1, 2), "(1, 2)"),
]


@pytest.mark.parametrize("value, held", [c[1:] for c in POPUP_VALUES], ids=[c[0] for c in POPUP_VALUES])
def test_popup_values_are_json_the_page_can_read(value, held):
    page = map_html(collection([1.0], other=[value]), "value")
    assert shown(page)[0]["rows"] == [["value", 1.0], ["other", held]]


def test_popups_follow_the_order_and_labels_asked_for():
    features = collection([1.0], name=["Rue"], lanes=[2])
    page = map_html(features, "value", popup=["lanes", "name", "absent"], labels={"lanes": "Lanes", "value": "Ratio"})
    assert shown(page)[0]["rows"] == [["Lanes", 2], ["name", "Rue"]]
    assert "\\u003cb\\u003eRatio\\u003c/b\\u003e" in page  # the legend names the column by its label


def test_the_legend_names_infinity_only_where_there_is_some():
    assert "infinite" in map_html(collection([1.0, math.inf]), "value").split(DATA_TAG)[1]
    assert "infinite" not in map_html(collection([1.0, 2.0]), "value").split(DATA_TAG)[1]


@pytest.mark.parametrize("text", ["</script><script>alert(1)</script>", "a\u2028b\u2029c", "x & <y> 'z'"],
                         ids=["script end", "line separators", "markup"])
def test_text_cannot_leave_the_data_element(text):
    page = map_html(collection([1.0], name=[text]), "value", title=text)
    data = page.split(DATA_TAG, 1)[1].split("</script>", 1)[0]
    assert "<" not in data and ">" not in data and "&" not in data
    assert "\u2028" not in data and "\u2029" not in data
    assert shown(page)[0]["rows"][1] == ["name", text]
    title = page.split("<title>", 1)[1].split("</title>", 1)[0]
    assert "<" not in title and ">" not in title


def test_a_frame_in_another_crs_is_mapped_in_degrees_with_its_background(tmp_path):
    gpd = pytest.importorskip("geopandas")
    frame = gpd.GeoDataFrame.from_features(collection([1.0, 2.0])["features"], crs=4326).to_crs(3857)
    path = tmp_path / "map.html"
    page = nubrix.explore(frame, "value", background=frame, path=path)
    assert path.read_text(encoding="utf-8") == page
    data = page_data(page)
    assert data["features"]["features"][1]["geometry"]["coordinates"] == pytest.approx([7.421, 43.73])
    assert data["background"]["features"][0]["geometry"]["coordinates"] == pytest.approx([7.42, 43.73])


def test_leaflet_comes_from_the_folder_the_environment_names(tmp_path, monkeypatch):
    monkeypatch.setenv("NUBRIX_LEAFLET_DIR", str(tmp_path))
    (tmp_path / "leaflet.js").write_text("/* plain */")
    (tmp_path / "leaflet.css").write_text("/* css */")
    assert leaflet_files() == ("/* plain */", "/* css */")  # no leaflet.min.js: the plain one
    (tmp_path / "leaflet.min.js").write_text("/* min */")
    assert leaflet_files() == ("/* min */", "/* css */")


def test_values_reach_the_page_as_text_never_as_markup():
    """Without a browser: the page's own script puts every popup label and value into the
    document as text (textContent of table cells, a DOM element handed to Leaflet, which
    would parse a string as HTML), and the only markup it writes is the legend, whose text
    is escaped in Python. Road names and other values come from outside files."""
    import re

    hostile = '<img src=x onerror="window.owned=1">'
    page = map_html(collection([1.0, 2.0], name=[hostile, "b"]), "value", labels={"value": hostile})
    script = page.split(DATA_TAG, 1)[1].split("</script>", 1)[1]
    assert hostile not in script and hostile not in page.split(DATA_TAG, 1)[0]
    sinks = re.findall(r"\.(?:innerHTML|outerHTML)\s*=|insertAdjacentHTML|document\.write|\.html\(", script)
    assert len(sinks) == 1, sinks  # the legend's
    legend = re.search(r"d\.innerHTML = (\"(?:[^\"\\]|\\.)*\")", script)
    assert legend is not None and "&lt;img" in json.loads(legend.group(1)) and "<img" not in json.loads(legend.group(1))
    popup = script.split("function popupOf(p)", 1)[1].split("\n}\n", 1)[0]
    cells = re.findall(r"insertCell\(\)([^;]*);", popup)
    assert len(cells) == 2 and all(c.strip().startswith(".textContent =") for c in cells), cells
    assert "return table;" in popup
    assert re.search(r"bindPopup\(\(\) => popupOf\(f\.properties\)\)", script)
    # The hostile name is in the data as a JSON string, for textContent to show as written.
    names = [row for f in shown(page) for row in f["rows"] if row[0] == "name"]
    assert [hostile, "b"] == [value for _, value in names]
