"""Network.save / Network.load against the plain write and read of the same bytes.

Networks:
  - monaco: the bundled extract by Network.from_osm (16,363 nodes, 29,653 edges, every
    way tag a text column, length_m), its hierarchy and shortcut index built;
  - new-york: the DIMACS travel-time graph of New York with coordinates (264,346 nodes,
    733,846 edges), in string ids ("n0", "n1", ...) with length_m, its hierarchy and
    shortcut index built.
For each: save against writing the file's bytes (one bytes object, one write), and load
against reading them back (one read). The native parts (graph, hierarchy, shortcut index)
are rebuilt from their bytes by their own checked readers, whose time is shown apart
("native readers": the three objects' __setstate__ from bytes in memory); goal: load within
1.5x of plain read + native readers, i.e. the container (one read, one checksum, ids and
columns from raw bytes) adds little to what the native formats cost. pickle of the same
Network (its hierarchy is not part of a pickle) is shown for scale.
Each side is the best of several runs in this process; the ratio is ours / plain.

    PYTHONPATH=build/dev:. python bench/bench_network_file.py [--runs 5] [--quick]
"""

import argparse
import os
import pickle
import tempfile
import time
from pathlib import Path

import numpy as np

from common import best_of, mib, new_york

import nubrix
from nubrix import Network


def monaco():
    net = Network.from_osm(nubrix.datasets.monaco())
    net.hierarchy()
    return net


def new_york_network():
    graph = new_york()
    if graph is None:
        return None
    net = Network(graph, np.array([f"n{i}" for i in range(graph.node_count)], dtype=object),
                  weight_name="travel_time")
    net.hierarchy()
    return net


def measure(name, net, folder, runs):
    path = os.path.join(folder, f"{name}.nbx")
    plain = os.path.join(folder, f"{name}.bytes")
    save_s, _ = best_of(runs, lambda: net.save(path))
    data = Path(path).read_bytes()

    def write_plain():
        with open(plain, "wb") as file:
            file.write(data)

    def read_plain():
        with open(plain, "rb") as file:
            return file.read()

    write_s, _ = best_of(runs, write_plain)
    load_s, back = best_of(runs, lambda: Network.load(path))
    read_s, _ = best_of(runs, read_plain)
    assert back._hierarchy is not None and back.graph.fingerprint == net.graph.fingerprint
    ch, index = net._hierarchy
    states = [(type(net.graph), net.graph.__getstate__()), (type(ch), ch.__getstate__())]
    index_state = index.__getstate__()

    def native_readers():
        for kind, state in states:
            kind.__new__(kind).__setstate__(state)
        type(index).__new__(type(index)).__setstate__(index_state)

    native_s, _ = best_of(runs, native_readers)
    pickled = pickle.dumps(net, protocol=5)
    pickle_s, _ = best_of(runs, lambda: pickle.loads(pickle.dumps(net, protocol=5)))
    print(f"{name:9s} {net.graph.node_count:>8d} nodes {net.graph.edge_count:>8d} edges  file {mib(len(data)):7.1f} MiB")
    print(f"  save {save_s * 1e3:8.1f} ms   plain write {write_s * 1e3:7.1f} ms   ratio {save_s / write_s:5.1f}")
    print(f"  load {load_s * 1e3:8.1f} ms   plain read  {read_s * 1e3:7.1f} ms   ratio {load_s / read_s:5.1f}"
          f"   ({mib(len(data)) / load_s:6.0f} MiB/s)")
    floor = read_s + native_s
    print(f"  native readers {native_s * 1e3:8.1f} ms   load / (plain read + native readers) {load_s / floor:5.2f}")
    print(f"  pickle dumps+loads (no hierarchy, {mib(len(pickled)):.1f} MiB) {pickle_s * 1e3:8.1f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="Monaco only")
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cpus")
    with tempfile.TemporaryDirectory() as folder:
        start = time.perf_counter()
        net = monaco()
        print(f"monaco built in {time.perf_counter() - start:.1f} s")
        measure("monaco", net, folder, args.runs)
        if not args.quick:
            net = new_york_network()
            if net is None:
                print("New York DIMACS files not found under ../shared/data/dimacs")
            else:
                measure("new-york", net, folder, args.runs)


if __name__ == "__main__":
    main()
