"""Edge capacities and confidence scores from OSM tags, and their Python classes."""

import ctypes
import locale
import math
import re

import numpy as np
import pytest

import _nubrix as nb
from osm_fixture_files import CAR, node_lines, write_fixture

HCM_PER_LANE = {
    "motorway": 2200.0, "motorway_link": 1800.0, "trunk": 2000.0, "trunk_link": 1600.0,
    "primary": 1700.0, "primary_link": 1400.0, "secondary": 1400.0, "secondary_link": 1200.0,
    "tertiary": 1100.0, "tertiary_link": 1000.0, "residential": 800.0, "unclassified": 800.0,
    "service": 400.0, "living_street": 300.0,
}
HCM_LANES = {k: 2.0 if k in ("motorway", "trunk", "primary") else 1.0 for k in HCM_PER_LANE}
PROFILE = dict(CAR, footway=5.0, track=15.0)

# (highway, extra tags in OPL form, capacity with CapacityConfig.hcm(), confidence)
EDGES = [
    ("motorway", "", 4400.0, 0.45),
    ("motorway", ",lanes=3", 6600.0, 0.55),
    ("residential", ",lanes=2;1", 1600.0, 0.3),
    ("tertiary", ",lanes=0", 1100.0, 0.3),
    ("tertiary", ",lanes=abc", 1100.0, 0.3),
    ("footway", "", 600.0, 0.2),
    ("footway", ",name=Path", 600.0, 0.4),
    ("track", ",lanes=4", 600.0, 0.3),
    ("primary", ",lanes=2.5", 4250.0, 0.55),
    ("primary", ",lanes=%20%3", 5100.0, 0.55),
    ("primary", ",lanes=+1", 1700.0, 0.55),
    ("primary", ",lanes=-1", 3400.0, 0.55),
    ("primary", ",lanes=100", 3400.0, 0.55),
    ("primary", ",lanes=99.5", 99.5 * 1700.0, 0.55),
    ("primary", ",lanes=nan", 3400.0, 0.55),
    ("primary", ",lanes=inf", 3400.0, 0.55),
    ("secondary", ",lanes=0x2", 2800.0, 0.55),
    ("secondary", ",lanes=1e1", 14000.0, 0.55),
    ("secondary", ",lanes=2%20%(peak%20%3)", 2800.0, 0.55),
    ("secondary", ",lanes=", 1400.0, 0.45),
    ("service", ",lanes=1e999", 400.0, 0.3),
    ("living_street", ",lanes=.5", 150.0, 0.3),
    ("primary", ",name=A,surface=paved,lanes=2,maxspeed=50", 3400.0, 1.0),
    ("trunk_link", ",name=B,surface=paved,lanes=1,maxspeed=50", 1600.0, 1.0),
    ("residential", ",name=C", 800.0, 0.4),
    ("secondary", "", 1400.0, 0.45),
    ("residential", ",name=,surface=,maxspeed=", 800.0, 0.2),
    ("unclassified", ",surface=gravel,maxspeed=30", 800.0, 0.45),
    ("Primary", ",name=D", 600.0, 0.4),
]


def edges_opl():
    """One one-way edge per row, in row order (nodes 2i+1 -> 2i+2, way i)."""
    coords = {i: (43.7 + 0.001 * i, 7.4 + 0.001 * (i % 7)) for i in range(1, 2 * len(EDGES) + 1)}
    ways = [f"w{i} v1 Thighway={h}{extra},oneway=yes Nn{2 * i + 1},n{2 * i + 2}"
            for i, (h, extra, _, _) in enumerate(EDGES)]
    return node_lines(coords) + "\n" + "\n".join(ways)


@pytest.fixture(scope="module")
def loaded(tmp_path_factory):
    path = write_fixture(edges_opl(), tmp_path_factory.mktemp("capacity"), "edges", "osm.pbf")
    graph, metadata = nb.load_osm_graph_with_metadata(str(path), dict(PROFILE, Primary=50.0))
    assert graph.edge_count == len(EDGES)
    # Edges sit in CSR order; node numbers follow OSM ids here, so that is row order.
    src, _, _ = graph.to_coo()
    coords = graph.node_coordinates()
    order = np.argsort(coords[src, 0])
    return graph, metadata, order


def test_capacity_table(loaded):
    _, metadata, order = loaded
    got = np.array(nb.estimate_capacity(metadata))[order]
    np.testing.assert_array_equal(got, [row[2] for row in EDGES])
    assert nb.estimate_capacity(metadata) == nb.estimate_capacity(metadata, nb.CapacityConfig.hcm())


def test_capacity_with_replaced_tables(loaded):
    _, metadata, order = loaded
    assert nb.estimate_capacity(metadata, nb.CapacityConfig()) == [600.0] * len(EDGES)
    config = nb.CapacityConfig()
    config.per_lane_capacity = {"motorway": 1000.0, "secondary": 900.0}
    config.default_lanes = {"motorway": 3.0}
    config.fallback_capacity = 7.0
    got = np.array(nb.estimate_capacity(metadata, config=config))[order]
    want = []
    for highway, extra, _, _ in EDGES:
        lanes = {"": 0, ",lanes=3": 3, ",lanes=0x2": 2, ",lanes=1e1": 10,
                 ",lanes=2%20%(peak%20%3)": 2}.get(extra, 0)
        if highway not in config.per_lane_capacity:
            want.append(7.0)
        elif lanes:
            want.append(lanes * config.per_lane_capacity[highway])
        else:  # secondary has no default lane count: one lane
            want.append(config.default_lanes.get(highway, 1.0) * config.per_lane_capacity[highway])
    np.testing.assert_array_equal(got, want)


