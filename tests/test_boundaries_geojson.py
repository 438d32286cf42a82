"""GeoJSON and TIGER boundaries: which features become regions, ids and labels,
errors, and the real Census county and state files checked against `json`."""
import json

import pytest

import _nubrix as nb

RING = [[-118.0, 34.0], [-117.0, 34.0], [-117.0, 35.0], [-118.0, 34.0]]


def feature(geometry, properties=None, **extra):
    f = {"type": "Feature", "geometry": geometry, "properties": properties if properties is not None else {}}
    f.update(extra)
    return f


def collection(*features):
    return {"type": "FeatureCollection", "features": list(features)}


def load(tmp_path, document, config=None, text=None):
    path = tmp_path / "regions.geojson"
    path.write_text(text if text is not None else json.dumps(document), encoding="utf-8")
    return nb.load_regions_geojson(str(path), config) if config else nb.load_regions_geojson(str(path))


def ring_of(region):
    return [(c.lat, c.lon) for c in region.boundary.vertices]


def test_polygons_and_multipolygons_in_file_order(tmp_path):
    hole = [[-117.8, 34.2], [-117.5, 34.2], [-117.5, 34.5], [-117.8, 34.2]]
    second = [[0, 0], [1, 0], [1, 1], [0, 0]]
    third = [[5, 5], [6, 5], [6, 6], [5, 5]]
    regions = load(tmp_path, collection(
        feature({"type": "Point", "coordinates": [1, 2]}, {"GEOID": "P"}),
        feature({"type": "Polygon", "coordinates": [RING, hole]}, {"GEOID": "06037", "NAMELSAD": "Los Angeles County"}),
        feature({"type": "LineString", "coordinates": RING}, {"GEOID": "L"}),
        feature({"type": "MultiPolygon",
                 "coordinates": [[[[-1, 1], [-2, 1], [-2, 2], [-1, 1]], hole], [second], [third]]},
                {"GEOID": "M", "NAMELSAD": "Multi"}),
    ))
    assert [(r.region_id, r.label) for r in regions] == [("06037", "Los Angeles County"), ("M", "Multi")]
    # [lon, lat] becomes (lat, lon); the closing position stays; holes and later polygons are ignored.
    assert ring_of(regions[0]) == [(34.0, -118.0), (34.0, -117.0), (35.0, -117.0), (34.0, -118.0)]
    assert ring_of(regions[1]) == [(1, -1), (1, -2), (2, -2), (1, -1)]


@pytest.mark.parametrize(
    "properties, region_id, label",
    [
        ({"GEOID": 6037, "NAMELSAD": 12}, "6037", ""),
        ({"GEOID": True, "NAMELSAD": None}, "true", ""),
        ({"GEOID": 1.5, "NAMELSAD": "x"}, "1.5", "x"),
        ({"GEOID": {"a": [1, "b"]}}, '{"a":[1,"b"]}', ""),
        ({"GEOID": None, "NAMELSAD": "Kern County"}, "", "Kern County"),
        ({"NAME": "other"}, "", ""),
        (None, "", ""),
        ([1, 2], "", ""),
    ],
)
def test_ids_and_labels(tmp_path, properties, region_id, label):
    f = feature({"type": "Polygon", "coordinates": [RING]})
    f["properties"] = properties
    (r,) = load(tmp_path, collection(f))
    assert (r.region_id, r.label) == (region_id, label)


def test_configured_properties(tmp_path):
    config = nb.GeoJSONLoadConfig()
    config.region_id_property, config.label_property = "UACE20", "NAME20"
    (r,) = load(tmp_path, collection(feature({"type": "Polygon", "coordinates": [RING]},
                                             {"UACE20": "51445", "NAME20": "Los Angeles--Long Beach--Anaheim, CA",
                                              "GEOID": "x"})), config)
    assert (r.region_id, r.label) == ("51445", "Los Angeles--Long Beach--Anaheim, CA")
    assert "UACE20/NAME20" in nb.load_tiger_urban_areas.__doc__
    assert "load_regions_geojson" in nb.load_tiger_urban_areas.__doc__


