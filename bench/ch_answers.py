"""Records the answers of the hierarchy code on real road graphs, and compares a
later build's answers with them bit for bit.

    ch_answers.py record DIR     # with the build whose answers are the reference
    ch_answers.py compare DIR    # with a changed build: every item must be identical

For each graph (the New York DIMACS road graph, Rome, Monaco read with the car
profile): the SHA-256 of the saved hierarchy file of the sequential build and of
the parallel build (automatic and explicit batch size); on each hierarchy,
distances (their bytes) and routes of a fixed sample of pairs, a distance_matrix
and blocked distances. The file's digest is taken of its version-4 form (the
hierarchy without the fingerprint and checksum of version 5), so recordings made
before version 5 still compare. The recorded hierarchy files are kept in DIR,
written as versions 1 to 5 where the node count allows (versions 1 to 3 store
ranks in 16 bits), and `compare` loads each of them that is there and checks that
it answers as the reference did. The New York builds take a while (about 15 s in all on 8
cores); --quick leaves New York out.

The parallel build with the automatic batch size depends on the number of
hardware threads; its items are compared only on a machine with the same count.
"""

import argparse
import hashlib
import json
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

import _nubrix as nb

from common import DATA, NY_ARCS, dimacs_graph, parallel_build, parse_ch_file, write_ch_file
PAIRS = 3000
MATRIX = 300
BLOCKED = 300
EXPLICIT_BATCH = 512


def graphs(quick):
    out = {}
    if not quick:
        out["NY"] = lambda: dimacs_graph(NY_ARCS)
    out["rome99"] = lambda: dimacs_graph(DATA / "dimacs" / "rome99.gr")
    out["monaco"] = lambda: nb.load_osm_graph(str(DATA / "osm" / "monaco.osm.pbf"), nb.SpeedProfile.car())
    return out


def sha(data):
    return hashlib.sha256(data).hexdigest()


def saved_bytes(ch):
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "h.nbch"
        ch.save(str(path))
        return path.read_bytes()


def answers(ch, graph, n):
    """Digests of every answer of one hierarchy: distances (bytes), routes, matrix, blocked."""
    rng = np.random.default_rng(2025)
    pairs = rng.integers(0, n, (PAIRS, 2))
    q = nb.CHQuery(ch)
    dist = np.array([q.distance(int(s), int(t)) for s, t in pairs])
    routes = [q.route(int(s), int(t)) for s, t in pairs]
    route_dist = np.array([r.distance for r in routes])
    paths = np.concatenate([np.array(r.path + [-1], np.int64) for r in routes])
    origins = [int(x) for x in rng.integers(0, n, MATRIX)]
    destinations = [int(x) for x in rng.integers(0, n, MATRIX)]
    matrix = q.distance_matrix(origins, destinations)
    small = q.distance_matrix(origins[:7], destinations[:5])
    bq = nb.BlockedCHQuery(ch, nb.ShortcutIndex(ch), graph)
    blocked = []
    for (s, t), r in zip(pairs[:BLOCKED], routes[:BLOCKED]):
        if len(r.path) < 2:
            continue
        k = len(r.path) // 2
        blocked.append(bq.distance_blocking(int(s), int(t), [(r.path[k - 1], r.path[k])]))
    return {
        "distances": sha(dist.tobytes()),
        "route distances": sha(route_dist.tobytes()),
        "routes": sha(paths.tobytes()),
        "matrix": sha(np.ascontiguousarray(matrix).tobytes()),
        "small matrix": sha(np.ascontiguousarray(small).tobytes()),
        "blocked": sha(np.array(blocked).tobytes()),
    }


def builds(graph):
    yield "sequential", nb.build_ch(graph)
    yield f"parallel-auto-{os.cpu_count()}", parallel_build(graph)
    yield f"parallel-{EXPLICIT_BATCH}", parallel_build(graph, EXPLICIT_BATCH)


def versions(n):
    return (1, 2, 3, 4, 5) if n <= 0xFFFF else (4, 5)


def collect(folder, quick, recording):
    """Digests of every item. Recording writes the sequential hierarchy's file in
    each version to the folder; comparing loads the recorded files."""
    items = {}
    for name, load in graphs(quick).items():
        graph = load()
        n = graph.node_count
        for kind, ch in builds(graph):
            data = saved_bytes(ch)
            parsed = parse_ch_file(data)
            items[f"{name}/{kind}"] = {"file": sha(write_ch_file(parsed, 4)), "answers": answers(ch, graph, n)}
            if recording and kind == "sequential":
                for version in versions(n):
                    path = folder / f"{name}-v{version}.nbch"
                    path.write_bytes(data if version == 5 else write_ch_file(parsed, version))
            print(f"{name}/{kind}", items[f"{name}/{kind}"]["file"][:16], flush=True)
        for version in versions(n):
            path = folder / f"{name}-v{version}.nbch"
            if not recording and not path.exists():
                continue  # recorded before that version existed
            loaded = nb.CH.load(str(path))
            items[f"{name}/file-v{version}"] = {"answers": answers(loaded, graph, n)}
    return items


def record(folder, quick):
    folder.mkdir(parents=True, exist_ok=True)
    items = collect(folder, quick, recording=True)
    (folder / "answers.json").write_text(json.dumps(items, indent=1, sort_keys=True))


def compare(folder, quick):
    reference = json.loads((folder / "answers.json").read_text())
    bad = 0
    for key, items in sorted(collect(folder, quick, recording=False).items()):
        if key not in reference:
            print(f"{key}: not recorded (another hardware thread count?)")
            continue
        want = reference[key]
        diffs = []
        if "file" in items and items["file"] != want["file"]:
            diffs.append("hierarchy file")
        diffs += [k for k, v in items["answers"].items() if want["answers"].get(k) != v]
        bad += bool(diffs)
        print(f"{key}: " + ("identical" if not diffs else "DIFFERS in " + ", ".join(diffs)), flush=True)
    print("all identical" if bad == 0 else f"{bad} item(s) differ")
    return 1 if bad else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["record", "compare"])
    parser.add_argument("folder", type=Path)
    parser.add_argument("--quick", action="store_true", help="leave the New York graph out")
    args = parser.parse_args()
    if args.mode == "record":
        record(args.folder, args.quick)
        return 0
    return compare(args.folder, args.quick)


if __name__ == "__main__":
    sys.exit(main())
