"""A network in one file: ``Network.save`` and ``Network.load``.

Layout (all integers little-endian)::

    magic     8 bytes   b"NBXNET\\r\\n" (the line ending catches a text-mode copy)
    version   u32       FORMAT_VERSION
    reserved  u32       0
    size      u64       length of the header text
    header    JSON      what the file holds and where: every section's offset and length
    sections            the bytes of each section, one after the other
    checksum  u32       CRC-32 of every byte before it
    end       4 bytes   b"NBXE"

The graph, the contraction hierarchy and its shortcut index are held as the native
objects' own checked states (the bytes of their file formats, each with its checksum
and structure checks); ids, keys and edge columns as raw NumPy bytes where their dtype
is plain (numbers, booleans, fixed-width text), and object columns in a data-only
encoding: text as UTF-8 with lengths, anything else as tagged JSON of None, booleans,
integers, floats, text, bytes, lists, tuples and dicts. Nothing in a file is ever
unpickled or evaluated, so a file from anywhere runs no code; values that this
encoding cannot hold are refused when saving, naming the column.
"""
from __future__ import annotations

import base64
import json
import os
import struct
import tempfile
import zlib
from collections.abc import Callable
from itertools import repeat
from typing import Any

import numpy as np
import numpy.typing as npt

import _nubrix

from ._ids import object_array

MAGIC = b"NBXNET\r\n"
END = b"NBXE"
FORMAT_VERSION = 1
_FRONT = struct.Struct("<8sIIQ")  # magic, version, reserved, header size
_BACK = struct.Struct("<I4s")  # checksum, end mark
_KINDS = "biufcmMUS"  # dtypes kept as their raw bytes
# Nesting deeper than this is no edge attribute's (and would exhaust the stack on loading).
_MAX_DEPTH = 32


class _Writer:
    """Collects sections and names each one in the header."""

    def __init__(self) -> None:
        self.blobs: list[Any] = []
        self.offset = 0

    def add(self, data: Any) -> dict[str, int]:
        length = memoryview(data).nbytes
        place = {"offset": self.offset, "length": length}
        self.blobs.append(data)
        self.offset += length
        return place


# ---------------------------------------------------------------------- values


def _plain_value(value: Any, where: str, depth: int = 0) -> Any:
    """`value` as JSON data (tuples, bytes and dicts tagged); TypeError for anything else."""
    if depth > _MAX_DEPTH:
        raise TypeError(f"{where}: values nested deeper than {_MAX_DEPTH} levels cannot be saved")
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, (int, np.integer)) and not isinstance(value, np.bool_):
        return int(value)
    if isinstance(value, np.bool_):
        return bool(value)
    if isinstance(value, (float, np.floating)):
        return {"f": float(value).hex()}  # exact, and NaN and infinities stay what they are
    if isinstance(value, list):
        return [_plain_value(v, where, depth + 1) for v in value]
    if isinstance(value, tuple):
        return {"t": [_plain_value(v, where, depth + 1) for v in value]}
    if isinstance(value, (bytes, bytearray, np.bytes_)):
        return {"b": base64.b64encode(bytes(value)).decode("ascii")}
    if isinstance(value, dict):
        return {"d": [[_plain_value(k, where, depth + 1), _plain_value(v, where, depth + 1)]
                      for k, v in value.items()]}
    raise TypeError(f"{where}: a value of type {type(value).__name__} ({value!r:.60}) cannot be saved; a network "
                    "file holds None, booleans, integers, floats, text, bytes and lists, tuples and dicts of them "
                    "(convert the column, for instance to text, or drop it)")


