"""Small OSM files in every format and compression the road loader reads.

Each fixture starts as one hand-written OPL text. OPL itself and O5M (written here,
osmium-tool cannot write it) are produced in Python, gzip and bzip2 with Python's
own modules; OSM XML and PBF come from osmium-tool.

Locations outside [-90, 90] x [-180, 180] survive only O5M and XML: the OPL reader
treats them as missing and osmium-tool's writers leave them out. A fixture that
needs one is therefore made in OUT_OF_RANGE_FORMATS, its XML written here.
"""

import bz2
import functools
import gzip
import re
import shutil
import subprocess
from pathlib import Path
from xml.sax.saxutils import escape

import numpy as np

EARTH_DIAMETER_M = 12_742_000.0
CAPTURED_KEYS = ("bridge", "highway", "lanes", "maxspeed", "name", "ref", "surface", "tunnel")

CAR = {
    "motorway": 110.0, "motorway_link": 60.0, "trunk": 90.0, "trunk_link": 50.0,
    "primary": 70.0, "primary_link": 45.0, "secondary": 60.0, "secondary_link": 40.0,
    "tertiary": 50.0, "tertiary_link": 35.0, "residential": 30.0, "unclassified": 40.0,
    "service": 20.0, "living_street": 10.0,
}

FORMATS = ("opl", "opl.gz", "opl.bz2", "o5m", "o5m.gz", "o5m.bz2", "osm", "osm.gz", "osm.bz2", "osm.pbf")
OUT_OF_RANGE_FORMATS = ("o5m", "o5m.gz", "o5m.bz2", "osm", "osm.gz", "osm.bz2")


def haversine_m(lat1, lon1, lat2, lon2):
    """Great-circle distance in metres (numpy, degrees in)."""
    rad = 0.017453292519943295
    lat1, lon1, lat2, lon2 = (np.asarray(v, dtype=np.float64) for v in (lat1, lon1, lat2, lon2))
    h = (np.sin((lat2 - lat1) * rad / 2) ** 2
         + np.cos(lat1 * rad) * np.cos(lat2 * rad) * np.sin((lon2 - lon1) * rad / 2) ** 2)
    return EARTH_DIAMETER_M * np.arctan2(np.sqrt(h), np.sqrt(1 - h))


def _unescape(text):
    return re.sub(r"%([0-9a-fA-F]+)%", lambda m: chr(int(m.group(1), 16)), text)


@functools.lru_cache(maxsize=None)
def parse_opl(text):
    """Entities of an OPL text in file order: ('n', id, (x, y) in 1e-7 degrees, tags)
    or ('w', id, refs, tags); tags is a list of (key, value) pairs."""
    entities = []
    for line in text.strip().splitlines():
        fields = line.split()
        kind, oid = fields[0][0], int(fields[0][1:])
        attrs = {f[0]: f[1:] for f in fields[1:]}
        tags = []
        if attrs.get("T"):
            for pair in attrs["T"].split(","):
                k, _, v = pair.partition("=")
                tags.append((_unescape(k), _unescape(v)))
        if kind == "n":
            xy = (round(float(attrs["x"]) * 1e7), round(float(attrs["y"]) * 1e7))
            entities.append(("n", oid, xy, tags))
        else:
            refs = [int(r[1:]) for r in attrs["N"].split(",")] if attrs.get("N") else []
            entities.append(("w", oid, refs, tags))
    return entities


def _varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _zigzag(n):
    return _varint((n << 1) if n >= 0 else ((-n << 1) - 1))


def _o5m_tags(tags):
    return b"".join(b"\0" + k.encode() + b"\0" + v.encode() + b"\0" for k, v in tags)


