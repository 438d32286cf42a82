"""The hierarchy file "NBCH" read and written in Python, independently of the
library: parse a file of version 4 or 5 into lists and a dict, and write any version
(1 to 5) from that form. Version 5 adds the graph's fingerprint after the node count
and ends with the CRC-32 of every byte before it (zlib's). Used by the file tests and
the answer-pinning script."""

import struct
import zlib

ARRAYS = [
    ("up_offsets", "I"), ("up_targets", "I"), ("up_weights", "d"), ("up_middle", "I"),
    ("down_offsets", "I"), ("down_targets", "I"), ("down_weights", "d"), ("down_middle", "I"),
    ("rank", "I"), ("order", "I"),
]
INVALID = 0xFFFFFFFF


def parse(data):
    """Reads a file of version 4 or 5 into a dict of lists, the map as a dict and the graph
    fingerprint (0 for version 4, which has none); checks a version-5 file's sum."""
    data = bytes(data)
    assert data[:4] == b"NBCH"
    version, n = struct.unpack_from("<II", data, 4)
    assert version in (4, 5)
    pos = 12
    out = {"num_nodes": n, "graph_fingerprint": 0}
    if version == 5:
        assert struct.unpack_from("<I", data, len(data) - 4)[0] == zlib.crc32(data[:-4])
        (out["graph_fingerprint"],) = struct.unpack_from("<Q", data, pos)
        pos += 8
        data = data[:-4]
    for name, code in ARRAYS:
        (count,) = struct.unpack_from("<Q", data, pos)
        pos += 8
        out[name] = list(struct.unpack_from(f"<{count}{code}", data, pos))
        pos += count * struct.calcsize(code)
    (m,) = struct.unpack_from("<I", data, pos)
    pos += 4
    out["middle_map"] = {}
    for _ in range(m):
        key, middle = struct.unpack_from("<QI", data, pos)
        out["middle_map"][key] = middle
        pos += 12
    assert pos == len(data)
    return out


def array(values, code):
    return struct.pack("<Q", len(values)) + struct.pack(f"<{len(values)}{code}", *values)


def write(ch, version=4, map_entries=None):
    """Bytes of a file of any version from a parsed hierarchy (version 5 with the sum of its
    bytes, so that only the structural checks can refuse it)."""
    data = b"NBCH" + struct.pack("<II", version, ch["num_nodes"])
    if version >= 5:
        data += struct.pack("<Q", ch.get("graph_fingerprint", 0))
    for side in ("up", "down"):
        data += array(ch[f"{side}_offsets"], "I")
        if version >= 3:
            data += array(ch[f"{side}_targets"], "I") + array(ch[f"{side}_weights"], "d")
        else:
            records = b"".join(struct.pack("<IId", t, 0xDEADBEEF, w)
                               for t, w in zip(ch[f"{side}_targets"], ch[f"{side}_weights"]))
            data += struct.pack("<Q", len(ch[f"{side}_targets"])) + records
        data += array(ch[f"{side}_middle"], "I")
    data += array(ch["rank"], "I" if version >= 4 else "H") + array(ch["order"], "I")
    if version >= 2:
        entries = list(ch["middle_map"].items()) if map_entries is None else map_entries
        data += struct.pack("<I", len(entries)) + b"".join(struct.pack("<QI", k, m) for k, m in entries)
    if version >= 5:
        data += struct.pack("<I", zlib.crc32(data))
    return data
