"""The cost of checking node ids, weights and coordinates as they are copied in: this
build against another build of _nubrix (the one before the checks), each timed in a
child process of its own on the same inputs, printing ours / baseline.

- Graph construction of New York (264,346 nodes, 733,846 arcs) from int64 arrays, the
  dtype NumPy gives by default: Graph(offsets, targets, weights) and Graph.from_coo
  with the [lat, lon] coordinates of every node.
- 10,000 route_fragility calls on New York's hierarchy, between nodes a few hops
  apart, so that the cost of each call's arguments is not hidden by long searches.

The hierarchy is built once (by this build) and saved to the cache folder; both
children load it. Children run alternately, twice each, and the best time counts.

    PYTHONPATH=build/dev python bench/bench_input_checks.py --baseline /work/main/build/py3.11
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
CALLS = 10_000


def ny_inputs():
    from common import NY_ARCS, NY_COORDS, dimacs_arcs, dimacs_rows
    n, src, dst, w = dimacs_arcs(NY_ARCS)
    src, dst = src.astype(np.int64), dst.astype(np.int64)
    nodes = dimacs_rows(NY_COORDS, "v")
    coords = np.zeros((n, 2))
    coords[nodes[:, 0] - 1, 0] = nodes[:, 2] / 1e6
    coords[nodes[:, 0] - 1, 1] = nodes[:, 1] / 1e6
    order = np.argsort(src, kind="stable")
    offsets = np.concatenate([[0], np.cumsum(np.bincount(src, minlength=n))]).astype(np.int64)
    return n, src, dst, w, coords, offsets, dst[order], w[order]


def nearby_pairs(graph, count, hops=3, seed=3):
    """`count` (s, t) pairs with t reached from s by `hops` out-edges (Python ints)."""
    offsets = np.zeros(graph.node_count + 1, np.int64)
    s, t, _ = graph.to_coo()
    np.add.at(offsets, s.astype(np.int64) + 1, 1)
    offsets = np.cumsum(offsets)
    rng = np.random.default_rng(seed)
    pairs = []
    while len(pairs) < count:
        u = v = int(rng.integers(graph.node_count))
        for _ in range(hops):
            lo, hi = offsets[v], offsets[v + 1]
            if hi == lo:
                break
            v = int(t[rng.integers(lo, hi)])
        if v != u:
            pairs.append((u, v))
    return pairs


def child(ch_path, repeats):
    """Times the cases with the _nubrix this process imports; prints seconds as JSON."""
    import _nubrix as nb
    from common import best_of
    n, src, dst, w, coords, offsets, csr_targets, csr_weights = ny_inputs()
    out = {}
    out["csr"], g = best_of(repeats, lambda: nb.Graph(offsets, csr_targets, csr_weights))
    out["coo"], g2 = best_of(repeats, lambda: nb.Graph.from_coo(n, src, dst, w, coords))
    assert g.edge_count == g2.edge_count == len(src)
    ch = nb.CH.load(ch_path)
    idx = nb.ShortcutIndex(ch)
    pairs = nearby_pairs(g2, CALLS)

    def calls():
        for s, t in pairs:
            nb.route_fragility(ch, idx, g2, s, t)

    out["route_fragility"], _ = best_of(2, calls)
    print(json.dumps(out))


def run_child(build, ch_path, repeats):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(build), str(HERE)]), OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, __file__, "--child", ch_path, "--repeats", str(repeats)],
                          env=env, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"child with {build} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline", help="folder holding the other build of _nubrix")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--rounds", type=int, default=2, help="children per build, run alternately")
    parser.add_argument("--cache", default=tempfile.gettempdir())
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args.child, args.repeats)
    if not args.baseline:
        parser.error("--baseline DIR is required (a folder holding another build of _nubrix)")

    import _nubrix as nb
    from common import NY_ARCS, new_york
    if not NY_ARCS.exists():
        sys.exit(f"New York's road graph is absent ({NY_ARCS})")
    ours = Path(nb.__file__).resolve().parent
    baseline = Path(args.baseline).resolve()
    ch_path = Path(args.cache) / "nubrix-bench-ny-travel-time.nbch"
    graph = new_york(coordinates=False)
    if not ch_path.exists() or nb.CH.load(str(ch_path)).num_nodes != graph.node_count:
        start = time.perf_counter()
        nb.build_ch(graph).save(str(ch_path))
        print(f"# hierarchy of New York built in {time.perf_counter() - start:.1f} s, saved to {ch_path}")
    print(f"# ours {ours}\n# baseline {baseline}\n# load average {os.getloadavg()[0]:.1f}")

    best = {"ours": {}, "baseline": {}}
    for _ in range(args.rounds):
        for name, build in (("ours", ours), ("baseline", baseline)):
            for case, seconds in run_child(build, str(ch_path), args.repeats).items():
                best[name][case] = min(best[name].get(case, float("inf")), seconds)
    rows = [("Graph(offsets, targets, weights)", "New York int64", "csr"),
            ("Graph.from_coo with coords", "New York int64", "coo"),
            (f"route_fragility x {CALLS:,}", "New York, 3 hops", "route_fragility")]
    for label, data, case in rows:
        a, b = best["ours"][case], best["baseline"][case]
        print(f"{label}  {data}  ours {a * 1e3:.1f} ms  baseline {b * 1e3:.1f} ms  ratio {a / b:.3f}")


if __name__ == "__main__":
    main()