def _from_plain(value: Any, depth: int = 0) -> Any:
    if depth > _MAX_DEPTH:
        raise ValueError(f"values nested deeper than {_MAX_DEPTH} levels")
    if isinstance(value, list):
        return [_from_plain(v, depth + 1) for v in value]
    if isinstance(value, dict):
        if len(value) != 1:
            raise ValueError("a tagged value with other than one tag")
        (tag, inner), = value.items()
        if tag == "f":
            return float.fromhex(inner)
        if tag == "t":
            return tuple(_from_plain(v, depth + 1) for v in inner)
        if tag == "b":
            return base64.b64decode(inner.encode("ascii"), validate=True)
        if tag == "d":
            return {_from_plain(k, depth + 1): _from_plain(v, depth + 1) for k, v in inner}
        raise ValueError(f"unknown value tag {tag!r}")
    if value is None or isinstance(value, (bool, int, str)):
        return value
    raise ValueError(f"unexpected value {value!r:.60}")


def _put_array(writer: _Writer, values: npt.NDArray[Any], where: str) -> dict[str, Any]:
    """A section for an array, and how to read it back."""
    shape = list(values.shape)
    if values.dtype.kind in _KINDS and not values.dtype.hasobject and values.dtype.fields is None:
        data = np.ascontiguousarray(values)
        dtype = data.dtype.newbyteorder("<") if data.dtype.byteorder == ">" else data.dtype
        data = data.astype(dtype, copy=False)
        return {"encoding": "raw", "dtype": dtype.str, "shape": shape, **writer.add(data.reshape(-1).view(np.uint8))}
    if values.dtype != object:
        raise TypeError(f"{where}: arrays of dtype {values.dtype} cannot be saved (convert the column)")
    items = values.reshape(-1).tolist()
    kinds = set(map(type, items))
    if kinds <= {str, type(None)}:
        # Text: the distinct values (road tags repeat) as one UTF-8 run with each one's
        # length in characters (-1 for None), and per item the number of its value.
        table: dict[str | None, int] = {}
        codes = np.fromiter(map(table.setdefault, items, map(len, repeat(table))), dtype="<i8", count=len(items))
        lengths = np.fromiter((-1 if t is None else len(t) for t in table), dtype="<i8", count=len(table))
        text = "".join(t for t in table if t is not None).encode("utf-8", "surrogatepass")
        return {"encoding": "text", "shape": shape, "lengths": writer.add(lengths.tobytes()),
                "codes": writer.add(codes.tobytes()), **writer.add(text)}
    plain = [_plain_value(v, where) for v in items]
    return {"encoding": "json", "shape": shape,
            **writer.add(json.dumps(plain, ensure_ascii=False, separators=(",", ":"),
                                    allow_nan=False).encode("utf-8"))}


