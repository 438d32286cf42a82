"""The library's binary formats taken apart in Python, independently of the library: the
current versions (the graph's fingerprint in the header, the CRC-32 of every byte before it
at the end) and the older versions they came from, made from the current bytes by taking
the fingerprint and the sum out, so tests can show that older files and pickles still load
and are checked as they always were.

Graph file "NBRX" 3 -> 2, hierarchy file "NBCH" 5 -> 4 (ch_file_format.py writes every
version), region file "NUBR" 2 -> 1, elevation file "NELV" 2 -> 1, and the pickled
ShortcutIndex data of revision 2 -> 1."""

import struct
import zlib


def checksum_ok(data):
    """Whether the last four bytes are the CRC-32 of the bytes before them."""
    data = bytes(data)
    return len(data) >= 4 and struct.unpack_from("<I", data, len(data) - 4)[0] == zlib.crc32(data[:-4])


def with_checksum(body):
    """The bytes of a current version: `body` followed by its CRC-32."""
    body = bytes(body)
    return body + struct.pack("<I", zlib.crc32(body))


def resealed(data):
    """`data` (a current version, perhaps changed on purpose) with its sum made right again,
    so that only the checks after the sum can refuse it."""
    return with_checksum(bytes(data)[:-4])


def fingerprint_at(data, offset):
    return struct.unpack_from("<Q", bytes(data), offset)[0]


def _older(data, magic, version_at, version, fingerprint_at, fingerprint_bytes):
    data = bytes(data)
    assert data[:4] == magic and checksum_ok(data), "not a checksummed file"
    body = data[:-4]
    body = body[:fingerprint_at] + body[fingerprint_at + fingerprint_bytes:]
    return body[:version_at] + struct.pack("<I", version) + body[version_at + 4:]


# Offsets of the fingerprints: after magic, version and flags (graph: edge then
# coordinate fingerprint), after the node count (hierarchy), after the header's four u32
# (region file), after the version (elevation file).
GRAPH_FINGERPRINTS = 12
HIERARCHY_FINGERPRINT = 12
REGION_FINGERPRINT = 20
ELEVATION_FINGERPRINT = 8


def graph_v2(data):
    """A graph file of version 3 as version 2."""
    return _older(data, b"NBRX", 4, 2, GRAPH_FINGERPRINTS, 16)


def hierarchy_v4(data):
    """A hierarchy file of version 5 as version 4."""
    return _older(data, b"NBCH", 4, 4, HIERARCHY_FINGERPRINT, 8)


def region_v1(data):
    """A region file of version 2 as version 1."""
    return _older(data, b"NUBR", 4, 1, REGION_FINGERPRINT, 8)


def elevation_v1(data):
    """An elevation file of version 2 as version 1."""
    return _older(data, b"NELV", 4, 1, ELEVATION_FINGERPRINT, 8)


def index_rev1(data):
    """The data of a pickled ShortcutIndex of revision 2 (fingerprint, arrays, sum) as that
    of revision 1 (the arrays alone)."""
    data = bytes(data)
    assert checksum_ok(data)
    return data[8:-4]