@pytest.mark.parametrize(
    "geometry, kept",
    [
        (None, False),
        ("Polygon", False),
        ({"type": "Polygon"}, False),
        ({"type": "polygon", "coordinates": [RING]}, False),  # type names are case-sensitive
        ({"coordinates": [RING]}, False),                      # no type
        ({"type": "Polygon", "coordinates": []}, False),
        ({"type": "Polygon", "coordinates": None}, False),
        ({"type": "MultiPolygon", "coordinates": []}, False),
        ({"type": "MultiPolygon", "coordinates": [[]]}, False),
        ({"type": "Polygon", "coordinates": [RING[:2]]}, False),
        ({"type": "Polygon", "coordinates": [RING[:2] + [[1]]]}, False),     # a one-element position is skipped
        ({"type": "Polygon", "coordinates": [[[-118, 34], [-117, 34], [-118, 34]]]}, True),
        ({"type": "Polygon", "coordinates": [[p + [100.0] for p in RING]]}, True),  # altitude ignored
        ({"type": "Polygon", "coordinates": [[1, "a", None] + RING]}, True),        # scalars skipped
    ],
)
def test_usable_geometries(tmp_path, geometry, kept):
    regions = load(tmp_path, collection(feature(geometry, {"GEOID": "x"}),
                                        feature({"type": "Polygon", "coordinates": [RING]}, {"GEOID": "last"})))
    assert [r.region_id for r in regions] == (["x", "last"] if kept else ["last"])
    if kept:
        assert ring_of(regions[0])[0] == (34.0, -118.0)


def test_positions_keep_their_numbers(tmp_path):
    (r,) = load(tmp_path, collection(feature({"type": "Polygon", "coordinates": [
        [[-118, 34], [18446744073709551615, -9223372036854775808], [0.1, 1e-300]]]})))
    assert ring_of(r) == [(34.0, -118.0), (-9223372036854775808.0, 18446744073709551615.0), (1e-300, 0.1)]


@pytest.mark.parametrize(
    "document",
    [
        {"type": "FeatureCollection"},
        {"features": {"a": 1}},
        [collection(feature({"type": "Polygon", "coordinates": [RING]}))],
        "text",
        {"features": [1, None, "x", {"geometry": {"type": "Polygon", "coordinates": [RING]}},
                      {"properties": {}, "type": "Feature"}]},
    ],
)
def test_documents_without_usable_features(tmp_path, document):
    assert load(tmp_path, document) == []


def test_trailing_text_is_ignored(tmp_path):
    text = json.dumps(collection(feature({"type": "Polygon", "coordinates": [RING]}, {"GEOID": "a"}))) + " }}} junk"
    assert [r.region_id for r in load(tmp_path, None, text=text)] == ["a"]


GEOMETRY_ERRORS = [
    ('{"type": 5, "coordinates": []}', r"features\[1\]\.geometry\.type must be a string, got 5$"),
    ('{"type": "Polygon", "coordinates": [[[0, 0], [1, 1], ["a", 1], [2, 2]]]}',
     r'features\[1\]\.geometry\.coordinates\[0\]\[2\]\[0\] must be a number, got "a"$'),
    ('{"type": "Polygon", "coordinates": [[[true, 1], [1, 1], [2, 2]]]}',
     r"features\[1\]\.geometry\.coordinates\[0\]\[0\]\[0\] must be a number, got true$"),
    ('{"type": "Polygon", "coordinates": [[[0, null], [1, 1], [2, 2]]]}',
     r"features\[1\]\.geometry\.coordinates\[0\]\[0\]\[1\] must be a number, got null$"),
    ('{"type": "Polygon", "coordinates": [[{"x": 1, "y": 2}]]}',
     r'features\[1\]\.geometry\.coordinates\[0\]\[0\] must be an array \[lon, lat\], got \{"x":1,"y":2\}$'),
    ('{"type": "Polygon", "coordinates": [{"a": [0, 0], "b": [1, 1], "c": [2, 2], "d": [0, 0]}]}',
     r'features\[1\]\.geometry\.coordinates\[0\] must be an array of positions, '
     r'got \{"a":\[0,0\],"b":\[1,1\],"c":\[2,2\],"d":\[0\.\.\.$'),
    ('{"type": "Polygon", "coordinates": 7}', r"features\[1\]\.geometry\.coordinates must be an array, got 7$"),
    ('{"type": "Polygon", "coordinates": "ring"}',
     r'features\[1\]\.geometry\.coordinates must be an array, got "ring"$'),
    ('{"type": "Polygon", "coordinates": {"outer": 1}}',
     r'features\[1\]\.geometry\.coordinates must be an array, got \{"outer":1\}$'),
    ('{"type": "MultiPolygon", "coordinates": [5]}',
     r"features\[1\]\.geometry\.coordinates\[0\] must be an array, got 5$"),
    ('{"type": "MultiPolygon", "coordinates": [[[[0, 0], [1, 0], [0, 1], [0, "x"]]]]}',
     r'features\[1\]\.geometry\.coordinates\[0\]\[0\]\[3\]\[1\] must be a number, got "x"$'),
]


