"""Bad input to the file loaders, as a careless user or an attacker hands it in:
JSON nested without end, bytes that are not UTF-8 quoted in messages, directories
and FIFOs where files are expected, and SRTM directories that are not there."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import _nubrix as nb
from graph_helpers import located_graph

BOUND = 512  # arrays and objects inside one another that a JSON loader accepts
RING = [[-118.0, 34.0], [-117.0, 34.0], [-117.0, 35.0], [-118.0, 34.0]]


def run_python(code, *args, timeout=120):
    """Runs code in a fresh interpreter that imports the same module."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], capture_output=True,
                          text=True, timeout=timeout)


def nested(depth, inner="1"):
    return "[" * depth + inner + "]" * depth


def geojson_with_id(region_id):
    return ('{"type": "FeatureCollection", "features": [{"type": "Feature", "properties": {"GEOID": %s}, '
            '"geometry": {"type": "Polygon", "coordinates": %s}}]}' % (region_id, json.dumps([RING])))


def gridsfm_with_lat(lat):
    return '{"bus": {"1": {"bus_i": 1, "lat": %s, "lon": 2}}, "branch": {}}' % lat


def opfdata_with_sender(sender):
    return '{"grid": {"nodes": {"bus": [[], []]}, "edges": {"ac_line": {"senders": [%s], "receivers": [1]}}}}' % sender


# --- nesting -------------------------------------------------------------------------


DEEP = 100_000

# (loader, document with a value nested DEEP levels, message before the nesting text)
NESTED_DOCUMENTS = [
    ("load_regions_geojson", geojson_with_id(nested(DEEP)), "load_regions_geojson: {path}: "),
    ("load_tiger_counties", geojson_with_id(nested(DEEP)), "load_regions_geojson: {path}: "),
    ("load_regions_geojson", '{"unread": %s, "features": []}' % nested(DEEP), "load_regions_geojson: {path}: "),
    ("load_gridsfm_network", gridsfm_with_lat(nested(DEEP)), "Invalid JSON in GridSFM model file '{path}': "),
    ("load_opfdata_graph", opfdata_with_sender(nested(DEEP)), "OPFData: invalid JSON in {path}: "),
    ("load_opfdata_graph", '{"grid": ' + '{"x": ' * DEEP + "1" + "}" * DEEP + "}", "OPFData: invalid JSON in {path}: "),
]


@pytest.mark.parametrize("loader, text, prefix", NESTED_DOCUMENTS,
                         ids=["region-id", "tiger", "unread-member", "gridsfm-lat", "opfdata-sender", "objects"])
def test_json_nested_without_end_is_refused_naming_the_file(tmp_path, loader, text, prefix):
    # Turning such a value into text, or copying it, recursed once per level and
    # overflowed the stack: run where a crash cannot take the test run with it.
    path = tmp_path / "deep.json"
    path.write_text(text)
    child = run_python("""
        import sys
        import _nubrix as nb
        try:
            getattr(nb, sys.argv[1])(sys.argv[2])
            print("loaded")
        except Exception as e:
            print(type(e).__name__, e)
    """, loader, path)
    assert child.returncode == 0, child.stderr[-2000:]
    out = child.stdout.strip()
    column, opened = None, 0
    for i, c in enumerate(text):  # the bracket or brace that goes past the bound
        opened += c in "[{"
        opened -= c in "]}"
        if opened > BOUND:
            column = i + 1
            break
    assert out == ("RuntimeError " + prefix.format(path=path) +
                   f"arrays and objects nested more than {BOUND} deep at line 1, column {column}")


@pytest.mark.parametrize("depth, loads", [(BOUND - 4, True), (BOUND - 3, False)])
def test_nesting_up_to_the_bound_loads(tmp_path, depth, loads):
    # Root, "features", the feature and "properties" take four levels.
    value = json.loads(nested(depth - 2, '{"a": [6037, "06", null, true]}'))
    path = tmp_path / "deep.geojson"
    path.write_text(geojson_with_id(json.dumps(value)).replace("\n", ""))
    if loads:
        (region,) = nb.load_regions_geojson(str(path))
        assert region.region_id == json.dumps(value, separators=(",", ":"))
    else:
        with pytest.raises(RuntimeError, match=f"nested more than {BOUND} deep at line 1, column"):
            nb.load_regions_geojson(str(path))