def write_o5m(entities):
    """An O5M file (no object metadata, inline strings only) of the entities."""
    out = bytearray(b"\xff\xe0\x04o5m2")
    last = {"id": 0, "x": 0, "y": 0, "ref": 0}
    for kind, oid, body, tags in entities:
        payload = bytearray(_zigzag(oid - last["id"]))
        last["id"] = oid
        payload += b"\0"  # no version/timestamp section
        if kind == "n":
            x, y = body
            payload += _zigzag(x - last["x"]) + _zigzag(y - last["y"])
            last["x"], last["y"] = x, y
            payload += _o5m_tags(tags)
            out.append(0x10)
        else:
            refs = bytearray()
            for r in body:
                refs += _zigzag(r - last["ref"])
                last["ref"] = r
            payload += _varint(len(refs)) + refs + _o5m_tags(tags)
            out.append(0x11)
        out += _varint(len(payload)) + payload
    out.append(0xFE)
    return bytes(out)


def write_osm_xml(entities):
    """OSM XML of the entities, locations written as given (in range or not)."""
    def tags_xml(tags):
        return "".join(f'<tag k="{escape(k, {chr(34): "&quot;"})}" v="{escape(v, {chr(34): "&quot;"})}"/>'
                       for k, v in tags)
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', '<osm version="0.6">']
    for kind, oid, body, tags in entities:
        if kind == "n":
            lines.append(f'<node id="{oid}" version="1" lat="{body[1] / 1e7:.7f}" lon="{body[0] / 1e7:.7f}">'
                         f"{tags_xml(tags)}</node>")
        else:
            refs = "".join(f'<nd ref="{r}"/>' for r in body)
            lines.append(f'<way id="{oid}" version="1">{refs}{tags_xml(tags)}</way>')
    lines.append("</osm>")
    return ("\n".join(lines) + "\n").encode()


def osmium_tool():
    path = shutil.which("osmium")
    assert path, "osmium-tool is required to make the XML and PBF fixtures (scripts/setup.sh installs it)"
    return path


def write_fixture(opl_text, directory, stem, fmt, xml_by_osmium=True):
    """Writes the fixture in format `fmt` (a suffix of FORMATS) and returns its path.
    XML and PBF come from osmium-tool unless xml_by_osmium is false (then XML is
    written here, and PBF is not available)."""
    directory = Path(directory)
    path = directory / f"{stem}.{fmt}"
    if path.exists():
        return path
    base, _, compression = fmt.partition(".")
    if base == "osm" and xml_by_osmium:
        opl = write_fixture(opl_text, directory, stem, "opl")
        subprocess.run([osmium_tool(), "cat", str(opl), "-o", str(path), "-O"], check=True,
                       capture_output=True)
        return path
    assert base != "osm" or compression != "pbf"
    if base == "opl":
        raw = (opl_text.strip() + "\n").encode()
    elif base == "o5m":
        raw = write_o5m(parse_opl(opl_text))
    else:
        raw = write_osm_xml(parse_opl(opl_text))
    if compression == "gz":
        raw = gzip.compress(raw)
    elif compression == "bz2":
        raw = bz2.compress(raw)
    path.write_bytes(raw)
    return path


def node_lines(coords):
    """OPL node lines for {id: (lat, lon)}."""
    return "\n".join(f"n{i} v1 x{lon:.7f} y{lat:.7f}" for i, (lat, lon) in coords.items())


def canonical_rows(graph, metadata, coord_to_id):
    """{osm id: [(target osm id, weight, per-key tag values), ...]} in CSR row order,
    nodes identified by their coordinates (which the fixtures keep distinct)."""
    src, dst, w = graph.to_coo()
    coords = graph.node_coordinates()
    ids = [coord_to_id[(round(lat * 1e7), round(lon * 1e7))] for lat, lon in coords]
    assert len(set(ids)) == len(ids)
    columns = {k: metadata.get(k) for k in CAPTURED_KEYS} if metadata is not None else None
    rows = {i: [] for i in ids}
    for e in range(len(src)):
        tags = tuple(columns[k][e] if columns[k] else "" for k in CAPTURED_KEYS) if columns else None
        rows[ids[src[e]]].append((ids[dst[e]], float(w[e]), tags))
    return rows
