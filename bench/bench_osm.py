"""Load time and peak memory of the OSM road loaders, beside `osmium cat` of the same file.

Cases: the Monaco extract from ../shared/data, and a synthetic road grid of a few
million nodes written as OPL here and converted to PBF with osmium-tool (in a
temporary directory). `osmium cat` writes OPL to /dev/null. Each run is a fresh
process; times are the best of the runs. Ours is timed inside the process (the
load call alone) and its memory is the growth of the peak resident size over the
interpreter with the module imported; osmium's are the whole process, its peak
measured by GNU time. "graph" and "+meta" are the sizes of the final arrays and
of the tag metadata (a row number per edge, a value index per row and key, each
distinct value of a key once).

    PYTHONPATH=build/dev python bench/bench_osm.py [--grid 1500] [--runs 3]
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from common import DATA

# Peak resident memory is read from /proc (VmHWM, in KiB): unlike getrusage's
# ru_maxrss it starts afresh at exec and is not raised by the parent's size.
CHILD = r"""
import sys, time, json
import _nubrix as nb

def peak_kb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

before = peak_kb()
path, with_meta = sys.argv[1], sys.argv[2] == "1"
t = time.perf_counter()
if with_meta:
    g, md = nb.load_osm_graph_with_metadata(path)
else:
    g, md = nb.load_osm_graph(path, nb.SpeedProfile.car()), None
elapsed = time.perf_counter() - t
peak = peak_kb()
n, m = g.node_count, g.edge_count
graph_bytes = 4 * (n + 1) + 12 * m + 16 * n
meta_bytes = 0
if md is not None:
    # Edges name a row (4 bytes each); a row holds a 4-byte value index per key;
    # each distinct value of a key is one std::string (32 bytes, plus heap text
    # beyond 15 bytes). The distinct combinations seen here are the rows, give or
    # take the ways of the file that kept no segment.
    cols = [md[k] for k in md.keys]
    rows = len(set(zip(*cols)))
    meta_bytes = 4 * m + 4 * rows * len(cols)
    for col in cols:
        meta_bytes += sum(32 + (len(b) + 1 if len(b) > 15 else 0) for b in (v.encode() for v in set(col)))
w = g.to_coo()[2]
print(json.dumps(dict(seconds=elapsed, rss_before_kb=before, rss_peak_kb=peak, nodes=n, edges=m,
                      graph_bytes=graph_bytes, meta_bytes=meta_bytes, weight_sum=float(w.sum()))))
