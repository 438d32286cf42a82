"""Brute-force progressive fragility for the tests.

Every removal level is measured from scratch: the area comes from
county_oracle.Area (its own ray casting), each state's distances from scipy's
Dijkstra on the area without the closed links (a removed candidate u -> v closes
every edge between u and v, both directions), the O-D draws and the removal
orders from the reference MT19937-64, and the degradation score from its
formula. Nothing here calls the library's searches or repairs.
"""
import math

import numpy as np

import _nubrix as nb
from county_oracle import Area, composite, connectivity_term, draws, ordered_sum
from location_oracle import key
from reference_rng import Mt19937_64, bounded, shuffled
from scipy_oracle import scipy_distances

INF = math.inf
NO_EDGE = (4294967295, 4294967295)
OD_SEED_OFFSET = 999999


def removal_count(candidates, config):
    """k: trunc(candidates x fraction) in single precision when the fraction is
    positive (the candidate count when that is not below it), else k_max; at most
    candidates - 1."""
    k = config.k_max
    f = np.float32(config.k_max_fraction)
    if f > 0:
        product = np.float32(candidates) * f
        k = int(product) if product < np.float32(candidates) else candidates
    return min(candidates - 1, k)


def degradation_score(intact, current):
    """The score of one level from the pairs' intact and current distances."""
    if not intact:
        return 0.0
    reached = [c / d for c, d in zip(current, intact) if math.isfinite(c)]
    if not reached:
        return 1.0
    excess = (ordered_sum(reached) / len(reached) - 1.0) / 5.0
    term = 1.0 if math.isnan(excess) else min(1.0, excess)
    return 0.4 * term + 0.6 * (1.0 - len(reached) / len(intact))


def level_stats(values):
    """mean, sample std, p25, p50, p75, p90, iqr, share >= 0.99 of one level's run values."""
    v = sorted(values)
    n = len(v)
    mean = ordered_sum(v) / n
    std = math.sqrt(ordered_sum((x - mean) ** 2 for x in v) / (n - 1)) if n > 1 else 0.0
    p = [v[min(n * q // 100, n - 1)] for q in (25, 50, 75, 90)]
    return mean, std, *p, p[2] - p[0], sum(x >= 0.99 for x in v) / n


class Progressive:
    """The analysis of the area inside `ring` (a list of (lat, lon))."""

    def __init__(self, graph, ring):
        self.area = a = Area(graph, ring)
        self.n = a.n
        self.local = [(u, v) for u, v, _ in a.edges]  # subgraph CSR order
        self.candidates = [(a.nodes[u], a.nodes[v]) for u, v in self.local]
        e = np.array(a.edges, np.float64).reshape(-1, 3)
        self.s, self.t, self.w = e[:, 0].astype(np.int64), e[:, 1].astype(np.int64), e[:, 2]
        self.keys = np.minimum(self.s, self.t) << 32 | np.maximum(self.s, self.t)
        self._cache = {}

    def distances(self, sources, closed):
        """Rows of scipy distances from `sources` (area ids) with the closed link keys removed."""
        closed = frozenset(closed)
        missing = [x for x in sources if (x, closed) not in self._cache]
        if missing:
            keep = ~np.isin(self.keys, np.fromiter(closed, np.int64, len(closed)))
            g = nb.Graph.from_coo(self.n, self.s[keep].astype(np.uint32), self.t[keep].astype(np.uint32),
                                  self.w[keep])
            for x, row in zip(missing, scipy_distances(g, missing)):
                self._cache[(x, closed)] = row
        return [self._cache[(x, closed)] for x in sources]

    def od_sample(self, count, seed):
        """(source, target, intact distance) in area ids: up to count (20 for 0) reached pairs from 5x as many draws."""
        wanted = count or 20
        rng, pairs = Mt19937_64(seed), []
        for _ in range(5 * wanted):
            if len(pairs) >= wanted:
                break
            s, t = bounded(rng, self.n), bounded(rng, self.n)
            if s == t:
                continue
            d = float(self.distances([s], ())[0][t])
            if math.isfinite(d):
                pairs.append((s, t, d))
        return pairs

    def level(self, pairs, closed):
        """The degradation score of the state with the closed link keys."""
        sources = sorted({s for s, _, _ in pairs})
        rows = dict(zip(sources, self.distances(sources, closed)))
        return degradation_score([d for *_, d in pairs], [float(rows[s][t]) for s, t, _ in pairs])

    def monte_carlo(self, config):
        """Per run, the values of levels 1..k of its removal order."""
        k = removal_count(len(self.local), config)
        pairs = self.od_sample(config.base_config.od_sample_count, config.base_seed + OD_SEED_OFFSET)
        runs = []
        for r in range(config.monte_carlo_runs):
            perm = shuffled(len(self.local), Mt19937_64(config.base_seed + r))
            order = [key(*self.local[p]) for p in perm]
            runs.append([self.level(pairs, order[:j]) for j in range(1, k + 1)])
        return runs

    def betweenness_levels(self, config, order):
        """Values of levels 1..k when the candidates are removed in `order` (indices)."""
        k = removal_count(len(self.local), config)
        pairs = self.od_sample(max(20, config.base_config.od_sample_count), config.base_config.seed)
        keys = [key(*self.local[i]) for i in order[:k]]
        return [self.level(pairs, keys[:j]) for j in range(1, k + 1)]

    def county_terms(self, intact, skip_spectral):
        """(T_c, T_b, T_a), which no removal changes: the Fiedler value of the intact index, the
        bridge count of the intact index, the accessibility from the oracle."""
        tc = 1.0 if skip_spectral else connectivity_term(intact.algebraic_connectivity)
        tb = len(intact.bridges.bridges) / max(1, intact.subgraph_edges // 2)
        return tc, tb, 1.0 - self.area.accessibility()

    def county_composite(self, weights, terms, sample, closed):
        """The composite of the state with the closed link keys; T_f from the mean of the
        finite stretches of the reached draws (ascending sum), 0.5 without any."""
        origins = sorted({u for u, _, _ in sample})
        rows = dict(zip(origins, self.distances(origins, closed)))
        ratios = sorted(float(rows[u][v]) / d for u, v, d in sample if math.isfinite(rows[u][v]))
        tf = 1.0 - 1.0 / (1.0 + ordered_sum(ratios) / len(ratios)) if ratios else 1.0 - 0.5
        return composite(weights, *terms, tf)

    def greedy_fragility(self, config, intact, skip_spectral):
        """(removal sequence, values): each step the first candidate of the largest composite."""
        c = config.base_config
        k = removal_count(len(self.local), config)
        terms = self.county_terms(intact, skip_spectral)
        intact_rows = {}
        sample = []
        for u, v in (draws(self.n, c.seed, c.od_sample_count) if self.n >= 2 else []):
            if u not in intact_rows:
                intact_rows[u] = self.distances([u], ())[0]
            if math.isfinite(intact_rows[u][v]):
                sample.append((u, v, float(intact_rows[u][v])))
        removed, closed, sequence, values = set(), set(), [], []
        for _ in range(k):
            best, best_value = None, -1.0
            for j, (u, v) in enumerate(self.local):
                if (u, v) in removed:
                    continue
                value = self.county_composite(c.weights, terms, sample, closed | {key(u, v)})
                if value > best_value:
                    best, best_value = j, value
            if best is None:
                break
            removed.add(self.local[best])
            closed.add(key(*self.local[best]))
            sequence.append(self.candidates[best])
            values.append(best_value)
        return sequence, values
