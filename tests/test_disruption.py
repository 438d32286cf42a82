"""Failure rounds from removal sequences and probabilities, and the disruption
curve, against slow step-by-step models."""
import math
import random
import re

import numpy as np
import pytest

import _nubrix as nb
from graph_helpers import graph
from reference_rng import Mt19937_64, uniform01

NAN = float("nan")


def same(a, b):
    """Equal lists of floats, NaN equal to NaN."""
    return len(a) == len(b) and all((math.isnan(x) and math.isnan(y)) or x == y for x, y in zip(a, b))


class SlowUnionFind:
    def __init__(self, n):
        self.parent, self.size, self.flag, self.squares = list(range(n)), [1] * n, [0] * n, float(n)

    def find(self, x):
        while self.parent[x] != x:
            x = self.parent[x]
        return x

    def unite(self, x, y):
        a, b = self.find(x), self.find(y)
        if a == b:
            return
        self.squares -= float(self.size[a]) ** 2
        self.squares -= float(self.size[b]) ** 2
        if self.size[a] < self.size[b]:
            a, b = b, a
        self.parent[b] = a
        self.size[a] += self.size[b]
        self.flag[a] |= self.flag[b]
        self.squares += float(self.size[a]) ** 2


def slow_disruption(n, edges, rounds):
    """Stage by stage as specified: one pass over the nodes at every stage."""
    R = 0
    for r in rounds:
        if not math.isnan(r) and r > R:
            R = int(r)
    severed = [0.0] * (R + 1)
    stranded = [NAN] * len(edges)
    if n == 0 or not edges:
        return severed, stranded
    degree = [0] * n
    for u, v in edges:
        degree[u] += 1
        degree[v] += 1
    ref = max(range(n), key=lambda v: (degree[v], -v))
    whole = SlowUnionFind(n)
    for u, v in edges:
        whole.unite(u, v)
    in_ref = [whole.find(v) == whole.find(ref) for v in range(n)]
    uf = SlowUnionFind(n)
    uf.flag[ref] = 1
    buckets = [[] for _ in range(R + 1)]
    for e, (u, v) in enumerate(edges):
        if math.isnan(rounds[e]):
            uf.unite(u, v)
        else:
            buckets[int(rounds[e])].append(e)
    node_round = [NAN] * n
    for i in range(R, -1, -1):
        severed[i] = 1.0 - uf.squares / (float(n) * float(n))
        for v in range(n):
            if in_ref[v] and not uf.flag[uf.find(v)]:
                node_round[v] = float(i)
        if i > 0:
            for e in buckets[i]:
                uf.unite(*edges[e])
    for e, (u, v) in enumerate(edges):
        ends = [x for x in (node_round[u], node_round[v]) if not math.isnan(x)]
        if ends:
            s = min(ends)
            if math.isnan(rounds[e]) or rounds[e] > s:
                stranded[e] = s
    return severed, stranded


def coo_pairs(g):
    s, t, _ = g.to_coo()
    return list(zip(s.tolist(), t.tolist()))


@pytest.mark.parametrize("seed", range(8))
def test_disruption_matches_the_stage_by_stage_model(seed):
    rng = random.Random(seed)
    n = rng.randint(2, 30)
    edges = [(rng.randrange(n), rng.randrange(n)) for _ in range(rng.randint(1, 60))]
    g = graph(n, edges)
    pairs = coo_pairs(g)
    choices = [NAN, NAN, 0.0, 0.4, 1.0, 2.0, 2.7, 3.0, 5.0, 9.0, -0.5]
    rounds = [rng.choice(choices) for _ in pairs]
    d = nb.network_disruption(g, rounds)
    exp_severed, exp_stranded = slow_disruption(n, pairs, rounds)
    assert d.severed_fraction == exp_severed
    assert same(list(d.stranded_round), exp_stranded)


def test_disruption_path_example():
    d = nb.network_disruption(graph(3, [(0, 1), (1, 2)]), [NAN, 1.0])
    assert d.severed_fraction == [0.0, 1.0 - 5.0 / 9.0]
    assert same(list(d.stranded_round), [NAN, NAN])
    # With 1->2 never failing and 0->1 failing in round 2, node 0 is cut off in
    # stage 2 and its edge is not stranded (it is the failing edge itself).
    d = nb.network_disruption(graph(4, [(0, 1), (1, 2), (1, 3), (3, 1)]), [2.0, NAN, 1.0, NAN])
    assert d.severed_fraction == [0.0, 0.0, 1.0 - 10.0 / 16.0]
    assert same(list(d.stranded_round), [NAN, NAN, NAN, NAN])