"""


def run_measured(argv, env=None):
    """(wall seconds, peak RSS in KiB, stdout) of one child process. The peak comes
    from GNU time, whose own small process is the one that starts the child."""
    time_tool = Path("/usr/bin/time")
    report_file = tempfile.NamedTemporaryFile(prefix="bench_osm_", suffix=".txt", delete=False)
    report_file.close()
    prefix = [str(time_tool), "-f", "%M", "-o", report_file.name] if time_tool.exists() else []
    t = time.perf_counter()
    proc = subprocess.run(prefix + argv, capture_output=True, env=env)
    wall = time.perf_counter() - t
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed: {proc.stderr.decode()[-2000:]}")
    text = Path(report_file.name).read_text().strip()
    os.unlink(report_file.name)
    peak_kb = int(text.splitlines()[-1]) if text else -1
    return wall, peak_kb, proc.stdout.decode()


def ours(path, with_meta, runs):
    import json
    best = None
    for _ in range(runs):
        _, _, out = run_measured([sys.executable, "-c", CHILD, str(path), "1" if with_meta else "0"],
                                 env=os.environ.copy())
        r = json.loads(out)
        if best is None or r["seconds"] < best["seconds"]:
            best = r
    return best


def osmium_cat(path, runs):
    osmium = shutil.which("osmium")
    best = None
    for _ in range(runs):
        wall, rss, _ = run_measured([osmium, "cat", str(path), "-o", "/dev/null", "-f", "opl", "-O"])
        if best is None or wall < best[0]:
            best = (wall, rss)
    return best


def write_grid(path, side, seed=7):
    """A side x side grid of nodes (sparse ids, as in real extracts) joined by row and
    column ways of 50 segments, with a mix of classes, one-way streets and tags.
    Returns the expected node and edge counts of the car-profile graph."""
    rng = random.Random(seed)
    classes = ["residential"] * 6 + ["tertiary", "secondary", "primary", "service", "unclassified",
                                     "motorway", "footway"]
    car = {"motorway", "residential", "tertiary", "secondary", "primary", "service", "unclassified"}

    def node_id(r, c):
        return 1000 + 3 * (r * side + c)

    used = set()
    edges = 0
    way_id = 1
    with open(path, "w") as f:
        for r in range(side):
            lat = 45.0 + r * 0.0009
            f.write("".join(f"n{node_id(r, c)} v1 x{7.0 + c * 0.0012:.7f} y{lat:.7f}\n" for c in range(side)))
        lines = []
        for axis in range(2):
            for line in range(side):
                for start in range(0, side - 1, 50):
                    stop = min(start + 50, side - 1)
                    cells = [(line, c) if axis == 0 else (c, line) for c in range(start, stop + 1)]
                    highway = rng.choice(classes)
                    tags = [f"highway={highway}"]
                    oneway = rng.random() < 0.15
                    if oneway:
                        tags.append("oneway=yes")
                    if rng.random() < 0.5:
                        tags.append(f"name=Rue%20%{way_id}")
                    if rng.random() < 0.3:
                        tags.append("maxspeed=50")
                    if rng.random() < 0.2:
                        tags.append("lanes=2")
                    if rng.random() < 0.3:
                        tags.append("surface=asphalt")
                    refs = ",".join(f"n{node_id(a, b)}" for a, b in cells)
                    lines.append(f"w{way_id} v1 T{','.join(tags)} N{refs}\n")
                    way_id += 1
                    if highway in car:
                        used.update(cells)
                        segments = len(cells) - 1
                        edges += segments if (oneway or highway == "motorway") else 2 * segments
        f.write("".join(lines))
    return len(used), edges


def mib(kb):
    return kb / 1024.0


def report(case, path, runs, expected=None):
    cat_s, cat_kb = osmium_cat(path, runs)
    for with_meta in (False, True):
        r = ours(path, with_meta, runs)
        if expected is not None:
            assert (r["nodes"], r["edges"]) == expected, (r["nodes"], r["edges"], expected)
        size = r["graph_bytes"] + r["meta_bytes"]
        grown = (r["rss_peak_kb"] - r["rss_before_kb"]) * 1024
        name = "load_osm_graph_with_metadata" if with_meta else "load_osm_graph"
        print(f"{name:<29} {case:<22} ours {r['seconds'] * 1e3:8.0f} ms  osmium-cat {cat_s * 1e3:8.0f} ms  "
              f"ratio {r['seconds'] / cat_s:5.2f} | peak +{grown / 2**20:7.1f} MiB (osmium-cat "
              f"{mib(cat_kb):6.1f} MiB)  graph {r['graph_bytes'] / 2**20:6.1f} MiB  "
              f"+meta {r['meta_bytes'] / 2**20:7.1f} MiB  peak/result {grown / size:4.2f}  "
              f"[{r['nodes']} nodes, {r['edges']} edges]", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--grid", type=int, default=1500, help="side of the synthetic node grid")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if shutil.which("osmium") is None:
        sys.exit("osmium-tool is required (scripts/setup.sh installs it)")

    monaco = DATA / "osm" / "monaco.osm.pbf"
    if monaco.exists():
        report("monaco", monaco, max(args.runs, 5))
    else:
        print(f"skipping monaco: {monaco} not found")

    with tempfile.TemporaryDirectory() as tmp:
        opl = Path(tmp) / "grid.opl"
        pbf = Path(tmp) / "grid.osm.pbf"
        expected = write_grid(opl, args.grid)
        subprocess.run([shutil.which("osmium"), "cat", str(opl), "-o", str(pbf), "-O"], check=True)
        opl.unlink()
        report(f"grid-{args.grid}x{args.grid}", pbf, args.runs, expected)


if __name__ == "__main__":
    main()
