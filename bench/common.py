"""What the benchmark scripts share: the sample data folder, best-of timing, build time with
the growth of resident memory, scipy's view of a graph, the DIMACS road graphs (New York with
its coordinates), a grid of box regions over a graph, and the references of the tests that
benchmarks check their answers against (re-exported here from tests/).

Every benchmark imports from this module, the extension module, the nubrix package and
third-party peers only:
a benchmark never imports another benchmark, and only this module reaches into tests/."""
import ctypes
import gc
import gzip
import os
import sys
import threading
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

import _nubrix as nb

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
# The tests' own references, for the benchmarks that check against them or build the same inputs.
from ch_file_format import parse as parse_ch_file, write as write_ch_file  # noqa: E402,F401
from ch_graphs import parallel_build, star_graph  # noqa: E402,F401
from location_oracle import key as od_key  # noqa: E402,F401
from progressive_oracle import OD_SEED_OFFSET, Progressive  # noqa: E402,F401
from reference_rng import MASK64, Mt19937_64, bounded, shuffled, uniform01  # noqa: E402,F401
from scipy_oracle import scipy_matrix  # noqa: E402,F401

DATA = Path(__file__).resolve().parents[1].parent / "shared" / "data"
NY_ARCS = DATA / "dimacs" / "USA-road-t.NY.gr.gz"
NY_COORDS = DATA / "dimacs" / "USA-road-d.NY.co.gz"


def best_of(runs, fn):
    """The shortest of `runs` timings of fn() in seconds, and fn's last result."""
    best, out = float("inf"), None
    for _ in range(max(1, runs)):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def mib(nbytes):
    return nbytes / (1 << 20)


def rss_bytes():
    """Resident memory of this process in bytes."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def trim_heap():
    """Collects Python garbage and hands the C heap's freed pages back to the system."""
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def build_with_peak(fn):
    """(seconds, result, peak resident growth in bytes) of fn(), sampled every 5 ms."""
    trim_heap()  # or an earlier build's freed pages hide this one's growth
    base = rss_bytes()
    peak = [base]
    done = threading.Event()

    def sample():
        while not done.wait(0.005):
            peak[0] = max(peak[0], rss_bytes())

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        start = time.perf_counter()
        result = fn()
        seconds = time.perf_counter() - start
    finally:
        done.set()
        sampler.join()
    peak[0] = max(peak[0], rss_bytes())
    return seconds, result, peak[0] - base


def scipy_graph(n, src, dst, w, drop=None):
    """scipy CSR matrix of the edges src[i] -> dst[i] (the lightest of parallel edges), without
    the edges drop[0] -> drop[1] when `drop` is given."""
    keep = np.ones(len(src), dtype=bool) if drop is None else ~((src == drop[0]) & (dst == drop[1]))
    # csr_matrix would add parallel edges up; keep the lightest of each pair.
    order = np.lexsort((w[keep], dst[keep], src[keep]))
    s, d, ww = src[keep][order], dst[keep][order], w[keep][order]
    first = np.ones(len(s), dtype=bool)
    first[1:] = (s[1:] != s[:-1]) | (d[1:] != d[:-1])
    return sp.csr_matrix((ww[first], (s[first], d[first])), shape=(n, n))


def dimacs_rows(path, tag):
    """Fields 1..3 of the lines of a DIMACS file (plain or gzipped) that start with `tag`
    ("a u v w" arcs, "v id lon lat" coordinates), as an int64 array of three columns."""
    opener = gzip.open if Path(path).suffix == ".gz" else open
    with opener(path, "rb") as f:
        lines = f.read().split(b"\n")
    prefix = tag.encode() + b" "
    body = b" ".join(line[len(prefix):] for line in lines if line.startswith(prefix))
    return np.array(body.split(), dtype=np.int64).reshape(-1, 3)


def dimacs_arcs(path):
    """(node count, sources, targets, weights) of a DIMACS shortest-path file, 0-based ids."""
    arcs = dimacs_rows(path, "a")
    n = int(arcs[:, :2].max()) if len(arcs) else 0
    return (n, (arcs[:, 0] - 1).astype(np.uint32), (arcs[:, 1] - 1).astype(np.uint32),
            arcs[:, 2].astype(np.float64))