def test_capacity_ignores_the_process_locale(loaded):
    _, metadata, _ = loaded
    before = nb.estimate_capacity(metadata)
    saved = locale.setlocale(locale.LC_ALL)
    try:
        locale.setlocale(locale.LC_ALL, "de_DE.utf8")
    except locale.Error:
        pytest.skip("the de_DE.utf8 locale is not installed")
    try:
        assert nb.estimate_capacity(metadata) == before  # "2.5" still reads 2.5 lanes
    finally:
        locale.setlocale(locale.LC_ALL, saved)


def test_confidence_table(loaded):
    graph, metadata, order = loaded
    confidence = nb.estimate_osm_confidence(graph, metadata)
    scores = np.array(confidence.scores)
    np.testing.assert_allclose(scores[order], [row[3] for row in EDGES], rtol=0, atol=1e-12)
    e = int(np.flatnonzero(np.isclose(scores, 0.45))[0])
    assert confidence.weight_multiplier(e) == pytest.approx(1.55, abs=1e-12)
    assert confidence.weight_multiplier(len(EDGES)) == 1.0
    assert confidence.scores is not confidence.scores


def test_confidence_with_metadata_of_another_graph_is_refused(loaded):
    _, metadata, _ = loaded
    n = len(EDGES)
    bigger = nb.Graph.from_edges(2 * n, [(i, i + 1, 1.0) for i in range(2 * n - 1)])
    empty = nb.Graph.from_edges(0, [])
    for other, m in ((bigger, 2 * n - 1), (empty, 0)):
        with pytest.raises(ValueError, match=re.escape(
                f"estimate_osm_confidence: metadata must have one entry per edge ({m}), got {n}")):
            nb.estimate_osm_confidence(other, metadata)


def test_confidence_from_array():
    c = nb.confidence_from_array([1.0, 0.25, 3.0, -1.0, math.nan])
    assert c.scores[:4] == [1.0, 0.25, 3.0, -1.0] and math.isnan(c.scores[4])
    assert [c.weight_multiplier(i) for i in range(4)] == [1.0, 1.75, -1.0, 3.0]
    assert nb.confidence_from_array(np.array([0.5, 0.75])).scores == [0.5, 0.75]
    empty = nb.confidence_from_array([])
    assert empty.scores == [] and empty.weight_multiplier(0) == 1.0
    with pytest.raises(TypeError):
        empty.weight_multiplier(-1)
    with pytest.raises(TypeError):
        nb.confidence_from_array("0.5")
    with pytest.raises(AttributeError):
        empty.scores = [1.0]


def test_capacity_config_fields():
    default = nb.CapacityConfig()
    assert (default.per_lane_capacity, default.default_lanes, default.fallback_capacity) == ({}, {}, 600.0)
    hcm = nb.CapacityConfig.hcm()
    assert hcm.per_lane_capacity == HCM_PER_LANE and hcm.default_lanes == HCM_LANES
    assert hcm.fallback_capacity == 600.0
    table = hcm.per_lane_capacity
    table["footway"] = 100.0
    assert "footway" not in hcm.per_lane_capacity
    hcm.per_lane_capacity = table
    assert hcm.per_lane_capacity["footway"] == 100.0
    assert "footway" not in nb.CapacityConfig.hcm().per_lane_capacity
    for name in ("per_lane_capacity", "default_lanes", "fallback_capacity"):
        assert getattr(nb.CapacityConfig, name).__doc__
    with pytest.raises(TypeError):
        nb.CapacityConfig.hcm().fallback_capacity = "x"


# --- Monaco, against the tables -----------------------------------------------------------

def c_strtod(text):
    """The C library's reading of the number at the start of `text`, and the number of
    bytes it used (the test process keeps the C numeric locale)."""
    libc = ctypes.CDLL(None)
    libc.strtod.restype = ctypes.c_double
    libc.strtod.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
    buf = ctypes.create_string_buffer(text.encode())
    end = ctypes.c_void_p()
    value = libc.strtod(buf, ctypes.byref(end))
    return value, end.value - ctypes.addressof(buf)


def reference_capacity(highway, lanes):
    if highway not in HCM_PER_LANE:
        return 600.0
    n = 0.0
    if lanes:
        value, consumed = c_strtod(lanes)
        if consumed and 0.0 < value < 100.0:
            n = value
    return (n if n > 0 else HCM_LANES[highway]) * HCM_PER_LANE[highway]


@pytest.fixture(scope="module")
def monaco(monaco_pbf):
    return nb.load_osm_graph_with_metadata(str(monaco_pbf))


def test_monaco_capacities_and_confidence(monaco):
    graph, metadata = monaco
    highway, lanes = metadata["highway"], metadata.get("lanes")
    assert len(highway) == graph.edge_count
    capacity = nb.estimate_capacity(metadata)
    want = [reference_capacity(h, lanes[i] if lanes else "") for i, h in enumerate(highway)]
    assert capacity == want

    major = {"motorway", "motorway_link", "trunk", "trunk_link", "primary", "primary_link",
             "secondary", "secondary_link"}
    cols = {k: metadata.get(k) or [""] * graph.edge_count for k in ("name", "surface", "lanes", "maxspeed")}
    want = []
    for i, h in enumerate(highway):
        x = 0.45 if h in major else 0.2
        x += 0.2 * bool(cols["name"][i]) + 0.15 * bool(cols["surface"][i])
        x += 0.1 * bool(cols["lanes"][i]) + 0.1 * bool(cols["maxspeed"][i])
        want.append(min(x, 1.0))
    np.testing.assert_allclose(nb.estimate_osm_confidence(graph, metadata).scores, want, atol=1e-12)
