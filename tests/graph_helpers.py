"""Graphs for the Python tests, all made by one builder.

`coo_graph` goes through Graph.from_coo, whose stable sort keeps the listed
order of each node's edges, so a test that lists edges grouped by source knows
the CSR order. The other builders are shorthands kept for the tests that use
them.
"""
import gzip
import time
from pathlib import Path

import numpy as np

import _nubrix as nb
import nubrix


# Python source that evaluates, in a child process, to the high-water mark of that
# process's own resident memory in KiB. ru_maxrss would not do: it keeps the peak of
# the forked parent (the test runner) from before the child's exec.
CHILD_PEAK_KIB = 'int([l.split()[1] for l in open("/proc/self/status") if l.startswith("VmHWM:")][0])'

# The bundled Monaco extract, found from any working folder (the wheel leg of the test
# command runs the suite from outside the tree).
MONACO_PBF = str(nubrix.datasets.monaco())


def best_time(f, repeats=3):
    """The least process CPU time of `repeats` runs of f(), in seconds (for ratio tests of
    crafted against random input, never for absolute limits). CPU time, not wall-clock:
    other processes loading the machine do not add to it."""
    best = float("inf")
    for _ in range(repeats):
        start = time.process_time()
        f()
        best = min(best, time.process_time() - start)
    return best


def assert_costs_within(slow, base, factor, slack, repeats=3, rounds=4):
    """Asserts that slow() costs at most factor x base() + slack seconds of process CPU
    time: each round takes the best of `repeats` runs of each, interleaved (a burst of load
    falls on both), and one round within the bound passes. The bounds these tests set lie
    far from the faults they catch (16x for a quadratic step where 4x is linear, seconds
    for a hash table in one chain where random keys take milliseconds), so a loaded
    two-core machine passes while the faults still fail every round."""
    seen = []
    for _ in range(rounds):
        t_slow = t_base = float("inf")
        for _ in range(repeats):
            t_base = min(t_base, best_time(base, 1))
            t_slow = min(t_slow, best_time(slow, 1))
        seen.append((t_slow, t_base))
        if t_slow <= factor * t_base + slack:
            return
    raise AssertionError(f"costs beyond {factor} x the base + {slack} s in every round: (slow, base) = {seen}")


def coo_graph(n, edges, weights=None, coords=None, two_way=False):
    """Graph of n nodes from edges (u, v) or (u, v, w) in CSR order per node.

    An edge without a weight weighs 1.0, unless `weights` gives one per edge.
    `coords`: optional (n, 2) [lat, lon] rows. With `two_way` every edge is
    followed, after the listed ones, by its reverse of the same weight.
    """
    edges = [tuple(e) for e in edges]
    if weights is None:
        weights = [e[2] if len(e) > 2 else 1.0 for e in edges]
    weights = [float(w) for w in weights]
    if two_way:
        edges, weights = edges + [(e[1], e[0]) for e in edges], weights + weights
    src = np.array([e[0] for e in edges], np.uint32)
    dst = np.array([e[1] for e in edges], np.uint32)
    w = np.array(weights, np.float64)
    return nb.Graph.from_coo(n, src, dst, w, None if coords is None else np.asarray(coords, np.float64))


def ordered_sum(values):
    """The floats added left to right, as the library adds them. The built-in sum()
    compensates rounding from CPython 3.12 on, so it can differ in the last bits."""
    total = 0.0
    for x in values:
        total += x
    return total


def graph(n, edges, weights=None):
    """Graph from (u, v) pairs (a third element is ignored), unit weights unless given."""
    return coo_graph(n, [(e[0], e[1]) for e in edges], weights)


def weighted_graph(n, edges, two_way=False):
    """Edges (u, v, w) in the listed CSR order; with two_way each also as v -> u."""
    return coo_graph(n, edges, two_way=two_way)


def located_graph(coords, edges=(), weights=None):
    """One node per (lat, lon) row, with the given edges (unit weights unless given)."""
    coords = np.asarray(coords, dtype=np.float64).reshape(-1, 2)
    return coo_graph(len(coords), edges, weights, coords=coords)


def edge_list(graph):
    """The edges of a library graph as (source, target, weight) in CSR order."""
    s, t, w = graph.to_coo()
    return list(zip(s.tolist(), t.tolist(), w.tolist()))


def street_grid(rows, cols, lat0, lon0, step):
    """A rows x cols grid of two-way streets `step` degrees apart, from (lat0, lon0) south and
    east: node r * cols + c, its (lat, lon) rows, and the directed edges of each street."""
    coords = np.array([(lat0 - r * step, lon0 + c * step) for r in range(rows) for c in range(cols)])
    edges = []
    for r in range(rows):
        for c in range(cols):
            at = r * cols + c
            if c + 1 < cols:
                edges += [(at, at + 1), (at + 1, at)]
            if r + 1 < rows:
                edges += [(at, at + cols), (at + cols, at)]
    return coords, edges


def both_ways(pairs):
    """Both directions of each (u, v), one after the other."""
    return [e for u, v in pairs for e in ((u, v), (v, u))]


def random_graph(rng, n, m, weight, two_way=False):
    """m edges with sources, then targets, drawn uniformly from [0, n) by `rng`,
    then weights by weight(rng, m); with two_way every edge is followed, after
    all of them, by its reverse of the same weight. Parallel edges and self loops
    come as they fall."""
    s = rng.integers(0, n, m)
    t = rng.integers(0, n, m)
    w = np.asarray(weight(rng, m), np.float64)
    if two_way:
        s, t, w = np.concatenate([s, t]), np.concatenate([t, s]), np.concatenate([w, w])
    return nb.Graph.from_coo(n, s.astype(np.uint32), t.astype(np.uint32), w)


def lightest_weights(graph):
    """{(u, v): the lightest weight of the edges u -> v} of a library graph."""
    s, t, w = graph.to_coo()
    best = {}
    for a, b, c in zip(s.tolist(), t.tolist(), w.tolist()):
        best[(a, b)] = min(c, best.get((a, b), np.inf))
    return best


def load_dimacs(path, coordinates=None):
    """A DIMACS shortest-path file ("p sp n m" and "a u v w" lines, ids from 1),
    plain or gzipped (a name ending in .gz); with `coordinates`, the nodes' [lat,
    lon] from a DIMACS coordinate file ("v id lon lat" lines, millionths of a
    degree)."""
    path = Path(path)
    raw = gzip.decompress(path.read_bytes()) if path.suffix == ".gz" else path.read_bytes()
    n, rows = 0, []
    for line in raw.decode("ascii").splitlines():
        if line.startswith("a "):
            rows.append(line[2:])
        elif line.startswith("p "):
            n = int(line.split()[2])
    a = np.array(" ".join(rows).split(), np.float64).reshape(-1, 3)
    coords = None
    if coordinates is not None:
        co = Path(coordinates)
        text = gzip.decompress(co.read_bytes()) if co.suffix == ".gz" else co.read_bytes()
        v = np.array(" ".join(line[2:] for line in text.decode("ascii").splitlines() if line.startswith("v ")).split(),
                     np.int64).reshape(-1, 3)
        coords = np.zeros((n, 2))
        coords[v[:, 0] - 1] = np.column_stack([v[:, 2] / 1e6, v[:, 1] / 1e6])
    return nb.Graph.from_coo(n, (a[:, 0] - 1).astype(np.uint32), (a[:, 1] - 1).astype(np.uint32), a[:, 2], coords)