class _Reader:
    """Reads the sections of one file's bytes, every place checked against them."""

    def __init__(self, body: memoryview, name: str) -> None:
        self.body = body
        self.name = name

    def fail(self, what: str) -> ValueError:
        return ValueError(f"Network.load: {self.name}: {what}")

    def section(self, place: Any) -> memoryview:
        try:
            offset, length = int(place["offset"]), int(place["length"])
        except (KeyError, TypeError, ValueError):
            raise self.fail("the header names a section without its place") from None
        if offset < 0 or length < 0 or offset + length > self.body.nbytes:
            raise self.fail(f"a section ({offset}, {length} bytes) lies outside the file's {self.body.nbytes} "
                            "bytes of data")
        return self.body[offset:offset + length]

    def array(self, spec: Any, what: str) -> npt.NDArray[Any]:
        try:
            encoding = spec["encoding"]
            shape = tuple(int(s) for s in spec["shape"])
        except (KeyError, TypeError, ValueError):
            raise self.fail(f"{what}: no encoding or shape") from None
        if any(s < 0 for s in shape):
            raise self.fail(f"{what}: a negative size in shape {shape}")
        count = int(np.prod(shape, dtype=np.int64)) if shape else 1
        data = self.section(spec)
        if encoding == "raw":
            try:
                dtype = np.dtype(str(spec["dtype"]))
            except (KeyError, TypeError):
                raise self.fail(f"{what}: no dtype") from None
            if dtype.kind not in _KINDS or dtype.hasobject or dtype.fields is not None:
                raise self.fail(f"{what}: dtype {dtype} is not one a network file holds")
            if data.nbytes != count * dtype.itemsize:
                raise self.fail(f"{what}: {data.nbytes} bytes for {count} values of {dtype}")
            return np.frombuffer(data, dtype=dtype).reshape(shape).copy()
        if encoding == "text":
            lengths, codes = self.section(spec.get("lengths")), self.section(spec.get("codes"))
            if lengths.nbytes % 8 or codes.nbytes != 8 * count:
                raise self.fail(f"{what}: {codes.nbytes} bytes of value numbers for {count} texts")
            sizes = np.frombuffer(lengths, dtype="<i8")
            numbers = np.frombuffer(codes, dtype="<i8")
            try:
                text = str(data, "utf-8", "surrogatepass")
            except UnicodeDecodeError:
                raise self.fail(f"{what}: text that is not UTF-8") from None
            if (sizes < -1).any() or int(sizes[sizes > 0].sum()) != len(text):
                raise self.fail(f"{what}: text lengths that do not add up to the text")
            if count and (int(numbers.min()) < 0 or int(numbers.max()) >= sizes.size):
                raise self.fail(f"{what}: a value number beyond the {sizes.size} values")
            ends = np.cumsum(np.maximum(sizes, 0)).tolist()
            values = object_array([None if n < 0 else text[e - n:e] for n, e in zip(sizes.tolist(), ends)])
            out: npt.NDArray[Any] = values[numbers].reshape(shape)
            return out
        if encoding == "json":
            try:
                plain = json.loads(str(data, "utf-8"))
                if not isinstance(plain, list) or len(plain) != count:
                    raise ValueError(f"{count} values expected")
                items = [_from_plain(v) for v in plain]
            except (ValueError, TypeError, RecursionError, UnicodeDecodeError) as error:
                raise self.fail(f"{what}: values that cannot be read ({error})") from None
        else:
            raise self.fail(f"{what}: unknown encoding {encoding!r}")
        return object_array(items).reshape(shape)


# ---------------------------------------------------------------------- saving and loading


