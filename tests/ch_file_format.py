"""The hierarchy file "NBCH" read and written in Python, independently of the
library: parse a version-4 file into lists and a dict, and write any version
(1 to 4) from that form. Used by the file tests and the answer-pinning script."""

import struct

ARRAYS = [
    ("up_offsets", "I"), ("up_targets", "I"), ("up_weights", "d"), ("up_middle", "I"),
    ("down_offsets", "I"), ("down_targets", "I"), ("down_weights", "d"), ("down_middle", "I"),
    ("rank", "I"), ("order", "I"),
]
INVALID = 0xFFFFFFFF


def parse(data):
    """Reads a version-4 file into a dict of lists and the map as a dict."""
    assert data[:4] == b"NBCH"
    version, n = struct.unpack_from("<II", data, 4)
    assert version == 4
    pos = 12
    out = {"num_nodes": n}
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
    """Bytes of a file of any version from a parsed hierarchy."""
    data = b"NBCH" + struct.pack("<II", version, ch["num_nodes"])
    for side in ("up", "down"):
        data += array(ch[f"{side}_offsets"], "I")
        if version >= 3:
            data += array(ch[f"{side}_targets"], "I") + array(ch[f"{side}_weights"], "d")
        else:
            records = b"".join(struct.pack("<IId", t, 0xDEADBEEF, w)
                               for t, w in zip(ch[f"{side}_targets"], ch[f"{side}_weights"]))
            data += struct.pack("<Q", len(ch[f"{side}_targets"])) + records
        data += array(ch[f"{side}_middle"], "I")
    data += array(ch["rank"], "I" if version == 4 else "H") + array(ch["order"], "I")
    if version >= 2:
        entries = list(ch["middle_map"].items()) if map_entries is None else map_entries
        data += struct.pack("<I", len(entries)) + b"".join(struct.pack("<QI", k, m) for k, m in entries)
    return data