@pytest.mark.parametrize("geometry, message", GEOMETRY_ERRORS)
def test_members_of_the_wrong_kind_name_the_file_and_the_member(tmp_path, geometry, message):
    # The second feature is the bad one; the first loads, but no partial list comes back.
    good = json.dumps(feature({"type": "Polygon", "coordinates": [RING]}, {"GEOID": "a"}))
    path = tmp_path / "bad.geojson"
    path.write_text('{"features": [%s, {"geometry": %s, "properties": {}}]}' % (good, geometry))
    with pytest.raises(RuntimeError, match=f"^load_regions_geojson: {path}: {message}") as error:
        nb.load_regions_geojson(str(path))
    assert "json.exception" not in str(error.value)


@pytest.mark.parametrize(
    "text, where",
    [
        ('{"features": [', "line 1, column 15"),
        ("", "line 1, column 1"),
        ('{"features": [\n  {"geometry": nul}]}', "line 2, column 19"),
    ],
)
def test_malformed_json_raises_runtime_error_with_the_path_and_line(tmp_path, text, where):
    path = tmp_path / "bad.geojson"
    path.write_text(text)
    with pytest.raises(RuntimeError, match=f"^load_regions_geojson: {path}: .*parse error at {where}"):
        nb.load_regions_geojson(str(path))


def test_file_errors(tmp_path):
    missing = str(tmp_path / "missing.geojson")
    with pytest.raises(RuntimeError, match=f"^Cannot open GeoJSON file: {missing}$"):
        nb.load_regions_geojson(missing)
    with pytest.raises(RuntimeError, match="^Cannot open GeoJSON file: "):
        nb.load_tiger_states(missing)
    with pytest.raises(ValueError, match="NUL"):
        nb.load_regions_geojson(str(tmp_path / "a\0b"))


def expected_regions(path, id_key, label_key):
    """The regions a file should give, read with `json`."""
    with open(path) as f:
        document = json.load(f)
    out = []
    for f in document["features"]:
        g = f["geometry"]
        ring = g["coordinates"][0] if g["type"] == "Polygon" else g["coordinates"][0][0]
        value = f["properties"].get(id_key)
        label = f["properties"].get(label_key)
        out.append((value if isinstance(value, str) else "" if value is None else json.dumps(value),
                    label if isinstance(label, str) else "", ring))
    return out


@pytest.mark.parametrize(
    "loader, layer, id_key, label_key",
    [
        (nb.load_tiger_counties, "county", "GEOID", "NAMELSAD"),
        (nb.load_tiger_places, "county", "GEOID", "NAMELSAD"),
        (nb.load_tiger_states, "state", "STATEFP", "NAME"),
        (nb.load_tiger_cbsas, "state", "CBSAFP", "NAME"),
        (nb.load_tiger_urban_areas, "county", "UACE10", "NAME10"),
    ],
)
def test_tiger_loaders_on_census_files(data_dir, loader, layer, id_key, label_key):
    path = data_dir / "boundaries" / f"cb_2023_us_{layer}_20m.geojson"
    regions = loader(str(path))
    expected = expected_regions(path, id_key, label_key)
    assert len(regions) == len(expected) == {"county": 3222, "state": 52}[layer]
    assert [(r.region_id, r.label) for r in regions] == [e[:2] for e in expected]
    for k in range(0, len(regions), 97):
        assert ring_of(regions[k]) == [(lat, lon) for lon, lat in expected[k][2]]
    if loader is nb.load_tiger_counties:
        named = {r.region_id: r.label for r in regions}
        assert named["06037"] == "Los Angeles County" and named["36061"] == "New York County"
    if loader is nb.load_tiger_states:
        assert {r.region_id: r.label for r in regions}["06"] == "California"


def test_places_and_counties_are_one_loader(data_dir):
    path = str(data_dir / "boundaries" / "cb_2023_us_state_20m.geojson")
    a, b = nb.load_tiger_places(path), nb.load_tiger_counties(path)
    assert [(r.region_id, r.label, ring_of(r)) for r in a] == [(r.region_id, r.label, ring_of(r)) for r in b]
    assert a[0].region_id == "48"  # GEOID of the state file