def save(net: Any, path: Any) -> None:
    """Writes `net` (a Network) to `path`: into a new file beside it, renamed over `path`
    once complete, so an interrupted save never leaves a half file under the name."""
    where = "Network.save"
    writer = _Writer()
    header: dict[str, Any] = {"weight_name": net.weight_name, "weight_unit": net.weight_unit}
    header["graph"] = writer.add(_native_bytes(net.graph.__getstate__(), "Graph"))
    header["node_ids"] = _put_array(writer, net.node_ids, f"{where}: node_ids")
    keys = net.edge_keys
    header["edge_keys"] = None if keys is None else _put_array(writer, keys, f"{where}: edge_keys")
    header["edge_data"] = [[_plain_value(name, f"{where}: edge column name {name!r}"),
                            _put_array(writer, np.asarray(values), f"{where}: edge column {name!r}")]
                           for name, values in net.edge_data.items()]
    lines = net.edge_geometry
    header["edge_geometry"] = None if lines is None else {
        "points": _put_array(writer, lines.points, f"{where}: edge_geometry"),
        "offsets": _put_array(writer, lines.offsets, f"{where}: edge_geometry")}
    built = net._hierarchy
    if built is not None:
        ch, index = built
        header["hierarchy"] = writer.add(_native_bytes(ch.__getstate__(), "CH"))
        index_state = index.__getstate__()
        header["shortcut_index"] = writer.add(_native_bytes((index_state[0], index_state[1], index_state[3]),
                                                            "ShortcutIndex"))
    text = json.dumps(header, ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode("utf-8")
    front = _FRONT.pack(MAGIC, FORMAT_VERSION, 0, len(text))
    crc = zlib.crc32(text, zlib.crc32(front))
    for blob in writer.blobs:
        crc = zlib.crc32(blob, crc)
    name = os.fsdecode(path)
    folder = os.path.dirname(os.path.abspath(name))
    handle, temporary = tempfile.mkstemp(prefix=".nubrix-", suffix=".part", dir=folder)
    try:
        with os.fdopen(handle, "wb") as file:
            file.write(front)
            file.write(text)
            for blob in writer.blobs:
                file.write(blob)
            file.write(_BACK.pack(crc, END))
        os.replace(temporary, name)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _native_bytes(state: Any, kind: str) -> Any:
    """The data of a native object's (class, revision, data) state, checked to be that."""
    if not (isinstance(state, tuple) and len(state) == 3 and state[0] == kind):
        raise RuntimeError(f"Network.save: the {kind} state has an unexpected form")
    data = state[2]
    return data.raw() if hasattr(data, "raw") else data


#: The state revision of the native objects' data held in a file of this version.
_REVISION = 2


def load(cls: Any, path: Any, make: Callable[..., Any]) -> Any:
    """The network saved in `path`; `make` builds it from its parts."""
    name = os.fsdecode(path)
    with open(name, "rb") as file:
        raw = file.read()
    view = memoryview(raw)

    def fail(what: str) -> ValueError:
        return ValueError(f"Network.load: {name}: {what}")

    if view.nbytes < _FRONT.size + _BACK.size:
        if not raw:
            raise fail("the file is empty: not a network file")
        if raw[:len(MAGIC)] != MAGIC[:min(len(raw), len(MAGIC))]:
            raise fail("not a network file (no network file mark at its start)")
        raise fail(f"the file is truncated ({view.nbytes} bytes)")
    magic, version, _, header_size = _FRONT.unpack_from(view)
    if magic != MAGIC:
        raise fail("not a network file (no network file mark at its start; Network.save writes them)")
    if version > FORMAT_VERSION:
        raise fail(f"the file is of format version {version}, newer than the version {FORMAT_VERSION} this "
                   "nubrix reads: update nubrix to read it")
    if version < 1:
        raise fail(f"format version {version} is no version of a network file")
    crc, end = _BACK.unpack_from(view, view.nbytes - _BACK.size)
    if end != END:
        raise fail("the file is truncated or has bytes appended (its end mark is missing)")
    if zlib.crc32(view[:view.nbytes - _BACK.size]) != crc:
        raise fail("the checksum does not match: the file is damaged")
    body_start = _FRONT.size + header_size
    if body_start > view.nbytes - _BACK.size:
        raise fail("the header runs past the end of the file")
    try:
        header = json.loads(str(view[_FRONT.size:body_start], "utf-8"))
        if not isinstance(header, dict):
            raise ValueError("not an object")
    except (ValueError, UnicodeDecodeError) as error:
        raise fail(f"the header cannot be read ({error})") from None
    reader = _Reader(view[body_start:view.nbytes - _BACK.size], name)
    try:
        return _parts(cls, header, reader, make)
    except (KeyError, TypeError, AttributeError) as error:
        raise fail(f"the header does not describe a network ({type(error).__name__}: {error})") from None


def _native(kind: Any, name: str, reader: _Reader, place: Any) -> Any:
    obj = kind.__new__(kind)
    try:
        obj.__setstate__((name, _REVISION, reader.section(place)))
    except ValueError as error:
        raise reader.fail(f"the {name} it holds is damaged ({error})") from None
    return obj


def _parts(cls: Any, header: dict[str, Any], reader: _Reader, make: Callable[..., Any]) -> Any:
    graph = _native(_nubrix.Graph, "Graph", reader, header["graph"])
    ids = reader.array(header["node_ids"], "node_ids")
    keys = None if header.get("edge_keys") is None else reader.array(header["edge_keys"], "edge_keys")
    columns = {}
    for plain, spec in header["edge_data"]:
        try:
            column = _from_plain(plain)
            hash(column)
        except (ValueError, TypeError):
            raise reader.fail(f"an edge column name that cannot be read ({plain!r:.60})") from None
        columns[column] = reader.array(spec, f"edge column {column!r}")
    lines = None
    geometry = header.get("edge_geometry")
    if geometry is not None:
        lines = (reader.array(geometry["points"], "edge_geometry"), reader.array(geometry["offsets"], "edge_geometry"))
    hierarchy = None
    if header.get("hierarchy") is not None:
        ch = _native(_nubrix.CH, "CH", reader, header["hierarchy"])
        index = _nubrix.ShortcutIndex.__new__(_nubrix.ShortcutIndex)
        try:
            index.__setstate__(("ShortcutIndex", _REVISION, ch, reader.section(header["shortcut_index"])))
        except ValueError as error:
            raise reader.fail(f"the ShortcutIndex it holds is damaged ({error})") from None
        hierarchy = (ch, index)
    try:
        return make(graph, ids, keys, columns, lines, str(header["weight_name"]), header.get("weight_unit"),
                    hierarchy)
    except ValueError as error:
        raise reader.fail(f"its parts do not make a network ({error})") from None


# ---------------------------------------------------------------------- for GIS tools and maps


def _as_text(values: Any) -> Any:
    """A column a GIS format can hold: an object column of one type of text, number or
    boolean (and None) as it is, any other (tuples, lists, mixed types) as text."""
    if values.dtype != object:
        return values
    items = values.tolist()
    kinds = set(map(type, items)) - {type(None)}
    if len(kinds) <= 1 and kinds <= {str, int, float, bool}:
        return values
    return [None if v is None else str(v) for v in items]


def to_file(net: Any, path: Any, layers: Any) -> dict[str, str]:
    where = "Network.to_file"
    name = os.fsdecode(path)
    stem, extension = os.path.splitext(name)
    extension = extension.lower()
    if extension not in (".gpkg", ".parquet", ".geoparquet"):
        raise ValueError(f"{where}: {name}: write a GeoPackage (.gpkg) or GeoParquet (.parquet), not "
                         f"{extension or 'a file without extension'!r}")
    chosen = list(dict.fromkeys([layers] if isinstance(layers, str) else layers))
    unknown = [layer for layer in chosen if layer not in ("nodes", "edges")]
    if unknown or not chosen:
        raise ValueError(f"{where}: layers are 'nodes' and 'edges', got {layers!r}")
    nodes, edges = net.to_geodataframes()
    frames = {"nodes": nodes.reset_index(), "edges": edges.reset_index()}
    written: dict[str, str] = {}
    for layer in chosen:
        frame = frames[layer]
        for column in frame.columns:
            if column != frame.geometry.name:
                frame[column] = _as_text(frame[column].to_numpy())
        if extension == ".gpkg":
            frame.to_file(name, layer=layer, driver="GPKG")
            written[layer] = name
        else:
            target = name if len(chosen) == 1 else f"{stem}_{layer}{extension}"
            frame.to_parquet(target)
            written[layer] = target
    return written


def edge_frame(net: Any, column: str | None, where: str) -> Any:
    """The edges GeoDataFrame of a network, checked to have `column`."""
    edges = net.to_geodataframes()[1].reset_index()
    if column is not None and column not in edges.columns:
        raise KeyError(f"{where}: {column!r} is not an edge column; the edge columns are "
                       f"{', '.join(repr(c) for c in edges.columns if c != 'geometry')}")
    return edges


def explore(net: Any, column: str | None, options: dict[str, Any]) -> Any:
    """``Network.explore``: the map of the edges, made by the map module when first asked for
    (it sits above the network: it maps results of any network)."""
    from .explore import explore as map_of

    return map_of(edge_frame(net, column, "Network.explore"), column, **options)