def dimacs_graph(gr_path, co_path=None):
    """A Graph of a DIMACS file, with [lat, lon] coordinates (degrees) from `co_path`."""
    n, src, dst, w = dimacs_arcs(gr_path)
    coords = None
    if co_path is not None:
        nodes = dimacs_rows(co_path, "v")
        n = max(n, int(nodes[:, 0].max()))
        coords = np.zeros((n, 2))
        coords[nodes[:, 0] - 1, 0] = nodes[:, 2] / 1e6
        coords[nodes[:, 0] - 1, 1] = nodes[:, 1] / 1e6
    return nb.Graph.from_coo(n, src, dst, w, coords)


def new_york(coordinates=True):
    """New York's road graph (travel times), or None when the sample data is absent."""
    if not (NY_ARCS.exists() and NY_COORDS.exists()):
        return None
    return dimacs_graph(NY_ARCS, NY_COORDS if coordinates else None)


def new_york_with_hierarchy(shortcut_index=False):
    """The set-up the New York benchmarks share: prints the machine's load, loads new_york(),
    builds its hierarchy (and shortcut index) and prints their sizes and build time. Returns
    (graph, ch, shortcut index or None), or None, with a note, when the files are absent."""
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cpus")
    graph = new_york()
    if graph is None:
        print("New York DIMACS files not found under ../shared/data/dimacs: nothing to run")
        return None
    start = time.perf_counter()
    ch = nb.build_ch(graph)
    index = nb.ShortcutIndex(ch) if shortcut_index else None
    print(f"new-york  {graph.node_count} nodes  {graph.edge_count} edges  hierarchy {time.perf_counter() - start:.1f} s")
    return graph, ch, index


def grid_regions(coords, cells):
    """Regions "rAABB" (row AA, column BB, from the south-west) of a cells x cells grid of boxes
    over the bounding box of `coords` ([lat, lon] rows), grown by 1e-6 degrees on every side."""
    lat0, lon0 = coords.min(axis=0) - 1e-6
    lat1, lon1 = coords.max(axis=0) + 1e-6
    dlat, dlon = (lat1 - lat0) / cells, (lon1 - lon0) / cells
    regions = []
    for a in range(cells):
        for b in range(cells):
            la, lo = lat0 + a * dlat, lon0 + b * dlon
            spec = nb.RegionSpec()
            spec.region_id = f"r{a:02d}{b:02d}"
            polygon = nb.Polygon()
            polygon.vertices = [nb.Coord(la, lo), nb.Coord(la, lo + dlon), nb.Coord(la + dlat, lo + dlon),
                                nb.Coord(la + dlat, lo)]
            spec.boundary = polygon
            regions.append(spec)
    return regions


def new_york_parallel_hierarchy(data_dir=DATA, shortcut_index=False):
    """New York's road graph read from `data_dir`/dimacs, its hierarchy built on all threads
    (CHBuildConfig.parallel) and, when asked, its shortcut index. Returns (graph, ch, shortcut
    index or None, seconds to read the graph, seconds to build the rest)."""
    dimacs = Path(data_dir) / "dimacs"
    start = time.perf_counter()
    graph = dimacs_graph(dimacs / NY_ARCS.name, dimacs / NY_COORDS.name)
    read_seconds = time.perf_counter() - start
    start = time.perf_counter()
    config = nb.CHBuildConfig()
    config.parallel = True
    ch = nb.build_ch_with_config(graph, config)
    index = nb.ShortcutIndex(ch) if shortcut_index else None
    return graph, ch, index, read_seconds, time.perf_counter() - start


def new_york_networkx():
    """New York's road graph as a networkx DiGraph with integer travel times ("weight"),
    node i the DIMACS node i + 1; None when the sample data is absent."""
    if not NY_ARCS.exists():
        return None
    import networkx as nx

    n, src, dst, w = dimacs_arcs(NY_ARCS)
    G = nx.DiGraph()
    G.add_nodes_from(range(n))
    G.add_weighted_edges_from(zip(src.tolist(), dst.tolist(), w.astype(np.int64).tolist()))
    return G


def monaco_osmnx_graph(folder):
    """osmnx's MultiDiGraph of the car roads of the bundled Monaco extract, with speeds and
    travel times, read offline as examples/osmnx_fragility.py reads it (the roads cut with
    osmium into `folder`); None when osmnx or osmium is missing."""
    import importlib.util
    import shutil

    root = Path(__file__).resolve().parents[1]
    try:
        import osmnx  # noqa: F401
    except ImportError:
        return None
    if shutil.which("osmium") is None:
        return None
    spec = importlib.util.spec_from_file_location("osmnx_fragility", root / "examples" / "osmnx_fragility.py")
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    return example.osmnx_graph(example.osm_roads_xml(root / "nubrix" / "datasets" / "monaco.osm.pbf", Path(folder)))
