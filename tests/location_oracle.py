"""Brute-force location fragility for the tests.

Every rule is written out from its definition and every network state is
measured by scipy's Dijkstra on the graph without the closed node pairs (a
closed pair {u, v} removes every edge between u and v, both directions). The
graphs lie wholly inside the analysed disc and have at most 500 nodes, so the
library's working graph is the input graph itself, node for node.
"""
import math
import sys

import numpy as np
import scipy.sparse as sp
from scipy.sparse.csgraph import dijkstra

import _nubrix as nb
from fragility_oracle import random_graph
from graph_helpers import coo_graph, ordered_sum
from reduced_oracle import haversine
from reference_rng import Mt19937_64, shuffled

NR = sys.float_info.max / 2  # the library's "not reached"
CENTER = (45.025, 7.025)


def located_random_graph(seed, n, kind, simple=False):
    """fragility_oracle.random_graph (kinds "two-way", "one-way", "parallel") with
    every node placed at random within about 2 km of CENTER; `simple` keeps only
    the first edge of each (tail, head) and drops self loops."""
    g = random_graph(seed, n, kind)
    rng = np.random.default_rng(seed + 1)
    coords = np.column_stack([45.0 + rng.random(n) * 0.05, 7.0 + rng.random(n) * 0.05])
    edges, seen = [], set()
    for u, v, w in zip(*(a.tolist() for a in g.to_coo())):
        if simple and (u == v or (u, v) in seen):
            continue
        seen.add((u, v))
        edges.append((u, v, w))
    return coo_graph(n, edges, coords=coords)


def sector(center, point, bins):
    phi1 = center[0] * math.pi / 180.0
    phi2 = point[0] * math.pi / 180.0
    dl = (point[1] - center[1]) * math.pi / 180.0
    theta = math.atan2(math.cos(phi2) * math.sin(dl),
                       math.sin(phi2) * math.cos(phi1) - math.cos(phi2) * math.sin(phi1) * math.cos(dl))
    if theta < 0.0:
        theta += 2 * math.pi
    return int(theta / (2 * math.pi / bins)) % bins


def ring_polygon(center, radius_m):
    """The octagon the analysis cuts out: vertex i at angle (i x 2 pi) x 0.125, the first repeated."""
    lat, lon = center.lat, center.lon
    vertices = []
    for i in range(8):
        a = (i * 2 * math.pi) * 0.125
        vertices.append(nb.Coord(lat + math.cos(a) * (radius_m / 111320.0),
                                 lon + math.sin(a) * (radius_m / (math.cos(lat * math.pi / 180.0) * 111320.0))))
    polygon = nb.Polygon()
    polygon.vertices = vertices + [vertices[0]]
    return polygon


def removal_count(edges, fraction):
    """min(E, ceil(E x fraction)) in single precision, at least 1; NaN or negative -> 0."""
    f = np.float32(fraction)
    if not f > 0:
        f = np.float32(0.0)
    k = np.ceil(np.float32(edges) * f)
    return max(1, edges if k >= edges else int(k))


def key(u, v):
    return min(u, v) << 32 | max(u, v)