def test_nesting_is_counted_across_lines(tmp_path):
    path = tmp_path / "deep.json"
    path.write_text('{"bus": {},\n "branch": {},\n  "x": ' + "[\n" * 600 + "]" * 600 + "}")
    # The k-th bracket, on line k + 2, opens level k + 1.
    with pytest.raises(RuntimeError, match=f"nested more than {BOUND} deep at line {BOUND + 2}, column 1$"):
        nb.load_gridsfm_network(str(path))


# --- bytes that are not UTF-8 ----------------------------------------------------------


def shown(raw):
    """How a message shows bytes: UTF-8 as it is, any other byte as \\xNN."""
    return raw.decode("utf-8", "backslashreplace")


def latin1_dir(tmp_path):
    """A directory whose name holds the Latin-1 e-acute, as bytes."""
    d = os.fsencode(tmp_path) + b"/donn\xe9es"
    os.mkdir(d)
    return d


def write(path, content):
    with open(path, "wb") as f:
        f.write(content)
    return path


def geojson_case(tmp_path, loader):
    path = write(os.fsencode(tmp_path / "regions.geojson"),
                 b'{"features": [\n  {"properties": {"GEOID": "1", "NAME": "Caf\xe9"}}\n]}')
    return lambda: loader(path), path, "line 2"


def gridsfm_case(tmp_path):
    path = write(os.fsencode(tmp_path / "grid.json"), b'{"bus": {\n"Bus \xe9": {}}, "branch": {}}')
    return lambda: nb.load_gridsfm_network(path), path, "line 2"


def opfdata_case(tmp_path):
    path = write(os.fsencode(tmp_path / "opf.json"), b'{"grid": {"nodes": {"bus": [\n\n["\xe9"]]}}}')
    return lambda: nb.load_opfdata_graph(path), path, "line 3"


def gtfs_case(tmp_path):
    feed = latin1_dir(tmp_path)
    write(feed + b"/stops.txt", b"stop_id,stop_name,stop_lat,stop_lon\nA,Caf\xe9,1.0,2.0\nB,Gare,4\xe9,2.0\n")
    write(feed + b"/routes.txt", b"route_id,route_type\nR,3\n")
    write(feed + b"/trips.txt", b"route_id,trip_id\nR,T\n")
    write(feed + b"/stop_times.txt", b"trip_id,stop_id,stop_sequence,arrival_time,departure_time\n"
                                     b"T,A,1,08:00:00,08:00:00\n")
    config = nb.GtfsConfig()
    config.dir = feed
    return lambda: nb.load_gtfs_network(config), feed + b"/stops.txt", 'line 3: stop_lat is not a number: "4\\xe9"'


def openflights_case(tmp_path):
    # Odd airport rows are skipped without a report, so the error left to quote
    # outside bytes is the missing routes file.
    airports = write(os.fsencode(tmp_path / "airports.dat"), b'1,"Caf\xe9","X","Y","AAA","AAAA",1.0,2.0\n')
    routes = latin1_dir(tmp_path) + b"/routes.dat"  # missing: an error naming it
    return lambda: nb.load_openflights_network(airports, routes), routes, ""


def itdk_case(tmp_path):
    config = nb.ItdkConfig()
    config.nodes_path = write(os.fsencode(tmp_path / "x.nodes"), b"node N1:  1.2.3.4\n")
    config.links_path = write(os.fsencode(tmp_path / "x.links"), b"link L1:  N1 N1\n")
    geo = latin1_dir(tmp_path) + b"/x.nodes.geo"  # missing: an error naming it
    config.nodes_geo_path = geo
    return lambda: nb.load_caida_itdk(config), geo, ""