def test_stranded_edges_hang_off_a_cut():
    # Chain 0-1-2-3 with reference node 1 (degree 4 with the extra 1->4 edge):
    # when 1->2 fails in round 1, the intact edge 2->3 is stranded from round 1.
    g = graph(5, [(0, 1), (1, 2), (1, 4), (2, 3)])
    d = nb.network_disruption(g, [NAN, 1.0, NAN, NAN])
    assert same(list(d.stranded_round), [NAN, NAN, NAN, 1.0])
    # Failing later than its end is cut off still strands it; failing in the
    # same round does not.
    assert same(list(nb.network_disruption(g, [NAN, 1.0, NAN, 2.0]).stranded_round), [NAN, NAN, NAN, 1.0])
    assert same(list(nb.network_disruption(g, [NAN, 1.0, NAN, 1.0]).stranded_round), [NAN, NAN, NAN, NAN])


def test_disruption_stage_counts_and_degenerate_graphs():
    g = graph(4, [(0, 1), (2, 3)])
    d = nb.network_disruption(g, [NAN, NAN])
    assert d.severed_fraction == [1.0 - 8.0 / 16.0]
    assert len(nb.network_disruption(g, [3.0, NAN]).severed_fraction) == 4
    assert len(nb.network_disruption(g, [2.7, NAN]).severed_fraction) == 3
    empty = nb.network_disruption(graph(5, []), [])
    assert empty.severed_fraction == [0.0] and list(empty.stranded_round) == []


def test_a_large_round_costs_only_its_result():
    g = graph(3, [(0, 1), (1, 2)])
    d = nb.network_disruption(g, [2_000_000.0, 1.0])
    assert len(d.severed_fraction) == 2_000_001
    assert d.severed_fraction[0] == 0.0 and d.severed_fraction[1] == pytest.approx(1.0 - 5.0 / 9.0)
    assert d.severed_fraction[-1] == pytest.approx(1.0 - 3.0 / 9.0)
    assert same(list(d.stranded_round), [NAN, NAN])


def test_disruption_argument_conversions():
    g = graph(3, [(0, 1), (1, 2), (2, 0), (1, 0)])
    reference = nb.network_disruption(g, [1.0, 2.0, NAN, 3.0])
    for arg in ([1, 2, NAN, 3], np.array([1.0, 2.0, np.nan, 3.0]), np.array([[1.0, 2.0], [np.nan, 3.0]]),
                np.array([1.0, 9.0, 2.0, 9.0, np.nan, 9.0, 3.0, 9.0])[::2]):
        assert nb.network_disruption(g, arg).severed_fraction == reference.severed_fraction
    ints = nb.network_disruption(g, np.array([1, 2, 0, 3], dtype=np.int64))
    assert len(ints.severed_fraction) == 4
    a, b = reference.stranded_round, reference.stranded_round
    assert a is not b and same(list(a), list(b))
    a[:] = 7.0
    assert not same(list(reference.stranded_round), list(a))
    with pytest.raises(TypeError):
        nb.network_disruption(g, "not numbers")


@pytest.mark.parametrize("length", [3, 5])
def test_disruption_length_must_equal_edge_count(length):
    g = graph(3, [(0, 1), (1, 2), (2, 0), (1, 0)])
    with pytest.raises(ValueError, match="^network_disruption: failure_round length must equal the edge count$"):
        nb.network_disruption(g, [NAN] * length)


@pytest.mark.parametrize("bad", [math.inf, -math.inf, -1.0, -7.5, 2.0**31, 1e300])
def test_disruption_rejects_rounds_without_a_stage(bad):
    g = graph(3, [(0, 1), (1, 2), (2, 0)])
    with pytest.raises(ValueError, match=r"^network_disruption: failure_round\[1\] = .* must be NaN or a finite"):
        nb.network_disruption(g, [1.0, bad, NAN])
    # The largest accepted round and values just above -1 (stage 0) pass.
    assert nb.network_disruption(graph(2, [(0, 1)]), [-0.999]).severed_fraction == [0.5]


def test_edge_failure_round_examples():
    g = graph(3, [(0, 1), (0, 1), (1, 2)])
    # (2, 0) and (1, 1) name no edge: skipped, but each uses up its round.
    assert same(list(nb.edge_failure_round(g, [(0, 1), (2, 0), (0, 1)])), [1.0, 3.0, NAN])
    assert same(list(nb.edge_failure_round(g, [])), [NAN] * 3)
    assert same(list(nb.edge_failure_round(g, [(2, 1), (1, 2), (0, 1), (0, 1), (0, 1)])), [3.0, 4.0, 2.0])
    assert same(list(nb.edge_failure_round(g, [[0, 1], (1, 1)])), [1.0, NAN, NAN])
    for bad, error in (([(0, 1, 2)], TypeError), ([(-1, 0)], ValueError), ([(2**32, 0)], ValueError),
                       ([(0.5, 1)], TypeError)):
        with pytest.raises(error):
            nb.edge_failure_round(g, bad)
    # A node id outside the graph is a wrong argument, not a pair to skip.
    for bad, entry in (([(0, 1), (3, 0)], "[1] = (3, 0)"), ([(4294967295, 0)], "[0] = (4294967295, 0)"),
                       ([(0, 1), (1, 2), (2, 7)], "[2] = (2, 7)")):
        message = f"edge_failure_round: removal_sequence{entry} names a node outside the graph (node count 3)"
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            nb.edge_failure_round(g, bad)


