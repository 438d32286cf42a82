"""File and folder names: every argument and config field that names a file or a
folder takes str, bytes and any os.PathLike (pathlib.Path, a class of one's own
returning str or bytes), and a name that is not UTF-8 reaches the file system as
the bytes it is (as os.fsencode gives them). Errors show such a name with \\xNN
escapes; anything else is a TypeError."""
import json
import os
import pathlib
import pickle

import numpy as np
import pytest

import _nubrix as nb
from osm_fixture_files import CAR

LATIN1 = b"caf\xe9"  # not UTF-8


class FsPathLike:
    """A path-like object of our own."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


KINDS = {
    "str": os.fsdecode,
    "bytes": os.fsencode,
    "pathlib": lambda p: pathlib.Path(os.fsdecode(p)),
    "pathlike-str": lambda p: FsPathLike(os.fsdecode(p)),
    "pathlike-bytes": lambda p: FsPathLike(os.fsencode(p)),
}


# --- inputs written at an OS path (bytes) -----------------------------------------------


def write(path, data):
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def small_graph():
    return nb.Graph.from_coo(3, np.array([0, 1, 2], np.uint32), np.array([1, 2, 0], np.uint32),
                             np.array([1.5, 2.0, 0.5]), np.array([[43.5, 7.5], [43.6, 7.6], [43.7, 7.4]]))


OPL = ("n1 v1 x7.40 y43.70\nn2 v1 x7.41 y43.70\nn3 v1 x7.41 y43.71\n"
       "w1 v1 Nn1,n2,n3 Thighway=residential,name=Main\n")
GEOJSON = json.dumps({"type": "FeatureCollection", "features": [
    {"type": "Feature",
     "properties": {"GEOID": "01", "NAMELSAD": "A County", "STATEFP": "01", "NAME": "A", "CBSAFP": "1",
                    "UACE10": "1", "NAME10": "A"},
     "geometry": {"type": "Polygon", "coordinates": [[[7.0, 43.0], [8.0, 43.0], [8.0, 44.0], [7.0, 43.0]]]}}]})
AIRPORTS = "1,a,a,a,AAA,A,0.0,0.0\n2,b,b,b,BBB,B,1.0,1.0\n"
ROUTES = "X,1,AAA,1,BBB,2,,0,\n"
GRIDSFM = json.dumps({"bus": {"1": {"bus_i": 1, "lat": 0, "lon": 0}, "2": {"bus_i": 2, "lat": 0, "lon": 1}},
                      "branch": {"x": {"f_bus": 1, "t_bus": 2, "rate_a": 0.5}}})
OPFDATA = json.dumps({"grid": {"nodes": {"bus": [[1.0]] * 3},
                               "edges": {"ac_line": {"senders": [0], "receivers": [1],
                                                     "features": [[0, 0, 0, 0, 3.0, 4.0, 2.5]]}}},
                      "solution": {}})
ITDK_NODES = "node N1:  10.0.0.1\nnode N2:  10.0.0.2\n"
ITDK_LINKS = "link L1:  N1 N2\n"
GTFS = {
    "stops": "stop_id,stop_lat,stop_lon\nA,1.0,10.0\nB,2.0,20.0\n",
    "routes": "route_id,route_type\nR,3\n",
    "trips": "route_id,trip_id\nR,T1\n",
    "stop_times": "trip_id,arrival_time,departure_time,stop_id,stop_sequence\nT1,08:00:00,08:00:00,A,1\n"
                  "T1,08:05:00,08:05:00,B,2\n",
}


def summary(result):
    """A comparable form of what a loader returns."""
    if isinstance(result, nb.Graph):
        return [a.tolist() for a in result.to_coo()], result.node_coordinates().tolist()
    if isinstance(result, (tuple, list)):
        return [summary(x) for x in result]
    if isinstance(result, nb.RegionSpec):
        return result.region_id, result.label, [(c.lat, c.lon) for c in result.boundary.vertices]
    if isinstance(result, nb.RegionAssignment):
        return list(result.region_index), [summary(r) for r in result.regions]
    if isinstance(result, nb.ElevationData):
        return list(result.node_elevation)
    if isinstance(result, nb.CH):
        return repr(result)
    return result


def read(path):
    with open(path, "rb") as f:
        return f.read()


def itdk_config(nodes, links):
    c = nb.ItdkConfig()
    c.nodes_path, c.links_path = nodes, links
    return c


def gtfs_config(folder):
    c = nb.GtfsConfig()
    c.dir = folder
    return c


def srtm_graph():
    return nb.Graph.from_coo(2, np.array([0], np.uint32), np.array([1], np.uint32), np.array([1.0]),
                             np.array([[43.5, 7.5], [43.25, 7.75]]))


def assignment():
    spec = nb.RegionSpec()
    spec.region_id, spec.label = "r", "R"
    p = nb.Polygon()
    p.vertices = [nb.Coord(43.0, 7.0), nb.Coord(43.0, 8.0), nb.Coord(44.0, 8.0)]
    spec.boundary = p
    return nb.assign_nodes_to_regions(small_graph(), [spec])


def fragility_results():
    g = small_graph()
    ch = nb.build_ch(g)
    return [nb.route_fragility(ch, nb.ShortcutIndex(ch), g, 0, 2)], [(0, 2)]


# name -> (file names, how to write them at OS paths, the call given path-like objects).
# A case whose call writes (a saver) returns the bytes it wrote.
CASES = {
    "Graph.from_csv": (["edges.csv"], lambda p: write(p[0], "source,target,weight\n0,1,1.5\n1,2,2\n"),
                       lambda a, p: nb.Graph.from_csv(a[0])),
    "Graph.save": (["graph.nbrx"], None, lambda a, p: (small_graph().save(a[0]), read(p[0]))[1]),
    "Graph.load": (["graph.nbrx"], lambda p: small_graph().save(p[0]), lambda a, p: nb.Graph.load(a[0])),
    "CH.save": (["graph.nbch"], None, lambda a, p: (nb.build_ch(small_graph()).save(a[0]), read(p[0]))[1]),
    "CH.load": (["graph.nbch"], lambda p: nb.build_ch(small_graph()).save(p[0]), lambda a, p: nb.CH.load(a[0])),
    "load_osm_graph": (["roads.opl"], lambda p: write(p[0], OPL), lambda a, p: nb.load_osm_graph(a[0], CAR)),
    "load_osm_graph_with_metadata": (["roads.opl"], lambda p: write(p[0], OPL),
                                     lambda a, p: nb.load_osm_graph_with_metadata(a[0])[1]["name"]),
    "load_regions_geojson": (["regions.geojson"], lambda p: write(p[0], GEOJSON),
                             lambda a, p: nb.load_regions_geojson(a[0])),
    "load_tiger_counties": (["c.geojson"], lambda p: write(p[0], GEOJSON), lambda a, p: nb.load_tiger_counties(a[0])),
    "load_tiger_states": (["s.geojson"], lambda p: write(p[0], GEOJSON), lambda a, p: nb.load_tiger_states(a[0])),
    "load_tiger_cbsas": (["m.geojson"], lambda p: write(p[0], GEOJSON), lambda a, p: nb.load_tiger_cbsas(a[0])),
    "load_tiger_places": (["p.geojson"], lambda p: write(p[0], GEOJSON), lambda a, p: nb.load_tiger_places(a[0])),
    "load_tiger_urban_areas": (["u.geojson"], lambda p: write(p[0], GEOJSON),
                               lambda a, p: nb.load_tiger_urban_areas(a[0])),
    "save_region_assignment": (["a.nubr"], None,
                               lambda a, p: (nb.save_region_assignment(assignment(), a[0]), read(p[0]))[1]),
    "load_region_assignment": (["a.nubr"], lambda p: nb.save_region_assignment(assignment(), p[0]),
                               lambda a, p: nb.load_region_assignment(a[0])),
    "save_elevation": (["e.nelv"], None,
                       lambda a, p: (nb.save_elevation(nb.elevation_from_array([1.0, 2.5]), a[0]), read(p[0]))[1]),
    "load_elevation": (["e.nelv"], lambda p: nb.save_elevation(nb.elevation_from_array([1.0, 2.5]), p[0]),
                       lambda a, p: nb.load_elevation(a[0])),
    "load_srtm_elevation": (["srtm", "srtm/N43E007.hgt"],
                            lambda p: (os.mkdir(p[0]), write(p[1], (np.arange(1201 * 1201) % 3000).astype(">i2")
                                                             .tobytes())),
                            lambda a, p: nb.load_srtm_elevation(srtm_graph(), a[0])),
    "load_gridsfm_network": (["model.json"], lambda p: write(p[0], GRIDSFM),
                             lambda a, p: nb.load_gridsfm_network(a[0])),
    "load_opfdata_graph": (["opf.json"], lambda p: write(p[0], OPFDATA), lambda a, p: nb.load_opfdata_graph(a[0])),
    "load_openflights_network": (["airports.dat", "routes.dat"],
                                 lambda p: (write(p[0], AIRPORTS), write(p[1], ROUTES)),
                                 lambda a, p: nb.load_openflights_network(a[0], a[1])),
    "load_openflights_network_ex": (["airports.dat", "routes.dat"],
                                    lambda p: (write(p[0], AIRPORTS), write(p[1], ROUTES)),
                                    lambda a, p: nb.load_openflights_network_ex(a[0], a[1])),
    "ItdkConfig": (["r.nodes", "r.links"], lambda p: (write(p[0], ITDK_NODES), write(p[1], ITDK_LINKS)),
                   lambda a, p: nb.load_caida_itdk(itdk_config(a[0], a[1]))),
    "GtfsConfig.dir": (["feed"] + [f"feed/{n}.txt" for n in GTFS],
                       lambda p: (os.mkdir(p[0]), [write(f, GTFS[n]) for f, n in zip(p[1:], GTFS)]),
                       lambda a, p: nb.load_gtfs_network(gtfs_config(a[0]))),
    "write_fragility_jsonl": (["out.jsonl"], None,
                              lambda a, p: (nb.write_fragility_jsonl(*fragility_results(), a[0]), read(p[0]))[1]),
}


def os_paths(folder, names, latin1):
    """The OS paths (bytes) of the case's files in a folder of their own; with
    `latin1`, the folder's and each top-level name start with bytes that are not
    UTF-8 (names inside a top-level folder stay as the format wants them)."""
    prefix = LATIN1 + b"-" if latin1 else b""
    base = os.fsencode(folder) + b"/" + prefix + b"dir"
    os.mkdir(base)
    paths = []
    for name in names:
        head, _, tail = name.partition("/")
        paths.append(base + b"/" + prefix + os.fsencode(head) + (b"/" + os.fsencode(tail) if tail else b""))
    return paths


def run_case(name, folder, kind, latin1):
    names, prepare, call = CASES[name]
    paths = os_paths(folder, names, latin1)
    if prepare is not None:
        prepare(paths)
    return summary(call([KINDS[kind](p) for p in paths], paths))


@pytest.fixture(scope="module")
def expected(tmp_path_factory):
    """Each case with plain str paths."""
    return {name: run_case(name, tmp_path_factory.mktemp("plain"), "str", False) for name in CASES}


@pytest.mark.parametrize("latin1", [False, True], ids=["ascii", "latin1"])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name", CASES)
def test_path_kinds(expected, tmp_path, name, kind, latin1):
    assert run_case(name, tmp_path, kind, latin1) == expected[name]


def test_expected_results_are_real(expected):
    """The reference results hold what the files say (so equal results mean something)."""
    assert expected["Graph.from_csv"][0] == [[0, 1], [1, 2], [1.5, 2.0]]
    assert expected["load_osm_graph_with_metadata"] == ["Main"] * 4
    assert expected["load_elevation"] == [1.0, 2.5]
    assert expected["load_srtm_elevation"] != [] and not any(map(np.isnan, expected["load_srtm_elevation"]))
    assert expected["load_region_assignment"][0] == [0, -1, -1]
    assert expected["load_regions_geojson"][0][:2] == ("01", "A County")
    assert len(expected["GtfsConfig.dir"][0][0][0]) == 1
    assert expected["write_fragility_jsonl"].count(b"\n") == 1


# The calls that read a file, with a name that is missing.
READERS = {
    "Graph.from_csv": lambda p: nb.Graph.from_csv(p),
    "Graph.load": lambda p: nb.Graph.load(p),
    "CH.load": lambda p: nb.CH.load(p),
    "load_osm_graph": lambda p: nb.load_osm_graph(p + b".opl", CAR),
    "load_osm_graph_with_metadata": lambda p: nb.load_osm_graph_with_metadata(p + b".opl"),
    "load_regions_geojson": lambda p: nb.load_regions_geojson(p),
    "load_tiger_counties": lambda p: nb.load_tiger_counties(p),
    "load_region_assignment": lambda p: nb.load_region_assignment(p),
    "load_elevation": lambda p: nb.load_elevation(p),
    "load_srtm_elevation": lambda p: nb.load_srtm_elevation(srtm_graph(), p),
    "load_gridsfm_network": lambda p: nb.load_gridsfm_network(p),
    "load_opfdata_graph": lambda p: nb.load_opfdata_graph(p),
    "load_openflights_network": lambda p: nb.load_openflights_network(p, p),
    "load_caida_itdk": lambda p: nb.load_caida_itdk(itdk_config(p, p)),
    "load_gtfs_network": lambda p: nb.load_gtfs_network(gtfs_config(p)),
}


@pytest.mark.parametrize("name", READERS)
def test_missing_latin1_name_is_shown_escaped(tmp_path, name):
    missing = os.fsencode(tmp_path) + b"/" + LATIN1 + b"-missing"
    with pytest.raises(Exception) as info:
        READERS[name](missing)
    assert not isinstance(info.value, (UnicodeError, TypeError)), info.value
    assert "caf\\xe9-missing" in str(info.value)


# Each call with a path argument of a wrong type.
WRONG = {
    "Graph.from_csv": lambda x: nb.Graph.from_csv(x),
    "Graph.save": lambda x: small_graph().save(x),
    "Graph.load": lambda x: nb.Graph.load(x),
    "CH.save": lambda x: nb.build_ch(small_graph()).save(x),
    "CH.load": lambda x: nb.CH.load(x),
    "load_osm_graph": lambda x: nb.load_osm_graph(x, CAR),
    "load_osm_graph_with_metadata": lambda x: nb.load_osm_graph_with_metadata(x),
    "load_regions_geojson": lambda x: nb.load_regions_geojson(x),
    "load_tiger_urban_areas": lambda x: nb.load_tiger_urban_areas(x),
    "save_region_assignment": lambda x: nb.save_region_assignment(assignment(), x),
    "load_region_assignment": lambda x: nb.load_region_assignment(x),
    "save_elevation": lambda x: nb.save_elevation(nb.elevation_from_array([1.0]), x),
    "load_elevation": lambda x: nb.load_elevation(x),
    "load_srtm_elevation": lambda x: nb.load_srtm_elevation(srtm_graph(), x),
    "load_gridsfm_network": lambda x: nb.load_gridsfm_network(x),
    "load_opfdata_graph": lambda x: nb.load_opfdata_graph(x),
    "load_openflights_network": lambda x: nb.load_openflights_network("a.dat", x),
    "load_openflights_network_ex": lambda x: nb.load_openflights_network_ex(x, "r.dat"),
    "write_fragility_jsonl": lambda x: nb.write_fragility_jsonl([], [], x),
    "ItdkConfig.nodes_path": lambda x: setattr(nb.ItdkConfig(), "nodes_path", x),
    "ItdkConfig.links_path": lambda x: setattr(nb.ItdkConfig(), "links_path", x),
    "ItdkConfig.nodes_geo_path": lambda x: setattr(nb.ItdkConfig(), "nodes_geo_path", x),
    "GtfsConfig.dir": lambda x: setattr(nb.GtfsConfig(), "dir", x),
    "OSMConfig.pbf_path": lambda x: setattr(nb.OSMConfig(), "pbf_path", x),
}


@pytest.mark.parametrize("value", [3, None, 1.5, ["a"], bytearray(b"a"), FsPathLike(3)],
                         ids=["int", "None", "float", "list", "bytearray", "fspath-int"])
@pytest.mark.parametrize("name", WRONG)
def test_wrong_types_are_type_errors(name, value):
    with pytest.raises(TypeError):
        WRONG[name](value)


class FailingPath:
    """A path-like object whose __fspath__ raises, as a lazy path of a user's may."""

    def __fspath__(self):
        raise LookupError("no such dataset in the user's catalogue")


