"""Pickling the New York road graph, its hierarchy and its shortcut index.

A Graph and a CH pickle as their file's bytes, written into memory and read back
by the file's own reader (with all its checks); a ShortcutIndex pickles as its own
arrays beside its hierarchy. Each line compares, on the New York DIMACS graph
(264,346 nodes, with coordinates) and its hierarchy:

    size   graph  file 14.09 MB  pickle-5 14.09 MB  ratio 1.000  (goal <= 1.05: met)
    time   graph  save+load 14.8 ms  dumps+loads 13.0 ms  ratio 0.88  (goal <= 1.5: met)

- size: the file against pickle.dumps at protocols 4 and 5 (in band), and the bytes
  left in band when protocol 5 sends the data out of band (buffer_callback);
- time: save + load through a file in memory-backed storage (/dev/shm) against
  pickle.dumps + pickle.loads at protocol 5, in band and with the buffers out of
  band (what Dask and Ray do); copy.deepcopy, which copies the arrays natively,
  is shown beside them. Best of several runs each; every loaded object is checked
  to write the same bytes as the original;
- index: pickle.loads of a ShortcutIndex (its hierarchy passed by reference, so only
  the index is read) against building it from the hierarchy, in band and out of
  band; the loaded index must pickle to the same bytes and answer blocked queries
  alike.

Run from the project root with the built module on PYTHONPATH:

    PYTHONPATH=build/dev python bench/bench_pickle.py [--runs 7]
"""
import argparse
import copy
import io
import os
import pickle
import sys
import tempfile
import time

import _nubrix as nb
from common import best_of, mib, new_york_parallel_hierarchy

SIZE_GOAL = 1.05
TIME_GOAL = 1.5
INDEX_LOAD_GOAL = 0.2  # loading a shortcut index costs at most a fifth of building it


def goal(ratio, limit):
    return f"(goal <= {limit}: {'met' if ratio <= limit else 'NOT met'})"


def scratch_dir():
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        return "/dev/shm"
    print("/dev/shm is not writable: files go to the temporary folder, which may be a disk")
    return tempfile.gettempdir()


def state_bytes(obj):
    """The file bytes that obj's pickle carries."""
    return bytes(obj.__reduce_ex__(4)[2][2])


def out_of_band(obj):
    buffers = []
    data = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
    return pickle.loads(data, buffers=buffers)


def run_case(name, obj, cls, runs, folder):
    path = os.path.join(folder, f"nubrix-bench-pickle-{os.getpid()}-{name}.bin")
    try:
        obj.save(path)
        file_size = os.path.getsize(path)
        with open(path, "rb") as f:
            reference = f.read()

        for protocol in (4, 5):
            size = len(pickle.dumps(obj, protocol=protocol))
            print(f"size   {name:<6} file {file_size / 1e6:6.2f} MB  pickle-{protocol} {size / 1e6:6.2f} MB  "
                  f"ratio {size / file_size:.4f}  {goal(size / file_size, SIZE_GOAL)}")
        buffers = []
        in_band = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
        print(f"size   {name:<6} protocol 5 out of band: {len(in_band)} bytes in band, "
              f"{sum(b.raw().nbytes for b in buffers) / 1e6:.2f} MB in {len(buffers)} buffer(s)")

        def file_round_trip():
            obj.save(path)
            return cls.load(path)

        t_file, loaded = best_of(runs, file_round_trip)
        t_save, _ = best_of(runs, lambda: obj.save(path))
        t_load, _ = best_of(runs, lambda: cls.load(path))
        t_dumps, data = best_of(runs, lambda: pickle.dumps(obj, protocol=5))
        t_loads, _ = best_of(runs, lambda: pickle.loads(data))
        t_pickle, from_pickle = best_of(runs, lambda: pickle.loads(pickle.dumps(obj, protocol=5)))
        t_oob, from_oob = best_of(runs, lambda: out_of_band(obj))
        t_copy, copied = best_of(runs, lambda: copy.deepcopy(obj))
        for what, other in (("load", loaded), ("pickle", from_pickle), ("out-of-band", from_oob),
                            ("deepcopy", copied)):
            if state_bytes(other) != reference:
                sys.exit(f"{name}: the object from {what} differs from the original")

        print(f"time   {name:<6} save {t_save * 1e3:.1f} ms + load {t_load * 1e3:.1f} ms; "
              f"dumps {t_dumps * 1e3:.1f} ms + loads {t_loads * 1e3:.1f} ms (protocol 5, in band)")
        for label, seconds in (("dumps+loads", t_pickle), ("out-of-band", t_oob)):
            ratio = seconds / t_file
            print(f"time   {name:<6} save+load {t_file * 1e3:7.1f} ms  {label} {seconds * 1e3:7.1f} ms  "
                  f"ratio {ratio:.2f}  {goal(ratio, TIME_GOAL)}")
        print(f"time   {name:<6} deepcopy {t_copy * 1e3:.1f} ms  ({t_copy / t_file:.2f} x save+load)")
    finally:
        if os.path.exists(path):
            os.remove(path)