@pytest.mark.parametrize("seed", range(4))
def test_edge_failure_round_matches_a_scan(seed):
    rng = random.Random(seed)
    n = 8
    g = graph(n, [(rng.randrange(n), rng.randrange(n)) for _ in range(40)])
    pairs = coo_pairs(g)
    sequence = [(rng.randrange(n), rng.randrange(n)) for _ in range(60)]
    expected = [NAN] * len(pairs)
    for k, p in enumerate(sequence, start=1):
        for e, q in enumerate(pairs):
            if q == p and math.isnan(expected[e]):
                expected[e] = float(k)
                break
    assert same(list(nb.edge_failure_round(g, sequence)), expected)


def slow_failure_sequence(probs, limit, stages, seed, exposure_order):
    if exposure_order:
        selected = [i for i, p in enumerate(probs) if p > 0]
    else:
        rng = Mt19937_64(seed)
        selected = []
        for i, p in enumerate(probs):
            u = uniform01(rng)
            if p > 0 and p > u:
                selected.append(i)
    selected.sort(key=lambda i: -probs[i])
    if 0 <= limit < len(selected):
        selected = selected[:limit]
    out = [NAN] * len(probs)
    c = len(selected)
    for i, e in enumerate(selected):
        out[e] = float(i + 1 if stages <= 0 else stages * i // c + 1)
    return out


@pytest.mark.parametrize("probs, limit, stages, exposure, expected", [
    ([0.2, 0.9, 0.0, 0.9], -1, 0, True, [3.0, 1.0, NAN, 2.0]),
    ([0.2, 0.9, 0.0, 0.9], -1, 2, True, [2.0, 1.0, NAN, 1.0]),
    ([0.5, 0.0, 0.9], -1, 0, True, [2.0, NAN, 1.0]),
    ([0.5, 0.0, 0.9], 1, 0, True, [NAN, NAN, 1.0]),
    ([0.5, 0.0, 0.9], 0, 0, True, [NAN, NAN, NAN]),
    ([0.1, 0.2, 0.3, 0.4], -1, 2, True, [2.0, 2.0, 1.0, 1.0]),
    ([NAN, -1.0, 0.3], -1, 0, True, [NAN, NAN, 1.0]),
])
def test_failure_sequence_examples(probs, limit, stages, exposure, expected):
    assert same(list(nb.failure_sequence_from_probabilities(probs, limit, stages, 42, exposure)), expected)


@pytest.mark.parametrize("seed, limit, stages", [(42, -1, 0), (7, 5, 0), (9, -1, 3), (1, 12, 4)])
def test_failure_sequence_realisation_matches_the_draw_model(seed, limit, stages):
    rng = random.Random(seed)
    probs = [rng.choice([0.0, 0.1, 0.5, 0.5, 0.9, NAN, -0.2]) for _ in range(80)]
    got = nb.failure_sequence_from_probabilities(np.array(probs), limit, stages, seed, False)
    assert same(list(got), slow_failure_sequence(probs, limit, stages, seed, False))
    # One draw per index: a trailing edge that cannot fail leaves the others alone.
    longer = nb.failure_sequence_from_probabilities(probs + [0.0], limit, stages, seed, False)
    assert same(list(longer[:-1]), list(got)) and math.isnan(longer[-1])


@pytest.mark.parametrize("size", [65_536, 65_537, 300_001])
def test_failure_sequence_of_many_edges_keeps_the_stable_exposure_order(size):
    # Past 65,536 selected edges the order is sorted in pieces and merged: ties keep
    # edge order across the pieces, as one stable sort over all of them would.
    rng = np.random.default_rng(size)
    probs = rng.choice([0.0, 0.25, 0.5, 0.5, 0.75, 1.0, NAN], size) + rng.choice([0.0, 0.0, 0.0, 1e-9], size)
    got = nb.failure_sequence_from_probabilities(probs, -1, 0, 1, True)
    selected = np.flatnonzero(probs > 0)
    order = selected[np.argsort(-probs[selected], kind="stable")]
    expected = np.full(size, NAN)
    expected[order] = np.arange(1, len(order) + 1)
    np.testing.assert_array_equal(got, expected)
    staged = nb.failure_sequence_from_probabilities(probs, 100_000, 7, 1, True)
    expected = np.full(size, NAN)
    kept = order[:100_000]
    expected[kept] = 7 * np.arange(len(kept)) // len(kept) + 1
    np.testing.assert_array_equal(staged, expected)


def test_failure_sequence_argument_types():
    for bad in ((1.5, 0), (2**31, 0), (0, -(2**31) - 1)):
        with pytest.raises(TypeError):
            nb.failure_sequence_from_probabilities([0.5], bad[0], bad[1], 42, True)
    with pytest.raises(TypeError):
        nb.failure_sequence_from_probabilities([0.5], -1, 0, -1, True)
    out = nb.failure_sequence_from_probabilities(np.array([[0.5, 0.9]]), -1, 0, 42, True)
    assert out.dtype == np.float64 and out.shape == (2,) and list(out) == [2.0, 1.0]
