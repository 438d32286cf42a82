"""Files at memory speed: save and load of New York's graph, hierarchy and elevation files,
and pickles of the graph, the hierarchy, the shortcut index and the elevation data, against a
plain write and read of the same number of bytes (Python's unbuffered file write/read, one
system call each, like fwrite/fread of one block) in one run; and the CRC-32 speed of the
library's checksum (libdeflate's, called here through ctypes) against zlib's.

Each pickle line also shows what pickle spends on a bytes object of the same size alone (its
in-band copy of the data, out and back), which no object's own code can remove. The "oob"
lines pickle out of band (protocol 5 with a buffer_callback, as Dask does between
processes), where pickle copies none of the object's bytes.

The shortcut index has no file of its own: its pickle holds the hierarchy (once, by
reference) and the index's arrays in their checked byte form, so its lines time both, against
the plain write and read of the whole pickle. The elevation data are one random height per
node (elevation_from_array); the file's work does not depend on the values.

    ratio = the library's time / the plain time of the same bytes (goal <= 1.5)

The library's call and the plain one take turns, run after run (best of each), so that a
machine whose speed drifts during the run slows both alike.

Usage: bench_files.py [--runs 5]; reads bench/common.py's New York and builds its hierarchy
(lazy parallel build) first. The machine's load average is printed with each line.
"""

import argparse
import ctypes
import ctypes.util
import os
import pickle
import tempfile
import zlib
from pathlib import Path

import _nubrix as nb
import numpy as np

from common import NY_ARCS, NY_COORDS, best_of, dimacs_graph

GOAL = 1.5


def plain_write(path, data):
    def write():
        with open(path, "wb", buffering=0) as f:
            f.write(data)
    return write


def plain_read(path):
    def read():
        with open(path, "rb", buffering=0) as f:
            return f.read()
    return read


def paired(runs, ours, base):
    """(best time of ours(), best time of base()) over `runs` rounds, the two taken in turn in
    each round, so that a machine whose speed drifts (other programs, other guests on the
    host) slows both alike."""
    best_ours = best_base = float("inf")
    for _ in range(max(1, runs)):
        best_ours = min(best_ours, best_of(1, ours)[0])
        best_base = min(best_base, best_of(1, base)[0])
    return best_ours, best_base


def line(what, ours, base, size, note=""):
    ratio = ours / base
    print(f"files     {what:<32} {size / 1e6:7.1f} MB  ours {ours * 1e3:8.1f} ms  plain {base * 1e3:8.1f} ms  "
          f"ratio {ratio:5.2f}  (goal <= {GOAL}: {'met' if ratio <= GOAL else 'NOT met'})  "
          f"load {os.getloadavg()[0]:.2f}{note}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    graph = dimacs_graph(NY_ARCS, NY_COORDS)
    ch = nb.build_ch_with_config(graph, nb.CHBuildConfig(parallel=True, lazy_refresh=True))
    print(f"# files: New York, best of {args.runs}, load average {os.getloadavg()[0]:.2f}", flush=True)
    index = nb.ShortcutIndex(ch)
    rng = np.random.default_rng(57)
    elevation = nb.elevation_from_array(rng.uniform(0.0, 120.0, graph.node_count))
    files = (
        ("graph", graph, lambda obj, path: obj.save(path), nb.Graph.load),
        ("hierarchy", ch, lambda obj, path: obj.save(path), nb.CH.load),
        ("elevation", elevation, nb.save_elevation, nb.load_elevation),
    )
    pickles = (("graph", graph), ("hierarchy", ch), ("shortcut index", index), ("elevation", elevation))
    with tempfile.TemporaryDirectory() as tmp:
        scratch = str(Path(tmp) / "plain")
        for name, obj, save, load in files:
            path = str(Path(tmp) / name)
            save(obj, path)
            data = Path(path).read_bytes()
            t_save, w = paired(args.runs, lambda: save(obj, path), plain_write(scratch, data))
            t_load, r = paired(args.runs, lambda: load(path), plain_read(scratch))
            line(f"{name} save", t_save, w, len(data))
            line(f"{name} load", t_load, r, len(data))
        for name, obj in pickles:
            blob = pickle.dumps(obj, protocol=5)
            plain_write(scratch, blob)()
            t_dump, w = paired(args.runs, lambda: pickle.dumps(obj, protocol=5), plain_write(scratch, blob))
            t_back, r = paired(args.runs, lambda: pickle.loads(blob), plain_read(scratch))
            # What pickle itself spends on a bytes object of this size (its in-band copy out
            # and back), whatever object the bytes describe.
            alone = bytes(len(blob))
            alone_blob = pickle.dumps(alone, protocol=5)
            t_dump_alone, _ = best_of(args.runs, lambda: pickle.dumps(alone, protocol=5))
            t_back_alone, _ = best_of(args.runs, lambda: pickle.loads(alone_blob))
            line(f"{name} pickle.dumps", t_dump, w, len(blob),
                 f"  (pickle.dumps of bytes this size alone {t_dump_alone * 1e3:.1f} ms)")
            line(f"{name} pickle.loads", t_back, r, len(blob),
                 f"  (pickle.loads of bytes this size alone {t_back_alone * 1e3:.1f} ms)")
            # Out of band (protocol 5 with a buffer_callback, as Dask sends objects
            # between processes): the object's bytes travel as buffers, which pickle
            # does not copy, so these lines time the object's own work alone.
            buffers = []
            head = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
            size = len(head) + sum(b.raw().nbytes for b in buffers)
            t_dump, w = paired(args.runs, lambda: pickle.dumps(obj, protocol=5, buffer_callback=list().append),
                               plain_write(scratch, bytes(size)))
            t_back, r = paired(args.runs, lambda: pickle.loads(head, buffers=buffers), plain_read(scratch))
            line(f"{name} pickle.dumps oob", t_dump, w, size)
            line(f"{name} pickle.loads oob", t_back, r, size)
        data = os.urandom(1 << 28)
        lib = ctypes.CDLL(ctypes.util.find_library("deflate") or "libdeflate.so.0")
        lib.libdeflate_crc32.restype = ctypes.c_uint32
        lib.libdeflate_crc32.argtypes = [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t]
        t_ours, c1 = best_of(args.runs, lambda: lib.libdeflate_crc32(0, data, len(data)))
        t_zlib, c2 = best_of(args.runs, lambda: zlib.crc32(data))
        assert c1 == c2
        print(f"crc32     libdeflate {len(data) / t_ours / 1e9:6.2f} GB/s  zlib {len(data) / t_zlib / 1e9:6.2f} GB/s  "
              f"load {os.getloadavg()[0]:.2f}", flush=True)


if __name__ == "__main__":
    main()