@pytest.mark.parametrize("name", WRONG)
def test_the_error_of_a_failing_fspath_comes_through(name):
    with pytest.raises(LookupError, match="^no such dataset in the user's catalogue$"):
        WRONG[name](FailingPath())


def test_a_lone_surrogate_that_names_nothing_is_refused():
    # os.fsencode refuses it the same way.
    with pytest.raises(UnicodeEncodeError):
        os.fsencode("\ud800")
    with pytest.raises(UnicodeEncodeError):
        nb.Graph.load("\ud800")


@pytest.mark.parametrize("config, field", [
    (nb.ItdkConfig, "nodes_path"), (nb.ItdkConfig, "links_path"), (nb.ItdkConfig, "nodes_geo_path"),
    (nb.GtfsConfig, "dir"), (nb.OSMConfig, "pbf_path"),
])
@pytest.mark.parametrize("kind", KINDS)
def test_config_path_fields(config, field, kind):
    """Set from any kind, read back as os.fsdecode gives it; the state keeps the bytes."""
    c = config()
    name = b"/data/" + LATIN1 + b"/feed"
    setattr(c, field, KINDS[kind](name))
    assert getattr(c, field) == os.fsdecode(name) and os.fsencode(getattr(c, field)) == name
    assert name in c.__getstate__()[2]
    other = config()
    setattr(other, field, os.fsdecode(name))
    assert other == c and repr(os.fsdecode(name)) in repr(c)
    assert pickle.loads(pickle.dumps(c)) == c