class Location:
    """The analysis of one place on a graph inside the disc."""

    def __init__(self, graph, config):
        self.config = config
        self.n = graph.node_count
        s, t, w = graph.to_coo()
        self.s, self.t, self.w = s.astype(np.int64), t.astype(np.int64), w
        self.keys = np.minimum(self.s, self.t) << 32 | np.maximum(self.s, self.t)
        coords = graph.node_coordinates()
        center = (config.center.lat, config.center.lon)
        self.place = int(np.argmin(haversine(np.array(center), coords)))  # the lowest id among equals
        d = self.distances(self.place, ())
        self.reachable = int(np.isfinite(d).sum())
        self.c = self.place
        candidates = [i for i in range(self.n) if np.isfinite(d[i]) and i != self.c]
        perm = shuffled(len(candidates), Mt19937_64(config.seed))
        self.samples = [candidates[p] for p in perm[:config.sample_count]]
        self.bins = config.angular_bins
        self.sectors = [sector(center, coords[x], self.bins) for x in self.samples]
        self.sp = [(u, v, x) for u, v, x in zip(s.tolist(), t.tolist(), w.tolist())
                   if np.isfinite(d[u]) and np.isfinite(d[v])
                   and abs(x + d[u] - d[v]) < 1e-6 * max(1.0, d[u], d[v])]
        self.k = removal_count(len(self.sp), config.removal_fraction)
        self.baseline = self.distances(self.c, ())

    def distances(self, source, closed):
        """scipy distances from `source` without the closed pair keys (inf where
        unreached); parallel edges collapse to their lightest."""
        keep = ~np.isin(self.keys, np.fromiter(closed, np.int64)) if len(closed) else np.ones(len(self.s), bool)
        s, t, w = self.s[keep], self.t[keep], self.w[keep]
        order = np.lexsort((w, t, s))
        s, t, w = s[order], t[order], w[order]
        first = np.r_[True, (s[1:] != s[:-1]) | (t[1:] != t[:-1])] if len(s) else np.ones(0, bool)
        s, t, w = s[first], t[first], w[first]
        indptr = np.zeros(self.n + 1, np.int64)
        np.cumsum(np.bincount(s, minlength=self.n), out=indptr[1:])
        return dijkstra(sp.csr_matrix((w, t, indptr), shape=(self.n, self.n)), indices=source)

    def measure(self, closed):
        """(risk, empty-sector share, per-sector values) with the pairs closed."""
        cur = self.distances(self.c, closed)
        reach = disc = ratios = 0
        total = 0.0
        sums, counts = {}, {}
        for x, sec in zip(self.samples, self.sectors):
            b = self.baseline[x]
            if not np.isfinite(b):
                continue
            reach += 1
            if not np.isfinite(cur[x]):
                disc += 1
                continue
            r = min(6.0, float(cur[x]) / max(float(b), 1.0))
            total += r
            ratios += 1
            sums[sec] = sums.get(sec, 0.0) + r
            counts[sec] = counts.get(sec, 0) + 1
        if reach == 0:
            return 0.0, 0.0, [0.0] * self.bins
        inflation = min(1.0, ((total / ratios if ratios else 1.0) - 1.0) / 5.0)
        empty = 1.0 - len(counts) / self.bins
        risk = min(1.0, max(0.0, (0.3 * inflation + 0.5 * (disc / reach)) + 0.2 * empty))
        values = [sums[j] / counts[j] - 1.0 if j in counts else 0.0 for j in range(self.bins)]
        return risk, empty, values

    def risk(self, closed):
        return self.measure(closed)[0]

    def curve(self, order):
        """Risks of a removal order: value i with the first k - i entries removed,
        a fresh search of exactly their pairs (a pair stays closed while any
        entry of it is still removed)."""
        keys = [key(u, v) for u, v, _ in order[:self.k]]
        return [self.risk(set(keys[:self.k - i])) for i in range(self.k + 1)]

    def monte_carlo_order(self, run):
        perm = shuffled(len(self.sp), Mt19937_64(self.config.seed + run))
        return [self.sp[p] for p in perm]

    def greedy_fragility(self):
        """(removal sequence, risks) of the plain greedy rule: each step measures
        every remaining candidate and takes the highest risk, the earliest on ties."""
        remaining = list(range(len(self.sp)))
        closed, sequence, risks = set(), [], []
        for _ in range(self.k):
            cache = {}
            best, best_risk = None, None
            for i in remaining:
                kk = key(*self.sp[i][:2])
                if kk not in cache:
                    cache[kk] = self.risk(closed | {kk})
                if best is None or cache[kk] > best_risk:
                    best, best_risk = i, cache[kk]
            remaining.remove(best)
            closed.add(key(*self.sp[best][:2]))
            sequence.append(self.sp[best][:2])
            risks.append(best_risk)
        return sequence, risks

    def final(self, closed):
        """(directional_coverage, directional_fragility, directional_asymmetry)."""
        _, empty, values = self.measure(closed)
        total = ordered_sum(values)
        asym = ordered_sum((x / total) * (x / total) for x in values) if total > 0 else 0.0
        return 1.0 - empty, values, asym


def level_stats(values):
    """mean, sample std, p50, p90 of one level's run values (sorted)."""
    v = sorted(values)
    n = len(v)
    mean = ordered_sum(v) / n
    std = math.sqrt(ordered_sum((x - mean) ** 2 for x in v) / (n - 1)) if n > 1 else 0.0
    return mean, std, v[n // 2], v[min(9 * n // 10, n - 1)]


def config(**fields):
    c = nb.LocationFragilityConfig()
    c.center = nb.Coord(*CENTER)
    for name, value in fields.items():
        setattr(c, name, value)
    return c