class HierarchyByReference(pickle.Pickler):
    """Pickles one hierarchy as a reference, so that loading an index times the index alone."""

    def __init__(self, file, ch, **kwargs):
        super().__init__(file, protocol=5, **kwargs)
        self.ch = ch

    def persistent_id(self, obj):
        return "ch" if obj is self.ch else None


class HierarchyGiven(pickle.Unpickler):
    def __init__(self, file, ch, **kwargs):
        super().__init__(file, **kwargs)
        self.ch = ch

    def persistent_load(self, pid):
        return self.ch


def index_dumps(index, ch, buffer_callback=None):
    out = io.BytesIO()
    HierarchyByReference(out, ch, buffer_callback=buffer_callback).dump(index)
    return out.getvalue()


def index_loads(data, ch, buffers=None):
    return HierarchyGiven(io.BytesIO(data), ch, buffers=buffers).load()


def run_index_case(graph, ch, runs):
    """A shortcut index pickles as its own arrays beside its hierarchy: loading reads and
    checks them instead of building the index again (unpacking every shortcut)."""
    rebuild_runs = min(runs, 3)  # seconds each
    t_build, index = best_of(rebuild_runs, lambda: nb.ShortcutIndex(ch))
    data = index_dumps(index, ch)
    buffers = []
    in_band = index_dumps(index, ch, buffer_callback=buffers.append)
    print(f"size   index  pickle-5 {len(data) / 1e6:.2f} MB  (out of band: {len(in_band)} bytes in band)")
    t_dumps, _ = best_of(runs, lambda: index_dumps(index, ch))
    t_loads, loaded = best_of(runs, lambda: index_loads(data, ch))
    t_oob, from_oob = best_of(runs, lambda: index_loads(in_band, ch, buffers=buffers))
    reference = bytes(index.__getstate__()[3])
    pairs = [(0, graph.node_count - 1), (1000, 200000), (150000, 7)]
    sources, targets, _ = graph.to_coo()
    blocked = [(int(sources[e]), int(targets[e])) for e in (0, len(sources) // 3, len(sources) // 2)]
    expected = [nb.BlockedCHQuery(ch, index, graph).distance_blocking(s, t, blocked) for s, t in pairs]
    for what, other in (("loads", loaded), ("out-of-band", from_oob)):
        if bytes(other.__getstate__()[3]) != reference or other.__reduce_ex__(5)[2][2] is not ch:
            sys.exit(f"index: the index from {what} differs from the original")
        if [nb.BlockedCHQuery(ch, other, graph).distance_blocking(s, t, blocked) for s, t in pairs] != expected:
            sys.exit(f"index: the index from {what} answers differently")
    print(f"time   index  dumps {t_dumps * 1e3:.0f} ms")
    for label, seconds in (("loads", t_loads), ("out-of-band loads", t_oob)):
        ratio = seconds / t_build
        print(f"time   index  rebuild {t_build * 1e3:7.0f} ms  {label} {seconds * 1e3:7.0f} ms  "
              f"ratio {ratio:.3f}  {goal(ratio, INDEX_LOAD_GOAL)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=7, help="runs per figure; the best is kept")
    args = parser.parse_args()

    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cpus")
    try:
        graph, ch, _, read_s, build_s = new_york_parallel_hierarchy()
    except FileNotFoundError as e:
        print(f"New York DIMACS files not found ({e.filename}): nothing to run")
        return
    print(f"new-york  {graph.node_count} nodes  {graph.edge_count} edges  read {read_s:.1f} s  "
          f"hierarchy {build_s:.1f} s  ({mib(len(state_bytes(ch))):.0f} MiB)")
    folder = scratch_dir()
    run_case("graph", graph, nb.Graph, args.runs, folder)
    run_case("CH", ch, nb.CH, args.runs, folder)

    run_index_case(graph, ch, args.runs)

if __name__ == "__main__":
    main()