@pytest.mark.parametrize("case", [
    lambda t: geojson_case(t, nb.load_regions_geojson),
    lambda t: geojson_case(t, nb.load_tiger_states),
    gridsfm_case, opfdata_case, gtfs_case, openflights_case, itdk_case,
], ids=["geojson", "tiger", "gridsfm", "opfdata", "gtfs", "openflights", "itdk"])
def test_bytes_that_are_not_utf8_show_escaped_with_the_file_and_line(tmp_path, case):
    # Such a byte once turned the whole error into a UnicodeDecodeError that named
    # neither the file nor the line.
    call, path, where = case(tmp_path)
    with pytest.raises(RuntimeError) as error:
        call()
    message = str(error.value)
    assert shown(path) in message and "\\xe9" in message
    assert where in message


def test_a_value_error_keeps_its_type_with_escaped_bytes(tmp_path):
    path = write(latin1_dir(tmp_path) + b"/grid.json",
                 b'{"bus": {"1": {"bus_i": 1, "lat": 0, "lon": 0}}, '
                 b'"branch": {"k7": {"f_bus": 1, "t_bus": 1, "length_km": -2.5}}}')
    with pytest.raises(ValueError, match=r"^load_gridsfm_network: branch 'k7' has length_km -2\.5 in .*/donn\\xe9es/"):
        nb.load_gridsfm_network(path)


# --- directories and FIFOs -------------------------------------------------------------


@pytest.mark.parametrize("call", [
    lambda d: nb.load_regions_geojson(d),
    lambda d: nb.load_tiger_counties(d),
    lambda d: nb.load_osm_graph(d, {"primary": 50.0}),
    lambda d: nb.load_osm_graph_with_metadata(d, {"primary": 50.0}),
    lambda d: nb.load_gridsfm_network(d),
    lambda d: nb.load_opfdata_graph(d),
], ids=["geojson", "tiger", "osm", "osm-metadata", "gridsfm", "opfdata"])
@pytest.mark.parametrize("name", ["plain", "boundaries.geojson", "monaco.osm.pbf"])
def test_a_directory_given_as_a_file_is_called_a_directory(tmp_path, call, name):
    directory = tmp_path / name
    directory.mkdir()
    with pytest.raises(RuntimeError, match=f"^(Cannot open|OPFData: cannot open) .*file: {directory} is a directory$"):
        call(str(directory))


TILE = "N10E020.hgt"


@pytest.mark.parametrize("make, message", [
    (lambda p: p.mkdir(), "is a directory"),
    (lambda p: os.mkfifo(p), r"is not a regular file \(a FIFO, socket or device\)"),
    (lambda p: p.symlink_to("/dev/zero"), r"is not a regular file \(a FIFO, socket or device\)"),
], ids=["directory", "fifo", "device"])
def test_a_tile_that_is_no_regular_file_is_refused_unread(tmp_path, make, message):
    # Opening a FIFO waits for a writer: the call hung for ever. A child process
    # with a timeout keeps a regression from hanging the test run.
    make(tmp_path / TILE)
    child = run_python("""
        import sys
        import _nubrix as nb
        g = nb.Graph.from_coo(1, [], [], [], coords=[(10.5, 20.5)])
        try:
            nb.load_srtm_elevation(g, sys.argv[1])
            print("loaded")
        except RuntimeError as e:
            print(e)
    """, tmp_path, timeout=60)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.strip().startswith(f"Cannot open HGT file: {tmp_path / TILE} ")
    assert child.stdout.strip().endswith(message.replace("\\", ""))


def test_srtm_directory_that_is_missing_empty_or_a_file(tmp_path):
    g = located_graph([(10.5, 20.5), (11.5, 20.5)])
    with pytest.raises(RuntimeError, match=f"^SRTM directory not found: {tmp_path / 'missing'}$"):
        nb.load_srtm_elevation(g, str(tmp_path / "missing"))
    with pytest.raises(ValueError, match="^load_srtm_elevation: srtm_dir must name the directory"):
        nb.load_srtm_elevation(g, "")
    tile = tmp_path / TILE
    tile.write_bytes(b"")
    with pytest.raises(RuntimeError, match=f"^SRTM directory path is not a directory: {tile}$"):
        nb.load_srtm_elevation(g, str(tile))
    # An existing directory without the tiles: each node stays NaN.
    (tmp_path / "empty").mkdir()
    assert all(v != v for v in nb.load_srtm_elevation(g, str(tmp_path / "empty")).node_elevation)
